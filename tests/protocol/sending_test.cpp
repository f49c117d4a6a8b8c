// Choosing and naming the files we send, their M_FILE announcements, and
// the data frames that carry them.
#include "protocol/transfer/sending.h"

#include <gtest/gtest.h>

#include <regex>

#include "protocol/received/packet_header.h"
#include "protocol/transfer/data_blocks.h"
#include "spool/queue.h"
#include "tests/protocol/transfer_fixture.h"

using namespace mavex;
using namespace mavex::protocol;
using mavex::testing::pattern;
using mavex::testing::read_file;
using mavex::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Builds a transfer_file with only its path, type and size set, lets send_name write the wire name
// for it under the given aso flag, and returns that name; type 0 and size 0 are what most rows
// use.
std::string name_of(const char* path, char type = 0, int aso = 0, int64_t size = 0)
{
    transfer_file f;
    snprintf(f.path, sizeof f.path, "%s", path);
    f.type = type;
    f.size = size;
    char name[NETNAME_SIZE];
    send_name(name, f, aso);
    return name;
}

// Rows as shown: the tail after "#" is kept with "3#" turned into "we" and "0#" into "su", while
// "7#1" and a bare "3#" stay; only the last component after '/', '\\' or a drive's ':' is kept;
// blanks and control bytes become \xNN escapes; and with aso set and size 1000 a four-part dotted
// name becomes eight hex digits with its extension, but not with aso clear or with three parts.
TEST(SendName, NamesOnTheWireFollowTheRules)
{
    const struct {
        const char* path;
        int aso;
        int64_t size;
        const char* want;
    } cases[] = {
        {"/out/a.3#7", 0, 0, "a.we7"},
        {"/out/a.3#7", 1, 0, "a.we7"},
        {"/out/BUNDLE.0#1", 0, 0, "BUNDLE.su1"},
        {"/out/x.7#1", 0, 0, "x.7#1"},
        {"/out/x.3#", 0, 0, "x.3#"},
        {"C:\\FIDO\\OUT\\NAME.TXT", 0, 0, "NAME.TXT"},
        {"D:name.txt", 0, 0, "name.txt"},
        {"/files/with blank\x01.txt", 0, 0, "with\\x20blank\\x01.txt"},
        {"/files/back\\slash", 0, 0, "slash"},
        {"/out/2.5020.1234.0.su1", 1, 1000, "ead5473a.su1"},
        {"/out/2.5020.1234.0.su1", 0, 1000, "2.5020.1234.0.su1"},
        {"/out/2.5020.1234.su1", 1, 1000, "2.5020.1234.su1"},
    };
    // The path is streamed on failure so the row that failed can be told apart.
    for (const auto& c : cases) EXPECT_EQ(name_of(c.path, 0, c.aso, c.size), c.want) << c.path;
}

// For types 'm' and 'r' the path's own name is dropped: the name is eight lowercase hex digits
// with .pkt or .req, and two calls on the same path must not give the same name.
TEST(SendName, PacketsAndRequestsGetFreshRandomNames)
{
    std::string a = name_of("/out/139c0002.out", 'm'), b = name_of("/out/139c0002.out", 'm');
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}\\.pkt"))) << a;
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::regex_match(name_of("/out/139c0002.req", 'r'), std::regex("[0-9a-f]{8}\\.req")));
}

// A 300-character name comes back cut to exactly 254 characters.
TEST(SendName, LongNamesAreCutAt254CharactersNeverInsideAnEscape)
{
    EXPECT_EQ(name_of(("/f/" + std::string(300, 'x')).c_str()).size(), 254u);
    // Thirty blanks escape to 4 characters each, so 200 + 30 * 4 = 320 exceeds 254; the 54
    // characters left after the y's hold 13 whole escapes (52), so the name is expected to end at
    // 252.
    std::string blanks = "/f/" + std::string(200, 'y') + std::string(30, ' ');
    std::string got = name_of(blanks.c_str());
    EXPECT_LE(got.size(), 254u);
    // Only the characters '\\', 'x', '2' and '0' may follow the 200 y's, so no blank is left
    // unescaped.
    EXPECT_EQ(got.substr(200).find_first_not_of("\\x20"), std::string::npos) << got;
    // A length past the y's that is a multiple of 4 proves the cut fell between escapes, not
    // inside one.
    EXPECT_EQ((got.size() - 200) % 4, 0u) << "an escape was cut: " << got;
}

