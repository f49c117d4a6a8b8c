// External commands: exit codes, interpreter, detached starts, pipes,
// descriptor and signal hygiene of children, reaping.
#include "core/runcmd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/sync.h"
#include "tests/support/log_lines.h"

namespace mavex::core {
namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Each test gets a fresh temporary directory and starts with COMSPEC unset; TearDown restores the
// process's original value, because setenv in a test changes the environment for every later test.
class RunCmdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Creates the log mutex only when it is still null, so later tests reuse the same one.
        if (log_lock == nullptr) mutex_create(&log_lock);
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/runcmd_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char* comspec = std::getenv("COMSPEC");
        had_comspec_ = comspec != nullptr;
        if (had_comspec_) saved_comspec_ = comspec;
        unsetenv("COMSPEC");
    }
    void TearDown() override
    {
        if (had_comspec_)
            setenv("COMSPEC", saved_comspec_.c_str(), 1);
        else
            unsetenv("COMSPEC");
        // Deletes the directory together with every file the test wrote into it.
        fs::remove_all(dir_);
    }

    bool logged(int level, const std::string& text) { return log_.has(level, text); }

    // Joins a file name onto this test's temporary directory.
    std::string path(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;

private:
    bool had_comspec_ = false;
    std::string saved_comspec_;
    test_support::log_lines log_;
};

