// call_choice: the printq node listing and the choice of the node to call.
//
// queue_print writes, after a flavour scan, one line per node that has
// mail, files or a busy mark: "%c %c%c %s%s%s\n" ('$' on the first line,
// the mail and files flavours or '-', the address, the hold time, "\tcall"
// or "\tbusy"); queue_print_node is its node_foreach callback.
// pick_call_candidate keeps the most urgent callable node (not busy, not
// "-", not held; the first of equals). peek_node_to_call returns it unless
// its traffic is only on hold ('h'/'H'), else nullptr; take_node_to_call also
// marks it taken (flavours cleared, busy 'c') until the next scan.
// busy_nodes_waiting lists, in table order, the nodes that would be called
// for their traffic but for a busy mark (a flag another session or mailer
// holds); the nodes this process took for its own calls have no traffic
// left and are not listed.
#pragma once

#include <cstdio>
#include <vector>

#include "core/config.h"
#include "core/nodes.h"
#include "spool/queue.h"

namespace mavex::spool {

void queue_print(std::FILE* stream, core::config_record* cfg);
int queue_print_node(const core::node_snapshot* node, void* arg);

struct call_candidate {
    char flavour = 0;
    core::ftn_node* node = nullptr;
};
int pick_call_candidate(const core::node_snapshot* node, void* best);

core::ftn_node* peek_node_to_call(core::config_record* cfg);
core::ftn_node* take_node_to_call(core::config_record* cfg);
std::vector<core::ftn_addr> busy_nodes_waiting(core::config_record* cfg);

}  // namespace mavex::spool