// With type 's' the name is taken as given: its backslash is neither escaped again nor taken as a
// separator, unlike the "back\\slash" row above.
TEST(SendName, AStatusRecordKeepsTheNameTheRemoteConfirmed)
{
    EXPECT_EQ(name_of("my\\x20file.txt", 's'), "my\\x20file.txt");
}

// file_cmp compares f's wire name after unescaping, then its size, then its time, returning
// positive where f's value is greater: size 99 against f's 100 gives 1, 101 gives -1, time 5001
// against 5000 gives -1.
TEST(FileCmp, NamesCompareUnescapedThenSizeThenTime)
{
    transfer_file f;
    snprintf(f.netname, sizeof f.netname, "a\\x20b.txt");
    f.size = 100;
    f.mtime = 5000;
    EXPECT_EQ(file_cmp(f, "a\\x20b.txt", 100, 5000), 0);
    // Both the "\\x20" and the "\\20" escape unescape to a blank, so they match.
    EXPECT_EQ(file_cmp(f, "a\\20b.txt", 100, 5000), 0);
    EXPECT_EQ(file_cmp(f, "a\\x20b.txt", 99, 5000), 1);
    EXPECT_EQ(file_cmp(f, "a\\x20b.txt", 101, 5000), -1);
    EXPECT_EQ(file_cmp(f, "a\\x20b.txt", 100, 5001), -1);
    // An underscore is not a blank, so this name differs.
    EXPECT_NE(file_cmp(f, "a_b.txt", 100, 5000), 0);
}

// Adds the remote 2:5020/2 as the address every queued entry is for.
struct Sending : mavex::testing::TransferFixture {
    core::ftn_addr link;
    void SetUp() override
    {
        TransferFixture::SetUp();
        link = addr("2:5020/2@fidonet");
    }
    // The flavour defaults to 'f'; action and type go to the queue entry as given, for example
    // action 'd' with type 'm'.
    void queue(const std::string& path, char type, char action, char flavour = 'f')
    {
        spool::queue_add_entry(s.queue, path.c_str(), &link, flavour, action, type, &cfg);
    }
    // Runs the selection until the file announced matches, or nothing is left.
    std::vector<std::string> announced()
    {
        // At most 20 selection steps; it stops as soon as s.out has a wire name, or when the queue
        // is empty and no flow list is open.
        for (int i = 0; i < 20 && (!s.queue.empty() || s.flo.fp) && !s.out.netname[0]; ++i)
            select_next_file(&s, &cfg);
        // Returns every M_FILE queued so far, so a test sees whether more than one file was
        // announced.
        return queued(M_FILE);
    }
};

// A netmail packet of 60 bytes, queued with action 'd', is dropped before any M_FILE and removed
// from disk, with a log line naming its size.
TEST_F(Sending, ANetmailPacketOfAtMost60BytesIsNeverSentAndIsDeleted)
{
    std::string tiny = at("outbound/139c0002.out");
    write_file(tiny, std::string(60, 'p'));
    queue(tiny, 'm', 'd');
    EXPECT_TRUE(announced().empty());
    EXPECT_FALSE(fs::exists(tiny));
    EXPECT_TRUE(logged("skip empty pkt " + tiny + ", 60 bytes"));
    EXPECT_TRUE(s.queue.empty()) << "the used-up queue is freed";
}

