#include "log/log_sink.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "build_settings.h"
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

}  // namespace

LogSink& LogSink::process() {
    // Created once even when threads log for the first time together, and never destroyed,
    // so that records written while the process exits still find the lock.
    static LogSink* sink = new LogSink();
    return *sink;
}

LogSink::LogSink(std::string fixed_path) : fixed_path_(!fixed_path.empty()), path_(std::move(fixed_path)) {}

void LogSink::initialise() {
    if (!fixed_path_) path_ = log_file_path(log_base_folder(), utc_now(), os_process_id());
    const uint8_t* key = kvx::settings::log_key;
    TripleDes_setup(&schedule_, key, key + 8, key + 16);
    origin_ms_ = monotonic_ms();
    const char* switch_value = getenv("USE_CLEARTEXT_LOG");
    clear_text_ = switch_value != nullptr && strcmp(switch_value, kvx::settings::cleartext_log_value) == 0;
    initialised_ = true;
}

void LogSink::open() {
    lock_.lock();
    // The owning thread already holds the log: the file stays as the outer open left it.
    if (depth_++ > 0) return;
    // The log never raises: out of memory while the file is chosen or its start record is
    // built, the record is lost like any other that cannot be written.
    try {
        if (clear_text_ && open_clear_text()) return;
        if (!initialised_) initialise();
        open_for_record();
    } catch (const std::exception&) {
        stream_known_ = false;
        if (fd_ >= 0) drop_file();
    }
}

// Clear text appends to the file as it stands. A file that is not there (yet, or any more)
// is made like any new one, so that it too begins with the header and the start record.
bool LogSink::open_clear_text() {
    int error = 0;
    FileHandle file = open_safely(path_, record_open(OpenMode::WriteOnly, false), &error);
    if (!file.is_open() && error == ENOENT) return false;
    FileInfo info;
    if (file.is_open() && (!file_info(file.fd(), &info) || !info.regular)) file.reset();
    fd_ = file.release();
    return true;
}

// One descriptor serves both the resume and the append, so no other file can take the
// path's place between the two.
void LogSink::open_for_record() {
    bool created = false;
    int error = 0;
    FileHandle file = open_safely(path_, record_open(OpenMode::ReadWrite, false), &error);
    if (!file.is_open() && error == ENOENT) {
        file = open_safely(path_, record_open(OpenMode::ReadWrite, true));
        created = true;
    }
    if (!file.is_open()) return;
    FileInfo info;
    if (!file_info(file.fd(), &info) || !info.regular) return;
    int fd = file.release();
    uint64_t size = created ? 0 : info.size;
    // Still the file this sink last wrote, and still the length it left: the stream state
    // in hand is what the file's tail would give.
    if (stream_known_ && info.device == known_device_ && info.inode == known_inode_ && size == known_end_) {
        fd_ = fd;
        return;
    }
    stream_known_ = false;
    known_device_ = info.device;
    known_inode_ = info.inode;
    if (size >= header_size) {
        if (resume(fd, size)) {
            fd_ = fd;
        } else {
            close_file(fd);
        }
    } else if (!start_file(fd, size)) {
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

// A new file, or one cut short inside its header (a creation that was interrupted): the
// header is completed and a fresh stream begins. A short file that does not hold the start
// of our header is someone else's and is left alone. Returns false before it has taken
// the descriptor over; once it has, a failed write closes it like any record's.
bool LogSink::start_file(int fd, uint64_t existing_size) {
    static const Header header;
    uint8_t existing[header_size];
    if (existing_size > 0 &&
        (!read_all_at(fd, existing, existing_size, 0) || memcmp(existing, header.bytes, existing_size) != 0)) {
        return false;
    }
    if (!write_all(fd, header.bytes + existing_size, header_size - existing_size)) return false;
    memcpy(feedback_, kvx::settings::log_iv, 8);
    position_ = 0;
    known_end_ = header_size;
    stream_known_ = true;
    fd_ = fd;
    write(first_text, sizeof first_text - 1);
    std::string start = log_start_record(utc_now());
    write(start.data(), start.size());
    return true;
}

void LogSink::write(const void* data, size_t size) {
    if (fd_ < 0 || size == 0) return;
    const auto* in = static_cast<const uint8_t*>(data);
    if (clear_text_) {
        append(in, size);
        return;
    }
    uint8_t out[1024];
    while (size > 0 && fd_ >= 0) {
        size_t count = size < sizeof out ? size : sizeof out;
        for (size_t i = 0; i < count; ++i) {
            if (position_ == 0) TripleDes_encrypt_block(&schedule_, feedback_, keystream_);
            uint8_t c = in[i] ^ keystream_[position_];
            feedback_[position_] = c;
            out[i] = c;
            position_ = (position_ + 1) % 8;
        }
        append(out, count);
        in += count;
        size -= count;
    }
}

// A failed write ends the record: what follows would no longer match the stream in the
// file. The next record resumes from the bytes that did arrive.
void LogSink::append(const uint8_t* data, size_t size) {
    if (write_all(fd_, data, size)) {
        known_end_ += size;
    } else {
        stream_known_ = false;
        drop_file();
    }
}

void LogSink::drop_file() {
    close_file(fd_);
    fd_ = -1;
}

void LogSink::close() {
    if (--depth_ == 0 && fd_ >= 0) drop_file();
    lock_.unlock();
}

bool LogSink::can_write() {
    open();
    bool open_now = is_open();
    close();
    return open_now;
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
unsigned long long log_elapsed_ms() { return LogSink::process().elapsed_ms(); }

size_t log_prefix(char (&buffer)[log_prefix_capacity]) {
    int n = snprintf(buffer, sizeof buffer, "[%04d,%08llu] ", os_thread_id(), log_elapsed_ms());
    return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace kvx
