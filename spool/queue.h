// queue: the items queued for a remote (queue_entry lists) and the flavour
// mode of the client manager's scan.
//
// A list is referred to by its head (nullptr: empty); entries are owned by
// the list and released with queue_free. QUEUE_FLAVOUR_MODE stands for "no
// list, raise the nodes' flavours instead"; every operation passes it through
// unchanged. queue_add_entry fans the item out to the members of a `share`
// of its address (each shared address once, so share cycles end), then in
// flavour mode raises the node's mail or files flavour, and in list mode
// links a new entry in front (a status record, type 's', is read first and
// gives the entry its path, size and time); it returns the new head.
// queue_append_file links one new entry at the tail. queue_next_unsent marks
// and returns the first untaken entry from the one given. queue_free frees a
// list (any entry of it may be given), or with the marker clears the queue
// state of every node of the configuration.
#pragma once

#include <cstdint>

#include "core/config.h"
#include "core/ftnaddr.h"
#include "core/nodes.h"
#include "spool/outbound_names.h"

namespace mavex::spool {

struct queue_entry {
    queue_entry* next = nullptr;
    queue_entry* prev = nullptr;
    core::ftn_addr addr;  // no address: empty domain, -1 in every number
    char flavour = 0;
    char action = 0;  // q_action: 0 leave, 'd' delete, 't' truncate, 's', 'a'
    char type = 0;    // q_type: 'm' netmail, 'l' flow list, 'r' request, 's' status, 0 file
    char path[SPOOL_PATH_SIZE] = {};
    int64_t size = 0;
    int64_t time = 0;
    int sent = 0;
};

// The flavour-mode marker (never dereferenced).
extern queue_entry* const QUEUE_FLAVOUR_MODE;

queue_entry* queue_add_entry(queue_entry* list, const char* path, const core::ftn_addr* addr,
                             char flavour, char action, char type, core::config_record* cfg);
queue_entry* queue_append_file(queue_entry* list, const char* path, const core::ftn_addr* addr,
                               char flavour, char action, char type, core::config_record* cfg);
queue_entry* queue_next_unsent(queue_entry* entry);
int queue_count_requests(const queue_entry* list);
void queue_free(queue_entry* list, core::config_record* cfg);

// node_foreach callback: clears hold_until, busy and both flavours; 0.
int node_reset_queue_state(const core::node_snapshot* node, void* arg);

}  // namespace mavex::spool
