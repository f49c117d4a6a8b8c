// confirm: the remote's answers to files we sent (M_GOT, M_SKIP, M_GET).
//
// Sending files is not built yet, so no file is ever in transit: the
// handlers check their words (M_ERR "<cmd>: cannot parse args" and 0 when
// some are missing), ignore M_GOT and M_SKIP (1) and end the session on an
// M_GET, which can only name a file we never offered ("unexpected M_GET").
#pragma once

#include "core/config.h"
#include "protocol/session_state.h"

namespace mavex::protocol {

int handle_m_got(session_state* s, char* text, int len, core::config_record* config);
int handle_m_skip(session_state* s, char* text, int len, core::config_record* config);
int handle_m_get(session_state* s, char* text, int len, core::config_record* config);

}  // namespace mavex::protocol
