#include "net/call.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/config_record.h"
#include "core/flags.h"
#include "core/ftnaddr.h"
#include "core/kw_lists.h"
#include "core/log.h"
#include "core/options.h"
#include "core/resolver.h"
#include "core/runcmd.h"
#include "core/sync.h"
#include "core/text.h"
#include "core/winlayer.h"
#include "core/xalloc.h"
#include "net/exit_handler.h"
#include "net/manager_hooks.h"
#include "net/sockets.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "platform/process.h"
#include "protocol/session.h"
#include "spool/busy.h"
#include "spool/hold_try.h"

namespace mavex::net {

namespace {

// The argument block of a call thread (copied by branch). The call owns one
// use of cfg; node belongs to cfg's node table.
struct call_block {
    core::ftn_node* node;
    core::config_record* cfg;
};

// A call never connects to the any-address: a host that resolves to it is
// a configuration or DNS fault, not a node.
sockaddr_in any_address_in()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    return a;
}
const sockaddr_in any_address = any_address_in();

constexpr int connect_poll_ms = 500;

// The connection a session runs on: a socket, or the two pipe ends of a
// command (out writes to its input, in_pipe reads its output).
struct call_link {
    tracked_socket out;
    platform::fd_owner in_pipe;
    std::string host;
    std::string port;
    std::string addr;  // numeric address of a direct connection, else empty
    bool piped = false;

    int in_fd() const { return piped ? in_pipe.get() : out.get(); }
};

struct call_ctx {
    core::ftn_node* node;
    core::config_record* cfg;
    std::string who;    // the node's address
    std::string hosts;  // the host list, as the script left it
};

enum attempt { ATTEMPT_NEXT, ATTEMPT_CONNECTED, ATTEMPT_EXIT };

std::string error_text(int err)
{
    return core::w32err_text(static_cast<unsigned>(platform::wsa_from_errno(err)));
}

void record_failure(const call_ctx& c, const char* text)
{
    spool::record_failed_call(&c.node->addr, text, spool::BAD_CALL, c.cfg);
}

attempt try_pipe(const call_ctx& c, const std::string& host, const std::string& port,
                 call_link* link)
{
    const std::string cmd = expand_pipe_command(c.node->pipe, host.c_str(), port.c_str());
    int to_cmd = -1, from_cmd = -1;
    if (core::run_piped(cmd.c_str(), &to_cmd, &from_cmd, nullptr) < 0) {
        if (!core::exit_flag)
            core::log_msg(core::LOG_ERROR, "connection to %s failed", host.c_str());
        return ATTEMPT_NEXT;
    }
    core::log_msg(core::LOG_INFO, "connected");
    link->out = tracked_socket(to_cmd);
    link->in_pipe.reset(from_cmd);
    link->host = host;
    link->port = port;
    link->piped = true;
    return ATTEMPT_CONNECTED;
}

// Waits for a non-blocking connect in short slices, so that the exit is
// seen at once: 0 connected, else an errno (ETIMEDOUT after limit seconds
// when limit > 0, EINTR when the program is exiting).
int finish_connect(int fd, int limit)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int rc = poll(&p, 1, connect_poll_ms);
        if (rc < 0 && errno != EINTR)
            return errno;
        if (core::exit_flag)
            return EINTR;
        if (rc > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                return errno;
            if (err != 0)
                return err;
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 ? 0 : ENOTCONN;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (limit > 0 && waited >= std::chrono::seconds(limit))
            return ETIMEDOUT;
    }
}

int connect_socket(int fd, const core::addrinfo* ai, int limit)
{
    platform::socket_set_nonblocking(fd);
    if (connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EINTR)
        return errno;
    return finish_connect(fd, limit);
}

void bind_local(int fd, const core::addrinfo* ai, const core::config_record* cfg)
{
    if (cfg->bindaddr[0] == '\0')
        return;
    core::addrinfo hints{};
    hints.ai_family = ai->ai_family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    core::addrinfo* res = nullptr;
    const int rc = core::getaddrinfo(cfg->bindaddr, nullptr, &hints, &res);
    if (rc != 0) {
        core::log_msg(core::LOG_WARN, "bind -- getaddrinfo: %s (%d)", core::gai_strerror(rc), rc);
        return;
    }
    core::addrinfo_list list(res);
    if (bind(fd, res->ai_addr, static_cast<socklen_t>(res->ai_addrlen)) != 0)
        core::log_msg(core::LOG_INFO, "bind: %s", error_text(errno).c_str());
}

void log_attempt(const call_ctx& c, const std::string& host, const std::string& port,
                 const char* addr_text)
{
    if (port == c.cfg->oport)
        core::log_msg(core::LOG_INFO, "trying %s [%s]...", host.c_str(), addr_text);
    else
        core::log_msg(core::LOG_INFO, "trying %s [%s]:%s...", host.c_str(), addr_text, port.c_str());
}

