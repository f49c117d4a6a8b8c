// The connector table and the choice of a row.
#include "net/connectors.h"

namespace mavex::net {

// A call through a proxy or SOCKS server matches no row yet; the pipe and
// the direct row never serve the same call.
const connector connector_table[] = {
    {"direct", direct_serves, connect_direct},
    {"pipe", pipe_serves, connect_pipe},
};

const connector* find_connector(const call_target& t)
{
    for (const connector& row : connector_table) {
        if (row.serves(t)) return &row;
    }
    return nullptr;
}

}  // namespace mavex::net
