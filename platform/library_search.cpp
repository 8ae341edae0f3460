#include "platform/library_search.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kvx {
namespace {

#if defined(__x86_64__)
constexpr unsigned own_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned own_machine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned own_machine = EM_386;
#else
constexpr unsigned own_machine = EM_NONE;
#endif
constexpr unsigned char own_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// Bytes of a file image, read with bounds and alignment checked.
class Bytes {
public:
    Bytes(const void* data, size_t size) : data_(static_cast<const unsigned char*>(data)), size_(data ? size : 0) {}

    size_t size() const { return size_; }
    // A pointer to count objects of T at offset, nullptr when they do not lie inside the image
    // or are not aligned for T.
    template <typename T> const T* at(uint64_t offset, uint64_t count = 1) const {
        if (offset > size_ || count > (size_ - offset) / sizeof(T)) return nullptr;
        if (reinterpret_cast<uintptr_t>(data_ + offset) % alignof(T) != 0) return nullptr;
        return reinterpret_cast<const T*>(data_ + offset);
    }
    // The zero-terminated text at offset, limited to end; empty view when it is not terminated.
    std::string_view text(uint64_t offset, uint64_t end) const {
        if (end > size_ || offset >= end) return {};
        const void* nul = std::memchr(data_ + offset, 0, end - offset);
        if (!nul) return {};
        return std::string_view(reinterpret_cast<const char*>(data_ + offset),
                                static_cast<const unsigned char*>(nul) - (data_ + offset));
    }

private:
    const unsigned char* data_;
    size_t size_;
};

// A read-only mapping of a whole regular file; empty when it cannot be opened or mapped.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* data = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (data != MAP_FAILED) {
                data_ = data;
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        close(fd);
    }
    ~MappedFile() {
        if (data_) munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const void* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    size_t size_ = 0;
};

const ElfW(Ehdr) * own_shared_object_header(const Bytes& file) {
    const auto* header = file.at<ElfW(Ehdr)>(0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) return nullptr;
    if (header->e_ident[EI_CLASS] != own_class || header->e_type != ET_DYN) return nullptr;
    if (header->e_machine != own_machine) return nullptr;
    return header;
}

std::vector<std::string> split_folders(const std::string& list) {
    std::vector<std::string> folders;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find_first_of(":;", start);
        if (end == std::string::npos) end = list.size();
        // An empty element means the current folder to the loader.
        folders.push_back(end > start ? list.substr(start, end - start) : ".");
        start = end + 1;
    }
    return folders;
}

std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// The paths that the loader's cache (the format ldconfig writes since glibc 2.32) lists for
// each of the names, in the cache's order; one pass over the cache for them all.
std::vector<std::vector<std::string>> cache_lookup_in(const Bytes& file, const std::vector<std::string_view>& names) {
    struct Header {
        char magic[20];  // "glibc-ld.so.cache1.1"
        uint32_t library_count;
        uint32_t strings_size;
        uint8_t flags;
        uint8_t padding[3];
        uint32_t extension_offset;
        uint32_t unused[3];
    };
    struct Entry {
        int32_t flags;
        uint32_t key;  // offsets from the start of the file
        uint32_t value;
        uint32_t os_version;
        uint64_t hwcap;
    };
    static_assert(sizeof(Header) == 48 && sizeof(Entry) == 24, "ld.so.cache layout");

    std::vector<std::vector<std::string>> paths(names.size());
    const Header* header = file.at<Header>(0);
    if (!header || std::memcmp(header->magic, "glibc-ld.so.cache1.1", 20) != 0) return paths;
    const Entry* entries = file.at<Entry>(sizeof(Header), header->library_count);
    if (!entries) return paths;
    for (uint32_t i = 0; i < header->library_count; ++i) {
        const std::string_view key = file.text(entries[i].key, file.size());
        for (size_t n = 0; n < names.size(); ++n) {
            if (key != names[n]) continue;
            std::string_view path = file.text(entries[i].value, file.size());
            if (!path.empty()) paths[n].emplace_back(path);
        }
    }
    return paths;
}

}  // namespace

