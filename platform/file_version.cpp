#include "platform/file_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace kvx {

// kvx's own version note. It lives beside the reader so that every image able to answer
// version queries carries one; the linker gathers ".note.*" sections into a PT_NOTE segment.
#define KVX_STRINGIFY2(x) #x
#define KVX_STRINGIFY(x) KVX_STRINGIFY2(x)
#define KVX_VERSION_TEXT             \
    KVX_STRINGIFY(KVX_VERSION_MAJOR) \
    "." KVX_STRINGIFY(KVX_VERSION_MINOR) "." KVX_STRINGIFY(KVX_VERSION_PATCH) "." KVX_STRINGIFY(KVX_VERSION_TWEAK)
#define KVX_VERSION_STRINGS                      \
    "FileDescription\0kvx console script host\0" \
    "ProductName\0kvx\0"                         \
    "InternalName\0kvx\0"                        \
    "FileVersion\0" KVX_VERSION_TEXT             \
    "\0"                                         \
    "ProductVersion\0" KVX_VERSION_TEXT

namespace {

struct alignas(4) VersionNote {
    uint32_t name_size;
    uint32_t desc_size;
    uint32_t type;
    char name[4];
    uint16_t words[4];
    char strings[sizeof(KVX_VERSION_STRINGS)];
};

// Notes are 4-byte aligned; the explicit alignment keeps the compiler from raising it.
__attribute__((section(".note.kvx.version"), used, aligned(4))) const VersionNote own_version_note = {
    4,     static_cast<uint32_t>(sizeof(uint16_t) * 4 + sizeof(KVX_VERSION_STRINGS)),    kvx_version_note_type,
    "kvx", {KVX_VERSION_MAJOR, KVX_VERSION_MINOR, KVX_VERSION_PATCH, KVX_VERSION_TWEAK}, KVX_VERSION_STRINGS,
};

// Notes are small; a larger note area is not one of ours and is not read.
constexpr uint64_t max_note_area = 1u << 20;
constexpr uint32_t sht_note = 7;
constexpr uint32_t pt_note = 4;

using ReadAt = std::function<bool(uint64_t offset, void* out, size_t size)>;

class Fields {
public:
    Fields(const uint8_t* data, size_t size, bool big_endian) : data_(data), size_(size), big_(big_endian) {}
    uint64_t get(size_t offset, size_t width) const {
        if (offset > size_ || width > size_ - offset) return 0;
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            size_t at = big_ ? offset + i : offset + width - 1 - i;
            value = (value << 8) | data_[at];
        }
        return value;
    }

private:
    const uint8_t* data_;
    size_t size_;
    bool big_;
};

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

void decode_desc(const uint8_t* desc, size_t size, bool big_endian, FileVersion* version) {
    Fields fields(desc, size, big_endian);
    for (size_t i = 0; i < 4; ++i) version->words[i] = static_cast<uint16_t>(fields.get(i * 2, 2));
    std::vector<std::string> texts;
    size_t at = 8;
    while (at < size) {
        const void* end = memchr(desc + at, '\0', size - at);
        size_t length = end ? static_cast<const uint8_t*>(end) - (desc + at) : size - at;
        texts.emplace_back(reinterpret_cast<const char*>(desc + at), length);
        at += length + 1;
    }
    for (size_t i = 0; i + 1 < texts.size(); i += 2) version->strings.emplace_back(texts[i], texts[i + 1]);
}

// Walks one note area; true when it held kvx's note.
bool find_in_notes(const std::vector<uint8_t>& area, uint64_t alignment, bool big_endian, FileVersion* version) {
    alignment = alignment == 8 ? 8 : 4;
    Fields fields(area.data(), area.size(), big_endian);
    uint64_t at = 0;
    while (at + 12 <= area.size()) {
        uint64_t name_size = fields.get(at, 4);
        uint64_t desc_size = fields.get(at + 4, 4);
        uint64_t type = fields.get(at + 8, 4);
        uint64_t name_at = at + 12;
        uint64_t desc_at = align_up(name_at + name_size, alignment);
        uint64_t next = align_up(desc_at + desc_size, alignment);
        if (desc_at + desc_size > area.size()) return false;
        if (type == kvx_version_note_type && name_size == 4 && memcmp(&area[name_at], "kvx", 4) == 0 &&
            desc_size >= 8) {
            decode_desc(&area[desc_at], desc_size, big_endian, version);
            return true;
        }
        at = next;
    }
    return false;
}

