// Tunnel negotiations against scripted proxies and SOCKS servers on a
// socket pair: the bytes each request carries, the replies that pass or
// fail, the sends that fail, the log lines, and that no credential reaches
// a log line.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/ntlm.h"
#include "net/tunnel.h"
#include "platform/errors.h"
#include "tests/net/net_fixture.h"
#include "tests/support/hex_text.h"

namespace mavex::net {

namespace {

// The scripted counterpart's end of a socket pair; every read is bounded.
class scripted_peer {
public:
    // The peer owns its end of the pair and closes it when destroyed.
    explicit scripted_peer(int fd) : fd_(fd) {}
    ~scripted_peer() { close(fd_); }

    // Reading one byte at a time never takes bytes past the terminator. It stops at 4096 bytes or
    // after a 5 s silence and returns what it has, so a wrong request fails a comparison instead
    // of hanging the test.
    std::string read_until(const std::string& end)
    {
        std::string got;
        while (got.size() < 4096 &&
               (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0)) {
            char c;
            if (!read_one(&c)) break;
            got += c;
        }
        return got;
    }
    // Returns fewer than n bytes if the other end closes or stays silent for 5 s; an empty result
    // from a closed end shows that nothing was sent.
    std::string read_n(std::size_t n)
    {
        std::string got;
        char c;
        while (got.size() < n && read_one(&c)) got += c;
        return got;
    }
    void send(const std::string& bytes)
    {
        // ASSERT_EQ in a void function only returns from send; the test goes on with the failure
        // recorded.
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Shutting down both directions makes the negotiation read end of stream.
    void hang_up() { shutdown(fd_, SHUT_RDWR); }
    // Reads no more: every later send to this end fails (EPIPE), while
    // what it sends still arrives.
    void stop_reading() { shutdown(fd_, SHUT_RD); }

private:
    // Each byte waits at most 5000 ms; read returns 0 at end of stream, which counts as no byte.
    bool read_one(char* c)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        return read(fd_, c, 1) == 1;
    }
    int fd_;
};

class TunnelNegotiation : public net_fixture {
protected:
    // Table tests call SetUp again for each row, so it ends the previous log capture before
    // starting a new one and opens a fresh socket pair. The 5 s timeout bounds every negotiation
    // that has no stall of its own.
    void SetUp() override
    {
        net_fixture::SetUp();
        log_.reset();
        log_.emplace();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        mine_ = fds[0];
        peer_ = std::make_unique<scripted_peer>(fds[1]);
        cfg_.timeout = 5;
        std::strcpy(cfg_.oport, "24554");
    }
    // The peer end closes first; tests that already closed mine_ set it to -1, so a second
    // TearDown, such as the framework's own after a row's, closes nothing twice.
    void TearDown() override
    {
        peer_.reset();
        if (mine_ >= 0) close(mine_);
        mine_ = -1;
        net_fixture::TearDown();
    }

    // The negotiation runs in its own thread while the test plays the peer.
    std::future<int> start(const std::string& proxy, const std::string& socks,
                           const std::string& host = "node.example", const std::string& port = "24554")
    {
        // The deadline comes from cfg_.timeout and covers the whole chain. The proxy link goes
        // first, so with both texts set the proxy is asked to CONNECT to the SOCKS server.
        request_ = tunnel_request{mine_, host, port, &cfg_, proxy, socks, negotiation_deadline(cfg_)};
        // The links a connector row chains for these texts.
        chain_.clear();
        if (!proxy.empty()) chain_.push_back(http_negotiate);
        if (!socks.empty()) chain_.push_back(socks_negotiate);
        // The lambda reads request_ and chain_ through this; each test calls get() before the next
        // SetUp or TearDown replaces them.
        return std::async(std::launch::async, [this] { return run_chain(request_, chain_); });
    }

    // No line caught so far holds the text.
    bool nowhere_logged(const std::string& secret)
    {
        // Each caught line is a pair; its second member is the text.
        for (const auto& l : log_->all())
            if (l.second.find(secret) != std::string::npos) return false;
        return true;
    }
    bool logged(int level, const std::string& text) { return log_->has(level, text); }

