#include "libex/w32/ticks.h"

#include "platform/clock.h"

namespace kvx::w32 {

int32_t ticks_of(uint64_t nanoseconds) {
    return static_cast<int32_t>(static_cast<uint32_t>((nanoseconds + 500000u) / 1000000u));
}

int32_t get_ticks() {
    uint64_t nanoseconds = 0;
    return monotonic_ns(&nanoseconds) ? ticks_of(nanoseconds) : -1;
}

}  // namespace kvx::w32
