// session: one binkp session, from the greeting to the last clean-up.
//
// binkp_session runs a whole session over two descriptors (one socket for
// both, or a pair of pipes / socket-pair ends) and returns 1 when it
// succeeded, 0 when it failed; the caller closes the descriptors. A calling
// session passes the node it called, an answering one nullptr. forced is
// the remote's address of a protected -i/-f session (or nullptr); host,
// port and addr_text name the remote when known (else nullptr).
// inetd_session is the -i entry of the start-up table: an answering session
// on the standard handles. log_session_result writes the "done (...)" line.
#pragma once

#include "core/config.h"
#include "core/ftnaddr.h"
#include "core/nodes.h"
#include "protocol/session_state.h"

namespace mavex::protocol {

int binkp_session(int in_fd, int out_fd, core::ftn_node* called, const core::ftn_addr* forced, const char* host,
                  const char* port, const char* addr_text, core::config_record* config);

void inetd_session(int in_fd, int out_fd, const core::ftn_addr* remote, const char* assumed_addr,
                   core::config_record* config);

void log_session_result(bool failed, const session_state* s, const core::config_record* config);

}  // namespace mavex::protocol
