/*
 * Checks the allocator wrapper and the thread-starting helpers. The allocation cases cover how a
 * new block is filled, a zero-size request, freeing null, and the fatal exit when memory runs out.
 * The branch cases start a thread on a block that the caller then overwrites. The thread reports
 * what it saw through file-scope variables and an event that the test waits on.
 */
#include "core/xalloc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/sync.h"
#include "platform/thread.h"

namespace mavex::core {
namespace {

TEST(Xalloc, FillsEveryByteOfANewBlockWith0xEE)
{
    auto* p = static_cast<unsigned char*>(xalloc(16));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0xEE) << "byte " << i;
    xfree(p);
}

TEST(Xalloc, ZeroBytesStillGivesABlockThatCanBeFreed)
{
    void* p = xalloc(0);
    EXPECT_NE(p, nullptr);
    xfree(p);
}

TEST(Xalloc, FreeingNoBlockDoesNothing) { xfree(nullptr); }

// The failing request runs in a freshly started copy of the test program,
// so that the sanitizers can be told to let the allocation fail.
class XallocExhausted : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("ASAN_OPTIONS");
        saved_ = old ? old : "";
        had_ = old != nullptr;
        // This is set before the death test starts, so the re-run copy inherits it. The third
        // argument overwrites any existing value, which TearDown puts back or removes according to
        // had_.
        setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
        style_ = GTEST_FLAG_GET(death_test_style);
        // The old style is saved first and restored in TearDown because the flag is process-wide,
        // and later death tests would otherwise inherit it.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override
    {
        GTEST_FLAG_SET(death_test_style, style_);
        if (had_)
            setenv("ASAN_OPTIONS", saved_.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }

private:
    std::string saved_;
    std::string style_;
    bool had_ = false;
};

TEST_F(XallocExhausted, AllocationEndsTheProcessWithAFatalLine)
{
    // With a 64-bit size_t, SIZE_MAX / 2 is 9223372036854775807, the number the fatal line must
    // carry. The parentheses are escaped because the expected text is a regular expression.
    EXPECT_EXIT(xalloc(SIZE_MAX / 2), ::testing::ExitedWithCode(1),
                "Not enough memory \\(failed to allocate 9223372036854775807 byte\\(s\\)\\)");
}

struct seen_block {
    char bytes[8];
};

// What the branched thread saw, handed back through an event.
seen_block seen;
// The branch cases share this: each one creates it first and destroys it last.
event_var seen_event = nullptr;
std::atomic<unsigned long> seen_tid{0};
std::atomic<bool> got_null{false};

void copy_seen(void* arg)
{
    std::memcpy(seen.bytes, arg, sizeof seen.bytes);
    seen_tid = platform::thread_id();
    sync_event_post(&seen_event);
}

void note_null(void* arg)
{
    got_null = arg == nullptr;
    sync_event_post(&seen_event);
}

TEST(Branch, TheThreadSeesItsOwnCopyEvenWhenTheCallerOverwritesTheBlock)
{
    ASSERT_EQ(sync_event_create(&seen_event), 0);
    char block[8] = {'1', '2', '3', '4', '5', '6', '7', '\0'};
    int id = branch(copy_seen, block, sizeof block);
    // The block is overwritten as soon as branch returns, before the thread is waited for, so the
    // expected text can only come from a copy that branch made.
    std::memset(block, 'Z', sizeof block);
    ASSERT_GT(id, 0);
    ASSERT_EQ(sync_event_wait(&seen_event, 5), 0);
    EXPECT_STREQ(seen.bytes, "1234567");
    EXPECT_EQ(seen_tid.load(), static_cast<unsigned long>(id));
    sync_event_destroy(&seen_event);
}

TEST(Branch, LaunchedTheThreadSeesItsOwnCopyAndTheCallerGetsNoId)
{
    ASSERT_EQ(sync_event_create(&seen_event), 0);
    char block[8] = {'7', '6', '5', '4', '3', '2', '1', '\0'};
    ASSERT_EQ(branch_launch(copy_seen, block, sizeof block), 0);
    std::memset(block, 'Z', sizeof block);
    ASSERT_EQ(sync_event_wait(&seen_event, 5), 0);
    EXPECT_STREQ(seen.bytes, "7654321");
    sync_event_destroy(&seen_event);
}

TEST(Branch, WithoutABlockTheThreadGetsNoArgument)
{
    ASSERT_EQ(sync_event_create(&seen_event), 0);
    ASSERT_GT(branch(note_null, nullptr, 0), 0);
    ASSERT_EQ(sync_event_wait(&seen_event, 5), 0);
    EXPECT_TRUE(got_null);
    sync_event_destroy(&seen_event);
}

}  // namespace
}  // namespace mavex::core
