// Time sources: a monotonic millisecond count for intervals, the calendar time in UTC.
#pragma once
#include <cstdint>

namespace kvx {

// Milliseconds of CLOCK_MONOTONIC; never goes back, unaffected by clock changes.
uint64_t monotonic_ms();
// Nanoseconds of the same clock; false when it cannot be read.
bool monotonic_ns(uint64_t* nanoseconds);

// Suspends the calling thread for ms milliseconds, resuming after a signal; 0 yields the rest
// of its time slice.
void sleep_ms(uint32_t ms);

struct UtcTime {
    int year;
    int month;  // 1..12
    int day;    // 1..31
    int hour;
    int minute;
    int second;
};
UtcTime utc_now();

// Seconds since 1 January 1970 (UTC).
int64_t unix_time();

}  // namespace kvx
