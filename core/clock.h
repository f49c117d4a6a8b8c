// clock: the program's clock and its calendar conversions.
//
// Every time stamp of the daemon comes from current_time(): the whole
// second of one reading of the clock source (the system's real-time clock
// unless a test installs its own). Times are 64-bit seconds since 1970 UTC.
// to_utc_tm / to_local_tm fill a caller's std::tm (reentrant, no lock);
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

// One reading of the clocks: the system's precise UTC clock and the
// runtime's time value taken with it. Both come from the same reading, so
// they can differ only where the runtime keeps a clock of its own (off by
// whole hours when its time zone is set wrong); the system source here
// gives runtime == utc.tv_sec.
struct clock_reading {
    timespec utc;
    time64 runtime;
};
using clock_source = clock_reading (*)();

// Installs the source current_time and now_with_usec read; nullptr restores
// the system's clock. Tests only.
void set_clock_source(clock_source source);

time64 current_time();

// The correction current_time applies when a reading's runtime value is
// not the UTC clock's second: runtime_t aligned to the second of
// system_utc, then moved by whole hours (at most 24 steps) until its UTC
// hour equals the system's.
time64 clock_align(const std::tm& system_utc, time64 runtime_t);

void to_utc_tm(time64 t, std::tm* out);
void to_local_tm(time64 t, std::tm* out);
int tz_offset_minutes(time64 t, long configured_seconds);
void now_with_usec(time_with_usec* out);

std::uint32_t seeded_random();
int random_bytes(void* buf, std::size_t n);

}  // namespace mavex::core
