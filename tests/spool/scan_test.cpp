// The outbound scan over trees laid out as tossers write them: flavour mode
// for the client manager, list mode for a session, boxes, status records,
// hold files, busy flags and shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "spool/boxes.h"
#include "spool/busy.h"
#include "spool/hold_try.h"
#include "spool/queue.h"
#include "spool/queue_order.h"
#include "spool/scan.h"
#include "spool_fixture.h"

using namespace mavex::spool;
using mavex::core::ftn_addr;
using mavex::core::ftn_node;
using spool_test::addr;
using spool_test::exists;
using spool_test::write_file;

namespace {

// The same instant is fed to both the hold and the busy clocks. Hold times such as now + 600 and
// busy-flag ages such as now - 3601 therefore compare against a known value.
constexpr int64_t now = 1800000000;
int64_t fixed_clock() { return now; }

// Unset type, flavour and action letters print as '-', so they stay visible in describe() lines.
char show(char c) { return c != 0 ? c : '-'; }

// "<addr> <type><flavour><action> <path below root>" per entry, list order.
std::vector<std::string> describe(const queue& list, const std::string& root)
{
    std::vector<std::string> out;
    for (const queue_entry& e : list.entries) {
        std::string path = e.path;
        // The root prefix is cut off, so expected paths are relative to the test tree. Paths
        // outside it, such as the status record's packet name, stay as written.
        if (path.rfind(root + "/", 0) == 0) path = path.substr(root.size() + 1);
        out.push_back(mavex::core::ftnaddr_text(e.addr) + " " + show(e.type) + show(e.flavour) +
                      show(e.action) + " " + path);
    }
    return out;
}

// Used where the test does not care about the order in which the scan met the files.
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

class Scan : public spool_test::SpoolTest {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        // The fixed clocks are installed after the base setup. TearDown resets them to nullptr,
        // which puts the program's own clock back for other tests.
        hold_set_clock(fixed_clock);
        bsy_set_clock(fixed_clock);
    }
    void TearDown() override
    {
        // The list is emptied before the base teardown runs.
        list.clear();
        hold_set_clock(nullptr);
        bsy_set_clock(nullptr);
        SpoolTest::TearDown();
    }

    struct flavours {
        char mail, files, busy;
    };
    // '?' marks an address with no node record, which sets it apart from a record whose fields are
    // merely unset ('-').
    flavours of(const char* address)
    {
        const ftn_node* n = node(address);
        if (n == nullptr) return {'?', '?', '?'};
        return {show(n->mail_flvr), show(n->files_flvr), show(n->busy)};
    }

