/*
 * These tests drive the logger through log_setup, which takes the file threshold, the console
 * threshold, the file path and the nolog masks, and through log_msg. log_msg formats a line with a
 * marker, the time and the thread number, then sends it to stderr, the file, an optional hook and
 * a capture callback. stderr_capture points descriptor 2 at a temporary file so that console
 * output can be matched with console_re, while file_re checks the file's lines. LogTest gives each
 * test a fresh directory and calls reset_logger before and after, so no setting carries from one
 * test to the next. Checks that end the process or need a fresh run go through death tests in
 * LogProcessTest, whose child processes reuse the parent's directory.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/sync.h"
#include "tests/support/file_text.h"

using namespace mavex::core;

namespace {

using mavex::test_support::read_file;

// Used where a test checks that the logger never created its file.
bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Points standard error at a temporary file until take().
class stderr_capture {
public:
    // stderr is flushed first so that earlier buffered output is not captured. The real descriptor
    // 2 is saved with dup, then replaced by an anonymous temporary file.
    stderr_capture()
    {
        std::fflush(stderr);
        saved_ = dup(2);
        file_ = std::tmpfile();
        dup2(fileno(file_), 2);
    }
    // Restores stderr even when take was never reached, for example after a failed ASSERT returns
    // early.
    ~stderr_capture() { restore(); }
    // restore runs first so that pending output is flushed into the file and later output goes to
    // the real stderr. The file is then read from its start.
    std::string take()
    {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    void restore()
    {
        // saved_ is -1 once stderr has been restored, so take followed by the destructor restores
        // only once.
        if (saved_ < 0) return;
        // Flushing before dup2 sends still-buffered output to the capture file rather than to the
        // real stderr.
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    FILE* file_ = nullptr;
};

// Gives the local "HH:MM" that console lines show. Callers read it before and after a line, so a
// minute that turns during the call still matches.
std::string hh_mm_now()
{
    std::tm tm{};
    to_local_tm(current_time(), &tm);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
    return buf;
}

// The number a log line shows for this thread: the kernel's id of the
// thread (read from /proc, not through the logger's own helper), cut to its
// low 16 bits.
unsigned my_thread_number()
{
    // One byte is left for the terminator. The thread id is the text after the last slash, and %
    // 65536 keeps its low 16 bits: tid 70000 gives 4464. On failure the result is ~0u, which no
    // printed number can equal, so the comparison fails.
    char link[64] = {};
    if (readlink("/proc/thread-self", link, sizeof link - 1) <= 0) return ~0u;  // "pid/task/tid"
    const char* tid = std::strrchr(link, '/');
    return tid ? unsigned(std::strtoul(tid + 1, nullptr, 10) % 65536) : ~0u;
}

void reset_logger()
{
    // Thresholds of 1 and 1, with no path, no masks, no hook, no capture and the console open.
    // MAVEX_LOG is cleared too, because it would otherwise name a file when no path is set.
    log_setup(1, 1, nullptr, nullptr);
    log_set_hook(nullptr);
    log_capture(nullptr);
    log_close_console(false);
    unsetenv("MAVEX_LOG");
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X characters in place, so tmpl then holds the directory it made.
        char tmpl[] = "/tmp/mavex-log-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/mavex.log";
        reset_logger();
    }
    void TearDown() override
    {
        reset_logger();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // The file's lines without the empty line that may open a run.
    std::vector<std::string> file_lines() { return mavex::test_support::nonempty_lines(path_); }
    std::string dir_;
    std::string path_;
};

// Thirty spaces and a carriage return come before each console line, clearing whatever a progress
// line left. The groups are the marker, HH:MM, the thread number, the text and the newline, which
// is empty for a progress line.
const std::regex console_re(R"(^ {30}\r(.) (\d\d:\d\d) \[(\d+)\] ([^\n]*)(\n?)$)");
// The groups are the marker, the day, the month name, HH:MM, the thread number and the text. The
// seconds are matched but not captured.
const std::regex file_re(
    R"(^(.) (\d\d) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d\d:\d\d):\d\d \[(\d+)\] (.*)$)");

}  // namespace

TEST_F(LogTest, EachLevelWritesItsMarkerTimeAndThreadNumberOnConsoleAndInFile)
{
    struct row {
        int level;
        char marker;
    };
    // Level 1 shows '?', 2 shows '+', 3 shows '-', and levels 4 and above show a blank.
    const row rows[] = {{1, '?'}, {2, '+'}, {3, '-'}, {4, ' '}, {5, ' '}, {12, ' '}};
    // Both thresholds are at 12, so every row reaches the console and the file.
    log_setup(12, 12, path_.c_str(), nullptr);
    for (const row& r : rows) {
        const std::string before = hh_mm_now();
        stderr_capture cap;
        // log_msg returns the level at which the line was logged.
        EXPECT_EQ(log_msg(r.level, "line %d of %s", r.level, "test"), r.level);
        const std::string console = cap.take();
        const std::string after = hh_mm_now();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(console, m, console_re)) << console;
        EXPECT_EQ(m[1].str()[0], r.marker);
        EXPECT_TRUE(m[2] == before || m[2] == after);
        EXPECT_EQ(std::stoul(m[3]), my_thread_number());
        EXPECT_EQ(m[4], "line " + std::to_string(r.level) + " of test");
        EXPECT_EQ(m[5], "\n");
    }
    // The file holds one line per row, in the order they were logged.
    const std::vector<std::string> lines = file_lines();
    ASSERT_EQ(lines.size(), std::size(rows));
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, file_re)) << lines[i];
        EXPECT_EQ(m[1].str()[0], rows[i].marker);
        EXPECT_EQ(std::stoul(m[5]), my_thread_number());
        EXPECT_EQ(m[6], "line " + std::to_string(rows[i].level) + " of test");
    }
}

TEST_F(LogTest, FileLineCarriesTodaysDayMonthAndTime)
{
    log_setup(4, -5, path_.c_str(), nullptr);
    std::tm tm{};
    to_local_tm(current_time(), &tm);
    log_msg(LOG_INFO, "dated");
    const std::vector<std::string> lines = file_lines();
    ASSERT_EQ(lines.size(), 1u);
    char want[32];
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The expected start is a blank marker and a space, then the day, the month and the hour. The
    // minutes are not compared.
    std::snprintf(want, sizeof want, "  %02d %s %02d:", tm.tm_mday, months[tm.tm_mon], tm.tm_hour);
    EXPECT_EQ(lines[0].substr(0, std::strlen(want)), want) << lines[0];
}

TEST_F(LogTest, LinesAboveTheirThresholdGoNowhere)
{
    // The first argument is the file threshold and the second the console threshold. Level 3
    // therefore reaches only the console, level 4 reaches neither, and level 2 reaches both.
    log_setup(2, 3, path_.c_str(), nullptr);
    stderr_capture cap;
    log_msg(3, "console only");
    log_msg(4, "nowhere");
    log_msg(2, "both");
    const std::string console = cap.take();
    EXPECT_NE(console.find("console only\n"), std::string::npos);
    EXPECT_NE(console.find("both\n"), std::string::npos);
    EXPECT_EQ(console.find("nowhere"), std::string::npos);
    const std::vector<std::string> lines = file_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] both"), std::string::npos);
}

TEST_F(LogTest, TextLongerThan1023CharactersIsCutTo1023)
{
    // A console threshold of -5 keeps the line off the console, so only the file shows it.
    log_setup(1, -5, path_.c_str(), nullptr);
    const std::string long_text(2000, 'x');
    log_msg(LOG_ERROR, "%s", long_text.c_str());
    const std::vector<std::string> lines = file_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string text = lines[0].substr(lines[0].find("] ") + 2);
    // 2000 characters in, 1023 written.
    EXPECT_EQ(text, std::string(1023, 'x'));
}

TEST_F(LogTest, MavexLogNamesTheFileOnlyWhenNoPathIsSet)
{
    const std::string env_path = dir_ + "/from-env.log";
    setenv("MAVEX_LOG", env_path.c_str(), 1);
    // An empty path counts as no path, so MAVEX_LOG names the file. The next setup with a real
    // path wins, even though the variable is still set.
    log_setup(1, -5, "", nullptr);
    log_msg(LOG_ERROR, "to the environment's file");
    log_setup(1, -5, path_.c_str(), nullptr);
    log_msg(LOG_ERROR, "to the configured file");
    EXPECT_NE(read_file(env_path).find("] to the environment's file\n"), std::string::npos);
    EXPECT_EQ(read_file(env_path).find("configured"), std::string::npos);
    EXPECT_NE(read_file(path_).find("] to the configured file\n"), std::string::npos);
}

TEST_F(LogTest, WithoutPathOrMavexLogLinesGoOnlyToTheConsole)
{
    // No path, and reset_logger has cleared MAVEX_LOG, so no file may appear.
    log_setup(5, 5, nullptr, nullptr);
    stderr_capture cap;
    log_msg(LOG_ERROR, "console only");
    EXPECT_NE(cap.take().find("console only\n"), std::string::npos);
    EXPECT_FALSE(file_exists(path_));
}

TEST_F(LogTest, ProgressLineIsAConsoleLineWithoutNewlineAndNothingElse)
{
    log_setup(5, 5, path_.c_str(), nullptr);
    stderr_capture cap;
    // On the console, a progress line keeps its own \r, has no newline and a blank marker, and is
    // not written to the file.
    log_msg(LOG_PROGRESS, "scan\r");
    const std::string console = cap.take();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(console, m, console_re)) << console;
    EXPECT_EQ(m[1], " ");
    EXPECT_EQ(m[4], "scan\r");
    EXPECT_EQ(m[5], "");
    EXPECT_FALSE(file_exists(path_));
}

TEST_F(LogTest, ProgressLineBelowTheConsoleLevelBecomesAnOrdinaryFileLine)
{
    // With the console off, the same progress text becomes an ordinary file line with a blank
    // marker.
    log_setup(5, -5, path_.c_str(), nullptr);
    log_msg(LOG_PROGRESS, "idle");
    const std::vector<std::string> lines = file_lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, file_re)) << lines[0];
    EXPECT_EQ(m[1], " ");
    EXPECT_EQ(m[6], "idle");
}

TEST_F(LogTest, InSingleSessionModeNothingReachesTheConsoleAndProgressGoesToTheFile)
{
    log_setup(5, 5, path_.c_str(), nullptr);
    // Once the console is closed, stderr stays empty, and even the progress line is written to the
    // file.
    log_close_console(true);
    stderr_capture cap;
    log_msg(LOG_ERROR, "error line");
    log_msg(LOG_PROGRESS, "scan");
    EXPECT_EQ(cap.take(), "");
    const std::vector<std::string> lines = file_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 2), "? ");
    EXPECT_EQ(lines[1].substr(0, 2), "  ");
    EXPECT_NE(lines[1].find("] scan"), std::string::npos);
}

TEST_F(LogTest, NologMaskDropsMatchingLinesWithoutCase)
{
    // Masks are matched against the text without regard to case: *PASSWORD* matches "the password
    // is x". "noisy ?" takes exactly one more character, so "noisy 1" is dropped and "noisy 12"
    // kept. A dropped line reaches neither the console, the file nor the capture.
    auto masks = std::make_shared<mask_list>(mask_list{{"*PASSWORD*"}, {"noisy ?"}});
    log_setup(5, 5, path_.c_str(), masks);
    std::vector<std::string> seen;
    log_capture([&](int, const std::string& text) { seen.push_back(text); });
    stderr_capture cap;
    log_msg(LOG_ERROR, "the password is x");
    log_msg(LOG_ERROR, "noisy 1");
    log_msg(LOG_ERROR, "noisy 12");
    log_msg(LOG_ERROR, "kept");
    const std::string console = cap.take();
    EXPECT_EQ(console.find("password"), std::string::npos);
    EXPECT_EQ(console.find("noisy 1\n"), std::string::npos);
    const std::vector<std::string> lines = file_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] noisy 12"), std::string::npos);
    EXPECT_NE(lines[1].find("] kept"), std::string::npos);
    EXPECT_EQ(seen, (std::vector<std::string>{"noisy 12", "kept"}));
}

namespace {

// The hook receives the formatted text in a buffer of size bytes. It may rewrite the text in place
// or set *level, and returning 0 drops the line.
int rewriting_hook(char* text, size_t size, int* level)
{
    if (std::strncmp(text, "drop", 4) == 0) return 0;
    if (std::strncmp(text, "raise", 5) == 0) *level = 2;
    // A copy is built first because text is both the source and the destination of the rewrite.
    std::string rewritten = std::string("hooked: ") + text;
    std::snprintf(text, size, "%s", rewritten.c_str());
    return 1;
}

}  // namespace

TEST_F(LogTest, HookMayRewriteTheTextChangeTheLevelOrDropTheLine)
{
    log_setup(5, -5, path_.c_str(), nullptr);
    log_set_hook(rewriting_hook);
    // The return value is the level after the hook: "raise" gives 2. A dropped line still returns
    // the 4 it was logged at.
    EXPECT_EQ(log_msg(4, "plain"), 4);
    EXPECT_EQ(log_msg(4, "raise me"), 2);
    EXPECT_EQ(log_msg(4, "drop me"), 4);
    const std::vector<std::string> lines = file_lines();
    ASSERT_EQ(lines.size(), 2u);
    // Level 4 is written with a blank marker, and the raised line with '+'.
    EXPECT_EQ(lines[0].substr(0, 1), " ");
    EXPECT_NE(lines[0].find("] hooked: plain"), std::string::npos);
    EXPECT_EQ(lines[1].substr(0, 1), "+");
    EXPECT_NE(lines[1].find("] hooked: raise me"), std::string::npos);
}

TEST_F(LogTest, FileThatCannotBeOpenedIsReportedOnStandardError)
{
    // A directory cannot be opened as the log file. The message is then the exact text on stderr,
    // with the system's error text.
    log_setup(1, -5, dir_.c_str(), nullptr);  // a directory
    stderr_capture cap;
    log_msg(LOG_ERROR, "lost");
    EXPECT_EQ(cap.take(), "Cannot open " + dir_ + ": Is a directory!\n");
}

TEST_F(LogTest, LinesOfManyThreadsNeverInterleave)
{
    locks_create_all();
    log_setup(5, -5, path_.c_str(), nullptr);
    const int threads = 8, per_thread = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) log_msg(LOG_INFO, "thread %d line %d %s", t, i, "payload");
        });
    for (std::thread& th : pool) th.join();
    const std::vector<std::string> lines = file_lines();
    // Each of the 8 × 200 = 1600 lines must match file_re whole and carry exactly one thread's
    // text, so no line was cut or merged with another.
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
    const std::regex text_re(R"(thread \d line \d+ payload)");
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, file_re)) << line;
        const std::string text = m[6];
        EXPECT_TRUE(std::regex_match(text, text_re)) << line;
    }
}

// The checks below need a process of their own: a fatal line ends it, and
// the first-line mark and the default levels belong to a fresh run.
// The child process runs the test from its start again: it takes over the
// parent's directory through the environment instead of making its own.
class LogProcessTest : public LogTest {
protected:
    // A child finds MAVEX_LOG_TEST_DIR already set, so it only points its paths at the parent's
    // directory and resets the logger. The parent makes the directory and then exports it.
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* dir = std::getenv("MAVEX_LOG_TEST_DIR")) {
            dir_ = dir;
            path_ = dir_ + "/mavex.log";
            reset_logger();
            return;
        }
        LogTest::SetUp();
        setenv("MAVEX_LOG_TEST_DIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        // The variable is removed before the base TearDown, so that later tests in the parent do
        // not act as children.
        unsetenv("MAVEX_LOG_TEST_DIR");
        LogTest::TearDown();
    }
};

TEST_F(LogProcessTest, OnlyTheFirstFileLineOfARunIsPrecededByAnEmptyLine)
{
    // The path is copied into a local that the child's block uses.
    const std::string path = path_;
    // In the child, the run's first line starts with an empty line, and "second" follows with no
    // blank line between them, three newlines in all. After the file is deleted, the file made
    // again starts straight with "? " and has one newline. Both texts go to stderr to show on a
    // failure, and exit code 2 marks a mismatch.
    EXPECT_EXIT(
        {
            log_setup(1, -5, path.c_str(), nullptr);
            log_msg(LOG_ERROR, "first");
            log_msg(LOG_ERROR, "second");
            const std::string two = read_file(path);
            unlink(path.c_str());
            log_msg(LOG_ERROR, "after delete");
            const std::string one = read_file(path);
            const bool ok = two.rfind("\n? ", 0) == 0 && two.find("\n\n") == std::string::npos &&
                            std::count(two.begin(), two.end(), '\n') == 3 && one.rfind("? ", 0) == 0 &&
                            std::count(one.begin(), one.end(), '\n') == 1;
            std::fprintf(stderr, "[%s][%s]", two.c_str(), one.c_str());
            std::exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogProcessTest, ALineAfterAShortOrFailedWriteStartsOnALineOfItsOwn)
{
    // A file size limit stands for a full disk: with SIGXFSZ ignored a
    // write past it falls short, the next one fails with EFBIG.
    const std::string path = path_;
    // After "first", the limit lets "second" add only ten bytes: "? " plus 8 characters. Once the
    // limit is lifted, "third" starts with a newline that ends the cut line. With the limit at the
    // current size, "fifth" is not written at all, and "sixth" then comes after an empty line.
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            rlimit saved{};
            getrlimit(RLIMIT_FSIZE, &saved);
            const auto limit_to = [&](off_t bytes) {
                rlimit r = saved;
                r.rlim_cur = rlim_t(bytes);
                setrlimit(RLIMIT_FSIZE, &r);
            };
            log_setup(1, -5, path.c_str(), nullptr);
            log_msg(LOG_ERROR, "first");
            limit_to(off_t(read_file(path).size()) + 10);
            log_msg(LOG_ERROR, "second, cut after ten bytes");
            setrlimit(RLIMIT_FSIZE, &saved);
            log_msg(LOG_ERROR, "third");
            log_msg(LOG_ERROR, "fourth");
            limit_to(off_t(read_file(path).size()));
            log_msg(LOG_ERROR, "fifth, not written at all");
            setrlimit(RLIMIT_FSIZE, &saved);
            log_msg(LOG_ERROR, "sixth");
            log_msg(LOG_ERROR, "seventh");
            const std::string all = read_file(path);
            const std::regex want(
                "\n\\? [^\n]* first\n"
                "\\? [^\n]{8}\n"
                "\\? [^\n]* third\n\\? [^\n]* fourth\n"
                "\n\\? [^\n]* sixth\n\\? [^\n]* seventh\n");
            std::fprintf(stderr, "[%s]", all.c_str());
            std::exit(std::regex_match(all, want) ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogProcessTest, DefaultLevelsShowOnlyErrorsAndFatalLines)
{
    // Without any log_setup, an error line reaches stderr and a warning does not. The matcher
    // requires stderr to hold exactly that one line.
    EXPECT_EXIT(
        {
            log_msg(LOG_WARN, "warning hidden");
            log_msg(LOG_ERROR, "error shown");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^ {30}\r\\? [0-9]{2}:[0-9]{2} \\[[0-9]+\\] error shown\n$");
}

TEST_F(LogProcessTest, FatalLineIsShownAndEndsTheProcessWithStatus1)
{
    const std::string path = path_;
    // The fatal line ends the child with status 1 before its exit(0), with the marker '!'. The
    // parent then finds the line in the file the child wrote in the shared directory.
    EXPECT_EXIT(
        {
            log_setup(1, 1, path.c_str(), nullptr);
            log_msg(LOG_FATAL, "cannot go on: %d", 42);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "\r! [0-9]{2}:[0-9]{2} \\[[0-9]+\\] cannot go on: 42\n");
    EXPECT_NE(read_file(path_).find("! "), std::string::npos);
}

namespace {

int dropping_hook(char*, size_t, int*) { return 0; }
int lowering_hook(char*, size_t, int* level)
{
    *level = 3;
    return 1;
}

}  // namespace

TEST_F(LogProcessTest, FatalLineEndsTheProcessEvenWhenDroppedOrLowered)
{
    struct row {
        const char* name;
        log_hook_fn hook;
        bool masked;
    };
    // Each row hides the fatal line in another way: a nolog mask, a hook that drops the line, or a
    // hook that lowers its level to 3.
    const row rows[] = {
        {"nolog mask", nullptr, true},
        {"hook drop", dropping_hook, false},
        {"hook lowers level", lowering_hook, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = path_;
        EXPECT_EXIT(
            {
                log_setup(5, 5, path.c_str(),
                          r.masked ? std::make_shared<mask_list>(mask_list{{"*secret*"}}) : nullptr);
                log_set_hook(r.hook);
                log_msg(LOG_FATAL, "a secret fatal line");
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "");
        // A masked or dropped line never creates the file. A lowered line may still be written, so
        // that row is not checked.
        if (r.hook != lowering_hook) {
            EXPECT_FALSE(file_exists(path_));
        }
        // The file is removed between rows, so each row's check starts without it.
        unlink(path_.c_str());
    }
}

namespace {

// Keeps only the text after "] " in each line.
std::vector<std::string> texts_of(const std::vector<std::string>& lines)
{
    std::vector<std::string> texts;
    for (const std::string& line : lines) texts.push_back(line.substr(line.find("] ") + 2));
    return texts;
}

}  // namespace

TEST_F(LogTest, AHoldKeepsTheThreadsLinesBackUntilItEndsThenWritesThemInOrder)
{
    // File threshold 3, console off.
    log_setup(3, -5, path_.c_str(), nullptr);
    std::vector<std::string> seen;
    log_capture([&](int, const std::string& text) { seen.push_back(text); });
    log_msg(LOG_WARN, "before");
    // During a hold, this thread's lines are kept back, and the capture does not see them either.
    // Another thread's line is written at once.
    log_hold_begin();
    EXPECT_TRUE(log_holding());
    log_msg(LOG_WARN, "kept 1");
    log_msg(LOG_INFO, "above the threshold");
    log_msg(LOG_ERROR, "kept 2");
    std::thread([] { log_msg(LOG_WARN, "another thread"); }).join();
    EXPECT_EQ(texts_of(file_lines()), (std::vector<std::string>{"before", "another thread"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"before", "another thread"}));
    // Ending with true writes the kept lines in their order. The file takes only those at or below
    // its threshold, while the capture gets all of them.
    log_hold_end(true);
    EXPECT_FALSE(log_holding());
    EXPECT_EQ(texts_of(file_lines()),
              (std::vector<std::string>{"before", "another thread", "kept 1", "kept 2"}));
    // The capture sees every line, also one above the file's threshold.
    EXPECT_EQ(seen, (std::vector<std::string>{"before", "another thread", "kept 1", "above the threshold",
                                              "kept 2"}));
    // "kept 1" was a warning and carries '+'. "kept 2" was an error and carries '?'.
    EXPECT_EQ(file_lines()[2].substr(0, 2), "+ ");
    EXPECT_EQ(file_lines()[3].substr(0, 2), "? ");
    log_msg(LOG_WARN, "after");
    EXPECT_EQ(texts_of(file_lines()).back(), "after");
}

TEST_F(LogTest, AHoldEndedWithoutWritingDropsWhatItKept)
{
    log_setup(3, -5, path_.c_str(), nullptr);
    log_hold_begin();
    log_msg(LOG_WARN, "dropped");
    // Ending with false throws away what was kept.
    log_hold_end(false);
    EXPECT_FALSE(log_holding());
    log_msg(LOG_WARN, "written");
    EXPECT_EQ(texts_of(file_lines()), (std::vector<std::string>{"written"}));
}

TEST_F(LogTest, AHoldWritesWhatItKeptOnceTwoHundredLinesAreKept)
{
    log_setup(3, -5, path_.c_str(), nullptr);
    log_hold_begin();
    for (int i = 0; i < 199; ++i) log_msg(LOG_WARN, "line %d", i);
    EXPECT_TRUE(file_lines().empty());
    EXPECT_TRUE(log_holding());
    log_msg(LOG_WARN, "line 199");
    EXPECT_FALSE(log_holding());
    log_msg(LOG_WARN, "line 200");
    const std::vector<std::string> texts = texts_of(file_lines());
    ASSERT_EQ(texts.size(), 201u);
    for (int i = 0; i <= 200; ++i) EXPECT_EQ(texts[size_t(i)], "line " + std::to_string(i));
}
