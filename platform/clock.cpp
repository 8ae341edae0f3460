#include "platform/clock.h"

#include <ctime>

namespace kvx {

uint64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

UtcTime utc_now() {
    time_t seconds = time(nullptr);
    tm parts{};
    gmtime_r(&seconds, &parts);
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

int64_t unix_time() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace kvx