    // A BSO outbound as a tosser leaves it, with boxes of every kind.
    void lay_tosser_outbound()
    {
        std::snprintf(cfg->filebox, sizeof cfg->filebox, "%s", at("fbox").c_str());
        std::snprintf(cfg->brakebox, sizeof cfg->brakebox, "%s", at("bbox").c_str());
        for (const char* a : {"2:5020/1", "2:5020/1.7", "2:5020/2", "2:5020/3", "3:633/267", "2:5020/5"})
            add_node(a);
        mavex::core::node_values v;
        v.hosts = "*";
        v.obox = nullptr;
        std::string obox = at("obox6");
        // The outbox path stays in the local string obox until add_node has returned.
        v.obox = obox.c_str();
        // Every file in this outbox is queued with the node's outbox flavour 'H'.
        v.obox_flvr = 'H';
        add_node("2:5020/6", v);

        write_file(at("files/0000fffe.su0"), std::string(100, 'a'));
        write_file(at("files/report.txt"), std::string(50, 'b'));
        write_file(at("files/old.zip"), std::string(1000, 'c'));
        write_file(at("files/nodelist.z12"), std::string(200, 'd'));
        write_file(at("outbound/139c0001.CUT"), std::string(80, 'm'));
        write_file(at("outbound/139c0001.hut"), std::string(90, 'm'));
        // The ~ line, the missing file and the empty last line are the ones TrafficTotals leaves
        // out of the flow list's 350 bytes.
        write_file(at("outbound/139c0001.flo"), "^" + at("files/0000fffe.su0") + "\r\n#" +
                                                    at("files/report.txt") + "\r\n~" + at("files/old.zip") +
                                                    "\r\n" + at("files/nodelist.z12") + "\r\n" +
                                                    at("files/missing.zip") + "\r\n\r\n");
        write_file(at("outbound/139c0001.DlO"), "");
        write_file(at("outbound/139c0001.req"), "nodelist.*\r\n");
        write_file(at("outbound/139c0001.stc"), "0000abcd.pkt 1234 1700000000");
        // The hold file holds an absolute time in seconds. now + 600 is still in the future, so
        // 2:5020/1 gets hold_until set.
        write_file(at("outbound/139c0001.hld"), std::to_string(now + 600));
        write_file(at("outbound/139c0001.try"), std::string("\x01\x00\x02\x00\x00", 5));
        // Points live in a ".pnt" directory under the node's name, with the point number in the
        // file name.
        write_file(at("outbound/139c0001.pnt/00000007.dlo"), "");
        write_file(at("outbound/139c0001.pnt/00000007.Out"), std::string(70, 'm'));
        write_file(at("outbound/139c0002.ilo"), "");
        write_file(at("outbound/139c0002.out"), std::string(70, 'm'));
        write_file(at("outbound/139c0003.HLO"), "");
        write_file(at("outbound/139c0004.flo"), "");
        write_file(at("outbound.003/0279010b.cut"), std::string(70, 'm'));
        // outbound.002 twins the default zone's directory and is skipped, so 2:5020/5 stays
        // without flavours.
        write_file(at("outbound.002/139c0005.iut"), std::string(70, 'm'));
        write_file(at("fbox/2.5020.3.0/bundle.zip"), "z");
        // A short filebox name with a hold suffix. Test 966 shows it belongs to 2:5020/2 with
        // flavour 'h'.
        write_file(at("fbox/024SS002.00H/later.txt"), "l");
        // The brakebox directory name carries the domain and a "Crash" suffix, which becomes
        // flavour 'c'.
        write_file(at("bbox/fidonet.2.5020.3.0.Crash/urgent.txt"), "u");
        write_file(at("obox6/outbox.txt"), "o");
    }

    queue list;
    flavour_sink flavours;
};

TEST_F(Scan, TosserOutboundRaisesEachNodesFlavours)
{
    lay_tosser_outbound();
    scan_outbound(flavours, cfg.get());
    struct row {
        const char* address;
        char mail, files;
    };
    // Each letter keeps the case of the name it came from (C from .CUT, O from .Out, H from the
    // outbox). Where a node has several candidates, the winners are C over h, D over f, i over h,
    // and c over H and f.
    const row rows[] = {
        {"2:5020/1", 'C', 'D'},  {"2:5020/1.7", 'O', 'd'}, {"2:5020/2", 'o', 'i'}, {"2:5020/3", '-', 'c'},
        {"3:633/267", 'c', '-'}, {"2:5020/5", '-', '-'},   {"2:5020/6", '-', 'H'},
    };
    for (const row& r : rows) {
        EXPECT_EQ(of(r.address).mail, r.mail) << r.address;
        EXPECT_EQ(of(r.address).files, r.files) << r.address;
        EXPECT_EQ(of(r.address).busy, '-') << r.address;
    }
    // 139c0004.flo belongs to an address with no record, and the flavour scan creates none.
    EXPECT_EQ(node("2:5020/4"), nullptr);  // no record, no defnode: ignored
    EXPECT_EQ(node("2:5020/1")->hold_until, now + 600);
    EXPECT_EQ(node("2:5020/2")->hold_until, 0);
}

// clear_queue_states must reset everything the scan raised: both flavours, busy and hold_until.
// busy is set by hand first so its reset shows too.
TEST_F(Scan, ClearingTheQueueStateResetsEveryNode)
{
    lay_tosser_outbound();
    scan_outbound(flavours, cfg.get());
    node("2:5020/2")->busy = 'c';
    clear_queue_states(cfg.get());
    for (const char* a : {"2:5020/1", "2:5020/2", "2:5020/3"}) {
        EXPECT_EQ(of(a).mail, '-') << a;
        EXPECT_EQ(of(a).files, '-') << a;
        EXPECT_EQ(of(a).busy, '-') << a;
        EXPECT_EQ(node(a)->hold_until, 0) << a;
    }
}

