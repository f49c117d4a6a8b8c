/*
 * Tests socket_address_unmap, which rewrites an IPv4-mapped IPv6 address (::ffff:a.b.c.d) in place
 * as the IPv4 address it carries and shrinks the length to match. six builds the IPv6 input and
 * its length, and four_text reads the result back as "a.b.c.d:port". The cases check that only the
 * exact mapped prefix, with a full IPv6 length and the IPv6 family, leads to a rewrite.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace mavex::platform {
namespace {

// Fills zeroed storage with an IPv6 address and a port in network order and sets *len to the IPv6
// size. A text that inet_pton rejects is reported, but the test goes on with the zero address.
sockaddr_storage six(const char* text, int port, socklen_t* len)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
    sockaddr_storage ss{};
    std::memcpy(&ss, &a, sizeof a);
    *len = sizeof a;
    return ss;
}

// Reads the leading bytes as sockaddr_in whatever the family, so it means something only after a
// successful unmap or for a stored IPv4 address.
std::string four_text(const sockaddr_storage& ss)
{
    sockaddr_in a;
    std::memcpy(&a, &ss, sizeof a);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

TEST(SocketAddressUnmap, ReadsAMappedAddressAsTheIpv4AddressItCarries)
{
    const struct {
        const char* mapped;
        int port;
        const char* expected;
    } cases[] = {
        {"::ffff:127.0.0.1", 24554, "127.0.0.1:24554"},
        {"::ffff:192.0.2.200", 1, "192.0.2.200:1"},
        {"::FFFF:255.255.255.255", 65535, "255.255.255.255:65535"},
        {"::ffff:0.0.0.0", 0, "0.0.0.0:0"},
        {"::ffff:7f00:1", 80, "127.0.0.1:80"},
    };
    for (const auto& c : cases) {
        socklen_t len = 0;
        sockaddr_storage ss = six(c.mapped, c.port, &len);
        ASSERT_TRUE(socket_address_unmap(&ss, &len)) << c.mapped;
        EXPECT_EQ(ss.ss_family, AF_INET) << c.mapped;
        EXPECT_EQ(len, socklen_t(sizeof(sockaddr_in))) << c.mapped;
        EXPECT_EQ(four_text(ss), c.expected) << c.mapped;
    }
}

TEST(SocketAddressUnmap, LeavesEveryOtherIpv6AddressAlone)
{
    // The loopback, an IPv4-compatible address (not a mapped one), a NAT64
    // prefix and addresses that only look alike in part.
    for (const char* text : {"::1", "::", "::127.0.0.1", "64:ff9b::7f00:1", "::fffe:127.0.0.1",
                             "ffff::127.0.0.1", "2001:db8::ffff:7f00:1", "::1:ffff:7f00:1"}) {
        socklen_t len = 0;
        sockaddr_storage ss = six(text, 24554, &len);
        const sockaddr_storage before = ss;
        EXPECT_FALSE(socket_address_unmap(&ss, &len)) << text;
        // On refusal neither the length nor any byte of the storage may change, which is checked
        // against a copy taken before the call.
        EXPECT_EQ(len, socklen_t(sizeof(sockaddr_in6))) << text;
        EXPECT_EQ(std::memcmp(&ss, &before, sizeof ss), 0) << text;
    }
}

TEST(SocketAddressUnmap, LeavesIpv4AndShortAddressesAlone)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(24554);
    inet_pton(AF_INET, "10.1.2.3", &a.sin_addr);
    sockaddr_storage ss{};
    std::memcpy(&ss, &a, sizeof a);
    socklen_t len = sizeof a;
    EXPECT_FALSE(socket_address_unmap(&ss, &len));
    EXPECT_EQ(len, socklen_t(sizeof a));
    EXPECT_EQ(four_text(ss), "10.1.2.3:24554");

    // A mapped address cut short by the caller's buffer is not read.
    ss = six("::ffff:127.0.0.1", 24554, &len);
    // This is one byte short of sockaddr_in6. The family and prefix still say mapped, so the
    // length alone must make the call refuse.
    len = sizeof(sockaddr_in6) - 1;
    EXPECT_FALSE(socket_address_unmap(&ss, &len));
    EXPECT_EQ(ss.ss_family, AF_INET6);
}

}  // namespace
}  // namespace mavex::platform
