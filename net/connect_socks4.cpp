// The SOCKS4 row: the node's addresses asked for in turn on one connection
// to the SOCKS server.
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

int socks4_negotiate(const tunnel_request& r)
{
    core::addrinfo hints{};
    hints.ai_flags = core::MX_AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    core::addrinfo* res = nullptr;
    const int rc = core::srv_getaddrinfo(r.host.c_str(), r.port.c_str(), &hints, &res);
    if (rc != 0) {
        core::log_msg(core::LOG_WARN, "getaddrinfo failed: %s (%d)", core::gai_strerror(rc), rc);
        return EACCES;
    }
    const core::addrinfo_list list(res);
    for (const core::addrinfo* ai = res; ai; ai = ai->ai_next) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted);
        if (r.port == r.cfg->oport)
            core::log_msg(core::LOG_INFO, "trying %s...", dotted);
        else
            core::log_msg(core::LOG_INFO, "trying %s:%u...", dotted,
                          static_cast<unsigned>(ntohs(in->sin_port)));
        // Version 4, connect, port and address in network order, empty user id.
        std::string req = {4, 1};
        req.append(reinterpret_cast<const char*>(&in->sin_port), 2);
        req.append(reinterpret_cast<const char*>(&in->sin_addr), 4);
        req += '\0';
        send_all(r.fd, req);
        unsigned char reply[8];
        for (unsigned char& c : reply)
            if (!socks_read_byte(r, &c)) return EACCES;
        if (reply[0] != 0) {
            core::log_msg(core::LOG_WARN, "Bad reply from socks server");
            return EACCES;
        }
        if (reply[1] == 90) return 0;
        core::log_msg(core::LOG_WARN, "connection rejected by socks4 server (%d)", reply[1]);
    }
    return EACCES;
}

bool socks4_serves(const call_target& t)
{
    return t.tunnelled() && t.proxy.empty() && t.socks.find('/') == std::string::npos;
}

connect_outcome connect_socks4(const call_target& t, const std::string& host, const std::string& port,
                               connection* link)
{
    return connect_tunnel(t, host, port, link, socks_negotiate);
}

}  // namespace mavex::net
