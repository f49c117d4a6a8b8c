// Callers refused by the server manager itself: the refusal reaches them
// whole even when they spoke first, a connection is kept no longer than the
// caller or the linger time, also at the manager's end, and the log gets one
// line per interval in which every refusal is named or counted, whatever
// ends the interval.
#include "net/busy_refusals.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "tests/net/net_fixture.h"
#include "tests/support/inet.h"
#include "tests/support/log_lines.h"

namespace mavex::net {
namespace {

using namespace std::chrono_literals;
using clock_type = busy_refusals::clock;

// A caller on loopback and the manager's end of its connection.
struct connection {
    int caller = -1;
    tracked_socket accepted;
    ~connection()
    {
        if (caller >= 0) ::close(caller);
    }
};

class BusyRefusals : public net_fixture {
protected:
    void SetUp() override
    {
        net_fixture::SetUp();
        listener_ = test_support::loopback_listener(&port_);
        ASSERT_GE(listener_, 0);
    }
    void TearDown() override
    {
        // The count is the process's: what a case left open is written, so
        // that the next one starts without an interval.
        busy_refusal_flush_pending();
        ::close(listener_);
        net_fixture::TearDown();
    }

    void connect(connection* c)
    {
        c->caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in sin = test_support::ipv4("127.0.0.1", port_);
        ASSERT_EQ(::connect(c->caller, reinterpret_cast<const sockaddr*>(&sin), sizeof sin), 0);
        c->accepted = tracked_socket(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(c->accepted);
    }

    // One pass of the manager's wait over what the refusals keep.
    void pass(busy_refusals* r, clock_type::time_point now, int wait_ms = 0)
    {
        std::vector<pollfd> fds;
        r->add_to_wait(&fds);
        ::poll(fds.data(), fds.size(), wait_ms);
        r->serve(fds.data(), fds.size(), now);
    }

    int listener_ = -1;
    int port_ = 0;
};

// Everything the caller receives until the connection closes.
std::string read_to_end(int fd)
{
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return got + "<no end>";
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return n == 0 ? got : got + "<reset>";
        got.append(buf, size_t(n));
    }
}

TEST_F(BusyRefusals, TheRefusalArrivesWholeAfterTheCallersGreeting)
{
    connection c;
    connect(&c);
    const std::string greeting(3000, 'g');
    ASSERT_EQ(::send(c.caller, greeting.data(), greeting.size(), 0), ssize_t(greeting.size()));
    busy_refusals r;
    const std::string frames = "\x80\x11\x08Too many servers";
    r.refuse(std::move(c.accepted), frames, clock_type::now());
    EXPECT_EQ(r.waiting(), 1u);
    // More of the greeting after the refusal: still no reset.
    ASSERT_EQ(::send(c.caller, greeting.data(), greeting.size(), 0), ssize_t(greeting.size()));
    pass(&r, clock_type::now(), 200);
    EXPECT_EQ(read_to_end(c.caller), frames);
    ::shutdown(c.caller, SHUT_WR);
    pass(&r, clock_type::now(), 1000);
    EXPECT_EQ(r.waiting(), 0u) << "kept after the caller closed";
}

TEST_F(BusyRefusals, ACallerThatStaysIsLetGoAfterTheLingerTime)
{
    connection c;
    connect(&c);
    busy_refusals r;
    const auto start = clock_type::now();
    r.refuse(std::move(c.accepted), "x", start);
    pass(&r, start + busy_refusals::linger - 1ms);
    EXPECT_EQ(r.waiting(), 1u);
    EXPECT_LE(r.next_wake_ms(start), 2000);
    pass(&r, start + busy_refusals::linger);
    EXPECT_EQ(r.waiting(), 0u);
    EXPECT_EQ(read_to_end(c.caller), "x");
}

TEST_F(BusyRefusals, OnlyTheNewestAreKeptWhenTooManyWait)
{
    const size_t extra = 3;
    std::vector<connection> cs(busy_refusals::max_waiting + extra);
    busy_refusals r;
    const auto now = clock_type::now();
    for (connection& c : cs) {
        connect(&c);
        r.refuse(std::move(c.accepted), "x", now);
    }
    EXPECT_EQ(r.waiting(), busy_refusals::max_waiting);
    // The oldest were closed: they see the refusal and the end at once.
    for (size_t i = 0; i < extra; ++i) EXPECT_EQ(read_to_end(cs[i].caller), "x");
}

TEST_F(BusyRefusals, AFloodOfRefusalsIsOneLinePerInterval)
{
    busy_refusals r;
    const auto start = clock_type::now();
    const auto interval = busy_refusals::log_interval;
    const struct {
        clock_type::duration at;  // of a refusal, from the start
    } refusals[] = {{0s}, {1s}, {2s}, {interval - 1ms}, {interval + 1s}, {interval + 2s}};
    for (const auto& at : refusals) {
        connection c;
        connect(&c);
        r.refuse(std::move(c.accepted), "x", start + at.at);
        pass(&r, start + at.at);
    }
    EXPECT_EQ(count_logged(core::LOG_ERROR, "too many servers"), 1);
    // The first interval's three others, written as it ended.
    EXPECT_EQ(count_logged(core::LOG_ERROR, "too many servers: 3 more callers refused in 10 sec"), 1);
    pass(&r, start + 2 * interval + 1s);
    EXPECT_EQ(count_logged(core::LOG_ERROR, "too many servers: 2 more callers refused in 10 sec"), 1);
    // A quiet interval: the next refusal is named at once again.
    pass(&r, start + 3 * interval + 2s);
    EXPECT_EQ(r.next_wake_ms(start + 3 * interval + 2s), -1);
    connection c;
    connect(&c);
    r.refuse(std::move(c.accepted), "x", start + 4 * interval);
    EXPECT_EQ(count_logged(core::LOG_ERROR, "too many servers"), 2);
}

std::string counted(long n)
{
    return "too many servers: " + std::to_string(n) + " more callers refused in 10 sec";
}

const std::string named = "too many servers";

// What happens at one moment of a case: a caller is refused, the server
// manager's pass, the manager goes on with another instance (the count is
// not the instance's), or the exit handler writes what is pending.
enum class step { refuse, pass, restart, at_exit };
struct event {
    step what;
    std::chrono::milliseconds at;  // after the case's start
};

struct schedule {
    const char* name;
    std::vector<event> events;
    std::vector<std::string> written;  // every line that reached the log, in order
};

TEST_F(BusyRefusals, EveryRefusalIsNamedOrCountedWhateverEndsTheInterval)
{
    const schedule cases[] = {
        {"the manager's pass ends the interval",
         {{step::refuse, 0ms}, {step::refuse, 1s}, {step::refuse, 2s}, {step::pass, 10s}},
         {named, counted(2)}},
        {"a refusal ends the due interval and is counted into the next",
         {{step::refuse, 0ms}, {step::refuse, 1s}, {step::refuse, 11s}, {step::pass, 21s}},
         {named, counted(1), counted(1)}},
        {"a quiet interval closes the run: the next refusal is named",
         {{step::refuse, 0ms},
          {step::pass, 10s},
          {step::refuse, 11s},
          {step::refuse, 12s},
          {step::pass, 21s}},
         {named, named, counted(1)}},
        {"the count goes on with the manager's next instance",
         {{step::refuse, 0ms},
          {step::refuse, 1s},
          {step::restart, 2s},
          {step::refuse, 3s},
          {step::pass, 10s}},
         {named, counted(2)}},
        {"the exit writes the count before its interval ends",
         {{step::refuse, 0ms},
          {step::refuse, 1s},
          {step::refuse, 2s},
          {step::at_exit, 3s},
          {step::refuse, 4s}},
         {named, counted(2), named}},
        {"nothing pending: the exit writes nothing",
         {{step::refuse, 0ms}, {step::pass, 10s}, {step::at_exit, 11s}},
         {named}},
    };
    for (const schedule& c : cases) {
        busy_refusal_flush_pending();
        std::vector<std::string> written;
        {
            test_support::log_lines log;
            std::vector<connection> callers(c.events.size());
            std::optional<busy_refusals> r(std::in_place);
            const auto start = clock_type::now();
            for (size_t i = 0; i < c.events.size(); ++i) {
                const event& e = c.events[i];
                if (e.what == step::refuse) {
                    connect(&callers[i]);
                    r->refuse(std::move(callers[i].accepted), "x", start + e.at);
                }
                if (e.what == step::pass) pass(&*r, start + e.at);
                if (e.what == step::restart) r.emplace();
                if (e.what == step::at_exit) busy_refusal_flush_pending();
            }
            for (const auto& line : log.all()) written.push_back(line.second);
        }
        EXPECT_EQ(written, c.written) << c.name;
    }
}

// The manager's end (an exit, or a listen loop that failed): a caller
// that is still sending is read until it closes, so the connection ends in
// order rather than with a reset that could overtake the refusal.
TEST_F(BusyRefusals, AtTheManagersEndACallerStillSpeakingIsReadToItsCloseNotReset)
{
    connection c;
    connect(&c);
    const std::string frames = "\x80\x11\x08Too many servers";
    const std::string greeting(3000, 'g');
    std::optional<busy_refusals> r(std::in_place);
    r->refuse(std::move(c.accepted), frames, clock_type::now());
    ASSERT_EQ(::send(c.caller, greeting.data(), greeting.size(), 0), ssize_t(greeting.size()));
    auto ended = std::async(std::launch::async, [&] {
        r->let_go();
        r.reset();
    });
    std::this_thread::sleep_for(100ms);
    const ssize_t sent = ::send(c.caller, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    EXPECT_EQ(sent, ssize_t(greeting.size()))
        << "the caller's greeting met a reset: " << std::strerror(errno);
    ::shutdown(c.caller, SHUT_WR);
    ASSERT_EQ(ended.wait_for(busy_refusals::linger), std::future_status::ready)
        << "kept after the caller closed";
    EXPECT_EQ(read_to_end(c.caller), frames);
    int err = -1;
    socklen_t len = sizeof err;
    ASSERT_EQ(::getsockopt(c.caller, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    EXPECT_EQ(err, 0) << "the connection was reset: " << std::strerror(err);
}

}  // namespace
}  // namespace mavex::net
