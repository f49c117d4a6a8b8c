// address_exchange: the remote's address list (M_ADR) and our traffic
// announcement.
//
// handle_m_adr turns the remote's list into the session's addresses (the
// first nfa of fa usable, their session busy flags held), applies `share`
// entries, checks the peer's IP address against the nodes' host lists,
// fixes the session password ("-" none, "!" no check, "" invalidated),
// gathers ND/NR options and rate limits and, when calling, answers with
// M_PWD. 1 to go on, 0 to end the session (the reason is already queued or
// recorded). send_traffic queues "TRF" (and "FREQ" lines for binkp/1.0
// peers) from the queue it builds. share_blank_word / share_expand are the
// `share` step alone, for tests.
#pragma once

#include <string>

#include "core/config.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

int handle_m_adr(session_state* s, char* text, int len, core::config_record* config);
void send_traffic(session_state* s, core::config_record* config);

// Blanks shared addresses (whole words only) in text and returns the text
// followed by the shared addresses that member addresses bring in.
std::string share_expand(char* text, const core::config_record* config);

}  // namespace mavex::protocol
