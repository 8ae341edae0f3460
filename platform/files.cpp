#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <signal.h>
#include <ctime>
#include <cstdio>

#include "platform/random.h"

namespace kvx {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void FileHandle::reset() {
    close_file(fd_);
    fd_ = -1;
}

void close_file(int fd) {
    if (fd >= 0) ::close(fd);
}

FileHandle open_for_reading(const std::string& path, int* error) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (error != nullptr) *error = fd < 0 ? errno : 0;
    return FileHandle(fd);
}

namespace {

int safe_flags(const SafeOpen& how) {
    int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    switch (how.mode) {
    case OpenMode::ReadOnly:
        flags |= O_RDONLY;
        break;
    case OpenMode::ReadWrite:
        flags |= O_RDWR;
        break;
    case OpenMode::WriteOnly:
        flags |= O_WRONLY;
        break;
    }
    if (how.append) flags |= O_APPEND;
    if (how.create_new) flags |= O_CREAT | O_EXCL;
    return flags;
}

FileHandle open_in(int folder, const char* path, int flags, unsigned mode, int* error) {
    int fd;
    do {
        fd = ::openat(folder, path, flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (error != nullptr) *error = fd < 0 ? errno : 0;
    return FileHandle(fd);
}

}  // namespace

FileHandle open_safely(const std::string& path, const SafeOpen& how, int* error) {
    return open_in(AT_FDCWD, path.c_str(), safe_flags(how), how.create_mode, error);
}

FileHandle open_safely_at(int folder, const std::string& name, const SafeOpen& how, int* error) {
    return open_in(folder, name.c_str(), safe_flags(how), how.create_mode, error);
}

FileHandle open_folder(const std::string& path, int* error) {
    return open_in(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, error);
}

namespace {

void fill(const struct stat& st, FileInfo* info) {
    info->regular = S_ISREG(st.st_mode);
    info->directory = S_ISDIR(st.st_mode);
    info->stream = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
    info->size = static_cast<uint64_t>(st.st_size);
    info->device = static_cast<uint64_t>(st.st_dev);
    info->inode = static_cast<uint64_t>(st.st_ino);
    info->links = static_cast<uint64_t>(st.st_nlink);
    info->owner = static_cast<uint32_t>(st.st_uid);
    info->mode = static_cast<uint32_t>(st.st_mode & 07777);
    info->modified = static_cast<int64_t>(st.st_mtime);
    info->modified_ns = static_cast<int64_t>(st.st_mtim.tv_nsec);
}

}  // namespace

bool file_info(int fd, FileInfo* info) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    fill(st, info);
    return true;
}

bool path_info(const std::string& path, FileInfo* info) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    fill(st, info);
    return true;
}

bool link_info(const std::string& path, FileInfo* info) {
    struct stat st {};
    if (path.empty() || lstat(path.c_str(), &st) != 0) return false;
    fill(st, info);
    return true;
}

bool path_exists(const std::string& path) {
    FileInfo info;
    return path_info(path, &info);
}

uint32_t effective_user() { return static_cast<uint32_t>(geteuid()); }

