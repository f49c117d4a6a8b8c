/*
 * Tests the Windows-style platform layer on Linux: free space in kibibytes, signal and
 * console-event handlers that run an exit handler once and end the process, and socket start-up.
 * Log lines are captured through log_capture, either into a vector by the Captured fixture or into
 * a pipe by run_in_child, so tests can compare exact level and text. Handler tests run in a forked
 * child because they end the process; the parent checks the child's exit status and the collected
 * output.
 */
#include "core/winlayer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/flags.h"
#include "core/log.h"
#include "tests/support/child_process.h"

namespace mavex::core {
namespace {

// ---- free disk space ----

struct captured_line {
    int level;
    std::string text;
};

class Captured : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed per test and removed in TearDown, so later log lines never reach a fixture
        // that no longer exists.
        log_capture([this](int level, const std::string& text) { lines.push_back({level, text}); });
    }
    void TearDown() override { log_capture(nullptr); }
    std::vector<captured_line> lines;
};

using GetFree = Captured;

// The free space df reports for dir in kibibytes, or -1.
long long df_available_kib(const std::string& dir)
{
    // -P asks for the single-line POSIX format and -k for 1024-byte units, so the fourth field is
    // the available kibibytes.
    std::string cmd = "df -Pk '" + dir + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char line[512];
    long long kib = -1;
    // Second line: file system, size, used, available, capacity, mount point.
    if (std::fgets(line, sizeof line, p) && std::fgets(line, sizeof line, p)) {
        char fs[256];
        long long size = 0, used = 0;
        // A line that does not parse into four fields gives -1, which makes the test skip.
        if (std::sscanf(line, "%255s %lld %lld %lld", fs, &size, &used, &kib) != 4) kib = -1;
    }
    pclose(p);
    return kib;
}

TEST_F(GetFree, GivesTheKibibytesDfReportsAvailableOnARealPath)
{
    const std::string dir = std::filesystem::temp_directory_path().string();
    const long long expected = df_available_kib(dir);
    if (expected < 0) GTEST_SKIP() << "df gave no answer for " << dir;
    const long long got = getfree(dir.c_str());
    const long long slack = 65536;  // others may write meanwhile
    EXPECT_LE(got, expected + slack);
    EXPECT_GE(got + slack, expected);
    // A successful query logs nothing.
    EXPECT_TRUE(lines.empty());
}

TEST_F(GetFree, AFailedQueryReadsAsTheLargestValueWithAnErrorLine)
{
    // A missing directory gives the largest 32-bit value and exactly one level-1 line carrying the
    // code.
    EXPECT_EQ(getfree("/nonexistent-mavex-dir/in"), 4294967295U);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].text, "GetDiskFreeSpace error: return code = 2");
}

