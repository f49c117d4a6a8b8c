/*
 * Tests for the signal thread that signals_start sets up. Each case runs in a child made by
 * run_in_child, so signals, masks and exits stay out of the test process. The child writes what it
 * sees to report_fd, which is set through the pointer given to run_in_child, and the parent
 * compares that text with the child's wait status. report_event is the callback given to
 * signals_start: it writes one "event N" line per event and counts it, so the child can wait for
 * the signal thread before it exits.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/child_process.h"

namespace mavex::platform {
namespace {

using test_support::child_result;
using test_support::run_in_child;

// Stays -1 until run_in_child sets it in the child; what report writes here comes back to the
// parent as child_result::output.
int report_fd = -1;

void report(const std::string& s)
{
    // The result is dropped: a short or failed write shows up as a mismatch in the parent's
    // expected output.
    ssize_t n = write(report_fd, s.data(), s.size());
    (void)n;
}

std::atomic<int> events_reported{0};

int report_event(unsigned long event)
{
    report("event " + std::to_string(event) + "\n");
    // Counted only after the line is written, so once wait_for_events returns, the line is already
    // on report_fd.
    events_reported.fetch_add(1);
    return 1;
}

// Polls every 10 ms at most 1000 times, about 10 s, and returns whether or not count was reached;
// a miss shows as missing output, not as a hang.
void wait_for_events(int count)
{
    // The signal thread may be slow to run on a loaded machine (or under a
    // sanitizer): the child waits for its reports, up to a generous bound.
    for (int i = 0; i < 1000 && events_reported.load() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(SignalThread, TurnsEachConsoleSignalIntoItsEventNumber)
{
    const struct {
        int sig;
        const char* line;
    } cases[] = {
        {SIGINT, "event 0\n"},
        {SIGQUIT, "event 1\n"},
        {SIGHUP, "event 2\n"},
        {SIGTERM, "event 6\n"},
    };
    // Each signal gets a fresh child, so no event or mask is left over from an earlier case.
    for (const auto& c : cases) {
        child_result r = run_in_child(
            [&] {
                // Exit code 2 marks a failed start, apart from the normal 0.
                if (signals_start(report_event) != 0) _exit(2);
                kill(getpid(), c.sig);
                wait_for_events(1);
                // _exit skips the exit handlers and static destructors of this forked copy of the
                // test process.
                _exit(0);
            },
            &report_fd);
        // A child killed by the signal has no exit status, so the remaining checks would mean
        // nothing; for SIGTERM a pass needs "event 6\n".
        ASSERT_TRUE(WIFEXITED(r.status)) << "signal " << c.sig;
        EXPECT_EQ(WEXITSTATUS(r.status), 0);
        EXPECT_EQ(r.output, c.line);
    }
}

TEST(SignalThread, ThreadsStartedLaterLeaveTheSignalsToIt)
{
    child_result r = run_in_child(
        [] {
            if (signals_start(report_event) != 0) _exit(2);
            // The worker is created after signals_start, so it inherits the mask of its creator;
            // its own SIGTERM must then be taken by the signal thread.
            std::thread worker([] {
                sigset_t now;
                // SIG_BLOCK with a null set changes nothing and only reads the current mask.
                pthread_sigmask(SIG_BLOCK, nullptr, &now);
                report(sigismember(&now, SIGTERM) ? "blocked\n" : "open\n");
                kill(getpid(), SIGTERM);
            });
            worker.join();
            wait_for_events(1);
            _exit(0);
        },
        &report_fd);
    ASSERT_TRUE(WIFEXITED(r.status));
    // "blocked" comes first because the worker writes it before it sends the signal.
    EXPECT_EQ(r.output, "blocked\nevent 6\n");
}

TEST(SignalThread, WritesToAClosedPipeFailInsteadOfKilling)
{
    child_result r = run_in_child(
        [] {
            if (signals_start(report_event) != 0) _exit(2);
            int fds[2];
            if (pipe(fds) != 0) _exit(3);
            // With the read end closed the pipe has no reader, so the write below would raise
            // SIGPIPE unless signals_start has dealt with it.
            close(fds[0]);
            ssize_t n = write(fds[1], "x", 1);
            report(n < 0 && errno == EPIPE ? "EPIPE\n" : "other\n");
            _exit(0);
        },
        &report_fd);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(r.output, "EPIPE\n");
}

TEST(SignalThread, ResetForChildRestoresDefaultsThatExecWouldKeep)
{
    child_result r = run_in_child(
        [] {
            if (signals_start(report_event) != 0) _exit(2);
            // exec keeps ignored dispositions and the blocked mask, so the reset must undo both
            // before a program is run.
            signals_reset_for_child();
            struct sigaction sa {};
            sigaction(SIGPIPE, nullptr, &sa);
            sigset_t now;
            sigprocmask(SIG_BLOCK, nullptr, &now);
            bool pipe_default = sa.sa_handler == SIG_DFL;
            bool unblocked = !sigismember(&now, SIGTERM) && !sigismember(&now, SIGINT);
            report(pipe_default && unblocked ? "reset\n" : "kept\n");
            // After a true reset SIGTERM has its default action, so the child dies here and never
            // reaches _exit.
            kill(getpid(), SIGTERM);
            _exit(0);
        },
        &report_fd);
    EXPECT_EQ(r.output, "reset\n");
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
}

}  // namespace
}  // namespace mavex::platform
