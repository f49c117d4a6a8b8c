/*
 * Runs daemon_main with a table of fake upper-layer services and checks, from the parent, the exit
 * code, the console or log lines, the pid file and the order in which start-up called the fakes.
 * Each scenario runs inside EXPECT_EXIT, so daemon_main ends a child process and not the test.
 * Every fake appends one line per call to a trace file in the directory named by
 * MAVEX_STARTUP_TEST_DIR, and the parent reads and deletes it with take_trace after each death
 * test. fake_config_read builds a configuration whose log and pid paths lie in that directory and
 * whose other values come from config_wanted, which a death-test body may change just before
 * run_daemon. Leaving a service pointer null makes start-up stop with a "not built yet" line.
 */
#include "core/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/flags.h"
#include "core/ftnaddr.h"
#include "core/options.h"
#include "tests/support/file_text.h"

using namespace mavex::core;

// Every scenario runs daemon_main in a process of its own (it ends the
// process on almost every path). The fakes of the upper layers write what
// they were called with to a trace file the test reads afterwards.
namespace {

using mavex::test_support::nonempty_lines;
using mavex::test_support::read_file;

// An empty result means the variable is unset, which SetUp uses to tell the parent from a child.
std::string test_dir()
{
    const char* dir = std::getenv("MAVEX_STARTUP_TEST_DIR");
    return dir ? dir : "";
}
std::string trace_path() { return test_dir() + "/trace"; }
std::string log_path() { return test_dir() + "/mavex.log"; }
std::string pid_path() { return test_dir() + "/mavex.pid"; }

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Opens and closes the file for each line, so every line is on disk before daemon_main ends the
// process; if the file cannot be opened, the line is dropped.
void trace(const char* fmt, ...)
{
    FILE* f = std::fopen(trace_path().c_str(), "a");
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputc('\n', f);
    std::fclose(f);
}

// What the fake configuration reader puts into its record.
struct fake_config {
    bool fail = false;
    std::string perl_hooks;
    int perl_strict = 0;
    bool pid_file = true;
};
fake_config config_wanted;
config_record* config_made = nullptr;  // kept reachable for the leak check

config_record* fake_config_read(const char* path)
{
    trace("config_read %s", path);
    if (config_wanted.fail) return nullptr;
    auto* cfg = new config_record;
    // The log level is 8 because the missing-pid-file test expects a line noted at level 8 to
    // reach the log.
    cfg->loglevel = 8;
    cfg->conlog = 1;
    std::snprintf(cfg->log, sizeof cfg->log, "%s", log_path().c_str());
    if (config_wanted.pid_file) std::snprintf(cfg->pid_file, sizeof cfg->pid_file, "%s", pid_path().c_str());
    std::snprintf(cfg->perl_hooks, sizeof cfg->perl_hooks, "%s", config_wanted.perl_hooks.c_str());
    cfg->perl_strict = config_wanted.perl_strict;
    ftn_domain fidonet;
    std::snprintf(fidonet.name, sizeof fidonet.name, "fidonet");
    fidonet.defzone = 2;
    cfg->domains.push_back(fidonet);
    ftn_addr own;
    // The domain's default zone 2 applies to the parse, and the parsed address becomes the single
    // own address.
    ftnaddr_parse("2:5020/100@fidonet", &own, cfg->domains);
    cfg->addrs.push_back(own);
    config_made = cfg;
    return cfg;
}
// Traces "ok" only when start-up passes on the very record that config_read returned.
void fake_set_current(config_record* cfg) { trace("set_current %s", cfg == config_made ? "ok" : "other"); }
void fake_dump(const config_record*) { trace("dump"); }

int perl_result = 1;
int fake_perl_start(const char* script, config_record*)
{
    trace("perl_start %s", script);
    return perl_result;
}
int fake_create_poll(const char* node, config_record*)
{
    trace("poll %s", node);
    return 1;
}

// Compares the device number of the descriptor with that of /dev/null and requires a character
// device.
bool is_null_device(int fd)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

int session_out_fd = -1;
// Reads what start-up gave as session input, traces the remote address and assumed host, and
// checks whether descriptors 0, 1 and 2 already point at the null device. The noise must not reach
// the session output file, which the test expects to hold exactly "binkp-out". out_fd is kept so
// fake_exitfunc can check later that it was closed.
void fake_session(int in_fd, int out_fd, const ftn_addr* remote, const char* assumed, config_record*)
{
    session_out_fd = out_fd;
    char buf[64] = {};
    const ssize_t n = read(in_fd, buf, sizeof buf - 1);
    trace("session in=%s remote=%s assumed=%s", n > 0 ? buf : "-",
          remote ? ftnaddr_text(*remote).c_str() : "none", assumed ? assumed : "none");
    trace("std handles null: %d %d %d", is_null_device(0), is_null_device(1), is_null_device(2));
    std::fprintf(stderr, "noise on stderr\n");
    std::printf("noise on stdout\n");
    // Flushes now, so the stdout noise is written while descriptor 1 points at the null device and
    // not at exit.
    std::fflush(stdout);
    if (write(out_fd, "binkp-out", 9) != 9) trace("write failed");
}

std::atomic<int> clientmgr_started{0};
void fake_clientmgr(void*)
{
    // The start-up stores pidcmgr after the thread starts, so the thread
    // may see either value: only its start is traced.
    trace("clientmgr");
    clientmgr_started = 1;
}
void fake_servmgr()
{
    // The client manager thread runs before the server manager gives up.
    for (int i = 0; opts().client_flag && i < 500 && !clientmgr_started; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // "self" shows that start-up stored its own pid before calling the server manager; "mine"
    // needs the pid file to hold exactly our pid and a newline.
    trace("servmgr pidsmgr=%s pid_file=%s", pidsmgr.load() == getpid() ? "self" : "other",
          read_file(pid_path()) == std::to_string(getpid()) + "\n" ? "mine" : "other");
}
void fake_exitfunc()
{
    // F_GETFD gives -1 on a closed descriptor, so 1 means start-up closed the session output
    // before calling the exit handler.
    if (session_out_fd >= 0)
        trace("exitfunc session_out_closed=%d", fcntl(session_out_fd, F_GETFD) == -1);
    else
        trace("exitfunc");
}
int fake_service_control(int, char**, char**)
{
    trace("service_control %d", static_cast<int>(opts().service_flag));
    return 1;
}
void fake_tray() { trace("tray"); }
void fake_icons() { trace("icons"); }

// Designated initializers leave run_as_service null, so daemon_main runs unless a test sets it.
const startup_services all_fakes = {
    .run_as_service = nullptr,
    .service_control = fake_service_control,
    .start_tray_thread = fake_tray,
    .load_console_icons = fake_icons,
    .config_read = fake_config_read,
    .config_set_current = fake_set_current,
    .dump_config = fake_dump,
    .perl_start = fake_perl_start,
    .create_poll = fake_create_poll,
    .inetd_session = fake_session,
    .clientmgr = fake_clientmgr,
    .servmgr = fake_servmgr,
    .exitfunc = fake_exitfunc,
};

// Has static storage, so the pointer passed to set_startup_services stays valid for the whole
// child process, including its exit handlers.
startup_services table_in_use;

// Copies the words into owned strings because argv needs mutable char pointers and a null end,
// then exits with daemon_main's result so EXPECT_EXIT sees that code.
[[noreturn]] void run_daemon(const startup_services& table, std::vector<const char*> words)
{
    table_in_use = table;
    set_startup_services(&table_in_use);
    std::vector<std::string> owned(words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& w : owned) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::exit(daemon_main(static_cast<int>(owned.size()), argv.data()));
}

// A child runs the whole test again from its start: it takes over the
// parent's directory through the environment.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With the threadsafe style the child runs the test binary again from the start, so SetUp
        // and the code before each death test run again in it.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The child inherits the variable and reuses the parent's directory instead of making its
        // own.
        if (!test_dir().empty()) return;  // the child process
        char tmpl[] = "/tmp/mavex-startup-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("MAVEX_STARTUP_TEST_DIR", dir_.c_str(), 1);
    }
    // Only the parent owns the directory; in the child dir_ is empty and nothing is removed.
    void TearDown() override
    {
        if (dir_.empty()) return;
        unsetenv("MAVEX_STARTUP_TEST_DIR");
        // The single quotes hold because the mkdtemp template puts no quote in the name.
        const std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Code around a death test runs again in the child: checks and clean-up
    // belong to the parent only.
    bool in_parent() const { return !dir_.empty(); }
    // Deleting the file after reading makes the next death test in the same test start from an
    // empty trace.
    std::vector<std::string> take_trace()
    {
        std::vector<std::string> lines = nonempty_lines(trace_path());
        unlink(trace_path().c_str());
        return lines;
    }
    std::string dir_;
};

using trace_lines = std::vector<std::string>;

}  // namespace

