// The one writer of record prefixes: a record holds the log from its start to its end and
// begins with "[tid,ms] " when the file is open. Every record writer goes through it.
#pragma once
#include <cstddef>
#include <string_view>

namespace kvx {

class LogRecord {
public:
    // Takes the log (log_open) and, when a file is open, writes the prefix.
    LogRecord();
    // Releases the log (log_close).
    ~LogRecord();
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

    bool is_open() const;
    // Appends to the record; nothing when no file is open.
    void write(const void* data, size_t size);
    void write(std::string_view text) { write(text.data(), text.size()); }
    // "caller(): ", the form that names the operation a line is about.
    void write_caller(const char* caller);
};

}  // namespace kvx
