// The speed limiter's moving average, driven by a scripted clock: bytes
// moved between checks, the average and its window after each check, and
// when (and for how long) the direction is held back.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/clock.h"
#include "protocol/session/rate_limit.h"

namespace mavex::protocol {
namespace {

int64_t fake_now_us = 0;

core::clock_reading fake_reading()
{
    core::clock_reading r{};
    r.utc.tv_sec = fake_now_us / 1000000;
    r.utc.tv_nsec = long(fake_now_us % 1000000) * 1000;
    r.runtime = r.utc.tv_sec;
    return r;
}

class RateLimit : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_now_us = int64_t(1000) * 1000000;
        core::set_clock_source(fake_reading);
    }
    void TearDown() override { core::set_clock_source(nullptr); }

    // The first check after a file's setup only starts the clock.
    void start(rate_limiter* l)
    {
        wait_time wait{10, 0};
        ASSERT_EQ(rate_check(l, &wait), 0);
        EXPECT_EQ(l->window, 0u);
        EXPECT_EQ(l->avg_cps, 0);
    }
};

constexpr int64_t second = 1000000;

struct step {
    int64_t advance_us;    // clock moves this far before the check
    int64_t bytes;         // moved since the previous check
    double avg_cps;        // average after the check
    uint32_t window;       // microseconds behind it
    int held;              // rate_check's answer
    wait_time wait_after;  // the 10-second wait, as the check leaves it
};

TEST_F(RateLimit, AverageWeighsEachIntervalByItsLengthUpToATenSecondWindow)
{
    // Limit 1000 bytes/s; the averages are worked out by hand.
    const step steps[] = {
        {1 * second, 500, 500, 1 * second, 0, {10, 0}},      // first interval: its own speed
        {1 * second, 1500, 1000, 2 * second, 0, {10, 0}},    // (500 + 1500) / 2: at the limit still goes
        {2 * second, 6000, 2000, 4 * second, 1, {4, 1000}},  // (2*1000 + 2*3000) / 4; wait 4 s * (2000/1000 -
                                                             // 1) + 1 ms
        {6 * second, 0, 800, 10 * second, 0, {10, 0}},       // (4*2000 + 6*0) / 10: the window is full
        {2 * second, 2200, 860, 10 * second, 0, {10, 0}},    // full window: (8*800 + 2*1100) / 10
        {500000, 5000, 1317, 10 * second, 1, {3, 171000}},  // (9.5*860 + 0.5*10000) / 10; wait 10 s * 0.317 +
                                                            // 1 ms
        {12 * second, 24000, 2000, 10 * second, 1, {10, 0}},  // longer than the window: only this interval
                                                              // counts
    };
    rate_limiter l;
    l.limit = 1000;
    start(&l);
    int n = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "step " << n++);
        fake_now_us += s.advance_us;
        l.bytes = s.bytes;
        wait_time wait{10, 0};
        EXPECT_EQ(rate_check(&l, &wait), s.held);
        EXPECT_NEAR(l.avg_cps, s.avg_cps, 0.001);
        EXPECT_EQ(l.window, s.window);
        EXPECT_EQ(l.bytes, 0);
        EXPECT_EQ(wait.sec, s.wait_after.sec);
        EXPECT_NEAR(double(wait.usec), double(s.wait_after.usec), 1.0);
    }
}

