// Files through descriptors: the safe open of files in shared folders, reads and writes that
// survive signals, and replacing a file so that readers see the old or the new one whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvx {

// An open descriptor, closed when it goes out of scope.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// Closes a descriptor taken out of a FileHandle; a negative one is ignored.
void close_file(int fd);

enum class OpenMode {
    ReadOnly,
    ReadWrite,
    WriteOnly,
};

// How a file in a folder others can write is opened: never through a symbolic link, never
// waiting for a FIFO's writer, and not inherited by child processes.
struct SafeOpen {
    OpenMode mode = OpenMode::ReadOnly;
    bool append = false;
    // Create the file with this mode when missing, and fail when it exists (O_EXCL).
    bool create_new = false;
    unsigned create_mode = 0600;
};

// Opens a file the user named for reading (links followed, as any tool would).
FileHandle open_for_reading(const std::string& path, int* error = nullptr);

// Opens path as SafeOpen says. On failure the handle is closed and *error (when given) holds
// errno (ENOENT when the file is missing, ELOOP for a symbolic link).
FileHandle open_safely(const std::string& path, const SafeOpen& how, int* error = nullptr);
// The same for name inside an open folder (openat).
FileHandle open_safely_at(int folder, const std::string& name, const SafeOpen& how, int* error = nullptr);
// Opens a folder for openat without following a link at its last component (ENOTDIR or
// ELOOP for a link or another kind of file).
FileHandle open_folder(const std::string& path, int* error = nullptr);

struct FileInfo {
    bool regular = false;
    bool directory = false;
    bool stream = false;  // a FIFO or a character device: read to its end, no size
    uint64_t size = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t links = 0;
    uint32_t owner = 0;
    uint32_t mode = 0;        // permission bits
    int64_t modified = 0;     // modification time, seconds since 1970
    int64_t modified_ns = 0;  // and the nanoseconds within that second
};

// fstat of an open file; false when it fails.
bool file_info(int fd, FileInfo* info);
// stat of a path (following links); false when it does not exist or cannot be reached.
bool path_info(const std::string& path, FileInfo* info);
// lstat of a path: a symbolic link is described as itself (neither regular nor a directory).
bool link_info(const std::string& path, FileInfo* info);
bool path_exists(const std::string& path);

// The effective user id, for checks of who owns a file.
uint32_t effective_user();

// Writes all bytes, retrying after signals and short writes; false on any failure (errno
// tells which: ENOSPC, EFBIG, ...).
bool write_all(int fd, const void* data, size_t size);
// Reads exactly size bytes at offset; false on a failure or end of file before that.
bool read_all_at(int fd, void* out, size_t size, uint64_t offset);
// Reads from the current position to the end of the file (or stream), appending to *out.
bool read_to_end(int fd, std::vector<char>* out);

// Replaces path with contents: a temporary file in the same folder is written, flushed to
// disk, renamed over path, and the folder is flushed too, so that after a crash path holds
// the old contents or the new, never a mix. The new file gets mode (before the umask).
bool replace_file(const std::string& path, std::string_view contents, unsigned mode = 0600);
// Removes the temporary files a replace_file of path left behind when its process died before
// the rename. Only for a caller that keeps every other replace_file of path out (a lock).
void remove_abandoned_replacements(const std::string& path);
// Removes the temporary files of path whose writer is gone or that are older than
// max_age_seconds, for callers without a lock: a crash then leaves at most one behind until
// the next replace_file of path.
void remove_stale_replacements(const std::string& path, int64_t max_age_seconds);

// The current folder; empty when it cannot be read (removed, too long).
std::string current_folder();
// chdir; false when the folder cannot be entered.
bool change_folder(const std::string& path);

}  // namespace kvx
