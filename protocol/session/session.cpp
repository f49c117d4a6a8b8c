// binkp_session: start, remote names, the end-of-session bookkeeping.
#include "protocol/session/session.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/options.h"
#include "core/resolver.h"
#include "core/text.h"
#include "core/winlayer.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "protocol/codec/data_codec.h"
#include "protocol/handshake/greeting.h"
#include "protocol/received/binlog.h"
#include "protocol/session/frames.h"
#include "protocol/session/hooks.h"
#include "protocol/session/link_io.h"
#include "protocol/session/reader.h"
#include "protocol/session/session_loop.h"
#include "protocol/session/stage.h"
#include "protocol/transfer/data_blocks.h"
#include "protocol/transfer/spool_link.h"
#include "spool/hold_try.h"

namespace mavex::protocol {

namespace {

// Every name buffer below is this size except port; each getnameinfo and copy_bounded call is
// given the buffer's own size.
constexpr size_t name_size = 256;

// The remote's names, owned by the driver for the session's lifetime.
struct remote_names {
    // h->host, h->ip and h->our_ip are pointed into these arrays, so a remote_names must stay
    // alive while the handshake reads them; binkp_session keeps one on its stack for the whole
    // session.
    char addr[name_size] = {};
    char host[name_size] = {};
    char port[81] = {};
    char our_ip[name_size] = {};
};

// The name-required flag makes getnameinfo fail rather than return numeric text, so a host with no
// name leaves host empty and name_remote falls back to the address; only failures other than "no
// name" are logged.
void reverse_lookup(const sockaddr* sa, socklen_t len, remote_names* n)
{
    int rc = core::getnameinfo(sa, len, n->host, sizeof n->host, nullptr, 0, core::MX_NI_NAMEREQD);
    if (rc != 0) {
        n->host[0] = '\0';
        if (rc != core::MX_EAI_NONAME)
            core::log_msg(core::LOG_WARN, "Error in getnameinfo(): %s (%d)", core::gai_strerror(rc), rc);
    }
}

// Fills addr with the peer's numeric address, or "unknown" in pipe mode or on any failure, and
// host by reverse lookup when backresolv is set.
void peer_names(const session_link* link, remote_names* n, const core::config_record* cfg)
{
    if (link->pipe_mode) {
        core::copy_bounded(n->addr, "unknown", sizeof n->addr);
        return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(link->in_handle, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        if (!core::exit_flag)
            core::log_msg(core::LOG_ERROR, "getpeername: %s", platform::socket_error_text(errno).c_str());
        core::copy_bounded(n->addr, "unknown", sizeof n->addr);
        return;
    }
    // An IPv4 caller on a dual-stack socket (inetd, systemd) is the IPv4
    // address it carries, for the log and the IP check alike.
    platform::socket_address_unmap(&ss, &len);
    // A sockaddr_in is 16 bytes and a sockaddr_in6 is 28, so any address that is still IPv6 after
    // unmapping is logged as "unknown".
    if (ss.ss_family == 0 || len > 16) {
        core::copy_bounded(n->addr, "unknown", sizeof n->addr);
        return;
    }
    int rc = core::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, n->addr, sizeof n->addr, nullptr, 0,
                               core::MX_NI_NUMERICHOST);
    if (rc != 0) {
        core::log_msg(core::LOG_ERROR, "Error in numeric getnameinfo(): %s (%d)", core::gai_strerror(rc), rc);
        core::copy_bounded(n->addr, "unknown", sizeof n->addr);
        return;
    }
    if (cfg->backresolv) reverse_lookup(reinterpret_cast<sockaddr*>(&ss), len, n);
}

// Resolves the given address text as IPv4 only, and only to feed the reverse lookup; n->addr keeps
// the text as given. Errors are logged for answering sessions alone.
void given_address(const session_handshake* h, remote_names* n, const char* host,
                   const core::config_record* cfg)
{
    core::addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    core::addrinfo* list = nullptr;
    int rc = core::getaddrinfo(n->addr, nullptr, &hints, &list);
    const char* shown = host ? host : n->addr;
    if (rc != 0) {
        if (!h->calling())
            core::log_msg(core::LOG_ERROR, "%s, getaddrinfo error: %s (%d)", log_safe(shown).c_str(),
                          core::gai_strerror(rc), rc);
        return;
    }
    if (!list) {
        if (!h->calling())
            core::log_msg(core::LOG_ERROR, "%s, getaddrinfo error (empty result)", log_safe(shown).c_str());
        return;
    }
    // A host name given by the caller wins over any reverse name, so the lookup is skipped then.
    if (cfg->backresolv && !host) reverse_lookup(list->ai_addr, list->ai_addrlen, n);
    core::freeaddrinfo(list);
}

// Picks the address from one of three sources: the socket when neither host nor addr_text is
// given, addr_text when it is given, else the host text itself stands as the address.
void name_remote(const session_link* link, session_handshake* h, remote_names* n, const char* host,
                 const char* port, const char* addr_text, const core::config_record* cfg)
{
    std::string given_host;
    if (!host && !addr_text) {
        peer_names(link, n, cfg);
    } else if (addr_text) {
        core::copy_bounded(n->addr, addr_text, sizeof n->addr);
        given_address(h, n, host, cfg);
    } else {
        core::copy_bounded(n->addr, host, sizeof n->addr);
    }
    // Whatever the branch, host ends up non-empty unless the address itself is empty: the given
    // host, else the address text.
    if (!n->host[0]) core::copy_bounded(n->host, host ? host : n->addr, sizeof n->host);
    size_t len = strlen(n->host);
    // Strips one trailing dot, so "node.example." is stored and logged as "node.example".
    if (len > 0 && n->host[len - 1] == '.') n->host[len - 1] = '\0';
    if (port) core::copy_bounded(n->port, port, sizeof n->port);
    h->host = n->host;
    h->ip = n->addr;
    std::string shown_host = log_safe(n->host), shown_addr = log_safe(n->addr);
    const char* dir = h->calling() ? "outgoing" : "incoming";
    // Without a reverse name, host and address texts are equal and the address is printed once,
    // without the bracketed copy.
    if (shown_host == shown_addr)
        core::log_msg(core::LOG_WARN, "%s session with %s%s%s", dir, shown_host.c_str(), port ? ":" : "",
                      port ? n->port : "");
    else
        core::log_msg(core::LOG_WARN, "%s session with %s%s%s [%s]", dir, shown_host.c_str(), port ? ":" : "",
                      port ? n->port : "", shown_addr.c_str());
}

// Records our local address and numeric port; on any failure h->our_ip and h->our_port are left as
// they were.
void name_ourselves(const session_link* link, session_handshake* h, remote_names* n)
{
    if (link->pipe_mode) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(link->in_handle, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        if (!core::exit_flag)
            core::log_msg(core::LOG_ERROR, "getsockname: %s", platform::socket_error_text(errno).c_str());
        return;
    }
    platform::socket_address_unmap(&ss, &len);
    char port[16];
    int rc = core::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, n->our_ip, sizeof n->our_ip, port,
                               sizeof port, core::MX_NI_NUMERICHOST | core::MX_NI_NUMERICSERV);
    if (rc != 0) {
        core::log_msg(core::LOG_WARN, "Error in getnameinfo(): %s (%d)", core::gai_strerror(rc), rc);
        return;
    }
    h->our_ip = n->our_ip;
    h->our_port = atoi(port);
}

// A call to a node without a real password can never be enciphered, and
// some answerers switch CRYPT on for any caller that offers it, protected
// or not: such a call does not offer it.
bool may_encipher(const core::ftn_node* called)
{
    // An answering session has no called node and keeps the offer; a called node needs an out_pwd
    // other than "-" or "!".
    if (!called) return true;
    const char* out = called->out_pwd;
    return out && strcmp(out, "-") != 0 && strcmp(out, "!") != 0;
}

// Must run before name_remote and name_ourselves: it sets in_handle and pipe_mode, which both
// read. Crypt is offered only when neither the no_crypt option nor may_encipher rules it out.
void start_session(session_state* s, const session_request& req)
{
    core::config_record* cfg = req.config;
    const core::ftn_node* called = req.called;
    s->in_handle = req.in_fd;
    s->out_handle = req.out_fd;
    s->config = cfg;
    s->called_node = req.called;
    s->forced_addr = req.forced;
    s->obuf.reset(new char[BINKP_BUF_SIZE]);
    s->ibuf.reset(new char[BINKP_BUF_SIZE]);
    s->link = link_coder(find_link_codec("plain"));
    s->inbound = cfg->inbound_nonsecure;
    // NR is offered for a node marked NR or ND; ND mode is set for ND alone.
    if (called && (called->NR == 1 || called->ND == 1)) s->nr = NR_OFFER;
    if (called && called->ND == 1) s->nd = ND_REMOTE_IN_ND_MODE;
    s->crypt = core::opts().no_crypt || !may_encipher(called) ? 0 : CRYPT_WE;
    s->our_gz = 1;
    const session_hooks& hooks = session_hooks_in_force();
    // Address sending is delayed when a handshake hook is defined for this config or any AKA rule
    // exists.
    s->delay_adr = (hooks.defines_on_handshake && hooks.defines_on_handshake(cfg)) || !cfg->aka_rules.empty();
    s->start_time = core::current_time();
    // Tracing follows the more verbose of the file and console levels, e.g. loglevel 3 and conlog
    // 5 give 5.
    s->trace_level = cfg->loglevel > cfg->conlog ? cfg->loglevel : cfg->conlog;
    link_nonblocking(req.in_fd);
    link_nonblocking(req.out_fd);
    // A non-socket input descriptor switches every later read and name lookup to pipe mode.
    if (!link_is_socket(req.in_fd)) {
        s->pipe_mode = 1;
        core::log_msg(core::LOG_DETAIL, "binkp init done, pipe handles are %i/%i", req.in_fd, req.out_fd);
    } else {
        core::log_msg(core::LOG_DETAIL, "binkp init done, socket # is %i", req.in_fd);
    }
}

// Success needs both batches ended and nothing left over: no unanswered sent file, no pending
// M_GET, no open file either way, and no save error.
bool succeeded(const session_transfer* t)
{
    return t->batch == batch_step::both_ended && t->sent.empty() && t->pending_gets == 0 && !t->in.fp &&
           !t->out.fp && !t->save_error;
}

// Settles the session's own files and logs what its end means for the
// node it called; the records of that node are the caller's to write.
void settle_outcome(session_state* s, core::config_record* cfg, bool ok, session_result* r)
{
    // The result line and binlogs are written before the kill list is processed, with a different
    // mode for failure and success.
    log_session_result(!ok, s, cfg);
    if (!ok) {
        killlist_process(s->kill_list, 0);
        // A failed call restores its poll unless its flavour was 'h'; the flavour travels in the
        // result, not a file.
        if (s->calling() && s->flavour != 'h') {
            core::log_msg(core::LOG_INFO, "restoring poll with `%c' flavour", s->flavour);
            r->restore_flavour = char(s->flavour);
        }
    } else {
        killlist_process(s->kill_list, 's');
        clean_session_partials(s);
    }
    if (s->calling() && s->remote_skipped && cfg->hold_skipped > 0) {
        core::log_msg(core::LOG_WARN, "holding skipped mail for %lu sec", (unsigned long)cfg->hold_skipped);
        // The hold ends hold_skipped seconds after the session's end, e.g. 600 gives ten minutes.
        r->hold_until = core::current_time() + cfg->hold_skipped;
    }
}

// Order matters: files and codecs close before the lists are freed, and session flags are released
// before the after_session hook and the delayed events run; the queue goes last.
void close_session(session_state* s, bool ok)
{
    close_partial(s);
    for (transfer_file* f : {&s->out, &s->flo}) f->fp.reset();
    end_data_codecs(s);
    killlist_free(s->kill_list);
    rcvdlist_free(s->rcvd_list);
    s->nosend_list.clear();
    s->msgs.clear();
    s->sent.clear();
    release_session_flags(s, s->config);
    const session_hooks& hooks = session_hooks_in_force();
    if (hooks.after_session) hooks.after_session(s, ok ? 1 : 0);
    spool::event_run_delayed(s->events);
    free_queue(s);
    core::log_msg(core::LOG_DETAIL, "binkp deinit done...");
    core::log_msg(core::LOG_INFO, "session closed, quitting...");
}

}  // namespace