TEST_F(Scan, SessionScanQueuesEveryFileOfTheRemoteInSendingOrder)
{
    lay_tosser_outbound();
    const ftn_addr fa[] = {addr("2:5020/1.7"), addr("2:5020/1")};
    queue_scan_addrs(list, fa, 2, 1, cfg.get());
    queue_sort(list, fa, 2);
    std::vector<std::string> got = describe(list, root);
    // The eight entries are the point's Out and dlo, the status record, the request, CUT and hut,
    // and DlO and flo. The hold and try files and the files the flow list names are not queued as
    // entries.
    ASSERT_EQ(got.size(), 8u) << ::testing::PrintToString(got);
    // The point's entries first (first remote address), then by type.
    EXPECT_EQ(got[0], "2:5020/1.7@fidonet mOd outbound/139c0001.pnt/00000007.Out");
    EXPECT_EQ(got[1], "2:5020/1.7@fidonet ldd outbound/139c0001.pnt/00000007.dlo");
    // The status entry takes its path from the .stc record's first field. Its size and time come
    // from the record's other two numbers.
    EXPECT_EQ(got[2], "2:5020/1@fidonet sh- 0000abcd.pkt");
    EXPECT_EQ(got[3], "2:5020/1@fidonet rhs outbound/139c0001.req");
    // CUT and hut tie on sent, address and type, so their relative order is left to the order of
    // the scan and is checked as a set.
    const std::set<std::string> mail(got.begin() + 4, got.begin() + 6);
    EXPECT_EQ(mail, (std::set<std::string>{"2:5020/1@fidonet mCd outbound/139c0001.CUT",
                                           "2:5020/1@fidonet mhd outbound/139c0001.hut"}));
    const std::set<std::string> flows(got.begin() + 6, got.end());
    EXPECT_EQ(flows, (std::set<std::string>{"2:5020/1@fidonet lDd outbound/139c0001.DlO",
                                            "2:5020/1@fidonet lfd outbound/139c0001.flo"}));
    // The last element in reverse order must be the head, so the list's backward links reach the
    // front.
    EXPECT_EQ(&*std::prev(list.entries.rend()), &list.entries.front());
    // The scan leaves netmail entries unsized, even though the point's Out file holds 70 bytes.
    // queue_sizes fills sizes later.
    EXPECT_EQ(list.entries.front().size, 0);
    const queue_entry& status = *std::next(list.entries.begin(), 2);
    EXPECT_EQ(status.size, 1234);
    EXPECT_EQ(status.time, 1700000000);
}

TEST_F(Scan, SessionScanTakesTheRemotesBoxes)
{
    lay_tosser_outbound();
    const ftn_addr fa[] = {addr("2:5020/3"), addr("2:5020/6")};
    queue_scan_addrs(list, fa, 2, 1, cfg.get());
    // Box files have no type ('-'). Their flavour comes from the box: f for the filebox, c for the
    // brakebox's Crash directory, and the configured H for the outbox.
    EXPECT_EQ(sorted(describe(list, root)),
              sorted({"2:5020/3@fidonet lHd outbound/139c0003.HLO",
                      "2:5020/3@fidonet -fd fbox/2.5020.3.0/bundle.zip",
                      "2:5020/3@fidonet -cd bbox/fidonet.2.5020.3.0.Crash/urgent.txt",
                      "2:5020/6@fidonet -Hd obox6/outbox.txt"}));
}

TEST_F(Scan, ShortFileboxNamesWithHoldSuffixAreFound)
{
    lay_tosser_outbound();
    const ftn_addr fa[] = {addr("2:5020/2")};
    queue_scan_addrs(list, fa, 1, 1, cfg.get());
    EXPECT_EQ(sorted(describe(list, root)), sorted({"2:5020/2@fidonet lid outbound/139c0002.ilo",
                                                    "2:5020/2@fidonet mod outbound/139c0002.out",
                                                    "2:5020/2@fidonet -hd fbox/024SS002.00H/later.txt"}));
}

