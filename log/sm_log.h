// Log records of the cipher and secure-messaging code: plain C printf conversions, one
// record per call, each starting with the usual record prefix.
#pragma once
#include <cstddef>

// Nothing is written when the formatted text is empty.
void sm_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "%02X " for each byte, no line end; nothing when count is 0.
void sm_log_hex(const void* bytes, size_t count);
