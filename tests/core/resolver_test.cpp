// The resolver: service and port texts, passive and host look-ups, result
// texts, reverse look-ups, the check of configured port texts; and, against
// a real DNS server, SRV look-ups.
//
// The tests named ResolverDns* and ServicesDb* need the DNS server and the
// services files that resolver_dns_test.py sets up inside a private network
// and mount namespace; run by themselves they are skipped.
#include "core/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/sync.h"
#include "tests/support/inet.h"
#include "tests/support/log_lines.h"

namespace mavex::core {
namespace {

using test_support::ipv4;

// An IPv4 address text with a host-order port. The defaulted == lets EXPECT_EQ compare whole
// result vectors at once, and the operator<< below prints them in failure messages.
struct endpoint {
    std::string addr;
    int port;
    bool operator==(const endpoint&) const = default;
};

std::ostream& operator<<(std::ostream& os, const endpoint& e) { return os << e.addr << ":" << e.port; }

// Zeroes every field and sets only flags and socket type, so family and protocol are left to the
// resolver. The rows below check that the protocol follows the socket type: SOCK_STREAM gives
// IPPROTO_TCP and SOCK_DGRAM gives IPPROTO_UDP.
addrinfo make_hints(int flags, int socktype)
{
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_socktype = socktype;
    return hints;
}

// Walks the ai_next chain in result order and reads each ai_addr as a sockaddr_in, as the results
// these tests check are AF_INET. The port is turned from network order with ntohs. A null list
// gives an empty vector.
std::vector<endpoint> endpoints(const addrinfo* list)
{
    std::vector<endpoint> out;
    for (; list != nullptr; list = list->ai_next) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        out.push_back({text, ntohs(sin->sin_port)});
    }
    return out;
}

// Shared base for the plain resolver tests and the DNS tests. log_ collects the log lines, and the
// find_port tests count error lines in it.
class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // resolv_lock is a global that outlives each test. It is created only while still null, so
        // every SetUp after the first leaves the existing lock in place.
        if (resolv_lock == nullptr) mutex_create(&resolv_lock);
    }

    test_support::log_lines log_;
};

