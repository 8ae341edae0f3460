#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace kvx {
namespace {

constexpr off_t object_size = 4;

struct Entry {
    int fd;
    std::string name;  // empty for an unnamed object
};

void release(const Entry& entry) {
    // Converting to exclusive succeeds only for the last holder.
    if (!entry.name.empty() && flock(entry.fd, LOCK_EX | LOCK_NB) == 0) shm_unlink(entry.name.c_str());
    close(entry.fd);
}

class HandleTable {
public:
    ~HandleTable() {
        for (const auto& item : entries_) release(item.second);
    }
    uint32_t add(Entry entry) {
        std::lock_guard<std::mutex> hold(mutex_);
        // Numbers are not reused, so a stale number never reaches another object.
        next_ += 4;
        entries_[next_] = std::move(entry);
        return next_;
    }
    bool remove(uint32_t handle, Entry* entry) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = entries_.find(handle);
        if (found == entries_.end()) return false;
        *entry = found->second;
        entries_.erase(found);
        return true;
    }
    int fd_of(uint32_t handle) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto found = entries_.find(handle);
        return found == entries_.end() ? -1 : found->second.fd;
    }

private:
    std::mutex mutex_;
    std::map<uint32_t, Entry> entries_;
    uint32_t next_ = 0;
};

// Closes the objects still held when the process ends, so the last holder unlinks the name.
HandleTable& table() {
    static HandleTable handles;
    return handles;
}

bool lock(int fd, int operation) {
    while (flock(fd, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

int open_named(const std::string& object, int* error) {
    // A holder that closes last unlinks the name after this open found it; the object opened
    // then is gone for everyone else, so open again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) break;
        fchmod(fd, 0666);  // past the umask; fails harmlessly on another user's object
        bool ok;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // No other holder: whatever the object holds is left from a holder that ended
            // without closing it. A new object starts from 0.
            ok = ftruncate(fd, 0) == 0 && ftruncate(fd, object_size) == 0 && lock(fd, LOCK_SH);
        } else {
            ok = lock(fd, LOCK_SH);
        }
        struct stat info {};
        if (ok && fstat(fd, &info) != 0) ok = false;
        if (ok && info.st_nlink == 0) {
            close(fd);
            continue;
        }
        if (ok && info.st_size < object_size && ftruncate(fd, object_size) != 0) ok = false;
        if (ok) return fd;
        *error = errno;
        close(fd);
        return -1;
    }
    *error = errno;
    return -1;
}

// Maps the object's 4 bytes for one access.
uint32_t* map_value(uint32_t handle, int* error) {
    int fd = table().fd_of(handle);
    if (fd < 0) {
        *error = EBADF;
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        *error = errno;
        return nullptr;
    }
    // Touching a page past the object's end would raise SIGBUS.
    if (info.st_size < object_size) {
        *error = EINVAL;
        return nullptr;
    }
    void* view = mmap(nullptr, object_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        *error = errno;
        return nullptr;
    }
    return static_cast<uint32_t*>(view);
}

}  // namespace

std::string shared_memory_object_name(std::string_view name) {
    std::string object = "/";
    for (char c : name) object += c == '/' || c == '\\' ? '_' : c;
    return object;
}

bool shared_memory_open(const char* name, uint32_t* handle, int* error) {
    *handle = 0;
    Entry entry{-1, {}};
    if (name == nullptr || name[0] == '\0') {
        entry.fd = memfd_create("kvx-shared-value", MFD_CLOEXEC);
        if (entry.fd >= 0 && ftruncate(entry.fd, object_size) != 0) {
            *error = errno;
            close(entry.fd);
            return false;
        }
    } else {
        entry.name = shared_memory_object_name(name);
        entry.fd = open_named(entry.name, error);
        if (entry.fd < 0) return false;
    }
    if (entry.fd < 0) {
        *error = errno;
        return false;
    }
    *handle = table().add(std::move(entry));
    return true;
}

bool shared_memory_close(uint32_t handle) {
    Entry entry;
    if (!table().remove(handle, &entry)) return false;
    release(entry);
    return true;
}

bool shared_memory_write(uint32_t handle, uint32_t value, int* error) {
    uint32_t* view = map_value(handle, error);
    if (view == nullptr) return false;
    __atomic_store_n(view, value, __ATOMIC_SEQ_CST);
    munmap(view, object_size);
    return true;
}

bool shared_memory_read(uint32_t handle, uint32_t* value, int* error) {
    uint32_t* view = map_value(handle, error);
    if (view == nullptr) return false;
    *value = __atomic_load_n(view, __ATOMIC_SEQ_CST);
    munmap(view, object_size);
    return true;
}

}  // namespace kvx
