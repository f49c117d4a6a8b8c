// Flow lists: reading their lines, marking them after confirmation, and the
// actions applied to the files they name.
#include "spool/flow_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

#include "core/clock.h"
#include "tests/spool/flow_list_fixture.h"

using namespace mavex;
using namespace mavex::spool;
using spool_test::read_file;
using spool_test::write_file;
namespace fs = std::filesystem;

namespace {

struct FlowList : spool_test::FlowListFixture {
    std::string list;
    void SetUp() override
    {
        FlowListFixture::SetUp();
        list = at("outbound/139c0002.flo");
    }
    // The lines read from a list of that text written age seconds ago.
    std::vector<std::pair<std::string, char>> usable_lines(const std::string& text, int age_seconds = 60)
    {
        write_file(list, text);
        if (age_seconds > 0) age(list, age_seconds);
        return lines_of_list();
    }
    std::vector<std::pair<std::string, char>> lines_of_list()
    {
        FILE* f = fopen(list.c_str(), "rb");
        std::vector<std::pair<std::string, char>> got;
        char path[flo_line_max + 1];
        char action;
        for (int r; (r = read_flo_line(path, &action, f)) != FLO_END;)
            got.emplace_back(r == FLO_TOO_LONG ? "(too long)" : path, action);
        fclose(f);
        return got;
    }
    // One session's sending from the list: every line read is sent and
    // confirmed, then the end of the list is reached.
    void send_list()
    {
        for (const auto& [path, action] : lines_of_list()) confirmed(path, action);
        remove_from_spool(flow(), list.c_str(), nullptr, 0);
    }
    void confirmed(const std::string& line_path, char action)
    {
        remove_from_spool(flow(), list.c_str(), line_path.c_str(), action);
    }
};

TEST_F(FlowList, LinesGiveTheirPathAndActionAndMarkedOrEmptyLinesAreSkipped)
{
    std::string text =
        "~/done/one\r\n\r\n   \r\n^/x/del.bin\r\n#/x/trunc.txt  \t\r\n/x/plain name.dat\n~\n#\n/last";
    std::vector<std::pair<std::string, char>> want = {
        {"/x/del.bin", 'd'}, {"/x/trunc.txt", 't'}, {"/x/plain name.dat", 0}, {"/last", 0}};
    EXPECT_EQ(usable_lines(text), want);
}

TEST_F(FlowList, ALineLongerThan259CharactersIsReportedWholeNotReadAsSeveralPaths)
{
    std::string longest = "/" + std::string(258, 'p');  // 259 characters: still a path
    std::string too_long = "/" + std::string(300, 'q');
    auto got = usable_lines(too_long + "\n" + longest + "\n/after\n");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, "(too long)");
    EXPECT_EQ(got[1].first, longest);
    EXPECT_EQ(got[2].first, "/after");
}

TEST_F(FlowList, AfterAllThreeFilesAreConfirmedTheListIsGoneAndEachActionWasApplied)
{
    std::string del = at("files/del.bin"), trunc = at("files/trunc.txt"), keep = at("files/keep.dat");
    for (const std::string& p : {del, trunc, keep}) write_file(p, "contents of " + p);
    write_file(list, "^" + del + "\r\n#" + trunc + "\r\n" + keep + "\r\n");
    confirmed(del, 'd');
    EXPECT_FALSE(fs::exists(del));
    EXPECT_EQ(read_file(list), "~" + del + "\r\n#" + trunc + "\r\n" + keep + "\r\n");
    confirmed(trunc, 't');
    EXPECT_EQ(fs::file_size(trunc), 0u);
    EXPECT_EQ(read_file(list), "~" + del + "\r\n~" + trunc + "\r\n" + keep + "\r\n");
    EXPECT_TRUE(fs::exists(list));
    confirmed(keep, 0);
    EXPECT_EQ(read_file(keep), "contents of " + keep);
    EXPECT_FALSE(fs::exists(list)) << "a list whose lines are all marked is deleted";
}

