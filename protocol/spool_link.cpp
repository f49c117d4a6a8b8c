// The session's requests to the spool.
#include "protocol/spool_link.h"

#include "core/log.h"
#include "spool/boxes.h"
#include "spool/busy.h"
#include "spool/queue.h"
#include "spool/queue_order.h"

namespace mavex::protocol {

// Only a session we called has a node to record the failure against; on an answering session this
// does nothing.
void note_failed_call(session_state* s, const char* text, fail_reason reason) {
    if (s->calling()) spool::record_failed_call(&s->called_node->addr, text, reason, s->config);
}

void note_good_session(session_state* s) {
    if (s->calling()) spool::record_good_session(&s->called_node->addr, "CONNECT/BND", s->config);
}

void restore_poll(session_state* s) {
    if (s->calling()) spool::create_poll(&s->called_node->addr, char(s->flavour), s->config);
}

void hold_called_node(session_state* s, int64_t until) {
    if (s->calling()) spool::hold_node(&s->called_node->addr, until, s->config);
}

int take_session_flag(const core::ftn_addr& addr, core::config_record* config) {
    return spool::bsy_add(&addr, spool::BSY_SESSION, config);
}

void touch_session_flags(core::config_record* config) { spool::bsy_touch(config); }

// Removes the session flag of each of the first s->nfa addresses in s->fa.
void release_session_flags(session_state* s) {
    for (int i = 0; i < s->nfa; ++i) spool::bsy_remove(&s->fa[size_t(i)], spool::BSY_SESSION, s->config);
}

// The scan gets the current s->queue and its result replaces it; the fourth argument is 1 only on
// a calling session.
void build_queue(session_state* s) {
    s->queue = spool::queue_scan_addrs(s->queue, s->fa.data(), s->nfa, s->calling() ? 1 : 0, s->config);
}

void sort_queue(session_state* s) { s->queue = spool::queue_sort(s->queue, s->fa.data(), s->nfa); }

// The spool counts the sizes as signed 64-bit values; they are stored unsigned here.
traffic_totals queue_traffic(const session_state* s) {
    traffic_totals t;
    int64_t netmail = 0, files = 0;
    spool::queue_sizes(s->queue, &netmail, &files);
    t.netmail = uint64_t(netmail);
    t.files = uint64_t(files);
    t.requests = spool::queue_count_requests(s->queue);
    return t;
}

// s->queue is reset to nullptr, so a second call finds nothing to free.
void free_queue(session_state* s) {
    if (s->queue) spool::queue_free(s->queue, s->config);
    s->queue = nullptr;
}

void rescan_boxes(session_state* s) {
    s->queue = spool::scan_node_fileboxes(s->queue, s->fa.data(), s->nfa, s->calling() ? 1 : 0, s->config);
}

void queue_kill_entries(session_state* s) { killlist_from_queue(s->kill_list, s->queue); }

// Each entry marked 'a' has its action reset to 0 before its path joins the kill list, so a later
// pass over the same queue does not add it twice.
void killlist_from_queue(std::vector<kill_entry>& list, spool::queue_entry* queue) {
    for (spool::queue_entry* e = queue; e; e = e->next)
        if (e->action == 'a') {
            e->action = 0;
            killlist_add(list, e->path, 0);
        }
}

}  // namespace mavex::protocol
