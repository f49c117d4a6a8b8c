// ip_check: does the peer's IP address belong to a node's host list?
//
// peer_matches_hosts(ip, node, config) resolves the session's peer address
// text and every host of the node's list ("-" items skipped, "*" is the
// address's DNS name) and compares their IPv4 addresses. The result tells
// whether one matched and, when none did, the look-up outcome: 0 nothing
// resolved, -1 addresses were compared and differed, 2 the peer's own text
// did not resolve. Logs the look-ups as the address exchange wants them.
// Never called under node_lock.
#pragma once

#include "core/config.h"
#include "core/nodes.h"

namespace mavex::protocol {

struct ip_check_result {
    bool matched = false;
    int lookup_result = 0;
};

ip_check_result peer_matches_hosts(const char* ip, const core::node_config* node,
                                   const core::config_record* config);

}  // namespace mavex::protocol