TEST_F(Scan, TrafficTotalsCountTheFilesAFlowListNames)
{
    lay_tosser_outbound();
    const ftn_addr fa[] = {addr("2:5020/1")};
    queue_scan_addrs(list, fa, 1, 1, cfg.get());
    int64_t mail = 0, files = 0;
    queue_sizes(list, &mail, &files);
    // Only 2:5020/1's own CUT (80) and hut (90) count. The point's Out file belongs to an address
    // that was not scanned.
    EXPECT_EQ(mail, 80 + 90);
    // flow list: 100 + 50 + 200 (sent and missing lines do not count);
    // request 12 bytes; status record 1234.
    EXPECT_EQ(files, 350 + 12 + 1234);
    // A flow list's entry size is the total of the files it names, not the list's own byte length.
    for (const queue_entry& e : list.entries) {
        if (std::string(e.path).ends_with(".flo")) {
            EXPECT_EQ(e.size, 350);
        }
    }
}

TEST_F(Scan, NamesOutsideTheLayoutAreIgnored)
{
    add_node("2:5020/1");
    // Among the names neither mode accepts: non-hex digits, a suffix after the extension, nine hex
    // digits, short or unknown extensions, a dotted extension, and .tic and .clu.
    for (const char* name :
         {"139c000g.flo", "139c0001.flo.bak", "139c00001.flo", "readme.txt", "139c0001.fl", "139c0001.xyz",
          "139c0001.f.o", "139c0001.ut", "139c0001.pnt.flo", "139c0001.tic", "139c0001.clu"})
        write_file(at(std::string("outbound/") + name), "x");
    const ftn_addr fa[] = {addr("2:5020/1")};
    queue_scan_addrs(list, fa, 1, 1, cfg.get());
    EXPECT_EQ(describe(list, root), std::vector<std::string>{});
    scan_outbound(flavours, cfg.get());
    EXPECT_EQ(of("2:5020/1").mail, '-');
    EXPECT_EQ(of("2:5020/1").files, '-');
}

TEST_F(Scan, EveryFlavourOfNetmailAndFlowListInBothCases)
{
    add_node("2:5020/1");
    // All five flavour letters, each with both netmail ("ut") and flow list ("lo"), in lower and
    // upper case.
    const char* exts[] = {"iut", "cut", "dut", "out", "hut", "IUT", "CUT", "DUT", "OUT", "HUT",
                          "ilo", "clo", "dlo", "flo", "hlo", "ILO", "CLO", "DLO", "FLO", "HLO"};
    for (const char* ext : exts) {
        SCOPED_TRACE(ext);
        const std::string path = at(std::string("outbound/139c0001.") + ext);
        write_file(path, "x");
        const ftn_addr fa[] = {addr("2:5020/1")};
        queue one;
        queue_scan_addrs(one, fa, 1, 1, cfg.get());
        ASSERT_FALSE(one.empty());
        EXPECT_EQ(one.entries.size(), 1u);
        // The flavour is the extension's first letter with its case kept. The second letter, u or
        // l, picks netmail ('m') or flow list ('l').
        EXPECT_EQ(one.entries.front().flavour, ext[0]);
        EXPECT_EQ(one.entries.front().type, (ext[1] == 'u' || ext[1] == 'U') ? 'm' : 'l');
        EXPECT_EQ(one.entries.front().action, 'd');

        // The node's flavours are cleared first, so the letter left by the previous extension
        // cannot win over this one.
        clear_queue_states(cfg.get());
        scan_outbound(flavours, cfg.get());
        const bool mail = ext[1] == 'u' || ext[1] == 'U';
        EXPECT_EQ(mail ? node("2:5020/1")->mail_flvr : node("2:5020/1")->files_flvr, ext[0]);
        ::unlink(path.c_str());
    }
}

TEST_F(Scan, AddressWithoutRecordIsQueuedOnlyForASession)
{
    write_file(at("outbound/139c0001.flo"), "");
    // The flavour scan creates no record for an address with none, yet the session scan below
    // still queues the file.
    scan_outbound(flavours, cfg.get());
    EXPECT_EQ(node("2:5020/1"), nullptr);
    const ftn_addr fa[] = {addr("2:5020/1")};
    queue_scan_addrs(list, fa, 1, 1, cfg.get());
    EXPECT_EQ(describe(list, root), std::vector<std::string>{"2:5020/1@fidonet lfd outbound/139c0001.flo"});
}