bool write_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all_at(int fd, void* out, size_t size, uint64_t offset) {
    auto* bytes = static_cast<uint8_t*>(out);
    while (size > 0) {
        ssize_t n = pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool read_to_end(int fd, std::vector<char>* out) {
    // A regular file's size is known: one allocation and, usually, one read.
    struct stat st {};
    size_t step = 65536;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) step = static_cast<size_t>(st.st_size) + 1;
    for (;;) {
        const size_t used = out->size();
        out->resize(used + step);
        ssize_t n = ::read(fd, out->data() + used, step);
        if (n < 0 && errno == EINTR) {
            out->resize(used);
            continue;
        }
        out->resize(used + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0) return false;
        if (n == 0) return true;
        // Usually the file has ended: a small read tells, before room for more is made.
        char probe[4096];
        ssize_t m;
        do {
            m = ::read(fd, probe, sizeof probe);
        } while (m < 0 && errno == EINTR);
        if (m < 0) return false;
        if (m == 0) return true;
        out->insert(out->end(), probe, probe + m);
        step = 65536;
    }
}

namespace {

std::string folder_part(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_folder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

namespace {

// A temporary's name is the file's own name with a suffix of up to 34 bytes; a long name is cut
// first so that the temporary still fits in a folder entry (255 bytes). Names that share their
// first 200 bytes share the stem, which only lets a write remove another's stale temporaries.
constexpr size_t longest_stem = 200;

std::string replacement_stem(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    return path.size() - name_start > longest_stem ? path.substr(0, name_start + longest_stem) : path;
}

}  // namespace

bool replace_file(const std::string& path, std::string_view contents, unsigned mode) {
    // A fresh, unguessable name made with O_EXCL: nothing planted there can be written through.
    FileHandle temporary;
    std::string temporary_path;
    for (int attempt = 0; attempt < 16 && !temporary.is_open(); ++attempt) {
        uint8_t random[8];
        if (!os_random_bytes(random, sizeof random)) return false;
        // The writer's process id tells a later writer whether this one is still at work.
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".%ld.%02x%02x%02x%02x%02x%02x%02x%02x.tmp", static_cast<long>(getpid()),
                      random[0], random[1], random[2], random[3], random[4], random[5], random[6], random[7]);
        temporary_path = replacement_stem(path) + suffix;
        SafeOpen how;
        how.mode = OpenMode::WriteOnly;
        how.create_new = true;
        how.create_mode = mode;
        int error = 0;
        temporary = open_safely(temporary_path, how, &error);
        if (!temporary.is_open() && error != EEXIST) return false;
    }
    if (!temporary.is_open()) return false;
    bool ok = write_all(temporary.fd(), contents.data(), contents.size()) && fsync(temporary.fd()) == 0;
    temporary.reset();
    if (ok) ok = std::rename(temporary_path.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary_path.c_str());
        return false;
    }
    return sync_folder(folder_part(path));
}

namespace {

struct Replacement {
    std::string name;
    long writer = 0;  // the writer's process id; 0 in the names of earlier versions
};

// The temporary files replace_file made for path: "NAME.<pid>.<16 hex digits>.tmp", and
// "NAME.<16 hex digits>.tmp" from versions before the process id was in the name.
std::vector<Replacement> replacements_of(const std::string& folder, const std::string& path) {
    const std::string stem = replacement_stem(path);
    const size_t slash = stem.find_last_of('/');
    const std::string prefix = (slash == std::string::npos ? stem : stem.substr(slash + 1)) + ".";
    std::vector<Replacement> found;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return found;
    while (dirent* entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        constexpr std::string_view tail = ".tmp";
        if (name.size() < prefix.size() + 16 + tail.size() || name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - tail.size()) != tail) {
            continue;
        }
        std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - tail.size());
        std::string_view digits = middle.substr(middle.size() - 16);
        if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
        Replacement replacement{std::string(name), 0};
        if (middle.size() > 16) {
            std::string_view writer = middle.substr(0, middle.size() - 17);
            if (middle[middle.size() - 17] != '.' || writer.empty() || writer.size() > 9 ||
                writer.find_first_not_of("0123456789") != std::string_view::npos) {
                continue;
            }
            replacement.writer = std::stol(std::string(writer));
        }
        found.push_back(std::move(replacement));
    }
    closedir(listing);
    return found;
}

bool writer_gone(long writer) { return writer > 0 && ::kill(static_cast<pid_t>(writer), 0) != 0 && errno == ESRCH; }

}  // namespace

void remove_abandoned_replacements(const std::string& path) {
    std::string folder = folder_part(path);
    for (const Replacement& replacement : replacements_of(folder, path))
        ::unlink((folder + "/" + replacement.name).c_str());
}

void remove_stale_replacements(const std::string& path, int64_t max_age_seconds) {
    std::string folder = folder_part(path);
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    for (const Replacement& replacement : replacements_of(folder, path)) {
        std::string file = folder + "/" + replacement.name;
        FileInfo info;
        if (!link_info(file, &info)) continue;
        if (writer_gone(replacement.writer) || now - info.modified > max_age_seconds) ::unlink(file.c_str());
    }
}

std::string current_folder() {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}

bool change_folder(const std::string& path) { return !path.empty() && chdir(path.c_str()) == 0; }

}  // namespace kvx