TEST_F(FlowList, EveryLineNamingTheConfirmedFileIsMarkedAndOthersStay)
{
    std::string f = at("files/twice.bin"), other = at("files/other.bin");
    write_file(f, "x");
    write_file(other, "y");
    write_file(list, "^" + f + "\n" + other + "\n" + f + "\n");
    confirmed(f, 'd');
    // The first character is overwritten in place, "^" or not.
    EXPECT_EQ(read_file(list), "~" + f + "\n" + other + "\n~" + f.substr(1) + "\n");
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(FlowList, AListThatCannotBeOpenedLeavesTheFileAsItIs)
{
    std::string f = at("files/stays.bin");
    write_file(f, "data");
    remove_from_spool(flow(), at("outbound/missing.flo").c_str(), f.c_str(), 'd');
    EXPECT_TRUE(fs::exists(f));
    EXPECT_TRUE(logged("remove_from_spool: " + at("outbound/missing.flo")));
}

TEST_F(FlowList, AFileOutsideAnyListGetsItsActionDirectly)
{
    std::string pkt = at("outbound/139c0002.out"), req = at("outbound/139c0002.req");
    write_file(pkt, "packet");
    write_file(req, "request");
    remove_from_spool(flow(), "", pkt.c_str(), 'd');
    remove_from_spool(flow(), "", req.c_str(), 's');
    EXPECT_FALSE(fs::exists(pkt));
    EXPECT_TRUE(fs::exists(req)) << "'s' waits for the end of a successful session";
    ASSERT_EQ(s.after_success.size(), 1u);
    EXPECT_EQ(s.after_success[0], req);
}

TEST_F(FlowList, ALineIsMarkedUnmappedWhileTheMappedFileGetsTheAction)
{
    cfg.ftrans_pairs.push_back({"C:\\FIDO\\OUT\\", at("files") + "/"});
    std::string line = "C:\\FIDO\\OUT\\BUNDLE.SU0";
    std::string real = at("files/BUNDLE.SU0");
    write_file(real, "bundle");
    std::optional<std::string> mapped = ftrans_map("c:\\fido\\out\\BUNDLE.SU0", cfg.ftrans_pairs);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, real) << "pairs match without regard to case";
    write_file(list, "#" + line + "\r\n");
    confirmed(line, 't');
    EXPECT_EQ(fs::file_size(real), 0u);
    EXPECT_FALSE(fs::exists(list));
    EXPECT_FALSE(ftrans_map("x", {}).has_value());
}

TEST_F(FlowList, AFileThatCannotBeDeletedGoesOnTheNotToSendList)
{
    std::string dir = at("files/a-directory");
    fs::create_directories(dir);
    sent_file_action(flow(), dir.c_str(), 'd');
    ASSERT_EQ(s.nosend_list.size(), 1u);
    EXPECT_EQ(s.nosend_list[0], dir);
    EXPECT_TRUE(on_nosend_list(s.nosend_list, dir.c_str()));
    EXPECT_TRUE(logged("adding file `" + dir + "' to not-to-send list"));
}

TEST_F(FlowList, MarksMadeWhileTheListIsBeingReadAreSeenByTheReader)
{
    std::string f = at("files/dup.bin");
    write_file(f, "x");
    write_file(list, f + "\n" + f + "\n");
    s.reading.reset(fopen(list.c_str(), "r+b"));
    s.reading_path = list;
    char path[flo_line_max + 1];
    char action;
    ASSERT_EQ(read_flo_line(path, &action, s.reading.get()), 1);
    confirmed(f, 0);
    EXPECT_EQ(read_flo_line(path, &action, s.reading.get()), 0) << "the second line was marked meanwhile";
    EXPECT_TRUE(fs::exists(list)) << "the open list is deleted only when its end is reached";
}

