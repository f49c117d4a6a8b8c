// The SOCKS4 row: the TCP step to the SOCKS server, then the chain of one
// link, the SOCKS4 negotiation, which asks for the node's addresses in turn
// on that one connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "core/config_record.h"
#include "core/log.h"
#include "core/resolver.h"
#include "net/connectors.h"
#include "net/tunnel.h"

namespace mavex::net {

namespace {

// The connect request, 9 bytes here (the user id is empty):
//
//   +----+----+---------+-------------------+----+
//   | VN | CD | DSTPORT |       DSTIP       | 00 |
//   +----+----+---------+-------------------+----+
//     1    1       2             4            1
//
// port and address in network byte order, the user id ended by a zero.
enum : unsigned char { SOCKS4_VERSION = 4, SOCKS4_CONNECT = 1, SOCKS4_USERID_END = 0 };

// The reply, 8 bytes:
//
//   +----+----+---------+-------------------+
//   | VN | CD | DSTPORT |       DSTIP       |
//   +----+----+---------+-------------------+
//     1    1       2             4
//
// VN is 0; CD 90 grants the request, any other code refuses it (91 to 93).
enum : unsigned char { SOCKS4_REPLY_VERSION = 0, SOCKS4_GRANTED = 90 };
constexpr std::size_t socks4_reply_size = 8;

std::string connect_request(const sockaddr_in& node)
{
    std::string req = {SOCKS4_VERSION, SOCKS4_CONNECT};
    req.append(reinterpret_cast<const char*>(&node.sin_port), 2);
    req.append(reinterpret_cast<const char*>(&node.sin_addr), 4);
    req += static_cast<char>(SOCKS4_USERID_END);
    return req;
}

void log_attempt(const tunnel_request& r, const sockaddr_in& node)
{
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &node.sin_addr, dotted, sizeof dotted);
    if (r.port == r.cfg->oport)
        core::log_msg(core::LOG_INFO, "trying %s...", dotted);
    else
        core::log_msg(core::LOG_INFO, "trying %s:%u...", dotted, static_cast<unsigned>(ntohs(node.sin_port)));
}

enum attempt_result { ATTEMPT_GRANTED, ATTEMPT_REFUSED, ATTEMPT_FAILED };

// One address of the node: its request sent and its reply read; failures
// logged.
attempt_result ask_for(const tunnel_request& r, const sockaddr_in& node)
{
    log_attempt(r, node);
    if (!socks_send(r, connect_request(node))) return ATTEMPT_FAILED;
    unsigned char reply[socks4_reply_size];
    for (unsigned char& c : reply)
        if (!socks_read_byte(r, &c)) return ATTEMPT_FAILED;
    if (reply[0] != SOCKS4_REPLY_VERSION) {
        core::log_msg(core::LOG_WARN, "Bad reply from socks server");
        return ATTEMPT_FAILED;
    }
    if (reply[1] == SOCKS4_GRANTED) return ATTEMPT_GRANTED;
    core::log_msg(core::LOG_WARN, "connection rejected by socks4 server (%d)", reply[1]);
    return ATTEMPT_REFUSED;
}

constexpr tunnel_link socks4_chain[] = {socks4_negotiate};

}  // namespace

int socks4_negotiate(const tunnel_request& r)
{
    core::log_msg(core::LOG_INFO, "connected to socks4 %s", socks_text(r.socks).server.c_str());
    const core::addrinfo hints = socks_hints();
    core::addrinfo* res = nullptr;
    const int rc = core::srv_getaddrinfo(r.host.c_str(), r.port.c_str(), &hints, &res);
    if (rc != 0) {
        core::log_msg(core::LOG_WARN, "getaddrinfo failed: %s (%d)", core::gai_strerror(rc), rc);
        return EACCES;
    }
    const core::addrinfo_list list(res);
    for (const core::addrinfo* ai = res; ai; ai = ai->ai_next) {
        // A refused address leaves the connection open for the next one.
        const attempt_result a = ask_for(r, *reinterpret_cast<const sockaddr_in*>(ai->ai_addr));
        if (a == ATTEMPT_GRANTED) return 0;
        if (a == ATTEMPT_FAILED) return EACCES;
    }
    return EACCES;
}

bool socks4_serves(const call_target& t) { return t.tunnelled() && t.proxy.empty() && !socks5_text(t.socks); }

connect_outcome connect_socks4(const call_target& t, const std::string& host, const std::string& port,
                               connection* link)
{
    return connect_tunnel(t, host, port, link, socks4_chain);
}

}  // namespace mavex::net