    core::config_record cfg_;
    int mine_ = -1;
    std::unique_ptr<scripted_peer> peer_;
    tunnel_request request_{};
    std::vector<tunnel_link> chain_;
    std::optional<test_support::log_lines> log_;
};

std::string b64(const std::string& s)
{
    // The bytes are Base64-encoded as they are for Basic proxy credentials and NTLM messages.
    return base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

const std::string ok_reply = "HTTP/1.0 200 Connection established\r\n\r\n";

TEST(TunnelText, CredentialsAreCutOffBeforeHostAndPortAreSplit)
{
    struct row {
        const char* text;
        const char* server;
        const char* host;
        const char* port;
        const char* auth;
        bool has_auth;
    };
    // Text before the first '/' is the server and everything after it is auth. The host and port
    // split only the server part at ':'. has_auth is set by any '/', even with nothing after it:
    // "gate/joe/p:4711" gives host "gate", no port and auth "joe/p:4711".
    const row rows[] = {
        {"gate", "gate", "gate", "", "", false},
        {"gate:8080", "gate:8080", "gate", "8080", "", false},
        {"gate:8080/", "gate:8080", "gate", "8080", "", true},
        {"gate:8080/joe/se:cr/et", "gate:8080", "gate", "8080", "joe/se:cr/et", true},
        // A ":" in the password never makes a host or a port.
        {"gate/joe:pw", "gate", "gate", "", "joe:pw", true},
        {"gate/joe/p:4711", "gate", "gate", "", "joe/p:4711", true},
    };
    for (const row& r : rows) {
        const tunnel_text t = split_tunnel_text(r.text);
        EXPECT_EQ(t.server, r.server) << r.text;
        EXPECT_EQ(t.host, r.host) << r.text;
        EXPECT_EQ(t.port, r.port) << r.text;
        EXPECT_EQ(t.auth, r.auth) << r.text;
        EXPECT_EQ(t.has_auth, r.has_auth) << r.text;
    }
}

TEST_F(TunnelNegotiation, HttpConnectCarriesTheAuthorisationTheProxyTextAsksFor)
{
    struct row {
        const char* proxy;
        std::string header;  // the request's lines after the CONNECT line
    };
    // Basic credentials are "user:password" in Base64. A user without a password is encoded
    // without a colon, and a bare '/' sends an empty credential.
    const row rows[] = {
        {"gate:8080", ""},
        {"gate:8080/joe/s3cret", "Proxy-Authorization: basic " + b64("joe:s3cret") + "\r\n"},
        {"gate:8080/joe", "Proxy-Authorization: basic " + b64("joe") + "\r\n"},
        {"gate:8080/", "Proxy-Authorization: basic \r\n"},
    };
    for (const row& r : rows) {
        // SetUp and TearDown run by hand for each row, on top of the framework's own calls; the -1
        // guard in TearDown keeps the final double call harmless.
        SetUp();
        auto done = start(r.proxy, "");
        EXPECT_EQ(peer_->read_until("\r\n\r\n"),
                  "CONNECT node.example:24554 HTTP/1.0\r\n" + r.header + "\r\n")
            << r.proxy;
        peer_->send(ok_reply);
        EXPECT_EQ(done.get(), 0) << r.proxy;
        EXPECT_TRUE(logged(core::LOG_INFO, "connected to proxy gate:8080")) << r.proxy;
        EXPECT_TRUE(nowhere_logged("s3cret")) << r.proxy;
        if (!r.header.empty() && r.header != "Proxy-Authorization: basic \r\n") {
            // Offset 27 skips "Proxy-Authorization: basic " and the size minus 29 drops the
            // closing "\r\n", leaving just the encoded credentials. The empty-credential row is
            // skipped because an empty search text would be found in every line.
            EXPECT_TRUE(nowhere_logged(r.header.substr(27, r.header.size() - 29))) << r.proxy;
        }
        TearDown();
    }
}

TEST_F(TunnelNegotiation, OnlyAStatusLineWith200OpensTheTunnel)
{
    struct row {
        const char* reply;
        int result;
        const char* rejected;  // the status named in the log, when refused
    };
    // The 200 must be the code right after an "HTTP/" version. A line ending in a bare "\n" is
    // accepted, while "2000", a 200 later in the line, or an "ICY" line is refused. The log quotes
    // the status line without its line end.
    const row rows[] = {
        {"HTTP/1.1 200 OK\r\nVia: x\r\n\r\n", 0, nullptr},
        {"HTTP/1.0 200 Connection established\n\n", 0, nullptr},
        {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
         EACCES, "Connection rejected by proxy (HTTP/1.0 407 Proxy Authentication Required)"},
        {"HTTP/1.0 403 Forbidden\r\nX-Note: 200 \r\n\r\n", EACCES,
         "Connection rejected by proxy (HTTP/1.0 403 Forbidden)"},
        // The code is read from its place, not found anywhere in the line.
        {"HTTP/1.1 403 Forbidden 200 OK\r\n\r\n", EACCES,
         "Connection rejected by proxy (HTTP/1.1 403 Forbidden 200 OK)"},
        {"HTTP/1.1 2000 OK\r\n\r\n", EACCES, "Connection rejected by proxy (HTTP/1.1 2000 OK)"},
        {"ICY 200 OK\r\n\r\n", EACCES, "Connection rejected by proxy (ICY 200 OK)"},
    };
    for (const row& r : rows) {
        SetUp();
        auto done = start("gate:8080", "");
        peer_->read_until("\r\n\r\n");
        peer_->send(r.reply);
        EXPECT_EQ(done.get(), r.result) << r.reply;
        if (r.rejected) {
            EXPECT_TRUE(logged(core::LOG_WARN, r.rejected)) << r.reply;
        }
        TearDown();
    }
}

TEST_F(TunnelNegotiation, ControlCharactersFromOrToTheProxyAreEscapedInTheLog)
{
    auto done = start("gate:8080", "");
    peer_->read_until("\r\n\r\n");
    // The reply carries ESC, CR, NUL and a backslash; sizeof - 1 keeps the NUL that a C-string
    // conversion would cut off.
    const char reply[] = "HTTP/1.0 403 \x1b[31mNo\rpe\0x\\\r\n\r\n";
    peer_->send(std::string(reply, sizeof reply - 1));
    EXPECT_EQ(done.get(), EACCES);
    // Each control byte is written as \x and two lowercase hex digits, and the backslash itself as
    // \x5c, so an escape in the log cannot be confused with a literal one. The sent request,
    // logged at LOG_BLOCK, is escaped the same way.
    EXPECT_TRUE(
        logged(core::LOG_WARN, "Connection rejected by proxy (HTTP/1.0 403 \\x1b[31mNo\\x0dpe\\x00x\\x5c)"));
    EXPECT_TRUE(
        logged(core::LOG_BLOCK, "sent proxy sockfd " + std::to_string(mine_) +
                                    " request: CONNECT node.example:24554 HTTP/1.0\\x0d\\x0a\\x0d\\x0a"));
    for (const auto& l : log_->all())
        for (const char c : l.second)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 32 || c == 127) << l.second;
}

TEST_F(TunnelNegotiation, AReplyHeaderThatDoesNotEndWithinTheBufferIsRefused)
{
    // Header lengths around the buffer of 1023 bytes; the binkp bytes
    // after a refused header must never pass for the tunnel's.
    for (const std::size_t length : {1022u, 1023u, 1024u, 1500u}) {
        // The header is built to exactly `length` bytes: the head, (length - head.size() - 4)
        // bytes of padding and the closing "\r\n\r\n". "binkp" follows it at once in the same
        // send.
        SetUp();
        auto done = start("gate:8080", "");
        peer_->read_until("\r\n\r\n");
        const std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
        peer_->send(head + std::string(length - head.size() - 4, 'a') + "\r\n\r\n" + "binkp");
        EXPECT_EQ(done.get(), length <= 1023 ? 0 : EACCES) << length;
        EXPECT_EQ(logged(core::LOG_WARN, "Bad reply from proxy (no end of header in 1023 bytes)"),
                  length > 1023)
            << length;
        TearDown();
    }
}

TEST_F(TunnelNegotiation, AProxyThatHangsUpOrFallsSilentFailsTheNegotiation)
{
    // A partial status line followed by a hang-up ends the stream before the header does, which
    // counts as a close by the proxy.
    auto closed = start("gate:8080", "");
    peer_->read_until("\r\n\r\n");
    peer_->send("HTTP/1.0 2");
    peer_->hang_up();
    EXPECT_EQ(closed.get(), EACCES);
    EXPECT_TRUE(logged(core::LOG_WARN, "Connection closed by proxy..."));
    TearDown();

    SetUp();
    // With a one-second timeout and a peer that never answers, the negotiation gives up on its own
    // deadline.
    cfg_.timeout = 1;
    auto silent = start("gate:8080", "");
    peer_->read_until("\r\n\r\n");
    EXPECT_EQ(silent.get(), EACCES);
    EXPECT_TRUE(logged(core::LOG_INFO, "proxy timeout..."));
}

TEST_F(TunnelNegotiation, AProxyChainedToSocksConnectsToTheSocksServerThenRunsSocks4)
{
    auto done = start("gate:8080", "sox", "127.0.0.1", "24554");
    EXPECT_EQ(peer_->read_until("\r\n\r\n"), "CONNECT sox:1080 HTTP/1.0\r\n\r\n");
    peer_->send(ok_reply);
    EXPECT_EQ(peer_->read_n(9), std::string("\4\1\x5f\xea\x7f\0\0\1\0", 9));
    peer_->send(std::string("\0\x5a\0\0\0\0\0\0", 8));
    EXPECT_EQ(done.get(), 0);
    EXPECT_TRUE(logged(core::LOG_INFO, "connected to socks4 sox"));
    // No port appears in this line, where the port equals cfg_.oport; the 5000 in the SOCKS4
    // refusal test does appear.
    EXPECT_TRUE(logged(core::LOG_INFO, "trying 127.0.0.1..."));
}

TEST_F(TunnelNegotiation, Socks4RefusalsAndBadRepliesFail)
{
    struct row {
        std::string reply;
        const char* line;
    };
    // 0x5b (91) is a refusal and is logged in decimal. A reply whose first byte is 4 instead of 0
    // is rejected as malformed; port 5000 goes out as 0x1388.
    const row rows[] = {
        {std::string("\0\x5b\0\0\0\0\0\0", 8), "connection rejected by socks4 server (91)"},
        {std::string("\4\x5a\0\0\0\0\0\0", 8), "Bad reply from socks server"},
    };
    for (const row& r : rows) {
        SetUp();
        auto done = start("", "sox:1080", "127.0.0.1", "5000");
        EXPECT_EQ(peer_->read_n(9), std::string("\4\1\x13\x88\x7f\0\0\1\0", 9));
        peer_->send(r.reply);
        EXPECT_EQ(done.get(), EACCES) << r.line;
        EXPECT_TRUE(logged(core::LOG_WARN, r.line)) << r.line;
        EXPECT_TRUE(logged(core::LOG_INFO, "trying 127.0.0.1:5000..."));
        TearDown();
    }
}

TEST_F(TunnelNegotiation, Socks5OffersOnlyTheMethodsItBuildsAndNamesTheNodeByAddressOrName)
{
    struct row {
        const char* socks;
        const char* host;
        std::string greeting;
        std::string login;    // expected login request, empty when no login
        std::string address;  // expected address part of the connect request
    };
    // The greeting offers method 0 only when the user is empty. Once a user is given it offers 0
    // and 2, username/password. The login is version 1, then a length byte and the user, then a
    // length byte and the password, with 0 for none. A numeric host goes as type 1 with four
    // address bytes; a name goes as type 3 with a length byte, here 12.
    const row rows[] = {
        {"sox/", "192.0.2.7", std::string("\5\1\0", 3), "", std::string("\1\xc0\0\2\7", 5)},
        {"sox/joe", "node.example", std::string("\5\2\0\2", 4), std::string("\1\3joe\0", 6),
         std::string("\3\x0cnode.example", 14)},
        {"sox:1080/joe/pw", "node.example", std::string("\5\2\0\2", 4), std::string("\1\3joe\2pw", 8),
         std::string("\3\x0cnode.example", 14)},
    };
    for (const row& r : rows) {
        SetUp();
        auto done = start("", r.socks, r.host, "24554");
        EXPECT_EQ(peer_->read_n(r.greeting.size()), r.greeting) << r.socks;
        if (r.login.empty()) {
            peer_->send(std::string("\5\0", 2));
        } else {
            peer_->send(std::string("\5\2", 2));
            EXPECT_EQ(peer_->read_n(r.login.size()), r.login) << r.socks;
            peer_->send(std::string("\1\0", 2));
        }
        // Version 5, command 1 (connect) and a reserved 0 come before the address; the port
        // follows as 0x5fea.
        const std::string request = std::string("\5\1\0", 3) + r.address + "\x5f\xea";
        EXPECT_EQ(peer_->read_n(request.size()), request) << r.socks;
        // The reply uses the name type with length 4, so reading it takes 11 bytes in all, an
        // amount set by the reply's own address fields.
        peer_->send(std::string("\5\0\0\3\4host\x5f\xea", 11));
        EXPECT_EQ(done.get(), 0) << r.socks;
        EXPECT_TRUE(logged(core::LOG_INFO, "connected to socks5 " + split_tunnel_text(r.socks).server));
        EXPECT_TRUE(nowhere_logged("pw"));
        TearDown();
    }
}

TEST_F(TunnelNegotiation, Socks5FailsCleanlyOnAMethodItDidNotOfferOrARefusal)
{
    struct row {
        const char* socks;
        std::string selection;
        std::string login_reply;  // sent after the login request, when any
        std::string reply;        // the connect reply, when reached
        const char* line;
        int level;
    };
    // 0xff means no acceptable method. GSSAPI, or username/password when no user was offered, is
    // refused too. A login status of 1 is logged as "0101", and connect reply codes 5 and 9 give
    // their own lines. A reply with version 4 is malformed.
    const row rows[] = {
        {"sox/", std::string("\5\xff", 2), "", "", "Auth. method not supported by socks5 server",
         core::LOG_ERROR},
        // GSSAPI (1) is never offered: a server that picks it is refused.
        {"sox/joe", std::string("\5\1", 2), "", "", "Auth. method not supported by socks5 server",
         core::LOG_ERROR},
        {"sox/", std::string("\5\2", 2), "", "", "Auth. method not supported by socks5 server",
         core::LOG_ERROR},
        {"sox/joe/pw", std::string("\5\2", 2), std::string("\1\1", 2), "",
         "Authentication failed (socks5 returns 0101)", core::LOG_ERROR},
        {"sox/", std::string("\5\0", 2), "", std::string("\5\5\0\1\0\0\0\0\0\0", 10),
         "Connection refused (socks5)", core::LOG_WARN},
        {"sox/", std::string("\5\0", 2), "", std::string("\5\x09\0\1\0\0\0\0\0\0", 10),
         "Unknown reply (0x09) from socks5 server", core::LOG_WARN},
        {"sox/", std::string("\5\0", 2), "", std::string("\4\0\0\1\0\0\0", 7), "Bad reply from socks server",
         core::LOG_WARN},
    };
    for (const row& r : rows) {
        SetUp();
        auto done = start("", r.socks, "192.0.2.7", "24554");
        // A text longer than "sox/" carries a user, so the greeting is 4 bytes; otherwise it is 3.
        peer_->read_n(std::string(r.socks).size() > 4 ? 4 : 3);
        peer_->send(r.selection);
        if (!r.login_reply.empty()) {
            // The login request for joe/pw is 8 bytes, and the connect request for an IPv4 host is
            // 10.
            peer_->read_n(8);
            peer_->send(r.login_reply);
        }
        if (!r.reply.empty()) {
            peer_->read_n(10);
            peer_->send(r.reply);
        }
        EXPECT_EQ(done.get(), EACCES) << r.line;
        EXPECT_TRUE(logged(r.level, r.line)) << r.line;
        TearDown();
    }
}

// Published NTLMv1 example: password "SecREt01", challenge 0123456789abcdef.
const std::uint8_t known_challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

using mavex::test_support::hex;

// Builds a type 2 message: "NTLMSSP\0", then type 2 as a little-endian word, with the 8-byte
// challenge at offset 24 only when the message reaches 32 bytes; the rest is zero.
std::string type2_with(const std::uint8_t* challenge, std::size_t length)
{
    std::string m(length, '\0');
    std::memcpy(m.data(), "NTLMSSP\0\2\0\0\0", 12);
    if (length >= 32) std::memcpy(m.data() + 24, challenge, 8);
    return b64(m);
}

TEST_F(TunnelNegotiation, NtlmRunsBothRoundsOnOneConnectionWithKnownResponses)
{
    // User, password, workstation and domain after the host select NTLM. The first request is
    // HTTP/1.1 with keep-alive because both rounds must use one connection.
    auto done = start("gate:3128/joe/SecREt01/ws/corp", "");
    const std::string first = peer_->read_until("\r\n\r\n");
    ntlm_auth a{"joe", "SecREt01", "ws", "corp"};
    const byte_vector t1 = ntlm_type1_message(a);
    EXPECT_EQ(first,
              "CONNECT node.example:24554 HTTP/1.1\r\nConnection: keep-alive\r\nProxy-Authorization: NTLM " +
                  base64_encode(t1.data(), t1.size()) + "\r\n\r\n");
    const std::string body = "<html>auth</html>";
    // The 407 carries a body of Content-Length bytes that has to be skipped before the next reply
    // can be read.
    peer_->send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                type2_with(known_challenge, 40) + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    const std::string second = peer_->read_until("\r\n\r\n");
    const std::string prefix = "CONNECT node.example:24554 HTTP/1.1\r\nProxy-Authorization: NTLM ";
    ASSERT_EQ(second.substr(0, prefix.size()), prefix);
    const byte_vector t3 = base64_decode(second.substr(prefix.size()));
    // The type 3 message is 130 bytes, with two 24-byte responses at offsets 82 and 106; both are
    // compared with the published example's values.
    ASSERT_EQ(t3.size(), 130u);
    EXPECT_EQ(hex(t3.data() + 82, 24), "c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56");
    EXPECT_EQ(hex(t3.data() + 106, 24), "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");
    peer_->send("HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(done.get(), 0);
    // Neither the password, the type 1 message nor the start of the type 3 message may show up in
    // any caught line.
    EXPECT_TRUE(nowhere_logged("SecREt01"));
    EXPECT_TRUE(nowhere_logged(base64_encode(t1.data(), t1.size())));
    EXPECT_TRUE(nowhere_logged(second.substr(prefix.size(), 20)));
}

TEST_F(TunnelNegotiation, HeaderNamesAreReadWithoutCaseAndBlanksMayFollowTheColon)
{
    // The body reads as a refusal: left unread, it would pass for the reply
    // to the second request.
    const std::string body = "HTTP/1.0 403 Body\r\n\r\n";
    const std::string length = std::to_string(body.size());
    const std::string challenge = type2_with(known_challenge, 40);
    const std::string usual_challenge = "Proxy-Authenticate: NTLM " + challenge;
    const std::string usual_length = "Content-Length: " + length;
    struct row {
        std::string challenge_line;
        std::string length_line;
    };
    // Header names match whole and without case; a name that only ends in Content-Length must not
    // count, or 99999 bytes would be awaited. Blanks and tabs may follow the colon, and the NTLM
    // scheme may follow another offered scheme.
    const row rows[] = {
        {usual_challenge, usual_length},
        {usual_challenge, "content-length: " + length},
        {usual_challenge, "CONTENT-LENGTH:" + length},
        {usual_challenge, "Content-length:\t " + length},
        // A header whose name only ends in the one that counts.
        {usual_challenge, "X-Original-Content-Length: 99999\r\ncontent-LENGTH: " + length},
        {"proxy-authenticate: ntlm " + challenge, usual_length},
        {"PROXY-AUTHENTICATE:NTLM " + challenge, usual_length},
        {"Proxy-Authenticate: \t Ntlm  " + challenge, usual_length},
        // Another scheme offered first.
        {"Proxy-Authenticate: Basic realm=\"x\"\r\nProxy-Authenticate: ntlm " + challenge, usual_length},
    };
    const std::string prefix = "CONNECT node.example:24554 HTTP/1.1\r\nProxy-Authorization: NTLM ";
    const auto negotiate = [&](const row& r) {
        auto done = start("gate:3128/joe/SecREt01/ws/corp", "");
        peer_->read_until("\r\n\r\n");
        peer_->send("HTTP/1.1 407 Proxy Authentication Required\r\n" + r.challenge_line + "\r\n" +
                    r.length_line + "\r\n\r\n" + body);
        const std::string second = peer_->read_until("\r\n\r\n");
        ASSERT_EQ(second.substr(0, prefix.size()), prefix);
        const byte_vector t3 = base64_decode(second.substr(prefix.size()));
        ASSERT_EQ(t3.size(), 130u);
        EXPECT_EQ(hex(t3.data() + 106, 24), "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");
        peer_->send("HTTP/1.1 200 Connection established\r\n\r\n");
        // The ten-second bound keeps a row that waits on a wrong length from hanging the whole
        // test.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(done.get(), 0);
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.challenge_line + " | " + r.length_line);
        SetUp();
        negotiate(r);
        TearDown();
    }
}

TEST_F(TunnelNegotiation, AChallengeTooShortToHoldEightBytesFailsWithoutASecondRequest)
{
    // All three lengths are below the 32 bytes needed to hold a challenge at offsets 24 to 31.
    for (std::size_t length : {0u, 12u, 31u}) {
        SetUp();
        auto done = start("gate:3128/joe/SecREt01/ws/corp", "");
        peer_->read_until("\r\n\r\n");
        peer_->send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                    type2_with(known_challenge, length) + "\r\n\r\n");
        EXPECT_EQ(done.get(), EACCES) << length;
        EXPECT_TRUE(logged(core::LOG_WARN, "NTLM challenge from proxy too short")) << length;
        peer_->hang_up();
        TearDown();
    }
}

TEST_F(TunnelNegotiation, NtlmWithoutAllFourPartsSendsNothingAndLogsNoPassword)
{
    // Only three parts follow the host; the log names the user and the part count 3, never the
    // password.
    auto done = start("gate:3128/joe/SecREt01/ws", "");
    EXPECT_EQ(done.get(), EACCES);
    EXPECT_TRUE(logged(core::LOG_WARN, "Invalid username/password/host/domain string (joe) 3"));
    EXPECT_TRUE(nowhere_logged("SecREt01"));
    close(mine_);
    mine_ = -1;
    // With mine_ closed, a read of end of stream with no bytes shows that no request was sent.
    EXPECT_EQ(peer_->read_n(1), "");
}

TEST_F(TunnelNegotiation, ARequestLineThatDoesNotFitFailsAtOnceAndNothingIsCutFromIt)
{
    // With a user of 296 characters the NTLM answer fills the buffer to its
    // last byte; one more character makes it one Base64 group too long.
    for (const std::size_t user_length : {296u, 297u}) {
        // At 297 characters the builder reports -1 and the request is not sent at all; the log
        // quotes user, workstation and domain but not the password.
        SetUp();
        const std::string user(user_length, 'u');
        auto done = start("gate:3128/" + user + "/SecREt01/ws/corp", "");
        peer_->read_until("\r\n\r\n");
        peer_->send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                    type2_with(known_challenge, 40) + "\r\nContent-Length: 0\r\n\r\n");
        if (user_length == 296) {
            const std::string second = peer_->read_until("\r\n\r\n");
            EXPECT_EQ(second.size(), 1023u);
            EXPECT_EQ(second.rfind("CONNECT node.example:24554 HTTP/1.1\r\nProxy-Authorization: NTLM ", 0),
                      0u);
            peer_->send("HTTP/1.1 200 Connection established\r\n\r\n");
            EXPECT_EQ(done.get(), 0);
        } else {
            ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready);
            EXPECT_EQ(done.get(), EACCES);
            EXPECT_TRUE(logged(core::LOG_WARN,
                               "Invalid username/password/host/domain string (" + user + "/ws/corp) -1"));
            close(mine_);
            mine_ = -1;
            EXPECT_EQ(peer_->read_n(1), "") << "a cut request went out";
        }
        EXPECT_TRUE(nowhere_logged("SecREt01"));
        TearDown();
    }
}