// The 61-byte packet is one byte over the limit above, so it is sent; the offer reads "name size
// mtime offset".
TEST_F(Sending, AFileIsAnnouncedWithSizeTimeAndOffsetZero)
{
    std::string pkt = at("outbound/139c0002.out");
    write_file(pkt, std::string(61, 'p'), 1600000002);
    queue(pkt, 'm', 'd', 'c');
    std::vector<std::string> files = announced();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex("[0-9a-f]{8}\\.pkt 61 1600000002 0"))) << files[0];
    // The session takes the flavour of the entry chosen, here 'c'.
    EXPECT_EQ(s.flavour, 'c');
    EXPECT_TRUE(fs::exists(pkt)) << "nothing leaves the spool before the remote's M_GOT";
    // Without NR the offer does not wait for M_GET.
    EXPECT_NE(s.awaiting, awaited_answer::m_get);
}

TEST_F(Sending, UnderNrEveryOfferCarriesOffsetMinusOneAndWaitsForMGet)
{
    s.nr = NR_ON;
    std::string f = at("files/doc.txt");
    write_file(f, "hello", 1600000004);
    queue(f, 0, 0);
    EXPECT_EQ(announced(), (std::vector<std::string>{"doc.txt 5 1600000004 -1"}));
    EXPECT_EQ(s.awaiting, awaited_answer::m_get);
    // After pumping, the wire holds only the one command frame, the M_FILE.
    pump();
    std::vector<mavex::testing::wire_frame> frames = wire();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].command) << "no data before the remote's M_GET";
}

// In ND mode a status record 's' is offered with the name, size and time written in it, and an
// offset equal to that size.
TEST_F(Sending, AStatusRecordIsOfferedAtItsOwnSize)
{
    s.nd = ND_WE_IN_ND_MODE;
    std::string stc = at("outbound/139c0002.stc");
    write_file(stc, "done.pkt 1234 1600000000");
    queue(stc, 's', 0, 'h');
    EXPECT_EQ(announced(), (std::vector<std::string>{"done.pkt 1234 1600000000 1234"}));
}

// NR wins over the status record's own size: the offset is -1 here as for any file.
TEST_F(Sending, AStatusRecordUnderNrIsOfferedWithMinusOneToo)
{
    s.nd = ND_WE_IN_ND_MODE;
    s.nr = NR_ON;
    std::string stc = at("outbound/139c0002.stc");
    write_file(stc, "done.pkt 1234 1600000000");
    queue(stc, 's', 0, 'h');
    EXPECT_EQ(announced(), (std::vector<std::string>{"done.pkt 1234 1600000000 -1"}));
}

// Flow list: a '^'-prefixed missing file, a directory, a line already starting with '~', and the
// good file last.
TEST_F(Sending, FlowListLinesThatCannotBeSentAreMarkedAndTheNextIsTried)
{
    std::string missing = at("files/missing.bin"), dir = at("files/subdir"), good = at("files/good.bin");
    fs::create_directories(dir);
    write_file(good, "good", 1600000006);
    std::string list = at("outbound/139c0002.flo");
    write_file(list, "^" + missing + "\n" + dir + "\n~" + good + "x\n" + good + "\n");
    queue(list, 'l', 'd');
    EXPECT_EQ(announced(), (std::vector<std::string>{"good.bin 4 1600000006 0"}));
    EXPECT_TRUE(logged("start_file_transfer: " + missing + ": No such file or directory"));
    EXPECT_TRUE(logged("start_file_transfer: " + dir + ": Is a directory"));
    // Marking overwrites a line's first character with '~' in place: "^" + missing becomes "~" +
    // missing, and the directory's leading '/' becomes '~'; the line already marked is left alone
    // and skipped.
    EXPECT_EQ(read_file(list), "~" + missing + "\n~" + dir.substr(1) + "\n~" + good + "x\n" + good + "\n");
    // The chosen file keeps the path of the list it came from as well as its own path.
    EXPECT_STREQ(s.out.flo_path, list.c_str());
    EXPECT_STREQ(s.out.path, good.c_str());
}

