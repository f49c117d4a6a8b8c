// The printq listing and the choice of the next node to call.
#include "spool/call_choice.h"

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/clock.h"
#include "spool/hold_try.h"
#include "spool/node_state.h"
#include "spool/outbound_names.h"

namespace mavex::spool {

namespace {

// Carries the listing's stream, plus whether the next printed line is the first one and so gets
// the '$' mark; it is cleared after every line written.
struct print_state {
    std::FILE* stream;
    bool first;
};

// The template entry is found by its address, compared with defnode_addr, and is never called.
bool is_template(const core::node_snapshot* node)
{
    const core::ftn_addr tmpl = core::defnode_addr();
    return core::ftnaddr_compare(&node->addr, &tmpl) == 0;
}

// The flavour a node would be called for, its busy mark aside: 0 when the
// template, a host list of "-" or a hold keeps it from being called.
char call_flavour(const core::node_snapshot* node, const node_queue_state& s)
{
    if (is_template(node)) return 0;
    if (node->hosts == nullptr || std::strcmp(node->hosts, "-") == 0) return 0;
    // A hold lasts while hold_until is now or later; 0 means no hold.
    if (s.hold_until != 0 && s.hold_until >= hold_clock_now()) return 0;
    return flavour_more_urgent(s.mail_flvr, s.files_flvr) ? s.mail_flvr : s.files_flvr;
}

// Flavour 0 means there is nothing to call for, and 'h'/'H' is traffic kept on hold.
bool is_callable_flavour(char flavour) { return flavour != 0 && flavour != 'h' && flavour != 'H'; }

// Collects the nodes that carry a busy mark but whose traffic would otherwise be called.
int collect_busy_waiting(const core::node_snapshot* node, void* arg)
{
    const node_queue_state s = node_state_of(node->record);
    if (s.busy != 0 && is_callable_flavour(call_flavour(node, s)))
        static_cast<std::vector<core::ftn_addr>*>(arg)->push_back(node->addr);
    return 0;
}

// best starts at flavour 0, so a node with no traffic never replaces it; a held-only winner yields
// nullptr rather than a node.
core::ftn_node* choose(core::config_record* cfg)
{
    call_candidate best;
    core::node_foreach(pick_call_candidate, &best, cfg);
    return is_callable_flavour(best.flavour) ? best.node : nullptr;
}

}  // namespace

int queue_print_node(const core::node_snapshot* node, void* arg)
{
    auto* ps = static_cast<print_state*>(arg);
    const node_queue_state s = node_state_of(node->record);
    // Nodes with no mail, no files and no busy mark print nothing, and they also leave the '$' for
    // a later line.
    if (s.mail_flvr == 0 && s.files_flvr == 0 && s.busy == 0) return 0;
    char hold[64] = "";
    if (s.hold_until > 0) {
        std::tm tm{};
        core::to_local_tm(s.hold_until, &tm);
        std::strftime(hold, sizeof hold, " (hold until %Y/%m/%d %H:%M:%S)", &tm);
    }
    // A busy mark of 'c' prints "\tcall"; any other non-zero mark prints "\tbusy".
    const char* busy = s.busy == 'c' ? "\tcall" : s.busy != 0 ? "\tbusy" : "";
    std::fprintf(ps->stream, "%c %c%c %s%s%s\n", ps->first ? '$' : ' ', s.mail_flvr != 0 ? s.mail_flvr : '-',
                 s.files_flvr != 0 ? s.files_flvr : '-', core::ftnaddr_text(node->addr).c_str(), hold, busy);
    ps->first = false;
    return 0;
}

void queue_print(std::FILE* stream, core::config_record* cfg)
{
    print_state ps{stream, true};
    core::node_foreach(queue_print_node, &ps, cfg);
}

int pick_call_candidate(const core::node_snapshot* node, void* arg)
{
    auto* best = static_cast<call_candidate*>(arg);
    const node_queue_state s = node_state_of(node->record);
    // Busy nodes are skipped here, which is why busy_nodes_waiting finds them separately.
    if (s.busy != 0) return 0;
    const char flavour = call_flavour(node, s);
    // Only a strictly more urgent flavour replaces the current best, so the first of equals in
    // table order is kept.
    if (flavour_more_urgent(flavour, best->flavour)) {
        best->flavour = flavour;
        best->node = node->record;
    }
    return 0;
}

core::ftn_node* peek_node_to_call(core::config_record* cfg) { return choose(cfg); }

std::vector<core::ftn_addr> busy_nodes_waiting(core::config_record* cfg)
{
    std::vector<core::ftn_addr> busy;
    core::node_foreach(collect_busy_waiting, &busy, cfg);
    return busy;
}

core::ftn_node* take_node_to_call(core::config_record* cfg)
{
    core::ftn_node* node = choose(cfg);
    // node_take_for_call is applied only to a node that was actually chosen; with nothing to call,
    // nothing is marked.
    if (node != nullptr) node_take_for_call(node);
    return node;
}

}  // namespace mavex::spool
