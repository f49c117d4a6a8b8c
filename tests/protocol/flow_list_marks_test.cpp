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
#include <set>
#include <sstream>
#include <thread>

#include "protocol/flow_list.h"
#include "tests/protocol/transfer_fixture.h"

using namespace mavex;
using namespace mavex::protocol;
using mavex::testing::read_file;
using mavex::testing::write_file;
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

struct FlowListMarks : mavex::testing::TransferFixture {
    std::string list;
    void SetUp() override
    {
        TransferFixture::SetUp();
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
    char path[PATH_SIZE];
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

TEST_F(FlowListMarks, LinesAppendedWhileTheListIsMarkedAndDeletedAreNeverLost)
{
    constexpr int appended = 1000;
    std::atomic<bool> done{false};
    std::thread tosser([&] {
        // Every few lines the tosser waits until the session has marked all
        // (it is about to delete the list) and appends at once: that is
        // the moment a line can go down with the list.
        for (int i = 0; i < appended; ++i) {
            append_line(list, at("files/f") + std::to_string(i));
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
            remove_from_spool(&s, list.c_str(), line.c_str(), 0, &cfg);
            EXPECT_TRUE(sent.insert(line).second) << line << " sent twice";
        }
        remove_from_spool(&s, list.c_str(), nullptr, 0, &cfg);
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

}  // namespace
