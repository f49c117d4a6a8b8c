// The remote's answers to our files: M_GOT, M_SKIP and M_GET, and the ND
// link status they keep.
#include "protocol/transfer/confirm.h"

#include <gtest/gtest.h>

#include "protocol/transfer/sending.h"
#include "protocol/transfer/spool_link.h"
#include "spool/link_status.h"
#include "spool/queue.h"
#include "tests/protocol/transfer_fixture.h"

using namespace mavex;
using namespace mavex::protocol;
using mavex::testing::pattern;
using mavex::testing::read_file;
using mavex::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Fixture for the answers to files we send: link is the remote's address and list is the path of
// its flow list in the outbound directory.
struct Confirm : mavex::testing::TransferFixture {
    core::ftn_addr link;
    std::string list;
    void SetUp() override
    {
        TransferFixture::SetUp();
        link = addr("2:5020/2@fidonet");
        list = at("outbound/139c0002.flo");
    }
    // Queues the flow list of these lines and announces its first file.
    void start(const std::vector<std::string>& lines)
    {
        std::string text;
        for (const std::string& l : lines) text += l + "\n";
        write_file(list, text);
        // Adds the flow list to the session queue for link.
        spool::queue_add_entry(s.queue, list.c_str(), &link, 'f', 'd', 'l', &cfg);
        next();
    }
    void next()
    {
        transfer_clear(s.out);
        // Clears the current outgoing file, then calls select_next_file until a file is named or
        // nothing is left to read; the bound of 10 keeps the loop from running on if selection
        // never names a file.
        for (int i = 0; i < 10 && (!s.queue.empty() || s.flo.fp) && !s.out.netname[0]; ++i)
            select_next_file(&s, &cfg);
    }
    // Sends the current file to its end: it waits in s.sent then.
    void send_all()
    {
        // wire() empties what pump wrote, so those frames do not show up in a later check.
        pump();
        wire();
    }
    // The default mtime 1600000000 is the third word of the M_GOT and M_GET texts below; the
    // content is a pattern keyed by the name's first letter.
    std::string file(const std::string& name, size_t size, int64_t mtime = 1600000000)
    {
        std::string p = at("files/" + name);
        write_file(p, pattern(size, name[0]), mtime);
        return p;
    }
    std::string data_after(std::vector<mavex::testing::wire_frame> frames)
    {
        // Joins the bodies of the data frames, that is every frame that is not a command.
        std::string d;
        for (const auto& f : frames)
            if (!f.command) d += f.body;
        return d;
    }
};

TEST_F(Confirm, MGotOfASentFileCountsItAndOnlyThenTakesItOutOfTheSpool)
{
    std::string a = file("a.bin", 3000);
    start({"^" + a});
    send_all();
    ASSERT_EQ(s.sent.size(), 1u);
    // A file listed with "^" is still kept once all its bytes are written; only the remote's M_GOT
    // removes it.
    EXPECT_TRUE(fs::exists(a)) << "all bytes sent is not yet delivered";
    EXPECT_EQ(read_file(list), "^" + a + "\n");
    ASSERT_EQ(handle(M_GOT, "a.bin 3000 1600000000"), 1);
    EXPECT_TRUE(s.sent.empty());
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(s.files_sent, 1);
    EXPECT_EQ(s.bytes_sent, 3000);
    EXPECT_TRUE(logged("sent: " + a + " (3000, 3000.00 CPS, 2:5020/2@fidonet)"));
    // The confirmed line is marked by "~" written over its first character: here the "^".
    EXPECT_EQ(read_file(list), "~" + a + "\n");
}

TEST_F(Confirm, ARequestFileConfirmedWaitsOnTheKillListForTheEndOfTheSession)
{
    std::string req = at("outbound/139c0002.req");
    write_file(req, "request");
    // A request file removed with action 's' is not deleted at once; it goes on kill_list with its
    // path and action.
    remove_from_spool(&s, "", req.c_str(), 's', &cfg);
    EXPECT_TRUE(fs::exists(req));
    ASSERT_EQ(s.kill_list.size(), 1u);
    EXPECT_STREQ(s.kill_list[0].path, req.c_str());
    EXPECT_EQ(s.kill_list[0].action, 's');
}