TEST_F(RateLimit, ChecksAtTheFirstInstantHoldBackOnlyMoreThanOneSecondsWorth)
{
    rate_limiter l;
    l.limit = 1000;
    start(&l);
    const struct {
        int64_t bytes;
        int held;
        wait_time wait_after;
    } rows[] = {{0, 0, {10, 0}}, {1000, 0, {10, 0}}, {1001, 1, {0, 100000}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        l.bytes = row.bytes;
        wait_time wait{10, 0};
        EXPECT_EQ(rate_check(&l, &wait), row.held);
        EXPECT_EQ(wait.sec, row.wait_after.sec);
        EXPECT_EQ(wait.usec, row.wait_after.usec);
        EXPECT_EQ(l.bytes, row.bytes);  // kept for the next interval
        EXPECT_EQ(l.window, 0u);
    }
}

TEST_F(RateLimit, ChecksWithinAClockStepJudgeTheAverageWithTheBytesCountedSince)
{
    // Limit 1000 bytes/s; one second measured at exactly the limit.
    rate_limiter l;
    l.limit = 1000;
    start(&l);
    fake_now_us += 1 * second;
    l.bytes = 1000;
    wait_time first{10, 0};
    ASSERT_EQ(rate_check(&l, &first), 0);
    // The clock has not moved: the interval stays open and the bytes in it
    // count against the average over the window so far.
    const struct {
        int64_t bytes;
        int held;
        wait_time wait_after;
    } rows[] = {
        {0, 0, {10, 0}},
        {1, 1, {0, 2000}},     // (1000 + 1) / 1 s: 1 s * 0.001 + 1 ms
        {500, 1, {0, 501000}}  // (1000 + 500) / 1 s: 1 s * 0.5 + 1 ms
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        l.bytes = row.bytes;
        wait_time wait{10, 0};
        EXPECT_EQ(rate_check(&l, &wait), row.held);
        EXPECT_EQ(wait.sec, row.wait_after.sec);
        EXPECT_NEAR(double(wait.usec), double(row.wait_after.usec), 1.0);
        EXPECT_EQ(l.bytes, row.bytes);
        EXPECT_EQ(l.window, uint32_t(second));
        EXPECT_NEAR(l.avg_cps, 1000, 0.001);
    }
}

TEST_F(RateLimit, ManyChecksAMillisecondWhileBytesArriveKeepToTheLimit)
{
    // A session loop that also sends turns many times a millisecond; each
    // turn the limiter lets go on takes one step of input. Over three
    // seconds the input runs no further ahead of the limit than about a
    // step, and does not fall far behind it either.
    const struct {
        uint32_t limit;
        int64_t turn_us;  // clock time between two checks
    } cases[] = {
        {131072, 10}, {262144, 50}, {10240, 137}, {131072, 1000}, {262144, 2500},
    };
    const int64_t span = 3 * second;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.limit << " cps, a check every " << c.turn_us << " us");
        rate_limiter l;
        l.limit = c.limit;
        start(&l);
        const int step = rate_step_bytes(&l);
        const int64_t began = fake_now_us;
        int64_t moved = 0;
        for (; fake_now_us - began < span; fake_now_us += c.turn_us) {
            wait_time wait{10, 0};
            if (rate_check(&l, &wait)) continue;
            l.bytes += step;
            moved += step;
        }
        const double allowed = double(c.limit) * double(span) / double(second);
        EXPECT_LE(double(moved), allowed * 1.01 + step);
        EXPECT_GE(double(moved), allowed * 0.95);
    }
}

TEST_F(RateLimit, ClockSteppingBackRestartsTheAverage)
{
    rate_limiter l;
    l.limit = 1000;
    start(&l);
    fake_now_us += 2 * second;
    l.bytes = 8000;
    wait_time wait{10, 0};
    EXPECT_EQ(rate_check(&l, &wait), 1);
    EXPECT_NEAR(l.avg_cps, 4000, 0.001);

    fake_now_us -= 5 * second;
    wait = {10, 0};
    EXPECT_EQ(rate_check(&l, &wait), 0);
    EXPECT_EQ(l.window, 0u);
    EXPECT_EQ(l.avg_cps, 0);
    EXPECT_EQ(wait.sec, 10);

    // The next interval is measured from the stepped-back time.
    fake_now_us += 1 * second;
    l.bytes = 300;
    EXPECT_EQ(rate_check(&l, &wait), 0);
    EXPECT_NEAR(l.avg_cps, 300, 0.001);
    EXPECT_EQ(l.window, uint32_t(second));
}

TEST_F(RateLimit, NoLimitNeverHoldsBackNorMeasures)
{
    rate_limiter l;
    start(&l);
    fake_now_us += 1 * second;
    l.bytes = 1 << 30;
    wait_time wait{10, 0};
    EXPECT_EQ(rate_check(&l, &wait), 0);
    EXPECT_EQ(wait.sec, 10);
    EXPECT_EQ(l.avg_cps, 0);
    EXPECT_EQ(l.bytes, 1 << 30);
}

TEST(RateStep, ALimitedStepIsATenthOfASecondsWorthWithinItsBounds)
{
    const struct {
        uint32_t limit;
        int step;
    } cases[] = {
        {0, 0},  // unlimited: no step size
        {5, 1},  // a tiny limit still moves a byte per step
        {10, 1}, {10240, 1024}, {655360, 65536}, {10000000, rate_step_max},
    };
    for (const auto& c : cases) {
        rate_limiter l;
        l.limit = c.limit;
        EXPECT_EQ(rate_step_bytes(&l), c.step) << c.limit;
    }
}

}  // namespace
}  // namespace mavex::protocol
