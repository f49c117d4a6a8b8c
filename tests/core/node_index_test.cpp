// The node table's index: additions find an existing record exactly when
// the addresses compare equal, as a search of the whole table would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/nodes.h"
#include "tests/support/ftn_address.h"

namespace mavex::core {
namespace {

using test_support::addr_of;

double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class NodeIndex : public testing::Test {
protected:
    void SetUp() override { nodes_lock_init(); }
    config_record cfg;
};

TEST_F(NodeIndex, SecondLineFindsTheRecordExactlyWhenTheAddressesCompareEqual)
{
    struct row {
        const char* first;
        const char* second;
        bool same;
    };
    const row rows[] = {
        {"2:5020/1@fidonet", "2:5020/1@fidonet", true},
        {"2:5020/1@fidonet", "2:5020/1@FidoNet", true},  // the domain without case
        {"2:5020/1@fidonet", "2:5020/1.0@fidonet", true},
        {"2:5020/1@fidonet", "2:5020/1.1@fidonet", false},
        {"2:5020/1@fidonet", "2:5020/10@fidonet", false},
        {"2:5020/1@fidonet", "1:5020/1@fidonet", false},
        {"2:5020/1@fidonet", "2:502/1@fidonet", false},
        {"2:5020/1@fidonet", "2:5020/1@fido", false},
        {"2:5020/1@fido", "2:5020/1@fidonet", false},
        {"2:50/201@fidonet", "2:5020/1@fidonet", false},  // same digits, other numbers
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.first) + " / " + r.second);
        nodes_free(&cfg);
        const ftn_addr a = addr_of(r.first);
        const ftn_addr b = addr_of(r.second);
        ASSERT_EQ(ftnaddr_compare(&a, &b) == 0, r.same);
        node_values first;
        first.pwd = "first";
        first.hosts = "one.example";
        node_values second;
        second.pwd = "second";
        second.hosts = "two.example";
        ftn_node* n = node_add(a, first, &cfg);
        ftn_node* m = node_add(b, second, &cfg);
        EXPECT_EQ(m == n, r.same);
        EXPECT_EQ(cfg.n_nodes(), r.same ? 1 : 2);
        // A repeated line updates settings; the first password stays.
        EXPECT_STREQ(n->pwd, "first");
        EXPECT_STREQ(n->hosts, r.same ? "two.example" : "one.example");
        EXPECT_EQ(node_get(a, &cfg), n);
        EXPECT_EQ(node_get(b, &cfg), m);
    }
}

// Every line of a large table given twice, in a shuffled order: one record
// per address, each found by the look-up, the table in address order, and
// the load far from the quadratic time a whole-table search per line takes.
TEST_F(NodeIndex, LargeTableWithRepeatedLinesKeepsOneRecordPerAddress)
{
    std::vector<std::string> texts;
    for (int net = 1; net <= 200; ++net)
        for (int node = 1; node <= 200; ++node)
            texts.push_back("2:" + std::to_string(net) + "/" + std::to_string(node) + "@fidonet");
    std::vector<std::string> lines = texts;
    lines.insert(lines.end(), texts.begin(), texts.end());
    std::shuffle(lines.begin(), lines.end(), std::mt19937(16));

    const double start = thread_cpu_seconds();
    for (const std::string& t : lines) {
        node_values v;
        v.pwd = t.c_str();
        v.hosts = t.c_str();
        node_add(addr_of(t.c_str()), v, &cfg);
    }
    const double seconds = thread_cpu_seconds() - start;
    // 80,000 additions take about a second of processor time even in a
    // sanitizer build; a search of the whole table per addition compares
    // addresses billions of times, well over a minute here. Processor time,
    // not wall time: other work on the machine does not count.
    EXPECT_LT(seconds, 10.0);

    ASSERT_EQ(cfg.n_nodes(), int(texts.size()));
    for (const std::string& t : texts) {
        ftn_node* n = node_get(addr_of(t.c_str()), &cfg);
        ASSERT_NE(n, nullptr) << t;
        EXPECT_STREQ(n->pwd, t.c_str());
    }
    for (size_t i = 1; i < cfg.nodes.size(); ++i)
        EXPECT_LT(ftnaddr_compare(&cfg.nodes[i - 1]->addr, &cfg.nodes[i]->addr), 0);
    nodes_free(&cfg);
    EXPECT_EQ(cfg.n_nodes(), 0);
    node_values v;
    EXPECT_NE(node_add(addr_of(texts[0].c_str()), v, &cfg), nullptr);
    EXPECT_EQ(cfg.n_nodes(), 1);
}

}  // namespace
}  // namespace mavex::core
