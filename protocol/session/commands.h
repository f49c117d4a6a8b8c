// commands: the binkp command table, number -> name and handler.
//
// A handler takes (session, argument text NUL-terminated at its length, that
// length, configuration) and returns 1 to go on or 0 to end the session. The
// text is the reader's buffer: handlers may cut it into words in place.
// Adding a command is adding a row.
#pragma once

#include "core/config.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

using command_handler = int (*)(session_state* s, char* text, int len, core::config_record* config);

struct command_entry {
    int cmd;
    const char* name;
    command_handler handler;
};

extern const command_entry command_table[BINKP_LAST_CMD + 1];

}  // namespace mavex::protocol