TEST_F(Sending, AFlowListLineWhoseFileIsASymlinkLoopIsMarkedToo)
{
    // A loop does not mend itself: left unmarked, the line would keep the
    // list alive and the node called again at every rescan.
    std::string looped = at("files/looped.bin"), good = at("files/good.bin");
    fs::create_directories(at("files"));
    // A link to itself makes opening it fail with ELOOP.
    fs::create_symlink(looped, looped);
    write_file(good, "good", 1600000006);
    std::string list = at("outbound/139c0002.flo");
    write_file(list, looped + "\n" + good + "\n");
    queue(list, 'l', 'd');
    EXPECT_EQ(announced(), (std::vector<std::string>{"good.bin 4 1600000006 0"}));
    EXPECT_TRUE(logged("start_file_transfer: " + looped + ": Too many levels of symbolic links"));
    // The looped line is marked by overwriting its leading '/', the same way as the missing file
    // and the directory above.
    EXPECT_EQ(read_file(list), "~" + looped.substr(1) + "\n" + good + "\n");
}

// Rows as shown: setting 0 sends every empty file, 1 drops an empty .su0 but sends an empty .txt,
// and 2 drops both .txt and .pkt.
TEST_F(Sending, EmptyFilesFollowDontSendEmpty)
{
    const struct {
        int setting;
        const char* name;
        bool sent;
    } cases[] = {
        {0, "empty.su0", true}, {0, "empty.txt", true},  {1, "empty.su0", false},
        {1, "empty.txt", true}, {2, "empty.txt", false}, {2, "empty.pkt", false},
    };
    for (const auto& c : cases) {
        cfg.dont_send_empty = c.setting;
        std::string f = at(std::string("files/") + c.name);
        write_file(f, "");
        // Queued messages and the outgoing file are cleared per row so each count reflects only
        // this row's file and selection starts afresh.
        s.msgs.clear();
        transfer_clear(s.out);
        queue(f, 0, 0);
        EXPECT_EQ(announced().size(), c.sent ? 1u : 0u) << c.setting << " " << c.name;
    }
}

// Each block size is tried with sizes 0, 1, one block, one block plus one, and three blocks less
// seven.
TEST_F(Sending, DataGoesOutInBlocksOfOblksizeAndTheFileWaitsInSentAfterItsLastBlock)
{
    for (int blk : {128, 4096, 32767}) {
        cfg.oblksize = blk;
        for (size_t size : {size_t(0), size_t(1), size_t(blk), size_t(blk) + 1, size_t(3 * blk) - 7}) {
            std::string f = at("files/data-" + std::to_string(blk) + "-" + std::to_string(size));
            std::string data = pattern(size);
            write_file(f, data);
            // s.sent is cleared so that this file is the only entry checked below.
            s.sent.clear();
            queue(f, 0, 0);
            ASSERT_EQ(announced().size(), 1u);
            // Dropping the queued M_FILE leaves only data frames to reach the wire, which the loop
            // asserts.
            s.msgs.clear();
            std::string got;
            std::vector<size_t> blocks;
            // s.out.fp is reset once the last block is out, which ends the loop.
            while (s.out.fp) {
                ASSERT_EQ(send_pump(&s), 1);  // one data frame per step
                ASSERT_EQ(send_pump(&s), 1);  // written
                for (const auto& fr : wire()) {
                    ASSERT_FALSE(fr.command);
                    blocks.push_back(fr.body.size());
                    got += fr.body;
                }
            }
            EXPECT_EQ(got, data) << blk << "/" << size;
            std::vector<size_t> want;
            // Expected frame sizes: for block 128 and size 377 (3 * 128 - 7) this yields 128, 128
            // and 121.
            for (size_t left = size; left > 0; left -= std::min(left, size_t(blk)))
                want.push_back(std::min(left, size_t(blk)));
            // An empty file still goes out as one frame of length zero.
            if (size == 0) want.push_back(0);  // the empty-file frame 0x00 0x00
            EXPECT_EQ(blocks, want) << blk << "/" << size;
            ASSERT_EQ(s.sent.size(), 1u);
            // In the sent list the file is closed but keeps its path.
            EXPECT_EQ(s.sent[0].fp.get(), nullptr);
            EXPECT_STREQ(s.sent[0].path, f.c_str());
        }
    }
}

