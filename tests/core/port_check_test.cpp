// The configuration's port texts (iport, oport, listen lines, the host
// items of node lines) are accepted exactly when the resolver reads them as
// a port, and a refused one is reported with the resolver's text.
#include <netdb.h>

#include <string>

#include "core/kw_lists.h"
#include "core/resolver.h"
#include "core/sync.h"
#include "tests/core/config_test_fixture.h"

namespace mavex::core {
namespace {

class port_check : public testing::config_fixture {
protected:
    void SetUp() override
    {
        config_fixture::SetUp();
        if (resolv_lock == nullptr) mutex_create(&resolv_lock);
    }
};

// The resolver's code for a port text, looked up as a listening TCP port.
int resolver_code(const char* text)
{
    addrinfo hints{};
    hints.ai_flags = MX_AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(nullptr, text, &hints, &res);
    freeaddrinfo(res);
    return rc;
}

TEST_F(port_check, configured_ports_are_accepted_exactly_when_the_resolver_reads_them)
{
    const bool services_know_binkp = ::getservbyname("binkp", "tcp") != nullptr;
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"24554", true},
        {"0x5FEA", true},  // hexadecimal, as the resolver reads numbers
        {"030", true},     // octal
        {"0", true},
        {"65535", true},
        {"binkp", services_know_binkp},
        {"65536", false},  // never wrapped to another port
        {"0x10000", false},
        {"-1", false},
        {"24554x", false},
        {"0x", false},
        {"no-such-service-here", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const int rc = resolver_code(c.text);
        EXPECT_EQ(rc == 0, c.accepted);

        clear_lines();
        EXPECT_EQ(find_port(c.text) != nullptr, c.accepted);
        const std::string refusal =
            std::string(c.text) + ": incorrect port (getaddrinfo: " + gai_strerror(rc) + ")";
        EXPECT_EQ(logged(refusal), !c.accepted);

        for (const char* keyword : {"iport", "oport"}) {
            SCOPED_TRACE(keyword);
            clear_lines();
            ASSERT_EQ(read_text(std::string(keyword) + " " + c.text + "\n"), c.accepted ? 1 : 0);
            if (c.accepted) {
                EXPECT_STREQ(keyword[0] == 'i' ? rec_->iport : rec_->oport, c.text);
            } else {
                EXPECT_TRUE(logged(refusal));
                EXPECT_EQ(last_error(), std::string(c.text) + ": bad port number");
            }
        }

        clear_lines();
        ASSERT_EQ(read_text(std::string("listen 127.0.0.1:") + c.text + "\n"), c.accepted ? 1 : 0);
        if (c.accepted) {
            ASSERT_EQ(rec_->listens.size(), 1u);
            EXPECT_STREQ(rec_->listens[0].port, c.text);
        } else {
            EXPECT_TRUE(logged(refusal));
        }

        // A node's host item, as the calls and the IP check read it.
        clear_lines();
        std::string host, port;
        const std::string item = std::string("127.0.0.1:") + c.text;
        EXPECT_EQ(parse_host_item(1, &host, &port, item.c_str(), ftn_addr{}, *rec_), c.accepted ? 1 : 0);
        if (c.accepted) {
            EXPECT_EQ(port, c.text);
        }
        EXPECT_EQ(logged(refusal), !c.accepted);
    }
}

}  // namespace
}  // namespace mavex::core
