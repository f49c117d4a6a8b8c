// The pages of a directory reading: a request the system refuses ends the
// process as every other shortage of memory does (the fatal log line, the
// exit handler, status 1), never by an exception that nothing catches.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "core/winlayer.h"
#include "core/xalloc.h"
#include "spool/dir_listing.h"
#include "tests/support/child_process.h"
#include "tests/support/file_text.h"

namespace {

int marker_fd = -1;

// Stands in for the daemon's exit handler: proves the at-exit path ran.
void note_exit_handler()
{
    static const char text[] = "exit handler ran";
    ssize_t n = write(marker_fd, text, sizeof text - 1);
    (void)n;
}

TEST(ReadingPages, ARequestTheSystemRefusesEndsThroughTheFatalLogLine)
{
    char tmpl[] = "/tmp/mavex-pages-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string log_path = std::string(tmpl) + "/log";
    // No address space holds this many bytes: the system refuses the pages
    // without any limit set.
    constexpr size_t huge = size_t(1) << 62;
    auto r = mavex::test_support::run_in_child(
        [&] {
            mavex::core::log_setup(1, -2, log_path.c_str(), nullptr);
            mavex::core::set_break_handlers(note_exit_handler);
            mavex::core::install_new_handler();
            // An exception must not carry the child back into the tests.
            try {
                void* volatile p = mavex::spool::reading_pages_alloc(huge);
                (void)p;
            } catch (...) {
                _exit(98);
            }
        },
        &marker_fd);
    EXPECT_TRUE(WIFEXITED(r.status)) << "status " << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.output, "exit handler ran");
    const std::string log = mavex::test_support::read_file(log_path);
    EXPECT_NE(log.find("] Not enough memory (failed to allocate " + std::to_string(huge) + " byte(s))\n"),
              std::string::npos)
        << log;
    std::remove(log_path.c_str());
    rmdir(tmpl);
}

}  // namespace
