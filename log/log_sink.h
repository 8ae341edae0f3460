// The process's log file: one enciphered (or clear-text) file per process, written one
// record at a time under a process-wide re-entrant lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include <mutex>
#include <string>

#include "crypto/triple_des.h"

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

    // fixed_path empty: the file is chosen by the location rules at the first open.
    explicit LogSink(std::string fixed_path = {});
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    void open();
    bool is_open() const { return fd_ >= 0; }
    void write(const void* data, size_t size);
    void close();
    bool can_write();
    unsigned long long elapsed_ms() const;
    // The file's path, empty until the first open.
    const std::string& path() const { return path_; }
    bool clear_text() const { return clear_text_; }

private:
    void initialise();
    bool open_clear_text();
    void open_for_record();
    bool resume(int fd, uint64_t size);
    bool start_file(int fd, uint64_t existing_size);
    void append(const uint8_t* data, size_t size);
    void drop_file();

    std::recursive_mutex lock_;
    int depth_ = 0;  // log_open calls of the owning thread not yet closed
    int fd_ = -1;
    bool initialised_ = false;
    bool clear_text_ = false;
    bool fixed_path_;
    std::string path_;
    uint64_t origin_ms_ = 0;
    TripleDesContext schedule_{};
    uint8_t keystream_[8] = {};
    uint8_t feedback_[8] = {};
    unsigned position_ = 0;
    // Where the stream state above stands in the file, so that an unchanged file need not be
    // read again.
    bool stream_known_ = false;
    uint64_t known_device_ = 0;
    uint64_t known_inode_ = 0;
    uint64_t known_end_ = 0;
};

}  // namespace kvx
