// tunnel: calls through an HTTP proxy and/or a SOCKS server.
//
// split_tunnel_text reads a `proxy` or `socks` text, host[:port][/auth]:
// the authorisation is cut off first, at the first "/", and only then is
// the rest split at its first ":" into host and port, so no part of a
// password can reach a host name, a port or a log line. server is the part
// before the "/" (host[:port]); port is empty when there is no ":".
//
// connect_tunnel is the shared body of the tunnel rows of the connector
// table: it looks up the first tunnel server (`proxy`, else `socks`; the
// services "squid" and "socks" when no port is given, then the ports 3128
// and 1080), connects to its addresses in turn and runs the row's
// negotiation on the connected socket. Failed connections and failed
// negotiations are recorded against the node (unless exiting); a tunnel
// server that cannot be found ends the call without a record.
//
// The negotiations take a connected socket, the node's host and port
// texts, the configuration (`timeout` bounds the wait for each reply byte,
// `oport` shapes the SOCKS4 attempt lines), the tunnel texts and the
// deadline of the whole negotiation (negotiation_deadline: four times
// `timeout` from its start, so that a peer sending a byte just inside each
// `timeout` cannot hold the call longer); each logs its own failures and
// returns 0 when the tunnel stands, else the error number to record
// (EACCES, or TUNNEL_NO_PORT when the node's port could not be looked up).
// proxy_connect runs the negotiations the two texts call for: the proxy
// first, then SOCKS through it; 0 when both are empty.
#pragma once

#include <chrono>
#include <string>

#include "core/config.h"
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
int socks5_negotiate(const tunnel_request& r, const tunnel_text& socks);
int proxy_connect(const tunnel_request& r);

connect_outcome connect_tunnel(const call_target& t, const std::string& host, const std::string& port,
                               connection* link, int (*negotiate)(const tunnel_request& r));

// Socket helpers of the negotiations. send_all sends every byte (0 or an
// errno). read_byte waits for one byte at most `timeout` seconds and never
// past the request's deadline: 1 read, 0 closed, else TUNNEL_TIMEOUT or
// TUNNEL_WAIT_FAILED or TUNNEL_RECV_FAILED, with errno kept.
enum { TUNNEL_TIMEOUT = -2, TUNNEL_WAIT_FAILED = -3, TUNNEL_RECV_FAILED = -4 };
// socks_read_byte is read_byte with the SOCKS failure lines logged: true
// when a byte was read.
int send_all(int fd, const std::string& data);
int read_byte(const tunnel_request& r, unsigned char* c);
bool socks_read_byte(const tunnel_request& r, unsigned char* c);

}  // namespace mavex::net
