// The tunnel texts, the chain runner, the shared connect of the tunnel
// rows, the SOCKS link of the chained row and the socket helpers of the
// negotiations.
#include "net/tunnel.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/config_record.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/resolver.h"
#include "net/tcp_step.h"
#include "platform/errors.h"

namespace mavex::net {

// Splits "host:port/auth". For example, "px.example:3128/u:pw" gives server "px.example:3128",
// auth "u:pw", host "px.example" and port "3128". The colon is looked for only in the server part,
// so a colon in auth does not move it. Without a slash, has_auth stays false; without a colon,
// port keeps tunnel_text's default.
tunnel_text split_tunnel_text(const std::string& text)
{
    tunnel_text t;
    const std::size_t slash = text.find('/');
    t.server = text.substr(0, slash);
    if (slash != std::string::npos) {
        t.has_auth = true;
        t.auth = text.substr(slash + 1);
    }
    const std::size_t colon = t.server.find(':');
    t.host = t.server.substr(0, colon);
    if (colon != std::string::npos) t.port = t.server.substr(colon + 1);
    return t;
}

// The links run in chain order on one request; the first nonzero code stops the chain and is
// returned. An empty chain returns 0.
int run_chain(const tunnel_request& r, tunnel_chain chain)
{
    for (const tunnel_link negotiate : chain) {
        const int rc = negotiate(r);
        if (rc != 0) return rc;
    }
    return 0;
}

// Sends until every byte has gone. MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
// On EAGAIN it waits for room with no time limit. Returns 0 at once for empty data, else an errno;
// EPIPE stands in when send returns 0.
int send_all(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
            continue;
        }
        return n < 0 ? errno : EPIPE;
    }
    return 0;
}

namespace {

using clock_type = std::chrono::steady_clock;

// A record never read from a file has no `timeout`; the configuration's
// default stands in, so that no wait is without a limit.
std::chrono::seconds read_limit(const core::config_record& cfg)
{
    // 300 seconds when `timeout` is unset or not positive.
    return std::chrono::seconds(cfg.timeout > 0 ? cfg.timeout : 300);
}

}  // namespace

// With timeout 60, the whole negotiation must finish within 240 seconds of this call, whatever the
// single reads allow.
clock_type::time_point negotiation_deadline(const core::config_record& cfg)
{
    // The longest negotiation waits on four replies that may each need the
    // far side to connect onwards (proxy, NTLM, SOCKS through the proxy).
    return clock_type::now() + 4 * read_limit(cfg);
}

int read_byte(const tunnel_request& r, unsigned char* c)
{
    // Each read gets the smaller of its own `timeout` and what is left of the negotiation's
    // deadline.
    const clock_type::time_point until = std::min(clock_type::now() + read_limit(*r.cfg), r.deadline);
    for (;;) {
        // Rounded up, so 0.4 ms left still polls once instead of reporting a timeout early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock_type::now());
        if (left.count() <= 0) return TUNNEL_TIMEOUT;
        pollfd p{r.fd, POLLIN, 0};
        // The wait is capped at an hour to fit poll's int. An empty poll loops, and the time left
        // is measured again, so only the check above reports the timeout.
        const int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000LL * 3600)));
        if (rc == 0) continue;
        if (rc < 0) {
            if (errno == EINTR) continue;
            return TUNNEL_WAIT_FAILED;
        }
        // 1 means a byte was read and 0 that the far side closed; failures return the TUNNEL_
        // codes.
        const ssize_t n = recv(r.fd, c, 1, 0);
        if (n == 1) return 1;
        if (n == 0) return 0;
        // A recv that finds nothing after poll reported data goes back to waiting.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return TUNNEL_RECV_FAILED;
    }
}

bool socks_send(const tunnel_request& r, const std::string& data)
{
    const int err = send_all(r.fd, data);
    if (err == 0) return true;
    core::log_msg(core::LOG_WARN, "Send to socks error: %s", platform::socket_error_text(err).c_str());
    return false;
}

bool socks_read_byte(const tunnel_request& r, unsigned char* c)
{
    // errno is saved before any log call can change it.
    const int rc = read_byte(r, c);
    if (rc == 1) return true;
    const int err = errno;
    if (rc == TUNNEL_TIMEOUT) {
        core::log_msg(core::LOG_INFO, "socks timeout...");
    } else if (rc == TUNNEL_WAIT_FAILED) {
        core::log_msg(core::LOG_INFO, "socks error: %s", platform::socket_error_text(err).c_str());
    } else {
        // A close by the far side logs only the closed line; a failed recv logs its error first.
        if (rc == TUNNEL_RECV_FAILED)
            core::log_msg(core::LOG_WARN, "socks error: %s", platform::socket_error_text(err).c_str());
        core::log_msg(core::LOG_WARN, "connection closed by socks server...");
    }
    return false;
}

