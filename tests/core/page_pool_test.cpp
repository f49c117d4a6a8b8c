// The page pool: an ended user's buffer goes to the next one with its pages
// still mapped, steady use maps and unmaps nothing, and the buffers beyond
// what a window of takes had in use at once go back to the system, also
// when few takes or none come after a busy spell.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/sync.h"
#include "core/xalloc.h"

namespace mavex::core {
namespace {

const size_t page = size_t(sysconf(_SC_PAGESIZE));

bool mapped(const char* p, size_t bytes)
{
    std::vector<unsigned char> resident(bytes / page + 1);
    return mincore(const_cast<char*>(p), bytes, resident.data()) == 0;
}

std::atomic<time64> test_now{1700000000};

clock_reading test_clock()
{
    const time64 now = test_now.load();
    return {timespec{time_t(now), 0}, now};
}

// A pool of two-page buffers with a lock of the test's own, on a clock that
// moves only when the test moves it.
class PagePool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mutex_create(&lock_), 0);
        set_clock_source(test_clock);
    }
    void TearDown() override
    {
        // Empties the pool: windows of single takes, none kept beyond one.
        for (size_t i = 0; i < 2 * page_pool::window + held_; ++i) pool_.give(pool_.take());
        char* last = pool_.take();
        pages_free(last, pool_.bytes());
        mutex_destroy(&lock_);
        set_clock_source(nullptr);
    }
    // Takes n at once, then gives them all back; returns them.
    std::vector<char*> busy_spell(size_t n)
    {
        std::vector<char*> taken;
        for (size_t i = 0; i < n; ++i) taken.push_back(pool_.take());
        for (char* p : taken) pool_.give(p);
        held_ = std::max(held_, n);
        return taken;
    }

    mutex_var lock_ = nullptr;
    page_pool pool_{2 * page, &lock_};
    size_t held_ = 0;
};

TEST_F(PagePool, AnEndedUsersBufferGoesToTheNextOneWithItsPagesAndWhatTheyHeld)
{
    char* first = pool_.take();
    ASSERT_NE(first, nullptr);
    std::memset(first, 'x', pool_.bytes());
    pool_.give(first);
    EXPECT_EQ(pool_.idle(), 1u);
    EXPECT_TRUE(mapped(first, pool_.bytes()));
    char* next = pool_.take();
    EXPECT_EQ(next, first);
    EXPECT_EQ(pool_.idle(), 0u);
    EXPECT_EQ(next[pool_.bytes() - 1], 'x');
    pool_.give(next);
}

TEST_F(PagePool, SteadyUseMapsAndUnmapsNothing)
{
    // 15 to 20 in use at once, five ending and five starting, over four
    // windows of takes and many more of time. A buffer mapped anew would be
    // zeroed (and could well come at the address just unmapped): each keeps
    // the mark of its first user.
    const size_t last = pool_.bytes() - 1;
    std::vector<char*> running;
    for (int i = 0; i < 20; ++i) {
        running.push_back(pool_.take());
        std::memset(running.back(), 's', pool_.bytes());
    }
    held_ = 20;
    for (size_t turn = 0; turn < 4 * page_pool::window; turn += 5) {
        test_now += 7;
        for (size_t i = 0; i < 5; ++i) pool_.give(running[(turn + i) % 20]);
        for (size_t i = 0; i < 5; ++i) {
            char* p = running[(turn + i) % 20] = pool_.take();
            ASSERT_EQ(p[last], 's') << "a buffer mapped anew at turn " << turn;
        }
        ASSERT_EQ(pool_.idle(), 0u) << "turn " << turn;
    }
    for (char* p : running) pool_.give(p);
    EXPECT_EQ(pool_.idle(), 20u);
}

TEST_F(PagePool, BuffersBeyondWhatAWindowHadInUseAtOnceGoBackToTheSystem)
{
    const struct {
        size_t spell;    // buffers in use at once, then given back
        size_t at_once;  // then in use at once over the next windows
        size_t kept;     // idle after them
    } cases[] = {{5, 5, 5}, {30, 1, 1}, {30, 12, 12}, {30, 30, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.spell << " then " << c.at_once << " at once");
        // Each spell uses all the buffers the cases before left.
        const std::vector<char*> spell = busy_spell(c.spell);
        EXPECT_EQ(pool_.idle(), c.spell);
        // The spell's window still counts; the next whole one decides.
        std::vector<char*> running;
        for (size_t turn = 0; turn < 3 * page_pool::window; ++turn) {
            if (running.size() == c.at_once) {
                pool_.give(running.front());
                running.erase(running.begin());
            }
            running.push_back(pool_.take());
        }
        for (char* p : running) pool_.give(p);
        EXPECT_EQ(pool_.idle(), c.kept);
        size_t still = 0;
        for (char* p : spell) still += mapped(p, pool_.bytes());
        EXPECT_EQ(still, c.kept) << "of the spell's buffers, those not kept are unmapped";
    }
}

