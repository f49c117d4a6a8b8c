// The connector table: which row serves a call.
#include <gtest/gtest.h>

#include <string>

#include "net/connectors.h"

using namespace mavex::net;

namespace {

TEST(ConnectorTable, EachCallIsServedByTheRowItsNodeAndTunnelTextsChoose)
{
    struct row {
        const char* pipe;
        int no_proxy;
        const char* proxy;
        const char* socks;
        const char* expected;  // nullptr: no row
    };
    // The pipe text wins over the proxy and socks texts even with NP set, while NP alone sends the
    // call direct despite both. A socks text with a trailing slash or a user/password part picks
    // socks5, and a bare host picks socks4. Proxy and socks together give the combined row, and an
    // empty pipe counts the same as none.
    const row rows[] = {
        {nullptr, 0, "", "", "direct"},
        {"", 0, "", "", "direct"},
        {"nc *H *I", 0, "", "", "pipe"},
        {"nc *H *I", 0, "proxy.example:3128", "", "pipe"},
        {nullptr, 0, "proxy.example:3128", "", "proxy"},
        {nullptr, 0, "proxy.example:3128/joe/pw", "", "proxy"},
        {nullptr, 0, "", "socks.example", "socks4"},
        {nullptr, 0, "", "socks.example:1080/", "socks5"},
        {nullptr, 0, "", "socks.example/joe/pw", "socks5"},
        {nullptr, 0, "proxy.example", "socks.example", "proxy+socks"},
        {"", 0, "", "socks.example", "socks4"},
        {nullptr, 1, "proxy.example:3128", "socks.example", "direct"},
        {"nc *H *I", 1, "proxy.example:3128", "", "pipe"},
    };
    for (const row& r : rows) {
        mavex::core::ftn_node node;
        node.pipe = r.pipe;
        node.NP = r.no_proxy;
        // Only the node's pipe and NP fields and the proxy and socks texts change between rows;
        // the address and the "*" field stay fixed.
        const call_target t{&node, nullptr, "2:5020/1@fidonet", "*", r.proxy, r.socks};
        const connector* got = find_connector(t);
        const std::string where = std::string(r.pipe ? r.pipe : "(no pipe)") +
                                  " NP=" + std::to_string(r.no_proxy) + " proxy=" + r.proxy +
                                  " socks=" + r.socks;
        if (r.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << where;
        } else {
            ASSERT_NE(got, nullptr) << where;
            EXPECT_STREQ(got->name, r.expected) << where;
        }
    }
}

}  // namespace