TEST_F(Confirm, MGotOfAnUnknownFileOrWithMissingWordsIsHandledAsItShould)
{
    // Three words for a file never sent are accepted and do nothing; two words are refused with an
    // M_ERR.
    EXPECT_EQ(handle(M_GOT, "nothing.bin 1 2"), 1);
    EXPECT_EQ(handle(M_GOT, "nothing.bin 1"), 0);
    EXPECT_EQ(queued(M_ERR), (std::vector<std::string>{"M_GOT: cannot parse args"}));
    EXPECT_EQ(handle(M_GET, "nothing.bin 1 2"), 0);
    EXPECT_EQ(handle(M_SKIP, ""), 0);
    EXPECT_EQ(queued(M_ERR).back(), "M_SKIP: cannot parse args");
}

TEST_F(Confirm, MGotOfTheFileBeingSentStopsItAndDoesNotCountIt)
{
    std::string big = file("big.bin", 100000);
    start({"^" + big});
    // pump(4) stops before the end, so big.bin is still open when the M_GOT arrives.
    pump(4);
    ASSERT_NE(s.out.fp.get(), nullptr);
    ASSERT_EQ(handle(M_GOT, "big.bin 100000 1600000000"), 1);
    EXPECT_TRUE(logged("remote already has big.bin"));
    EXPECT_EQ(s.out.fp.get(), nullptr);
    EXPECT_FALSE(fs::exists(big));
    EXPECT_EQ(s.files_sent, 0);
    // The first wire() empties the frames written before the M_GOT, so the second one can show
    // only what was sent after it.
    wire();
    pump();
    EXPECT_TRUE(wire().empty()) << "nothing more of it is sent";
}

TEST_F(Confirm, OneMSkipDropsEveryIdenticalEntryOneMGotOnlyTheFirst)
{
    std::string a = file("same.bin", 10);
    // The same file is listed twice, so two sent records match one confirmation.
    start({a, a});
    send_all();
    next();
    send_all();
    ASSERT_EQ(s.sent.size(), 2u);
    ASSERT_EQ(handle(M_GOT, "same.bin 10 1600000000"), 1);
    EXPECT_EQ(s.sent.size(), 1u);
    // A second record of the same file: moving copies every field, and the
    // stream it would take is already closed.
    transfer_file twin(std::move(s.sent[0]));
    s.sent.push_back(std::move(twin));
    // One M_SKIP takes out both equal records, while M_GOT took only one, yet remote_skipped
    // counts just one.
    ASSERT_EQ(handle(M_SKIP, "same.bin 10 1600000000"), 1);
    EXPECT_TRUE(s.sent.empty());
    EXPECT_EQ(s.remote_skipped, 1);
}

TEST_F(Confirm, ConfirmationsInAnyOrderEachTakeTheirOwnFileOut)
{
    std::vector<std::string> files, names = {"a.bin", "b.bin", "c.bin", "d.bin"};
    for (size_t i = 0; i < names.size(); ++i) files.push_back(file(names[i], 100 + i));
    start({files[0], "^" + files[1], files[2], "#" + files[3]});
    for (size_t i = 0; i < files.size(); ++i) {
        if (i) next();
        send_all();
    }
    ASSERT_EQ(s.sent.size(), 4u);
    // got(i) is name, size 100 + i and mtime, matching the record of files[i].
    auto got = [&](size_t i) { return names[i] + " " + std::to_string(100 + i) + " 1600000000"; };
    ASSERT_EQ(handle(M_GOT, got(2).c_str()), 1);
    ASSERT_EQ(handle(M_GOT, "b.bin 100 1600000000"), 1);  // a.bin's size: no file of ours
    ASSERT_EQ(handle(M_GOT, got(3).c_str()), 1);
    std::vector<std::string> left;
    for (const transfer_file& t : s.sent) left.push_back(t.netname);
    // Only c.bin and d.bin were confirmed; the M_GOT for b.bin with a.bin's size matched nothing.
    EXPECT_EQ(left, (std::vector<std::string>{"a.bin", "b.bin"}));
    EXPECT_EQ(read_file(list),
              files[0] + "\n^" + files[1] + "\n~" + files[2].substr(1) + "\n~" + files[3] + "\n");
    // A "#" file is cut to zero bytes and kept, while the "^" file below is deleted.
    EXPECT_EQ(fs::file_size(files[3]), 0u) << "truncated once confirmed";
    ASSERT_EQ(handle(M_GOT, got(0).c_str()), 1);
    ASSERT_EQ(handle(M_GOT, got(1).c_str()), 1);
    EXPECT_TRUE(s.sent.empty());
    EXPECT_FALSE(fs::exists(files[1]));
    EXPECT_EQ(s.files_sent, 4);
}

