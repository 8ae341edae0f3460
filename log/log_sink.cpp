#include "log/log_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "build_settings.h"
#include "crypto/built_in_keys.h"
#include "log/log_location.h"
#include "log/log_start_record.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process_info.h"

namespace kvx {

namespace {

constexpr size_t header_size = 16;
constexpr char first_text[] = "Log file initialized...";

// "Salted__" and the salt: the header of an OpenSSL enc file, never enciphered.
struct Header {
    uint8_t bytes[header_size];
    Header() {
        memcpy(bytes, "Salted__", 8);
        memcpy(bytes + 8, kvx::settings::log_salt, 8);
    }
};

// The record's file: opened with the safe form (no link followed, no FIFO waited for) and
// appended to; the caller checks for a regular file.
SafeOpen record_open(OpenMode mode, bool create_new) {
    SafeOpen how;
    how.mode = mode;
    how.append = true;
    how.create_new = create_new;
    how.create_mode = 0600;
    return how;
}

// How long the process's log stays switched off after its file could not be opened.
constexpr uint64_t process_retry_interval_ms = 1000;

}  // namespace

LogSink& LogSink::process() {
    // Created once even when threads log for the first time together, and never destroyed,
    // so that records written while the process exits still find the lock.
    static LogSink* sink = new LogSink();
    return *sink;
}

LogSink::LogSink(std::string fixed_path, uint64_t retry_interval_ms)
    : fixed_path_(!fixed_path.empty()),
      retry_interval_ms_(fixed_path_ ? retry_interval_ms : process_retry_interval_ms),
      path_(std::move(fixed_path)) {}

void LogSink::initialise() {
    name_time_ = utc_now();
    // Asked once: the check of every record's file would otherwise cost a system call more.
    user_ = effective_user();
    if (!fixed_path_) path_ = log_file_path(log_base_folder(), name_time_, os_process_id());
    {
        JoinedKey key(kvx::settings::log_key);
        TripleDes_setup(&schedule_, key.data(), key.data() + 8, key.data() + 16);
    }
    origin_ms_ = monotonic_ms();
    const char* switch_value = getenv("USE_CLEARTEXT_LOG");
    clear_text_ = switch_value != nullptr && strcmp(switch_value, kvx::settings::cleartext_log_value) == 0;
    initialised_ = true;
}

void LogSink::open() {
    lock_.lock();
    // The owning thread already holds the log: the file stays as the outer open left it.
    if (depth_++ > 0) return;
    if (availability_.load(std::memory_order_relaxed) == Availability::Off &&
        monotonic_ms() < retry_at_ms_.load(std::memory_order_relaxed)) {
        return;
    }
    // The log never raises: out of memory while the file is chosen or its start record is
    // built, the record is lost like any other that cannot be written.
    try {
        if (!initialised_) {
            initialise();
        } else if (!fixed_path_ && !ever_opened_) {
            // No file yet: a folder made since the last try may now be the first choice.
            path_ = log_file_path(log_base_folder(), name_time_, os_process_id());
        }
        open_for_record();
    } catch (const std::exception&) {
        stream_known_ = false;
        if (fd_ >= 0) drop_file();
    }
}

void LogSink::opened(bool success) {
    if (success) {
        ever_opened_ = true;
        availability_.store(Availability::Open, std::memory_order_relaxed);
    } else {
        retry_at_ms_.store(monotonic_ms() + retry_interval_ms_, std::memory_order_relaxed);
        availability_.store(Availability::Off, std::memory_order_relaxed);
    }
}

// One descriptor serves both the resume and the append, so no other file can take the
// path's place between the two. An existing file is used only when it is a regular file of
// kvx's own user with no other name: a hard link planted under the predictable name, or an
// empty file another user made there, would otherwise receive the log.
//
// The folder is opened without following a link and checked as it is at this record, and the
// file is opened inside it: an nvlog folder replaced by a link after it was chosen takes
// nothing.
void LogSink::open_for_record() {
    const size_t slash = path_.find_last_of('/');
    FileHandle folder = slash == std::string::npos ? FileHandle() : open_folder(path_.substr(0, slash));
    FileInfo folder_info;
    if (!folder.is_open() || !file_info(folder.fd(), &folder_info) || !log_folder_usable(folder_info, user_)) {
        opened(false);
        return;
    }
    const std::string name = path_.substr(slash + 1);
    bool created = false;
    int error = 0;
    FileHandle file = open_safely_at(folder.fd(), name, record_open(OpenMode::ReadWrite, false), &error);
    if (!file.is_open() && error == ENOENT) {
        file = open_safely_at(folder.fd(), name, record_open(OpenMode::ReadWrite, true));
        created = true;
    }
    FileInfo info;
    bool ours = file.is_open() && file_info(file.fd(), &info) && info.regular && info.owner == user_ && info.links == 1;
    opened(ours);
    if (!ours) return;
    int fd = file.release();
    uint64_t size = created ? 0 : info.size;
    // A new file, or one whose header never got written (the file system was full): the
    // header and the start record come first, in clear text as in enciphered mode.
    if (size < header_size) {
        if (!start_file(fd, size)) close_file(fd);
        return;
    }
    if (clear_text_) {
        fd_ = fd;
        return;
    }
    // Still the file this sink last wrote, and still the length it left: the stream state
    // in hand is what the file's tail would give.
    if (stream_known_ && info.device == known_device_ && info.inode == known_inode_ && size == known_end_) {
        fd_ = fd;
        return;
    }
    stream_known_ = false;
    known_device_ = info.device;
    known_inode_ = info.inode;
    if (resume(fd, size)) {
        fd_ = fd;
    } else {
        close_file(fd);
    }
}

// Picks the cipher stream up where the file's last byte left it.
bool LogSink::resume(int fd, uint64_t size) {
    unsigned position = static_cast<unsigned>(size % 8);
    uint8_t tail[16];
    // Less than one whole block after the header: the previous block is the initial vector.
    bool after_iv = size < header_size + 8;
    size_t want = after_iv ? position : 8 + position;
    if (!read_all_at(fd, tail, want, size - want)) return false;
    const uint8_t* previous = after_iv ? kvx::settings::log_iv : tail;
    const uint8_t* partial = after_iv ? tail : tail + 8;
    if (position == 0) {
        memcpy(feedback_, previous, 8);
    } else {
        TripleDes_encrypt_block(&schedule_, previous, keystream_);
        memcpy(feedback_, partial, position);
    }
    position_ = position;
    known_end_ = size;
    stream_known_ = true;
    return true;
}

// A new file, or one cut short inside its header (a creation that was interrupted, a file
// system that was full): the header is completed and a fresh stream begins. A short file
// that does not hold the start of our header is someone else's and is left alone (false:
// the descriptor is not taken over). The rest of the header goes out in the record's one
// write with the first text and the start record, so that a full file system takes none of
// them and the next record starts the file again.
bool LogSink::start_file(int fd, uint64_t existing_size) {
    static const Header header;
    uint8_t existing[header_size];
    if (existing_size > 0 &&
        (!read_all_at(fd, existing, existing_size, 0) || memcmp(existing, header.bytes, existing_size) != 0)) {
        return false;
    }
    fd_ = fd;
    pending_size_ = header_size - existing_size;
    memcpy(pending_, header.bytes + existing_size, pending_size_);
    known_end_ = existing_size;
    memcpy(feedback_, kvx::settings::log_iv, 8);
    position_ = 0;
    stream_known_ = true;
    write(first_text, sizeof first_text - 1);
    std::string start = log_start_record(utc_now());
    write(start.data(), start.size());
    return true;
}

// The bytes of a record gather in pending_ and reach the file in one write at its end (or
// whenever the buffer is full), so that a short record costs one system call.
void LogSink::write(const void* data, size_t size) {
    const auto* in = static_cast<const uint8_t*>(data);
    while (size > 0 && fd_ >= 0) {
        if (pending_size_ == sizeof pending_) flush();
        if (fd_ < 0) break;
        uint8_t* out = pending_ + pending_size_;
        size_t count = std::min(size, sizeof pending_ - pending_size_);
        if (clear_text_) {
            memcpy(out, in, count);
        } else {
            for (size_t i = 0; i < count; ++i) {
                if (position_ == 0) TripleDes_encrypt_block(&schedule_, feedback_, keystream_);
                uint8_t c = in[i] ^ keystream_[position_];
                feedback_[position_] = c;
                out[i] = c;
                position_ = (position_ + 1) % 8;
            }
        }
        pending_size_ += count;
        in += count;
        size -= count;
    }
}

// A failed write ends the record: what follows would no longer match the stream in the
// file. The next record resumes from the bytes that did arrive.
void LogSink::flush() {
    size_t size = pending_size_;
    pending_size_ = 0;
    if (size == 0 || fd_ < 0) return;
    if (write_all(fd_, pending_, size)) {
        known_end_ += size;
    } else {
        stream_known_ = false;
        drop_file();
    }
}

void LogSink::drop_file() {
    pending_size_ = 0;
    close_file(fd_);
    fd_ = -1;
}

void LogSink::close() {
    if (--depth_ == 0 && fd_ >= 0) {
        flush();
        if (fd_ >= 0) drop_file();
    }
    lock_.unlock();
}

bool LogSink::can_write() {
    open();
    bool open_now = is_open();
    close();
    return open_now;
}

bool LogSink::may_write() {
    switch (availability_.load(std::memory_order_relaxed)) {
    case Availability::Open:
        return true;
    case Availability::Off:
        if (monotonic_ms() < retry_at_ms_.load(std::memory_order_relaxed)) return false;
        return can_write();
    default:
        return can_write();
    }
}

unsigned long long LogSink::elapsed_ms() const { return monotonic_ms() - origin_ms_; }

void log_open() { LogSink::process().open(); }
bool log_is_open() { return LogSink::process().is_open(); }
void log_write(const void* data, size_t size) { LogSink::process().write(data, size); }
void log_write(const char* text) {
    if (text != nullptr) LogSink::process().write(text, strlen(text));
}
void log_close() { LogSink::process().close(); }
bool log_can_write() { return LogSink::process().can_write(); }
bool log_may_write() { return LogSink::process().may_write(); }
unsigned long long log_elapsed_ms() { return LogSink::process().elapsed_ms(); }

size_t log_prefix(char (&buffer)[log_prefix_capacity]) {
    int n = snprintf(buffer, sizeof buffer, "[%04d,%08llu] ", os_thread_id(), log_elapsed_ms());
    return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace kvx
