// The printq listing and the choice of the node to call.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "spool/call_choice.h"
#include "spool/hold_try.h"
#include "spool_fixture.h"

using namespace mavex::spool;
using spool_test::addr;

namespace {

// The fixture's clock is frozen at this instant, so holds set relative to it compare the same way
// on every run.
constexpr int64_t now = spool_test::fixed_now;

class CallChoice : public spool_test::FixedClockTest {
protected:
    // Adds a node reachable through hosts (default "*") and sets its mail and files flavours, busy
    // mark and hold time; zero means no flavour, no busy mark and no hold. The node is returned so
    // a test can change it later.
    mavex::core::ftn_node* with(const char* address, char mail, char files, char busy = 0, int64_t hold = 0,
                                const char* hosts = "*")
    {
        mavex::core::ftn_node* n = add_node(address, hosts);
        n->mail_flvr = mail;
        n->files_flvr = files;
        n->busy = busy;
        n->hold_until = hold;
        return n;
    }
    // open_memstream only fills buf and size once the stream is flushed or closed, so the string
    // is built after fclose; the buffer comes from malloc and is freed with free.
    std::string listing()
    {
        char* buf = nullptr;
        size_t size = 0;
        std::FILE* f = open_memstream(&buf, &size);
        queue_print(f, cfg.get());
        std::fclose(f);
        std::string out(buf, size);
        std::free(buf);
        return out;
    }
    // A null result, meaning no node qualifies, is shown as "none".
    std::string chosen()
    {
        mavex::core::ftn_node* n = peek_node_to_call(cfg.get());
        return n != nullptr ? mavex::core::ftnaddr_text(n->addr) : "none";
    }
};

// TZ is forced to UTC so the hold time prints the same on every machine. Node 5 has no flavour and
// no busy mark, so it gets no line; a busy mark of 'c' or 'b' adds "call" or "busy" after a tab.
TEST_F(CallChoice, ListingPrintsOneExactLinePerNodeWithTraffic)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    with("2:5020/1", 'c', 0);
    with("2:5020/2", 0, 'h', 0, now + 3600);
    with("2:5020/3", 0, 0, 'c');
    with("2:5020/4", 0, 'f', 'b');
    with("2:5020/5", 0, 0);
    with("2:5020/6.3", 'O', 'D');
    EXPECT_EQ(listing(),
              "$ c- 2:5020/1@fidonet\n"
              "  -h 2:5020/2@fidonet (hold until 2027/01/15 09:00:00)\n"
              "  -- 2:5020/3@fidonet\tcall\n"
              "  -f 2:5020/4@fidonet\tbusy\n"
              "  OD 2:5020/6.3@fidonet\n");
}

TEST_F(CallChoice, EmptyTableListsNothing)
{
    with("2:5020/5", 0, 0);
    EXPECT_EQ(listing(), "");
}

// Each row starts from an empty node table, so nodes from earlier rows cannot win.
TEST_F(CallChoice, MostUrgentCallableNodeIsChosenAndTheFirstOfEqualsKept)
{
    struct row {
        const char* why;
        std::vector<std::tuple<const char*, char, char>> nodes;
        const char* expect;
    };
    const row rows[] = {
        {"lower address of equals", {{"2:5020/2", 'c', 0}, {"2:5020/1", 'c', 0}}, "2:5020/1@fidonet"},
        {"capital beats small", {{"2:5020/1", 'c', 0}, {"2:5020/2", 'C', 0}}, "2:5020/2@fidonet"},
        {"mail or files, whichever is more urgent",
         {{"2:5020/1", 'd', 'h'}, {"2:5020/2", 'o', 'c'}},
         "2:5020/2@fidonet"},
        {"normal mail beats normal files", {{"2:5020/1", 0, 'f'}, {"2:5020/2", 'o', 0}}, "2:5020/2@fidonet"},
        {"hold only is never called", {{"2:5020/1", 'h', 'H'}}, "none"},
        {"nothing queued", {{"2:5020/1", 0, 0}}, "none"},
    };
    for (const row& r : rows) {
        mavex::core::nodes_free(cfg.get());
        for (const auto& [a, m, f] : r.nodes) with(a, m, f);
        EXPECT_EQ(chosen(), r.expect) << r.why;
    }
}

// Node 4 shows that a hold ending exactly at now still keeps a node out. Node 6 is chosen at first
// only because nodes 1 to 5 are all excluded, even though 'i' outranks 'f'.
TEST_F(CallChoice, BusyHeldAndUncallableNodesArePassedBy)
{
    with("2:5020/1", 'i', 0, 'b');
    with("2:5020/2", 'i', 0, 'c');
    with("2:5020/3", 'i', 0, 0, now + 1);
    with("2:5020/4", 'i', 0, 0, now);
    with("2:5020/5", 'i', 0, 0, 0, "-");
    with("2:5020/6", 'f', 0);
    EXPECT_EQ(chosen(), "2:5020/6@fidonet");
    node("2:5020/3")->hold_until = now - 1;  // the hold has passed
    EXPECT_EQ(chosen(), "2:5020/3@fidonet");
}

// Taking a node clears both flavours and marks it 'c'. The third take therefore finds nothing, and
// the listing shows both nodes as calls with no flavour.
TEST_F(CallChoice, TakingMarksTheNodeSoTheNextChoicePassesIt)
{
    with("2:5020/1", 'c', 'f');
    with("2:5020/2", 'd', 0);
    mavex::core::ftn_node* n = take_node_to_call(cfg.get());
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(mavex::core::ftnaddr_text(n->addr), "2:5020/1@fidonet");
    EXPECT_EQ(n->mail_flvr, 0);
    EXPECT_EQ(n->files_flvr, 0);
    EXPECT_EQ(n->busy, 'c');
    EXPECT_EQ(mavex::core::ftnaddr_text(take_node_to_call(cfg.get())->addr), "2:5020/2@fidonet");
    EXPECT_EQ(take_node_to_call(cfg.get()), nullptr);
    EXPECT_EQ(listing(), "$ -- 2:5020/1@fidonet\tcall\n  -- 2:5020/2@fidonet\tcall\n");
}

TEST_F(CallChoice, TheDefnodeTemplateIsNeverCalled)
{
    mavex::core::node_values v;
    v.hosts = "*";
    mavex::core::ftn_node* t = mavex::core::node_add(mavex::core::defnode_addr(), v, cfg.get());
    t->files_flvr = 'c';
    EXPECT_EQ(chosen(), "none");
}

}  // namespace
