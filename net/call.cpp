#include "net/call.h"

#include <cstring>

#include "core/config_record.h"
#include "core/flags.h"
#include "core/ftnaddr.h"
#include "core/kw_lists.h"
#include "core/log.h"
#include "core/options.h"
#include "core/sync.h"
#include "core/text.h"
#include "core/xalloc.h"
#include "net/connectors.h"
#include "net/exit_handler.h"
#include "net/manager_hooks.h"
#include "net/sockets.h"
#include "protocol/session/session.h"
#include "spool/busy.h"

namespace mavex::net {

namespace {

// The argument block of a call thread (copied by branch). The call owns one
// use of cfg; node belongs to cfg's node table.
struct call_block {
    core::ftn_node* node;
    core::config_record* cfg;
};

// The host loop: CONNECT_DONE with link filled, or not.
connect_outcome connect_node(const call_target& t, const connector& row, connection* link)
{
    for (int item = 1; !core::exit_flag; ++item) {
        std::string host, port;
        const int rc = core::parse_host_item(item, &host, &port, t.hosts.c_str(), t.node->addr, *t.cfg);
        if (rc < 0) return CONNECT_NEXT;
        if (rc == 0) {
            core::log_msg(core::LOG_ERROR, "%s: %i: error parsing host list", t.hosts.c_str(), item);
            continue;
        }
        const connect_outcome a = row.connect(t, host, port, link);
        if (a != CONNECT_NEXT) return a;
    }
    return CONNECT_EXIT;
}

void place_call(const call_block& b, const std::string& who)
{
    // A defnode refresh may rewrite the record while the call runs.
    const core::node_snapshot node = core::node_snapshot_of(b.node);
    call_target t{&node, b.cfg, who, node.hosts ? node.hosts : "", b.cfg->proxy, b.cfg->socks};
    const manager_hooks& hooks = manager_hooks_in_force();
    if (hooks.on_call && !hooks.on_call(b.node, b.cfg, &t.hosts, &t.proxy, &t.socks)) {
        core::log_msg(core::LOG_ERROR, "call aborted by Perl on_call()");
        return;
    }
    core::log_msg(core::LOG_WARN, "call to %s", who.c_str());
    const connector* row = find_connector(t);
    if (row == nullptr) return;
    connection link;
    if (connect_node(t, *row, &link) != CONNECT_DONE) return;
    protocol::session_request req;
    req.in_fd = link.in_fd();
    req.out_fd = link.out.get();
    req.called = b.node;
    req.host = link.host.c_str();
    req.port = link.port.c_str();
    // A pipe or a tunnel has no remote address of its own.
    req.addr_text = link.piped || link.addr.empty() ? nullptr : link.addr.c_str();
    req.config = b.cfg;
    const protocol::session_result result = protocol::binkp_session(req);
    // The try, poll and hold files of the node are this thread's to write.
    protocol::record_call_outcome(req, result);
}

void call_thread(void* arg)
{
    const call_block b = *static_cast<const call_block*>(arg);
    {
        script_clone clone(b.cfg);
        const std::string who = core::ftnaddr_text(b.node->addr);
        if (!spool::bsy_add(&b.node->addr, spool::BSY_CALLING, b.cfg)) {
            core::log_msg(core::LOG_INFO, "%s busy, skipping", who.c_str());
        } else {
            place_call(b, who);
            spool::bsy_remove(&b.node->addr, spool::BSY_CALLING, b.cfg);
        }
    }
    core::config_release(b.cfg, 0);
    // Under -p the manager waits for the last call to end: it must be woken
    // only after the count is lowered, or it reads the old count and sleeps
    // a whole rescan-delay before it quits.
    worker_ended(n_clients, core::opts().poll_flag ? &core::wakecmgr_event : nullptr);
}

}  // namespace

int start_call(core::ftn_node* node, core::config_record* cfg)
{
    ++n_clients;
    core::config_addref(cfg);
    const call_block block{node, cfg};
    const int id = core::branch(call_thread, &block, sizeof block);
    if (id < 0) {
        core::config_release(cfg, 0);
        worker_ended(n_clients);
        core::log_msg(core::LOG_ERROR, "cannot branch out");
        return 0;
    }
    core::log_msg(core::LOG_DEBUG, "started client #%i, id=%i", n_clients.load(), id);
    return 1;
}

}  // namespace mavex::net
