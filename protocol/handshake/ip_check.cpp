// Host-list check of the peer address for the address exchange.
#include "protocol/handshake/ip_check.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "core/kw_lists.h"
#include "core/log.h"
#include "core/resolver.h"
#include "protocol/session/frames.h"

namespace mavex::protocol {

namespace {

// 0 with the list filled, else the resolver's code (logged at level 3 with
// the resolver's text).
int resolve(const char* host, core::addrinfo_list* out)
{
    // Only IPv4 TCP results are asked for, and IPv4 is all same_ipv4 compares.
    core::addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    core::addrinfo* list = nullptr;
    int rc = core::getaddrinfo(host, nullptr, &hints, &list);
    // The list is handed to out before rc is checked, so whatever getaddrinfo returned, possibly
    // nothing, is owned and freed by the caller's list on both paths.
    out->reset(list);
    if (rc != 0) {
        core::log_msg(core::LOG_NOTE, "%s, getaddrinfo error: %s (%d)", log_safe(host).c_str(),
                      core::gai_strerror(rc), rc);
        return rc;
    }
    return 0;
}

// Two entries match only when both are IPv4 and their 32-bit addresses are equal; ports are not
// compared.
bool same_ipv4(const core::addrinfo* a, const core::addrinfo* b)
{
    if (a->ai_family != AF_INET || b->ai_family != AF_INET) return false;
    const auto* x = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b->ai_addr);
    return x->sin_addr.s_addr == y->sin_addr.s_addr;
}

}  // namespace

ip_check_result peer_matches_hosts(const char* ip, const core::node_config* node,
                                   const core::config_record* config)
{
    core::addrinfo_list peer;
    ip_check_result r;
    // A peer that fails to resolve, or resolves to nothing, marks the result 2, but the host list
    // is still walked; with no peer entries no pair is ever compared, so the 2 survives to the
    // end.
    if (resolve(ip, &peer) != 0) {
        r.lookup_result = 2;
    } else if (!peer) {
        core::log_msg(core::LOG_NOTE, "%s, getaddrinfo error (empty result)", log_safe(ip).c_str());
        r.lookup_result = 2;
    }
    const char* hosts = node->hosts ? node->hosts : "-";
    // Items are numbered from 1; parse_host_item returns below 0 past the last item, 0 for an item
    // it cannot parse (logged and skipped), and otherwise a parsed host.
    for (int item = 1;; ++item) {
        std::string host, port;
        int rc = core::parse_host_item(item, &host, &port, hosts, node->addr, *config);
        if (rc < 0) break;
        if (rc == 0) {
            core::log_msg(core::LOG_ERROR, "%s: %i: error parsing host list", hosts, item);
            continue;
        }
        if (host == "-") continue;
        core::log_msg(core::LOG_DEBUG, "resolving `%s'...", host.c_str());
        core::addrinfo_list theirs;
        if (resolve(host.c_str(), &theirs) != 0) continue;
        for (const core::addrinfo* a = theirs.get(); a; a = a->ai_next)
            for (const core::addrinfo* b = peer.get(); b; b = b->ai_next) {
                if (same_ipv4(a, b)) {
                    r.matched = true;
                    return r;
                }
                // Only the first mismatch turns 0 into -1, so a 2 from the peer look-up is never
                // overwritten, and a host that does not resolve leaves the value as it was.
                if (r.lookup_result == 0) r.lookup_result = -1;
            }
    }
    return r;
}

}  // namespace mavex::protocol