TEST_F(ResolverTest, ServiceTextsGiveThePortAndSocketTypeOrFail)
{
    // A row with a nonzero code fills only the first five fields. The rest keep their null or zero
    // defaults and are read only for rows that succeed.
    struct row {
        const char* node;
        const char* service;
        int flags;
        int socktype;
        int code;
        const char* addr = nullptr;
        int port = 0;
        int want_type = 0;
        int want_proto = 0;
    } rows[] = {
        {nullptr, "24554", MX_AI_PASSIVE, SOCK_STREAM, 0, "0.0.0.0", 24554, SOCK_STREAM, IPPROTO_TCP},
        {nullptr, "0x5FEA", MX_AI_PASSIVE, SOCK_STREAM, 0, "0.0.0.0", 24554, SOCK_STREAM, IPPROTO_TCP},
        {nullptr, "030", MX_AI_PASSIVE, SOCK_STREAM, 0, "0.0.0.0", 24, SOCK_STREAM, IPPROTO_TCP},
        {nullptr, "24554", MX_AI_PASSIVE, 0, 0, "0.0.0.0", 24554, SOCK_STREAM, IPPROTO_TCP},
        {nullptr, "24554", MX_AI_PASSIVE, SOCK_DGRAM, 0, "0.0.0.0", 24554, SOCK_DGRAM, IPPROTO_UDP},
        {nullptr, "0", MX_AI_PASSIVE, SOCK_STREAM, 0, "0.0.0.0", 0, SOCK_STREAM, IPPROTO_TCP},
        {nullptr, "65535", MX_AI_PASSIVE, SOCK_STREAM, 0, "0.0.0.0", 65535, SOCK_STREAM, IPPROTO_TCP},
        {"127.0.0.1", "24554", 0, SOCK_STREAM, 0, "127.0.0.1", 24554, SOCK_STREAM, IPPROTO_TCP},
        {"127.0.0.1", nullptr, 0, 0, 0, "127.0.0.1", 0, SOCK_STREAM, IPPROTO_TCP},
        {"localhost", "24554", MX_AI_PASSIVE, SOCK_STREAM, 0, "127.0.0.1", 24554, SOCK_STREAM, IPPROTO_TCP},
        // Ports outside 16 bits are unknown, never wrapped to another port.
        {nullptr, "65536", MX_AI_PASSIVE, SOCK_STREAM, MX_EAI_NONAME},
        {nullptr, "90089", MX_AI_PASSIVE, SOCK_STREAM, MX_EAI_NONAME},
        {nullptr, "-1", MX_AI_PASSIVE, SOCK_STREAM, MX_EAI_NONAME},
        {nullptr, "99999999999999999999999", MX_AI_PASSIVE, SOCK_STREAM, MX_EAI_NONAME},
        {nullptr, "24554x", MX_AI_PASSIVE, SOCK_STREAM, MX_EAI_NONAME},
        {nullptr, "no-such-service-here", MX_AI_PASSIVE, SOCK_STREAM, MX_EAI_NONAME},
        // A service name needs a socket type to choose the protocol.
        {nullptr, "http", MX_AI_PASSIVE, 0, MX_EAI_NONAME},
    };
    // Each row is traced through the same checks. For example, "0x5FEA" is read as hexadecimal:
    // 5·4096 + 15·256 + 14·16 + 10 = 24554. "030" is read as octal, 3·8 = 24. A socket type of 0
    // comes back as SOCK_STREAM with TCP.
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.node ? r.node : "(none)") + " " + (r.service ? r.service : "(none)"));
        addrinfo hints = make_hints(r.flags, r.socktype);
        // res starts as a non-null dummy, so the check below proves that a failed call writes
        // nullptr rather than leaving res untouched.
        addrinfo* res = reinterpret_cast<addrinfo*>(1);
        int rc = getaddrinfo(r.node, r.service, &hints, &res);
        // The result is taken into an owner right after the call, before any ASSERT can leave the
        // loop body, in the same way the other tests use owner.
        addrinfo_list owner(res);
        ASSERT_EQ(rc, r.code);
        if (rc != 0) {
            EXPECT_EQ(res, nullptr);
            continue;
        }
        ASSERT_NE(res, nullptr);
        // Only the first entry of the list is compared. The lines after it check fields every
        // result entry must carry.
        EXPECT_EQ(endpoints(res).front(), (endpoint{r.addr, r.port}));
        EXPECT_EQ(res->ai_socktype, r.want_type);
        EXPECT_EQ(res->ai_protocol, r.want_proto);
        EXPECT_EQ(res->ai_family, AF_INET);
        // 16 is sizeof(sockaddr_in). The MX_AI_PASSIVE of the hints is not echoed back in
        // ai_flags, and no canonical name is filled in.
        EXPECT_EQ(res->ai_addrlen, 16);
        EXPECT_EQ(res->ai_flags, 0);
        EXPECT_EQ(res->ai_canonname, nullptr);
        EXPECT_EQ(res->ai_addr->sa_family, AF_INET);
    }
}

// The port is taken from the system's services database rather than written out, so the test holds
// for whatever port that database gives http. s_port is in network order, hence the ntohs.
TEST_F(ResolverTest, ANamedServiceTakesItsPortFromTheServicesDatabase)
{
    const servent* known = ::getservbyname("http", "tcp");
    if (known == nullptr) GTEST_SKIP() << "the services database does not know http";
    addrinfo hints = make_hints(MX_AI_PASSIVE, SOCK_STREAM);
    addrinfo* res = nullptr;
    ASSERT_EQ(getaddrinfo(nullptr, "http", &hints, &res), 0);
    addrinfo_list owner(res);
    EXPECT_EQ(endpoints(res), (std::vector<endpoint>{{"0.0.0.0", ntohs(known->s_port)}}));
}

// A null result reference is refused with MX_EAI_NORESULT by both getaddrinfo and srv_getaddrinfo.
// The test also calls freeaddrinfo(nullptr) and expects it to return without failing.
TEST_F(ResolverTest, AMissingResultReferenceIsCode11)
{
    addrinfo hints = make_hints(MX_AI_PASSIVE, SOCK_STREAM);
    EXPECT_EQ(getaddrinfo(nullptr, "24554", &hints, nullptr), MX_EAI_NORESULT);
    EXPECT_EQ(srv_getaddrinfo("node.example", "binkp", &hints, nullptr), MX_EAI_NORESULT);
    freeaddrinfo(nullptr);
}

