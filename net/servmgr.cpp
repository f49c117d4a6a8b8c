#include "net/servmgr.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config_record.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/resolver.h"
#include "core/sync.h"
#include "core/winlayer.h"
#include "core/xalloc.h"
#include "net/busy_refusals.h"
#include "net/early_closes.h"
#include "net/exit_handler.h"
#include "net/manager_hooks.h"
#include "net/session_threads.h"
#include "net/sockets.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "platform/owners.h"
#include "platform/thread.h"
#include "protocol/handshake/greeting.h"
#include "protocol/session/session.h"
#include "protocol/session/session_state.h"

namespace mavex::net {

namespace {

// Connections that arrive faster than they are accepted wait in the
// kernel's queue; a short queue would make callers retry their SYN.
constexpr int listen_backlog = SOMAXCONN;

// The numeric address and port a listener binds, for its bind error:
// "127.0.0.1:24554", "[::1]:24554".
std::string listen_address_text(const core::addrinfo* ai)
{
    char host[256], port[81];
    if (core::getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), host, sizeof host, port,
                          sizeof port, core::MX_NI_NUMERICHOST | core::MX_NI_NUMERICSERV) != 0)
        return "unknown address";
    if (ai->ai_family == AF_INET6) return std::string("[") + host + "]:" + port;
    return std::string(host) + ":" + port;
}

void log_bind_error(const core::addrinfo* ai, int err)
{
    core::log_msg(core::LOG_ERROR, "servmgr bind(): %s: %s", listen_address_text(ai).c_str(),
                  platform::socket_error_text(err).c_str());
}

