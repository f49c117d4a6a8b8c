// receive: offers of files from the remote (M_FILE) and its end of batch
// (M_EOB).
//
// handle_m_file decides for each offer: skip it (the before_recv hook, the
// skip rules, a partial file that cannot be opened: M_SKIP keeps it at the
// remote; a destructive rule or a file we already have: M_GOT), ask for it
// from the length we already hold (M_GET, also for an NR offer with offset
// -1), or accept it and receive its data from the offered offset. A name
// longer than 254 characters is skipped with M_SKIP echoing it whole.
// handle_m_eob marks the remote's end of batch, ends an interrupted
// reception, renames a file kept while the remote is in ND mode and
// forgets our M_GET requests the remote left unanswered. Both return 1 to
// go on, 0 to end the session. skip_mask_test(h, f, config) returns the
// skip rule that skips the offered file f for the remote h has logged in,
// or nullptr when the file is to be received.
// Our M_GET requests are kept by file: request_add (one entry per file),
// request_answered (true and removed when the offer is for a requested
// file) and requests_drop keep s->pending_gets equal to their number, so
// it never goes below zero nor outlives the remote's batch.
#pragma once

#include <cstdint>

#include "core/config.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

int handle_m_file(session_state* s, char* text, int len, core::config_record* config);
int handle_m_eob(session_state* s, char* text, int len, core::config_record* config);
const core::skip_rule* skip_mask_test(const session_handshake* h, const transfer_file& f,
                                      core::config_record* config);

void request_add(session_transfer* t, const char* name, int64_t size, int64_t mtime);
bool request_answered(session_transfer* t, const char* name, int64_t size, int64_t mtime);
void requests_drop(session_transfer* t);

}  // namespace mavex::protocol
