// The millisecond counter of w32.get_ticks.
#pragma once
#include <cstdint>

namespace kvx::w32 {

// Milliseconds of the monotonic clock rounded to the nearest, as a signed 32-bit number (it
// wraps as the Windows counter does); -1 when the clock cannot be read.
int32_t get_ticks();

// The same from a nanosecond count.
int32_t ticks_of(uint64_t nanoseconds);

}  // namespace kvx::w32