TEST_F(StartupTest, DaemonRunsClientThreadAndServerManagerAfterReplacingAStalePidFile)
{
    {
        // A pid file with some other pid is already there, which start-up must replace with its
        // own.
        std::ofstream(pid_path()) << "99999\n";
    }
    // Two -P options give two poll calls in their given order, both before the client manager
    // starts.
    EXPECT_EXIT(run_daemon(all_fakes, {"mavex", "-P", "2:5020/1", "-P", "2:5020/2", "test.cfg"}),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(take_trace(),
              (trace_lines{"icons", "config_read test.cfg", "set_current ok", "poll 2:5020/1",
                           "poll 2:5020/2", "clientmgr", "servmgr pidsmgr=self pid_file=mine", "exitfunc"}));
    const std::string log = read_file(log_path());
    // rfind at position 0 is a prefix test: the log must start with a newline and two spaces.
    EXPECT_EQ(log.rfind("\n  ", 0), 0u) << log;
    EXPECT_NE(log.find("] BEGIN standalone, mavex-zq/1.1a-117/Linux -P 2:5020/1 -P 2:5020/2 test.cfg\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("? "), std::string::npos);
    EXPECT_NE(log.find("] unexpected pid_file: " + pid_path() + ": unlinked\n"), std::string::npos) << log;
}

// With -s the trace has icons, config_read, set_current, servmgr and exitfunc, so the server
// manager is t[3] and no client manager runs.
TEST_F(StartupTest, MissingPidFileIsNotedAtLevel8AndTheNewOneWritten)
{
    EXPECT_EXIT(run_daemon(all_fakes, {"mavex", "-s", "test.cfg"}), ::testing::ExitedWithCode(0), "");
    const trace_lines t = take_trace();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[3], "servmgr pidsmgr=self pid_file=mine");
    const std::string log = read_file(log_path());
    EXPECT_NE(log.find("] unlink_pid_file: " + pid_path() + ": No such file or directory\n"),
              std::string::npos)
        << log;
    // More than one character means the pid file was written, not merely created.
    EXPECT_TRUE(read_file(pid_path()).size() > 1);
}

TEST_F(StartupTest, ClientOnlyRunsTheClientManagerHereWithoutPidFile)
{
    for (const char* opt : {"-c", "-p"}) {
        SCOPED_TRACE(opt);
        EXPECT_EXIT(run_daemon(all_fakes, {"mavex", opt, "test.cfg"}), ::testing::ExitedWithCode(0), "");
        // In the child for the second option, the first option's death test is skipped, so its
        // checks must be skipped too.
        if (!in_parent()) continue;
        EXPECT_EQ(take_trace(),
                  (trace_lines{"icons", "config_read test.cfg", "set_current ok", "clientmgr", "exitfunc"}));
        struct stat st;
        EXPECT_NE(stat(pid_path().c_str(), &st), 0);
    }
}

TEST_F(StartupTest, OptionNStopsAfterThePollsEvenWithoutAnExitHandler)
{
    startup_services table = all_fakes;
    table.exitfunc = nullptr;
    // The attached form -P2:5020/7 is accepted as well; -n ends the start with code 1 after the
    // polls, and the missing exit handler is never called.
    EXPECT_EXIT(run_daemon(table, {"mavex", "-n", "-P2:5020/7", "test.cfg"}), ::testing::ExitedWithCode(1),
                "\r! [0-9:]{5} \\[[0-9]+\\] Exit on option '-n'\n");
    EXPECT_EQ(take_trace(),
              (trace_lines{"icons", "config_read test.cfg", "set_current ok", "poll 2:5020/7"}));
}

TEST_F(StartupTest, DumpPrintsTheConfigurationAndStopsBeforeTheStartLine)
{
    // Setting perl_hooks inside the body changes only the child; the dump stops before the script
    // step, the polls and any log line.
    EXPECT_EXIT(
        {
            config_wanted.perl_hooks = "hooks.pl";
            run_daemon(all_fakes, {"mavex", "-d", "-P", "1:2/3", "test.cfg"});
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(take_trace(), (trace_lines{"icons", "config_read test.cfg", "set_current ok", "dump"}));
    EXPECT_EQ(read_file(log_path()), "");
}

TEST_F(StartupTest, HookScriptFailureIsFatalOnlyUnderPerlStrict)
{
    // Without perl_strict, a failed hook script is not fatal: start-up goes on until -n ends it,
    // and the exit handler still runs.
    EXPECT_EXIT(
        {
            config_wanted.perl_hooks = "hooks.pl";
            perl_result = 0;
            run_daemon(all_fakes, {"mavex", "-n", "test.cfg"});
        },
        ::testing::ExitedWithCode(1), "Exit on option '-n'");
    if (in_parent()) {
        const trace_lines t = take_trace();
        EXPECT_EQ(t, (trace_lines{"icons", "config_read test.cfg", "set_current ok", "perl_start hooks.pl",
                                  "exitfunc"}));
    }
    // With perl_strict set, the same failure ends the start with code 1 and an error line naming
    // the script.
    EXPECT_EXIT(
        {
            config_wanted.perl_hooks = "hooks.pl";
            config_wanted.perl_strict = 1;
            perl_result = 0;
            run_daemon(all_fakes, {"mavex", "-n", "test.cfg"});
        },
        ::testing::ExitedWithCode(1), "! [0-9:]{5} \\[[0-9]+\\] error parsing Perl script hooks.pl\n");
}

TEST_F(StartupTest, SingleSessionGetsTheStandardHandlesWhichThenPointAtTheNullDevice)
{
    struct row {
        std::vector<const char*> words;
        const char* ssh;
        const char* want;
    };
    // Rows: -a gives the assumed host; without -a the first field of SSH_CONNECTION is used, and
    // "5020/1" takes zone 2 from the domain; an address that cannot be parsed gives no remote
    // address, and with SSH_CONNECTION unset no assumed host either.
    const row rows[] = {
        {{"mavex", "-i", "-f", "2:5020/1", "-a", "10.0.0.1", "test.cfg"},
         "192.0.2.9 1 2 3",
         "session in=binkp-in remote=2:5020/1@fidonet assumed=10.0.0.1"},
        {{"mavex", "-i", "-f", "5020/1", "test.cfg"},
         "192.0.2.9 5555 10.0.0.1 22",
         "session in=binkp-in remote=2:5020/1@fidonet assumed=192.0.2.9"},
        {{"mavex", "-i", "-f", "not an address", "test.cfg"},
         nullptr,
         "session in=binkp-in remote=none assumed=none"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.want);
        const std::string in_path = test_dir() + "/in", out_path = test_dir() + "/out";
        {
            std::ofstream(in_path) << "binkp-in";
        }
        unlink(out_path.c_str());
        // Only the child puts the input file on descriptor 0 and a fresh output file on descriptor
        // 1; these become the session's streams.
        EXPECT_EXIT(
            {
                if (r.ssh)
                    setenv("SSH_CONNECTION", r.ssh, 1);
                else
                    unsetenv("SSH_CONNECTION");
                dup2(open(in_path.c_str(), O_RDONLY), 0);
                dup2(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
                run_daemon(all_fakes, r.words);
            },
            ::testing::ExitedWithCode(0), "");
        if (!in_parent()) continue;
        const trace_lines t = take_trace();
        // The six lines are icons, config_read, set_current, the session, the null-device check
        // and the exit handler.
        ASSERT_EQ(t.size(), 6u);
        EXPECT_EQ(t[3], r.want);
        EXPECT_EQ(t[4], "std handles null: 1 1 1");
        EXPECT_EQ(t[5], "exitfunc session_out_closed=1");
        // The stdout and stderr noise from the session fake is absent, because the standard
        // handles already pointed at the null device.
        EXPECT_EQ(read_file(out_path), "binkp-out");
    }
    if (!in_parent()) return;
    const std::string log = read_file(log_path());
    EXPECT_NE(log.find("- "), std::string::npos);
    EXPECT_NE(log.find("] Session with 2:5020/1@fidonet\n"), std::string::npos) << log;
    EXPECT_NE(log.find("? "), std::string::npos);
    EXPECT_NE(log.find("] `not an address' cannot be parsed as a Fido-style address\n"), std::string::npos)
        << log;
}

TEST_F(StartupTest, StepsOfLayersNotBuiltEndWithAClearFatalLine)
{
    struct row {
        const char* step;
        std::function<void(startup_services&)> remove;
        std::vector<const char*> words;
    };
    // Each row leaves one service out; the client manager is checked with -c and in the default
    // mode, and the exit handler in the default mode and with -i.
    const row rows[] = {
        {"service commands",
         [](startup_services& t) { t.service_control = nullptr; },
         {"mavex", "-t", "status", "test.cfg"}},
        {"tray icon",
         [](startup_services& t) { t.start_tray_thread = nullptr; },
         {"mavex", "-T", "test.cfg"}},
        {"configuration", [](startup_services& t) { t.config_read = nullptr; }, {"mavex", "test.cfg"}},
        {"configuration dump",
         [](startup_services& t) { t.dump_config = nullptr; },
         {"mavex", "-d", "test.cfg"}},
        {"polls",
         [](startup_services& t) { t.create_poll = nullptr; },
         {"mavex", "-P", "1:2/3", "-n", "test.cfg"}},
        {"single session",
         [](startup_services& t) { t.inetd_session = nullptr; },
         {"mavex", "-i", "test.cfg"}},
        {"client manager", [](startup_services& t) { t.clientmgr = nullptr; }, {"mavex", "-c", "test.cfg"}},
        {"client manager", [](startup_services& t) { t.clientmgr = nullptr; }, {"mavex", "test.cfg"}},
        {"server manager", [](startup_services& t) { t.servmgr = nullptr; }, {"mavex", "test.cfg"}},
        {"exit handler", [](startup_services& t) { t.exitfunc = nullptr; }, {"mavex", "test.cfg"}},
        {"exit handler", [](startup_services& t) { t.exitfunc = nullptr; }, {"mavex", "-i", "test.cfg"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.step);
        startup_services table = all_fakes;
        r.remove(table);
        // In -i mode nothing reaches the console: the line is in the log file.
        const bool single = std::string(r.words[1]) == "-i";
        // On the console the time shows five characters; in the log file the pattern at 818 puts a
        // day, a month and three more time characters in front, giving a full hh:mm:ss.
        const std::string line = std::string("[0-9:]{5} \\[[0-9]+\\] ") + r.step + ": not built yet\n";
        const std::string want = single ? "^$" : "\r! " + line;
        EXPECT_EXIT(run_daemon(table, r.words), ::testing::ExitedWithCode(1), want.c_str());
        if (!in_parent()) continue;
        if (single) {
            EXPECT_TRUE(testing::internal::RE::PartialMatch(read_file(log_path()),
                                                            "\n! [0-9]{2} [A-Z][a-z]{2} [0-9:]{3}" + line));
            // Removing the log lets a later -i row match its own line and not an earlier one.
            unlink(log_path().c_str());
        }
        const trace_lines t = take_trace();
        for (const std::string& line : t) {
            // A prefix test on each line: neither manager may have started before the fatal line.
            EXPECT_EQ(line.rfind("clientmgr", 0), std::string::npos);  // nothing started
            EXPECT_EQ(line.rfind("servmgr", 0), std::string::npos);
        }
    }
}

TEST_F(StartupTest, HookScriptStepNeedsTheScriptLayerOnlyWhenAScriptIsNamed)
{
    startup_services table = all_fakes;
    table.perl_start = nullptr;
    EXPECT_EXIT(
        {
            config_wanted.perl_hooks = "hooks.pl";
            run_daemon(table, {"mavex", "-n", "test.cfg"});
        },
        ::testing::ExitedWithCode(1), "\\] hook script: not built yet\n");
    // Without a script name, the missing script layer is never needed, and the start reaches the
    // -n exit.
    EXPECT_EXIT(run_daemon(table, {"mavex", "-n", "test.cfg"}), ::testing::ExitedWithCode(1),
                "\\] Exit on option '-n'\n");
}

TEST_F(StartupTest, EarlyChecksEndTheStartBeforeTheConfigurationIsRead)
{
    struct row {
        std::vector<const char*> words;
        const char* err;
    };
    // Each row must stop before config_read: conflicting -p and -s, a missing configuration name
    // (the message uses the program's base name even for "/opt/mavex"), and a service command
    // whose fake service_control returns 1.
    const row rows[] = {
        {{"mavex", "-p", "-s", "test.cfg"}, "\\] -p and -s cannot be used together\n"},
        {{"/opt/mavex", "-t", "install"}, "\\] mavex: invalid command line: config name must be specified\n"},
        {{"mavex", "-c"}, "\\] mavex: invalid command line: config name must be specified\n"},
        {{"mavex", "-t", "status", "test.cfg"}, "\\] Windows NT service error\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.err);
        EXPECT_EXIT(run_daemon(all_fakes, r.words), ::testing::ExitedWithCode(1), r.err);
        if (!in_parent()) continue;
        for (const std::string& line : take_trace())
            EXPECT_EQ(line.rfind("config_read", 0), std::string::npos);
    }
}

TEST_F(StartupTest, UnreadableConfigurationIsFatal)
{
    // A null record from the configuration reader ends the start with code 1.
    EXPECT_EXIT(
        {
            config_wanted.fail = true;
            run_daemon(all_fakes, {"mavex", "test.cfg"});
        },
        ::testing::ExitedWithCode(1), "\\] error in configuration, aborting\n");
}

TEST_F(StartupTest, WithoutConfigurationNameVersionOrUsageIsPrinted)
{
    // Redirecting stdout to a file in the child lets the parent read the version text, while the
    // "^$" pattern requires stderr to stay empty.
    EXPECT_EXIT(
        {
            std::freopen((test_dir() + "/stdout").c_str(), "w", stdout);
            run_daemon(all_fakes, {"mavex", "-v"});
        },
        ::testing::ExitedWithCode(0), "^$");
    if (in_parent()) {
        EXPECT_EQ(read_file(dir_ + "/stdout").rfind("Mavex 1.1a-117 (", 0), 0u);
    }
    // With no words at all, the usage text goes to stdout and the exit code is 1.
    EXPECT_EXIT(
        {
            std::freopen((test_dir() + "/stdout").c_str(), "w", stdout);
            run_daemon(all_fakes, {"mavex"});
        },
        ::testing::ExitedWithCode(1), "^$");
    if (in_parent()) {
        EXPECT_EQ(read_file(dir_ + "/stdout").rfind("usage: mavex ", 0), 0u);
    }
}

namespace {
// A 0 from run_as_service makes program_entry return -1 at once; a 1 makes it go on to the normal
// start.
int service_ran() { return 0; }
int not_a_service() { return 1; }
}  // namespace

TEST_F(StartupTest, EntryAsksTheServiceLayerOnlyWithoutArgumentWords)
{
    startup_services table = all_fakes;
    table.run_as_service = service_ran;
    set_startup_services(&table);
    char name[] = "mavex";
    char* argv[] = {name, nullptr};
    // Called directly in the parent because this path returns instead of ending the process.
    EXPECT_EQ(program_entry(1, argv), -1);
    table.run_as_service = not_a_service;
    // With no configuration name, the normal start prints usage and ends with code 1, so it has to
    // run in a child.
    EXPECT_EXIT(
        {
            std::freopen("/dev/null", "w", stdout);
            set_startup_services(&table);
            std::exit(program_entry(1, argv));
        },
        ::testing::ExitedWithCode(1), "^$");
    // Clears the pointer to this local table so later tests cannot reach it after the table goes
    // out of scope.
    set_startup_services(nullptr);
}
