// The configuration record: checks after reading, the password file, the
// use counts and the reload with -C.
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/nodes.h"
#include "core/sync.h"
#include "tests/core/config_test_fixture.h"

namespace mavex::core {
namespace {

using record = testing::config_fixture;

// Moves a file's modification time so the reload check sees a change
// without waiting for the clock.
void set_mtime(const std::string& path, time_t t)
{
    // Sets both the access and the modification time to t.
    utimbuf times{t, t};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// The options of a command line with -q (quiet) and that many -v.
options command_line(int quiet, int verbose)
{
    // Only the quiet and verbose fields are set; every other option keeps its default.
    options rec;
    rec.quiet_flag = quiet;
    rec.verbose_flag = verbose;
    return rec;
}

// Parses text as an address, fills in the missing parts from the record's own addresses and
// domains, and asks node_get for the node. Returns nullptr when the text does not parse, and
// otherwise whatever node_get gives, which is nullptr for an address with no node.
ftn_node* find_node(config_record* rec, const char* text)
{
    ftn_addr addr;
    if (!ftnaddr_parse(text, &addr, rec->domains)) return nullptr;
    ftnaddr_complete(&addr, rec->addrs, rec->domains);
    return node_get(addr, rec);
}

TEST_F(record, a_complete_configuration_gets_its_defaults_and_one_use)
{
    // load runs every check. A record it returns starts with one use, held by the caller, who must
    // release it.
    config_record* rec = load(base_config());
    ASSERT_NE(rec, nullptr) << last_error();
    EXPECT_EQ(rec->use_count, 1);
    EXPECT_EQ(rec->timeout, 300);
    EXPECT_EQ(rec->oblksize, 4096);
    EXPECT_EQ(rec->minfree, -1);
    EXPECT_EQ(rec->hold_skipped, 3600);
    EXPECT_EQ(rec->tzoff, -1);
    EXPECT_STRNE(rec->root_domain, "");
    // With no inbound-nonsecure line it takes the inbound value. With no listen line there is one
    // listen entry, with an empty address and iport as its port.
    EXPECT_STREQ(rec->inbound_nonsecure, rec->inbound);
    ASSERT_EQ(rec->listens.size(), 1u);
    EXPECT_STREQ(rec->listens[0].addr, "");
    EXPECT_STREQ(rec->listens[0].port, rec->iport);
    config_release(rec, 0);
}

TEST_F(record, required_values_are_checked_in_order)
{
    const struct {
        const char* drop;  // the line left out of the base configuration
        const char* error;
    } cases[] = {{"sysname", "'sysname' must be defined"},
                 {"sysop", "'sysop' must be defined"},
                 {"location", "'location' must be defined"},
                 {"nodeinfo", "'nodeinfo' must be defined"},
                 {"address", "your address should be defined"}};
    for (const auto& c : cases) {
        std::string text;
        std::istringstream in(base_config());
        for (std::string line; std::getline(in, line);)
            if (line.rfind(c.drop, 0) != 0) text += line + "\n";
        EXPECT_EQ(load(text), nullptr) << c.drop;
        EXPECT_EQ(last_error(), c.error) << c.drop;
    }
    // A configuration of only nodeinfo fails on sysname first, which shows the checks run in the
    // order of the cases above.
    EXPECT_EQ(load("nodeinfo x\n"), nullptr);
    EXPECT_EQ(last_error(), "'sysname' must be defined");
}

TEST_F(record, a_check_of_the_whole_configuration_names_the_main_file_and_blames_no_line)
{
    // A valid password file: one node line and a comment.
    std::string pwfile = write("passwd", "2:5020/2 pw\n# last line of the password file\n");
    std::string no_location;
    std::istringstream in(base_config());
    for (std::string line; std::getline(in, line);)
        if (line.rfind("location", 0) != 0) no_location += line + "\n";
    // Each text ends in a valid "timeout 100" line. An error blamed on the last line read would
    // name that line, so each check must name only main.cfg.
    const struct {
        std::string text;  // the configuration; its last line is not at fault
        std::string error;
    } cases[] = {
        {no_location + "timeout 100\n", "'location' must be defined"},
        {base_config() + "passwords " + dir_ + "/nopasswd\ntimeout 100\n",
         "unable to open password file (" + dir_ + "/nopasswd)"},
        {base_config() + "node 2:5020/7 - pw f " + dir_ + "/nobox\npasswords " + pwfile + "\ntimeout 100\n",
         "Outbox for " + dir_ + "/nobox does not exist (link 2:5020/7@fidonet)"},
    };
    for (const auto& c : cases) {
        // The log is cleared for each case, so lines from an earlier case cannot satisfy this one.
        clear_lines();
        EXPECT_EQ(load(c.text), nullptr) << c.error;
        EXPECT_EQ(last_header(), dir_ + "/main.cfg: error in configuration files\n") << c.error;
        EXPECT_EQ(last_error(), c.error);
        for (const auto& l : lines()) EXPECT_EQ(l.second.find(": line "), std::string::npos) << l.second;
    }
}

TEST_F(record, command_line_verbosity_wins_over_quiet)
{
    // With -q and one -v, verbosity wins: conlog 2 and loglevel 7 from the file both become 4, and
    // printq is 1.
    use_options(command_line(1, 1));
    config_record* rec = load(base_config() + "conlog 2\nloglevel 7\n");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->conlog, 4);
    EXPECT_EQ(rec->loglevel, 4);
    EXPECT_EQ(rec->printq, 1);
    config_release(rec, 0);
    // Two -v give conlog 6.
    use_options(command_line(0, 2));
    rec = load(base_config());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->conlog, 6);
    config_release(rec, 0);
    // -q alone overrides the file's printq and conlog 3, giving 0 for both.
    use_options(command_line(1, 0));
    rec = load(base_config() + "printq\nconlog 3\n");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->conlog, 0);
    EXPECT_EQ(rec->printq, 0);
    config_release(rec, 0);
}

