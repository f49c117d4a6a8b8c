// The queue state of node records under one spool-wide mutex.
#include "spool/node_state.h"

#include <mutex>

#include "spool/outbound_names.h"

namespace mavex::spool {

namespace {

// One mutex for every node, so calls on different nodes also wait for each other. No function here
// calls another while holding it.
std::mutex state_mutex;

}  // namespace

node_queue_state node_state_of(const core::ftn_node* node)
{
    std::lock_guard<std::mutex> g(state_mutex);
    // All four fields are copied under one lock, so the hold time and both flavours come from the
    // same moment.
    return {node->hold_until, node->busy, node->mail_flvr, node->files_flvr};
}

void node_raise_flavour(core::ftn_node* node, char type, char flavour)
{
    std::lock_guard<std::mutex> g(state_mutex);
    // Any type other than 'm' selects files_flvr.
    char& present = type == 'm' ? node->mail_flvr : node->files_flvr;
    // This only ever raises the flavour. With 'F' (rank 8) present, 'c' (rank 3) replaces it,
    // while 'h' (rank 11) and 0 (rank 12) leave it as it is.
    if (flavour_more_urgent(flavour, present)) present = flavour;
}

void node_set_hold(core::ftn_node* node, int64_t until)
{
    std::lock_guard<std::mutex> g(state_mutex);
    node->hold_until = until;
}

void node_mark_busy(core::ftn_node* node, char busy)
{
    std::lock_guard<std::mutex> g(state_mutex);
    // A 'b' mark is kept. Only node_take_for_call and node_clear_queue_state overwrite it.
    if (node->busy != 'b') node->busy = busy;
}

void node_take_for_call(core::ftn_node* node)
{
    std::lock_guard<std::mutex> g(state_mutex);
    node->mail_flvr = 0;
    node->files_flvr = 0;
    // Both flavours are cleared and the node is marked 'c' under one lock, so no reader sees the
    // flavours gone without the mark.
    node->busy = 'c';
}

void node_clear_queue_state(core::ftn_node* node)
{
    std::lock_guard<std::mutex> g(state_mutex);
    node->hold_until = 0;
    node->busy = 0;
    node->mail_flvr = 0;
    node->files_flvr = 0;
}

}  // namespace mavex::spool
