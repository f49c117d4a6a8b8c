// call: one outgoing call, the body of a call thread.
//
// start_call(node, cfg) counts the call (n_clients), takes one more use of
// cfg for it and starts call_thread: 1 when the thread runs, 0 when it could
// not be started (logged "cannot branch out"; count and use given back).
// The call thread takes the node's call flag (".csy"), asks the script, and
// tries the node's hosts in turn: each host item directly (SRV and address
// look-up, `bindaddr`, a connection limited by `connect-timeout` when set)
// or, for a node with a pipe command, through that command's standard input
// and output. On the first connection it runs a calling binkp session. A
// failed look-up and a failed connection are recorded against the node (try
// file, hold after `try` failures), a connection only while not exiting.
// Tunnels through `proxy` or `socks` are not built: such a call fails with
// a log line and is not recorded. At its end the thread drops the flag,
// gives the use back, uncounts itself and signals exit_event (and, with -p,
// wakecmgr_event). Its sockets and pipe are held in the open-socket set.
// expand_pipe_command replaces every "*H" by the host and every "*I" by
// the port, without regard to case.
#pragma once

#include <string>

#include "core/config.h"
#include "core/nodes.h"

namespace mavex::net {

int start_call(core::ftn_node* node, core::config_record* cfg);
std::string expand_pipe_command(const char* command, const char* host, const char* port);

}  // namespace mavex::net
