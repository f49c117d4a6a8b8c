// What the selection of the next file does with flow-list lines it cannot
// send and with ND link-status records: a line that can never be sent is
// marked so the list ends (and the node is not called for it again); one
// that may open later stays; a status record goes out only in ND mode.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "protocol/transfer/sending.h"
#include "spool/flow_list.h"
#include "spool/queue.h"
#include "tests/protocol/transfer_fixture.h"

using namespace mavex;
using namespace mavex::protocol;
using mavex::testing::read_file;
using mavex::testing::write_file;
namespace fs = std::filesystem;

namespace {

struct FlowSending : mavex::testing::TransferFixture {
    core::ftn_addr link;
    std::string list;
    void SetUp() override
    {
        TransferFixture::SetUp();
        link = addr("2:5020/2@fidonet");
        list = at("outbound/139c0002.flo");
    }
    void queue(const std::string& path, char type, char action, char flavour = 'f')
    {
        spool::queue_add_entry(s.queue, path.c_str(), &link, flavour, action, type, &cfg);
    }
    std::vector<std::string> announced()
    {
        for (int i = 0; i < 20 && (!s.queue.empty() || s.flo.fp) && !s.out.netname[0]; ++i)
            select_next_file(&s, &cfg);
        return queued(M_FILE);
    }
};

TEST_F(FlowSending, ALineLongerThan259CharactersIsMarkedAndLoggedSoTheListCanEnd)
{
    std::string good = at("files/good.bin");
    write_file(good, "good", 1600000006);
    std::string too_long = "^" + at("files/") + std::string(300, 'q');
    write_file(list, too_long + "\n" + good + "\n");
    queue(list, 'l', 'd');
    EXPECT_EQ(announced(), (std::vector<std::string>{"good.bin 4 1600000006 0"}));
    EXPECT_TRUE(logged("start_file_transfer: " + too_long.substr(0, 40) + "...: File name too long"));
    EXPECT_EQ(read_file(list), "~" + too_long.substr(1) + "\n" + good + "\n");
    ASSERT_EQ(handle(M_GOT, "good.bin 4 1600000006"), 1);
    EXPECT_TRUE(announced().size() == 1 && !s.flo.fp);
    EXPECT_FALSE(fs::exists(list)) << "every line is marked once the good file is confirmed";
}

TEST_F(FlowSending, LinesWhoseFilesCanNeverOpenAreMarkedWithTheReasonLogged)
{
    std::string good = at("files/good.bin"), plain = at("files/plain.txt"), looped = at("files/looped.bin");
    write_file(good, "good", 1600000006);
    write_file(plain, "plain");
    fs::create_symlink(looped, looped);
    fs::create_directories(at("files/dir"));
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {at("files/missing.bin"), "No such file or directory"}, {at("files/dir"), "Is a directory"},
        {looped, "Too many levels of symbolic links"},          {plain + "/below", "Not a directory"},
        {"/" + std::string(256, 'n'), "File name too long"},  // one name over the limit
    };
    std::string text, marked;
    for (const auto& c : cases) {
        text += c.path + "\n";
        marked += "~" + c.path.substr(1) + "\n";
    }
    write_file(list, text + good + "\n");
    queue(list, 'l', 'd');
    EXPECT_EQ(announced(), (std::vector<std::string>{"good.bin 4 1600000006 0"}));
    for (const auto& c : cases)
        EXPECT_TRUE(logged("start_file_transfer: " + c.path + ": " + c.reason)) << c.path;
    EXPECT_EQ(read_file(list), marked + good + "\n");
}

