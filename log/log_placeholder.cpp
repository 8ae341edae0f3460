// Temporary no-op log until the real sink lands.
#include "log/log_printf.h"
#include "log/log_sink.h"

void log_open() {}
bool log_is_open() { return false; }
void log_write(const void*, size_t) {}
void log_write(const char*) {}
void log_close() {}
bool log_can_write() { return false; }
unsigned long long log_elapsed_ms() { return 0; }
int64_t LogArg::as_signed() const { return static_cast<int64_t>(bits_); }
uint64_t LogArg::as_unsigned() const { return bits_; }
void log_format(const char*, std::initializer_list<LogArg>, void (*)(const char*, size_t, void*), void*) {}
void log_printf_args(const char*, std::initializer_list<LogArg>) {}

#include "log/sm_log.h"
void sm_log_printf(const char*, ...) {}
void sm_log_hex(const void*, size_t) {}
