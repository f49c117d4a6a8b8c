// boxes: the per-address box directories (node outbox, brakeboxes,
// fileboxes) and the queue of a remote.
//
// scan_filebox_dir queues every plain file of one box with the box's
// flavour, action 'd' and type 0, and removes the box when it added nothing
// and may delete it. scan_node_fileboxes scans the outbox, the five
// brakeboxes and the four fileboxes of each address; with no_pwd_check 0
// and send-if-pwd set it passes addresses whose node has no password.
// scan_fileboxes_cb is its node_foreach callback for a node's own address
// (arg: box_scan_arg). queue_scan_addrs builds the queue of a remote: the
// outbound directory of each address, then its boxes. All return the new
// list; QUEUE_FLAVOUR_MODE stays the marker.
#pragma once

#include "core/config.h"
#include "core/ftnaddr.h"
#include "core/nodes.h"
#include "spool/queue.h"

namespace mavex::spool {

queue_entry* scan_filebox_dir(queue_entry* list, const core::ftn_addr* addr, const char* dir,
                              char flavour, bool delete_when_empty, core::config_record* cfg);
queue_entry* scan_node_fileboxes(queue_entry* list, const core::ftn_addr* addrs, int count,
                                 int no_pwd_check, core::config_record* cfg);
queue_entry* queue_scan_addrs(queue_entry* list, const core::ftn_addr* addrs, int count,
                              int no_pwd_check, core::config_record* cfg);

struct box_scan_arg {
    queue_entry** list;
    core::config_record* cfg;
};
int scan_fileboxes_cb(const core::node_snapshot* node, void* arg);

}  // namespace mavex::spool