// Opens, binds and listens on one address and hands the socket to the
// listening table. 0, or -1 after logging.
int open_listener(const core::addrinfo* ai)
{
    platform::fd_owner sock(platform::socket_open(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!sock) {
        // Nothing can be done on a socket that was not made: as on a
        // socket layer without it, both steps that follow fail.
        const int err = errno;
        core::log_msg(core::LOG_ERROR, "servmgr setsockopt (SO_REUSEADDR): %s",
                      platform::socket_error_text(err).c_str());
        log_bind_error(ai, err);
        return -1;
    }
    if (int err = platform::socket_set_reuseaddr(sock.get()))
        core::log_msg(core::LOG_ERROR, "servmgr setsockopt (SO_REUSEADDR): %s",
                      platform::socket_error_text(err).c_str());
    if (bind(sock.get(), ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) != 0) {
        log_bind_error(ai, errno);
        return -1;
    }
    if (listen(sock.get(), listen_backlog) != 0) {
        core::log_msg(core::LOG_ERROR, "servmgr listen(): %s", platform::socket_error_text(errno).c_str());
        return -1;
    }
    // A connection reset between the wait and the accept must not block
    // the accept.
    platform::socket_set_nonblocking(sock.get());
    listen_socket_add(sock.release());
    return 0;
}

int open_entry(const core::listen_entry& entry)
{
    core::addrinfo hints{};
    hints.ai_flags = core::MX_AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    core::addrinfo* res = nullptr;
    const int rc = core::getaddrinfo(entry.addr[0] ? entry.addr : nullptr, entry.port, &hints, &res);
    if (rc != 0) {
        core::log_msg(core::LOG_ERROR, "servmgr getaddrinfo: %s (%d)", core::gai_strerror(rc), rc);
        return -1;
    }
    core::addrinfo_list list(res);
    int opened = 0;
    for (const core::addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (listen_socket_fds().size() >= MAX_LISTEN_SOCKETS) break;
        if (open_listener(ai) != 0) return -1;
        ++opened;
    }
    core::log_msg(core::LOG_NOTE, "servmgr listen on %s:%s", entry.addr[0] ? entry.addr : "*", entry.port);
    return opened;
}

// The answering session of one accepted connection, on a session thread.
void server_thread(int fd)
{
    // The lines of a caller that hangs up before its first frame are
    // counted, not written one by one (net/early_closes): they are kept
    // back until it speaks.
    core::log_hold_begin();
    // Logged here, not by the server manager: it does not wait for a new
    // thread to run, so only the thread itself knows its id.
    core::log_msg(core::LOG_DEBUG, "started server #%i, id=%li", protocol::servers_running.load(),
                  static_cast<long>(platform::thread_id()));
    tracked_socket sock = tracked_socket::adopt(fd);
    core::config_record* cfg = core::config_get_current();
    if (cfg) {
        script_clone clone(cfg);
        protocol::session_request req;
        req.in_fd = req.out_fd = sock.get();
        req.config = cfg;
        // An answering session leaves no records of a called node behind.
        protocol::binkp_session(req);
        // The thread that held a clone does not wait for the next session
        // (session_threads.h says why).
        if (clone.held()) session_thread_end_after();
    }
    // Before the hold ends: a connection that is only counted leaves no line.
    core::log_msg(core::LOG_DEBUG, "downing server...");
    if (core::log_holding()) early_close_note(std::chrono::steady_clock::now());
    sock.reset();
    if (cfg) core::config_release(cfg, 0);
    worker_ended(protocol::servers_running);
}

void start_session_thread(tracked_socket sock)
{
    ++protocol::servers_running;
    const int fd = sock.release();
    if (session_thread_run(server_thread, fd) < 0) {
        tracked_socket::adopt(fd).reset();
        worker_ended(protocol::servers_running);
        core::log_msg(core::LOG_ERROR, "servmgr branch(): cannot branch out");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void log_peer(const sockaddr_storage& peer, socklen_t len)
{
    char host[256], port[81];
    const int rc = core::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), len, host, sizeof host, port,
                                     sizeof port, core::MX_NI_NUMERICHOST | core::MX_NI_NUMERICSERV);
    if (rc != 0) {
        core::log_msg(core::LOG_WARN, "Error in getnameinfo(): %s (%d)", core::gai_strerror(rc), rc);
        core::log_msg(core::LOG_NOTE, "incoming from unknown");
        return;
    }
    core::log_msg(core::LOG_NOTE, "incoming from %s (%s)", host, port);
}

// Errors of one pending connection (reset before it was taken, network
// trouble reported late): the next connection is unaffected.
bool passing_accept_error(int err)
{
    switch (err) {
    case EINTR:
    case EINVAL:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ENETDOWN:
        return true;
    default:
        return false;
    }
}

// Shortages that pass when sessions end; they must not end the server.
bool shortage_error(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// One descriptor held back (the null device): when the process runs out
// of descriptors, it is given up for a moment so that a waiting caller can
// still be accepted and told why it is refused, instead of waiting in the
// queue until it gives up. Only the server manager's thread uses it.
platform::fd_owner& spare_descriptor()
{
    static platform::fd_owner* const spare = new platform::fd_owner;
    return *spare;
}

void keep_spare_descriptor()
{
    platform::fd_owner& spare = spare_descriptor();
    if (!spare) spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Accepts one waiting connection with the spare descriptor and refuses it
// with an M_BSY that names the shortage.
void refuse_for_shortage(int listen_fd, int err)
{
    platform::fd_owner& spare = spare_descriptor();
    if (!spare) return;
    spare.reset();
    platform::fd_owner conn(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn) {
        const std::string text =
            "Out of file descriptors (" + platform::error_text(err) + "), try again later";
        const size_t len = text.size() + 1;
        std::string frame = {char(0x80 | ((len >> 8) & 0x7F)), char(len & 0xFF), char(protocol::M_BSY)};
        frame += text;
        (void)::send(conn.get(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // Closing with the caller's greeting unread would reset the
        // connection and could drop the refusal: read until the caller
        // closes, for a short while (the manager pauses here anyway).
        ::shutdown(conn.get(), SHUT_WR);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        char sink[512];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{conn.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) < 0 && errno != EINTR) break;
            const ssize_t n = ::recv(conn.get(), sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        }
        core::log_msg(core::LOG_ERROR, "connection refused: %s", platform::error_text(err).c_str());
    }
    conn.reset();
    keep_spare_descriptor();
}

// Accepts one connection on a ready listening socket: 0 go on, -1 the
// server manager ends. With `maxservers` sessions running the caller is
// refused here: a thread made only to say so would cost more than the
// refusal, and under a flood of callers those threads and their log lines
// would crowd out the sessions that run.
int accept_one(int listen_fd, const core::config_record* cfg, busy_refusals* refusals)
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (passing_accept_error(err)) return 0;
        if (core::exit_flag) return -1;
        core::log_msg(core::LOG_ERROR, "servmgr accept(): %s", platform::socket_error_text(err).c_str());
        if (!shortage_error(err)) return -1;
        if (err == EMFILE || err == ENFILE) refuse_for_shortage(listen_fd, err);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return 0;
    }
    tracked_socket sock(fd);
    if (core::exit_flag) return 0;  // closed at once: no session starts while exiting
    if (protocol::servers_running >= cfg->maxservers) {
        refusals->refuse(std::move(sock), protocol::busy_refusal(cfg), std::chrono::steady_clock::now());
        return 0;
    }
    platform::socket_address_unmap(&peer, &len);
    log_peer(peer, len);
    start_session_thread(std::move(sock));
    return 0;
}

std::chrono::steady_clock::duration rescan_wait(const core::config_record* cfg)
{
    return std::chrono::seconds(cfg->rescan_delay > 0 ? cfg->rescan_delay : 1);
}

// Trims the sessions' page pools, so that a busy spell's idle buffers go
// back also when no caller comes after it; the wait until they are due
// again, or a window's time when they hold no idle buffer, as a spell then
// running leaves them idle only at its end.
std::chrono::steady_clock::duration trim_wait()
{
    const int due = protocol::trim_session_pages();
    if (due >= 0) return std::chrono::milliseconds(due);
    return std::chrono::seconds(core::page_pool::window_seconds);
}

// The wait of one pass: until the next reload check or trim is due, or
// sooner when a refused caller or a count line is due.
int wait_millis(std::chrono::steady_clock::time_point check_at, const busy_refusals& refusals)
{
    const auto now = std::chrono::steady_clock::now();
    long long ms = check_at > now ? std::chrono::ceil<std::chrono::milliseconds>(check_at - now).count() : 0;
    if (ms > INT_MAX) ms = INT_MAX;
    for (int due : {refusals.next_wake_ms(now), early_close_wake_ms(now)})
        if (due >= 0 && due < ms) ms = due;
    return static_cast<int>(ms);
}

}  // namespace

int servmgr_open_listeners(core::config_record* cfg)
{
    int opened = 0;
    for (const core::listen_entry& entry : cfg->listens) {
        const int n = open_entry(entry);
        if (n < 0) return -1;
        opened += n;
    }
    if (listen_socket_fds().empty()) {
        core::log_msg(core::LOG_ERROR, "servmgr: No listen socket open");
        return -1;
    }
    return opened;
}

int servmgr_listen_loop(core::config_record* cfg, busy_refusals* refusals)
{
    if (servmgr_open_listeners(cfg) < 0) return -1;
    core::set_proctitle("server manager (listen %s)", cfg->listens.empty() ? "" : cfg->listens[0].port);
    keep_spare_descriptor();
    auto check_at = std::chrono::steady_clock::now() + rescan_wait(cfg);
    auto trim_at = std::chrono::steady_clock::now();
    for (;;) {
        // The exit handler shuts the listening sockets down: from then on
        // every wait returns at once, so the flag is looked at every pass.
        if (core::exit_flag) return -1;
        std::vector<pollfd> fds;
        for (int fd : listen_socket_fds()) fds.push_back({fd, POLLIN, 0});
        const size_t listening = fds.size();
        // A session thread that opens a count interval wakes the wait, so
        // that the count is written when the interval ends.
        fds.push_back({early_close_wake_fd(), POLLIN, 0});
        const size_t refusing = fds.size();
        refusals->add_to_wait(&fds);
        const int rc = poll(fds.data(), fds.size(), wait_millis(std::min(check_at, trim_at), *refusals));
        const int err = errno;
        if (core::exit_flag) return -1;
        const auto now = std::chrono::steady_clock::now();
        if (rc < 0 && err != EINTR) {
            core::log_msg(core::LOG_ERROR, "servmgr select(): %s", platform::socket_error_text(err).c_str());
            return -1;
        }
        if (rc >= 0) refusals->serve(fds.data() + refusing, fds.size() - refusing, now);
        early_close_flush(now);
        if (now >= trim_at) trim_at = now + trim_wait();
        for (size_t i = 0; rc > 0 && i < listening; ++i) {
            if (fds[i].revents == 0) continue;
            if (accept_one(fds[i].fd, cfg, refusals) != 0) return -1;
        }
        // A reload is looked for every rescan-delay seconds, callers or
        // not: a node called more often would otherwise never reload. The
        // callers already waiting are taken first.
        if (now >= check_at || rc < 0) {
            if (core::config_check_reload()) {
                close_listen_sockets();
                return 0;
            }
            check_at = now + rescan_wait(cfg);
        }
    }
}

void servmgr()
{
    core::set_proctitle("server manager");
    core::log_msg(core::LOG_INFO, "servmgr started");
    // Kept from one listen loop to the next: the callers refused just before
    // a reload still have their refusal read to the end.
    busy_refusals refusals;
    int rc = -1;
    do {
        core::config_record* cfg = core::config_get_current();
        if (cfg == nullptr) break;
        rc = servmgr_listen_loop(cfg, &refusals);
        core::config_release(cfg, 0);
    } while (rc == 0 && !core::exit_flag);
    const bool failed = rc != 0 && !core::exit_flag;
    close_listen_sockets();
    refusals.let_go();
    core::log_msg(core::LOG_INFO, "downing servmgr...");
    manager_ended(core::pidsmgr);
    if (failed) std::exit(1);
}

}  // namespace mavex::net