// 10000 bytes with the fixture's 4096-byte blocks need three data frames, so a command queued
// after the first must come out before the second.
TEST_F(Sending, CommandsGoBeforeTheNextDataBlock)
{
    std::string f = at("files/big.bin");
    write_file(f, pattern(10000));
    queue(f, 0, 0);
    announced();
    pump(3);  // the M_FILE and the first data frame are out
    msg_put(&s, M_NUL, "MSG in between", nullptr);
    pump();
    std::vector<mavex::testing::wire_frame> frames = wire();
    ASSERT_GE(frames.size(), 4u);
    EXPECT_TRUE(frames[0].command);
    EXPECT_FALSE(frames[1].command);
    // The M_NUL's frame body is its text with the command byte stripped by wire().
    EXPECT_TRUE(frames[2].command && frames[2].body == "MSG in between");
}

// In ND mode, once the last data frame is out the session waits for M_GOT and logs that it does.
TEST_F(Sending, WithNdTheNextFileWaitsForTheRemotesMGot)
{
    s.nd = ND_WE_IN_ND_MODE;
    std::string f = at("files/one.bin");
    write_file(f, "one");
    queue(f, 0, 0);
    announced();
    pump();
    EXPECT_EQ(s.awaiting, awaited_answer::m_got);
    EXPECT_TRUE(logged("Waiting for M_GOT"));
}

// A 58-byte type 2+ header built little-endian, low byte first; dz, dn, df and dp fill the
// destination zone, net, node and point fields that the tests below read back from offsets 48, 22,
// 2 and 52.
std::string type2plus(int dz, int dn, int df, int dp)
{
    std::string h(58, '\0');
    auto put = [&h](size_t off, int v) {
        h[off] = char(v & 0xff);
        h[off + 1] = char((v >> 8) & 0xff);
    };
    put(0, 2);  // origin node
    put(2, df);
    put(18, 2);     // version
    put(20, 5020);  // origin net
    put(22, dn);
    put(40, 0x0100);  // capability copy, bytes swapped
    put(44, 0x0001);
    put(46, 2);
    put(48, dz);
    put(50, 0);
    put(52, dp);
    // Offsets 26 to 33 hold the 8-byte packet password.
    memcpy(&h[26], "OLDPASS!", 8);
    return h;
}

// 2:5020/999 is shared with member 2:5020/2, whose node entry carries the packet password PKTPW.
TEST_F(Sending, APacketForASharedAddressIsReaddressedToTheLinkWithItsPacketPassword)
{
    core::share_entry share;
    share.addr = addr("2:5020/999@fidonet");
    share.members.push_back(addr("2:5020/2@fidonet"));
    cfg.shares.push_back(share);
    core::node_values v;
    v.pwd = "sessionpw";
    v.pkt_pwd = "PKTPW";
    core::node_add(addr("2:5020/2@fidonet"), v, &cfg);
    std::string pkt = at("outbound/139c0002.out");
    std::string body = pattern(200);
    write_file(pkt, type2plus(2, 5020, 999, 0) + body);
    queue(pkt, 'm', 'd');
    announced();
    pump();
    std::string data;
    for (const auto& fr : wire())
        if (!fr.command) data += fr.body;
    // The 58-byte header plus the 200-byte body give 258.
    ASSERT_EQ(data.size(), 258u);
    int16_t dz, dn, df, dp;
    ASSERT_EQ(pkthdr_get_addrs(reinterpret_cast<const unsigned char*>(data.data()), nullptr, nullptr, nullptr,
                               nullptr, &dz, &dn, &df, &dp),
              1);
    EXPECT_EQ(dz, 2);
    EXPECT_EQ(dn, 5020);
    EXPECT_EQ(df, 2);
    EXPECT_EQ(dp, 0);
    // The new password is padded with NUL bytes to the field's 8 bytes.
    EXPECT_EQ(data.substr(26, 8), std::string("PKTPW\0\0\0", 8));
    EXPECT_EQ(data.substr(58), body);
    // The rewrite is made on the outgoing data only.
    EXPECT_EQ(read_file(pkt).substr(0, 58), type2plus(2, 5020, 999, 0)) << "the file itself is not changed";
}