TEST_F(Scan, SessionScanOfANodeDoesNotTakeItsPointsOrNeighbours)
{
    add_node("2:5020/1");
    write_file(at("outbound/139c0001.flo"), "");
    write_file(at("outbound/139c0002.flo"), "");
    write_file(at("outbound/139c0001.pnt/00000007.flo"), "");
    const ftn_addr fa[] = {addr("2:5020/1")};
    // Only the exact address counts: 139c0002 is a neighbour and 139c0001.pnt holds points, so
    // neither is taken.
    queue_scan_addrs(list, fa, 1, 1, cfg.get());
    EXPECT_EQ(describe(list, root), std::vector<std::string>{"2:5020/1@fidonet lfd outbound/139c0001.flo"});
}

TEST_F(Scan, AsoNamesNeedFourNumbersAndAThreeLetterExtension)
{
    cfg->aso = 1;
    add_node("2:5020/1");
    add_node("3:633/267.4");
    // Only names of exactly four dot-separated numbers and a three-letter extension count. Here
    // that leaves 2.5020.1.0.hut and the point's 3.633.267.4.Clo.
    for (const char* name : {"2.5020.1.0.hut", "2.5020.1.0.hutt", "2.5020.1.0.hu", "2.5020.1.hut",
                             "2.5020.1.0.0.hut", "2.5020.x.0.hut", "3.633.267.4.Clo", "2.5020.1.0.txt"})
        write_file(at(std::string("outbound/") + name), "x");
    scan_outbound(flavours, cfg.get());
    EXPECT_EQ(of("2:5020/1").mail, 'h');
    EXPECT_EQ(of("2:5020/1").files, '-');
    EXPECT_EQ(of("3:633/267.4").files, 'C');

    const ftn_addr fa[] = {addr("2:5020/1")};
    queue_scan_addrs(list, fa, 1, 1, cfg.get());
    EXPECT_EQ(describe(list, root), std::vector<std::string>{"2:5020/1@fidonet mhd outbound/2.5020.1.0.hut"});
}

TEST_F(Scan, OtherZonesLiveInTheirOwnDirectoriesOnly)
{
    add_node("3:633/267");
    add_node("2:633/267");
    write_file(at("outbound.003/0279010b.flo"), "");
    write_file(at("outbound.002/0279010b.clo"), "");  // the default zone's twin: skipped
    write_file(at("outboundx/0279010b.ilo"), "");     // not a zone directory
    scan_outbound(flavours, cfg.get());
    // Zone 3 comes from outbound.003. The twin under outbound.002 and the non-zone outboundx leave
    // 2:633/267 unset.
    EXPECT_EQ(of("3:633/267").files, 'f');
    EXPECT_EQ(of("2:633/267").files, '-');
}

TEST_F(Scan, UnreadableOutboundIsReported)
{
    // Pointing the default domain at a missing directory makes the scan log the opendir failure at
    // level 1.
    cfg->domains[0].path = at("nowhere");
    scan_outbound(flavours, cfg.get());
    EXPECT_NE(log_text().find("1: cannot opendir " + at("nowhere") + ": "), std::string::npos) << log_text();
}

TEST_F(Scan, BrokenStatusRecordsAreSkippedWithTheirMessages)
{
    add_node("2:5020/1");
    struct row {
        const char* content;
        const char* message;
    };
    // Each row is a broken status record. Every one leaves the queue empty and logs its own
    // message at level 1.
    const row rows[] = {
        {" 0000abcd.pkt 1 2", "Incorrect status (space first), ignored"},
        {"0000abcd.pkt 1234", "Incorrect status, ignored"},
        {"", "Incorrect status (can't fgets), ignored"},
    };
    const ftn_addr fa[] = {addr("2:5020/1")};
    for (const row& r : rows) {
        // The captured log lines are cleared, so logged_at sees only the current row's message.
        lines.clear();
        write_file(at("outbound/139c0001.stc"), r.content);
        queue q;
        queue_scan_addrs(q, fa, 1, 1, cfg.get());
        EXPECT_TRUE(q.empty()) << r.content;
        EXPECT_TRUE(logged_at(1, r.message)) << log_text();
    }
    lines.clear();
    // Fields after the third are accepted. The trailing spaces and line feed are cut before the
    // level 2 log line, and the entry's path is the first field.
    write_file(at("outbound/139c0001.stc"), "0000abcd.pkt 1234 1700000000 extra  \n");
    queue_scan_addrs(list, fa, 1, 1, cfg.get());
    ASSERT_FALSE(list.empty());
    EXPECT_TRUE(logged_at(2, "Status is '0000abcd.pkt 1234 1700000000 extra'")) << log_text();
    EXPECT_STREQ(list.entries.front().path, "0000abcd.pkt");
}

