// Offers from the remote (M_FILE), the data that follows them, M_EOB, and
// the count of our unanswered M_GET requests.
#include "protocol/transfer/receive.h"

#include <gtest/gtest.h>

#include "protocol/session/reader.h"
#include "protocol/transfer/data_blocks.h"
#include "tests/protocol/transfer_fixture.h"
#include "tests/support/command_frame.h"

using namespace mavex;
using namespace mavex::protocol;
using mavex::test_support::command_frame;
using mavex::testing::data_frames;
using mavex::testing::pattern;
using mavex::testing::read_file;
using mavex::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The modification time used by most offers, and the mtime a stored file is expected to get.
constexpr int64_t T = 1600000000;

// Works through the shared TransferFixture. Its helpers handle commands, deliver raw data frames
// and inspect the queued messages.
struct Receiving : mavex::testing::TransferFixture {
    // Returns what handling the M_FILE gave. 1 keeps the session going, while 0 is what an
    // unparsable offer returns.
    int offer(const std::string& text) { return handle(M_FILE, text); }

    // An M_FILE frame as the remote writes it.
    static std::string offer_frame(const std::string& text) { return command_frame(M_FILE, text); }

    // Returns "-" when nothing of that command is queued, so that the test tables can compare
    // strings in every case.
    std::string last(int cmd) const
    {
        std::vector<std::string> q = queued(cmd);
        return q.empty() ? "-" : q.back();
    }
    // Lists the names in temp-inbound, where partial receptions are kept between sessions.
    std::vector<std::string> partials() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(at("temp-inbound"))) names.push_back(e.path().filename());
        return names;
    }
};

