// node_state: the queue state of node records (hold_until, busy, mail_flvr,
// files_flvr), read and written only through these calls.
//
// The client manager's scan and every session's scan write these fields
// while other threads read them; one spool-wide mutex serialises the
// accesses so a 64-bit hold time or a flavour pair is never seen half
// written. node_raise_flavour raises mail_flvr (type 'm') or files_flvr
// (any other type) to a more urgent letter. node_mark_busy sets the busy
// mark unless it is already 'b'. node_take_for_call clears both flavours
// and marks the node 'c'. node_state_of returns a consistent snapshot.
// Nothing here logs or takes another lock.
#pragma once

#include <cstdint>

#include "core/nodes.h"

namespace mavex::spool {

struct node_queue_state {
    int64_t hold_until = 0;
    char busy = 0;
    char mail_flvr = 0;
    char files_flvr = 0;
};

node_queue_state node_state_of(const core::ftn_node* node);
void node_raise_flavour(core::ftn_node* node, char type, char flavour);
void node_set_hold(core::ftn_node* node, int64_t until);
void node_mark_busy(core::ftn_node* node, char busy);
void node_take_for_call(core::ftn_node* node);
void node_clear_queue_state(core::ftn_node* node);

}  // namespace mavex::spool
