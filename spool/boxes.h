// boxes: the per-address box directories (node outbox, brakeboxes,
// fileboxes) and the queue of a remote.
//
// scan_filebox_dir gives the sink every plain file of one box with the box's
// flavour, action 'd' and type 0, and removes the box when it added nothing
// and may delete it. scan_node_fileboxes scans the outbox, the five
// brakeboxes and the four fileboxes of each address; with no_pwd_check 0
// and send-if-pwd set it passes addresses whose node has no password.
// scan_fileboxes_cb is its node_foreach callback for a node's own address
// (arg: box_scan_arg). queue_scan_addrs adds to the queue of a remote: the
// outbound directory of each address, then its boxes.
#pragma once

#include "core/config.h"
#include "core/ftnaddr.h"
#include "core/nodes.h"
#include "spool/queue.h"

namespace mavex::spool {

void scan_filebox_dir(scan_sink& sink, const core::ftn_addr* addr, const char* dir, char flavour,
                      bool delete_when_empty, core::config_record* cfg);
void scan_node_fileboxes(scan_sink& sink, const core::ftn_addr* addrs, int count, int no_pwd_check,
                         core::config_record* cfg);
void queue_scan_addrs(queue& q, const core::ftn_addr* addrs, int count, int no_pwd_check,
                      core::config_record* cfg);

struct box_scan_arg {
    scan_sink* sink;
    core::config_record* cfg;
};
int scan_fileboxes_cb(const core::node_snapshot* node, void* arg);

}  // namespace mavex::spool
