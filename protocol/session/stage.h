// stage: which frames a peer may send at the stage its session has reached.
//
// Before its login has ended a peer can only introduce itself: its M_ADR
// once, then, answering, its M_PWD, or, calling, the remote's M_OK. File
// offers and file data wait for the end of the login (answering: the
// password judged and M_OK queued; calling: the remote's M_OK taken), so
// nothing of an unauthenticated peer is written and no address it did not
// log in with joins the session. frame_admitted(s, cmd) is asked by the
// reader before it dispatches a command (cmd, its number) or a data frame
// (cmd DATA_FRAME): true to dispatch it (an admitted M_ADR is recorded);
// false when the frame is out of order: M_ERR with the reason is queued,
// the reason is logged and the session ends.
// enter_phase(s, to) is the one place s->phase changes: it logs the change
// at level 8 ("phase %s -> %s"); once done, the phase stays done.
// phase_name gives the name it logs. Entering the transfer from a batch's
// end opens the next batch.
// The transfer's sub-phases change here too, without a line of their own:
// eob_queued / eob_taken end our side / the remote's side of the batch;
// await_answer makes our sending wait for the remote's M_GET or M_GOT,
// answer_taken ends that wait when it was for that answer.
#pragma once

#include "protocol/session/session_state.h"

namespace mavex::protocol {

constexpr int DATA_FRAME = -1;

bool frame_admitted(session_state* s, int cmd);

void enter_phase(session_state* s, session_phase to);
const char* phase_name(session_phase phase);

void eob_queued(session_transfer* t);
void eob_taken(session_transfer* t);
void await_answer(session_transfer* t, awaited_answer answer);
void answer_taken(session_transfer* t, awaited_answer answer);

}  // namespace mavex::protocol
