// early_queue: the queue a call or an answering session shows its script
// before the transfer; the answering session's is the one it then sends.
#include "protocol/transfer/early_queue.h"

#include "protocol/transfer/spool_link.h"
#include "spool/boxes.h"

namespace mavex::protocol {

spool::queue call_queue(const core::ftn_addr& node, core::config_record* cfg)
{
    spool::queue q;
    spool::queue_scan_addrs(q, &node, 1, 1, cfg);
    return q;
}

spool::queue& answer_queue(session_state* s)
{
    const bool may_send = (!s->config->send_if_pwd || s->state == SECURE) && !s->remote_skipped;
    if (s->queue.empty() && may_send) build_queue(s, s, s->config);
    return s->queue;
}

}  // namespace mavex::protocol
