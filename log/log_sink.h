// The process's log file: one enciphered (or clear-text) file per process, written one
// record at a time under a process-wide re-entrant lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include <atomic>
#include <mutex>
#include <string>

#include "crypto/triple_des.h"
#include "platform/clock.h"

namespace kvx {

// Takes the log lock and opens the file for one record. The lock stays held until
// log_close, even when no file could be opened.
void log_open();
// True between log_open and log_close when a file is open.
bool log_is_open();
// Appends bytes to the open file (enciphered unless clear text); nothing when none is open.
void log_write(const void* data, size_t size);
// Appends a zero-terminated text.
void log_write(const char* text);
// Closes the file, if open, and releases the lock.
void log_close();
// log_open, the test, log_close.
bool log_can_write();
// False while the log is known to be unavailable: its file could not be opened within about
// the last second. Record writers ask before they format anything. When the log has not
// been tried yet, or may have come back, this is log_can_write.
bool log_may_write();

// Milliseconds since the log's time origin, for record prefixes.
unsigned long long log_elapsed_ms();

// Writes the record prefix "[tid,ms] " (NUL-terminated) into buffer; returns its length.
inline constexpr size_t log_prefix_capacity = 48;
size_t log_prefix(char (&buffer)[log_prefix_capacity]);

// The sink behind the functions above. The process has one, whose file is chosen at its
// first open from TEMP, LOCALAPPDATA and SystemDrive; other instances write to a file
// fixed by their owner (tests, tools). Every method follows the rules above.
class LogSink {
public:
    static LogSink& process();

    // fixed_path empty: the file is chosen by the location rules at the first open, and a
    // failed open is tried again after about a second. A sink whose owner fixed its file
    // waits retry_interval_ms (0: tries at every record).
    explicit LogSink(std::string fixed_path = {}, uint64_t retry_interval_ms = 0);
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    void open();
    bool is_open() const { return fd_ >= 0; }
    void write(const void* data, size_t size);
    void close();
    bool can_write();
    bool may_write();
    unsigned long long elapsed_ms() const;
    // The file's path, empty until the first open.
    const std::string& path() const { return path_; }
    bool clear_text() const { return clear_text_; }

private:
    void initialise();
    void open_for_record();
    void opened(bool success);
    bool resume(int fd, uint64_t size);
    bool start_file(int fd, uint64_t existing_size);
    void flush();
    void drop_file();

    std::recursive_mutex lock_;
    int depth_ = 0;  // log_open calls of the owning thread not yet closed
    int fd_ = -1;
    bool initialised_ = false;
    bool clear_text_ = false;
    bool fixed_path_;
    // Whether a file could be opened, as the last attempt found. While it could not, no open
    // is tried before retry_at_ms_ (monotonic), so that logging switched off costs no system
    // call per record; creating the folder switches it on within that interval.
    enum class Availability { Untried, Open, Off };
    std::atomic<Availability> availability_{Availability::Untried};
    std::atomic<uint64_t> retry_at_ms_{0};
    uint64_t retry_interval_ms_;
    bool ever_opened_ = false;
    std::string path_;
    UtcTime name_time_{};  // the time in the file's name
    uint32_t user_ = 0;    // kvx's effective user, the only owner of a usable file
    uint64_t origin_ms_ = 0;
    TripleDesContext schedule_{};
    uint8_t keystream_[8] = {};
    uint8_t feedback_[8] = {};
    uint8_t pending_[1024];  // bytes of the record not yet written
    size_t pending_size_ = 0;
    unsigned position_ = 0;
    // Where the stream state above stands in the file, so that an unchanged file need not be
    // read again.
    bool stream_known_ = false;
    uint64_t known_device_ = 0;
    uint64_t known_inode_ = 0;
    uint64_t known_end_ = 0;
};

}  // namespace kvx
