// reader: the read step of the session loop.
//
// read_step(s) reads what the descriptor holds (up to RBUF_SIZE bytes, one
// read; under a receive limit one step of the limiter, rate_step_bytes) and
// takes the complete frames out of it in order: a command goes
// through the command table, a data block to the file being received. A
// command body that ends in NUL bytes (some mailers send one) is handed
// over without them; a zero-length command and unknown command numbers are
// logged and skipped; a frame the session's stage does not admit (see
// protocol/session/stage) ends the session before it reaches a handler or a file.
// Bytes of a frame not yet complete wait in s->ibuf. A caller in doubt
// (s->crypt_doubt: the answerer offered CRYPT, we stay clear) ends the
// session when the first frame after M_OK does not read as a clear command.
// Under a receive limit the step takes no more than one limiter step of
// what was read, frames cut by an earlier unlimited read included; the
// rest stays pending for a later turn the limiter lets through.
// The step stops after the remote's M_EOB: the bytes after it (its next
// batch) stay read but pending (read_pending), and the next read_step
// takes them before it reads again.
// The first frame taken ends the thread's log hold, if any (core/log):
// the lines kept back until the caller spoke are written.
// Returns READ_GO_ON, READ_DRAIN (a handler said stop, or a local error: the
// queued commands still go out) or READ_END (read error or the remote
// closed the connection).
#pragma once

#include "protocol/session/session_state.h"

namespace mavex::protocol {

enum read_result : int { READ_GO_ON = 0, READ_DRAIN = 1, READ_END = 2 };

read_result read_step(session_state* s);
bool read_pending(const session_link* link);

// Dispatches one complete block already in ibuf (len bytes); used by
// read_step and by tests that feed frames without a descriptor.
read_result take_block(session_state* s, int len);

}  // namespace mavex::protocol