TEST_F(GetFree, SpaceFromFourTebibytesUpIsClampedWithANote)
{
    // free_kib divides by 1024 rounding down, so 1023 bytes give 0. 4 TiB minus one byte still
    // fits as 4294967295 with no note. From 4 TiB the result is clamped with a level-6 note that
    // gives the bytes as a multiple of 2^32: 4*2^40 is 1024*2^32.
    const std::uint64_t tib = 1ull << 40;
    const struct {
        std::uint64_t bytes;
        std::uint32_t kib;
        const char* line;
    } cases[] = {
        {0, 0, nullptr},
        {1023, 0, nullptr},
        {1024, 1, nullptr},
        {4 * tib - 1, 4294967295U, nullptr},
        {4 * tib, 4294967295U,
         "GetDiskFreeSpaceEx() returns too big value (1024*2^32) and getfree() is return "
         "ULONG_MAX (4294967295)"},
        {5 * tib, 4294967295U,
         "GetDiskFreeSpaceEx() returns too big value (1280*2^32) and getfree() is return "
         "ULONG_MAX (4294967295)"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so each check sees only that case's lines.
        lines.clear();
        EXPECT_EQ(free_kib(c.bytes), c.kib) << c.bytes;
        if (!c.line) {
            EXPECT_TRUE(lines.empty()) << c.bytes;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.bytes;
        EXPECT_EQ(lines[0].level, 6);
        EXPECT_EQ(lines[0].text, c.line);
    }
}

// ---- exit handler and console events, each in a child process ----

using test_support::child_result;

// The descriptor report writes to; its address is handed to test_support::run_in_child.
int report_fd = -1;

void report(const std::string& s)
{
    // A raw write has no buffer, so lines reach the parent even when the child leaves through
    // _exit.
    ssize_t n = write(report_fd, s.data(), s.size());
    (void)n;
}

// Runs body in a forked child that reports through report_fd (every log line
// too, as "level|text"); returns the report and the wait status. A child
// still running after 10 seconds is killed.
child_result run_in_child(const std::function<void()>& body)
{
    return test_support::run_in_child(
        [&] {
            log_capture([](int level, const std::string& text) {
                report(std::to_string(level) + "|" + text + "\n");
            });
            body();
        },
        &report_fd);
}

size_t count_of(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    // Searching again one past each hit counts overlapping matches too.
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// A child ended by a signal or by the timeout gives -1, which no test expects.
int exit_code(const child_result& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

// Set once the handler is running, so the racing threads below wait until an exit is under way
// before starting a second one.
std::atomic<bool> handler_started{false};

void test_exit_handler()
{
    handler_started = true;
    report("exit handler start\n");
    // Long enough for a racing exit in another thread to arrive meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    report("exit handler end\n");
}

void linger()
{
    // Keeps the child alive well after the handler should have ended it; reaching the end reports
    // still alive and exits with 98, which fails the status check.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    report("still alive\n");
    _exit(98);
}

TEST(BreakHandlers, EachEndingSignalIsLoggedAndEndsWithStatusZeroAfterTheExitHandler)
{
    // Each signal is expected to give two level-10 lines with its event number and one level-1
    // reason, then run the exit handler from start to end and exit with status 0; SIGINT and
    // SIGQUIT share the keyboard reason.
    const struct {
        int sig;
        const char* event_line;
        const char* line;
    } cases[] = {
        {SIGTERM, "10|SigHandlerNT(6)\n10|SigHandler(6)\n", "1|Interrupted by Shutdown\n"},
        {SIGINT, "10|SigHandlerNT(0)\n10|SigHandler(0)\n", "1|Interrupted by keyboard\n"},
        {SIGQUIT, "10|SigHandlerNT(1)\n10|SigHandler(1)\n", "1|Interrupted by keyboard\n"},
        {SIGHUP, "10|SigHandlerNT(2)\n10|SigHandler(2)\n", "1|Interrupted by Close\n"},
    };
    for (const auto& c : cases) {
        child_result r = run_in_child([&] {
            if (set_break_handlers(test_exit_handler) != 1) _exit(2);
            kill(getpid(), c.sig);
            linger();
        });
        EXPECT_EQ(exit_code(r), 0) << r.output;
        EXPECT_EQ(r.output, std::string(c.event_line) + c.line + "exit handler start\nexit handler end\n");
    }
}

TEST(BreakHandlers, EventsWithoutASignalStillEndTheProcess)
{
    const struct {
        unsigned long event;
        const char* line;
    } cases[] = {
        {5, "1|Interrupted by LogOff\n"},
        {9, "1|Interrupted by unknown signal 9\n"},
    };
    for (const auto& c : cases) {
        child_result r = run_in_child([&] {
            if (set_break_handlers(test_exit_handler) != 1) _exit(2);
            // Called directly with event numbers that have no signal, including one without a name
            // that is logged as unknown.
            SigHandlerNT(c.event);
            linger();
        });
        EXPECT_EQ(exit_code(r), 0);
        // Only counts are compared, so other lines may surround the expected ones.
        EXPECT_EQ(count_of(r.output, c.line), 1u) << r.output;
        EXPECT_EQ(count_of(r.output, "exit handler end\n"), 1u) << r.output;
    }
}

TEST(BreakHandlers, AFatalLineInAnotherThreadDuringASignalExitRunsTheHandlerOnce)
{
    child_result r = run_in_child([] {
        if (set_break_handlers(test_exit_handler) != 1) _exit(2);
        std::thread worker([] {
            while (!handler_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            log_msg(LOG_FATAL, "fatal from worker");
        });
        worker.detach();
        kill(getpid(), SIGTERM);
        linger();
    });
    // The signal thread's exit came first, so its status stands.
    EXPECT_EQ(exit_code(r), 0) << r.output;
    EXPECT_EQ(count_of(r.output, "exit handler start\n"), 1u) << r.output;
    EXPECT_EQ(count_of(r.output, "exit handler end\n"), 1u) << r.output;
    EXPECT_EQ(count_of(r.output, "Interrupted by Shutdown"), 1u);
}

TEST(BreakHandlers, ASignalDuringAFatalExitRunsTheHandlerOnce)
{
    child_result r = run_in_child([] {
        if (set_break_handlers(test_exit_handler) != 1) _exit(2);
        std::thread signaller([] {
            while (!handler_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            kill(getpid(), SIGTERM);
        });
        signaller.detach();
        // The fatal line starts the exit with status 1 and runs the handler; the signal arrives
        // while the handler sleeps, and the test expects status 1, not 97.
        log_msg(LOG_FATAL, "fatal from main");
        _exit(97);
    });
    EXPECT_EQ(exit_code(r), 1) << r.output;
    EXPECT_EQ(count_of(r.output, "exit handler start\n"), 1u) << r.output;
    EXPECT_EQ(count_of(r.output, "exit handler end\n"), 1u) << r.output;
}

TEST(BreakHandlers, InstallingTwiceKeepsOneExitHandler)
{
    child_result r = run_in_child([] {
        // Installing a second time still leaves one exit handler, so std::exit runs it once and
        // keeps status 4.
        if (set_break_handlers(test_exit_handler) != 1 || set_break_handlers(test_exit_handler) != 1)
            _exit(2);
        std::exit(4);
    });
    EXPECT_EQ(exit_code(r), 4);
    EXPECT_EQ(r.output, "exit handler start\nexit handler end\n");
}

// ---- socket layer and platform tests ----

TEST(SockInit, StartsAndEndsWithoutFailingAndSendsToClosedPeersFailQuietly)
{
    EXPECT_EQ(sock_init(), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // A write to a pipe with no reader fails with EPIPE here instead of ending the process by
    // SIGPIPE, so the default SIGPIPE action is not in force after sock_init.
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
    EXPECT_EQ(sock_deinit(), 0);
}

}  // namespace
}  // namespace mavex::core
