// frames: binkp frames out of a session: the command queue and the output
// step.
//
// A frame is a 2-byte big-endian header (bit 15 set for a command, bits 14-0
// the body length, 0..32767) and the body: for a command its number and
// argument text (no NUL on the wire), else file data.
// msg_put(s, cmd, text1, text2) frames a command at once and queues it
// (nullptr texts count as ""); 0 when the script's on_send vetoed it.
// msg_putf formats printf-style (at most 339 characters) and queues that.
// send_pump(s) does one output step: write pending bytes (data frames not
// yet begun first grow into a batch while no command waits), else pack
// queued commands into the output buffer, else frame the next data block. Returns
// 0 when the session must end, 1 on progress or nothing to do, 2 when the
// descriptor would block or took no byte. command_name(cmd) is the name for
// log lines ("NUL", "ADR", ...), "?" outside the table.
#pragma once

#include "protocol/session/session_state.h"

namespace mavex::protocol {

constexpr int MSG_PUTF_SIZE = 340;

const char* command_name(int cmd);

int msg_put(session_state* s, int cmd, const char* text1, const char* text2);
int msg_putf(session_state* s, int cmd, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int send_pump(session_state* s);

// Escaped form of a remote text for log lines.
std::string log_safe(const char* text);

// A command text or net name as it is on the wire, for log lines: control
// bytes shown as \xNN so that a line stays one line, all else as it is. Net
// names are escaped already: escaping their backslashes again would show
// "a\x20b" as "a\x5cx20b".
std::string log_wire(const char* text);

}  // namespace mavex::protocol
