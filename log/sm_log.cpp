#include "log/sm_log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "log/log_record.h"
#include "log/log_sink.h"

namespace kvx {

namespace {

void write_record(const char* text, size_t size) {
    LogRecord record;
    record.write(text, size);
}

}  // namespace

void sm_log_printf(const char* format, ...) {
    // Logging switched off formats nothing.
    if (format == nullptr || !log_may_write()) return;
    // Texts of the cipher code fit the stack buffer; a longer one is formatted again on the
    // heap rather than cut.
    char buffer[16384];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0 && static_cast<size_t>(n) < sizeof buffer) {
        write_record(buffer, static_cast<size_t>(n));
    } else if (n > 0) {
        std::unique_ptr<char[]> large(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
        if (large && vsnprintf(large.get(), static_cast<size_t>(n) + 1, format, again) == n) {
            write_record(large.get(), static_cast<size_t>(n));
        }
    }
    va_end(again);
}

void sm_log_hex(const void* bytes, size_t count) {
    if (bytes == nullptr || count == 0 || !log_may_write()) return;
    static const char digits[] = "0123456789ABCDEF";
    const auto* in = static_cast<const uint8_t*>(bytes);
    LogRecord record;
    if (record.is_open()) {
        char chunk[3 * 256];
        while (count > 0) {
            size_t take = count < 256 ? count : 256;
            for (size_t i = 0; i < take; ++i) {
                chunk[3 * i] = digits[in[i] >> 4];
                chunk[3 * i + 1] = digits[in[i] & 15];
                chunk[3 * i + 2] = ' ';
            }
            record.write(chunk, 3 * take);
            in += take;
            count -= take;
        }
    }
}

}  // namespace kvx