TEST_F(Scan, SendIfPwdWithholdsEverythingFromUnprotectedAnsweringSessions)
{
    cfg->send_if_pwd = 1;
    std::snprintf(cfg->filebox, sizeof cfg->filebox, "%s", at("fbox").c_str());
    add_node("2:5020/1");
    // 2:5020/2 has a password and 2:5020/1 has none.
    add_node("2:5020/2", "*", "secret");
    write_file(at("outbound/139c0001.flo"), "");
    write_file(at("fbox/2.5020.1.0/f.txt"), "");
    write_file(at("outbound/139c0002.flo"), "");
    const ftn_addr fa[] = {addr("2:5020/1"), addr("2:5020/2")};
    // With 0 as the fourth argument, send_if_pwd holds back 2:5020/1's flow list and its filebox
    // file. With 1, all three entries come back.
    queue_scan_addrs(list, fa, 2, 0, cfg.get());
    EXPECT_EQ(describe(list, root), std::vector<std::string>{"2:5020/2@fidonet lfd outbound/139c0002.flo"});
    list.clear();
    queue_scan_addrs(list, fa, 2, 1, cfg.get());
    EXPECT_EQ(describe(list, root).size(), 3u);
}

TEST_F(Scan, EmptyBoxesAreDeletedWithDeleteboxButOutboxesNever)
{
    cfg->deletebox = 1;
    std::snprintf(cfg->filebox, sizeof cfg->filebox, "%s", at("fbox").c_str());
    mavex::core::node_values v;
    v.hosts = "*";
    std::string obox = at("obox");
    v.obox = obox.c_str();
    add_node("2:5020/1", v);
    spool_test::make_dirs(at("fbox/2.5020.1.0"));
    // This filebox holds only a directory, so removing it fails and it stays. The failure is
    // logged at level 1.
    spool_test::make_dirs(at("fbox/2.5020.1.0.H/sub"));  // only a directory: stays
    spool_test::make_dirs(at("obox"));
    scan_outbound(flavours, cfg.get());
    EXPECT_FALSE(exists(at("fbox/2.5020.1.0")));
    EXPECT_TRUE(logged_at(3, "Empty filebox " + at("fbox/2.5020.1.0") + " deleted")) << log_text();
    EXPECT_TRUE(exists(at("fbox/2.5020.1.0.H")));
    EXPECT_NE(log_text().find("1: Cannot delete empty filebox " + at("fbox/2.5020.1.0.H") + ": "),
              std::string::npos);
    // With deletebox set, the empty filebox is removed and logged at level 3, but the empty outbox
    // is left alone.
    EXPECT_TRUE(exists(at("obox")));
}

TEST_F(Scan, HiddenFilesAndDirectoriesInBoxesAreNotSent)
{
    std::snprintf(cfg->filebox, sizeof cfg->filebox, "%s", at("fbox").c_str());
    add_node("2:5020/1");
    write_file(at("fbox/2.5020.1.0/.partial"), "x");
    write_file(at("fbox/2.5020.1.0/sub/inner"), "x");
    write_file(at("fbox/2.5020.1.0/real"), "x");
    const ftn_addr fa[] = {addr("2:5020/1")};
    queue_scan_addrs(list, fa, 1, 1, cfg.get());
    // Names starting with a dot and subdirectories inside a box are skipped, so only "real" is
    // queued.
    EXPECT_EQ(describe(list, root), std::vector<std::string>{"2:5020/1@fidonet -fd fbox/2.5020.1.0/real"});
}

