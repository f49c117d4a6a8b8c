// scan: reading the outbound tree into a scan sink (queue entries or node
// flavours).
//
// scan_outbound_dir reads one directory of the outbound tree for a scan
// address (zone, net, node, point may be -1 = any): it recognises BSO or
// ASO names, descends into point directories, ages busy flags, reads hold
// files and adds netmail, flow lists, requests and status records with
// queue_add_entry into the sink. scan_outbound does that for every domain's
// base and zone directories and then scans every node's boxes. For a
// complete scan address it reads the directory through dir_listing (one
// reading shared by concurrent scans) and judges only the names that may
// belong to the address; scan_outbound_dir_walk judges every name of its
// own reading, as for an incomplete address, and finds the same files.
// check_busy_file removes a flag older
// than kill-old-bsy as stale, unless a live holder keeps it (bsy_remove_stale),
// and otherwise marks the node busy.
#pragma once

#include "core/config.h"
#include "core/ftnaddr.h"
#include "spool/queue.h"

namespace mavex::spool {

void scan_outbound_dir(scan_sink& sink, const char* dir, const core::ftn_addr& scan,
                       core::config_record* cfg);
void scan_outbound_dir_walk(scan_sink& sink, const char* dir, const core::ftn_addr& scan,
                            core::config_record* cfg);
void scan_outbound(scan_sink& sink, core::config_record* cfg);
void check_busy_file(const core::ftn_addr* addr, const char* path, core::config_record* cfg);

// A scan address is complete when zone, net, node and point are known and
// it has a domain.
bool scan_addr_complete(const core::ftn_addr& a);

}  // namespace mavex::spool
