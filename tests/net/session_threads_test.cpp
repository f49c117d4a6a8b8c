// Session threads: a session that follows another runs on the thread the
// first one left, sessions at once get threads of their own, and at exit
// the idle threads end and are counted out; a session may end its thread
// with it.
#include "net/session_threads.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/flags.h"
#include "platform/thread.h"
#include "tests/net/net_fixture.h"

namespace mavex::net {
namespace {

using namespace std::chrono_literals;

// What the sessions of a test saw: the thread each ran on, by its number.
std::mutex seen_lock;
std::set<unsigned long> threads_seen;
std::atomic<int> sessions_done{0};
std::atomic<bool> hold_sessions{false};
std::atomic<unsigned long> last_seen{0};

void record_session(int)
{
    {
        std::lock_guard<std::mutex> g(seen_lock);
        threads_seen.insert(platform::thread_id());
    }
    last_seen = platform::thread_id();
    while (hold_sessions) std::this_thread::sleep_for(1ms);
    ++sessions_done;
}

// A session that asks its thread to end with it, as one that ran a script
// clone does.
void ending_session(int fd)
{
    record_session(fd);
    session_thread_end_after();
}

unsigned long last_thread() { return last_seen.load(); }

// Whether the thread of that number is still one of the process's.
bool thread_lives(unsigned long tid)
{
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// Waits (at most 10 s) until the condition holds.
template <typename Fn>
bool eventually(Fn ok)
{
    for (int i = 0; i < 1000; ++i) {
        if (ok()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return ok();
}

class SessionThreads : public net_fixture {
protected:
    void SetUp() override
    {
        net_fixture::SetUp();
        threads_seen.clear();
        sessions_done = 0;
        hold_sessions = false;
    }
};

TEST_F(SessionThreads, SessionsOneAfterAnotherRunOnOneThread)
{
    const int before = session_threads_alive();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(session_thread_run(record_session, 100 + i), 0);
        ASSERT_TRUE(eventually([&] { return sessions_done == i + 1 && session_threads_idle() >= 1; }));
    }
    EXPECT_EQ(threads_seen.size(), 1u);
    EXPECT_EQ(session_threads_alive(), before + 1);
}

TEST_F(SessionThreads, SessionsAtOnceGetAThreadEachAndLeaveThemIdle)
{
    hold_sessions = true;
    const int busy = 6;
    const int idle_before = session_threads_idle();
    for (int i = 0; i < busy; ++i) ASSERT_EQ(session_thread_run(record_session, i), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(seen_lock);
        return threads_seen.size() == size_t(busy);
    }));
    EXPECT_EQ(session_threads_idle(), 0) << "an idle thread was left waiting while sessions queued";
    EXPECT_GE(session_threads_alive(), busy);
    hold_sessions = false;
    ASSERT_TRUE(eventually([&] { return sessions_done == busy && session_threads_idle() >= busy; }));
    EXPECT_GE(session_threads_idle(), idle_before);
}

TEST_F(SessionThreads, ASessionThatAsksEndsItsThreadAndTheNextGetsAnother)
{
    // An idle thread left by an earlier test may run the first session.
    const int idle_before = session_threads_idle();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(session_thread_run(ending_session, 100 + i), 0);
        ASSERT_TRUE(eventually([&] { return sessions_done == i + 1 && !thread_lives(last_thread()); }))
            << "session " << i << ": its thread did not end";
        EXPECT_LE(session_threads_idle(), idle_before) << "session " << i << ": its thread waits for another";
    }
    EXPECT_EQ(threads_seen.size(), 3u);
    // The wish is the ending thread's own: a plain session after them keeps
    // its thread for the next one.
    ASSERT_EQ(session_thread_run(record_session, 200), 0);
    ASSERT_TRUE(eventually([&] { return sessions_done == 4 && session_threads_idle() >= 1; }));
    EXPECT_TRUE(thread_lives(last_thread()));
}

TEST_F(SessionThreads, IdleThreadsEndAtExitAndNoneWaitsWhileExiting)
{
    for (int i = 0; i < 3; ++i) ASSERT_EQ(session_thread_run(record_session, i), 0);
    ASSERT_TRUE(
        eventually([] { return sessions_done == 3 && session_threads_idle() == session_threads_alive(); }));
    ASSERT_GT(session_threads_alive(), 0);
    core::exit_flag = 1;
    session_threads_wake();
    ASSERT_TRUE(eventually([] { return session_threads_alive() == 0; }));
    EXPECT_EQ(session_threads_idle(), 0);
    // A session started while exiting still runs, and its thread ends with it.
    ASSERT_EQ(session_thread_run(record_session, 9), 0);
    ASSERT_TRUE(eventually([] { return sessions_done == 4 && session_threads_alive() == 0; }));
}

}  // namespace
}  // namespace mavex::net