// The confirming M_GOT carries the name, size and time exactly as offered. The counters add the
// file once, and no partial or open stream is left behind.
TEST_F(Receiving, AnAcceptedFileIsWrittenRenamedAndConfirmedWithItsOwnWords)
{
    std::string data = pattern(10000);
    ASSERT_EQ(offer("doc.txt 10000 1600000000 0"), 1);
    EXPECT_TRUE(s.msgs.empty()) << "an accepted offer is not answered";
    EXPECT_TRUE(logged("receiving doc.txt (10000 byte(s), off 0)"));
    EXPECT_EQ(deliver(data_frames(data)), READ_GO_ON);
    EXPECT_EQ(read_file(at("inbound/doc.txt")), data);
    struct stat st;
    ASSERT_EQ(stat(at("inbound/doc.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, T);
    EXPECT_EQ(last(M_GOT), "doc.txt 10000 1600000000");
    EXPECT_EQ(s.files_rcvd, 1);
    EXPECT_EQ(s.bytes_rcvd, 10000);
    EXPECT_EQ(s.in.fp.get(), nullptr);
    EXPECT_TRUE(partials().empty());
}

TEST_F(Receiving, AnEmptyFileIsCompletedByTheEmptyDataFrame)
{
    ASSERT_EQ(offer("zero.dat 0 1600000000 0"), 1);
    // A two-byte frame carrying no data. For a file announced as zero bytes, this frame alone
    // completes the file.
    EXPECT_EQ(deliver(std::string("\x00\x00", 2)), READ_GO_ON);
    EXPECT_TRUE(fs::exists(at("inbound/zero.dat")));
    EXPECT_EQ(fs::file_size(at("inbound/zero.dat")), 0u);
    EXPECT_EQ(last(M_GOT), "zero.dat 0 1600000000");
}

TEST_F(Receiving, APartialIsResumedThroughMGetAtItsLength)
{
    std::string data = pattern(3000);
    ASSERT_EQ(offer("resume.bin 3000 1600000000 0"), 1);
    // 1000 of the 3000 bytes arrive before close_partial. That leaves the two entries checked
    // below in temp-inbound.
    deliver(data_frames(data.substr(0, 1000)));
    close_partial(&s);  // the first session ends here
    ASSERT_EQ(partials().size(), 2u);
    s.msgs.clear();
    // The same offer at offset 0 is not accepted. Because 1000 bytes are already held, it is
    // answered with M_GET at 1000, and one request is counted as open.
    ASSERT_EQ(offer("resume.bin 3000 1600000000 0"), 1);
    EXPECT_EQ(last(M_GET), "resume.bin 3000 1600000000 1000");
    EXPECT_EQ(s.pending_gets, 1);
    EXPECT_TRUE(logged("have 1000 byte(s) of resume.bin"));
    // What the remote still sends from offset 0 is dropped.
    deliver(data_frames(data.substr(0, 500)));
    // An offer at the requested offset answers the M_GET. The open count drops back to 0, and
    // reception resumes at 1000.
    ASSERT_EQ(offer("resume.bin 3000 1600000000 1000"), 1);
    EXPECT_EQ(s.pending_gets, 0);
    EXPECT_TRUE(logged("receiving resume.bin (3000 byte(s), off 1000)"));
    deliver(data_frames(data.substr(1000)));
    EXPECT_EQ(read_file(at("inbound/resume.bin")), data);
    EXPECT_EQ(last(M_GOT), "resume.bin 3000 1600000000");
}

TEST_F(Receiving, AnNrOfferIsAlwaysAnsweredWithMGetNeverAcceptedDirectly)
{
    // An offset of -1 marks the remote as NR. The answer is always an M_GET, here at 0 because
    // nothing is held yet.
    ASSERT_EQ(offer("new.bin 50 1600000000 -1"), 1);
    EXPECT_EQ(last(M_GET), "new.bin 50 1600000000 0");
    EXPECT_EQ(s.pending_gets, 1);
    EXPECT_TRUE(s.nr & NR_REMOTE_NR);
    EXPECT_TRUE(logged("remote is in NR mode"));
    ASSERT_EQ(offer("new.bin 50 1600000000 0"), 1);
    EXPECT_EQ(s.pending_gets, 0);
    deliver(data_frames(pattern(50)));
    EXPECT_EQ(read_file(at("inbound/new.bin")), pattern(50));
}

TEST_F(Receiving, TheCountOfOpenRequestsNeverDriftsBelowZeroOrAboveTheFilesAsked)
{
    // An offer at a non-zero offset that answers nothing of ours.
    ASSERT_EQ(offer("a.bin 100 1600000000 -1"), 1);  // NR remote; the partial is empty
    ASSERT_EQ(offer("a.bin 100 1600000000 0"), 1);
    ASSERT_EQ(s.pending_gets, 0);
    deliver(data_frames(pattern(40)));
    close_partial(&s);
    // This offer answers no request of ours. The count must stay at 0 rather than go negative.
    ASSERT_EQ(offer("a.bin 100 1600000000 40"), 1);  // unasked, but it fits the partial
    EXPECT_EQ(s.pending_gets, 0);
    close_partial(&s);
    // A request answered at another offset is asked again, still one request.
    ASSERT_EQ(offer("a.bin 100 1600000000 0"), 1);
    ASSERT_EQ(s.pending_gets, 1);
    // An answer at 10 does not match the 40 held. It is asked for again at 40, and the count stays
    // 1 instead of becoming 2.
    ASSERT_EQ(offer("a.bin 100 1600000000 10"), 1);
    EXPECT_EQ(s.pending_gets, 1);
    EXPECT_EQ(last(M_GET), "a.bin 100 1600000000 40");
    // The remote ends its batch without answering: the request is gone.
    ASSERT_EQ(handle(M_EOB, ""), 1);
    EXPECT_EQ(s.pending_gets, 0);
}

TEST_F(Receiving, SkipRulesDecideByMaskSizeAndLinkClass)
{
    // The rules are checked in order. tool.exe matches the exempt rule first, so the destructive
    // "*.ex?" rule never applies to it.
    cfg.skip_rules.push_back({"*.exe", core::AT_ALL, -1, 0});      // exempt
    cfg.skip_rules.push_back({"*.ex?", core::AT_ALL, 0, 1});       // destructive, any size
    cfg.skip_rules.push_back({"*.big", core::AT_ALL, 1000, 0});    // from 1000 bytes
    cfg.skip_rules.push_back({"*.uns", core::AT_UNSECURE, 0, 0});  // only on unsecure links
    const struct {
        const char* offer;
        const char* got;
        const char* skip;
    } cases[] = {
        {"tool.exe 5 1600000000 0", "-", "-"},
        {"tool.exx 5 1600000000 0", "tool.exx 5 1600000000", "-"},
        {"small.big 999 1600000000 0", "-", "-"},
        {"large.big 1000 1600000000 0", "-", "large.big 1000 1600000000"},
        {"file.uns 5 1600000000 0", "-", "-"},
    };
    for (const auto& c : cases) {
        s.msgs.clear();
        // An accepted offer leaves a reception open. It is closed so that the next case starts
        // without one.
        if (s.in.fp) close_partial(&s);
        ASSERT_EQ(offer(c.offer), 1) << c.offer;
        EXPECT_EQ(last(M_GOT), c.got) << c.offer;
        EXPECT_EQ(last(M_SKIP), c.skip) << c.offer;
    }
    EXPECT_TRUE(logged("skipping tool.exx (destructive, 5 byte(s), mask *.ex?)"));
    EXPECT_TRUE(logged("skipping large.big (non-destructive, 1000 byte(s), mask *.big)"));
}

TEST_F(Receiving, AFileAlreadyInTheInboundIsConfirmedWithoutReceivingIt)
{
    write_file(at("inbound/have.txt"), "12345", T);
    // Nothing is written to temp-inbound. The file is confirmed straight from what is in the
    // inbound.
    ASSERT_EQ(offer("have.txt 5 1600000001 0"), 1);  // times differing in the lowest bit match
    EXPECT_EQ(last(M_GOT), "have.txt 5 1600000001");
    EXPECT_TRUE(logged("already have have.txt"));
    EXPECT_TRUE(partials().empty());
}

TEST_F(Receiving, ANameTooLongForUsIsSkippedAndEchoedWhole)
{
    // A 300-character name is refused with M_SKIP echoing the whole offer, while a 254-character
    // name is still handled normally.
    std::string name(300, 'n');
    ASSERT_EQ(offer(name + " 10 1600000000 0"), 1);
    EXPECT_EQ(last(M_SKIP), name + " 10 1600000000");
    EXPECT_TRUE(partials().empty());
    std::string longest(254, 'k');
    s.msgs.clear();
    ASSERT_EQ(offer(longest + " 10 1600000000 -1"), 1);
    EXPECT_EQ(last(M_GET), longest + " 10 1600000000 0");
}

TEST_F(Receiving, AfterAPartialCannotBeOpenedEveryOfferIsSkipped)
{
    // temp_inbound points at a directory that does not exist, so the partial for the first offer
    // cannot be opened.
    snprintf(cfg.temp_inbound, sizeof cfg.temp_inbound, "%s", at("no-such-dir").c_str());
    ASSERT_EQ(offer("one.bin 10 1600000000 0"), 1);
    EXPECT_EQ(last(M_SKIP), "one.bin 10 1600000000");
    EXPECT_EQ(s.skip_all, 1);
    // Even once the directory exists, skip_all keeps every later offer skipped. Nothing is created
    // in the directory.
    fs::create_directories(at("no-such-dir"));
    ASSERT_EQ(offer("two.bin 10 1600000000 0"), 1);
    EXPECT_EQ(last(M_SKIP), "two.bin 10 1600000000");
    EXPECT_TRUE(fs::is_empty(at("no-such-dir")));
}

TEST_F(Receiving, ABlockPastTheAnnouncedSizeEndsTheSessionAndIsNotWritten)
{
    ASSERT_EQ(offer("over.bin 100 1600000000 0"), 1);
    // 60 bytes, then 41 more, make 101 against an announced 100. The second delivery ends the
    // session, and none of its bytes reach the partial.
    EXPECT_EQ(deliver(data_frames(pattern(60))), READ_GO_ON);
    EXPECT_EQ(deliver(data_frames(pattern(41))), READ_DRAIN);
    EXPECT_TRUE(logged("rcvd 1 extra bytes!"));
    close_partial(&s);
    std::string dt;
    for (const std::string& n : partials())
        if (n.size() > 3 && n.substr(n.size() - 3) == ".dt") dt = n;
    ASSERT_FALSE(dt.empty());
    EXPECT_EQ(fs::file_size(at("temp-inbound/" + dt)), 60u) << "the partial keeps only the good bytes";
}

TEST_F(Receiving, EobInTheMiddleOfAFileDeletesThePartialUnlessTheRemoteUsesNr)
{
    // The loop runs once without NR and once with it, reusing the same name. In the first pass the
    // partial is deleted, so the second pass starts fresh.
    for (bool nr : {false, true}) {
        s.nr = nr ? NR_REMOTE_NR : 0;
        ASSERT_EQ(offer("mid.bin 1000 1600000000 0"), 1);
        deliver(data_frames(pattern(500)));
        ASSERT_EQ(handle(M_EOB, ""), 1);
        EXPECT_EQ(s.in.fp.get(), nullptr);
        // In the NR pass both entries stay, so that a later offer can resume from the 500 bytes
        // already held.
        EXPECT_EQ(partials().size(), nr ? 2u : 0u) << nr;
        EXPECT_TRUE(s.eob_rcvd());
    }
    EXPECT_TRUE(logged("Remove partially received mid.bin (500 of 1000 bytes) due to remote bug"));
    EXPECT_TRUE(
        logged("Turn on the NR mode for node 2:5020/2@fidonet in config to prevent this error, please"));
}

TEST_F(Receiving, OffersThatDoNotReadEndTheSessionWithMErr)
{
    // The five offers are: a missing offset, a size that is not a number, a malformed offset, a
    // negative size, and a size too large to hold. Each one returns 0 and queues the same M_ERR.
    for (const char* bad : {"name 10 1600000000", "name ten 1600000000 0", "name 10 1600000000 x1",
                            "name -5 1600000000 0", "name 99999999999999999999 1600000000 0"}) {
        s.msgs.clear();
        EXPECT_EQ(offer(bad), 0) << bad;
        EXPECT_EQ(last(M_ERR), "M_FILE: cannot parse args") << bad;
    }
}

TEST_F(Receiving, SizesAbove4GiBKeepAllTheirBits)
{
    // 5000000000 is more than 2^32, so a 32-bit truncation would show up both in in.size and in
    // the log.
    ASSERT_EQ(offer("huge.iso 5000000000 1600000000 0"), 1);
    EXPECT_EQ(s.in.size, 5000000000LL);
    EXPECT_TRUE(logged("receiving huge.iso (5000000000 byte(s), off 0)"));
}

TEST_F(Receiving, InOurNdModeAConfirmedFileIsRenamedAtTheNextOffer)
{
    // With ND set, M_GOT is sent as soon as the data is complete. The move into inbound waits for
    // the next offer or for M_EOB.
    s.nd = ND_REMOTE_IN_ND_MODE;
    ASSERT_EQ(offer("first.txt 5 1600000000 0"), 1);
    deliver(data_frames("12345"));
    EXPECT_EQ(last(M_GOT), "first.txt 5 1600000000");
    EXPECT_FALSE(fs::exists(at("inbound/first.txt"))) << "kept until the next offer";
    ASSERT_EQ(offer("second.txt 3 1600000000 0"), 1);
    EXPECT_EQ(read_file(at("inbound/first.txt")), "12345");
    deliver(data_frames("abc"));
    ASSERT_EQ(handle(M_EOB, ""), 1);
    EXPECT_EQ(read_file(at("inbound/second.txt")), "abc");
}

TEST_F(Receiving, FramesAfterTheRemotesEobWaitUntilTheBatchEnded)
{
    // Two frames arrive in one write: an EOB, then a command frame carrying "SYS next".
    std::string eob("\x80\x01\x05", 3), nul = std::string("\x80\x09\x00", 3) + "SYS next";
    ASSERT_EQ(write(theirs, (eob + nul).data(), eob.size() + nul.size()), ssize_t(eob.size() + nul.size()));
    // read_step stops after the EOB. The second frame stays buffered, so remote_sysname is still
    // empty.
    ASSERT_EQ(read_step(&s), READ_GO_ON);
    EXPECT_TRUE(s.eob_rcvd());
    EXPECT_TRUE(read_pending(&s));
    EXPECT_STREQ(s.remote_sysname, "");
    // Only once the batch is open again does the next read_step process the buffered frame. That
    // step also clears eob_rcvd.
    s.batch = batch_step::open;  // the session loop ends the batch here
    ASSERT_EQ(read_step(&s), READ_GO_ON);
    EXPECT_FALSE(read_pending(&s));
    EXPECT_STREQ(s.remote_sysname, "next");
    EXPECT_FALSE(s.eob_rcvd());
}

// Everything the remote wrote at once is in the socket before the first
// read: the offers that set the limit arrive in the same read as the data
// behind them, which must pass the limiter all the same.
TEST_F(Receiving, UnderAReceiveLimitAReadStepTakesOneLimiterStepOfWhatWasRead)
{
    struct limit_case {
        const char* what;
        std::string before;  // an unlimited file sent first, or none
        const char* limited;
    };
    const limit_case cases[] = {
        {"the offer and its data in one read", "", "one.lim"},
        {"after an unlimited file in the same read", "fast.bin", "two.lim"},
    };
    // A 10240 cps rule for "*.lim" gives a limiter step of 1024 bytes, a tenth of a second's
    // worth.
    cfg.rate_rules = {{"*.lim", core::AT_ALL, 10240}};
    const std::string slow = pattern(30000, 'k'), fast = pattern(40000, 'f');
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The limiter is reset between cases, so the second case does not inherit the first case's
        // interval or counts.
        s.recv_limit = {};
        std::string wire;
        if (!c.before.empty()) wire += offer_frame(c.before + " 40000 1600000000 0") + data_frames(fast);
        wire += offer_frame(std::string(c.limited) + " 30000 1600000000 0") + data_frames(slow);
        ASSERT_EQ(write(theirs, wire.data(), wire.size()), ssize_t(wire.size()));
        // One read takes in the whole wire. The unlimited file is stored in full, while the
        // limited file gets at most one step of its data.
        ASSERT_EQ(read_step(&s), READ_GO_ON);
        if (!c.before.empty()) {
            EXPECT_EQ(read_file(at("inbound/" + c.before)), fast) << "the unlimited file is taken whole";
        }
        ASSERT_STREQ(s.in.netname, c.limited);
        EXPECT_EQ(s.recv_limit.limit, 10240u);
        const int step = rate_step_bytes(&s.recv_limit);
        EXPECT_EQ(step, 1024);
        EXPECT_LE(s.in.pos, step) << "data behind the offer passed no limiter";
        EXPECT_TRUE(read_pending(&s));
        // Each further step takes one limiter step, and the limiter counts it.
        int steps = 0;
        // Each later read_step must add between 1 and 1024 bytes to the limiter's count. The loop
        // is capped at 100 steps so that a stalled reception cannot loop forever.
        while (s.in.fp && steps++ < 100) {
            int64_t counted = s.recv_limit.bytes;
            ASSERT_EQ(read_step(&s), READ_GO_ON);
            EXPECT_GT(s.recv_limit.bytes - counted, 0);
            EXPECT_LE(s.recv_limit.bytes - counted, step);
        }
        // 30000 bytes at no more than 1024 per step need at least 29 steps.
        EXPECT_GE(steps, 30000 / step);
        EXPECT_EQ(read_file(at("inbound/" + std::string(c.limited))), slow);
        EXPECT_FALSE(read_pending(&s));
    }
}

}  // namespace
