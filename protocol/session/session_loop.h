// session_loop: the wait-read-write loop of a session, its batches and the
// orderly end (drain).
//
// run_session_loop turns until the session is over: it announces M_EOB when
// nothing is left to send, waits in poll() on both directions (at most the
// configured timeout; a silent or blocked peer ends the session with
// "timeout!" and a line naming what it was waiting for), reads and
// dispatches frames, writes queued output, and starts a new batch when both
// sides ended one and the rules allow. A peer that has not finished its
// login within login_limit_seconds(timeout) (60, or the timeout when that
// is shorter), counted from the start of the loop and renewed by no frame,
// gets M_ERR "Login timeout"; one silent for the whole timeout before that
// times out as any other ("timeout!") and is sent the same M_ERR. Returns
// LOOP_DRAIN for an orderly end (then drain_session flushes what is queued)
// or LOOP_END after an I/O error, a time-out past the login or a close by
// the remote.
// Each turn is a wait step, a read step and a write step; every way out of
// the loop (time-out, login time-out, failed wait, lost link, orderly end)
// passes one place that logs and records it.
#pragma once

#include "core/config.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

enum loop_result : int { LOOP_DRAIN = 0, LOOP_END = 1 };

long login_limit_seconds(long timeout);
loop_result run_session_loop(session_state* s, core::config_record* config);
void drain_session(session_state* s, core::config_record* config);

}  // namespace mavex::protocol
