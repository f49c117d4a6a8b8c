// notices: the handlers of M_NUL, M_ERR and M_BSY.
//
// handle_m_nul reads the remote's identification, version ("VER"), traffic
// announcement ("TRF"), option words ("OPT") and "FREQ" lines into the
// session and always returns 1. rerror (M_ERR) and handle_m_bsy (M_BSY) log
// the remote's text, charge a called node with the failure and return 0,
// which ends the session. Every remote text is escaped before it is logged
// or kept.
#pragma once

#include "core/config.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

int handle_m_nul(session_state* s, char* text, int len, core::config_record* config);
int rerror(session_state* s, char* text, int len, core::config_record* config);
int handle_m_bsy(session_state* s, char* text, int len, core::config_record* config);

}  // namespace mavex::protocol
