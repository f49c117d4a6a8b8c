// The connector table and the choice of a row.
#include "net/connectors.h"

namespace mavex::net {

// Exactly one row serves any call: a pipe command first, then `-noproxy`
// or no tunnel text (direct), then the tunnel the texts ask for.
const connector connector_table[] = {
    {"direct", direct_serves, connect_direct}, {"pipe", pipe_serves, connect_pipe},
    {"proxy", proxy_serves, connect_proxy},    {"socks4", socks4_serves, connect_socks4},
    {"socks5", socks5_serves, connect_socks5}, {"proxy+socks", chain_serves, connect_chain},
};

const connector* find_connector(const call_target& t)
{
    for (const connector& row : connector_table) {
        if (row.serves(t)) return &row;
    }
    return nullptr;
}

}  // namespace mavex::net