TEST_F(Confirm, ASkippedFileStaysInTheSpoolUntouched)
{
    std::string a = file("later.bin", 10);
    start({"^" + a});
    send_all();
    ASSERT_EQ(handle(M_SKIP, "later.bin 10 1600000000"), 1);
    EXPECT_TRUE(s.sent.empty());
    EXPECT_TRUE(fs::exists(a));
    EXPECT_EQ(read_file(list), "^" + a + "\n");
    EXPECT_TRUE(logged("later.bin skipped by remote"));
}

TEST_F(Confirm, MGetOfASentFileResendsItFromTheOffsetAndParksTheInterruptedOne)
{
    std::string a = file("a.bin", 5000), b = file("b.bin", 9000, 1600000002);
    start({a, b});
    send_all();
    next();
    pump(4);  // b is on its way
    wire();
    ASSERT_STREQ(s.out.netname, "b.bin");
    // M_GET for a file already sent makes it the current file again from offset 1234; b.bin, which
    // was in progress, goes back to the sent list with its stream closed.
    ASSERT_EQ(handle(M_GET, "a.bin 5000 1600000000 1234"), 1);
    EXPECT_STREQ(s.out.netname, "a.bin");
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_STREQ(s.sent[0].netname, "b.bin");
    EXPECT_EQ(s.sent[0].fp.get(), nullptr);
    pump();
    std::vector<mavex::testing::wire_frame> frames = wire();
    std::vector<std::string> files = texts(frames, M_FILE);
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.back(), "a.bin 5000 1600000000 1234");
    // The data sent is a.bin's bytes from offset 1234 to its end.
    EXPECT_EQ(data_after(frames), read_file(a).substr(1234));
    EXPECT_TRUE(logged("sending " + a + " from 1234"));
}

TEST_F(Confirm, MGetAtTheFileSizeAnswersWithOnlyTheEmptyFrame)
{
    std::string a = file("a.bin", 700);
    start({a});
    send_all();
    // An offset equal to the size, 700, leaves no data: only the M_FILE frame and one empty data
    // frame follow.
    ASSERT_EQ(handle(M_GET, "a.bin 700 1600000000 700 NZ"), 1);
    pump();
    std::vector<mavex::testing::wire_frame> frames = wire();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].body, "a.bin 700 1600000000 700") << "NZ leaves no option text";
    EXPECT_FALSE(frames[1].command);
    EXPECT_TRUE(frames[1].body.empty());
}

TEST_F(Confirm, MGetBeyondTheEndIsRefusedAndTouchesTheFile)
{
    std::string a = file("a.bin", 700);
    start({a});
    send_all();
    // Offset 701 lies past the 700 bytes, so the M_GET is refused, and the file's mtime is moved
    // past 1600000000.
    ASSERT_EQ(handle(M_GET, "a.bin 700 1600000000 701"), 0);
    EXPECT_EQ(queued(M_ERR),
              (std::vector<std::string>{
                  "Invalid M_GET violates binkp: offset 701 after end of file, file a.bin size 700"}));
    struct stat st;
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1600000000);
}

TEST_F(Confirm, MGetOfAFileNeverOfferedEndsTheSession)
{
    EXPECT_EQ(handle(M_GET, "stranger.bin 10 1600000000 0"), 0);
    EXPECT_TRUE(logged("unexpected M_GET for stranger.bin"));
}

TEST_F(Confirm, AnNrOfferStartsItsDataOnlyAtTheRemotesMGet)
{
    s.nr = NR_ON;
    std::string a = file("a.bin", 6000);
    start({a});
    pump();
    // With NR on, the offer has offset -1 and no data follows until the remote's M_GET.
    EXPECT_EQ(texts(wire(), M_FILE), (std::vector<std::string>{"a.bin 6000 1600000000 -1"}));
    ASSERT_EQ(handle(M_GET, "a.bin 6000 1600000000 2000"), 1);
    EXPECT_NE(s.awaiting, awaited_answer::m_get);
    pump();
    std::vector<mavex::testing::wire_frame> frames = wire();
    EXPECT_EQ(texts(frames, M_FILE), (std::vector<std::string>{"a.bin 6000 1600000000 2000"}));
    EXPECT_EQ(data_after(frames), read_file(a).substr(2000));
}

