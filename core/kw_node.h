// kw_node: handlers of the `node`, `defnode` and `share` keywords.
//
// kw_node (opt1 0: node, 1: defnode) reads the positional words (address,
// hosts, passwords, outbox flavour, outbox, inbox; "-" skips one) and the
// options anywhere among them, then adds or updates the node record of
// work_config (node_add) and marks it NODE_CONFIG. kw_share adds a shared
// address and its members to work_config's shares; a share that would lead
// back to itself is refused, so fanning mail out always ends.
// Both return 1, or config_error's 0 after reporting.
//
// split_passwords(text, &pkt, &out) cuts "session,packet,outbound" in place:
// text keeps the session password, pkt and out point into it (nullptr when
// absent or empty). strip_trailing_slashes cuts trailing '/' and '\'.
#pragma once

#include "core/config_read.h"

namespace mavex::core {

int kw_node(const config_keyword& kw, const config_args& args);
int kw_share(const config_keyword& kw, const config_args& args);

void split_passwords(char* text, char** pkt_pwd, char** out_pwd);
void strip_trailing_slashes(char* text);

}  // namespace mavex::core
