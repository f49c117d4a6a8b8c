#include "net/clientmgr.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/clock.h"
#include "core/config_record.h"
#include "core/flags.h"
#include "core/ftnaddr.h"
#include "core/log.h"
#include "core/options.h"
#include "core/sync.h"
#include "net/call.h"
#include "net/exit_handler.h"
#include "net/manager_hooks.h"
#include "platform/thread.h"
#include "protocol/session/session_state.h"
#include "spool/busy.h"
#include "spool/call_choice.h"
#include "spool/queue.h"
#include "spool/scan.h"

namespace mavex::net {

namespace {

// The record the manager works on, and its interpreter clone when the
// manager runs in a thread of its own (in the main thread the record's own
// interpreter serves).
struct manager_state {
    core::config_record* cfg = nullptr;
    std::unique_ptr<script_clone> clone;

    void take(core::config_record* rec)
    {
        cfg = rec;
        if (core::opts().server_flag) clone = std::make_unique<script_clone>(rec);
    }
    void drop()
    {
        clone.reset();
        if (cfg) core::config_release(cfg, 0);
        cfg = nullptr;
    }
};

// After a reload the manager goes on with the new record.
void follow_reload(manager_state* m)
{
    core::config_record* now = core::config_get_current();
    if (now == nullptr) return;
    if (now == m->cfg) {
        core::config_release(now, 0);
        return;
    }
    m->drop();
    m->take(now);
}

void scan_queue(core::config_record* cfg)
{
    spool::clear_queue_states(cfg);
    if (cfg->printq) core::log_msg(core::LOG_PROGRESS, "scan\r");
    spool::flavour_sink flavours;
    spool::scan_outbound(flavours, cfg);
    cfg->queue_scanned = 1;
    if (cfg->printq) {
        core::guard lock(&core::log_lock);
        spool::queue_print(stderr, cfg);
        core::log_msg(core::LOG_PROGRESS, "idle\r");
    }
}

// -p: no call runs and nothing is left to call (logged). Mail for a node
// that another session or mailer holds busy stays queued: the run names
// each such node, so that it does not pass for delivered.
bool poll_queue_done(core::config_record* cfg)
{
    if (!core::opts().poll_flag || n_clients != 0 || spool::peek_node_to_call(cfg) != nullptr) return false;
    for (const core::ftn_addr& busy : spool::busy_nodes_waiting(cfg))
        core::log_msg(core::LOG_INFO, "%s busy, skipping", core::ftnaddr_text(busy).c_str());
    core::log_msg(core::LOG_INFO, "the queue is empty, quitting...");
    return true;
}

// Waits rescan-delay seconds in all; an early wake-up within the same
// second waits again for the same count. true: the manager ends.
bool rescan_wait(core::config_record* cfg)
{
    core::time64 last = core::current_time();
    long remaining = cfg->rescan_delay > 0 ? cfg->rescan_delay : 1;
    while (remaining > 0) {
        if (core::exit_flag || poll_queue_done(cfg)) return true;
        core::sync_event_wait(&core::wakecmgr_event, static_cast<int>(remaining));
        const core::time64 now = core::current_time();
        if (now > last) {
            remaining -= static_cast<long>(now - last);
            last = now;
        }
    }
    return false;
}

void call_node(core::ftn_node* node, core::config_record* cfg)
{
    if (!spool::bsy_test(&node->addr, spool::BSY_SESSION, cfg) ||
        !spool::bsy_test(&node->addr, spool::BSY_CALLING, cfg)) {
        core::log_msg(core::LOG_INFO, "%s busy, skipping", core::ftnaddr_text(node->addr).c_str());
        return;
    }
    if (!start_call(node, cfg)) core::sync_event_wait(&core::wakecmgr_event, 1);
}

// One pass of the manager; true when it ends.
bool one_pass(manager_state* m)
{
    follow_reload(m);
    // Without a server manager, the buffers of a spell of many calls go back
    // on these passes too when no call comes after it.
    protocol::trim_session_pages();
    core::config_record* cfg = m->cfg;
    if (!cfg->queue_scanned) scan_queue(cfg);
    if (n_clients < cfg->maxclients) {
        if (core::ftn_node* node = spool::take_node_to_call(cfg)) {
            call_node(node, cfg);
        } else {
            if (rescan_wait(cfg)) return true;
            if (!core::opts().poll_flag) cfg->queue_scanned = 0;
        }
    } else {
        // Also with maxclients 0, where no call ever starts, -p must end.
        if (poll_queue_done(cfg)) return true;
        core::sync_event_wait(&core::wakecmgr_event, cfg->call_delay > 0 ? cfg->call_delay : 1);
    }
    if (core::exit_flag) return true;
    if (!core::opts().server_flag && !core::opts().poll_flag) core::config_check_reload();
    return false;
}

}  // namespace

void clientmgr(void*)
{
    core::pidcmgr = static_cast<long>(platform::thread_id());
    manager_state m;
    if (core::config_record* cfg = core::config_get_current()) m.take(cfg);
    core::log_msg(core::LOG_INFO, "clientmgr started");
    if (m.cfg)
        while (!one_pass(&m)) {
        }
    core::log_msg(core::LOG_DEBUG, "downing clientmgr...");
    m.drop();
    manager_ended(core::pidcmgr);
    if (core::opts().server_flag && core::exit_flag) return;
    std::exit(0);
}

}  // namespace mavex::net
