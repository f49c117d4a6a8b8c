// early_queue: the outbound queue before the transfer starts, for the
// traffic figures a script's first hooks see.
//
// call_queue(node, cfg) scans what a call to node would send (a caller
// sends without a password check) into a queue the caller owns.
// answer_queue(s) is the queue an answering session will send: s->queue,
// built now when it is still empty and the session may send at all (not
// when the remote skipped our files, nor when send-if-pwd holds files back
// from a session that is not secure); the session keeps what was built for
// its transfer.
#pragma once

#include "core/config.h"
#include "core/ftnaddr.h"
#include "protocol/session/session_state.h"
#include "spool/queue.h"

namespace mavex::protocol {

spool::queue call_queue(const core::ftn_addr& node, core::config_record* cfg);
spool::queue& answer_queue(session_state* s);

}  // namespace mavex::protocol
