// The program's clock, calendar conversions and random sources.
#include "core/clock.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/sync.h"

namespace mavex::core {

static_assert(sizeof(std::time_t) >= sizeof(time64), "64-bit time_t required");

namespace {

// Orders two calendar records by year, month, day and hour.
int compare_hours(const std::tm& a, const std::tm& b)
{
    const int fa[] = {a.tm_year, a.tm_mon, a.tm_mday, a.tm_hour};
    const int fb[] = {b.tm_year, b.tm_mon, b.tm_mday, b.tm_hour};
    for (int i = 0; i < 4; ++i)
        if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
    return 0;
}

// time() is not read apart from the precise clock: on Linux it lags it for
// a few milliseconds after each second boundary, and aligning that value to
// the precise clock's second gave a time a minute early (59 minutes late at
// the turn of an hour).
clock_reading system_reading()
{
    clock_reading r{};
    clock_gettime(CLOCK_REALTIME, &r.utc);
    r.runtime = time64(r.utc.tv_sec);
    return r;
}

std::atomic<clock_source> source{nullptr};

clock_reading read_clock()
{
    clock_source fn = source.load(std::memory_order_acquire);
    return fn != nullptr ? fn() : system_reading();
}

}  // namespace

void set_clock_source(clock_source fn) { source.store(fn, std::memory_order_release); }

time64 clock_align(const std::tm& system_utc, time64 runtime_t)
{
    time64 t = runtime_t;
    time64 behind = (t - system_utc.tm_sec) % 60;
    if (behind < 0) behind += 60;
    t -= behind;
    for (int step = 0; step < 24; ++step) {
        std::tm tm{};
        to_utc_tm(t, &tm);
        if (tm.tm_hour == system_utc.tm_hour) return t;
        t += compare_hours(tm, system_utc) > 0 ? -3600 : 3600;
    }
    return t;
}

// The hour correction only means something for a runtime clock kept apart
// from the system's; a reading whose two values agree is taken as it is.
time64 current_time()
{
    const clock_reading r = read_clock();
    if (r.runtime == time64(r.utc.tv_sec)) return r.runtime;
    std::tm system_utc{};
    to_utc_tm(r.utc.tv_sec, &system_utc);
    return clock_align(system_utc, r.runtime);
}

// gmtime_r and localtime_r are reentrant: every log line converts a time,
// and a lock here would queue the lines of all sessions.
void to_utc_tm(time64 t, std::tm* out)
{
    std::time_t tt = std::time_t(t);
    if (gmtime_r(&tt, out) == nullptr) {
        *out = std::tm{};
        out->tm_mday = 1;
        out->tm_year = 70;
        out->tm_wday = 4;  // 1970-01-01 was a Thursday
    }
}

// Day of year and daylight flag stay those of the UTC record: callers use
// the local date and clock fields only.
void to_local_tm(time64 t, std::tm* out)
{
    to_utc_tm(t, out);
    std::time_t tt = std::time_t(t);
    std::tm local{};
    if (localtime_r(&tt, &local) == nullptr) return;
    out->tm_year = local.tm_year;
    out->tm_mon = local.tm_mon;
    out->tm_mday = local.tm_mday;
    out->tm_wday = local.tm_wday;
    out->tm_hour = local.tm_hour;
    out->tm_min = local.tm_min;
    out->tm_sec = local.tm_sec;
}

int tz_offset_minutes(time64 t, long configured_seconds)
{
    if (configured_seconds != -1) return int(configured_seconds / 60);
    std::tm utc{};
    std::tm local{};
    to_utc_tm(t, &utc);
    // mktime reads the zone again each call (and may replace the C
    // library's zone strings), so it runs under the same lock as localtime.
    guard hold(&vars_lock);
    std::time_t tt = std::time_t(t);
    if (localtime_r(&tt, &local) == nullptr) local = utc;
    utc.tm_isdst = 0;
    local.tm_isdst = 0;
    time64 diff = time64(std::mktime(&local)) - time64(std::mktime(&utc));
    return int(diff / 60);
}

void now_with_usec(time_with_usec* out)
{
    const timespec now = read_clock().utc;
    out->sec = now.tv_sec;
    out->usec = (now.tv_nsec / 1000000) * 1000;  // millisecond steps
}

// Only for names that must differ (partial files, packet names): the
// sequence is predictable.
std::uint32_t seeded_random()
{
    static std::once_flag seeded;
    std::call_once(seeded, [] { std::srand(unsigned(current_time())); });
    return std::uint32_t(std::uint64_t(current_time()) + std::uint64_t(std::rand()));
}

int random_bytes(void* buf, std::size_t n)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += got;
        n -= std::size_t(got);
    }
    return 0;
}

}  // namespace mavex::core