// A tosser that writes a line and its line feed separately leaves, for a
// moment, a last line without one: "^.../0000abcd" of "0000abcd.pkt". It
// counts only once the list has been left alone for a few seconds, as the
// last line of a hand-written list without a final line feed does.
TEST_F(FlowList, ALastLineWithoutItsLineFeedCountsOnlyOnceTheListHasSettled)
{
    std::string too_long = "/" + std::string(300, 'q');
    const struct {
        const char* how;
        std::string text;
        int age_seconds;  // 0: just written
        std::vector<std::pair<std::string, char>> want;
    } cases[] = {
        {"just written, last line unfinished", "^/x/a\n^/x/b", 0, {{"/x/a", 'd'}}},
        {"the same list settled", "^/x/a\n^/x/b", 60, {{"/x/a", 'd'}, {"/x/b", 'd'}}},
        {"written a moment ago", "^/x/a\n^/x/b", 2, {{"/x/a", 'd'}}},
        {"just written, every line ended", "^/x/a\n^/x/b\r\n", 0, {{"/x/a", 'd'}, {"/x/b", 'd'}}},
        {"just written, its only line unfinished", "#/x/b", 0, {}},
        {"just written, the last line marked", "/x/a\n~/x/b", 0, {{"/x/a", 0}}},
        {"just written, a too long line unfinished", "/x/a\n" + too_long, 0, {{"/x/a", 0}}},
        {"settled, a too long last line", "/x/a\n" + too_long, 60, {{"/x/a", 0}, {"(too long)", 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(usable_lines(c.text, c.age_seconds), c.want) << c.how;
}

TEST_F(FlowList, AnUnfinishedLastLineIsReadOnceItsLineFeedCameAlsoFromTheSameStream)
{
    write_file(list, "^/x/a\n^/x/0000abcd");
    FILE* f = fopen(list.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char path[flo_line_max + 1];
    char action;
    int64_t start = -1;
    ASSERT_EQ(read_flo_line(path, &action, f), FLO_PATH);
    EXPECT_EQ(read_flo_line(path, &action, f), FLO_END);
    std::ofstream(list, std::ios::app) << ".pkt\n";
    ASSERT_EQ(read_flo_line(path, &action, f, &start), FLO_PATH);
    EXPECT_STREQ(path, "/x/0000abcd.pkt");
    EXPECT_EQ(start, 6);
    EXPECT_EQ(read_flo_line(path, &action, f), FLO_END);
    fclose(f);
}

// The file "0000abcd" beside the packet "0000abcd.pkt" whose line the
// tosser is still writing: the unrelated file is neither sent nor
// deleted, and the packet goes in the session after its line is ended.
TEST_F(FlowList, AFileNamedByAHalfWrittenLineIsNotSentAndThePacketsLineIsNotLost)
{
    std::string first = at("files/first.pkt"), stray = at("files/0000abcd"), pkt = stray + ".pkt";
    for (const std::string& p : {first, stray, pkt}) write_file(p, "data of " + p);
    write_file(list, "^" + first + "\n^" + stray);
    send_list();
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(read_file(stray), "data of " + stray) << "sent and deleted though no line names it";
    EXPECT_EQ(read_file(list), "~" + first + "\n^" + stray) << "the unfinished line is left as it is";
    std::ofstream(list, std::ios::app) << ".pkt\n";
    send_list();
    EXPECT_FALSE(fs::exists(pkt)) << "the packet was not sent";
    EXPECT_FALSE(fs::exists(list));
    EXPECT_TRUE(fs::exists(stray));
}

TEST_F(FlowList, ConfirmingAFileNeverMarksAnUnfinishedLastLineThatNamesItForNow)
{
    std::string stray = at("files/0000abcd");
    write_file(stray, "x");
    write_file(list, "^" + stray + "\n^" + stray);
    confirmed(stray, 'd');
    EXPECT_EQ(read_file(list), "~" + stray + "\n^" + stray);
    remove_from_spool(flow(), list.c_str(), nullptr, 0);
    ASSERT_TRUE(fs::exists(list)) << "a list ending in an unfinished line is kept";
    std::ofstream(list, std::ios::app) << ".pkt\n";
    EXPECT_EQ(lines_of_list(), (std::vector<std::pair<std::string, char>>{{stray + ".pkt", 'd'}}));
}

// A settled last line is sent; the tosser ends it (".pkt\n") before the
// file is confirmed: the line no longer names the sent file and is not
// marked, so the packet goes later.
TEST_F(FlowList, ALastLineFinishedBetweenItsReadingAndTheConfirmationIsNotMarked)
{
    std::string stray = at("files/0000abcd"), pkt = stray + ".pkt";
    for (const std::string& p : {stray, pkt}) write_file(p, "data");
    write_file(list, "^" + stray);
    age(list, 60);
    ASSERT_EQ(lines_of_list(), (std::vector<std::pair<std::string, char>>{{stray, 'd'}}));
    std::ofstream(list, std::ios::app) << ".pkt\n";
    confirmed(stray, 'd');
    EXPECT_FALSE(fs::exists(stray)) << "the file sent gets its action";
    EXPECT_EQ(read_file(list), "^" + pkt + "\n");
    send_list();
    EXPECT_FALSE(fs::exists(pkt));
    EXPECT_FALSE(fs::exists(list));
}

// Our own marks are no change of the list: its last line, without a line
// feed, is still sent in the same session.
TEST_F(FlowList, AHandWrittenListWithoutAFinalLineFeedIsSentWholeInOneSession)
{
    std::string a = at("files/a"), b = at("files/b");
    for (const std::string& p : {a, b}) write_file(p, "data");
    std::string too_long = "/" + std::string(300, 'q');
    write_file(list, a + "\n" + too_long + "\n" + b);
    age(list, 60);
    s.reading.reset(fopen(list.c_str(), "r+b"));
    s.reading_path = list;
    char path[flo_line_max + 1];
    char action;
    int64_t start = 0;
    ASSERT_EQ(read_flo_line(path, &action, s.reading.get()), FLO_PATH);
    confirmed(a, 0);
    ASSERT_EQ(read_flo_line(path, &action, s.reading.get(), &start), FLO_TOO_LONG);
    mark_flo_line_at(s.reading.get(), list.c_str(), start);
    ASSERT_EQ(read_flo_line(path, &action, s.reading.get()), FLO_PATH) << "the last line waits again";
    EXPECT_EQ(path, b);
    confirmed(b, 0);
    s.reading.reset();
    remove_from_spool(flow(), list.c_str(), nullptr, 0);
    EXPECT_FALSE(fs::exists(list)) << "every line is marked: the list goes";
}

// The program's clock, which judges whether a list has settled.
core::time64 scripted_now = 0;

core::clock_reading scripted_reading()
{
    core::clock_reading r{};
    r.utc.tv_sec = std::time_t(scripted_now);
    r.runtime = scripted_now;
    return r;
}

struct FlowListOnTheClock : FlowList {
    void SetUp() override
    {
        FlowList::SetUp();
        core::set_clock_source(scripted_reading);
    }
    void TearDown() override
    {
        core::set_clock_source(nullptr);
        FlowList::TearDown();
    }
    // The list "<first>\n^<files/b>" written 3 s ago, open as the session
    // reads it, the clock at the time of reading.
    struct timespec write_list_read_3s_later(const std::string& first)
    {
        write_file(at("files/b"), "data");
        write_file(list, first + "\n^" + at("files/b"));
        const struct timespec written = {time(nullptr) - 3, 123456789};
        set_exact_mtime(list, written);
        scripted_now = written.tv_sec + 3;
        s.reading.reset(fopen(list.c_str(), "r+b"));
        s.reading_path = list;
        return written;
    }
    int next_line(std::string* path)
    {
        char buf[flo_line_max + 1] = "";
        char action;
        int got = read_flo_line(buf, &action, s.reading.get(), &start);
        *path = buf;
        return got;
    }
    int64_t start = -1;
};

// The last line of a list still being written waits until the list has
// been left alone; a mark of ours in it is no write of the tosser's, so
// that line counts from the tosser's write, not from the mark.
TEST_F(FlowListOnTheClock, AMarkInAListNotYetSettledLeavesItsTimeSoItsLastLineCountsFromTheWrite)
{
    const std::string a = at("files/a"), too_long = "/" + std::string(300, 'q');
    const struct {
        const char* how;
        std::string first;
        int read_as;  // FLO_PATH: sent and confirmed; FLO_TOO_LONG: marked as it is read
    } cases[] = {
        {"a confirmed", "^" + a, FLO_PATH},
        {"a line too long marked", too_long, FLO_TOO_LONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        write_file(a, "data");
        const struct timespec written = write_list_read_3s_later(c.first);
        std::string path;
        ASSERT_EQ(next_line(&path), c.read_as);
        if (c.read_as == FLO_PATH)
            confirmed(a, 'd');
        else
            mark_flo_line_at(s.reading.get(), list.c_str(), start);
        ASSERT_EQ(read_file(list), "~" + c.first.substr(1) + "\n^" + at("files/b"));
        const struct timespec after = mtime_of(list);
        EXPECT_EQ(after.tv_sec, written.tv_sec) << "the list took the time of the mark";
        EXPECT_EQ(after.tv_nsec, written.tv_nsec);
        scripted_now = written.tv_sec + 5;
        EXPECT_EQ(next_line(&path), FLO_END) << "five whole seconds after the write";
        scripted_now = written.tv_sec + 6;
        EXPECT_EQ(next_line(&path), FLO_PATH) << "six whole seconds after the write";
        EXPECT_EQ(path, at("files/b"));
        s.reading.reset();
    }
}

// The tosser ends the last line between our reading of the list and the
// mark: that write is a change, and the list keeps its time, not the one
// before.
TEST_F(FlowListOnTheClock, AListWrittenBetweenItsReadingAndTheMarkKeepsTheTimeOfThatWrite)
{
    const std::string a = at("files/a");
    write_file(a, "data");
    const struct timespec written = write_list_read_3s_later("^" + a);
    std::string path;
    ASSERT_EQ(next_line(&path), FLO_PATH);
    std::ofstream(list, std::ios::app) << "\n";
    const struct timespec ended = mtime_of(list);
    ASSERT_NE(ended.tv_sec, written.tv_sec);
    confirmed(a, 'd');
    const struct timespec after = mtime_of(list);
    EXPECT_NE(after.tv_sec, written.tv_sec) << "the list went back to its time before the tosser's write";
    EXPECT_EQ(after.tv_sec, ended.tv_sec) << "the list took the time of the mark";
    EXPECT_EQ(after.tv_nsec, ended.tv_nsec);
    ASSERT_EQ(next_line(&path), FLO_PATH) << "an ended line needs no wait";
    EXPECT_EQ(path, at("files/b"));
}

}  // namespace