TEST_F(TunnelNegotiation, AProxyOrSocksServerThatStallsOrDripsCannotHoldTheCall)
{
    // Builds a peer script that reads the first request and answers with a 407 whose announced
    // Content-Length may differ from the body actually sent.
    const auto ntlm_reply_with_length = [](const std::string& length, const std::string& body) {
        return [length, body](scripted_peer& p) {
            p.read_until("\r\n\r\n");
            p.send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                   type2_with(known_challenge, 40) + "\r\nContent-Length: " + length + "\r\n\r\n" + body);
        };
    };
    struct row {
        const char* what;
        const char* proxy;
        const char* socks;
        std::function<void(scripted_peer&)> opening;  // the peer's part up to the stall
        bool drip;                                    // then a byte every fifth of `timeout`, else silence
        int level;
        std::string line;
    };
    const std::string ntlm = "gate:3128/joe/SecREt01/ws/corp";
    // An announced body of 100 with 6 bytes sent stalls until the deadline. 100000000 bytes is
    // refused at once. Dripped bytes, whether in a body, a header or a SOCKS5 reply, cannot push
    // the one overall deadline back.
    const row rows[] = {
        {"body announced, never sent", ntlm.c_str(), "", ntlm_reply_with_length("100", "<html>"), false,
         core::LOG_INFO, "proxy timeout..."},
        {"body too long to skip", ntlm.c_str(), "", ntlm_reply_with_length("100000000", "<html>"), false,
         core::LOG_WARN, "Bad reply from proxy (body of 100000000 bytes)"},
        {"body dripped", ntlm.c_str(), "", ntlm_reply_with_length("60000", "<html>"), true, core::LOG_INFO,
         "proxy timeout..."},
        {"header dripped", "gate:8080", "",
         [](scripted_peer& p) {
             p.read_until("\r\n\r\n");
             p.send("HTTP/1.1 200 OK\r\nX-Pad: ");
         },
         true, core::LOG_INFO, "proxy timeout..."},
        {"socks5 reply dripped", "", "sox/",
         [](scripted_peer& p) {
             p.read_n(3);
             p.send(std::string("\5\0", 2));
             p.read_n(10);
             // Address type 3 with length 255 leaves a 255-byte name and a port still to come, so
             // only the drip keeps the reply going.
             p.send(std::string("\5\0\0\3\xff", 5));
         },
         true, core::LOG_INFO, "socks timeout..."},
    };
    for (const row& r : rows) {
        SetUp();
        cfg_.timeout = 1;
        auto done = start(r.proxy, r.socks, "192.0.2.7");
        // The following loop waits up to 300 times for 200 ms, which is 60 s; while dripping it
        // sends a byte each turn, a fifth of the one-second timeout.
        r.opening(*peer_);
        // A minute at most, far past the negotiation's deadline.
        for (int i = 0; i < 300 && done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready;
             ++i)
            if (r.drip) peer_->send("a");
        const bool ended = done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        EXPECT_TRUE(ended) << r.what;
        // Hanging up lets get() return even when the negotiation missed its deadline.
        if (!ended) peer_->hang_up();
        EXPECT_EQ(done.get(), EACCES) << r.what;
        EXPECT_TRUE(logged(r.level, r.line)) << r.what;
        TearDown();
    }
}

