// receive: offers of files from the remote (M_FILE) and its end of batch
// (M_EOB).
//
// Receiving files is not built yet: handle_m_file checks the offer's words
// and answers every offer with a non-destructive M_SKIP, so the remote keeps
// the file for a later session and nothing is lost. handle_m_eob marks the
// remote's end of batch, ends an interrupted reception and clears the
// announced file requests. Both return 1 to go on, 0 to end the session.
#pragma once

#include "core/config.h"
#include "protocol/session_state.h"

namespace mavex::protocol {

int handle_m_file(session_state* s, char* text, int len, core::config_record* config);
int handle_m_eob(session_state* s, char* text, int len, core::config_record* config);

// Queues M_ERR "<name>: cannot parse args" and returns 0 when text has
// fewer than n words (logged); else cuts them into words and returns 1.
int split_args(session_state* s, int n, char** words, char* text, const char* name, char** rest);

}  // namespace mavex::protocol
