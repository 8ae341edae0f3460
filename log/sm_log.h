// Record writers of the cipher code: C printf conversions and a hexadecimal dump. Both write
// the record prefix and no line end of their own.
#pragma once
#include <cstddef>

namespace kvx {

// One record: the prefix and the formatted text, whatever its length; nothing when the text
// is empty.
void sm_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One record: the prefix and "%02X " per byte; nothing when count is 0 or bytes is null.
void sm_log_hex(const void* bytes, size_t count);

}  // namespace kvx