// Codes -1 through -10 each have their own text. Any other code, including 0 and positive codes,
// gets "Unknown error".
TEST_F(ResolverTest, EveryCodeHasItsText)
{
    struct {
        int code;
        const char* text;
    } rows[] = {
        {-1, "hostname nor servname provided, or not known"},
        {-2, "Temporary failure in name resolution"},
        {-3, "Non-recoverable failure in name resolution"},
        {-4, "No address associated with hostname"},
        {-5, "ai_family not supported"},
        {-6, "ai_socktype not supported"},
        {-7, "service name not supported for ai_socktype"},
        {-8, "Address family for hostname not supported"},
        {-9, "Memory allocation failure"},
        {-10, "System error returned in errno"},
        {-11, "Unknown error"},
        {0, "Unknown error"},
        {-12, "Unknown error"},
        {42, "Unknown error"},
    };
    for (const auto& r : rows) EXPECT_STREQ(gai_strerror(r.code), r.text) << r.code;
}

// Texts longer than the buffers are cut to fit, and the call still returns 0. A 4-byte host buffer
// keeps "127" and a 3-byte service buffer keeps "24", each with its terminator. An AF_INET6
// address is refused with MX_EAI_ADDRFAMILY even when numeric texts are asked for.
TEST_F(ResolverTest, NameInfoGivesNumericTextsCutToTheBuffers)
{
    sockaddr_in sin = ipv4("127.0.0.1", 24554);
    auto* sa = reinterpret_cast<sockaddr*>(&sin);
    char host[256], serv[81];
    ASSERT_EQ(getnameinfo(sa, sizeof sin, host, sizeof host, serv, sizeof serv,
                          MX_NI_NUMERICHOST | MX_NI_NUMERICSERV),
              0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_STREQ(serv, "24554");

    char small_host[4], small_serv[3];
    ASSERT_EQ(getnameinfo(sa, sizeof sin, small_host, sizeof small_host, small_serv, sizeof small_serv,
                          MX_NI_NUMERICHOST | MX_NI_NUMERICSERV),
              0);
    EXPECT_STREQ(small_host, "127");
    EXPECT_STREQ(small_serv, "24");

    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    EXPECT_EQ(getnameinfo(reinterpret_cast<sockaddr*>(&six), sizeof six, host, sizeof host, nullptr, 0,
                          MX_NI_NUMERICHOST),
              MX_EAI_ADDRFAMILY);
}

TEST_F(ResolverTest, NameInfoLooksNamesUpUnlessNumericIsAsked)
{
    sockaddr_in sin = ipv4("127.0.0.1", 65000);
    char host[256], serv[81];
    ASSERT_EQ(
        getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, serv, sizeof serv, 0),
        0);
    EXPECT_STREQ(host, "localhost");  // from /etc/hosts
    EXPECT_STREQ(serv, "65000");      // no service name: the number
    // With no host buffer given, MX_NI_NAMEREQD still makes the call fail with MX_EAI_NONAME.
    EXPECT_EQ(getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, nullptr, 0, serv, sizeof serv,
                          MX_NI_NAMEREQD),
              MX_EAI_NONAME);

    const servent* known = ::getservbyname("http", "tcp");
    if (known == nullptr) GTEST_SKIP() << "the services database does not know http";
    // s_port is already in network order, so it is stored into sin_port without conversion.
    sin.sin_port = known->s_port;
    ASSERT_EQ(getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, nullptr, 0, serv, sizeof serv, 0),
              0);
    EXPECT_STREQ(serv, "http");
}

// For a good text, find_port hands back the very pointer it was given; EXPECT_EQ on two const
// char* compares the addresses. For a bad text it returns nullptr and logs exactly one error line.
// "70000" and "65536" fall outside 16 bits.
TEST_F(ResolverTest, FindPortKeepsGoodPortTextsAndRefusesTheRest)
{
    for (const char* good : {"24554", "0x5FEA", "1", "65535"}) {
        EXPECT_EQ(find_port(good), good) << good;
    }
    for (const char* bad : {"70000", "65536", "-1", "no-such-service-here"}) {
        EXPECT_EQ(find_port(bad), nullptr) << bad;
        EXPECT_EQ(
            log_.count(LOG_ERROR, std::string(bad) + ": incorrect port (getaddrinfo: hostname nor servname "
                                                     "provided, or not known)"),
            1)
            << bad;
    }
}

// An empty text and a null text give the same default. It is compared by content, since the
// expected value is a std::string.
TEST_F(ResolverTest, FindPortOfNothingIsBinkpWhenTheServicesKnowItElse24554)
{
    std::string expected = ::getservbyname("binkp", "tcp") != nullptr ? "binkp" : "24554";
    EXPECT_EQ(find_port(""), expected);
    EXPECT_EQ(find_port(nullptr), expected);
}