void log_session_result(bool failed, const session_state* s, const core::config_record* config)
{
    write_binlogs(failed, s, config);
    // The remote is named by the called node's address when calling, else by its first presented
    // address, or "?" with no direction word when it presented none.
    const char* dir = s->calling() ? "to " : (s->nallfa > 0 ? "from " : "");
    std::string who = s->calling() ? core::ftnaddr_text(s->called_node->addr)
                                   : (s->nallfa > 0 ? core::ftnaddr_text(s->fa[0]) : std::string("?"));
    core::log_msg(core::LOG_WARN, "done (%s%s, %s, S/R: %i/%i (%llu/%llu bytes))", dir, who.c_str(),
                  failed ? "failed" : "OK", s->files_sent, s->files_rcvd, (unsigned long long)s->bytes_sent,
                  (unsigned long long)s->bytes_rcvd);
}

// Drain starts true, so a failed greeting still flushes queued output; only a loop ending with
// LOOP_END skips the drain.
session_result binkp_session(const session_request& req)
{
    core::config_record* cfg = req.config;
    session_state s;
    remote_names names;
    start_session(&s, req);
    name_remote(&s, &s, &names, req.host, req.port, req.addr_text, cfg);
    name_ourselves(&s, &s, &names);
    bool drain = true;
    if (send_greeting(&s, cfg)) {
        enter_phase(&s, session_phase::login);
        drain = run_session_loop(&s, cfg) == LOOP_DRAIN;
    }
    if (drain) {
        enter_phase(&s, session_phase::drain);
        drain_session(&s, cfg);
    }
    enter_phase(&s, session_phase::done);
    session_result r;
    // Success is judged after the done phase and before close_session resets files and lists it
    // depends on.
    r.ok = succeeded(&s);
    settle_outcome(&s, cfg, r.ok, &r);
    close_session(&s, r.ok);
    // Failures are moved out only after settle_outcome and close_session, which may still add to
    // or read them.
    r.failures = std::move(s.failures);
    r.files_sent = s.files_sent;
    r.files_rcvd = s.files_rcvd;
    r.bytes_sent = uint64_t(s.bytes_sent);
    r.bytes_rcvd = uint64_t(s.bytes_rcvd);
    r.remote_skipped = s.remote_skipped != 0;
    return r;
}

// Answering sessions have no called node and record nothing; otherwise failures come first, in the
// order they were noted.
void record_call_outcome(const session_request& req, const session_result& r)
{
    if (!req.called) return;
    const core::ftn_addr* addr = &req.called->addr;
    for (const session_failure& f : r.failures)
        spool::record_failed_call(addr, f.text.c_str(), f.reason, req.config);
    if (r.restore_flavour) spool::create_poll(addr, r.restore_flavour, req.config);
    if (r.ok) spool::record_good_session(addr, "CONNECT/BND", req.config);
    if (r.hold_until) spool::hold_node(addr, r.hold_until, req.config);
}

// No called node is set, so record_call_outcome returns at once; the forced address and assumed
// address text stay owned by the caller.
void inetd_session(int in_fd, int out_fd, const core::ftn_addr* remote, const char* assumed_addr,
                   core::config_record* cfg)
{
    session_request req;
    req.in_fd = in_fd;
    req.out_fd = out_fd;
    req.forced = remote;
    req.addr_text = assumed_addr;
    req.config = cfg;
    record_call_outcome(req, binkp_session(req));
}

}  // namespace mavex::protocol
