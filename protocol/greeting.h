// greeting: what a session says first, and our address list.
//
// send_greeting queues, in order: the CRAM challenge option (answering,
// unless -m), SYS, ZYZ, LOC, NDL, TIME and VER; then for a caller the
// on_handshake hook, our M_ADR and our options; for an answerer our M_ADR
// (unless it waits for the remote's) and the server limit. Returns 1 to go
// on, 0 when the session goes straight to the drain (refused by the hook or
// too many servers; the reason is queued). send_ADR queues M_ADR with our
// addresses after the hide-aka/present-aka rules. time_text formats the TIME
// line's date. servers_running is the number of answering sessions,
// maintained by the server manager.
#pragma once

#include <atomic>
#include <cstddef>

#include "core/clock.h"
#include "core/config.h"
#include "protocol/session_state.h"

namespace mavex::protocol {

extern std::atomic<int> servers_running;

int send_greeting(session_state* s, core::config_record* config);
void send_ADR(session_state* s, core::config_record* config);
void time_text(char* buf, size_t size, core::time64 t, long tzoff);

}  // namespace mavex::protocol
