#include "core/clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "core/log.h"
#include "tests/support/file_text.h"

using namespace mavex::core;

namespace {

std::tm utc_of(time64 t)
{
    std::tm tm{};
    to_utc_tm(t, &tm);
    return tm;
}

// Sets TZ for one test and puts the old value back.
class scoped_tz {
public:
    explicit scoped_tz(const char* tz)
    {
        if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~scoped_tz()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

const time64 noon_2024 = 1718452800;  // 2024-06-15 12:00:00 UTC, a Saturday

}  // namespace

TEST(ClockAlign, BringsTheRuntimeClockBackToTheSystemUtcClock)
{
    struct row {
        time64 runtime_offset;
        time64 want_offset;
    };
    const row rows[] = {
        {0, 0},
        {2 * 3600, 0},
        {-3 * 3600, 0},
        {5 * 3600 + 2, 0},       // seconds aligned down to the system's second
        {-1, -60},               // latest time not after it with the same second
        {25 * 3600, 24 * 3600},  // only the hour is compared
        {-12 * 3600, 0},
    };
    const time64 base = noon_2024 + 1830;  // 12:30:30
    const std::tm system = utc_of(base);
    for (const row& r : rows)
        EXPECT_EQ(clock_align(system, base + r.runtime_offset), base + r.want_offset) << r.runtime_offset;
}

TEST(ClockAlign, CorrectsAcrossAMidnight)
{
    const time64 just_after_midnight = 1704069000;  // 2024-01-01 00:30:00
    const std::tm system = utc_of(just_after_midnight);
    EXPECT_EQ(clock_align(system, just_after_midnight - 2 * 3600), just_after_midnight);
    EXPECT_EQ(clock_align(system, just_after_midnight + 2 * 3600), just_after_midnight);
}

TEST(CurrentTime, FollowsTheSystemClock)
{
    time64 before = std::time(nullptr);
    time64 now = current_time();
    time64 after = std::time(nullptr);
    // time() reads the coarse clock, which may still show the last second
    // for a few milliseconds after the precise clock turned.
    EXPECT_GE(now, before - 1);
    EXPECT_LE(now, after + 1);
}

namespace {

// The readings an installed clock source hands out, one per call.
std::vector<clock_reading> readings;
size_t next_reading = 0;

clock_reading scripted_reading() { return readings.at(next_reading++); }

clock_reading reading_at(time64 sec, long nsec, time64 runtime_offset = 0)
{
    clock_reading r{};
    r.utc.tv_sec = std::time_t(sec);
    r.utc.tv_nsec = nsec;
    r.runtime = sec + runtime_offset;
    return r;
}

// Installs scripted_reading for one test and puts the system clock back.
class ScriptedClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        readings.clear();
        next_reading = 0;
        set_clock_source(scripted_reading);
    }
    void TearDown() override { set_clock_source(nullptr); }
};

}  // namespace

// The system source takes both values from one reading; a runtime value read
// apart lagged the precise clock just after each second boundary and came
// out a minute early (59 minutes late at the turn of an hour).
TEST_F(ScriptedClock, GivesTheWholeSecondOfEveryReadingAcrossSecondAndHourBoundaries)
{
    const time64 starts[] = {
        noon_2024 + 59 * 60 + 58,  // 12:59:58, over the turn of the hour
        1704067198,                // 2023-12-31 23:59:58, over the turn of the year
        noon_2024 + 1830,          // 12:30:30, over plain second boundaries
    };
    for (time64 start : starts) {
        readings.clear();
        next_reading = 0;
        for (long ms = 0; ms < 4000; ++ms)
            readings.push_back(reading_at(start + ms / 1000, (ms % 1000) * 1000000L));
        time64 last = start;
        for (long ms = 0; ms < 4000; ++ms) {
            const time64 now = current_time();
            ASSERT_EQ(now, start + ms / 1000) << "start " << start << " + " << ms << " ms";
            ASSERT_GE(now, last);
            last = now;
        }
    }
}

TEST_F(ScriptedClock, BringsARuntimeClockOffByWholeHoursBackToTheSystemUtcClock)
{
    const time64 base = noon_2024 + 59 * 60 + 59;  // 12:59:59
    readings = {reading_at(base, 999000000, 2 * 3600), reading_at(base, 0, -3 * 3600),
                reading_at(base + 1, 1000000, 0), reading_at(base + 1, 1000000, 2 * 3600)};
    EXPECT_EQ(current_time(), base);
    EXPECT_EQ(current_time(), base);
    EXPECT_EQ(current_time(), base + 1);
    EXPECT_EQ(current_time(), base + 1);
}

TEST_F(ScriptedClock, NowWithUsecReadsTheSameSource)
{
    readings = {reading_at(noon_2024, 123456789)};
    time_with_usec now{};
    now_with_usec(&now);
    EXPECT_EQ(now.sec, noon_2024);
    EXPECT_EQ(now.usec, 123000);
}

