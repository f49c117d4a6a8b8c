/*
 * Tests the option scanner get_option, the command-line parser parse_cmdline built on it, and
 * print_version. The scanner keeps its position in shared state in mavex::core (optind, optpos,
 * optarg, optopt, opterr), so each test and each table row calls get_option_reset before scanning,
 * and the fixture resets it again afterwards. Table-driven cases check every return value, option
 * argument and final optind, and capture standard error to compare the diagnostics. Command lines
 * that must fail run in death tests that expect exit status 1 and match standard error against a
 * regular expression.
 */
#include "core/cmdline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/options.h"

using namespace mavex::core;
// The scanner state shares its names with the C library's getopt.
namespace mc = mavex::core;

namespace {

// An argument vector that owns its words and ends with nullptr.
class arg_vector {
public:
    // ptrs_ points into the strings owned by words_, so words_ must not change after construction;
    // the trailing nullptr gives argv() argc()+1 entries, as a C argument vector has.
    arg_vector(std::initializer_list<const char*> words) : words_(words.begin(), words.end())
    {
        for (std::string& w : words_) ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    // Counts the words only, not the trailing nullptr: {"p", "-c"} gives 2.
    int argc() const { return static_cast<int>(words_.size()); }
    char* const* argv() const { return ptrs_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// Resetting the scanner in both SetUp and TearDown keeps optind or optarg left by one test from
// shifting where the next test starts; TearDown also drops any log_capture callback a test
// installed.
class CmdlineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        get_option_reset();
        log_setup(1, 1, nullptr, nullptr);
    }
    void TearDown() override
    {
        log_capture(nullptr);
        log_close_console(false);
        get_option_reset();
    }
};

// One expected call of get_option; because optopt 0 means unchecked, rows only assert optopt on
// the calls that return '?' or '-'.
struct scan_step {
    int c;
    const char* arg;  // expected optarg, nullptr for none
    int optopt;       // expected optopt, 0: not checked
};

}  // namespace

TEST_F(CmdlineTest, GetOptionFollowsTheScannerRules)
{
    struct row {
        const char* name;
        arg_vector args;
        const char* set;
        std::vector<scan_step> steps;  // up to and including the final -1
        int final_optind;
        const char* err;  // standard error of the whole scan
    };
    // "colon is never an option" shows a ':' after an argument letter being taken as its argument
    // ("-c:" gives optarg ":"), while "colon as a letter" shows a ':' in letter position reported
    // as illegal. "--" is consumed (final optind 2), but a plain word is not (final optind 1,
    // pointing at "cfg").
    const row rows[] = {
        {"grouped letters and a glued argument",
         {"p", "-cv", "-Pnode", "x"},
         "cvP:",
         {{'c', nullptr, 0}, {'v', nullptr, 0}, {'P', "node", 0}, {-1, nullptr, 0}},
         3,
         ""},
        {"argument in the next word",
         {"p", "-P", "node"},
         "cvP:",
         {{'P', "node", 0}, {-1, nullptr, 0}},
         3,
         ""},
        {"letter then argument letter in one word",
         {"p", "-cPnode"},
         "cP:",
         {{'c', nullptr, 0}, {'P', "node", 0}, {-1, nullptr, 0}},
         2,
         ""},
        {"double dash ends the options", {"p", "--", "-c"}, "c", {{-1, nullptr, 0}}, 2, ""},
        {"a plain word ends the options", {"p", "cfg", "-c"}, "c", {{-1, nullptr, 0}}, 1, ""},
        {"lone dash with dash in the set",
         {"p", "-", "x"},
         "c-:",
         {{'-', nullptr, '-'}, {-1, nullptr, 0}},
         2,
         ""},
        {"lone dash without dash in the set",
         {"p", "-"},
         "c",
         {{'?', nullptr, '-'}, {-1, nullptr, 0}},
         2,
         ""},
        {"long word through the dash option",
         {"p", "--help"},
         "c-:",
         {{'-', "help", '-'}, {-1, nullptr, 0}},
         2,
         ""},
        {"unknown letter",
         {"p", "-xc"},
         "c",
         {{'?', nullptr, 'x'}, {'c', nullptr, 0}, {-1, nullptr, 0}},
         2,
         "p: illegal option -- x\n"},
        {"colon is never an option", {"p", "-c:"}, "c:", {{'c', ":", 0}, {-1, nullptr, 0}}, 2, ""},
        {"colon as a letter",
         {"p", "-v:"},
         "v",
         {{'v', nullptr, 0}, {'?', nullptr, ':'}, {-1, nullptr, 0}},
         2,
         "p: illegal option -- :\n"},
        {"missing argument",
         {"p", "-c", "-P"},
         "cP:",
         {{'c', nullptr, 0}, {'?', nullptr, 'P'}, {-1, nullptr, 0}},
         3,
         "p: option requires an argument -- P\n"},
        {"question mark in the set", {"p", "-?"}, "c?", {{'?', nullptr, '?'}, {-1, nullptr, 0}}, 2, ""},
    };
    // Each row needs its own reset, because the previous row left optind past its own words and
    // optpos inside a word.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        get_option_reset();
        // Standard error is captured across all steps of a row, so err compares the whole scan's
        // diagnostics, not one call's.
        testing::internal::CaptureStderr();
        for (const scan_step& step : r.steps) {
            const int c = get_option(r.args.argc(), r.args.argv(), r.set);
            EXPECT_EQ(c, step.c);
            // The final -1 ends the row; optarg and optopt are not checked on it.
            if (c == -1) break;
            // optarg is checked on every other step, so a value left over from an earlier argument
            // option would fail here: after "-Pnode", the next option must report nullptr again.
            if (step.arg)
                EXPECT_STREQ(mc::optarg, step.arg);
            else
                EXPECT_EQ(mc::optarg, nullptr);
            if (step.optopt) {
                EXPECT_EQ(mc::optopt, step.optopt);
            }
        }
        // optind ends at the first word that is not an option or option argument: 3 for {"p",
        // "-cv", "-Pnode", "x"}, pointing at "x".
        EXPECT_EQ(mc::optind, r.final_optind);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
    }
}

