#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.h"

namespace kvx {
namespace {

bool is_folder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Empties the folder open at fd (which it closes).
void empty_folder(int fd) {
    DIR* folder = fdopendir(fd);
    if (folder == nullptr) {
        close(fd);
        return;
    }
    // Names first: removing entries while reading the folder may skip some.
    std::vector<std::string> names;
    while (dirent* entry = readdir(folder)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    for (const std::string& name : names) {
        // O_NOFOLLOW: a link (also one swapped in after the check) is not entered, and then
        // removed as a plain entry below.
        int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            empty_folder(child);
            unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(fd, name.c_str(), 0);
        }
    }
    closedir(folder);
}

}  // namespace

std::string full_path(const std::string& path, size_t max_length) {
    // As with GetFullPathName, an empty path names nothing, not the current folder (else
    // w32.rmdir("") would empty it).
    if (path.empty()) return {};
    std::string whole = path;
    if (whole[0] != '/' && whole[0] != '\\') {
        std::string here = current_folder();
        if (here.empty()) return {};
        whole = here + "/" + whole;
    }
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= whole.size()) {
        size_t end = whole.find_first_of("/\\", start);
        if (end == std::string::npos) end = whole.size();
        std::string name = whole.substr(start, end - start);
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(std::move(name));
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string& name : names) out += "/" + name;
    if (out.empty()) out = "/";
    if (out.size() > max_length) return {};
    return out;
}

bool make_folder(const std::string& path, unsigned mode) { return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0; }

bool remove_file(const std::string& path) { return unlink(path.c_str()) == 0; }

bool remove_empty_folder(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool make_folders(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        make_folder(path.substr(0, at), mode);
    }
    make_folder(path, mode);
    return is_folder(path);
}

void remove_tree(const std::string& given) {
    // A trailing '/' would make the open below follow a link.
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat info {};
        if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) unlink(path.c_str());
        return;
    }
    empty_folder(fd);
    rmdir(path.c_str());
}

}  // namespace kvx
