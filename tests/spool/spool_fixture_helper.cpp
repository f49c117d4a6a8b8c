// The spool tests' fixture.
#include "spool_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "spool/hold_try.h"

namespace spool_test {

namespace fs = std::filesystem;

// Forking a child that exits at once and reaping it before returning gives a pid that belonged to
// a real process but no longer names a running one, unless the system reuses it.
std::string dead_holder_text()
{
    const pid_t child = ::fork();
    // The child leaves through _exit so it runs no atexit handlers and flushes no inherited stream
    // buffers twice.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return std::to_string(child) + "\n";
}

// Parsing uses a one-entry domain list named fidonet; EXPECT_EQ records a failure naming the text
// but does not stop, so the address is returned as the parse left it.
ftn_addr addr(const char* text)
{
    mavex::core::domain_list domains(1);
    std::snprintf(domains[0].name, sizeof domains[0].name, "%s", "fidonet");
    ftn_addr a;
    EXPECT_EQ(mavex::core::ftnaddr_parse(text, &a, domains), 1) << text;
    // If the parse left the domain empty, fidonet is filled in.
    if (a.domain[0] == '\0') std::snprintf(a.domain, sizeof a.domain, "%s", "fidonet");
    return a;
}

void write_file(const std::string& path, const std::string& data)
{
    // Missing parent directories are made first, so a test can write a deep path in one call;
    // trunc replaces any earlier content.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool exists(const std::string& path)
{
    struct stat st;
    // lstat rather than stat, so a symbolic link counts as existing even when its target is gone.
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) { return fs::is_directory(path); }

void set_mtime(const std::string& path, int64_t t)
{
    struct utimbuf times = {time_t(t), time_t(t)};
    // An ASSERT in a void helper returns from this helper only; the calling test goes on after the
    // failure is recorded.
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

void make_dirs(const std::string& dir) { fs::create_directories(dir); }

std::vector<std::string> tree(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        // The trailing slash marks directories, so an empty directory still shows in the list;
        // sorting makes the result independent of iteration order.
        out.push_back(e.is_directory() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void SpoolTest::SetUp()
{
    char tmpl[] = "/tmp/mavex-spool-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; if it fails, the ASSERT ends SetUp.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    cfg = std::make_unique<config_record>();
    // root must be set first, since add_domain copies it as the domain's path.
    add_domain("fidonet", "outbound", 2);
    cfg->addrs.push_back(addr("2:5020/999"));
    lines.clear();
    mavex::core::log_setup(0, 0, nullptr, nullptr);
    // The callback holds lines_lock because threaded tests log from several threads; it captures
    // this, so TearDown must clear it before the fixture is gone.
    mavex::core::log_capture([this](int level, const std::string& text) {
        std::lock_guard<std::mutex> g(lines_lock);
        lines.emplace_back(level, text);
    });
}

void SpoolTest::TearDown()
{
    // The capture is cleared first, so no log line reaches a fixture that is being torn down.
    mavex::core::log_capture(nullptr);
    mavex::core::nodes_free(cfg.get());
    std::error_code ec;
    // Owner permissions are added back so directories a test locked down can still be removed; the
    // error_code keeps both calls from throwing.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
}

namespace {
int64_t fixed_clock() { return fixed_now; }
}  // namespace

void FixedClockTest::SetUp()
{
    SpoolTest::SetUp();
    // The clock is set after the base SetUp and cleared before the base TearDown, in reverse
    // order.
    mavex::spool::hold_set_clock(fixed_clock);
}

void FixedClockTest::TearDown()
{
    mavex::spool::hold_set_clock(nullptr);
    SpoolTest::TearDown();
}

ftn_node* SpoolTest::add_node(const char* address, const char* hosts, const char* pwd)
{
    mavex::core::node_values v;
    v.hosts = hosts;
    v.pwd = pwd;
    ftn_node* n = mavex::core::node_add(addr(address), v, cfg.get());
    // Each node added through the fixture is marked NODE_CONFIG.
    n->listed = mavex::core::NODE_CONFIG;
    return n;
}

ftn_node* SpoolTest::add_node(const char* address, const mavex::core::node_values& values)
{
    ftn_node* n = mavex::core::node_add(addr(address), values, cfg.get());
    n->listed = mavex::core::NODE_CONFIG;
    return n;
}

ftn_node* SpoolTest::node(const char* address) { return mavex::core::node_get(addr(address), cfg.get()); }

void SpoolTest::add_domain(const char* name, const char* dir, int defzone)
{
    mavex::core::ftn_domain d;
    std::snprintf(d.name, sizeof d.name, "%s", name);
    d.path = root;
    d.dir = dir;
    d.defzone = defzone;
    cfg->domains.push_back(d);
}

void SpoolTest::add_share(const char* shared, std::vector<const char*> members)
{
    mavex::core::share_entry e;
    e.addr = addr(shared);
    for (const char* m : members) e.members.push_back(addr(m));
    cfg->shares.push_back(e);
}

bool SpoolTest::logged(const std::string& text) const
{
    for (const auto& [level, line] : lines) {
        // Lines match whole and exactly, at any level.
        if (line == text) return true;
    }
    return false;
}

bool SpoolTest::logged_at(int level, const std::string& text) const
{
    for (const auto& [l, line] : lines) {
        if (l == level && line == text) return true;
    }
    return false;
}

std::string SpoolTest::log_text() const
{
    std::string out;
    // One "level: text" row per captured line, for failure messages.
    for (const auto& [level, line] : lines) out += std::to_string(level) + ": " + line + "\n";
    return out;
}

}  // namespace spool_test