TEST_F(record, listen_entries_without_a_port_get_iport)
{
    config_record* rec = load(base_config() + "iport 24999\nlisten 127.0.0.1 127.0.0.2:25000\n");
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->listens.size(), 2u);
    EXPECT_STREQ(rec->listens[0].port, "24999");
    EXPECT_STREQ(rec->listens[1].port, "25000");
    config_release(rec, 0);
}

TEST_F(record, the_password_file_makes_nodes_and_is_watched_for_changes)
{
    // The "password" word is optional and its case does not matter. "sess3,pkt3" splits into the
    // session and the packet password. An address alone makes no node, and the blank and '#' lines
    // are skipped.
    std::string pwfile = write("passwd",
                               "password 2:5020/2 secret2\n"
                               "2:5020/3 sess3,pkt3\n"
                               "2:5020/4\n"
                               "\n"
                               "# 2:5020/5 commented\n"
                               "PASSWORD 2:5020/6 new6\n");
    // 2:5020/6 is already defined by a node line, so the password file's "new6" does not replace
    // it: it stays NODE_CONFIG with old6.
    config_record* rec = load(base_config() + "node 2:5020/6 host6 old6\npasswords " + pwfile + "\n");
    ASSERT_NE(rec, nullptr) << last_error();
    ftn_node* n2 = find_node(rec, "2:5020/2");
    ASSERT_NE(n2, nullptr);
    EXPECT_STREQ(n2->pwd, "secret2");
    EXPECT_EQ(n2->listed, NODE_PASSWORDS);
    ftn_node* n3 = find_node(rec, "2:5020/3");
    ASSERT_NE(n3, nullptr);
    EXPECT_STREQ(n3->pwd, "sess3");
    EXPECT_STREQ(n3->pkt_pwd, "pkt3");
    EXPECT_EQ(find_node(rec, "2:5020/4"), nullptr);
    ftn_node* n6 = find_node(rec, "2:5020/6");
    ASSERT_NE(n6, nullptr);
    EXPECT_EQ(n6->listed, NODE_CONFIG);
    EXPECT_STREQ(n6->pwd, "old6");
    // The password file follows main.cfg in config_files, so a reload check also watches it.
    ASSERT_EQ(rec->config_files.size(), 2u);
    EXPECT_EQ(rec->config_files[1].path, pwfile);
    config_release(rec, 0);
}

