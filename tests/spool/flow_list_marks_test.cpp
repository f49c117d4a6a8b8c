// Flow lists shared with a tosser: lines that can never be sent are marked
// so the list can end, and lines the tosser appends while a list is marked
// and deleted are never lost.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "spool/flow_list.h"
#include "tests/spool/flow_list_fixture.h"

using namespace mavex;
using namespace mavex::spool;
using spool_test::read_file;
using spool_test::write_file;
namespace fs = std::filesystem;

namespace {

TEST(OpenErrorPasses, OnlyFailuresThatMayPassKeepAFlowListLine)
{
    const struct {
        int error;
        bool passes;
    } cases[] = {
        {EMFILE, true},        {ENFILE, true},   {ENOMEM, true},  {EIO, true},    {EINTR, true},
        {EAGAIN, true},        {ENOENT, false},  {EACCES, false}, {EPERM, false}, {ELOOP, false},
        {ENAMETOOLONG, false}, {ENOTDIR, false}, {EISDIR, false}, {ENXIO, false}, {0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(open_error_passes(c.error), c.passes) << strerror(c.error);
}

struct FlowListMarks : spool_test::FlowListFixture {
    std::string list;
    void SetUp() override
    {
        FlowListFixture::SetUp();
        list = at("outbound/139c0002.flo");
    }
};

TEST_F(FlowListMarks, ALineTooLongForAPathIsReportedOnceWithItsStartAndCanBeMarkedInPlace)
{
    std::string too_long = "^/" + std::string(300, 'q');
    std::string text = "~/sent\n" + too_long + "\r\n/after\n";
    write_file(list, text);
    FILE* f = fopen(list.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    char path[flo_line_max + 1];
    char action = 'x';
    int64_t start = -1;
    ASSERT_EQ(read_flo_line(path, &action, f, &start), FLO_TOO_LONG);
    EXPECT_EQ(start, 7);
    EXPECT_EQ(action, 0);
    EXPECT_EQ(std::string(path), too_long.substr(0, 259));
    mark_flo_line_at(f, list.c_str(), start);
    ASSERT_EQ(read_flo_line(path, &action, f, &start), FLO_PATH) << "reading goes on after the mark";
    EXPECT_STREQ(path, "/after");
    EXPECT_EQ(start, int64_t(7 + too_long.size() + 2));
    EXPECT_EQ(read_flo_line(path, &action, f), FLO_END);
    fclose(f);
    EXPECT_EQ(read_file(list), "~/sent\n~" + too_long.substr(1) + "\r\n/after\n");
}

// A tosser that locks the list to append, as a cooperating one does: when
// the list it locked is no longer the one under the name (deleted
// meanwhile), it starts over with a new list.
void append_line(const std::string& list, const std::string& line)
{
    for (;;) {
        int fd = open(list.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        struct stat locked, named;
        if (fstat(fd, &locked) == 0 && stat(list.c_str(), &named) == 0 && locked.st_ino == named.st_ino &&
            locked.st_dev == named.st_dev) {
            std::string text = line + "\n";
            ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
            close(fd);
            return;
        }
        close(fd);
    }
}

// The complete lines of the list not marked yet (none when it is gone).
std::vector<std::string> unmarked_lines(const std::string& list)
{
    std::vector<std::string> out;
    std::string text = read_file(list);  // "" when it is gone
    size_t end = text.rfind('\n');
    std::istringstream in(end == std::string::npos ? "" : text.substr(0, end + 1));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '~') out.push_back(line);
    return out;
}

// A tosser that neither locks nor holds the busy flag: it opens, appends
// and closes.
void append_line_unlocked(const std::string& list, const std::string& line)
{
    int fd = open(list.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string text = line + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

using append_fn = void (*)(const std::string& list, const std::string& line);

void appended_lines_are_never_lost(FlowListMarks& t, append_fn append)
{
    const std::string& list = t.list;
    auto at = [&](const std::string& rel) { return t.at(rel); };
    constexpr int appended = 1000;
    std::atomic<bool> done{false};
    std::thread tosser([&] {
        // Every few lines the tosser waits until the session has marked all
        // (it is about to delete the list) and appends at once: that is
        // the moment a line can go down with the list.
        for (int i = 0; i < appended; ++i) {
            append(list, at("files/f") + std::to_string(i));
            if (i % 3 != 2) continue;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!unmarked_lines(list).empty() && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        }
        done = true;
    });
    // The session's side: each line found is confirmed (marked; the list
    // goes when all are marked), then the end of the list is reached.
    std::set<std::string> sent;
    auto session = [&] {
        for (const std::string& line : unmarked_lines(list)) {
            remove_from_spool(t.flow(), list.c_str(), line.c_str(), 0);
            EXPECT_TRUE(sent.insert(line).second) << line << " sent twice";
        }
        remove_from_spool(t.flow(), list.c_str(), nullptr, 0);
    };
    while (!done) session();
    tosser.join();
    session();
    std::vector<std::string> lost;
    for (int i = 0; i < appended; ++i)
        if (!sent.count(at("files/f") + std::to_string(i))) lost.push_back(std::to_string(i));
    EXPECT_TRUE(lost.empty()) << lost.size() << " appended lines were lost, the first " << lost[0];
    EXPECT_FALSE(fs::exists(list)) << "a list whose lines are all marked is deleted";
}

TEST_F(FlowListMarks, LinesAppendedWhileTheListIsMarkedAndDeletedAreNeverLost)
{
    appended_lines_are_never_lost(*this, append_line);
}

TEST_F(FlowListMarks, LinesAppendedWithoutALockWhileTheListIsMarkedAndDeletedAreNeverLost)
{
    appended_lines_are_never_lost(*this, append_line_unlocked);
}

// What this process has read from files so far (the kernel's count).
long long bytes_read_so_far()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

TEST_F(FlowListMarks, ConfirmingAFileReadsItsLinesNotTheWholeList)
{
    constexpr int lines = 4000;
    std::string text;
    for (int i = 0; i < lines; ++i) text += "^" + at("files/long/f") + std::to_string(100000 + i) + "\r\n";
    write_file(list, text);
    auto name = [&](int i) { return at("files/long/f") + std::to_string(100000 + i); };
    remove_from_spool(flow(), list.c_str(), name(0).c_str(), 0);
    long long before = bytes_read_so_far();
    ASSERT_GE(before, 0) << "no /proc/self/io";
    constexpr int confirmed = 200;
    for (int i = 1; i <= confirmed; ++i) remove_from_spool(flow(), list.c_str(), name(i * 13).c_str(), 0);
    long long read = bytes_read_so_far() - before;
    // Reading the list once per file would be 200 times its size.
    EXPECT_LT(read, (long long)text.size()) << "bytes read for " << confirmed << " confirmations";
    std::string after = read_file(list);
    ASSERT_EQ(after.size(), text.size());
    std::string want = text;
    want[0] = '~';
    for (int i = 1; i <= confirmed; ++i) want[want.find("^" + name(i * 13) + "\r")] = '~';
    EXPECT_EQ(after, want);
}

TEST_F(FlowListMarks, AListAnotherProgramRewroteIsMarkedWhereItsLinesNowAre)
{
    std::string a = at("files/a"), b = at("files/b"), c = at("files/c"), d = at("files/d");
    const struct {
        const char* how;
        bool new_file;
        std::string text;
    } cases[] = {
        {"rewritten in place, longer", false,
         "/x/new-first-line\n" + c + "\n^" + b + "\n" + d + "\n" + b + "\n"},
        {"rewritten in place, shorter", false, "#" + b + "\n" + d + "\n"},
        {"replaced by another file", true, d + "\n\n^" + b + "\r\n" + c + "\n"},
    };
    for (const auto& k : cases) {
        std::string list = this->list + "." + std::to_string(&k - cases);
        write_file(list, a + "\n" + b + "\n" + c + "\n" + d + "\n");
        remove_from_spool(flow(), list.c_str(), a.c_str(), 0);
        ASSERT_EQ(read_file(list), "~" + a.substr(1) + "\n" + b + "\n" + c + "\n" + d + "\n");
        if (k.new_file) {
            write_file(list + ".new", k.text);
            fs::rename(list + ".new", list);
        } else {
            int fd = open(list.c_str(), O_WRONLY | O_TRUNC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, k.text.data(), k.text.size()), ssize_t(k.text.size()));
            close(fd);
        }
        remove_from_spool(flow(), list.c_str(), b.c_str(), 0);
        // Every line naming b is marked where it now is; nothing else changes.
        std::string want = k.text;
        for (size_t at = 0; (at = want.find(b, at)) != std::string::npos; at += b.size()) {
            size_t start = want.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            want[start] = '~';
        }
        EXPECT_EQ(read_file(list), want) << k.how;
    }
}

TEST_F(FlowListMarks, LinesAppendedAfterTheListWasReadAreMarkedAndTheListEndsWhenAllAre)
{
    std::string a = at("files/a"), b = at("files/b"), c = at("files/c");
    write_file(list, a + "\n" + b + "\n");
    remove_from_spool(flow(), list.c_str(), a.c_str(), 0);
    // The tosser appends a line naming b again and one still without its end.
    std::ofstream(list, std::ios::app) << "^" << b << "\n#" << c;
    remove_from_spool(flow(), list.c_str(), b.c_str(), 0);
    EXPECT_EQ(read_file(list), "~" + a.substr(1) + "\n~" + b.substr(1) + "\n~" + b + "\n#" + c);
    // The last line may still be being written: it is marked only once the
    // list has been left alone for a while.
    remove_from_spool(flow(), list.c_str(), c.c_str(), 0);
    EXPECT_EQ(read_file(list), "~" + a.substr(1) + "\n~" + b.substr(1) + "\n~" + b + "\n#" + c);
    age(list, 60);
    remove_from_spool(flow(), list.c_str(), c.c_str(), 0);
    EXPECT_FALSE(fs::exists(list)) << "every line is marked: the list goes";
}

TEST_F(FlowListMarks, LinesATosserAppendsWithoutLockingWhileTheListIsDeletedArePutBack)
{
    write_file(list, "~/sent/one\n");
    std::string late = at("files/late") + "\n";
    std::atomic<bool> opened{false};
    std::thread tosser([&] {
        // Opened before the list goes, written after: into the deleted file.
        int fd = open(list.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        opened = true;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fs::exists(list) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(write(fd, late.data(), late.size()), ssize_t(late.size()));
        close(fd);
    });
    while (!opened) std::this_thread::yield();
    remove_from_spool(flow(), list.c_str(), nullptr, 0);
    tosser.join();
    EXPECT_EQ(read_file(list), late)
        << "the line appended to the deleted list is under the list's name again";
    EXPECT_TRUE(
        logged(list + ": " + std::to_string(late.size()) + " bytes appended while it was deleted, put back"));
}

}  // namespace