TEST_F(Confirm, InNdModeTheConfirmationIsKeptAsTheLinkStatus)
{
    s.nd = ND_WE_IN_ND_MODE;
    s.nr = NR_ON;
    std::string a = file("a.bin", 10);
    start({a});
    pump();
    ASSERT_EQ(handle(M_GET, "a.bin 10 1600000000 0"), 1);
    pump();
    // In ND mode the sent data is followed by a wait for the remote's M_GOT.
    ASSERT_EQ(s.awaiting, awaited_answer::m_got);
    ASSERT_EQ(handle(M_GOT, "a.bin 10 1600000000"), 1);
    // The M_GOT text is kept as it came, in the link's status file.
    EXPECT_EQ(read_file(at("outbound/139c0002.stc")), "a.bin 10 1600000000");
    EXPECT_NE(s.awaiting, awaited_answer::m_got);
    // Clearing the status deletes the file; it returns 1 when no file is left to delete.
    EXPECT_EQ(spool::ND_set_status("", link, &cfg), 1);
    EXPECT_FALSE(fs::exists(at("outbound/139c0002.stc")));
    EXPECT_EQ(spool::ND_set_status("", link, &cfg), 1) << "clearing twice is fine";
}

TEST_F(Confirm, WithoutNdOrNrAConfirmationLeavesNoLinkStatus)
{
    std::string a = file("a.bin", 10);
    start({a});
    send_all();
    ASSERT_EQ(handle(M_GOT, "a.bin 10 1600000000"), 1);
    EXPECT_FALSE(fs::exists(at("outbound/139c0002.stc")));
}

TEST_F(Confirm, AStatusRecordAskedAtItsSizeGetsTheEmptyFrameAndWaitsForMGot)
{
    s.nd = ND_WE_IN_ND_MODE;
    s.nr = NR_ON;
    write_file(at("outbound/139c0002.stc"), "old.pkt 300 1600000000");
    // The status file is queued like a file to send, so its record is offered to the remote.
    spool::queue_add_entry(s.queue, at("outbound/139c0002.stc").c_str(), &link, 'h', 0, 's', &cfg);
    next();
    pump();
    EXPECT_EQ(texts(wire(), M_FILE), (std::vector<std::string>{"old.pkt 300 1600000000 -1"}));
    ASSERT_EQ(handle(M_GET, "old.pkt 300 1600000000 300"), 1);
    // An M_GET at the record's size, 300, asks for only the empty data frame.
    EXPECT_EQ(s.send_empty_frame, 1);
    pump();
    std::vector<mavex::testing::wire_frame> frames = wire();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].body, "old.pkt 300 1600000000 300");
    EXPECT_FALSE(frames[1].command);
    EXPECT_TRUE(frames[1].body.empty());
    EXPECT_EQ(s.awaiting, awaited_answer::m_got);
    ASSERT_EQ(handle(M_GOT, "old.pkt 300 1600000000"), 1);
    EXPECT_NE(s.awaiting, awaited_answer::m_got);
    // The M_GOT ends the wait and empties the outgoing slot.
    EXPECT_EQ(s.out.netname[0], '\0');
}

TEST_F(Confirm, AnNdStatusRecordCannotBeSkipped)
{
    s.nd = ND_WE_IN_ND_MODE;
    s.nr = NR_ON;
    write_file(at("outbound/139c0002.stc"), "old.pkt 300 1600000000");
    spool::queue_add_entry(s.queue, at("outbound/139c0002.stc").c_str(), &link, 'h', 0, 's', &cfg);
    next();
    // The status record is refused as an M_SKIP target and the session gets an M_ERR.
    EXPECT_EQ(handle(M_SKIP, "old.pkt 300 1600000000"), 0);
    EXPECT_EQ(queued(M_ERR), (std::vector<std::string>{"Cannot skip ND-status"}));
}

}  // namespace
