// The TCP step of a call: look-up, then each address in turn from
// `bindaddr`, limited by `connect-timeout`.
#include "net/tcp_step.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/config_record.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "spool/hold_try.h"

namespace mavex::net {

namespace {

// A call never connects to the any-address: a host that resolves to it is
// a configuration or DNS fault, not a node.
sockaddr_in any_address_in()
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    return a;
}
const sockaddr_in any_address = any_address_in();

// True only for an IPv4 address of all zeros; an address of another family differs in sa_family,
// so the compare returns nonzero before its warning and the address is tried.
bool is_any_address(const sockaddr* addr)
{
    return sockaddr_cmp_addr(addr, reinterpret_cast<const sockaddr*>(&any_address)) == 0;
}

// The exit flag is seen within about half a second of being raised, whatever the connect timeout.
constexpr int connect_poll_ms = 500;

// Waits for a non-blocking connect in short slices, so that the exit is
// seen at once: 0 connected, else an errno (ETIMEDOUT after limit seconds
// when limit > 0, EINTR when the program is exiting).
int finish_connect(int fd, int limit)
{
    // The limit counts from the first slice, not from each one, so EINTR wake-ups do not stretch
    // it.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int rc = poll(&p, 1, connect_poll_ms);
        // An interrupted poll falls through with rc < 0: the exit and the limit are still checked
        // before the next slice.
        if (rc < 0 && errno != EINTR) return errno;
        if (core::exit_flag) return EINTR;
        if (rc > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // Once the socket is writable, SO_ERROR holds the outcome of the connect: 0 on
            // success, else the errno it failed with.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
            if (err != 0) return err;
            // getpeername confirms that a peer is really there; without one the result is
            // ENOTCONN, not success.
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 ? 0 : ENOTCONN;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        // With limit 0 or below, only the exit flag or the connect ends the wait. With limit 30,
        // about 60 empty slices end in ETIMEDOUT.
        if (limit > 0 && waited >= std::chrono::seconds(limit)) return ETIMEDOUT;
    }
}

// Connects a socket within limit seconds: 0 or an errno.
int connect_socket(int fd, const core::addrinfo* ai, int limit)
{
    // Non-blocking, so connect returns at once with EINPROGRESS and the wait happens in
    // finish_connect's slices, where the exit is seen.
    platform::socket_set_nonblocking(fd);
    if (connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) == 0) return 0;
    // EINTR is treated like EINPROGRESS: the connect goes on in the background and is waited for.
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    return finish_connect(fd, limit);
}

void bind_local(int fd, const core::addrinfo* ai, const core::config_record* cfg)
{
    // An empty `bindaddr` leaves the choice of local address to the system.
    if (cfg->bindaddr[0] == '\0') return;
    // The hints use the target's address family, so the local address can be bound to a socket of
    // that family.
    core::addrinfo hints{};
    hints.ai_family = ai->ai_family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    core::addrinfo* res = nullptr;
    const int rc = core::getaddrinfo(cfg->bindaddr, nullptr, &hints, &res);
    if (rc != 0) {
        // A failed look-up is only warned about; the connect goes on from an unbound socket.
        core::log_msg(core::LOG_WARN, "bind -- getaddrinfo: %s (%d)", core::gai_strerror(rc), rc);
        return;
    }
    // The list frees the results at the end of this scope; only the first result is bound.
    core::addrinfo_list list(res);
    // A failed bind is logged at info level and the connect still goes on.
    if (bind(fd, res->ai_addr, static_cast<socklen_t>(res->ai_addrlen)) != 0)
        core::log_msg(core::LOG_INFO, "bind: %s", platform::socket_error_text(errno).c_str());
}

// One address: CONNECT_DONE with *out filled, CONNECT_NEXT to try the next
// one, CONNECT_EXIT when the program is exiting.
connect_outcome try_address(const call_target& t, const core::addrinfo* ai, const attempt_line& log_attempt,
                            tcp_connected* out)
{
    char addr_text[256], port_text[81];
    const int ni =
        core::getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), addr_text, sizeof addr_text,
                          port_text, sizeof port_text, core::MX_NI_NUMERICHOST | core::MX_NI_NUMERICSERV);
    if (ni != 0) {
        core::log_msg(core::LOG_WARN, "Error in getnameinfo(): %s (%d)", core::gai_strerror(ni), ni);
        // These texts still reach the attempt line and *out, so a later log line shows "invalid"
        // instead of garbage.
        core::copy_bounded(addr_text, "invalid", sizeof addr_text);
        port_text[0] = '\0';
    }
    // The error line is written only when the address text is real; either way the next address is
    // tried.
    if (is_any_address(ai->ai_addr)) {
        if (ni == 0) core::log_msg(core::LOG_ERROR, "Invalid address: %s", addr_text);
        return CONNECT_NEXT;
    }
    const int fd = platform::socket_open(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
        core::log_msg(core::LOG_ERROR, "socket: %s", platform::socket_error_text(errno).c_str());
        return CONNECT_NEXT;
    }
    // From here every return closes the socket and takes it out of the open-socket set, unless it
    // is moved to *out.
    tracked_socket sock(fd);
    // Checked before the attempt is logged, so no "trying" line appears while the program is
    // exiting.
    if (core::exit_flag) return CONNECT_EXIT;
    log_attempt(addr_text, port_text);
    bind_local(fd, ai, t.cfg);
    const int err = connect_socket(fd, ai, t.cfg->connect_timeout);
    if (err == 0) {
        core::log_msg(core::LOG_INFO, "connected");
        out->sock = std::move(sock);
        out->addr = addr_text;
        out->port = port_text;
        return CONNECT_DONE;
    }
    // A connect cut short by the exit is not recorded as a failed call.
    if (core::exit_flag) return CONNECT_EXIT;
    const std::string text = platform::socket_error_text(err);
    core::log_msg(core::LOG_ERROR, "connection to %s failed: %s", t.who.c_str(), text.c_str());
    // Each failed address is recorded on its own, so a host with three dead addresses records
    // three failures.
    record_failure(t, text.c_str());
    return CONNECT_NEXT;
}

}  // namespace

core::addrinfo stream_hints(const call_target& t)
{
    core::addrinfo hints{};
    hints.ai_family = t.node->afamily;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return hints;
}

int tcp_lookup(const call_target& t, const std::string& host, const std::string& port,
               core::addrinfo_list* list)
{
    // The DNS SRV look-up is tried first (srv_getaddrinfo); plain host and port follow.
    const core::addrinfo hints = stream_hints(t);
    core::addrinfo* res = nullptr;
    const int rc = core::srv_getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    // *list is changed only on success; on an error it keeps what it held.
    if (rc == 0) list->reset(res);
    return rc;
}

connect_outcome tcp_connect(const call_target& t, const core::addrinfo* addresses,
                            const attempt_line& log_attempt, tcp_connected* out)
{
    // The first CONNECT_DONE or CONNECT_EXIT ends the loop; the remaining addresses are not tried.
    for (const core::addrinfo* ai = addresses; ai; ai = ai->ai_next) {
        const connect_outcome a = try_address(t, ai, log_attempt, out);
        if (a != CONNECT_NEXT) return a;
    }
    // Also reached for an empty list, with nothing logged.
    return CONNECT_NEXT;
}

void record_failure(const call_target& t, const char* text)
{
    spool::record_failed_call(&t.node->addr, text, spool::BAD_CALL, t.cfg);
}

}  // namespace mavex::net
