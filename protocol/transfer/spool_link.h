// spool_link: what a session asks of the spool, made from its record.
//
// The session busy flags of the remote's addresses (take, touch,
// release); the outbound queue for the remote's addresses (build, sort,
// traffic totals, take the next entry, free, and the kill entries it
// leaves); the end of a sent file in the spool (its action and the marks
// in its flow list); and the inbound for the file being received (s->in):
// open its partial file, cut it back after a failed write, drop it, move a
// complete file to its final name, the "already have" test, and the
// clean-up of the remote's partials. What a session's end means for the
// node we called (try file, poll, hold) is not asked here: the session
// hands it back in its result and its caller records it
// (protocol/session/session). Spool calls that take nothing of the session
// (the lines of a flow list, the link status, outbound names) are made
// where they are needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/config.h"
#include "core/ftnaddr.h"
#include "platform/owners.h"
#include "protocol/session/session_state.h"
#include "spool/hold_try.h"
#include "spool/queue.h"

namespace mavex::protocol {

using spool::BAD_AKA;
using spool::BAD_AUTH;
using spool::BAD_IO;
using spool::BAD_MBSY;
using spool::BAD_MERR;
using spool::fail_reason;

// 1 when this process now holds the session flag of addr. On 0, *shortage
// (when given) is EMFILE or ENFILE when the flag could not be made for
// lack of descriptors, else 0 (another session holds the address).
int take_session_flag(const core::ftn_addr& addr, core::config_record* config, int* shortage = nullptr);
void touch_session_flags(core::config_record* config);
void release_session_flags(const session_handshake* h, core::config_record* config);

struct traffic_totals {
    uint64_t netmail = 0;
    uint64_t files = 0;
    int requests = 0;
};

// Scans the outbound for the usable addresses of the remote h into t->queue.
void build_queue(session_transfer* t, const session_handshake* h, core::config_record* config);
void sort_queue(session_transfer* t, const session_handshake* h);
// Fills the sizes of entries not yet sized.
traffic_totals queue_traffic(session_transfer* t);
void free_queue(session_transfer* t);
// Rescan of the remote's boxes for a new batch.
void rescan_boxes(session_transfer* t, const session_handshake* h, core::config_record* config);
void queue_kill_entries(session_transfer* t);
// Marks and returns the next entry not yet taken, or nullptr.
spool::queue_entry* take_next_entry(session_transfer* t);

// spool::remove_from_spool for a file of this session: with its flow-list
// indexes, its not-to-send list and the list it is reading; a file to be
// deleted once the session has ended well goes on its kill list.
void remove_from_spool(session_transfer* t, const char* list, const char* file, char action,
                       core::config_record* config);

// The owner of the partial file of s->in opened for appending, empty when
// it cannot be used (logged); *held then tells whether its pair holds the
// file confirmed earlier, waiting for its move.
platform::file_owner open_partial_file(session_state* s, bool* held = nullptr);
// The same for an offer we may only answer: never makes a pair. 1 with
// *stream open on an existing partial, 0 when there is none yet, -1 when
// the file cannot be received now, -2 when its pair holds it confirmed
// (logged).
int find_partial_file(session_state* s, platform::file_owner* stream);
// After a failed write to the partial of t->in: its data file is cut back
// to t->in.pos, the bytes accounted for (0, or -1 logged).
int trim_partial_file(session_transfer* t);
// Deletes the partial pair of s->in: 1, or 0 when there was none (logged).
int drop_partial_file(session_state* s);
// Moves the complete, flushed file f, its stream still open, to its final
// name: 1, or 0 when its data stays in the partial or the partial's name
// no longer leads to the file f.fp wrote (logged). A confirmed file (its
// M_GOT went out) is delivered as it came in that case. Files confirmed in
// earlier sessions that wait for their move go first.
int rename_received_file(session_state* s, const transfer_file& f, bool confirmed = false);
// Records the complete file f (stream open) as confirmed, before its M_GOT:
// 1, or 0 logged (no M_GOT may go out).
int confirm_received_file(session_state* s, const transfer_file& f);
// Moves the files confirmed in earlier sessions by the remote's usable
// addresses; s->confirmed_waiting counts the moves that failed.
void finish_confirmed_files(session_state* s);
// 1 when the inbound holds t->in already (its name in found).
int have_received_already(const session_transfer* t, const core::config_record* config, char* found,
                          size_t size);
// Removes the partials of the remote's addresses (end of a good session);
// a confirmed file gets its final name instead, or stays.
void clean_session_partials(session_state* s);

}  // namespace mavex::protocol