TEST_F(TunnelNegotiation, ASendThatFailsEndsTheNegotiationAtOnceWithItsOwnLine)
{
    // The peer stops reading just before the send that is to fail; a
    // negotiation that went on past it would wait for a reply in vain.
    const auto stops_after = [](std::size_t greeting, const std::string& selection) {
        return [greeting, selection](scripted_peer& p) {
            p.read_n(greeting);
            p.stop_reading();
            p.send(selection);
        };
    };
    struct row {
        const char* what;
        const char* proxy;
        const char* socks;
        std::function<void(scripted_peer&)> until_send;  // nullptr: the first send fails
        int level;
        const char* line;
    };
    const std::string ntlm = "gate:3128/joe/SecREt01/ws/corp";
    const row rows[] = {
        {"socks4 request", "", "sox:1080", nullptr, core::LOG_WARN, "Send to socks error: "},
        {"socks5 greeting", "", "sox/", nullptr, core::LOG_WARN, "Send to socks error: "},
        {"socks5 login", "", "sox/joe/pw", stops_after(4, std::string("\5\2", 2)), core::LOG_WARN,
         "Send to socks error: "},
        {"socks5 connect request", "", "sox/", stops_after(3, std::string("\5\0", 2)), core::LOG_WARN,
         "Send to socks error: "},
        {"second NTLM request", ntlm.c_str(), "",
         [](scripted_peer& p) {
             p.read_until("\r\n\r\n");
             p.stop_reading();
             p.send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                    type2_with(known_challenge, 40) + "\r\nContent-Length: 0\r\n\r\n");
         },
         core::LOG_INFO, "Send to proxy error: "},
    };
    for (const row& r : rows) {
        SetUp();
        // Without a script the peer stops reading before the negotiation starts, so the very first
        // send fails.
        if (!r.until_send) peer_->stop_reading();
        auto done = start(r.proxy, r.socks, "127.0.0.1");
        if (r.until_send) r.until_send(*peer_);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready) << r.what;
        EXPECT_EQ(done.get(), EACCES) << r.what;
        // The line is its prefix plus the platform's text for EPIPE; proxy send failures log at
        // LOG_INFO and SOCKS ones at LOG_WARN.
        EXPECT_TRUE(logged(r.level, r.line + platform::socket_error_text(EPIPE))) << r.what;
        EXPECT_TRUE(nowhere_logged("SecREt01")) << r.what;
        TearDown();
    }
}

// Both texts empty leave the chain empty, and run_chain returns 0.
TEST_F(TunnelNegotiation, BothTextsEmptyIsNothingToDo) { EXPECT_EQ(start("", "").get(), 0); }

}  // namespace

}  // namespace mavex::net