TEST_F(ScriptedClock, LogLinesTakeTheirTimeFromTheProgramClock)
{
    scoped_tz tz("UTC0");
    char dir[] = "/tmp/mavex-clock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/log";
    readings = {reading_at(noon_2024 + 59 * 60 + 59, 999999999), reading_at(noon_2024 + 3600, 0)};
    log_setup(1, -2, path.c_str(), nullptr);
    log_msg(LOG_ERROR, "first");
    log_msg(LOG_ERROR, "second");
    log_setup(1, 1, nullptr, nullptr);
    const std::string text = mavex::test_support::read_file(path);
    EXPECT_NE(text.find("? 15 Jun 12:59:59 ["), std::string::npos) << text;
    EXPECT_NE(text.find("? 15 Jun 13:00:00 ["), std::string::npos) << text;
    unlink(path.c_str());
    rmdir(dir);
}

TEST(GmtimeLocked, ConvertsSixtyFourBitTimes)
{
    std::tm tm = utc_of(noon_2024);
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 5);
    EXPECT_EQ(tm.tm_mday, 15);
    EXPECT_EQ(tm.tm_hour, 12);
    EXPECT_EQ(tm.tm_wday, 6);
    std::tm late = utc_of(4102444800);  // past 2038
    EXPECT_EQ(late.tm_year, 200);
    EXPECT_EQ(late.tm_mon, 0);
    EXPECT_EQ(late.tm_mday, 1);
}

TEST(GmtimeLocked, GivesTheEpochForATimeItCannotConvert)
{
    std::tm tm = utc_of(std::numeric_limits<time64>::max());
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour, 0);
    EXPECT_EQ(tm.tm_min, 0);
    EXPECT_EQ(tm.tm_sec, 0);
    EXPECT_EQ(tm.tm_wday, 4);
}

TEST(LocaltimeLocked, UsesTheTimeZoneButKeepsUtcDayOfYearAndDaylightFlag)
{
    scoped_tz tz("MVX-3");                          // three hours east of UTC
    const time64 late_evening = noon_2024 + 30600;  // 2024-06-15 20:30 UTC
    std::tm tm{};
    to_local_tm(late_evening, &tm);
    EXPECT_EQ(tm.tm_mday, 15);
    EXPECT_EQ(tm.tm_hour, 23);
    EXPECT_EQ(tm.tm_min, 30);
    to_local_tm(late_evening + 3600, &tm);
    EXPECT_EQ(tm.tm_mday, 16);
    EXPECT_EQ(tm.tm_wday, 0);
    EXPECT_EQ(tm.tm_hour, 0);
    EXPECT_EQ(tm.tm_yday, utc_of(late_evening + 3600).tm_yday);
    EXPECT_EQ(tm.tm_isdst, 0);
}

TEST(TzOffsetMinutes, TakesTheConfiguredOffsetTruncated)
{
    EXPECT_EQ(tz_offset_minutes(noon_2024, 10800), 180);
    EXPECT_EQ(tz_offset_minutes(noon_2024, -5400), -90);
    EXPECT_EQ(tz_offset_minutes(noon_2024, 119), 1);
    EXPECT_EQ(tz_offset_minutes(noon_2024, -119), -1);
    EXPECT_EQ(tz_offset_minutes(noon_2024, 0), 0);
}

TEST(TzOffsetMinutes, FollowsTheSystemZoneWithDaylightSaving)
{
    scoped_tz tz("MVS-1MVD,M3.5.0,M10.5.0/3");
    EXPECT_EQ(tz_offset_minutes(noon_2024, -1), 120);
    EXPECT_EQ(tz_offset_minutes(1704067200, -1), 60);  // 2024-01-01
    scoped_tz west("MVW+5:30");
    EXPECT_EQ(tz_offset_minutes(noon_2024, -1), -330);
}

TEST(NowWithUsec, GivesSecondsAndMillisecondSteps)
{
    // Bounds from the same clock: time() reads a coarser one that may still
    // show the last second for a moment after the precise clock moved on.
    const auto seconds = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return time64(ts.tv_sec);
    };
    time_with_usec now{};
    const time64 before = seconds();
    now_with_usec(&now);
    EXPECT_GE(now.sec, before);
    EXPECT_LE(now.sec, seconds());
    EXPECT_GE(now.usec, 0);
    EXPECT_LT(now.usec, 1000000);
    EXPECT_EQ(now.usec % 1000, 0);
}

TEST(RandomBytes, FillsTheBufferWithFreshBytes)
{
    unsigned char a[32] = {};
    unsigned char b[32] = {};
    EXPECT_EQ(random_bytes(a, sizeof a), 0);
    EXPECT_EQ(random_bytes(b, sizeof b), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(random_bytes(nullptr, 0), 0);
}
