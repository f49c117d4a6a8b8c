// Connections that close before their first frame: every one is either
// logged in full (the first of an interval) or counted into a line that
// reaches the log, whichever thread ends the interval, and the server
// manager is woken when an interval opens.
#include "net/early_closes.h"

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/sync.h"
#include "tests/support/log_lines.h"

namespace mavex::net {
namespace {

using namespace std::chrono_literals;

std::string counted(long n)
{
    return "closed before the first frame: " + std::to_string(n) + " more connections in 10 sec";
}

// What happens at one moment: a session thread whose caller hung up
// silently ends (its one line is `text`), the server manager's pass
// flushes, or the exit handler writes what is pending.
enum class step { session, flush, at_exit };
struct event {
    step what;
    std::chrono::milliseconds at;  // after the case's start
    std::string text = {};
};

struct schedule {
    const char* name;
    std::vector<event> events;
    std::vector<std::string> written;  // every line that reached the log, in order
};

class EarlyCloses : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (core::mutex_var* m : {&core::vars_lock, &core::log_lock})
            if (*m == nullptr) core::mutex_create(m);
        start_afresh();
    }
    void TearDown() override { log_.reset(); }

    // What an earlier case left is written and taken, unseen, before the
    // next one looks.
    void start_afresh()
    {
        log_.reset();
        early_close_flush_pending();
        early_close_flush(early_close_clock::now());
        log_.emplace();
    }

    // One session thread: it holds its lines from its start, as the server
    // manager's do, and ends without its caller's first frame.
    void session(early_close_clock::time_point now, const std::string& text)
    {
        std::thread([&] {
            core::log_hold_begin();
            core::log_msg(core::LOG_WARN, "%s", text.c_str());
            early_close_note(now);
            EXPECT_FALSE(core::log_holding()) << text << ": the thread still holds its lines";
        }).join();
    }

    std::vector<std::string> written() const
    {
        std::vector<std::string> texts;
        for (const auto& line : log_->all()) texts.push_back(line.second);
        return texts;
    }

    std::optional<test_support::log_lines> log_;
};

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST_F(EarlyCloses, EveryCloseIsLoggedInFullOrCountedWhicheverThreadEndsTheInterval)
{
    const schedule cases[] = {
        {"a session thread ends the due interval before the manager flushes it",
         {{step::session, 0ms, "a"}, {step::session, 1s, "b"}, {step::session, 11s, "c"}, {step::flush, 22s}},
         {"a", counted(1), counted(1)}},
        {"several counted, then the interval is due at a session's end",
         {{step::session, 0ms, "a"},
          {step::session, 1s, "b"},
          {step::session, 2s, "c"},
          {step::session, 3s, "d"},
          {step::session, 10s, "e"},
          {step::session, 12s, "f"},
          {step::flush, 20s}},
         {"a", counted(3), counted(2)}},
        {"the manager ends the interval, a later close counts into the next",
         {{step::session, 0ms, "a"},
          {step::session, 1s, "b"},
          {step::flush, 10s},
          {step::session, 11s, "c"},
          {step::flush, 20s}},
         {"a", counted(1), counted(1)}},
        {"a quiet interval closes the run: the next close is logged in full",
         {{step::session, 0ms, "a"},
          {step::flush, 10s},
          {step::session, 11s, "b"},
          {step::session, 12s, "c"},
          {step::flush, 21s}},
         {"a", "b", counted(1)}},
        {"a due interval ended by a session thread after a quiet one",
         {{step::session, 0ms, "a"},
          {step::session, 25s, "b"},
          {step::session, 26s, "c"},
          {step::flush, 35s}},
         {"a", "b", counted(1)}},
        {"the exit handler writes the count before its interval ends",
         {{step::session, 0ms, "a"},
          {step::session, 1s, "b"},
          {step::session, 2s, "c"},
          {step::at_exit, 3s},
          {step::session, 4s, "d"}},
         {"a", counted(2), "d"}},
    };
    for (const schedule& c : cases) {
        start_afresh();
        const auto start = early_close_clock::now();
        for (const event& e : c.events) {
            if (e.what == step::session) session(start + e.at, e.text);
            if (e.what == step::flush) early_close_flush(start + e.at);
            if (e.what == step::at_exit) early_close_flush_pending();
        }
        EXPECT_EQ(written(), c.written) << c.name;
    }
}

TEST_F(EarlyCloses, AnIntervalThatOpensWakesTheManagerUntilItsNextPass)
{
    const int fd = early_close_wake_fd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    const auto start = early_close_clock::now();
    EXPECT_EQ(early_close_wake_ms(start), -1);

    session(start, "opens");
    EXPECT_TRUE(readable(fd)) << "the manager sleeps on while the interval runs";
    early_close_flush(start + 1s);
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(early_close_wake_ms(start + 1s), 9000);

    // A close counted into the open interval needs no wake-up: the manager
    // already waits for that interval's end.
    session(start + 2s, "counted");
    EXPECT_FALSE(readable(fd));
    early_close_flush(start + 10s);
    EXPECT_EQ(written(), (std::vector<std::string>{"opens", counted(1)}));
}

}  // namespace
}  // namespace mavex::net
