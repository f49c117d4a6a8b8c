/*
 * Checks guarded<T>, which pairs a value with a lock variable and hands out views through lock().
 * A view gives access to the value and, in these tests, holds the lock for as long as it lives.
 * The fixture creates the lock before each test and destroys it after, so every guarded object
 * here lives inside its test. The tests show four things: changes carry from one view to the next,
 * another thread waits while a view lives, concurrent read-modify-write loses no increment, and
 * the same thread may take a nested view. A lock variable holding null gives unlocked access.
 */
#include "core/guarded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace mavex::core {
namespace {

struct tally {
    long count = 0;
    std::string last;
};

// A lock variable of the test's own, created and destroyed with it.
class guarded_value : public ::testing::Test {
protected:
    // A failed create ends the test before any guarded object refers to the lock.
    void SetUp() override { ASSERT_EQ(mutex_create(&lock_), 0); }
    void TearDown() override { mutex_destroy(&lock_); }
    mutex_var lock_ = nullptr;
};

TEST_F(guarded_value, a_change_made_through_one_view_is_seen_through_the_next)
{
    guarded<tally> t(&lock_, tally{5, "start"});
    {
        auto g = t.lock();
        EXPECT_EQ(g->count, 5);
        g->count += 2;
        (*g).last = "changed";
    }
    const guarded<tally>& ro = t;
    auto g = ro.lock();
    EXPECT_EQ(g->count, 7);
    EXPECT_EQ(g->last, "changed");
}

TEST_F(guarded_value, the_lock_is_held_while_a_view_lives_and_released_after)
{
    guarded<tally> t(&lock_);
    std::atomic<bool> other_got_in{false};
    std::thread other;
    {
        auto g = t.lock();
        other = std::thread([&] {
            auto o = t.lock();
            o->last = "other";
            other_got_in = true;
        });
        // The sleep gives the other thread time to try; if the view did not hold the lock, the
        // other thread would have set the flag by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(other_got_in.load());
        EXPECT_EQ(g->last, "");
    }
    other.join();
    EXPECT_TRUE(other_got_in.load());
    EXPECT_EQ(t.lock()->last, "other");
}

TEST_F(guarded_value, increments_from_many_threads_are_none_of_them_lost)
{
    guarded<tally> t(&lock_);
    constexpr int threads = 4;
    constexpr int rounds = 20000;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            for (int n = 0; n < rounds; ++n) {
                auto g = t.lock();
                // Reading, yielding and only then writing widens the window in which an unguarded
                // update would be lost, so any lost increment would show in the final count of 4 *
                // 20000 = 80000.
                long seen = g->count;
                std::this_thread::yield();
                g->count = seen + 1;
            }
        });
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(t.lock()->count, long{threads} * rounds);
}

TEST_F(guarded_value, a_thread_holding_a_view_may_take_another)
{
    guarded<tally> t(&lock_);
    auto outer = t.lock();
    {
        // The test expects a second view on the same thread not to block while the outer one
        // lives.
        auto inner = t.lock();
        inner->count = 1;
    }
    EXPECT_EQ(outer->count, 1);
}

TEST(guarded_without_lock, a_lock_variable_holding_none_runs_unlocked)
{
    mutex_var none = nullptr;
    guarded<int> v(&none, 3);
    auto g = v.lock();
    *g += 1;
    EXPECT_EQ(*g, 4);
}

}  // namespace
}  // namespace mavex::core
