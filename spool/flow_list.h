// flow_list: flow lists (text files naming files to send, one a line) and
// what happens to a file once the remote confirmed it.
//
// Line marks: "~" already sent (skipped), "#" send then truncate (action
// 't'), "^" send then delete ('d'), anything else: the line is the path
// (action 0). Trailing white space is dropped, empty lines are ignored.
// read_flo_line(path, action, stream, start) gives the next line that is
// not marked: FLO_PATH with its path in a buffer of at least
// flo_line_max + 1 bytes, FLO_TOO_LONG for a line longer than 259
// characters (path holds its first 259; no file can be opened under it),
// FLO_END at the end of the list. A last line without its "\n" is given
// only once the list has settled (flo_list_settled); until then the list
// ends before it, the stream left at its start, and held (when given) is
// set. start, when given, gets the offset of the line's first character.
// mark_flo_line_at(stream, list, start) marks the line starting at start
// of a list open for update in that stream, keeping its read position.
// open_error_passes(error) tells whether a file of a flow list that failed
// to open with that errno may open later (the line waits for a later
// session) or never will (the line is marked so the list can end).
// ftrans_map(path, pairs) applies the ftrans pairs (case-blind, in order,
// cut at 259 characters); nullopt when no pair is configured.
// remove_from_spool(f, list, file, action) is the end of a confirmed (or
// deliberately skipped) file of the session f describes: it applies the
// action to the file first and then overwrites the first character of
// every line of the list naming it with "~" in place, so a crash in
// between can never send the old contents again; with file nullptr it only
// deletes a list whose lines are all marked. list "" means the file was
// not in a flow list. The list is locked meanwhile and deleted only when
// it is still the file that was read and nothing was appended to it since;
// what a tosser appends while it is deleted is put back under its name.
// The lines of a list are found through the session's index of it
// (f.indexes), each checked in the file before it is marked; the list is
// read whole again when one no longer names the file, and before it is
// deleted. A last line without "\n" in a list not settled is not marked
// and keeps the list. Marks leave the list's time as it was, settled or
// not, where this process may set it (the list's owner, or root).
// sent_file_action(f, path, action) applies one action ('d', 't', 's').
// on_nosend_list(nosend, path) is true when path is on that not-to-send
// list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "spool/flow_list_index.h"

namespace mavex::spool {

enum flo_read { FLO_END = 0, FLO_PATH = 1, FLO_TOO_LONG = 2 };

// What the end of a sent file uses and changes of the session that sent
// it. The session owns everything pointed to; nothing is kept past a call.
struct flow_session {
    flo_list_indexes* indexes = nullptr;  // where the lines of the lists in use sit
    // A file that could not be deleted is added here and not sent again.
    std::vector<std::string>* nosend = nullptr;
    // Action 's': the file is added here, to be deleted once the session
    // has ended well.
    std::vector<std::string>* after_success = nullptr;
    const std::vector<core::ftrans_pair>* ftrans = nullptr;  // the configured pairs
    // The list the session is reading line by line (nullptr: none): marks
    // in it are made visible to that stream.
    std::FILE* reading = nullptr;
    const char* reading_path = "";
};

int read_flo_line(char* path, char* action, std::FILE* stream, int64_t* start = nullptr,
                  bool* held = nullptr);
void mark_flo_line_at(std::FILE* stream, const char* list, int64_t start);
bool open_error_passes(int error);
std::optional<std::string> ftrans_map(const char* path, const std::vector<core::ftrans_pair>& pairs);
void remove_from_spool(const flow_session& f, const char* list, const char* file, char action);
void sent_file_action(const flow_session& f, const char* path, char action);
bool on_nosend_list(const std::vector<std::string>& nosend, const char* path);

}  // namespace mavex::spool