bool is_loadable_library(const std::string& path) {
    // The header alone, as the loader reads it: the search may try several files.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    ElfW(Ehdr) header;
    struct stat st;
    bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                 pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    close(fd);
    return whole && own_shared_object_header(Bytes(&header, sizeof header)) != nullptr;
}

std::vector<std::string> cache_lookup(const void* data, size_t size, const std::string& name) {
    return std::move(cache_lookup_in(Bytes(data, size), {name})[0]);
}

LibrarySearchPaths loader_search_paths() {
    LibrarySearchPaths paths;
    const char* ld_library_path = getauxval(AT_SECURE) ? nullptr : getenv("LD_LIBRARY_PATH");
    if (ld_library_path) paths.ld_library_path = ld_library_path;
    paths.cache_file = "/etc/ld.so.cache";
#if defined(__x86_64__)
    paths.system_folders = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"};
#elif defined(__aarch64__)
    paths.system_folders = {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib", "/usr/lib"};
#else
    paths.system_folders = {"/lib", "/usr/lib"};
#endif
    return paths;
}

std::string find_first_library(std::initializer_list<const char*> names, const LibrarySearchPaths& paths) {
    const std::vector<std::string_view> keys(names.begin(), names.end());
    std::vector<std::vector<std::string>> cached;
    {
        MappedFile cache(paths.cache_file);
        cached = cache_lookup_in(Bytes(cache.data(), cache.size()), keys);
    }
    for (size_t n = 0; n < keys.size(); ++n) {
        const std::string name(keys[n]);
        if (name.empty() || name.find('/') != std::string::npos) continue;
        if (!paths.ld_library_path.empty()) {
            for (const std::string& folder : split_folders(paths.ld_library_path)) {
                std::string path = join(folder, name);
                if (is_loadable_library(path)) return path;
            }
        }
        for (const std::string& path : cached[n]) {
            if (is_loadable_library(path)) return path;
        }
        for (const std::string& folder : paths.system_folders) {
            std::string path = join(folder, name);
            if (is_loadable_library(path)) return path;
        }
    }
    return {};
}

std::string find_library(const std::string& name, const LibrarySearchPaths& paths) {
    return find_first_library({name.c_str()}, paths);
}

bool image_defines(const void* data, size_t size, const std::vector<const char*>& names) {
    const Bytes file(data, size);
    const ElfW(Ehdr)* header = own_shared_object_header(file);
    if (!header || header->e_shentsize != sizeof(ElfW(Shdr))) return false;
    const auto* sections = file.at<ElfW(Shdr)>(header->e_shoff, header->e_shnum);
    if (!sections) return false;

    std::vector<bool> found(names.size(), false);
    size_t missing = names.size();
    for (unsigned s = 0; s < header->e_shnum && missing > 0; ++s) {
        const ElfW(Shdr)& symtab = sections[s];
        if (symtab.sh_type != SHT_DYNSYM || symtab.sh_link >= header->e_shnum) continue;
        const ElfW(Shdr)& strtab = sections[symtab.sh_link];
        if (strtab.sh_offset > file.size() || strtab.sh_size > file.size() - strtab.sh_offset) continue;
        const auto* symbols = file.at<ElfW(Sym)>(symtab.sh_offset, symtab.sh_size / sizeof(ElfW(Sym)));
        if (!symbols) continue;
        for (uint64_t i = 0; i < symtab.sh_size / sizeof(ElfW(Sym)) && missing > 0; ++i) {
            const ElfW(Sym)& symbol = symbols[i];
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
            if (symbol.st_name >= strtab.sh_size) continue;
            std::string_view symbol_name =
                file.text(strtab.sh_offset + symbol.st_name, strtab.sh_offset + strtab.sh_size);
            for (size_t n = 0; n < names.size(); ++n) {
                if (!found[n] && symbol_name == names[n]) {
                    found[n] = true;
                    --missing;
                }
            }
        }
    }
    return missing == 0;
}

bool library_defines(const std::string& path, const std::vector<const char*>& names) {
    MappedFile file(path);
    return image_defines(file.data(), file.size(), names);
}

bool library_defines(const std::string& path, std::initializer_list<const char*> names) {
    return library_defines(path, std::vector<const char*>(names));
}

}  // namespace kvx
