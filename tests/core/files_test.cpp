/*
 * Checks the file-system helpers: making directory trees, exclusive and pid-file creation, setting
 * times, deleting and truncating with log lines, deleting with retries, and splitting paths. Each
 * FilesTest case works in a fresh directory under /tmp, made in SetUp and removed with everything
 * in it in TearDown. log_lines records what the helpers log, so a case can check both the level
 * and the exact text. The retry and path cases need no directory and run as plain tests.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/log.h"
#include "tests/support/file_text.h"
#include "tests/support/log_lines.h"

using namespace mavex::core;
namespace fs = std::filesystem;

namespace {

using mavex::test_support::log_lines;
using mavex::test_support::read_file;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX in place, so tmpl then holds the new directory's name.
        char tmpl[] = "/tmp/mavex_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    static void write_file(const std::string& p, const std::string& text)
    {
        // Binary mode writes the text byte for byte, with no line-end translation.
        std::ofstream(p, std::ios::binary) << text;
    }

    std::string dir;
};

}  // namespace

TEST_F(FilesTest, MakeDirsCreatesEveryMissingParent)
{
    std::string deep = path("a/b/c");
    EXPECT_EQ(make_dirs(deep.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(deep));
    // A second call on a path that already exists still returns 0, and a trailing slash is
    // accepted.
    EXPECT_EQ(make_dirs(deep.c_str()), 0);
    std::string trailing = path("x/y/");
    EXPECT_EQ(make_dirs(trailing.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(path("x/y")));
}

TEST_F(FilesTest, MakeDirsRefusesAPathThatIsAFile)
{
    write_file(path("plain"), "x");
    // errno is cleared so the check sees the value make_dirs leaves. A regular file, whether at
    // the end of the path or in its middle, gives -1.
    errno = 0;
    EXPECT_EQ(make_dirs(path("plain").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(make_dirs(path("plain/sub").c_str()), -1);
}

TEST_F(FilesTest, MakeDirsTakesADriveNameAsPresent)
{
    // A last part ending in a colon, like a drive name, counts as present: 0 is returned and
    // nothing is created.
    EXPECT_EQ(make_dirs(path("D:").c_str()), 0);
    EXPECT_FALSE(fs::exists(path("D:")));
}

TEST_F(FilesTest, MkpathCreatesTheDirectoriesOfAFilePath)
{
    // Only the directories before the last separator are made, never the file itself. A bare name
    // or one right under the root has nothing to create and returns 0.
    EXPECT_EQ(mkpath(path("in/sub/file.pkt").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(path("in/sub")));
    EXPECT_FALSE(fs::exists(path("in/sub/file.pkt")));
    EXPECT_EQ(mkpath("file.pkt"), 0);
    EXPECT_EQ(mkpath("/file.pkt"), 0);
}

TEST_F(FilesTest, MkpathBuildsTheWholeOfALongDirectoryPart)
{
    // Each part is 200 characters, so the directory part runs past 400 characters and must be made
    // whole.
    std::string long_dir = path(std::string(200, 'd') + "/" + std::string(200, 'e'));
    EXPECT_EQ(mkpath((long_dir + "/f").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(long_dir));
}

TEST_F(FilesTest, CreateFileExclCreatesOnlyOnce)
{
    std::string p = path("flag");
    // 1 when the file is created, 0 when it already exists or its directory is missing.
    EXPECT_EQ(create_file_excl(p.c_str()), 1);
    EXPECT_EQ(create_file_excl(p.c_str()), 0);
    EXPECT_EQ(create_file_excl(path("missing/flag").c_str()), 0);
}

TEST_F(FilesTest, PidFileHoldsThePidAndALineFeed)
{
    log_lines log;
    std::string p = path("mavex.pid");
    EXPECT_EQ(create_pid_file(p.c_str(), 1), 1);
    // The file holds the decimal pid and a line feed, and success is logged at level 5.
    EXPECT_EQ(read_file(p), std::to_string(getpid()) + "\n");
    EXPECT_TRUE(log.has(5, "created " + p));
}

TEST_F(FilesTest, PidFileIsNeverWrittenOverAnExistingFile)
{
    log_lines log;
    std::string p = path("mavex.pid");
    // An existing file is left as it is, whatever pid it holds. The call returns 0 and logs the
    // system error text.
    write_file(p, "4242\n");
    EXPECT_EQ(create_pid_file(p.c_str(), 3), 0);
    EXPECT_EQ(read_file(p), "4242\n");
    EXPECT_TRUE(log.has(3, "Can't create " + p + ": File exists"));
}

TEST_F(FilesTest, TouchSetsTimesBeyond2038)
{
    std::string p = path("t");
    write_file(p, "");
    // 4102444800 is above 2147483647, the largest signed 32-bit value, so touch must carry the
    // time in 64 bits.
    const time64 when = 4102444800;  // 2100-01-01
    EXPECT_EQ(touch(p.c_str(), when), 0);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(time64(st.st_mtime), when);
    EXPECT_EQ(time64(st.st_atime), when);
    // A missing file is not created; touch returns -1.
    EXPECT_EQ(touch(path("none").c_str(), when), -1);
}

TEST_F(FilesTest, UnlinkLoggedDeletesAndLogs)
{
    log_lines log;
    std::string p = path("gone");
    write_file(p, "x");
    EXPECT_EQ(unlink_logged(p.c_str()), 0);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_TRUE(log.has(5, "unlinked `" + p + "'"));
    // A second delete of the same file fails with -1 and logs the system error at level 1.
    EXPECT_EQ(unlink_logged(p.c_str()), -1);
    EXPECT_TRUE(log.has(1, "error unlinking `" + p + "': No such file or directory"));
}

TEST_F(FilesTest, TruncateLoggedEmptiesButNeverCreates)
{
    log_lines log;
    std::string p = path("list.flo");
    write_file(p, "line\n");
    // Truncation is logged at level 4; a missing file gives -1 and is not created by the attempt.
    EXPECT_EQ(truncate_logged(p.c_str()), 0);
    EXPECT_EQ(fs::file_size(p), 0u);
    EXPECT_TRUE(log.has(4, "truncated " + p));
    std::string q = path("vanished.flo");
    EXPECT_EQ(truncate_logged(q.c_str()), -1);
    EXPECT_FALSE(fs::exists(q));
    EXPECT_TRUE(log.has(1, "cannot truncate `" + q + "': No such file or directory"));
}

TEST_F(FilesTest, UnlinkRetryDeletesAtOnceWhenItCan)
{
    log_lines log;
    std::string p = path("bsy");
    write_file(p, "1\n");
    EXPECT_EQ(unlink_retry(p.c_str()), 0);
    // A first-try success is logged at level 6, not at the level 5 of unlink_logged.
    EXPECT_TRUE(log.has(6, "unlinked `" + p + "'"));
}

TEST_F(FilesTest, UnlinkRetryGivesUpAtOnceOnAMissingFile)
{
    log_lines log;
    std::string p = path("none");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(unlink_retry(p.c_str()), -1);
    // A missing file is not retried: the call returns long before a one-second wait could pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(log.has(1, "error unlinking `" + p + "': No such file or directory"));
}

TEST(UnlinkRetry, RetriesAFileItMayNotDeleteFiveTimesASecondApart)
{
    // Files under /proc refuse deletion with EPERM, even to root.
    const char* p = "/proc/version";
    log_lines log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(unlink_retry(p), -1);
    auto took = std::chrono::steady_clock::now() - start;
    // The bounds of 3.9 to 5.5 seconds fit about four one-second waits between five attempts.
    EXPECT_GE(took, std::chrono::milliseconds(3900));
    EXPECT_LT(took, std::chrono::milliseconds(5500));
    EXPECT_TRUE(log.has(1, "error unlinking `/proc/version': Operation not permitted"));
}

TEST(PathSplitting, FindsTheLastSeparatorAndTheBaseName)
{
    struct row {
        const char* path;
        // The index of the last '/' or '\\', as the rows show both count; for
        // "/var/spool/out/0001.flo" that is the '/' at 14.
        int separator_at;  // -1: none
        const char* base;
    };
    const row rows[] = {
        {"/var/spool/out/0001.flo", 14, "0001.flo"},
        {"c:\\fido\\in\\x.pkt", 10, "x.pkt"},
        {"mixed/dir\\name", 9, "name"},
        {"c:name", -1, "name"},
        {"plain", -1, "plain"},
        {"dir/", 3, ""},
        {"", -1, ""},
    };
    for (const row& r : rows) {
        const char* sep = last_separator(r.path);
        // A null result is turned into -1 so that a missing separator compares with the rows' -1.
        EXPECT_EQ(sep ? int(sep - r.path) : -1, r.separator_at) << r.path;
        EXPECT_STREQ(base_name(r.path), r.base) << r.path;
    }
}
