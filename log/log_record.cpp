#include "log/log_record.h"

#include <cstring>

#include "log/log_sink.h"

namespace kvx {

LogRecord::LogRecord() {
    log_open();
    if (log_is_open()) {
        char prefix[log_prefix_capacity];
        log_write(prefix, log_prefix(prefix));
    }
}

LogRecord::~LogRecord() { log_close(); }

bool LogRecord::is_open() const { return log_is_open(); }

void LogRecord::write(const void* data, size_t size) { log_write(data, size); }

void LogRecord::write_caller(const char* caller) {
    if (caller != nullptr) write(caller, std::strlen(caller));
    write("(): ", 4);
}

}  // namespace kvx
