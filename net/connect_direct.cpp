// The direct connector: the TCP step to the node's host item, looked up
// with DNS SRV first; the connected address goes to the session.
#include <string>

#include "core/config_record.h"
#include "core/log.h"
#include "core/resolver.h"
#include "net/connectors.h"
#include "net/tcp_step.h"

namespace mavex::net {

namespace {

void log_attempt(const call_target& t, const std::string& host, const std::string& port,
                 const char* addr_text)
{
    if (port == t.cfg->oport)
        core::log_msg(core::LOG_INFO, "trying %s [%s]...", host.c_str(), addr_text);
    else
        core::log_msg(core::LOG_INFO, "trying %s [%s]:%s...", host.c_str(), addr_text, port.c_str());
}

}  // namespace

bool direct_serves(const call_target& t) { return !t.piped() && !t.tunnelled(); }

connect_outcome connect_direct(const call_target& t, const std::string& host, const std::string& item_port,
                               connection* link)
{
    core::addrinfo_list addresses;
    const int rc = tcp_lookup(t, host, item_port, &addresses);
    if (rc != 0) {
        core::log_msg(core::LOG_WARN, "getaddrinfo failed: %s (%d)", core::gai_strerror(rc), rc);
        record_failure(t, "Cannot getaddrinfo");
        return CONNECT_NEXT;
    }
    // The item's port text names the first attempt; from then on the
    // numeric port of the address last tried does.
    std::string port = item_port;
    const auto attempt = [&](const char* addr_text, const char* port_text) {
        log_attempt(t, host, port, addr_text);
        port = std::string(port_text).substr(0, 31);
    };
    tcp_connected c;
    const connect_outcome a = tcp_connect(t, addresses.get(), attempt, &c);
    if (a != CONNECT_DONE) return a;
    link->out = std::move(c.sock);
    link->host = host;
    link->port = port;
    link->addr = c.addr;
    return CONNECT_DONE;
}

}  // namespace mavex::net
