/*
 * Tests the mutex and event wrappers, which take the address of a handle variable. A null handle
 * makes each shown call fail with -1 at once, create fills the variable, and destroy sets it back
 * to null. Mutexes can be locked again by their owner. One post satisfies one wait, and waits time
 * out after whole seconds. The process-wide locks are made by locks_create_all and cleared by
 * locks_destroy_all.
 */
#include "core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace mavex::core {
namespace {

using clock_type = std::chrono::steady_clock;

// Whole milliseconds since the given start, used to bound how long a call blocked.
long elapsed_ms(clock_type::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

TEST(SyncWrappers, EveryOperationOnAVariableHoldingNoneReturnsMinusOneAtOnce)
{
    mutex_var m = nullptr;
    event_var e = nullptr;
    auto start = clock_type::now();
    EXPECT_EQ(mutex_lock(&m), -1);
    EXPECT_EQ(mutex_unlock(&m), -1);
    EXPECT_EQ(sync_event_post(&e), -1);
    EXPECT_EQ(sync_event_wait(&e, 5), -1);
    mutex_destroy(&m);
    sync_event_destroy(&e);
    // The 500 ms bound shows that the calls on null handles return without blocking, including the
    // five-second wait.
    EXPECT_LT(elapsed_ms(start), 500);
}

TEST(SyncWrappers, AGuardOnAVariableHoldingNoneRunsUnlocked)
{
    mutex_var m = nullptr;
    guard g(&m);
    EXPECT_EQ(m, nullptr);  // no lock is made on the way
    // Another thread guarding the same variable meanwhile is not held up.
    std::atomic<bool> other_ran{false};
    std::thread other([&] {
        guard h(&m);
        other_ran = true;
    });
    auto start = clock_type::now();
    while (!other_ran && elapsed_ms(start) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(other_ran);
    other.join();
}

TEST(SyncWrappers, AHeldLockCanBeTakenAgainAndMustBeReleasedTwice)
{
    mutex_var m = nullptr;
    ASSERT_EQ(mutex_create(&m), 0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mutex_lock(&m), 0);
    // The second lock from the owning thread succeeds, so the owner now holds two levels.
    ASSERT_EQ(mutex_lock(&m), 0);
    std::atomic<bool> other_has_it{false};
    std::thread other([&] {
        guard g(&m);
        other_has_it = true;
    });
    EXPECT_EQ(mutex_unlock(&m), 0);
    // One level is still held after this unlock; the 100 ms pause gives the other thread time to
    // take the lock if it were free.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(other_has_it);
    // The last unlock releases the mutex, so join returns only after the other thread's guard got
    // it.
    EXPECT_EQ(mutex_unlock(&m), 0);
    other.join();
    EXPECT_TRUE(other_has_it);
    mutex_destroy(&m);
    // Destroy nulls the variable, which sends later calls down the -1 path.
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(mutex_lock(&m), -1);
}

TEST(SyncWrappers, CreatingAnExistingLockKeepsIt)
{
    mutex_var m = nullptr;
    ASSERT_EQ(mutex_create(&m), 0);
    mutex_var first = m;
    ASSERT_EQ(mutex_lock(&m), 0);
    // Creating on a variable that already holds a mutex returns 0 and keeps the held mutex, so the
    // lock taken above can still be released.
    EXPECT_EQ(mutex_create(&m), 0);
    EXPECT_EQ(m, first);
    EXPECT_EQ(mutex_unlock(&m), 0);
    mutex_destroy(&m);
}

TEST(SyncEvents, APostBeforeTheWaitIsSeenAtOnce)
{
    event_var e = nullptr;
    ASSERT_EQ(sync_event_create(&e), 0);
    ASSERT_EQ(sync_event_post(&e), 0);
    auto start = clock_type::now();
    EXPECT_EQ(sync_event_wait(&e, 1), 0);
    EXPECT_LT(elapsed_ms(start), 500);
    sync_event_destroy(&e);
    EXPECT_EQ(e, nullptr);
}

TEST(SyncEvents, AWaitNobodyAnswersTimesOutAfterItsSeconds)
{
    event_var e = nullptr;
    ASSERT_EQ(sync_event_create(&e), 0);
    auto start = clock_type::now();
    // With no post, the one-second wait fails; the 990 ms floor allows for timer rounding and the
    // 3 s ceiling for a slow machine.
    EXPECT_EQ(sync_event_wait(&e, 1), -1);
    long ms = elapsed_ms(start);
    EXPECT_GE(ms, 990);
    EXPECT_LT(ms, 3000);
    sync_event_destroy(&e);
}

TEST(SyncEvents, TwoWaitsAfterOnePostGiveOneSignalAndOneTimeOut)
{
    event_var e = nullptr;
    ASSERT_EQ(sync_event_create(&e), 0);
    sync_event_post(&e);
    EXPECT_EQ(sync_event_wait(&e, 1), 0);
    // The first wait used up the single post, so the second one times out.
    EXPECT_EQ(sync_event_wait(&e, 1), -1);
    sync_event_destroy(&e);
}

TEST(SyncEvents, APostWakesAThreadAlreadyWaiting)
{
    event_var e = nullptr;
    ASSERT_EQ(sync_event_create(&e), 0);
    std::atomic<int> result{1};
    std::thread waiter([&] { result = sync_event_wait(&e, 10); });
    // The pause lets the waiter block first; the 2 s bound is far below its 10 s timeout, so a
    // post that did not wake it would fail here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = clock_type::now();
    sync_event_post(&e);
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(elapsed_ms(start), 2000);
    sync_event_destroy(&e);
}

TEST(SyncProcessLocks, AreCreatedTogetherAndAllClearedAtTheEnd)
{
    // Seven named mutexes and both events come from locks_create_all; bsy_lock and icon_lock are
    // made separately below, yet locks_destroy_all must clear all nine and both events.
    locks_create_all();
    for (mutex_var* m :
         {&config_lock, &vars_lock, &log_lock, &blog_lock, &resolv_lock, &node_lock, &pages_lock})
        EXPECT_NE(*m, nullptr);
    EXPECT_NE(exit_event, nullptr);
    EXPECT_NE(wakecmgr_event, nullptr);
    mutex_create(&bsy_lock);
    mutex_create(&icon_lock);

    locks_destroy_all();
    for (mutex_var* m : {&config_lock, &vars_lock, &log_lock, &blog_lock, &resolv_lock, &node_lock, &bsy_lock,
                         &icon_lock, &pages_lock})
        EXPECT_EQ(*m, nullptr);
    EXPECT_EQ(exit_event, nullptr);
    EXPECT_EQ(wakecmgr_event, nullptr);
}

}  // namespace
}  // namespace mavex::core
