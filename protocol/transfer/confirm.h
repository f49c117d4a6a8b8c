// confirm: the remote's answers to the files we send (M_GOT, M_SKIP, M_GET).
//
// A sent file waits in s->sent until the remote answers it. handle_m_got
// counts it as delivered and takes it out of the spool (flow-list mark and
// action, never before this answer); for the file still being sent it means
// the remote has it already. handle_m_skip drops the named files from
// s->sent (or stops the current one) and leaves them in the spool for a
// later session. handle_m_get reopens the named file (from s->sent, parking
// a file interrupted by it there) or takes the current one, and announces
// it again at the asked offset. In ND mode the confirmations are kept as
// the link status (spool/link_status). Each returns 1 to go on, 0 to end the
// session (M_ERR queued where the remote should know why).
#pragma once

#include "core/config.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

int handle_m_got(session_state* s, char* text, int len, core::config_record* config);
int handle_m_skip(session_state* s, char* text, int len, core::config_record* config);
int handle_m_get(session_state* s, char* text, int len, core::config_record* config);

}  // namespace mavex::protocol