TEST_F(record, a_password_line_without_an_address_is_skipped_with_a_warning_naming_file_and_line)
{
    std::string pwfile = write("passwd",
                               "; links of this system, TopSecret0 kept here\n"
                               "2:5020/2 fine\n"
                               "Password list TopSecret1\n"
                               "not-an-address TopSecret2\n"
                               "2:5020/3 also-fine\n");
    config_record* rec = load(base_config() + "passwords " + pwfile + "\n");
    ASSERT_NE(rec, nullptr) << last_error();
    ASSERT_NE(find_node(rec, "2:5020/2"), nullptr);
    EXPECT_STREQ(find_node(rec, "2:5020/2")->pwd, "fine");
    ASSERT_NE(find_node(rec, "2:5020/3"), nullptr);
    EXPECT_STREQ(find_node(rec, "2:5020/3")->pwd, "also-fine");
    for (int line : {1, 3, 4}) {
        std::string warning =
            pwfile + ": line " + std::to_string(line) + ": no address in this password line, skipped";
        bool found = false;
        for (const auto& l : lines()) found = found || (l.first == LOG_ERROR && l.second == warning);
        EXPECT_TRUE(found) << warning;
    }
    // These warnings come without the LOG_PROGRESS header, so the load still succeeds.
    EXPECT_EQ(last_header(), "");  // a warning, not a configuration error
    for (const auto& l : lines()) {
        EXPECT_EQ(l.second.find("TopSecret"), std::string::npos) << l.second;
        EXPECT_EQ(l.second.find("not-an-address"), std::string::npos) << l.second;
    }
    config_release(rec, 0);
}

TEST_F(record, every_skipped_password_line_is_logged_with_its_line_number_and_none_of_its_words)
{
    // "2:5020/9x" does not parse, so it counts as no address, as does a bare "password". An
    // address with no password after it is "no password". Blank, whitespace-only and '#' lines
    // pass without a word.
    const struct {
        const char* line;
        const char* why;  // nullptr: the line makes a node, or passes in silence
    } cases[] = {
        {"2:5020/2 fine", nullptr},
        {"2:5020/9x TopSecret1", "no address"},
        {"2:5020/4", "no password"},
        {"password 2:5020/5", "no password"},
        {"TopSecret2", "no address"},
        {"password", "no address"},
        {"", nullptr},
        {"   \t", nullptr},
        {"# 2:5020/6 TopSecret3", nullptr},
        {"2:5020/3 also-fine", nullptr},
    };
    std::string text;
    for (const auto& c : cases) text += std::string(c.line) + "\n";
    std::string pwfile = write("passwd", text);
    config_record* rec = load(base_config() + "passwords " + pwfile + "\n");
    ASSERT_NE(rec, nullptr) << last_error();
    EXPECT_NE(find_node(rec, "2:5020/2"), nullptr);
    EXPECT_NE(find_node(rec, "2:5020/3"), nullptr);
    std::vector<std::string> want, got;
    // Line numbers come from each case's index plus one. got must equal want exactly, so any
    // missing, extra or reordered warning fails.
    for (size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].why)
            want.push_back(pwfile + ": line " + std::to_string(i + 1) + ": " + cases[i].why +
                           " in this password line, skipped");
    for (const auto& l : lines()) {
        if (l.second.find("password line") != std::string::npos) got.push_back(l.second);
        EXPECT_EQ(l.second.find("TopSecret"), std::string::npos) << l.second;
        EXPECT_EQ(l.second.find("2:5020/9x"), std::string::npos) << l.second;
    }
    EXPECT_EQ(got, want);
    config_release(rec, 0);
}

TEST_F(record, a_password_line_over_the_limit_is_refused_with_its_line)
{
    std::string pwfile = write("passwd", "2:5020/2 ok\n2:5020/3 " + std::string(1100, 'x') + "\n");
    EXPECT_EQ(load(base_config() + "passwords " + pwfile + "\n"), nullptr);
    EXPECT_EQ(last_header(), pwfile + ": line 2: error in configuration files\n");
    EXPECT_EQ(last_error(), "line too long (more than 1024 characters)");
}

TEST_F(record, a_missing_password_file_fails_the_reading)
{
    EXPECT_EQ(load(base_config() + "passwords " + dir_ + "/nopasswd\n"), nullptr);
    EXPECT_EQ(last_error(), "unable to open password file (" + dir_ + "/nopasswd)");
}

