// The SOCKS5 row: no authentication, or user name and password; the node
// named by its IPv4 address or by its host name.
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

enum : unsigned char { METHOD_NONE = 0, METHOD_PASSWORD = 2 };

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

// The node as a SOCKS5 address: type 1 and 4 bytes for a dotted IPv4
// address, else type 3, a length byte and the name.
bool put_address(const std::string& host, std::string* req)
{
    in_addr a{};
    if (!host.empty() && std::isdigit(static_cast<unsigned char>(host[0])) &&
        inet_pton(AF_INET, host.c_str(), &a) == 1) {
        *req += '\1';
        req->append(reinterpret_cast<const char*>(&a), 4);
        return true;
    }
    if (host.size() > 255) return false;
    *req += '\3';
    *req += static_cast<char>(host.size());
    *req += host;
    return true;
}

// The method selection: two bytes, version 5 and a method that was offered.
bool choose_method(const tunnel_request& r, bool offered_password, unsigned char* method)
{
    unsigned char sel[2];
    for (unsigned char& c : sel)
        if (!socks_read_byte(r, &c)) return false;
    if (sel[0] != 5 || !(sel[1] == METHOD_NONE || (offered_password && sel[1] == METHOD_PASSWORD))) {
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
    std::string req = {1, static_cast<char>(user.size())};
    req += user;
    req += static_cast<char>(password.size());
    req += password;
    send_all(r.fd, req);
    unsigned char status[2] = {0, 0};
    int got = 0;
    for (; got < 2 && read_byte(r, &status[got]) == 1; ++got) {
    }
    if (got == 2 && status[1] == 0) return true;
    core::log_msg(core::LOG_ERROR, "Authentication failed (socks5 returns %02X%02X)", status[0], status[1]);
    return false;
}

}  // namespace

int socks5_negotiate(const tunnel_request& r, const tunnel_text& socks)
{
    core::addrinfo hints{};
    hints.ai_flags = core::MX_AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    core::addrinfo* res = nullptr;
    const int rc = core::getaddrinfo(nullptr, r.port.c_str(), &hints, &res);
    if (rc != 0) {
        core::log_msg(core::LOG_WARN, "getaddrinfo failed: %s (%d)", core::gai_strerror(rc), rc);
        return TUNNEL_NO_PORT;
    }
    const core::addrinfo_list list(res);
    const in_port_t port = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_port;

    // Only the methods built here are offered: none, and user name and
    // password (a user alone logs in with an empty password).
    const std::string& auth = socks.auth;
    const std::size_t slash = auth.find('/');
    if (auth.substr(0, slash).size() > 255 || (slash != std::string::npos && auth.size() - slash - 1 > 255)) {
        core::log_msg(core::LOG_ERROR, "socks5 user name or password longer than 255 characters");
        return EACCES;
    }
    const bool offer_password = !auth.empty();
    send_all(r.fd, offer_password ? std::string("\5\2\0\2", 4) : std::string("\5\1\0", 3));
    unsigned char method = 0;
    if (!choose_method(r, offer_password, &method)) return EACCES;
    if (method == METHOD_PASSWORD && !login(r, auth)) return EACCES;

    std::string req("\5\1\0", 3);
    if (!put_address(r.host, &req)) {
        core::log_msg(core::LOG_ERROR, "socks5: host name %s longer than 255 characters", r.host.c_str());
        return EACCES;
    }
    req.append(reinterpret_cast<const char*>(&port), 2);
    send_all(r.fd, req);

    std::string reply;
    std::size_t want = 7;
    while (reply.size() < want) {
        unsigned char c = 0;
        if (!socks_read_byte(r, &c)) return EACCES;
        reply += static_cast<char>(c);
        if (reply.size() == 7) {
            if (reply[0] != 5) {
                core::log_msg(core::LOG_WARN, "Bad reply from socks server");
                return EACCES;
            }
            const unsigned char type = static_cast<unsigned char>(reply[3]);
            want = type == 1 ? 10 : type == 3 ? 7 + static_cast<unsigned char>(reply[4]) : type == 4 ? 22 : 7;
        }
    }
    const unsigned char code = static_cast<unsigned char>(reply[1]);
    if (code == 0) return 0;
    if (code < sizeof reply_texts / sizeof reply_texts[0])
        core::log_msg(core::LOG_WARN, "%s", reply_texts[code]);
    else
        core::log_msg(core::LOG_WARN, "Unknown reply (0x%02X) from socks5 server", code);
    return EACCES;
}

bool socks5_serves(const call_target& t)
{
    return t.tunnelled() && t.proxy.empty() && t.socks.find('/') != std::string::npos;
}

connect_outcome connect_socks5(const call_target& t, const std::string& host, const std::string& port,
                               connection* link)
{
    return connect_tunnel(t, host, port, link, socks_negotiate);
}

}  // namespace mavex::net
