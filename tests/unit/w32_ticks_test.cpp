// The millisecond counter: rounded to the nearest millisecond, then a signed 32-bit number.
#include "libex/w32/ticks.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace kvx;

TEST(W32Ticks, RoundsToTheNearestMillisecondAndWrapsAt32Bits) {
    constexpr uint64_t ms = 1000000;
    const struct {
        uint64_t nanoseconds;
        int32_t ticks;
    } cases[] = {
        {0, 0},
        {ms / 2 - 1, 0},
        {ms / 2, 1},
        {3 * ms + ms / 2 - 1, 3},
        {(uint64_t{1} << 31) * ms - 1, INT32_MIN},  // rounds up into the sign bit
        {((uint64_t{1} << 31) - 1) * ms, INT32_MAX},
        {((uint64_t{1} << 32) + 5) * ms, 5},
        {((uint64_t{1} << 32) - 1) * ms, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(w32::ticks_of(c.nanoseconds), c.ticks) << c.nanoseconds;
}