TEST_F(Scan, BusyFlagsAndHoldFilesMetByTheScanMarkTheNode)
{
    cfg->kill_old_bsy = 3600;
    add_node("2:5020/1");
    add_node("2:5020/2");
    add_node("2:5020/3");
    // The flag for 2:5020/1 is 10 seconds old, well under kill_old_bsy, so it stays and marks the
    // node busy ('b').
    write_file(at("outbound/139c0001.bsy"), spool_test::dead_holder_text());
    spool_test::set_mtime(at("outbound/139c0001.bsy"), now - 10);
    write_file(at("outbound/139c0002.Bsy"), spool_test::dead_holder_text());
    // At 3601 seconds this flag is older than the 3600-second limit. The scan deletes it, logs it
    // at level 2 and leaves the node unmarked.
    spool_test::set_mtime(at("outbound/139c0002.Bsy"), now - 3601);
    // A hold time one second in the past has run out. The file is removed and hold_until stays 0,
    // while the flow list still sets flavour 'f'.
    write_file(at("outbound/139c0003.hld"), std::to_string(now - 1));
    write_file(at("outbound/139c0003.flo"), "");
    scan_outbound(flavours, cfg.get());
    EXPECT_EQ(of("2:5020/1").busy, 'b');
    EXPECT_EQ(of("2:5020/2").busy, '-');
    EXPECT_FALSE(exists(at("outbound/139c0002.Bsy")));
    EXPECT_TRUE(logged_at(2, "found old .Bsy file for 2:5020/2@fidonet")) << log_text();
    EXPECT_FALSE(exists(at("outbound/139c0003.hld")));
    EXPECT_EQ(node("2:5020/3")->hold_until, 0);
    EXPECT_EQ(of("2:5020/3").files, 'f');
}

TEST_F(Scan, SharedAddressFansOutToItsMembers)
{
    add_node("2:5020/100");
    add_node("2:5020/1");
    add_node("2:5020/2");
    add_share("2:5020/100", {"2:5020/1", "2:5020/2"});
    // In BSO naming, net 5020 is 0x139c and node 100 is 0x0064, so this file belongs to the shared
    // address 2:5020/100.
    write_file(at("outbound/139c0064.cut"), "x");
    scan_outbound(flavours, cfg.get());
    // In flavour mode the shared address's flavour reaches every member as well as the address
    // itself.
    EXPECT_EQ(of("2:5020/1").mail, 'c');
    EXPECT_EQ(of("2:5020/2").mail, 'c');
    EXPECT_EQ(of("2:5020/100").mail, 'c');

    // In list mode the members' items stay out of the caller's list.
    const ftn_addr fa[] = {addr("2:5020/100")};
    queue_scan_addrs(list, fa, 1, 1, cfg.get());
    EXPECT_EQ(describe(list, root), std::vector<std::string>{"2:5020/100@fidonet mcd outbound/139c0064.cut"});
}

TEST_F(Scan, ShareCyclesExpandEachAddressOnce)
{
    add_node("2:5020/1");
    add_node("2:5020/2");
    add_node("2:5020/3");
    // 2:5020/1 and 2:5020/2 share with each other, and 2:5020/3 lists itself. Each address must
    // still be expanded once, so the scan ends.
    add_share("2:5020/1", {"2:5020/2"});
    add_share("2:5020/2", {"2:5020/3", "2:5020/1"});
    add_share("2:5020/3", {"2:5020/3"});
    write_file(at("outbound/139c0001.dlo"), "");
    write_file(at("outbound/139c0001.stc"), "a.pkt 1 2");
    scan_outbound(flavours, cfg.get());
    for (const char* a : {"2:5020/1", "2:5020/2", "2:5020/3"}) EXPECT_EQ(of(a).files, 'd') << a;
    const ftn_addr fa[] = {addr("2:5020/1")};
    queue_scan_addrs(list, fa, 1, 1, cfg.get());
    // Only the dlo and the status record appear; the cycle adds no duplicates to the caller's
    // list.
    EXPECT_EQ(describe(list, root).size(), 2u);
}

TEST_F(Scan, DefnodeMakesEveryOutboundAddressKnown)
{
    mavex::core::node_values v;
    v.hosts = "*";
    // Once the defnode record is in place and defnode_present is set, an outbound file for an
    // address with no record (2:5020/9) still gives that address a record carrying flavour 'c'.
    mavex::core::node_add(mavex::core::defnode_addr(), v, cfg.get());
    cfg->defnode_present = 1;
    write_file(at("outbound/139c0009.clo"), "");
    scan_outbound(flavours, cfg.get());
    EXPECT_EQ(of("2:5020/9").files, 'c');
}

}  // namespace
