// events: the flag and exec rules for received files, their macros, and
// the answering of file requests by an SRIF request processor.
//
// run_file_events(s, final_path) is what a received file triggers once it
// has its final name: the matching `flag` rules create their flag files
// (now, or at the session's end), and when an `exec` rule matched,
// parse_response runs the exec rules (an SRIF rule runs now only while the
// remote still announces requests; else the file waits in rcvd_list).
// event_match handles the flag rules alone: 1 when an exec rule matched.
// parse_response(s, path, run_srif_now, srif_only) runs the exec rules
// matching path (only the SRIF ones when srif_only, as at the end of a
// batch) and appends the files an SRIF response lists to the queue.
// event_command(h, events, command, path, immediate) expands the macros of
// one command for the remote h and runs it now (1 when it was run) or
// defers it into events (2); 0 when it was refused: a command that uses
// the file name (*F, *N) is never run for a path with characters outside
// the safe set, since the path reaches a shell. The host text (*H and the CallerID of the SRIF
// request) is checked the same way (event_host).
// srif_paths gives the request and response file paths of the first
// address of the remote h; write_srif_request writes the request file (false when it
// cannot be opened).
#pragma once

#include <string>

#include "core/config.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

void run_file_events(session_state* s, const char* final_path);
int event_match(const core::config_record* config, spool::deferred_events* events, const char* final_path);
void parse_response(session_state* s, const char* final_path, bool run_srif_now, bool srif_only);
int event_command(const session_handshake* h, spool::deferred_events* events, const std::string& command,
                  const char* path, bool immediate);

bool safe_text(const char* text);
std::string event_host(const session_handshake* h);
bool srif_paths(const session_handshake* h, const core::config_record* config, std::string* request,
                std::string* response);
bool write_srif_request(const session_handshake* h, const char* request, const char* received,
                        const char* response);

}  // namespace mavex::protocol
