// The chained row: the TCP step to the HTTP proxy, then the chain of two
// links: the proxy's CONNECT to the SOCKS server, and the SOCKS
// negotiation to the node through that tunnel.
#include <string>

#include "net/connectors.h"
#include "net/tunnel.h"

namespace mavex::net {

namespace {

constexpr tunnel_link proxy_socks_chain[] = {http_negotiate, socks_negotiate};

}  // namespace

bool chain_serves(const call_target& t) { return t.tunnelled() && !t.proxy.empty() && !t.socks.empty(); }

connect_outcome connect_chain(const call_target& t, const std::string& host, const std::string& port,
                              connection* link)
{
    return connect_tunnel(t, host, port, link, proxy_socks_chain);
}

}  // namespace mavex::net
