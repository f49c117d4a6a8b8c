/*
 * Tests for the platform mutex and event wrappers. A mutex may be taken again by the thread that
 * holds it, and other threads get it only after as many releases as acquires. Releasing a mutex
 * that is not held fails, and a mutex left held by a thread that has ended can still be acquired.
 * An event keeps a post until one wait takes it, and several posts still free only one wait.
 * event_wait_ms takes 0 to poll, -1 to wait without a limit, and returns ETIMEDOUT when the limit
 * runs out.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/sanitizers.h"

namespace mavex::platform {
using test_support::under_thread_sanitizer;
namespace {

using clock_type = std::chrono::steady_clock;

// Whole milliseconds since the given time; duration_cast truncates the part below a millisecond.
long elapsed_ms(clock_type::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

TEST(PlatformMutex, IsReleasedToOthersOnlyAfterAsManyReleasesAsAcquires)
{
    mutex* m = mutex_new();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mutex_acquire(m), 0);
    ASSERT_EQ(mutex_acquire(m), 0);
    std::atomic<bool> other_has_it{false};
    // This thread blocks in mutex_acquire while the main thread still holds at least one of its
    // two acquires.
    std::thread other([&] {
        mutex_acquire(m);
        other_has_it = true;
        mutex_release(m);
    });
    EXPECT_EQ(mutex_release(m), 0);
    // The sleep gives the other thread a chance to run; if one release had been enough,
    // other_has_it would already be true.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(other_has_it);
    EXPECT_EQ(mutex_release(m), 0);
    other.join();
    EXPECT_TRUE(other_has_it);
    mutex_delete(m);
    mutex_delete(nullptr);  // deleting nothing is harmless
}

TEST(PlatformMutex, ReleasingALockNotHeldFails)
{
    // The thread sanitizer reports the release of an unheld mutex and stops, so this check cannot
    // run under it.
    if (under_thread_sanitizer()) GTEST_SKIP() << "the thread checker stops at the misuse itself";
    mutex* m = mutex_new();
    ASSERT_NE(m, nullptr);
    EXPECT_NE(mutex_release(m), 0);
    mutex_delete(m);
}

TEST(PlatformMutex, LockLeftByAnEndedThreadCountsAsAcquired)
{
    mutex* m = mutex_new();
    ASSERT_NE(m, nullptr);
    // The thread ends while it still holds the lock, since nothing in it releases the mutex.
    std::thread owner([&] { ASSERT_EQ(mutex_acquire(m), 0); });
    owner.join();
    // The lock of the ended thread does not block this thread, and the two acquires then need two
    // releases, as for any holder.
    EXPECT_EQ(mutex_acquire(m), 0);
    EXPECT_EQ(mutex_acquire(m), 0);
    EXPECT_EQ(mutex_release(m), 0);
    EXPECT_EQ(mutex_release(m), 0);
    mutex_delete(m);
}

TEST(PlatformEvent, PostBeforeWaitIsKeptForTheNextWaiter)
{
    event* e = event_new();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(event_signal(e), 0);
    auto start = clock_type::now();
    EXPECT_EQ(event_wait_ms(e, 1000), 0);
    // 500 ms is far below the 1000 ms limit, so a pass means the stored post ended the wait, not
    // the timeout.
    EXPECT_LT(elapsed_ms(start), 500);
    event_delete(e);
}

TEST(PlatformEvent, OnePostReleasesOneWaitOnly)
{
    event* e = event_new();
    ASSERT_NE(e, nullptr);
    event_signal(e);
    event_signal(e);
    // A limit of 0 returns at once; it takes the single post that both signals left.
    EXPECT_EQ(event_wait_ms(e, 0), 0);
    auto start = clock_type::now();
    EXPECT_EQ(event_wait_ms(e, 300), ETIMEDOUT);
    // The 10 ms below the 300 ms limit allows for clock granularity.
    EXPECT_GE(elapsed_ms(start), 290);
    event_delete(e);
}

TEST(PlatformEvent, WaitWithoutLimitEndsWhenAnotherThreadPosts)
{
    event* e = event_new();
    ASSERT_NE(e, nullptr);
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        event_signal(e);
    });
    EXPECT_EQ(event_wait_ms(e, -1), 0);
    poster.join();
    event_delete(e);
}

TEST(PlatformEvent, TimedWaitIsWokenEarlyByAPost)
{
    event* e = event_new();
    ASSERT_NE(e, nullptr);
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        event_signal(e);
    });
    auto start = clock_type::now();
    EXPECT_EQ(event_wait_ms(e, 5000), 0);
    // The post comes after about 100 ms; 2500 ms sets a wake by the post apart from the 5000 ms
    // timeout, with room for a loaded machine.
    EXPECT_LT(elapsed_ms(start), 2500);
    poster.join();
    event_delete(e);
    event_delete(nullptr);  // deleting nothing is harmless
}

}  // namespace
}  // namespace mavex::platform