// Reads until end of stream, at most `seconds` long.
std::string read_all(int fd, int seconds = 5)
{
    std::string data;
    auto deadline = clock_type::now() + std::chrono::seconds(seconds);
    // Non-blocking mode makes an empty pipe return -1 at once instead of blocking, so the loop can
    // check the deadline; the descriptor stays non-blocking after return.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    while (clock_type::now() < deadline) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A read of 0 means every writer has closed its end; any negative result is retried after
        // a short sleep.
        if (n == 0) return data;
        if (n > 0)
            data.append(buf, static_cast<size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no end of stream within " << seconds << " s";
    return data;
}

// Polls until the file ends in a newline, because a detached command writes it at a time of its
// own; an empty or half-written file is read again, and on timeout the result is empty.
std::string read_file_when_ready(const std::string& p, int seconds = 5)
{
    auto deadline = clock_type::now() + std::chrono::seconds(seconds);
    while (clock_type::now() < deadline) {
        std::ifstream in(p);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// True once the process is gone entirely: ended and reaped (no zombie).
bool vanishes(long pid, int seconds = 5)
{
    auto deadline = clock_type::now() + std::chrono::seconds(seconds);
    while (clock_type::now() < deadline) {
        // /proc/<pid> stays present for a zombie, so its disappearance shows that the process was
        // also reaped.
        if (!fs::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_F(RunCmdTest, ReturnsTheExitCodeAndLogsTheCommandAndItsCode)
{
    EXPECT_EQ(run_cmd("exit 3"), 3);
    EXPECT_TRUE(logged(LOG_NOTE, "executing `exit 3'"));
    EXPECT_TRUE(logged(LOG_NOTE, "rc=3"));
    EXPECT_EQ(run_cmd("true"), 0);
}

TEST_F(RunCmdTest, ReportsACommandEndedBySignalAs128PlusTheSignal)
{
    // $$ is the shell's own pid, so the shell kills itself: 128 + 9 = 137.
    EXPECT_EQ(run_cmd("kill -9 $$"), 128 + SIGKILL);
}

TEST_F(RunCmdTest, RunsTheComspecInterpreterWithDashCAndTheCommand)
{
    std::string shell = path("fake-shell");
    // The fake interpreter writes each argument on its own line into "args" and exits 5, so two
    // lines prove the command arrived as one argument after -c.
    std::ofstream(shell) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << path("args") << "\nexit 5\n";
    // Without execute permission the exec of the script would fail.
    chmod(shell.c_str(), 0755);
    setenv("COMSPEC", shell.c_str(), 1);
    EXPECT_EQ(run_cmd("echo hi there"), 5);
    EXPECT_EQ(read_file_when_ready(path("args")), "-c\necho hi there\n");
}

TEST_F(RunCmdTest, AnInterpreterThatCannotStartGivesMinusOneAndTheSystemCode)
{
    setenv("COMSPEC", "/nonexistent/shell", 1);
    EXPECT_EQ(run_cmd("true"), -1);
    // 2 is ENOENT, the code for an interpreter path that does not exist.
    EXPECT_TRUE(logged(LOG_ERROR, "Error in CreateProcess()=2"));
}

TEST_F(RunCmdTest, AtPrefixesStartTheCommandInItsOwnSessionWithoutWaiting)
{
    char own_out[256] = {};
    // readlink writes no terminating NUL; the zeroed array, read at most size-1 bytes, keeps one.
    ASSERT_GT(readlink("/proc/self/fd/1", own_out, sizeof own_out - 1), 0);
    struct {
        const char* prefix;
        bool hidden;
    } cases[] = {{"@", false}, {"@@", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        std::string report = path(c.hidden ? "hidden" : "shown");
        // The shell reports its pid, field 6 of its stat line (the session id, valid because the
        // shell's name contains no space) and the target of its own descriptor 1; the
        // substitutions run before the redirection, so the file receives the shell's original
        // stdout.
        std::string cmd = std::string(c.prefix) + "sleep 0.5; echo $$ $(cut -d' ' -f6 /proc/$$/stat) " +
                          "$(readlink /proc/$$/fd/1) > " + report;
        auto start = clock_type::now();
        EXPECT_EQ(run_cmd(cmd.c_str()), -1);
        // The command sleeps 0.5 s, so returning within 400 ms shows that run_cmd did not wait for
        // it.
        EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(400));
        EXPECT_TRUE(logged(LOG_NOTE, "executing `" + cmd + "'"));

        std::istringstream fields(read_file_when_ready(report));
        long pid = 0, sid = 0;
        std::string out;
        fields >> pid >> sid >> out;
        ASSERT_GT(pid, 0);
        // A session id equal to the pid means the shell leads a session it started itself.
        EXPECT_EQ(sid, pid) << "the command leads a session of its own";
        EXPECT_NE(sid, static_cast<long>(getsid(0)));
        if (c.hidden)
            EXPECT_EQ(out, "/dev/null");
        else
            EXPECT_EQ(out, own_out);
        // Passing here also needs the ended command to have been reaped, not left as a zombie.
        EXPECT_TRUE(vanishes(pid)) << "the detached command was not reaped";
    }
}

TEST_F(RunCmdTest, PipedCommandsWithShellCharactersGoThroughTheInterpreter)
{
    // With COMSPEC unset, any of these characters makes piped_argv hand the whole command to
    // /bin/sh -c unchanged.
    const char* shell_chars[] = {"a \"b\"", "a 'b'", "a\\b", "a %b%", "a <b",
                                 "a >b",    "a |b",  "a &b", "a ^b",  "a @b"};
    for (const char* cmd : shell_chars)
        EXPECT_EQ(piped_argv(cmd), (std::vector<std::string>{"/bin/sh", "-c", cmd})) << cmd;

    EXPECT_EQ(piped_argv("relay.exe host 24554"), (std::vector<std::string>{"relay.exe", "host", "24554"}));
    // Plain commands are split on runs of spaces and tabs, and a '#' word drops the rest of the
    // line.
    EXPECT_EQ(piped_argv("  nc\t127.0.0.1  24554 # via netcat"),
              (std::vector<std::string>{"nc", "127.0.0.1", "24554"}));
    // A set COMSPEC replaces /bin/sh as the interpreter.
    setenv("COMSPEC", "/bin/bash", 1);
    EXPECT_EQ(piped_argv("a|b"), (std::vector<std::string>{"/bin/bash", "-c", "a|b"}));
}

TEST_F(RunCmdTest, PipedCommandReadsOurInputAndWritesOurOutput)
{
    int in = -1, out = -1;
    long pid = run_piped("cat", &in, &out, nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(logged(LOG_WARN, "External command 'cat' started, pid " + std::to_string(pid)));
    ASSERT_EQ(write(in, "hello\n", 6), 6);
    // Closing our write end gives cat the end of its input; without it cat never ends and read_all
    // would fail after 5 s.
    close(in);
    EXPECT_EQ(read_all(out), "hello\n");
    close(out);
    EXPECT_TRUE(vanishes(pid)) << "the ended command was left a zombie";
}

TEST_F(RunCmdTest, PipedCommandGivesItsErrorStreamWhenAsked)
{
    int in = -1, out = -1, err = -1;
    long pid = run_piped("echo oops >&2", &in, &out, &err);
    ASSERT_GT(pid, 0);
    close(in);
    EXPECT_EQ(read_all(err), "oops\n");
    EXPECT_EQ(read_all(out), "");
    close(out);
    close(err);
}

// Sends our descriptor 2 to a file, so the test can see what a child writes when no error stream
// is asked for.
TEST_F(RunCmdTest, WithoutAnErrorReferenceTheCommandWritesToOurErrorStream)
{
    std::string capture = path("stderr");
    int saved = dup(2);
    int file = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // The copy made by dup2 does not carry O_CLOEXEC, so the child inherits descriptor 2 pointing
    // at the file.
    dup2(file, 2);
    close(file);
    int in = -1, out = -1;
    long pid = run_piped("echo to-our-stderr >&2", &in, &out, nullptr);
    close(in);
    std::string output = pid > 0 ? read_all(out) : "";
    close(out);
    dup2(saved, 2);
    close(saved);
    // Asserted only after stderr is restored, so an early return cannot leave it pointing at the
    // file.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(output, "");
    EXPECT_NE(read_file_when_ready(capture).find("to-our-stderr\n"), std::string::npos);
}

// Builds the text a /proc/self/fd link shows for a pipe, "pipe:[inode]", to find the same pipe in
// another process's listing.
std::string pipe_id(int fd)
{
    struct stat st;
    fstat(fd, &st);
    return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// Kills a command this test started, should it still run (a failed test
// must not leave it behind); only while it is still our unreaped child.
void end_child(long pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Parses after the last ')' because the command name inside the parentheses may itself hold
    // spaces or ')'; an unreadable stat file yields an empty line and returns here.
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) return;
    std::istringstream rest(line.substr(close_paren + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == static_cast<long>(getpid()) && state != "Z") kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST_F(RunCmdTest, ChildrenDoNotInheritThePipesOfOtherCommands)
{
    int a_in = -1, a_out = -1;
    long a = run_piped("cat", &a_in, &a_out, nullptr);
    ASSERT_GT(a, 0);

    int b_in = -1, b_out = -1;
    ASSERT_GT(run_piped("ls -l /proc/self/fd/", &b_in, &b_out, nullptr), 0);
    close(b_in);
    std::string listing = read_all(b_out);
    close(b_out);
    // The ls child lists its own descriptors; seeing the pipe of the first command there would
    // mean that descriptor was inherited.
    EXPECT_EQ(listing.find(pipe_id(a_in)), std::string::npos) << listing;
    EXPECT_EQ(listing.find(pipe_id(a_out)), std::string::npos) << listing;

    // The first command sees the end of its input although the second one
    // started while we held the write end.
    int c_in = -1, c_out = -1, c_err = -1;
    // If this child inherited our write end to cat's input, cat would see no end after our close,
    // and the 2 s read below would fail while sleep 3 still runs.
    ASSERT_GT(run_piped("sleep 3", &c_in, &c_out, &c_err), 0);
    close(a_in);
    EXPECT_EQ(read_all(a_out, 2), "");
    close(a_out);
    close(c_in);
    close(c_out);
    close(c_err);
    end_child(a);
}

TEST_F(RunCmdTest, CommandsStartWithNoBlockedAndNoIgnoredSignals)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    // Blocks SIGTERM and SIGINT in this thread and ignores SIGPIPE just for the start; a child
    // begins with the mask of the thread that starts it, and both are restored right after
    // run_piped returns.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore {
    }, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);

    int in = -1, out = -1;
    long pid = run_piped("grep -E '^Sig(Blk|Ign)' /proc/self/status", &in, &out, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_GT(pid, 0);
    close(in);
    std::string status = read_all(out);
    close(out);
    // Bits of the 31 standard signals; the C library keeps its own realtime
    // signals above them ignored in every child.
    unsigned long long blocked = 0, ignored = 0;
    // grep keeps only the SigBlk and SigIgn lines, which /proc lists in that order, each as a hex
    // mask in which bit n-1 stands for signal n.
    ASSERT_EQ(std::sscanf(status.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << status;
    EXPECT_EQ(blocked & 0x7fffffffULL, 0u);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u);
}

TEST_F(RunCmdTest, AProgramThatCannotStartGivesMinusOneAndLeaksNoDescriptor)
{
    // Counts entries in /proc/self/fd; the iterator's own descriptor is open during both counts,
    // so they still compare.
    auto open_fds = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    auto before = open_fds();
    // Starting at 7 shows that run_piped writes -1 to all three outputs on failure.
    int in = 7, out = 7, err = 7;
    EXPECT_EQ(run_piped("/nonexistent/prog x", &in, &out, &err), -1);
    EXPECT_EQ(in, -1);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(err, -1);
    EXPECT_TRUE(logged(LOG_ERROR, "Cannot execute '/nonexistent/prog x': No such file or directory"));
    // An equal count means the pipes made for the failed start were closed again.
    EXPECT_EQ(open_fds(), before);
}

}  // namespace
}  // namespace mavex::core
