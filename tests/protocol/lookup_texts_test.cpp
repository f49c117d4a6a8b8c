// What a session and the IP check log when a name look-up fails: the
// resolver's own texts and codes, the same as every other layer logs.
//
// The tests named LookUpDns* need the DNS server that
// tests/core/resolver_dns_test.py starts inside a private network namespace
// (192.0.2.x has no names there, 127.0.0.2 is t1.example, and the server
// refuses every other reverse zone); run by themselves they are skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/ftnaddr.h"
#include "core/nodes.h"
#include "core/resolver.h"
#include "core/sync.h"
#include "protocol/handshake/ip_check.h"
#include "protocol/session/session.h"
#include "tests/support/fidonet_domain.h"
#include "tests/support/inet.h"
#include "tests/support/log_lines.h"

namespace mavex::protocol {
namespace {

namespace fs = std::filesystem;

// A line as the session and the IP check write it for a failed forward
// look-up, with the code and text the resolver gives for that host.
std::string forward_failure(const char* host)
{
    core::addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    core::addrinfo* res = nullptr;
    const int rc = core::getaddrinfo(host, nullptr, &hints, &res);
    core::freeaddrinfo(res);
    EXPECT_NE(rc, 0) << host << " resolved";
    return std::string(host) + ", getaddrinfo error: " + core::gai_strerror(rc) + " (" + std::to_string(rc) +
           ")";
}

// The resolver's code for a reverse look-up that requires a name.
int reverse_code(const char* dotted)
{
    sockaddr_in sin = test_support::ipv4(dotted, 0);
    char host[256];
    return core::getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                             core::MX_NI_NAMEREQD);
}

class LookUpTexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        if (core::resolv_lock == nullptr) core::mutex_create(&core::resolv_lock);
        char dir[] = "/tmp/mavex-lookup-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        fs::create_directories(root_ + "/outbound");
        mavex::test_support::add_fidonet_domain(&cfg_, root_);
        core::ftn_addr ours;
        ASSERT_EQ(core::ftnaddr_parse("2:5020/1@fidonet", &ours, cfg_.domains), 1);
        cfg_.addrs.push_back(ours);
        for (char* path : {cfg_.inbound, cfg_.inbound_nonsecure, cfg_.temp_inbound})
            snprintf(path, core::CFG_PATH_SIZE, "%s", root_.c_str());
    }
    void TearDown() override
    {
        core::nodes_free(&cfg_);
        fs::remove_all(root_);
    }

    // An answering session on a loopback connection, told the remote's
    // address text; the remote has hung up already, so the session ends
    // after naming it.
    void answer_from(const char* addr_text)
    {
        int port = 0;
        const int listener = test_support::loopback_listener(&port);
        ASSERT_GE(listener, 0);
        const int caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = test_support::ipv4("127.0.0.1", port);
        ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const int answered = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        close(caller);
        ASSERT_GE(answered, 0);
        session_request req;
        req.in_fd = req.out_fd = answered;
        req.addr_text = addr_text;
        req.config = &cfg_;
        EXPECT_EQ(binkp_session(req).ok, false);
        close(answered);
    }

    bool any_line_starts(const std::string& prefix) const
    {
        for (const auto& l : log_.all())
            if (l.second.rfind(prefix, 0) == 0) return true;
        return false;
    }

    std::string root_;
    core::config_record cfg_;
    test_support::log_lines log_;
};

// A host text with a blank is no DNS name: it fails at once, without a query.
constexpr const char* unresolvable = "no such host";
constexpr const char* resolver_noname = "hostname nor servname provided, or not known (-1)";

TEST_F(LookUpTexts, ASessionLogsAnUnresolvableAddressWithTheResolversText)
{
    answer_from(unresolvable);
    EXPECT_TRUE(log_.has(1, forward_failure(unresolvable)));
    EXPECT_TRUE(log_.has(1, std::string(unresolvable) + ", getaddrinfo error: " + resolver_noname));
}

TEST_F(LookUpTexts, TheIpCheckLogsFailedLookUpsWithTheResolversText)
{
    core::ftn_node node;
    node.hosts = "-";
    ip_check_result r = peer_matches_hosts(unresolvable, &node, &cfg_);
    EXPECT_FALSE(r.matched);
    EXPECT_EQ(r.lookup_result, 2);
    EXPECT_TRUE(log_.has(3, std::string(unresolvable) + ", getaddrinfo error: " + resolver_noname));

    // A host of the list that fails is logged the same way and skipped.
    const std::string hosts = std::string(unresolvable) + ",127.0.0.2";
    node.hosts = hosts.c_str();
    r = peer_matches_hosts("127.0.0.1", &node, &cfg_);
    EXPECT_FALSE(r.matched);
    EXPECT_EQ(r.lookup_result, -1);
    EXPECT_EQ(log_.count(3, forward_failure(unresolvable)), 2);
    node.hosts = nullptr;
}

// ---- Against the DNS server of resolver_dns_test.py ----

class LookUpDnsTexts : public LookUpTexts {
protected:
    void SetUp() override
    {
        if (getenv("MAVEX_TEST_DNS_LOG") == nullptr)
            GTEST_SKIP() << "needs the DNS server that resolver_dns_test.py starts";
        LookUpTexts::SetUp();
        cfg_.backresolv = 1;
    }
};

TEST_F(LookUpDnsTexts, AReverseLookUpFindsTheNameOrLogsTheResolversFailure)
{
    answer_from("127.0.0.2");
    EXPECT_TRUE(log_.has(2, "incoming session with t1.example [127.0.0.2]"));

    // No name: the resolver's "not known" is no error worth a line.
    ASSERT_EQ(reverse_code("192.0.2.77"), core::MX_EAI_NONAME);
    answer_from("192.0.2.77");
    EXPECT_TRUE(log_.has(2, "incoming session with 192.0.2.77"));
    EXPECT_FALSE(any_line_starts("Error in getnameinfo()"));

    // A server that refuses to answer: the resolver's text and code.
    const int rc = reverse_code("198.51.100.7");
    ASSERT_NE(rc, 0);
    ASSERT_NE(rc, core::MX_EAI_NONAME);
    answer_from("198.51.100.7");
    EXPECT_TRUE(log_.has(2, std::string("Error in getnameinfo(): ") + core::gai_strerror(rc) + " (" +
                                std::to_string(rc) + ")"));
    EXPECT_TRUE(log_.has(2, "incoming session with 198.51.100.7"));
}

}  // namespace
}  // namespace mavex::protocol
