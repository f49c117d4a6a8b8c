// hooks: the script hooks a session calls, as a table the script layer
// fills in at start-up (the script layer sits above the protocol).
//
// Every entry may be nullptr, meaning "no script": on_send then lets every
// command through, on_handshake and after_handshake refuse nothing, and the
// others do nothing. set_session_hooks keeps the caller's table (it must
// outlive every session); session_hooks_in_force never returns nullptr.
#pragma once

#include <string>

namespace mavex::core {
struct config_record;
}

namespace mavex::protocol {

struct session_state;

struct session_hooks {
    // 0 vetoes the command (nothing is queued).
    int (*on_send)(session_state* s, int cmd, const char* text1, const char* text2);
    // Sees every received command frame (command byte and text).
    void (*on_recv)(session_state* s, const char* block, int len);
    // A non-empty text refuses the session with that text.
    std::string (*on_handshake)(session_state* s);
    std::string (*after_handshake)(session_state* s);
    void (*after_session)(session_state* s, int ok);
    // 1 when the script defines on_handshake (an answerer then sends its
    // addresses only after the remote's).
    int (*defines_on_handshake)(const core::config_record* config);
};

void set_session_hooks(const session_hooks* hooks);
const session_hooks& session_hooks_in_force();

}  // namespace mavex::protocol
