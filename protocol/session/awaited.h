// awaited: what a session was waiting for, for the line after "timeout!".
//
// awaited_text(t, phase, write_blocked) names, from the session's phase and
// its transfer, what the remote owed when its time ran out: the login, the
// reading of our output (write_blocked: the output direction was wanted
// and never became ready), data after our M_GET, the data of the file
// being received, an M_GOT for a file sent, an M_GET for a file offered in
// NR mode, the remote's M_EOB, or any frame. Names from the wire are
// escaped; the text is the caller's.
#pragma once

#include <string>

#include "protocol/session/session_state.h"

namespace mavex::protocol {

std::string awaited_text(const session_transfer* t, session_phase phase, bool write_blocked);

}  // namespace mavex::protocol
