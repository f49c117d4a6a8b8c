// The limiter's measuring interval starts from zero.
#include <gtest/gtest.h>
#include <unistd.h>

#include "protocol/session/rate_limit.h"

namespace mavex::protocol {
namespace {

TEST(RateLimitInterval, BytesMovedWhileUnlimitedNeverHoldBackTheNextLimitedFile)
{
    rate_limiter l;
    // A large unlimited file: every byte is counted, no check measures it.
    l.bytes += 50000000;
    wait_time w{10, 0};
    EXPECT_EQ(rate_check(&l, &w), 0);
    // The next file is limited; its first check only starts the interval.
    l.limit = 100000;
    l.last_sec = l.last_usec = 0;
    EXPECT_EQ(rate_check(&l, &w), 0);
    usleep(50000);
    l.bytes += 100;  // far below the limit over 50 ms
    EXPECT_EQ(rate_check(&l, &w), 0);
    EXPECT_EQ(w.sec, 10);
    EXPECT_LT(l.avg_cps, 100000.0);
}

}  // namespace
}  // namespace mavex::protocol