TEST_F(record, an_outbox_may_not_be_a_domains_outbound_however_it_is_spelt)
{
    mkdir("outbound");
    mkdir("outbound/sub");
    mkdir("link-target");
    // alias is a symlink to the domain's outbound, which base_config sets to dir_/outbound.
    std::filesystem::create_directory_symlink(dir_ + "/outbound", dir_ + "/alias");
    const struct {
        std::string obox;
        bool ok;
    } cases[] = {{dir_ + "/outbound", false},
                 {dir_ + "/./outbound/", false},
                 {dir_ + "/alias", false},
                 {dir_ + "/outbound/sub", true},
                 {dir_ + "/link-target", true}};
    for (const auto& c : cases) {
        config_record* rec = load(base_config() + "node 2:5020/7 - pw f " + c.obox + "\n");
        if (c.ok) {
            EXPECT_NE(rec, nullptr) << c.obox << ": " << last_error();
            config_release(rec, 0);
        } else {
            EXPECT_EQ(rec, nullptr) << c.obox;
            // The link's address is shown completed with its domain.
            EXPECT_EQ(last_error(), "Outbox cannot point to outbound! (link 2:5020/7@fidonet)");
        }
    }
}

TEST_F(record, boxes_of_nodes_must_exist)
{
    // A fifth word that names a missing directory is refused as the outbox.
    EXPECT_EQ(load(base_config() + "node 2:5020/7 - pw f " + dir_ + "/nobox\n"), nullptr);
    EXPECT_EQ(last_error(), "Outbox for " + dir_ + "/nobox does not exist (link 2:5020/7@fidonet)");
    // With the outbox given as "-", the missing sixth word is refused as the inbox.
    EXPECT_EQ(load(base_config() + "node 2:5020/7 - pw f - " + dir_ + "/noin\n"), nullptr);
    EXPECT_EQ(last_error(), "Inbox for " + dir_ + "/noin does not exist (link 2:5020/7@fidonet)");
}

