// call: one outgoing call, the body of a call thread.
//
// start_call(node, cfg) counts the call (n_clients), takes one more use of
// cfg for it and starts call_thread: 1 when the thread runs, 0 when it could
// not be started (logged "cannot branch out"; count and use given back).
// The call thread takes the node's call flag (".csy"), asks the script, and
// picks the row of connector_table that serves the call (direct, the node's
// pipe command, or a tunnel through `proxy` and/or `socks`). It hands that
// row each item of the node's host list in turn and runs a calling binkp
// session on the first connection. Failed look-ups, connections and tunnel
// negotiations are recorded against the node by the rows. At its end the thread drops
// the flag, gives the use back, uncounts itself and signals exit_event
// (and, with -p, wakecmgr_event). Its sockets and pipe are held in the
// open-socket set. expand_pipe_command comes with the connectors.
#pragma once

#include <string>

#include "core/config.h"
#include "core/nodes.h"
#include "net/connectors.h"

namespace mavex::net {

int start_call(core::ftn_node* node, core::config_record* cfg);

}  // namespace mavex::net
