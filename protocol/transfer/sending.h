// sending: which file a session sends next, under which name, and its
// announcement.
//
// select_next_file(s, config) is the selection step of the session loop
// (run when no file is open, nothing is awaited and our M_EOB is not out):
// it takes the next queue entry or flow-list line, skips what must not go
// out (unopenable files, empty packets and bundles by dont-send-empty, the
// before_send hook, the not-to-send list, ND status records outside ND
// mode) and announces the first file that may go with M_FILE in s->out. A
// flow-list line whose file can never open is marked; one whose open may
// succeed later stays. When the queue is used up it frees it.
// send_name(name, file, aso) writes the net name into a NETNAME_SIZE buffer:
// a fresh random name for packets and requests, else the base name (with
// "0#".."6#" day extensions spelt out and, under aso, arcmail names of the
// zone.net.node.point form hashed), escaped, at most 254 characters.
// start_compression(t, codecs, config, option, size) decides on GZ for
// t->out: 1 with option " GZ", else 0 with option "".
// file_cmp(file, name, size, time) is 0 when the record is that file
// (unescaped names equal, then size, then time; else -1 or 1).
// open_path(config, file) is the path a record's data is read from (a
// flow-list line after the config's ftrans mapping).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

void select_next_file(session_state* s, core::config_record* config);
void send_name(char* name, const transfer_file& file, int aso);
int start_compression(const session_transfer* t, session_codec* codecs, core::config_record* config,
                      char* option, size_t size);
int file_cmp(const transfer_file& file, const char* name, int64_t size, int64_t time);
std::string open_path(const core::config_record* config, const transfer_file& file);

}  // namespace mavex::protocol
