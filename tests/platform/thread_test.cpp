/*
 * Tests for thread_start and thread_launch, which run a function on a new detached thread with the
 * stack size asked for. record runs on that thread, reads its own attributes with
 * pthread_getattr_np and stores them in a probe. The test thread polls the probe through
 * wait_done. thread_start returns the new thread's id, the same value thread_id gives inside it,
 * or a negative value on failure. thread_launch returns 0 on success and a negative value on
 * failure.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "tests/support/sanitizers.h"

namespace mavex::platform {
using test_support::under_thread_sanitizer;
namespace {

// Atomic because the new thread writes the fields while the test thread polls them; -1 and 0 stay
// if pthread_getattr_np fails, and the checks then fail.
struct probe {
    std::atomic<unsigned long> seen_id{0};
    std::atomic<size_t> stack_size{0};
    std::atomic<int> detach_state{-1};
    std::atomic<bool> done{false};
};

void record(void* arg)
{
    auto* p = static_cast<probe*>(arg);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        size_t size = 0;
        int detach = -1;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_getdetachstate(&attr, &detach);
        p->stack_size = size;
        p->detach_state = detach;
        pthread_attr_destroy(&attr);
    }
    // done is set last, so once wait_done sees it, every other field has already been stored.
    p->seen_id = thread_id();
    p->done = true;
}

bool wait_done(const probe& p)
{
    // At most 500 polls of 10 ms, about 5 s.
    for (int i = 0; i < 500 && !p.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return p.done;
}

TEST(ThreadStart, RunsTheFunctionDetachedWithTheStackAskedForAndReturnsItsId)
{
    probe p;
    long id = thread_start(record, &p, 262144);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_done(p));
    EXPECT_EQ(p.seen_id.load(), static_cast<unsigned long>(id));
    // The new thread's id must differ from the id of the thread that started it.
    EXPECT_NE(p.seen_id.load(), thread_id());
    EXPECT_EQ(p.detach_state.load(), PTHREAD_CREATE_DETACHED);
    EXPECT_GE(p.stack_size.load(), 262144u);
    if (!under_thread_sanitizer()) {  // it enlarges every stack
        // Under 2 × 262144 = 524288 bytes: the size asked for is used, not a much larger one.
        EXPECT_LT(p.stack_size.load(), 2u * 262144u);
    }
}

TEST(ThreadLaunch, RunsTheFunctionDetachedWithTheStackAskedForWithoutAnId)
{
    probe p;
    ASSERT_EQ(thread_launch(record, &p, 262144), 0);
    ASSERT_TRUE(wait_done(p));
    EXPECT_NE(p.seen_id.load(), thread_id());
    EXPECT_EQ(p.detach_state.load(), PTHREAD_CREATE_DETACHED);
    EXPECT_GE(p.stack_size.load(), 262144u);
    probe impossible;
    // A stack of SIZE_MAX / 2 cannot be set up, so the launch fails before record runs and
    // impossible.done stays false.
    EXPECT_LT(thread_launch(record, &impossible, SIZE_MAX / 2), 0);
    EXPECT_FALSE(impossible.done);
}

TEST(ThreadStart, AnImpossibleStackIsReportedAsANegatedErrorNumber)
{
    probe p;
    long rc = thread_start(record, &p, SIZE_MAX / 2);
    EXPECT_LT(rc, 0);
    EXPECT_FALSE(p.done);
}

}  // namespace
}  // namespace mavex::platform
