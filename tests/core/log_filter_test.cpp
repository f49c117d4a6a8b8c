// The logger's cheap path: lines no one will see are not formatted, and
// the log file stays open between lines yet follows a rotation.
#include <gtest/gtest.h>
#include <printf.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.h"
#include "tests/support/file_text.h"

using namespace mavex::core;

namespace {

// A conversion of our own ("%W") that counts how often it is formatted.
std::atomic<int> formatted{0};

int print_counted(FILE* stream, const printf_info*, const void* const*)
{
    formatted.fetch_add(1);
    return std::fprintf(stream, "counted");
}

int counted_arginfo(const printf_info*, size_t n, int* types, int*)
{
    if (n > 0) types[0] = PA_INT;
    return 1;
}

const bool registered = register_printf_specifier('W', print_counted, counted_arginfo) == 0;

int keep_all_hook(char*, size_t, int*) { return 1; }

class LogFilter : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(registered);
        char tmpl[] = "/tmp/mavex-log-filter-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/mavex.log";
        formatted = 0;
    }
    void TearDown() override
    {
        log_set_hook(nullptr);
        log_capture(nullptr);
        log_setup(1, 1, nullptr, nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string dir_;
    std::string path_;
};

// One line "value %W" through the argument-list entry, which the
// compiler's format check (that knows no %W) does not look at.
int log_counted(int level, ...)
{
    va_list ap;
    va_start(ap, level);
    const int result = log_vmsg(level, "value %W", ap);
    va_end(ap);
    return result;
}

TEST_F(LogFilter, LinesAboveBothThresholdsAreNeverFormatted)
{
    log_setup(2, 1, path_.c_str(), nullptr);
    log_counted(LOG_DEBUG, 1);
    log_counted(LOG_BLOCK, 1);
    EXPECT_EQ(formatted.load(), 0);
    EXPECT_FALSE(log_wanted(LOG_NOTE));
    // At or below either threshold the line is formatted and written.
    log_counted(LOG_WARN, 1);
    EXPECT_EQ(formatted.load(), 1);
    log_setup(1, 4, path_.c_str(), nullptr);
    EXPECT_TRUE(log_wanted(LOG_INFO));
    EXPECT_FALSE(log_wanted(LOG_DEBUG));
    // Fatal and progress lines are always wanted.
    log_setup(-5, -5, path_.c_str(), nullptr);
    EXPECT_TRUE(log_wanted(LOG_FATAL));
    EXPECT_TRUE(log_wanted(LOG_PROGRESS));
    const std::string text = mavex::test_support::read_file(path_);
    EXPECT_NE(text.find("] value counted"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n", text.find("] value counted")), text.size() - 1) << text;
}

TEST_F(LogFilter, AHookOrACaptureSeesEveryLineSoTheLineIsFormatted)
{
    log_setup(1, 1, path_.c_str(), nullptr);
    // The hook may raise the level of any line: it must see them all.
    log_set_hook(keep_all_hook);
    EXPECT_TRUE(log_wanted(LOG_BLOCK));
    log_counted(LOG_DEBUG, 1);
    EXPECT_EQ(formatted.load(), 1);
    log_set_hook(nullptr);
    std::vector<std::string> seen;
    log_capture([&seen](int, const std::string& t) { seen.push_back(t); });
    log_counted(LOG_DEBUG, 1);
    EXPECT_EQ(formatted.load(), 2);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "value counted");
    log_capture(nullptr);
    log_counted(LOG_DEBUG, 1);
    EXPECT_EQ(formatted.load(), 2);
}

// The descriptors of this process that lead to path.
int open_descriptors_of(const std::string& path)
{
    struct stat want;
    if (::stat(path.c_str(), &want) != 0) return 0;
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) ++n;
    }
    return n;
}

TEST_F(LogFilter, FileStaysOpenBetweenLinesAndFollowsARotation)
{
    log_setup(1, -5, path_.c_str(), nullptr);
    log_msg(LOG_ERROR, "first");
    EXPECT_EQ(open_descriptors_of(path_), 1);
    log_msg(LOG_ERROR, "second");
    EXPECT_EQ(open_descriptors_of(path_), 1);
    // Moved away: the next line makes the file again under its name.
    const std::string rotated = path_ + ".1";
    ASSERT_EQ(std::rename(path_.c_str(), rotated.c_str()), 0);
    log_msg(LOG_ERROR, "third");
    // Removed: the same.
    const std::string moved = mavex::test_support::read_file(path_);
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    log_msg(LOG_ERROR, "fourth");
    const std::string old = mavex::test_support::read_file(rotated);
    EXPECT_NE(old.find("] first\n"), std::string::npos) << old;
    EXPECT_NE(old.find("] second\n"), std::string::npos) << old;
    EXPECT_EQ(old.find("third"), std::string::npos) << old;
    EXPECT_EQ(moved.rfind("? ", 0), 0u) << moved;
    EXPECT_NE(moved.find("] third\n"), std::string::npos) << moved;
    const std::string now = mavex::test_support::read_file(path_);
    EXPECT_EQ(now.rfind("? ", 0), 0u) << now;
    EXPECT_NE(now.find("] fourth\n"), std::string::npos) << now;
    EXPECT_EQ(open_descriptors_of(rotated), 0);
    // Another path: the line goes there.
    const std::string other = dir_ + "/other.log";
    log_setup(1, -5, other.c_str(), nullptr);
    log_msg(LOG_ERROR, "fifth");
    EXPECT_NE(mavex::test_support::read_file(other).find("] fifth\n"), std::string::npos);
    EXPECT_EQ(mavex::test_support::read_file(path_).find("fifth"), std::string::npos);
}

}  // namespace
