// queue_order: the order in which a session sends its queue, and the
// traffic totals announced for it.
//
// queue_sort reorders a queue by a stable insertion: entries taken for
// sending first, then by the position of their address in the remote's
// address list, then by type ('s', 'r', 'm', 'l', 'd'; others after), and
// entries of type 'd' by name class (packets, arcmail, others, tics) and
// time. queue_precedes is the rule itself (true when n goes before r).
// queue_sizes totals netmail bytes and all other bytes, filling the size
// and time of entries not yet sized; a flow list counts the sizes of the
// files it names (its entry gets their total and the newest time).
#pragma once

#include <cstdint>

#include "core/ftnaddr.h"
#include "spool/queue.h"

namespace mavex::spool {

void queue_sort(queue& q, const core::ftn_addr* addrs, int count);
bool queue_precedes(const queue_entry& n, const queue_entry& r, const core::ftn_addr* addrs, int count);
void queue_sizes(queue& q, int64_t* netmail, int64_t* files);

}  // namespace mavex::spool