// One address of a host item; port is the item's port text, which becomes
// the numeric port once an address was tried.
attempt try_address(const call_ctx& c, const core::addrinfo* ai, const std::string& host,
                    std::string* port, call_link* link)
{
    char addr_text[256], port_text[81];
    const int ni = core::getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), addr_text,
                                     sizeof addr_text, port_text, sizeof port_text,
                                     core::MX_NI_NUMERICHOST | core::MX_NI_NUMERICSERV);
    if (ni != 0) {
        core::log_msg(core::LOG_WARN, "Error in getnameinfo(): %s (%d)", core::gai_strerror(ni), ni);
        core::copy_bounded(addr_text, "invalid", sizeof addr_text);
        port_text[0] = '\0';
    }
    if (sockaddr_cmp_addr(ai->ai_addr, reinterpret_cast<const sockaddr*>(&any_address)) == 0) {
        if (ni == 0)
            core::log_msg(core::LOG_ERROR, "Invalid address: %s", addr_text);
        return ATTEMPT_NEXT;
    }
    const int fd = platform::socket_open(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
        core::log_msg(core::LOG_ERROR, "socket: %s", error_text(errno).c_str());
        return ATTEMPT_NEXT;
    }
    tracked_socket sock(fd);
    if (core::exit_flag)
        return ATTEMPT_EXIT;
    log_attempt(c, host, *port, addr_text);
    *port = std::string(port_text).substr(0, 31);
    bind_local(fd, ai, c.cfg);
    const int err = connect_socket(fd, ai, c.cfg->connect_timeout);
    if (err == 0) {
        core::log_msg(core::LOG_INFO, "connected");
        link->out = std::move(sock);
        link->host = host;
        link->port = *port;
        link->addr = addr_text;
        return ATTEMPT_CONNECTED;
    }
    if (core::exit_flag)
        return ATTEMPT_EXIT;
    const std::string text = error_text(err);
    core::log_msg(core::LOG_ERROR, "connection to %s failed: %s", c.who.c_str(), text.c_str());
    record_failure(c, text.c_str());
    return ATTEMPT_NEXT;
}

attempt try_direct(const call_ctx& c, const std::string& host, std::string port, call_link* link)
{
    core::addrinfo hints{};
    hints.ai_family = c.node->afamily;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    core::addrinfo* res = nullptr;
    const int rc = core::srv_getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        core::log_msg(core::LOG_WARN, "getaddrinfo failed: %s (%d)", core::gai_strerror(rc), rc);
        record_failure(c, "Cannot getaddrinfo");
        return ATTEMPT_NEXT;
    }
    core::addrinfo_list list(res);
    for (const core::addrinfo* ai = res; ai; ai = ai->ai_next) {
        const attempt a = try_address(c, ai, host, &port, link);
        if (a != ATTEMPT_NEXT)
            return a;
    }
    return ATTEMPT_NEXT;
}

// The host loop: ATTEMPT_CONNECTED with link filled, or not.
attempt connect_node(const call_ctx& c, call_link* link)
{
    const bool piped = c.node->pipe && c.node->pipe[0];
    for (int item = 1; !core::exit_flag; ++item) {
        std::string host, port;
        const int rc = core::parse_host_item(item, &host, &port, c.hosts.c_str(), c.node->addr, *c.cfg);
        if (rc < 0)
            return ATTEMPT_NEXT;
        if (rc == 0) {
            core::log_msg(core::LOG_ERROR, "%s: %i: error parsing host list", c.hosts.c_str(), item);
            continue;
        }
        const attempt a = piped ? try_pipe(c, host, port, link) : try_direct(c, host, port, link);
        if (a != ATTEMPT_NEXT)
            return a;
    }
    return ATTEMPT_EXIT;
}

// The host of a proxy or SOCKS text (host[:port][/authorisation]): the
// authorisation may hold a password and is never logged.
std::string tunnel_host(const std::string& text)
{
    return text.substr(0, text.find_first_of(":/"));
}

void place_call(const call_block& b, const std::string& who)
{
    call_ctx c{b.node, b.cfg, who, b.node->hosts ? b.node->hosts : ""};
    std::string proxy = b.cfg->proxy, socks = b.cfg->socks;
    const manager_hooks& hooks = manager_hooks_in_force();
    if (hooks.on_call && !hooks.on_call(b.node, b.cfg, &c.hosts, &proxy, &socks)) {
        core::log_msg(core::LOG_ERROR, "call aborted by Perl on_call()");
        return;
    }
    core::log_msg(core::LOG_WARN, "call to %s", who.c_str());
    const bool piped = b.node->pipe && b.node->pipe[0];
    if (!b.node->NP && !piped && (!proxy.empty() || !socks.empty())) {
        const bool is_proxy = !proxy.empty();
        core::log_msg(core::LOG_ERROR, "call to %s failed: calls through a %s (%s) are not supported yet",
                      who.c_str(), is_proxy ? "proxy" : "socks server",
                      tunnel_host(is_proxy ? proxy : socks).c_str());
        return;
    }
    call_link link;
    if (connect_node(c, &link) != ATTEMPT_CONNECTED)
        return;
    protocol::binkp_session(link.in_fd(), link.out.get(), b.node, nullptr, link.host.c_str(),
                            link.port.c_str(), link.piped ? nullptr : link.addr.c_str(), b.cfg);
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

// One pass, so that a host text holding "*I" is not expanded again.
std::string expand_pipe_command(const char* command, const char* host, const char* port)
{
    std::string cmd;
    for (const char* p = command ? command : ""; *p; ++p) {
        const char next = p[1];
        if (*p == '*' && (next == 'H' || next == 'h')) {
            cmd += host;
            ++p;
        } else if (*p == '*' && (next == 'I' || next == 'i')) {
            cmd += port;
            ++p;
        } else {
            cmd += *p;
        }
    }
    return cmd;
}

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
