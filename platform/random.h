// The operating system's random generator; the only random source for keys.
#pragma once
#include <cstddef>

namespace kvx {

// Fills the buffer from getrandom(2). Returns false when the generator fails; there is
// no weaker fallback.
bool os_random_bytes(void* buffer, size_t size);

}  // namespace kvx