TEST_F(CmdlineTest, GetOptionIsSilentWithoutOpterrAndStartsOverAfterReset)
{
    const arg_vector args{"p", "-x", "-c"};
    // opterr only silences the message; get_option still returns '?' and scanning continues to
    // "-c".
    mc::opterr = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_option(args.argc(), args.argv(), "c"), '?');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(get_option(args.argc(), args.argv(), "c"), 'c');
    // The reset puts opterr back to 1 as well as the position, so scanning the same words again
    // reports "-x" on standard error this time.
    get_option_reset();
    EXPECT_EQ(mc::opterr, 1);
    EXPECT_EQ(mc::optind, 1);
    EXPECT_EQ(mc::optpos, 1);
    EXPECT_EQ(mc::optarg, nullptr);
    EXPECT_EQ(mc::optopt, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_option(args.argc(), args.argv(), "c"), '?');
    EXPECT_EQ(mc::optopt, 'x');
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST_F(CmdlineTest, EachOptionSetsItsFlags)
{
    // The field order here must match both the initializer order in rows and the order in which
    // got is built below.
    struct flags_seen {
        int checkcfg, client, server, poll, quiet, verbose, dumpcfg, md5, crypt, no_run, tray, inetd;
        bool operator==(const flags_seen&) const = default;
    };
    struct row {
        arg_vector args;
        flags_seen want;
    };
    // Some switches set more than one flag or count: -p also sets the client flag, -m sets both
    // no_md5 and no_crypt, -? sets no_run_flag, and repeated letters add up ("-v -vv" gives 3,
    // "-dd" gives 2).
    const row rows[] = {
        {{"mavex", "-C"}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{"mavex", "-c"}, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{"mavex", "-s"}, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{"mavex", "-p"}, {0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{"mavex", "-q"}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {{"mavex", "-v", "-vv"}, {0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0}},
        {{"mavex", "-dd"}, {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0}},
        {{"mavex", "-m"}, {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0}},
        {{"mavex", "-r"}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {{"mavex", "-n"}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {{"mavex", "-?"}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {{"mavex", "-T"}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {{"mavex", "-i"}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {{"mavex", "-cv", "cfg"}, {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const row& r : rows) {
        // argv()[1] is the first switch of the row, which names the failing row since the
        // defaulted == prints no field.
        SCOPED_TRACE(r.args.argv()[1]);
        get_option_reset();
        options rec;
        parse_cmdline(r.args.argc(), r.args.argv(), &rec);
        const flags_seen got{rec.checkcfg_flag, rec.client_flag,  rec.server_flag,  rec.poll_flag,
                             rec.quiet_flag,    rec.verbose_flag, rec.dumpcfg_flag, rec.no_md5,
                             rec.no_crypt,      rec.no_run_flag,  rec.tray_flag,    rec.inetd_flag};
        EXPECT_TRUE(got == r.want);
    }
}

TEST_F(CmdlineTest, OptionArgumentsAreKeptInOrder)
{
    // Arguments are accepted both glued ("-P2:5020/2") and in the next word ("-P 2:5020/1");
    // repeated -P values are appended in command-line order, and the last plain word is returned
    // as the configuration name.
    const arg_vector args{"mavex",     "-P", "2:5020/1", "-P2:5020/2", "-f",     "1:2/3",
                          "-a1.2.3.4", "-S", "svc",      "-t",         "status", "mavex.cfg"};
    options rec;
    EXPECT_STREQ(parse_cmdline(args.argc(), args.argv(), &rec), "mavex.cfg");
    EXPECT_EQ(rec.poll_list, (std::vector<std::string>{"2:5020/1", "2:5020/2"}));
    EXPECT_EQ(rec.protected_node, "1:2/3");
    EXPECT_EQ(rec.assumed_addr, "1.2.3.4");
    EXPECT_EQ(rec.service_name, "svc");
    EXPECT_EQ(rec.service_flag, SVC_STATUS);
}

TEST_F(CmdlineTest, EveryServiceWordSelectsItsCommand)
{
    const std::pair<const char*, service_cmd> words[] = {
        {"status", SVC_STATUS},   {"start", SVC_START},     {"stop", SVC_STOP},
        {"restart", SVC_RESTART}, {"install", SVC_INSTALL}, {"uninstall", SVC_UNINSTALL},
    };
    for (const auto& [word, cmd] : words) {
        get_option_reset();
        options rec;
        const arg_vector args{"mavex", "-t", word};
        parse_cmdline(args.argc(), args.argv(), &rec);
        EXPECT_EQ(rec.service_flag, cmd) << word;
    }
}

TEST_F(CmdlineTest, ServiceCommandIsIgnoredInsideTheService)
{
    options rec;
    // With SVC_RUNNING already set, every -t is skipped: neither the invalid word "bogus" nor the
    // repeated -t ends the process, though both do in BadCommandLinesEndTheProcessWithStatus1.
    rec.service_flag = SVC_RUNNING;
    const arg_vector args{"mavex", "-t", "stop", "-t", "bogus", "cfg"};
    EXPECT_STREQ(parse_cmdline(args.argc(), args.argv(), &rec), "cfg");
    EXPECT_EQ(rec.service_flag, SVC_RUNNING);
}

TEST_F(CmdlineTest, WithoutWordsLeftThereIsNoConfigurationName)
{
    const arg_vector args{"mavex", "-c"};
    options rec;
    // nullptr is returned when no word remains after the options, both after switches and with no
    // arguments at all.
    EXPECT_EQ(parse_cmdline(args.argc(), args.argv(), &rec), nullptr);
    const arg_vector none{"mavex"};
    // The reset is needed before the second parse, because the first left optind at the end of its
    // own argument vector.
    get_option_reset();
    options none_rec;
    EXPECT_EQ(parse_cmdline(none.argc(), none.argv(), &none_rec), nullptr);
}

TEST_F(CmdlineTest, DoubleDashMakesTheNextWordTheConfigurationName)
{
    const arg_vector args{"mavex", "--", "-c"};
    options rec;
    // "--" is consumed and the word after it becomes the configuration name even though it starts
    // with a dash, so no client flag is set.
    EXPECT_STREQ(parse_cmdline(args.argc(), args.argv(), &rec), "-c");
    EXPECT_EQ(rec.client_flag, 0);
}

TEST_F(CmdlineTest, WordsAfterTheConfigurationNameAreIgnoredWithAWarning)
{
    std::vector<std::pair<int, std::string>> lines;
    log_capture([&](int level, const std::string& text) { lines.emplace_back(level, text); });
    // Once "cfg" is reached, "-c" and "-s" are not scanned as switches; a single warning at level
    // 1 reports them.
    const arg_vector args{"mavex", "cfg", "-c", "-s"};
    options rec;
    // Standard error is captured only to keep it out of the test output; the warning is checked
    // through the log callback.
    testing::internal::CaptureStderr();
    EXPECT_STREQ(parse_cmdline(args.argc(), args.argv(), &rec), "cfg");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rec.client_flag, 0);
    EXPECT_EQ(rec.server_flag, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::make_pair(1, std::string("Extra parameters ignored")));
}

TEST_F(CmdlineTest, BadCommandLinesEndTheProcessWithStatus1)
{
    struct row {
        arg_vector args;
        // Messages from parse_cmdline itself start with "! " and a bracketed part and name the
        // program by its base name "mavex", while the scanner's own diagnostics use argv[0] in
        // full; "^$" rows require empty standard error.
        const char* err;  // regular expression on standard error
    };
    const row rows[] = {
        {{"/usr/bin/mavex", "-t", "START"}, "! .*\\] mavex: '-t': invalid argument 'START'\n"},
        {{"/usr/bin/mavex", "-t", "start", "-t", "stop"}, "! .*\\] mavex: multiple '-t' switch\n"},
        {{"/usr/bin/mavex", "-S", "a", "-Sb"},
         "! .*\\] mavex: '-S b': service name specified before, can't overwrite!\n"},
        {{"/usr/bin/mavex", "-S", "", "-t", "uninstall"},
         "! .*\\] mavex: '-S': the service name cannot be empty\n"},
        {{"/usr/bin/mavex", "-S", "", "-S", "b"}, "! .*\\] mavex: '-S': the service name cannot be empty\n"},
        {{"/usr/bin/mavex", "--foo"}, "! .*\\] mavex: --foo: unknown command line switch\n"},
        {{"/usr/bin/mavex", "-c-x"}, "! .*\\] mavex: -c-x: unknown command line switch\n"},
        {{"/usr/bin/mavex", "-"}, "! .*\\] mavex: -: unknown command line switch\n"},
        {{"/usr/bin/mavex", "-x"}, "^/usr/bin/mavex: illegal option -- x\n$"},
        {{"/usr/bin/mavex", "-c", "-P"}, "^/usr/bin/mavex: option requires an argument -- P\n$"},
        {{"/usr/bin/mavex", "-u", "cfg"}, "^$"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args.argv()[1]);
        get_option_reset();
        options rec;
        // EXPECT_EXIT runs the parse in a child process, so the exit(1) ends only the child and
        // the table goes on with the next row.
        EXPECT_EXIT(parse_cmdline(r.args.argc(), r.args.argv(), &rec), ::testing::ExitedWithCode(1), r.err);
    }
}

TEST_F(CmdlineTest, HelpPrintsTheUsageAndEndsWithStatus1)
{
    // Both spellings print the usage and exit with status 1 even with a configuration name after
    // them.
    for (const char* word : {"--help", "-h"}) {
        get_option_reset();
        const arg_vector args{"mavex", word, "cfg"};
        // The usage text itself is checked end to end; here it is kept quiet.
        EXPECT_EXIT(
            {
                std::freopen("/dev/null", "w", stdout);
                options rec;
                parse_cmdline(args.argc(), args.argv(), &rec);
            },
            ::testing::ExitedWithCode(1), "^$");
    }
}

TEST_F(CmdlineTest, VersionLinesFollowTheVerbosity)
{
    // Level 1 prints one line with the version, a build date and time and the platform; the date
    // is matched by pattern since it changes with each build.
    testing::internal::CaptureStdout();
    print_version(1);
    const std::string one = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        one,
        "Mavex 1\\.1a-117 \\([A-Z][a-z][a-z] [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}/Linux\\)\n"))
        << one;
    testing::internal::CaptureStdout();
    // Level 2 repeats the same first line and adds the compilation flags, facilities and build
    // properties, whose last value comes from perl_version_text().
    print_version(2);
    const std::string two = testing::internal::GetCapturedStdout();
    EXPECT_EQ(two, one +
                       "Compilation flags: linux, zlib, perl, https, ntlm, amiga_4d_outbound, bwlim.\n"
                       "Facilities: fts5004 rfc2553emu\n"
                       "Build properties: time_t 64-bit, perl " +
                       perl_version_text() + "\n");
}
