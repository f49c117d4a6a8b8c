// reader: the read step of the session loop.
//
// read_step(s) reads the next piece of the frame in progress (never past
// its end, so frames merged by the transport stay in the descriptor for the
// next turn) and, once a frame is complete, dispatches a command through the
// command table or takes a data block. A command body that ends in NUL bytes
// (some mailers send one) is handed over without them; a zero-length command
// and unknown command numbers are logged and skipped.
// Returns READ_GO_ON, READ_DRAIN (a handler said stop, or a local error: the
// queued commands still go out) or READ_END (read error or the remote
// closed the connection). close_partial ends an interrupted reception.
#pragma once

#include "protocol/session_state.h"

namespace mavex::protocol {

enum read_result : int { READ_GO_ON = 0, READ_DRAIN = 1, READ_END = 2 };

read_result read_step(session_state* s);

// Dispatches one complete block already in ibuf (len bytes); used by
// read_step and by tests that feed frames without a descriptor.
read_result take_block(session_state* s, int len);

void close_partial(session_state* s);

}  // namespace mavex::protocol
