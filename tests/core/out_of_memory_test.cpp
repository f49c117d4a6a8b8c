// Running out of memory, by a guarded allocation or by operator new, ends
// the process through the logger's fatal path: one log line, the exit
// handler, status 1 (never an abort that skips the clean-up). Each case runs
// in a child process whose address space is limited.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/winlayer.h"
#include "core/xalloc.h"
#include "tests/support/child_process.h"
#include "tests/support/file_text.h"

namespace mavex::core {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;  // the sanitizers' allocators own failed requests
#else
constexpr bool sanitized = false;
#endif

constexpr size_t big = size_t(1) << 30;

int marker_fd = -1;

// Stands in for the daemon's exit handler: proves the at-exit path ran.
void note_exit_handler()
{
    static const char text[] = "exit handler ran";
    ssize_t n = write(marker_fd, text, sizeof text - 1);
    (void)n;
}

// The current address space plus a margin: room for the logger and the
// exit handler, none for the big request.
void limit_address_space()
{
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    rlim_t now = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
    rlimit lim{now + (rlim_t(256) << 20), now + (rlim_t(256) << 20)};
    setrlimit(RLIMIT_AS, &lim);
}

class OutOfMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/mavex-oom-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_path_ = dir_ + "/log";
    }
    void TearDown() override
    {
        std::remove(log_path_.c_str());
        rmdir(dir_.c_str());
    }

    // Runs `fail` in a child set up as the daemon is: logger to a file,
    // exit handler registered, the new-handler installed.
    test_support::child_result run(const std::function<void()>& fail, bool limited)
    {
        return test_support::run_in_child(
            [&] {
                log_setup(1, -2, log_path_.c_str(), nullptr);
                set_break_handlers(note_exit_handler);
                install_new_handler();
                if (limited) limit_address_space();
                fail();
            },
            &marker_fd);
    }

    void expect_fatal_end(const test_support::child_result& r, const std::string& line)
    {
        EXPECT_TRUE(WIFEXITED(r.status)) << "status " << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), 1);
        EXPECT_EQ(r.output, "exit handler ran");
        std::string log = test_support::read_file(log_path_);
        EXPECT_NE(log.find("! "), std::string::npos) << log;
        EXPECT_NE(log.find("] " + line + "\n"), std::string::npos) << log;
    }

    std::string dir_;
    std::string log_path_;
};

char* volatile kept = nullptr;  // keeps the compiler from dropping a request

TEST_F(OutOfMemory, TheNewHandlerEndsThroughTheFatalLogLine)
{
    auto r = run([] { std::get_new_handler()(); }, false);
    expect_fatal_end(r, "Not enough memory (operator new failed)");
}

TEST_F(OutOfMemory, ARealFailedRequestEndsThroughTheFatalLogLine)
{
    if (sanitized) GTEST_SKIP() << "sanitized build: its allocator reports a failed request itself";
    const struct {
        const char* what;
        std::function<void()> request;
        std::string line;
    } cases[] = {
        {"operator new", [] { kept = new char[big]; }, "Not enough memory (operator new failed)"},
        {"a container",
         [] {
             std::vector<char> v(big);
             kept = v.data();
         },
         "Not enough memory (operator new failed)"},
        {"xalloc", [] { kept = static_cast<char*>(xalloc(big)); },
         "Not enough memory (failed to allocate " + std::to_string(big) + " byte(s))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(log_path_.c_str());
        expect_fatal_end(run(c.request, true), c.line);
    }
}

}  // namespace
}  // namespace mavex::core
