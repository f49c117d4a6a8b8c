// Reading a configuration or password file that never ends a line: a
// device such as /dev/zero, or a large file without any line end. The
// reading stops just past the line limit with "line too long" instead of
// reading for ever. Each reading runs in a child process, so a reading
// that never ends fails the test instead of hanging it.
#include <unistd.h>

#include <string>

#include "tests/core/config_test_fixture.h"
#include "tests/support/child_process.h"

namespace mavex::core {
namespace {

using limits = testing::config_fixture;
using test_support::run_in_child;

const char* const too_long = "line too long (more than 1024 characters)";

// Runs `read` in a child; returns "<result>|<header>|<error>" as it saw them.
std::string in_child(limits& t, const std::function<int()>& read)
{
    int fd = -1;
    test_support::child_result r = run_in_child(
        [&] {
            const int rc = read();
            std::string out = std::to_string(rc) + "|" + t.last_header() + "|" + t.last_error();
            ssize_t n = write(fd, out.data(), out.size());
            _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
        },
        &fd);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status;
    return r.output;
}

TEST_F(limits, include_of_a_file_without_line_ends_stops_with_line_too_long)
{
    const std::string blob = write("blob", std::string(1 << 20, 'x'));
    for (const std::string& target : {std::string("/dev/zero"), blob}) {
        std::string seen = in_child(*this, [&] { return read_text("include " + target + "\n"); });
        EXPECT_EQ(seen, "0|" + target + ": line 1: error in configuration files\n|" + too_long) << target;
    }
}

TEST_F(limits, password_file_without_line_ends_stops_with_line_too_long)
{
    const std::string blob = write("blob", std::string(1 << 20, ' '));
    for (const std::string& target : {std::string("/dev/zero"), blob}) {
        std::string seen = in_child(*this, [&] {
            config_record* rec = load(base_config() + "passwords " + target + "\n");
            if (rec) config_release(rec, 0);
            return rec != nullptr ? 1 : 0;
        });
        EXPECT_EQ(seen, "0|" + target + ": line 1: error in configuration files\n|" + too_long) << target;
    }
}

}  // namespace
}  // namespace mavex::core
