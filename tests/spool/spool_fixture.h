// Shared fixture of the spool tests: a temporary outbound, a configuration
// record with the domain "fidonet" (outbound <tmp>/outbound, default zone 2),
// nodes added on demand, file helpers and a capture of the log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/ftnaddr.h"
#include "core/nodes.h"
#include "tests/support/file_text.h"

namespace spool_test {

using mavex::core::config_record;
using mavex::core::ftn_addr;
using mavex::core::ftn_node;

// "2:5020/1.7@fidonet" style text to an address (domain defaults to fidonet).
ftn_addr addr(const char* text);

using mavex::test_support::read_file;
void write_file(const std::string& path, const std::string& data);
bool exists(const std::string& path);
bool is_dir(const std::string& path);
void set_mtime(const std::string& path, int64_t t);
void make_dirs(const std::string& dir);
// The text of a busy flag left by a mailer that has ended: the pid of a
// child process that has exited and been reaped, and a line feed.
std::string dead_holder_text();
// Every file below dir, relative and sorted (directories end with "/").
std::vector<std::string> tree(const std::string& dir);

class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A node line: address, host list (nullptr keeps none), password.
    ftn_node* add_node(const char* address, const char* hosts = "*", const char* pwd = nullptr);
    ftn_node* add_node(const char* address, const mavex::core::node_values& values);
    ftn_node* node(const char* address);
    // A second domain (e.g. "othernet" with its own outbound).
    void add_domain(const char* name, const char* dir, int defzone);
    void add_share(const char* shared, std::vector<const char*> members);

    // Path below the outbound's parent directory.
    std::string at(const std::string& rel) const { return root + "/" + rel; }

    bool logged(const std::string& text) const;
    bool logged_at(int level, const std::string& text) const;
    std::string log_text() const;

    std::string root;  // temporary directory, the domain's `path`
    std::unique_ptr<config_record> cfg;
    std::vector<std::pair<int, std::string>> lines;
    std::mutex lines_lock;  // tests with threads log from each
};

// The time the hold clock of a FixedClockTest reads: 2027/01/15 08:00:00 UTC.
constexpr int64_t fixed_now = 1800000000;

// A spool test whose hold times are judged at fixed_now.
class FixedClockTest : public SpoolTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace spool_test
