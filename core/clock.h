// clock: the program's clock and its calendar conversions.
//
// Every time stamp of the daemon comes from current_time(): the system
// clock, kept in step with the system's UTC calendar by whole seconds and
// hours (see clock_align). Times are 64-bit seconds since 1970 UTC.
// gmtime_locked / localtime_locked fill a caller's std::tm under vars_lock;
// tz_offset_minutes gives minutes east of UTC (the configured tzoff when it
// is not -1). now_with_usec gives seconds and microseconds for the rate
// limiter. seeded_random is a cheap clock-seeded number for unique names
// only; anything security-related takes random_bytes (getrandom), which
// returns 0 or -1 with errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace mavex::core {

using time64 = std::int64_t;

struct time_with_usec {
    time64 sec;
    long usec;
};

time64 current_time();

// The correction current_time applies: runtime_t aligned to the second of
// system_utc, then moved by whole hours (at most 24 steps) until its UTC
// hour equals the system's.
time64 clock_align(const std::tm& system_utc, time64 runtime_t);

void gmtime_locked(time64 t, std::tm* out);
void localtime_locked(time64 t, std::tm* out);
int tz_offset_minutes(time64 t, long configured_seconds);
void now_with_usec(time_with_usec* out);

std::uint32_t seeded_random();
int random_bytes(void* buf, std::size_t n);

}  // namespace mavex::core