// A list whose last line a tosser is still writing: what was finished is
// sent, and the log says why the list stays with a line unsent (a poll then
// ends with the line left for its next run).
TEST_F(FlowSending, ALastLineThatWaitsForTheListToSettleIsLoggedWithTheList)
{
    std::string good = at("files/good.bin"), held = at("files/held.pkt");
    write_file(good, "good", 1600000006);
    write_file(held, "held");
    const std::string note = list + ": its last line has no line feed yet and waits until the list settles";
    const struct {
        const char* how;
        std::string text;
        bool waits;
    } cases[] = {
        {"unfinished last line", good + "\n^" + held, true},
        {"every line ended", good + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        lines.clear();
        s.msgs.clear();
        transfer_clear(s.out);
        free_queue(&s);
        write_file(list, c.text, time(nullptr));  // just written
        queue(list, 'l', 0);
        EXPECT_EQ(announced(), (std::vector<std::string>{"good.bin 4 1600000006 0"}));
        ASSERT_EQ(handle(M_GOT, "good.bin 4 1600000006"), 1);
        for (int i = 0; i < 5 && s.flo.fp; ++i) select_next_file(&s, &cfg);
        EXPECT_FALSE(s.flo.fp) << "the list is at its end";
        EXPECT_EQ(logged(note), c.waits);
        EXPECT_TRUE(fs::exists(held)) << "a held line's file is neither sent nor deleted";
    }
}

void interrupt(int) {}

TEST_F(FlowSending, ALineWhoseFileOpenIsInterruptedStaysForALaterSession)
{
    // Opening a FIFO waits for a writer; a signal breaks the wait with
    // EINTR, a failure that may well pass next time.
    std::string fifo = at("files/fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_file(list, fifo + "\n");
    s.flo.fp.reset(fopen(list.c_str(), "r+be"));
    ASSERT_NE(s.flo.fp.get(), nullptr);
    snprintf(s.flo.path, sizeof s.flo.path, "%s", list.c_str());
    s.flo.link = link;
    struct sigaction on_alarm = {}, was = {};
    on_alarm.sa_handler = interrupt;  // no SA_RESTART: the open fails
    ASSERT_EQ(sigaction(SIGALRM, &on_alarm, &was), 0);
    struct itimerval once = {{0, 0}, {0, 200000}}, off = {};
    setitimer(ITIMER_REAL, &once, nullptr);
    select_next_file(&s, &cfg);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &was, nullptr);
    EXPECT_TRUE(queued(M_FILE).empty());
    EXPECT_TRUE(logged("start_file_transfer: " + fifo + ": Interrupted system call"));
    EXPECT_EQ(read_file(list), fifo + "\n") << "the line waits unmarked";
    EXPECT_TRUE(fs::exists(list));
}

TEST_F(FlowSending, AStatusRecordIsOfferedOnlyInNdModeAndElseTheFileGoesWithItsData)
{
    std::string stc = at("outbound/139c0002.stc"), doc = at("files/doc.txt");
    write_file(stc, "doc.txt 5 1600000004");
    write_file(doc, "hello", 1600000004);
    const struct {
        int nd;
        int nr;
        const char* offer;
        bool record;
    } cases[] = {
        {0, 0, "doc.txt 5 1600000004 0", false},
        {0, NR_ON, "doc.txt 5 1600000004 -1", false},
        {ND_REMOTE_IN_ND_MODE, NR_ON, "doc.txt 5 1600000004 -1", false},  // only we receive in ND mode
        {ND_REMOTE_IN_ND_MODE | ND_WE_IN_ND_MODE, NR_ON, "doc.txt 5 1600000004 -1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nd);
        s.msgs.clear();
        transfer_clear(s.out);
        free_queue(&s);
        s.nd = c.nd;
        s.nr = c.nr;
        queue(doc, 0, 0);
        queue(stc, 's', 0, 'h');  // in front: the record comes first
        EXPECT_EQ(announced(), (std::vector<std::string>{c.offer}));
        EXPECT_EQ(s.out.fp.get() == nullptr, c.record) << "a record has no data, the file has";
    }
    EXPECT_TRUE(logged("not in ND mode: link status 'doc.txt' of 2:5020/2.0 not offered"));
    EXPECT_TRUE(fs::exists(stc)) << "the record stays for an ND session";
}

}  // namespace
