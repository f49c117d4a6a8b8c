// The SOCKS5 row: the TCP step to the SOCKS server, then the chain of one
// link, the SOCKS5 negotiation: no authentication, or user name and
// password; the node named by its IPv4 address or by its host name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "core/config_record.h"
#include "core/log.h"
#include "core/resolver.h"
#include "net/connectors.h"
#include "net/tunnel.h"

namespace mavex::net {

namespace {

enum : unsigned char { SOCKS5_VERSION = 5 };

// Authentication methods. Only those built here are offered: none, and
// user name and password (a user alone logs in with an empty password);
// GSSAPI never is.
enum : unsigned char { METHOD_NONE = 0, METHOD_GSSAPI = 1, METHOD_PASSWORD = 2 };

// The greeting, the methods offered:
//
//   +-----+----------+----------+
//   | VER | NMETHODS | METHODS  |
//   +-----+----------+----------+
//      1       1      NMETHODS
//
// and the server's choice, 2 bytes:
//
//   +-----+--------+
//   | VER | METHOD |
//   +-----+--------+
//      1      1
std::string greeting(bool offer_password)
{
    if (offer_password) return {SOCKS5_VERSION, 2, METHOD_NONE, METHOD_PASSWORD};
    return {SOCKS5_VERSION, 1, METHOD_NONE};
}

// The user name and password login, in a version of its own:
//
//   +-----+------+----------+------+----------+
//   | VER | ULEN |  UNAME   | PLEN |  PASSWD  |
//   +-----+------+----------+------+----------+
//      1     1    ULEN bytes   1    PLEN bytes
//
// and its reply, 2 bytes: VER and STATUS, 0 for success.
enum : unsigned char { LOGIN_VERSION = 1, LOGIN_SUCCESS = 0 };

// The connect request and its reply share one layout:
//
//   +-----+---------+-----+------+----------+----------+
//   | VER | CMD/REP | RSV | ATYP | DST.ADDR | DST.PORT |
//   +-----+---------+-----+------+----------+----------+
//      1       1       1     1     variable      2
//
// DST.ADDR is 4 bytes for ATYP_IPV4, a length byte and the name for
// ATYP_DOMAIN, 16 bytes for ATYP_IPV6; the port in network byte order. A
// reply is complete at 7 bytes for an address type not listed here.
enum : unsigned char { CMD_CONNECT = 1, RESERVED = 0 };
enum : unsigned char { ATYP_IPV4 = 1, ATYP_DOMAIN = 3, ATYP_IPV6 = 4 };
constexpr std::size_t reply_head = 7;  // up to the first byte after ATYP
enum : unsigned char { REP_SUCCEEDED = 0 };

// The reply codes after REP_SUCCEEDED, in order.
constexpr const char* reply_texts[] = {
    nullptr,
    "general SOCKS5 server failure",
    "connection not allowed by ruleset (socks5)",
    "Network unreachable (socks5)",
    "Host unreachable (socks5)",
    "Connection refused (socks5)",
    "TTL expired (socks5)",
    "Command not supported by socks5",
    "Address type not supported",
};

// The node as a SOCKS5 address: a dotted IPv4 address as such, else the
// name.
bool put_address(const std::string& host, std::string* req)
{
    in_addr a{};
    if (!host.empty() && std::isdigit(static_cast<unsigned char>(host[0])) &&
        inet_pton(AF_INET, host.c_str(), &a) == 1) {
        *req += static_cast<char>(ATYP_IPV4);
        req->append(reinterpret_cast<const char*>(&a), 4);
        return true;
    }
    if (host.size() > 255) return false;
    *req += static_cast<char>(ATYP_DOMAIN);
    *req += static_cast<char>(host.size());
    *req += host;
    return true;
}

// The length of a reply from its head: where DST.PORT ends.
std::size_t reply_size(const std::string& head)
{
    switch (static_cast<unsigned char>(head[3])) {
    case ATYP_IPV4:
        return 4 + 4 + 2;
    case ATYP_DOMAIN:
        return 4 + 1 + static_cast<unsigned char>(head[4]) + 2;
    case ATYP_IPV6:
        return 4 + 16 + 2;
    default:
        return reply_head;
    }
}

bool choose_method(const tunnel_request& r, bool offered_password, unsigned char* method)
{
    unsigned char sel[2];
    for (unsigned char& c : sel)
        if (!socks_read_byte(r, &c)) return false;
    if (sel[0] != SOCKS5_VERSION ||
        !(sel[1] == METHOD_NONE || (offered_password && sel[1] == METHOD_PASSWORD))) {
        core::log_msg(core::LOG_ERROR, "Auth. method not supported by socks5 server");
        return false;
    }
    *method = sel[1];
    core::log_msg(core::LOG_DETAIL, "Socks5, Auth=%d", sel[1]);
    return true;
}

bool login(const tunnel_request& r, const std::string& auth)
{
    const std::size_t slash = auth.find('/');
    const std::string user = auth.substr(0, slash);
    const std::string password = slash == std::string::npos ? "" : auth.substr(slash + 1);
    std::string req = {LOGIN_VERSION, static_cast<char>(user.size())};
    req += user;
    req += static_cast<char>(password.size());
    req += password;
    if (!socks_send(r, req)) return false;
    unsigned char status[2] = {0, 0};
    int got = 0;
    for (; got < 2 && read_byte(r, &status[got]) == 1; ++got) {
    }
    if (got == 2 && status[1] == LOGIN_SUCCESS) return true;
    core::log_msg(core::LOG_ERROR, "Authentication failed (socks5 returns %02X%02X)", status[0], status[1]);
    return false;
}

// Reads the connect reply; false after logging why it failed.
bool read_reply(const tunnel_request& r, std::string* reply)
{
    std::size_t want = reply_head;
    while (reply->size() < want) {
        unsigned char c = 0;
        if (!socks_read_byte(r, &c)) return false;
        *reply += static_cast<char>(c);
        if (reply->size() == reply_head) {
            if ((*reply)[0] != SOCKS5_VERSION) {
                core::log_msg(core::LOG_WARN, "Bad reply from socks server");
                return false;
            }
            want = reply_size(*reply);
        }
    }
    return true;
}

int refused(unsigned char code)
{
    if (code < sizeof reply_texts / sizeof reply_texts[0])
        core::log_msg(core::LOG_WARN, "%s", reply_texts[code]);
    else
        core::log_msg(core::LOG_WARN, "Unknown reply (0x%02X) from socks5 server", code);
    return EACCES;
}

constexpr tunnel_link socks5_chain[] = {socks5_negotiate};

}  // namespace

int socks5_negotiate(const tunnel_request& r)
{
    const tunnel_text socks = socks_text(r.socks);
    core::log_msg(core::LOG_INFO, "connected to socks5 %s", socks.server.c_str());
    const core::addrinfo hints = socks_hints();
    core::addrinfo* res = nullptr;
    const int rc = core::getaddrinfo(nullptr, r.port.c_str(), &hints, &res);
    if (rc != 0) {
        core::log_msg(core::LOG_WARN, "getaddrinfo failed: %s (%d)", core::gai_strerror(rc), rc);
        return TUNNEL_NO_PORT;
    }
    const core::addrinfo_list list(res);
    const in_port_t port = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_port;

    const std::string& auth = socks.auth;
    const std::size_t slash = auth.find('/');
    if (auth.substr(0, slash).size() > 255 || (slash != std::string::npos && auth.size() - slash - 1 > 255)) {
        core::log_msg(core::LOG_ERROR, "socks5 user name or password longer than 255 characters");
        return EACCES;
    }
    const bool offer_password = !auth.empty();
    if (!socks_send(r, greeting(offer_password))) return EACCES;
    unsigned char method = 0;
    if (!choose_method(r, offer_password, &method)) return EACCES;
    if (method == METHOD_PASSWORD && !login(r, auth)) return EACCES;

    std::string req = {SOCKS5_VERSION, CMD_CONNECT, RESERVED};
    if (!put_address(r.host, &req)) {
        core::log_msg(core::LOG_ERROR, "socks5: host name %s longer than 255 characters", r.host.c_str());
        return EACCES;
    }
    req.append(reinterpret_cast<const char*>(&port), 2);
    if (!socks_send(r, req)) return EACCES;

    std::string reply;
    if (!read_reply(r, &reply)) return EACCES;
    const unsigned char code = static_cast<unsigned char>(reply[1]);
    return code == REP_SUCCEEDED ? 0 : refused(code);
}

bool socks5_serves(const call_target& t) { return t.tunnelled() && t.proxy.empty() && socks5_text(t.socks); }

connect_outcome connect_socks5(const call_target& t, const std::string& host, const std::string& port,
                               connection* link)
{
    return connect_tunnel(t, host, port, link, socks5_chain);
}

}  // namespace mavex::net
