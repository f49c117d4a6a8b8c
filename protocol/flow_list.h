// flow_list: flow lists (text files naming files to send, one a line) and
// what happens to a file once the remote confirmed it.
//
// Line marks: "~" already sent (skipped), "#" send then truncate (action
// 't'), "^" send then delete ('d'), anything else: the line is the path
// (action 0). Trailing white space is dropped, empty lines are ignored, and
// a line longer than 259 characters names no file we could open: it is
// skipped (logged) and never marked.
// read_flo_line(path, action, stream) gives the next usable line (1) or
// says the list is at its end (0); path is a PATH_SIZE buffer.
// ftrans_map(path, pairs) applies the ftrans pairs (case-blind, in order,
// cut at 259 characters); nullopt when no pair is configured.
// remove_from_spool(s, list, file, action, config) is the end of a
// confirmed (or deliberately skipped) file: it applies the action to the
// file first and then overwrites the first character of every line of the
// list naming it with "~" in place, so a crash in between can never send
// the old contents again; with file nullptr it only deletes a list whose
// lines are all marked. list "" means the file was not in a flow list.
// sent_file_action(s, path, action) applies one action ('d', 't', 's').
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "protocol/session_state.h"

namespace mavex::protocol {

int read_flo_line(char* path, char* action, FILE* stream);
std::optional<std::string> ftrans_map(const char* path, const std::vector<core::ftrans_pair>& pairs);
void remove_from_spool(session_state* s, const char* list, const char* file, char action,
                       core::config_record* config);
void sent_file_action(session_state* s, const char* path, char action);

// true when path is on the session's not-to-send list.
bool on_nosend_list(const session_state* s, const char* path);

}  // namespace mavex::protocol
