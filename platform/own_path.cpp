#include "platform/own_path.h"

#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kvx {

namespace {

struct ImageSearch {
    uintptr_t address;
    bool found;
    bool is_program;
    std::string name;
};

int find_image(struct dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ImageSearch*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (search->address >= start && search->address < start + ph.p_memsz) {
            search->found = true;
            // The dynamic loader names the main program with an empty string.
            search->is_program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
            if (!search->is_program) search->name = info->dlpi_name;
            return 1;
        }
    }
    return 0;
}

size_t copy_out(const std::string& path, char* buffer, size_t size) {
    if (path.empty() || path.size() + 1 > size) return 0;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return path.size();
}

size_t last_separator(const std::string& path) { return path.find_last_of("/\\"); }

}  // namespace

namespace {

std::string read_program_link() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    // A full buffer may hold a cut path: refuse it rather than name another file.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

std::string program_path() {
    // The program is the file the process started from. Each new process's /proc entries are
    // looked up afresh, so the link costs tens of microseconds, and a start asks for it several
    // times (log, PC/SC configuration, curl's own-folder library).
    static const std::string first = read_program_link();
    return first.empty() ? read_program_link() : first;
}

size_t program_path(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    return copy_out(program_path(), buffer, size);
}

std::string own_module_path() {
    ImageSearch search{reinterpret_cast<uintptr_t>(&find_image), false, false, {}};
    dl_iterate_phdr(find_image, &search);
    if (!search.found) return {};
    if (search.is_program) return program_path();
    char resolved[PATH_MAX];
    if (realpath(search.name.c_str(), resolved) == nullptr) return {};
    return resolved;
}

size_t own_module_path(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    std::memset(buffer, 0, size);
    return copy_out(own_module_path(), buffer, size);
}

std::string folder_of(const std::string& path) {
    size_t cut = last_separator(path);
    return cut == std::string::npos ? path : path.substr(0, cut + 1);
}

std::string file_name_of(const std::string& path) {
    size_t cut = last_separator(path);
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string own_folder() {
    std::string path = own_module_path();
    return path.empty() ? std::string() : folder_of(path);
}

}  // namespace kvx