TEST_F(ResolverTest, FindPortFollowsTheServicesFile)
{
    // The environment variable tells which of two mounted services files is in place. Any value
    // other than "with-binkp" is treated as the file without binkp.
    const char* variant = std::getenv("MAVEX_TEST_SERVICES");
    if (variant == nullptr) GTEST_SKIP() << "needs the services file that resolver_dns_test.py mounts";
    if (std::string(variant) == "with-binkp") {
        EXPECT_STREQ(find_port(""), "binkp");
        EXPECT_STREQ(find_port("binkp"), "binkp");
    } else {
        EXPECT_STREQ(find_port(""), "24554");
        EXPECT_EQ(find_port("binkp"), nullptr);
        EXPECT_EQ(log_.count(LOG_ERROR,
                             "binkp: incorrect port (getaddrinfo: hostname nor "
                             "servname provided, or not known)"),
                  1);
    }
}

// ---- Against the DNS server of resolver_dns_test.py ----

class ResolverDnsTest : public ResolverTest {
protected:
    // The base SetUp runs first, so the lock exists before the skip check. Without the server's
    // log path every DNS test is skipped.
    void SetUp() override
    {
        ResolverTest::SetUp();
        const char* log = std::getenv("MAVEX_TEST_DNS_LOG");
        if (log == nullptr) GTEST_SKIP() << "needs the DNS server that resolver_dns_test.py starts";
        log_path_ = log;
    }