TEST_F(PagePool, ABusySpellsBuffersGoBackWithinTwoWindowsOfTimeThoughFewTakesOrNoneCome)
{
    // 40 at once for five seconds; then every five seconds a round of a few
    // at once, or nothing but the server manager's trim.
    const size_t spell = 40;
    const size_t rounds_of[] = {0, 3};
    const time64 bound = 2 * page_pool::window_seconds;
    for (size_t at_once : rounds_of) {
        SCOPED_TRACE(::testing::Message() << "rounds of " << at_once);
        std::vector<char*> taken;
        for (size_t i = 0; i < spell; ++i) taken.push_back(pool_.take());
        test_now += 5;
        for (char* p : taken) pool_.give(p);
        held_ = std::max(held_, spell);
        const time64 ended = test_now;
        while (test_now < ended + bound) {
            test_now += 5;
            if (at_once == 0) {
                // The wake-up it asks for comes before the window's time is up.
                const int due = pool_.trim();
                EXPECT_EQ(due >= 0, pool_.idle() > 0);
                EXPECT_LE(due, int(page_pool::window_seconds * 1000));
            }
            busy_spell(at_once);
            // A short quiet keeps them: a spell may well come again.
            const size_t kept = test_now <= ended + page_pool::window_seconds / 2 ? spell : 0;
            ASSERT_GE(pool_.idle(), kept) << test_now - ended << " s after the spell ended";
        }
        EXPECT_LE(pool_.idle(), at_once) << bound << " s after the spell ended";
        size_t still = 0;
        for (char* p : taken) still += mapped(p, pool_.bytes());
        EXPECT_EQ(still, pool_.idle()) << "of the spell's buffers, those not kept are unmapped";
    }
}

TEST_F(PagePool, AWindowIsAtLeastAsLongAsTheBuffersInUseAtOnce)
{
    // A window of the least length would close while 600 start again and
    // give back those not yet taken, to be mapped anew for the next ones.
    const size_t many = 2 * page_pool::window + 88;
    busy_spell(many);
    std::vector<char*> taken;
    while (taken.size() < many) {
        taken.push_back(pool_.take());
        ASSERT_EQ(pool_.idle(), many - taken.size());
    }
    for (char* p : taken) pool_.give(p);
}

TEST_F(PagePool, APageBufferGivesItsBufferBackWhenLetGoResetOrMovedOnto)
{
    char* at = nullptr;
    {
        page_buffer a(pool_);
        at = a.get();
        page_buffer b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), at);
        EXPECT_EQ(pool_.idle(), 0u);
    }
    EXPECT_EQ(pool_.idle(), 1u);
    page_buffer c(pool_);
    EXPECT_EQ(c.get(), at);
    c.reset();
    EXPECT_FALSE(c);
    EXPECT_EQ(pool_.idle(), 1u);
    page_buffer d(pool_), e(pool_);
    d = std::move(e);
    EXPECT_EQ(pool_.idle(), 1u);  // d's own went back
}

TEST_F(PagePool, ThreadsTakingAndGivingAtOnceNeverShareABuffer)
{
    constexpr int threads = 8, turns = 2000;
    std::vector<std::thread> running;
    std::vector<int> clashes(threads, 0);
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            for (int i = 0; i < turns; ++i) {
                char* p = pool_.take();
                std::memset(p, 'a' + t, pool_.bytes());
                for (size_t k = 0; k < pool_.bytes(); k += 512) clashes[t] += p[k] != 'a' + t;
                pool_.give(p);
            }
        });
    for (auto& th : running) th.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(clashes[t], 0) << "thread " << t;
    EXPECT_LE(pool_.idle(), size_t(threads));
    held_ = threads;
}

}  // namespace
}  // namespace mavex::core
