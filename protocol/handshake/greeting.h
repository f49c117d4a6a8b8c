// greeting: what a session says first, and our address list.
//
// send_greeting queues, in order: the CRAM challenge option (answering,
// unless -m), SYS, ZYZ, LOC, NDL, TIME and VER; then for a caller the
// on_handshake hook, our M_ADR and our options; for an answerer our M_ADR
// (unless it waits for the remote's) and the server limit. Returns 1 to go
// on, 0 when the session goes straight to the drain (refused by the hook or
// too many servers; the reason is queued). send_ADR queues M_ADR with our
// addresses after the hide-aka/present-aka rules. busy_refusal(config) is
// what the server manager writes to a caller it refuses before any session
// starts: the SYS to VER lines and M_BSY "Too many servers", as frames on
// the wire; no challenge and no M_ADR, since which addresses we show
// depends on the caller's, and a refused caller never logs in; no hook
// sees them. time_text formats the TIME
// line's date. servers_running is the number of answering sessions,
// maintained by the server manager.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

extern std::atomic<int> servers_running;

int send_greeting(session_state* s, core::config_record* config);
void send_ADR(session_state* s, core::config_record* config);
std::string busy_refusal(const core::config_record* config);
void time_text(char* buf, size_t size, core::time64 t, long tzoff);

}  // namespace mavex::protocol