    // Rereads the whole log file on each call. The server appends to it while the tests run.
    std::string read_log() const
    {
        std::ifstream in(log_path_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The server's query log up to a query for `marker`, asked last so that
    // every earlier query of the test is already logged, without the lines
    // of earlier tests.
    std::string queries_until(const char* marker)
    {
        // The result of the look-up is ignored; only the query that reaches the server's log
        // matters.
        addrinfo hints = make_hints(0, SOCK_STREAM);
        addrinfo* res = nullptr;
        getaddrinfo(marker, "1", &hints, &res);
        freeaddrinfo(res);
        // Polls for up to 100 × 50 ms, about five seconds, before the test is failed.
        for (int i = 0; i < 100; ++i) {
            std::string text = read_log();
            // The search starts at start_, so a marker logged before this test's start mark is not
            // matched.
            if (text.find(marker, start_) != std::string::npos) return text.substr(start_);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the DNS server did not log " << marker;
        return {};
    }

    // Marks the start of this test's queries in the log.
    void mark_start(const char* marker)
    {
        // start_ is reset before the call because queries_until searches from it. The returned
        // text then runs from offset 0, so its length is the log's length when the marker was
        // seen. For example, a 1200-byte log gives start_ = 1200.
        start_ = 0;
        start_ = queries_until(marker).size();
    }

    std::string log_path_;
    size_t start_ = 0;
};

// The result is the targets' addresses grouped by record, each group with
// its record's port, the groups in the order of the answer: this server
// rotates its records from one answer to the next, so both orders of the
// two records must turn up (no sorting by priority, port or name).
TEST_F(ResolverDnsTest, SrvRecordsGiveTheirTargetsAddressesInAnswerOrderEachWithItsPort)
{
    // Both orders of t1's two addresses are accepted, because only the order of the records is
    // checked, not the order inside one record's group.
    const std::vector<endpoint> t1_a{{"127.0.0.2", 24601}, {"127.0.0.12", 24601}};
    const std::vector<endpoint> t1_b{{"127.0.0.12", 24601}, {"127.0.0.2", 24601}};
    const endpoint t2{"127.0.0.3", 24602};
    bool t1_first = false, t2_first = false;
    // Six answers give the rotating server the chance to return each of the two record orders at
    // least once.
    for (int i = 0; i < 6; ++i) {
        addrinfo hints = make_hints(0, SOCK_STREAM);
        addrinfo* res = nullptr;
        ASSERT_EQ(srv_getaddrinfo("node.example", "binkp", &hints, &res), 0);
        addrinfo_list owner(res);
        for (const addrinfo* e = res; e != nullptr; e = e->ai_next) {
            EXPECT_EQ(e->ai_socktype, SOCK_STREAM);
            EXPECT_EQ(e->ai_protocol, IPPROTO_TCP);
        }
        std::vector<endpoint> got = endpoints(res);
        ASSERT_EQ(got.size(), 3u);
        // head holds the first two entries and tail the last two. t1 comes first when got[2] is t2
        // and head is t1's pair, and t2 comes first when got[0] is t2 and tail is t1's pair.
        std::vector<endpoint> head(got.begin(), got.begin() + 2), tail(got.begin() + 1, got.end());
        if (got[2] == t2 && (head == t1_a || head == t1_b))
            t1_first = true;
        else if (got[0] == t2 && (tail == t1_a || tail == t1_b))
            t2_first = true;
        else
            ADD_FAILURE() << got[0] << " " << got[1] << " " << got[2];
    }
    EXPECT_TRUE(t1_first && t2_first) << "the answer's order was not kept";
    EXPECT_NE(queries_until("marker-srv.example").find("query[SRV] _binkp._tcp.node.example"),
              std::string::npos);
}

TEST_F(ResolverDnsTest, ANumericHostOrPortAsksNoSrvRecords)
{
    mark_start("marker-numeric-start.example");
    addrinfo hints = make_hints(0, SOCK_STREAM);
    addrinfo* res = nullptr;
    // A numeric host is used as it stands, with the port for "binkp" (24554) and no SRV query.
    ASSERT_EQ(srv_getaddrinfo("192.0.2.1", "binkp", &hints, &res), 0);
    EXPECT_EQ(endpoints(res), (std::vector<endpoint>{{"192.0.2.1", 24554}}));
    freeaddrinfo(res);
    // A numeric port, hexadecimal or zero included, makes srv_getaddrinfo look up only the host's
    // A record. The log checks below bear this out over the whole test.
    for (const char* port : {"24554", "0x5FEA", "0"}) {
        ASSERT_EQ(srv_getaddrinfo("plain.example", port, &hints, &res), 0) << port;
        EXPECT_EQ(endpoints(res).front().addr, "127.0.0.5") << port;
        freeaddrinfo(res);
    }
    std::string log = queries_until("marker-numeric.example");
    EXPECT_EQ(log.find("query[SRV]"), std::string::npos) << log;
    EXPECT_NE(log.find("query[A] plain.example"), std::string::npos);
}

TEST_F(ResolverDnsTest, WithoutSrvRecordsTheHostItselfIsLookedUp)
{
    addrinfo hints = make_hints(0, SOCK_STREAM);
    addrinfo* res = nullptr;
    // plain.example has no SRV record. The SRV query is still made, as the log check shows, and
    // the host's own address comes back with the binkp port.
    ASSERT_EQ(srv_getaddrinfo("plain.example", "binkp", &hints, &res), 0);
    addrinfo_list owner(res);
    EXPECT_EQ(endpoints(res), (std::vector<endpoint>{{"127.0.0.5", 24554}}));
    EXPECT_NE(queries_until("marker-plain.example").find("query[SRV] _binkp._tcp.plain.example"),
              std::string::npos);
}

TEST_F(ResolverDnsTest, SrvTargetsThatDoNotResolveAreSkipped)
{
    addrinfo hints = make_hints(0, SOCK_STREAM);
    addrinfo* res = nullptr;
    // Only the target that resolves is kept, with its record's port 24612.
    ASSERT_EQ(srv_getaddrinfo("half.example", "binkp", &hints, &res), 0);
    addrinfo_list owner(res);
    EXPECT_EQ(endpoints(res), (std::vector<endpoint>{{"127.0.0.3", 24612}}));
}

TEST_F(ResolverDnsTest, WhenNoSrvTargetResolvesTheHostItselfIsLookedUp)
{
    addrinfo hints = make_hints(0, SOCK_STREAM);
    addrinfo* res = nullptr;
    // The host's own address comes back with the plain binkp port 24554, not with any port from
    // the SRV records.
    ASSERT_EQ(srv_getaddrinfo("dead.example", "binkp", &hints, &res), 0);
    addrinfo_list owner(res);
    EXPECT_EQ(endpoints(res), (std::vector<endpoint>{{"127.0.0.9", 24554}}));
}

TEST_F(ResolverDnsTest, AnUnknownHostFailsWithNoname)
{
    addrinfo hints = make_hints(0, SOCK_STREAM);
    // res starts as a dummy again, so each check proves that the failing call wrote nullptr.
    addrinfo* res = reinterpret_cast<addrinfo*>(1);
    EXPECT_EQ(getaddrinfo("gone.example", "24554", &hints, &res), MX_EAI_NONAME);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(srv_getaddrinfo("gone.example", "binkp", &hints, &res), MX_EAI_NONAME);
    EXPECT_EQ(res, nullptr);
}

TEST_F(ResolverDnsTest, ReverseLookUpsGiveTheNameOrTheDottedText)
{
    char host[256];
    // The DNS server supplies the reverse name for this address. An address it has no name for
    // comes back as dotted text, unless MX_NI_NAMEREQD turns that case into MX_EAI_NONAME.
    sockaddr_in named = ipv4("127.0.0.2", 0);
    ASSERT_EQ(
        getnameinfo(reinterpret_cast<sockaddr*>(&named), sizeof named, host, sizeof host, nullptr, 0, 0), 0);
    EXPECT_STREQ(host, "t1.example");

    sockaddr_in unnamed = ipv4("192.0.2.77", 0);
    ASSERT_EQ(
        getnameinfo(reinterpret_cast<sockaddr*>(&unnamed), sizeof unnamed, host, sizeof host, nullptr, 0, 0),
        0);
    EXPECT_STREQ(host, "192.0.2.77");
    EXPECT_EQ(getnameinfo(reinterpret_cast<sockaddr*>(&unnamed), sizeof unnamed, host, sizeof host, nullptr,
                          0, MX_NI_NAMEREQD),
              MX_EAI_NONAME);
}

// ---- With the services files of resolver_dns_test.py ----

const char* services_variant()
{
    // Gives "" when the variable is unset, so the std::string built by the callers is never made
    // from a null pointer.
    const char* variant = std::getenv("MAVEX_TEST_SERVICES");
    return variant != nullptr ? variant : "";
}

TEST_F(ResolverTest, ServicesDbWithBinkpGivesItsPortForTcpOnly)
{
    if (std::string(services_variant()) != "with-binkp")
        GTEST_SKIP() << "needs the services file that resolver_dns_test.py mounts";
    // Two sets of hints that differ only in socket type, used to check that a service's port is
    // looked up per protocol.
    addrinfo tcp = make_hints(MX_AI_PASSIVE, SOCK_STREAM);
    addrinfo udp = make_hints(MX_AI_PASSIVE, SOCK_DGRAM);
    addrinfo* res = nullptr;
    ASSERT_EQ(getaddrinfo(nullptr, "binkp", &tcp, &res), 0);
    EXPECT_EQ(endpoints(res), (std::vector<endpoint>{{"0.0.0.0", 24554}}));
    freeaddrinfo(res);
    // A service the database knows only for udp is unknown for tcp.
    EXPECT_EQ(getaddrinfo(nullptr, "mxudponly", &tcp, &res), MX_EAI_NONAME);
    ASSERT_EQ(getaddrinfo(nullptr, "mxudponly", &udp, &res), 0);
    EXPECT_EQ(endpoints(res), (std::vector<endpoint>{{"0.0.0.0", 40001}}));
    EXPECT_EQ(res->ai_socktype, SOCK_DGRAM);
    freeaddrinfo(res);

    // For TCP, port 24554 is named binkp. With MX_NI_DGRAM the port is looked up as UDP, where
    // this services file has no binkp, so the number text comes back.
    sockaddr_in sin = ipv4("127.0.0.1", 24554);
    char serv[81];
    ASSERT_EQ(getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, nullptr, 0, serv, sizeof serv, 0),
              0);
    EXPECT_STREQ(serv, "binkp");
    ASSERT_EQ(getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, nullptr, 0, serv, sizeof serv,
                          MX_NI_DGRAM),
              0);
    EXPECT_STREQ(serv, "24554");
}

TEST_F(ResolverTest, ServicesDbWithoutBinkpKnowsNoBinkp)
{
    if (std::string(services_variant()) != "without-binkp")
        GTEST_SKIP() << "needs the services file that resolver_dns_test.py mounts";
    addrinfo tcp = make_hints(MX_AI_PASSIVE, SOCK_STREAM);
    addrinfo* res = nullptr;
    // With this services file binkp is an unknown service, and the result pointer is left null.
    EXPECT_EQ(getaddrinfo(nullptr, "binkp", &tcp, &res), MX_EAI_NONAME);
    EXPECT_EQ(res, nullptr);
}

}  // namespace
}  // namespace mavex::core
