// tunnel: calls through an HTTP proxy and/or a SOCKS server, as a chain
// of negotiations run over one TCP connection.
//
// split_tunnel_text reads a `proxy` or `socks` text, host[:port][/auth]:
// the authorisation is cut off first, at the first "/", and only then is
// the rest split at its first ":" into host and port, so no part of a
// password can reach a host name, a port or a log line. server is the part
// before the "/" (host[:port]); port is empty when there is no ":".
//
// A tunnel_link is one negotiation over the connected socket; a
// tunnel_chain is a connector row's links in order: [http_negotiate] for
// the proxy row, [socks4_negotiate] and [socks5_negotiate] for the SOCKS
// rows, [http_negotiate, socks_negotiate] for the proxy chained to a SOCKS
// server. run_chain runs the links in turn and stops at the first that
// fails: 0 when every link stands (also for an empty chain), else that
// link's result.
//
// connect_tunnel is the shared body of the tunnel rows of the connector
// table: it looks up the first tunnel server (`proxy`, else `socks`; the
// services "squid" and "socks" when no port is given, then the ports 3128
// and 1080), makes the TCP step to it (net/tcp_step.h) and runs the row's
// chain on the connected socket. Failed connections and failed
// negotiations are recorded against the node (unless exiting); a tunnel
// server that cannot be found ends the call without a record.
//
// The links take the connected socket, the node's host and port texts,
// the configuration (`timeout` bounds the wait for each reply byte,
// `oport` shapes the SOCKS4 attempt lines), the tunnel texts and the
// deadline of the whole negotiation (negotiation_deadline: four times
// `timeout` from its start, so that a peer sending a byte just inside each
// `timeout` cannot hold the call longer); each logs its own failures,
// failed sends included, and returns 0 when its part of the tunnel stands,
// else the error number to record (EACCES, or TUNNEL_NO_PORT when the
// node's port could not be looked up). The HTTP link's CONNECT goes to the
// SOCKS server when there is a `socks` text (the chain goes on to it), else
// to the node. socks_negotiate, the SOCKS link of the chained row, runs
// SOCKS5 when socks5_text holds for the `socks` text (a "/" within the part
// the negotiation reads), else SOCKS4; the SOCKS rows are chosen by the
// same test. Each SOCKS link logs "connected to socks4|5 <server>" first.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "core/config.h"
#include "core/resolver.h"
#include "net/connectors.h"

namespace mavex::net {

struct tunnel_text {
    std::string server;  // host[:port]
    std::string host;
    std::string port;
    std::string auth;
    bool has_auth = false;  // a "/" was there, even with nothing after it
};

tunnel_text split_tunnel_text(const std::string& text);

enum { TUNNEL_NO_PORT = -1 };

// The ports of a tunnel server whose text names none, when its service
// ("squid", "socks") is unknown; the proxy's CONNECT names a SOCKS server
// without a port by the SOCKS port.
enum { PROXY_DEFAULT_PORT = 3128, SOCKS_DEFAULT_PORT = 1080 };

struct tunnel_request {
    int fd;
    std::string host;  // the node's host and port texts
    std::string port;
    const core::config_record* cfg;
    std::string proxy;
    std::string socks;
    std::chrono::steady_clock::time_point deadline;
};

std::chrono::steady_clock::time_point negotiation_deadline(const core::config_record& cfg);

int http_negotiate(const tunnel_request& r);
int socks_negotiate(const tunnel_request& r);
int socks4_negotiate(const tunnel_request& r);
int socks5_negotiate(const tunnel_request& r);
bool socks5_text(const std::string& socks);

using tunnel_link = int (*)(const tunnel_request& r);
using tunnel_chain = std::span<const tunnel_link>;

int run_chain(const tunnel_request& r, tunnel_chain chain);

connect_outcome connect_tunnel(const call_target& t, const std::string& host, const std::string& port,
                               connection* link, tunnel_chain chain);

// Socket helpers of the negotiations. send_all sends every byte (0 or an
// errno). read_byte waits for one byte at most `timeout` seconds and never
// past the request's deadline: 1 read, 0 closed, else TUNNEL_TIMEOUT or
// TUNNEL_WAIT_FAILED or TUNNEL_RECV_FAILED, with errno kept.
enum { TUNNEL_TIMEOUT = -2, TUNNEL_WAIT_FAILED = -3, TUNNEL_RECV_FAILED = -4 };
// socks_send and socks_read_byte are send_all and read_byte with the SOCKS
// failure lines logged: true when the bytes went out or a byte was read.
// socks_text is the `socks` text as the SOCKS links read it (its first
// 1023 characters), split. socks_hints are the hints of the SOCKS links'
// look-ups of the node: a passive IPv4 TCP stream (SOCKS4 and the SOCKS5
// port carry IPv4 numbers only).
int send_all(int fd, const std::string& data);
int read_byte(const tunnel_request& r, unsigned char* c);
bool socks_send(const tunnel_request& r, const std::string& data);
bool socks_read_byte(const tunnel_request& r, unsigned char* c);
tunnel_text socks_text(const std::string& socks);
core::addrinfo socks_hints();

}  // namespace mavex::net
