// login: the password exchange (M_PWD, M_OK) and the end of the handshake.
//
// handle_m_pwd (answering side) judges a plain or CRAM-MD5 password, fixes
// the session's security state, replies with our options and M_OK
// "secure" / "non-secure". handle_m_ok (calling side) takes the answer.
// Both finish with complete_login: the inbound directory, the outbound
// queue, ND/NR, CRYPT (on when both offered it, the caller counting the
// answerer's reply, in a protected session with a real password and an
// `md` other than 0; else clear) and the after_handshake hook. Each
// returns 1 to go on, 0 to end the session. Received passwords and
// digests are never logged.
#pragma once

#include "core/config.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

int handle_m_pwd(session_state* s, char* text, int len, core::config_record* config);
int handle_m_ok(session_state* s, char* text, int len, core::config_record* config);
int complete_login(session_state* s, core::config_record* config);

}  // namespace mavex::protocol