// Nets and nodes run to 65535: a header holds them as unsigned 16-bit
// numbers, and only 0xFFFF stands for a zone, net or point not given.
TEST_F(Sending, APacketForASharedAddressAboveNet32767IsReaddressedToItsLinkAboveNode32767)
{
    struct row {
        const char* shared;
        int zone, net, node;  // the shared address as the packet names it
        const char* link;
        int link_net, link_node;
    };
    // One row has its net above 32767 and the other its node at 65534, near the top of the range.
    const row rows[] = {
        {"2:40000/999@fidonet", 2, 40000, 999, "2:5020/40000@fidonet", 5020, 40000},
        {"2:5020/65534@fidonet", 2, 5020, 65534, "2:65534/2@fidonet", 65534, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.shared);
        cfg.shares.clear();
        core::share_entry share;
        share.addr = addr(r.shared);
        share.members.push_back(addr(r.link));
        cfg.shares.push_back(share);
        core::node_values v;
        v.pwd = "sessionpw";
        core::node_add(addr(r.link), v, &cfg);
        std::string h = type2plus(r.zone, r.net, r.node, 0);
        unsigned char block[58];
        memcpy(block, h.data(), sizeof block);
        // The link is set as the session's only remote address.
        s.fa = {addr(r.link)};
        s.nfa = s.nallfa = 1;
        rewrite_packet_dest(&s, &s, block, sizeof block, &cfg);
        // The two bytes are put back together as an unsigned value, so 40000 compares as 40000 and
        // not as a negative int16.
        EXPECT_EQ(block[22] | block[23] << 8, r.link_net);
        EXPECT_EQ(block[2] | block[3] << 8, r.link_node);
        EXPECT_EQ(block[48] | block[49] << 8, 2) << "destination zone";
    }
}

// The origin net is -1 with the real net 5020 in the auxiliary field; reading the header reports
// 5020 as the origin net.
TEST(PacketHeader, PointPacketsOfType2PlusReadAndWriteInTheFsc0048Form)
{
    unsigned char h[58] = {};
    h[18] = 2;                   // version
    h[50] = 5;                   // origin point 5
    h[20] = 0xff, h[21] = 0xff;  // origin net -1
    h[38] = 0x9c, h[39] = 0x13;  // auxiliary net 5020
    h[40] = 0x00, h[41] = 0x01;  // capability copy
    h[44] = 0x01, h[45] = 0x00;  // capability word: 2+
    int16_t on;
    ASSERT_EQ(pkthdr_get_addrs(h, nullptr, &on, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(on, 5020);
    unsigned char fsc39[58] = {};
    memcpy(fsc39, h, 58);
    fsc39[20] = 0x9c, fsc39[21] = 0x13;  // origin net given, auxiliary net unused
    fsc39[38] = fsc39[39] = 0;
    // With origin point 5 in the header, the write leaves it in FSC-0048 form: origin net 0xFFFF
    // and the net moved to the auxiliary field.
    ASSERT_EQ(pkthdr_set_addrs(fsc39, -1, -1, -1, -1, 2, 5020, 1, 0), 1);
    EXPECT_EQ(fsc39[20], 0xff);
    EXPECT_EQ(fsc39[21], 0xff);
    EXPECT_EQ(fsc39[38], 0x9c);
    EXPECT_EQ(fsc39[39], 0x13);
    // With version 3 the header is not taken: the read returns 0 and reports the origin net as -1.
    h[18] = 3;
    EXPECT_EQ(pkthdr_get_addrs(h, nullptr, &on, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(on, -1);
}

}  // namespace