bool read_area(const ReadAt& read_at, uint64_t file_size, uint64_t offset, uint64_t size, std::vector<uint8_t>* area) {
    if (size == 0 || size > max_note_area || offset > file_size || size > file_size - offset) return false;
    area->resize(size);
    return read_at(offset, area->data(), size);
}

// Section headers first (any linked or relocatable file), then program headers (a file
// whose section table was stripped).
FileVersion parse(const ReadAt& read_at, uint64_t file_size) {
    FileVersion version;
    uint8_t header[64] = {};
    size_t header_size = file_size < sizeof header ? file_size : sizeof header;
    if (header_size < 52 || !read_at(0, header, header_size)) return version;
    if (memcmp(header,
               "\x7f"
               "ELF",
               4) != 0)
        return version;
    bool is64 = header[4] == 2;
    if (header[4] != 1 && !is64) return version;
    if (header[5] != 1 && header[5] != 2) return version;
    bool big = header[5] == 2;
    if (is64 && header_size < 64) return version;
    Fields h(header, header_size, big);
    uint64_t phoff = is64 ? h.get(32, 8) : h.get(28, 4);
    uint64_t shoff = is64 ? h.get(40, 8) : h.get(32, 4);
    uint64_t phentsize = h.get(is64 ? 54 : 42, 2), phnum = h.get(is64 ? 56 : 44, 2);
    uint64_t shentsize = h.get(is64 ? 58 : 46, 2), shnum = h.get(is64 ? 60 : 48, 2);

    std::vector<uint8_t> table, area;
    auto scan = [&](uint64_t offset, uint64_t entry_size, uint64_t count, uint64_t min_entry, uint32_t note_type,
                    bool sections) {
        if (offset == 0 || count == 0 || entry_size < min_entry) return false;
        if (!read_area(read_at, file_size, offset, entry_size * count, &table)) return false;
        Fields t(table.data(), table.size(), big);
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t e = i * entry_size;
            uint64_t type, data_offset, data_size, alignment;
            if (sections) {
                type = t.get(e + 4, 4);
                data_offset = is64 ? t.get(e + 24, 8) : t.get(e + 16, 4);
                data_size = is64 ? t.get(e + 32, 8) : t.get(e + 20, 4);
                alignment = is64 ? t.get(e + 48, 8) : t.get(e + 32, 4);
            } else {
                type = t.get(e, 4);
                data_offset = is64 ? t.get(e + 8, 8) : t.get(e + 4, 4);
                data_size = is64 ? t.get(e + 32, 8) : t.get(e + 16, 4);
                alignment = is64 ? t.get(e + 48, 8) : t.get(e + 28, 4);
            }
            if (type != note_type) continue;
            if (!read_area(read_at, file_size, data_offset, data_size, &area)) continue;
            if (find_in_notes(area, alignment, big, &version)) return true;
        }
        return false;
    };
    if (scan(shoff, shentsize, shnum, is64 ? 64 : 40, sht_note, true)) return version;
    version = FileVersion();
    if (scan(phoff, phentsize, phnum, is64 ? 56 : 32, pt_note, false)) return version;
    return FileVersion();
}

}  // namespace

const std::string* FileVersion::find(std::string_view name) const {
    for (const auto& entry : strings) {
        if (entry.first == name) return &entry.second;
    }
    return nullptr;
}

FileVersion parse_file_version(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return parse(
        [bytes, size](uint64_t offset, void* out, size_t count) {
            if (offset > size || count > size - offset) return false;
            memcpy(out, bytes + offset, count);
            return true;
        },
        size);
}

bool read_file_version(const std::string& path, FileVersion* version) {
    *version = FileVersion();
    // Non-blocking so that a FIFO cannot stall the query.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        *version = parse(
            [fd](uint64_t offset, void* out, size_t count) {
                auto* p = static_cast<uint8_t*>(out);
                while (count > 0) {
                    ssize_t n = pread(fd, p, count, static_cast<off_t>(offset));
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return false;
                    p += n;
                    offset += static_cast<uint64_t>(n);
                    count -= static_cast<size_t>(n);
                }
                return true;
            },
            static_cast<uint64_t>(info.st_size));
    }
    close(fd);
    return true;
}

}  // namespace kvx