// The SOCKS links read at most this much of the `socks` text.
constexpr std::size_t socks_text_limit = 1023;

// Only the first 1023 characters of `socks` are split.
tunnel_text socks_text(const std::string& socks)
{
    return split_tunnel_text(socks.substr(0, socks_text_limit));
}

// IPv4 only, with the passive flag set.
core::addrinfo socks_hints()
{
    core::addrinfo hints{};
    hints.ai_flags = core::MX_AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return hints;
}

// An auth part after the slash selects SOCKS5; without one, SOCKS4 is used.
bool socks5_text(const std::string& socks) { return socks_text(socks).has_auth; }

int socks_negotiate(const tunnel_request& r)
{
    return socks5_text(r.socks) ? socks5_negotiate(r) : socks4_negotiate(r);
}

namespace {

// The first tunnel server's addresses: its port (or service) first, then
// the default port; nullptr when the host cannot be found.
core::addrinfo_list find_tunnel_server(const call_target& t)
{
    // A configured proxy is preferred over `socks` as the first server.
    const bool is_proxy = !t.proxy.empty();
    const tunnel_text server = split_tunnel_text(is_proxy ? t.proxy : t.socks);
    // Without an explicit port, the service names "squid" or "socks" are looked up.
    const std::string port =
        server.server.find(':') != std::string::npos ? server.port : (is_proxy ? "squid" : "socks");
    const int fallback = is_proxy ? PROXY_DEFAULT_PORT : SOCKS_DEFAULT_PORT;
    core::addrinfo_list servers;
    // The explicit or named port is tried first (SRV look-up included), then a plain look-up with
    // the numeric default port.
    if (tcp_lookup(t, server.host, port, &servers) == 0) return servers;
    core::log_msg(core::LOG_WARN, "Port %s not found, try default %d", port.c_str(), fallback);
    const core::addrinfo hints = stream_hints(t);
    core::addrinfo* res = nullptr;
    if (core::getaddrinfo(server.host.c_str(), std::to_string(fallback).c_str(), &hints, &res) == 0)
        return core::addrinfo_list(res);
    core::log_msg(core::LOG_ERROR, "%s host %s not found", is_proxy ? "Proxy" : "Socks", server.host.c_str());
    // An empty list makes connect_tunnel return CONNECT_STOP; nothing is recorded against the
    // node.
    return nullptr;
}

void log_tunnel_attempt(const call_target& t, const std::string& host, const std::string& port,
                        const char* addr_text, const char* port_text)
{
    // The host is shown without any port part; the port is shown only when it is not the
    // configured `oport`.
    const std::string shown = host.substr(0, host.find(':'));
    const char* kind = t.proxy.empty() ? "socks" : "proxy";
    if (port == t.cfg->oport)
        core::log_msg(core::LOG_INFO, "trying %s via %s %s:%s...", shown.c_str(), kind, addr_text, port_text);
    else
        core::log_msg(core::LOG_INFO, "trying %s:%s via %s %s:%s...", shown.c_str(), port.c_str(), kind,
                      addr_text, port_text);
}

}  // namespace

connect_outcome connect_tunnel(const call_target& t, const std::string& host, const std::string& port,
                               connection* link, tunnel_chain chain)
{
    const core::addrinfo_list servers = find_tunnel_server(t);
    if (!servers) return CONNECT_STOP;
    const auto attempt = [&](const char* addr_text, const char* port_text) {
        log_tunnel_attempt(t, host, port, addr_text, port_text);
    };
    tcp_connected c;
    const connect_outcome a = tcp_connect(t, servers.get(), attempt, &c);
    if (a != CONNECT_DONE) return a;
    // The request borrows the descriptor; c.sock keeps owning it until it is moved into link.
    const tunnel_request r{c.sock.get(), host, port, t.cfg, t.proxy, t.socks, negotiation_deadline(*t.cfg)};
    const int rc = run_chain(r, chain);
    if (rc == 0) {
        // The socket moves into the link and stays in the open-socket set. addr is cleared because
        // the socket's peer is the tunnel server.
        link->out = std::move(c.sock);
        link->host = host;
        link->port = port;
        link->addr.clear();
        return CONNECT_DONE;
    }
    // On the failed paths c.sock closes the socket when it goes out of scope. TUNNEL_NO_PORT is
    // recorded as "Cannot getaddrinfo"; any other code is taken as an errno for its text.
    if (core::exit_flag) return CONNECT_EXIT;
    // The next host item connects to the tunnel server again.
    record_failure(t, rc == TUNNEL_NO_PORT ? "Cannot getaddrinfo" : platform::socket_error_text(rc).c_str());
    return CONNECT_NEXT;
}

}  // namespace mavex::net
