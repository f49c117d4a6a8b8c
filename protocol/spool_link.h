// spool_link: everything a session asks of the spool, in one place.
//
// Failure bookkeeping for the node we called (note_failed_call: try counter,
// hold and the on_error hook; nothing on an answering session), the good
// session, the poll restored after a failed call and the hold after skipped
// mail; the session busy flags of the remote's addresses (take, touch,
// release); and the outbound queue for the remote's addresses (build, sort,
// traffic totals, free, and the kill entries it leaves).
#pragma once

#include <cstdint>

#include "core/config.h"
#include "core/ftnaddr.h"
#include "protocol/session_state.h"
#include "spool/hold_try.h"

namespace mavex::protocol {

using spool::BAD_AKA;
using spool::BAD_AUTH;
using spool::BAD_IO;
using spool::BAD_MBSY;
using spool::BAD_MERR;
using spool::fail_reason;

void note_failed_call(session_state* s, const char* text, fail_reason reason);
void note_good_session(session_state* s);
void restore_poll(session_state* s);
void hold_called_node(session_state* s, int64_t until);

// 1 when this process now holds the session flag of addr.
int take_session_flag(const core::ftn_addr& addr, core::config_record* config);
void touch_session_flags(core::config_record* config);
void release_session_flags(session_state* s);

struct traffic_totals {
    uint64_t netmail = 0;
    uint64_t files = 0;
    int requests = 0;
};

// Scans the outbound for the usable remote addresses into s->queue.
void build_queue(session_state* s);
void sort_queue(session_state* s);
traffic_totals queue_traffic(const session_state* s);
void free_queue(session_state* s);
// Rescan of the remote's boxes for a new batch.
void rescan_boxes(session_state* s);
void queue_kill_entries(session_state* s);

}  // namespace mavex::protocol
