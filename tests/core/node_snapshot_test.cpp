// Node records read through snapshots while a `defnode` refresh rewrites them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/nodes.h"
#include "core/sync.h"
#include "tests/support/ftn_address.h"

namespace mavex::core {
namespace {

using test_support::addr_of;

// A shared clock that the writer thread moves forward while the reader thread reads records;
// atomic because both threads touch it.
std::atomic<int64_t> snap_now{1000000};
// Handed to nodes_set_clock in SetUp, so record expiry follows snap_now rather than real time.
int64_t snap_clock() { return snap_now.load(); }

class NodeSnapshot : public testing::Test {
protected:
    void SetUp() override
    {
        nodes_lock_init();
        // Reset on every test, because each record's expiry is measured from this value.
        snap_now = 1000000;
        nodes_set_clock(snap_clock);
        ftn_domain d;
        std::snprintf(d.name, sizeof d.name, "%s", "fidonet");
        d.defzone = 2;
        cfg.domains.push_back(d);
        cfg.addrs.push_back(addr_of("2:5020/1@fidonet"));
    }
    // The clock hook is global to the node code, so it is removed here so no later test reads
    // snap_now.
    void TearDown() override { nodes_set_clock(nullptr); }

    // Sets the template to generation k: every refreshed field tells k.
    void set_template(int k)
    {
        // Generation k sets hosts to "hk.example", NR and ND to k % 2, and IP to k % 3. For
        // example, k = 5 gives "h5.example", NR = ND = 1 and IP = 2. A snapshot mixing two
        // neighbouring generations breaks the k % 2 relation.
        const std::string hosts = "h" + std::to_string(k) + ".example";
        node_values v;
        v.hosts = hosts.c_str();
        v.NR = k % 2;
        v.ND = k % 2;
        v.IP = k % 3;
        ftn_node* t = node_add(defnode_addr(), v, &cfg);
        // Only the first call creates and marks the template as configured; later calls reach the
        // same record through node_add and update its fields. The listed field is written under
        // node_lock, the lock guarding the table.
        if (k == 0) {
            mutex_lock(&node_lock);
            t->listed = NODE_CONFIG;
            mutex_unlock(&node_lock);
            cfg.defnode_present = 1;
        }
    }

    config_record cfg;
};

// A snapshot holds the fields of one generation only.
bool one_generation(const node_config& n)
{
    if (n.hosts == nullptr || std::strncmp(n.hosts, "h", 1) != 0) return false;
    // atoi stops at the '.', so "h12.example" gives 12.
    const int k = std::atoi(n.hosts + 1);
    return n.NR == k % 2 && n.ND == k % 2 && n.IP == k % 3;
}

// Holds the address to watch, how many snapshots of it broke the generation rule, and how many
// times a walk reached it.
struct reader_state {
    ftn_addr addr;
    int bad = 0;
    int seen = 0;
};

// A node_foreach callback. It returns 0, so the walk continues over every record.
int check_walked(const node_snapshot* n, void* arg)
{
    auto* r = static_cast<reader_state*>(arg);
    if (ftnaddr_compare(&n->addr, &r->addr) == 0) {
        r->seen++;
        r->bad += one_generation(*n) ? 0 : 1;
    }
    return 0;
}

// The writer refreshes the template 2000 times and each time pushes the clock past the lifetime,
// so node_get rebuilds the record. Meanwhile the reader takes snapshots both directly and through
// walks; any torn snapshot counts as bad.
TEST_F(NodeSnapshot, ReadersSeeWholeGenerationsWhileTheTemplateRefreshes)
{
    set_template(0);
    const ftn_addr a = addr_of("2:5020/1042@fidonet");
    // The record is made from generation 0 before the writer starts, so every read has something
    // to find.
    ASSERT_TRUE(node_read(a, &cfg).has_value());

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int k = 1; k <= 2000; k++) {
            set_template(k);
            // One past NODE_LIFETIME is needed, since a record is still current at exactly its
            // expiry time.
            snap_now += NODE_LIFETIME + 1;
            node_get(a, &cfg);  // the hour is over: made again from the template
        }
        done = true;
    });
    reader_state r;
    r.addr = a;
    int reads = 0;
    // The read cap ends the loop even if the writer is still running.
    while (!done.load() && reads < 200000) {
        std::optional<node_snapshot> s = node_read(a, &cfg);
        // A missing snapshot counts as bad as well.
        r.bad += s && one_generation(*s) ? 0 : 1;
        // Every 16th read also walks the whole table, checking the copy handed to the callback.
        if (++reads % 16 == 0) node_foreach(check_walked, &r, &cfg);
    }
    writer.join();
    EXPECT_EQ(r.bad, 0);
    // This proves the walk's check ran at least once.
    EXPECT_GT(r.seen, 0);
    std::optional<node_snapshot> last = node_read(a, &cfg);
    ASSERT_TRUE(last.has_value());
    EXPECT_STREQ(last->hosts, "h2000.example");
}

TEST_F(NodeSnapshot, ASnapshotKeepsItsValuesAfterARefreshAndReachesTheRecord)
{
    set_template(0);
    // Generation 1 is set before the first read, so the record is made from it.
    set_template(1);
    const ftn_addr a = addr_of("2:5020/1042@fidonet");
    const std::optional<node_snapshot> before = node_read(a, &cfg);
    ASSERT_TRUE(before.has_value());
    set_template(2);
    snap_now += NODE_LIFETIME + 1;
    const std::optional<node_snapshot> after = node_read(a, &cfg);
    ASSERT_TRUE(after.has_value());

    EXPECT_STREQ(before->hosts, "h1.example");
    EXPECT_EQ(before->IP, 1);
    EXPECT_STREQ(after->hosts, "h2.example");
    EXPECT_EQ(after->IP, 2);
    // The refresh rewrote the same record in place; only the snapshot values differ.
    EXPECT_EQ(before->record, after->record);
    EXPECT_EQ(before->record, node_get(a, &cfg));
}

// In the record, pkt_pwd points at pwd itself. A snapshot, and a copy of it, must point pkt_pwd at
// its own pwd array, while out_pwd keeps separate text.
TEST_F(NodeSnapshot, PasswordsSharedWithTheSessionPasswordFollowTheCopy)
{
    const ftn_addr a = addr_of("2:5020/1042@fidonet");
    node_values v;
    v.pwd = "secret";
    v.out_pwd = "other";  // own text; the packet password shares "secret"
    ftn_node* n = node_add(a, v, &cfg);
    ASSERT_EQ(n->pkt_pwd, n->pwd);

    std::optional<node_snapshot> s = node_read(a, &cfg);
    ASSERT_TRUE(s.has_value());
    // Made by copying, so the loop checks that the copy also points at its own pwd array.
    node_snapshot copy = *s;
    for (const node_snapshot* c : {&*s, &copy}) {
        EXPECT_EQ(c->pkt_pwd, c->pwd);  // its own array, not the record's
        EXPECT_STREQ(c->pkt_pwd, "secret");
        EXPECT_STREQ(c->out_pwd, "other");
        EXPECT_NE(c->out_pwd, c->pwd);
    }
    EXPECT_EQ(s->record, n);
}

}  // namespace
}  // namespace mavex::core
