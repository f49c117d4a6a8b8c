// The chained row: a CONNECT through the HTTP proxy to the SOCKS server,
// then the SOCKS negotiation to the node through that tunnel.
#include <string>

#include "net/connectors.h"
#include "net/tunnel.h"

namespace mavex::net {

bool chain_serves(const call_target& t) { return t.tunnelled() && !t.proxy.empty() && !t.socks.empty(); }

connect_outcome connect_chain(const call_target& t, const std::string& host, const std::string& port,
                              connection* link)
{
    return connect_tunnel(t, host, port, link, proxy_connect);
}

}  // namespace mavex::net