TEST_F(record, temp_inbound_must_share_the_inbounds_partition)
{
    struct stat a, b;
    // The test needs /dev/shm on a device (st_dev) other than the temporary directory's; without
    // one it skips.
    if (stat("/dev/shm", &b) != 0 || stat(dir_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to test with";
    char tmpl[] = "/dev/shm/mavex-temp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // temp-inbound on the other device fails against inbound, which is dir_.
    EXPECT_EQ(load(base_config() + "temp-inbound " + tmpl + "\n"), nullptr);
    EXPECT_EQ(last_error(), "Inbound and temp-inbound must be in the same partition");
    std::string in = mkdir("in2");
    // Here inbound is moved onto the same device, so that check passes, but inbound-nonsecure in2
    // is still on dir_'s device and fails the second check.
    EXPECT_EQ(load(base_config() + "temp-inbound " + tmpl + "\ninbound " + tmpl + "\ninbound-nonsecure " +
                   in + "\n"),
              nullptr);
    EXPECT_EQ(last_error(), "Unsecure-inbound and temp-inbound must be in the same partition");
    rmdir(tmpl);
}

TEST_F(record, the_last_release_unloads_and_earlier_ones_log_nothing)
{
    // load gives 1 use and each config_get_current adds one, so two gets make 3;
    // config_set_current adds none. Three releases bring it to zero, and the unload message
    // appears only at the last.
    config_record* rec = load(base_config());
    ASSERT_NE(rec, nullptr);
    config_set_current(rec);
    config_record* a = config_get_current();
    config_record* b = config_get_current();
    EXPECT_EQ(a, rec);
    EXPECT_EQ(rec->use_count, 3);
    config_set_current(nullptr);
    config_release(rec, 0);
    config_release(a, 0);
    EXPECT_FALSE(logged("previous config is no longer in use, unloading"));
    config_release(b, 0);
    EXPECT_TRUE(logged("previous config is no longer in use, unloading"));
}

class reload : public record {
protected:
    // The swap and the use counts are shared with other threads here: they
    // run under a real config_lock, as in the daemon.
    void SetUp() override
    {
        record::SetUp();
        // A lock is created only when none exists, and TearDown destroys only a lock made here.
        created_lock_ = config_lock == nullptr;
        if (created_lock_) mutex_create(&config_lock);
    }

    void TearDown() override
    {
        // config_get_current adds a use, so two releases drop that one and the use the current
        // record was made current with.
        if (config_record* cur = config_get_current()) {
            config_set_current(nullptr);
            config_release(cur, 0);
            config_release(cur, 0);
        }
        record::TearDown();
        if (created_lock_) mutex_destroy(&config_lock);
    }

    bool created_lock_ = false;

    // The options of a command line with or without -C.
    void use_reload_option(int checkcfg)
    {
        options rec;
        rec.checkcfg_flag = checkcfg;
        use_options(std::move(rec));
    }

    // Loads main.cfg (which includes inc.cfg) and makes it current.
    config_record* start(const std::string& included)
    {
        // inc.cfg is config_files[1]; inc_ keeps its path for set_mtime.
        inc_ = write("inc.cfg", included);
        config_record* rec = load(base_config() + "include " + inc_ + "\n");
        EXPECT_NE(rec, nullptr) << last_error();
        config_set_current(rec);
        use_reload_option(1);
        return rec;
    }

    std::string inc_;
};

TEST_F(reload, does_nothing_without_the_option_or_a_change)
{
    config_record* rec = start("timeout 100\n");
    use_reload_option(0);
    // Without -C a changed time is ignored. With -C, a time equal to the recorded one counts as no
    // change, so nothing reloads either way.
    set_mtime(inc_, 1000000);
    EXPECT_EQ(config_check_reload(), 0);
    use_reload_option(1);
    set_mtime(inc_, rec->config_files[1].mtime);
    EXPECT_EQ(config_check_reload(), 0);
    EXPECT_FALSE(logged("Reloading configuration..."));
}

TEST_F(reload, a_changed_include_brings_in_the_new_values)
{
    config_record* old = start("timeout 100\n");
    write("inc.cfg", "timeout 200\n");
    // The time is moved 10 seconds past the recorded one, so the change is seen even when the
    // rewrite lands in the same second.
    set_mtime(inc_, old->config_files[1].mtime + 10);
    // 1 means a new record replaced the old one. The old record held only its use as current, so
    // the swap unloads it at once.
    ASSERT_EQ(config_check_reload(), 1);
    EXPECT_TRUE(logged(inc_ + " changed!"));
    EXPECT_TRUE(logged("Reloading configuration..."));
    EXPECT_TRUE(logged("previous config is no longer in use, unloading"));
    config_record* cur = config_get_current();
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->timeout, 200);
    config_release(cur, 0);
}

TEST_F(reload, an_error_keeps_the_old_configuration)
{
    config_record* old = start("timeout 100\n");
    write("inc.cfg", "timeout never\n");
    set_mtime(inc_, old->config_files[1].mtime + 10);
    EXPECT_EQ(config_check_reload(), 0);
    EXPECT_TRUE(logged("error in configuration, using old config"));
    EXPECT_EQ(last_header(), inc_ + ": line 1: error in configuration files\n");
    config_record* cur = config_get_current();
    EXPECT_EQ(cur, old);
    EXPECT_EQ(cur->timeout, 100);
    config_release(cur, 0);
    EXPECT_FALSE(logged("previous config is no longer in use, unloading"));
}

TEST_F(reload, an_unknown_file_time_is_recorded_without_reloading)
{
    config_record* rec = start("timeout 100\n");
    // A recorded time of 0 counts as unknown: the check stores the file's time and returns 0
    // without reloading.
    rec->config_files[1].mtime = 0;
    EXPECT_EQ(config_check_reload(), 0);
    EXPECT_NE(rec->config_files[1].mtime, 0);
    EXPECT_FALSE(logged("Reloading configuration..."));
}

TEST_F(reload, a_thread_holding_the_old_record_reads_it_safely_through_the_swap)
{
    // The holder takes its own use before setting phase 1, and the main thread waits for that, so
    // the swap cannot unload the old record while it is read.
    config_record* old = start("timeout 100\n");
    std::atomic<int> phase{0};
    std::atomic<long> sum{0};
    std::thread holder([&] {
        config_record* mine = config_get_current();
        phase = 1;
        // Keep reading the record, its lists and nodes while the swap runs.
        while (phase.load() < 2)
            sum += mine->timeout + static_cast<long>(mine->domains.size()) +
                   static_cast<long>(std::string(mine->sysname).size());
        EXPECT_EQ(mine->timeout, 100);
        EXPECT_STREQ(mine->sysname, "Test System");
        config_release(mine, 0);
    });
    while (phase.load() < 1) std::this_thread::yield();
    write("inc.cfg", "timeout 200\n");
    set_mtime(inc_, old->config_files[1].mtime + 10);
    ASSERT_EQ(config_check_reload(), 1);
    // The holder still has its use: nothing is unloaded yet.
    EXPECT_FALSE(logged("previous config is no longer in use, unloading"));
    // The holder keeps reading the old record for a while after the swap. Its release at the end
    // is the last use, so the unload message appears only after the join.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    phase = 2;
    holder.join();
    EXPECT_TRUE(logged("previous config is no longer in use, unloading"));
    EXPECT_GT(sum.load(), 0);
}

}  // namespace
}  // namespace mavex::core
