// connectors: the ways a call reaches a node, as a table.
//
// connector_table[] has one row per way of connecting: its name, a test
// whether the row serves a call (the node's pipe command, `-noproxy`, the
// `proxy` and `socks` texts the script left) and a connect function for one
// host item of the node's host list. find_connector returns the first row
// that serves the call, or nullptr when none does. The socket rows begin
// with the TCP step (net/tcp_step.h): the direct row to the node, the
// tunnel rows (an HTTP proxy, SOCKS4, SOCKS5, a proxy chained to a SOCKS
// server) to the first tunnel server, over which connect_tunnel
// (net/tunnel.h) then runs the row's chain of negotiations. A connect
// function logs its attempts and records failed connections against the
// node itself; it returns CONNECT_DONE with the connection filled,
// CONNECT_NEXT to go on with the next host item, CONNECT_STOP when the call
// cannot go on (a tunnel server that cannot be found), or CONNECT_EXIT when
// the program is exiting. The connection owns its descriptors (held in the
// open-socket set).
// expand_pipe_command replaces every "*H" by the host and every "*I" by
// the port, without regard to case.
#pragma once

#include <string>

#include "core/config.h"
#include "core/nodes.h"
#include "net/sockets.h"
#include "platform/process.h"

namespace mavex::net {

// One call: the node, the configuration it was chosen under and the texts
// the script may have changed.
struct call_target {
    const core::node_config* node;  // a snapshot of the called node
    core::config_record* cfg;
    std::string who;    // the node's address
    std::string hosts;  // the host list
    std::string proxy;
    std::string socks;

    bool piped() const { return node->pipe != nullptr && node->pipe[0] != '\0'; }
    bool tunnelled() const { return !node->NP && !piped() && (!proxy.empty() || !socks.empty()); }
};

// The connection a session runs on: a socket, or the two pipe ends of a
// command (out writes to its input, in_pipe reads its output).
struct connection {
    tracked_socket out;
    platform::fd_owner in_pipe;
    std::string host;
    std::string port;
    std::string addr;  // numeric address of a direct connection, else empty
    bool piped = false;

    int in_fd() const { return piped ? in_pipe.get() : out.get(); }
};

enum connect_outcome { CONNECT_NEXT, CONNECT_DONE, CONNECT_EXIT, CONNECT_STOP };

struct connector {
    const char* name;
    bool (*serves)(const call_target& t);
    connect_outcome (*connect)(const call_target& t, const std::string& host, const std::string& port,
                               connection* link);
};

extern const connector connector_table[];
const connector* find_connector(const call_target& t);

// The rows, each in a file of its own.
bool direct_serves(const call_target& t);
connect_outcome connect_direct(const call_target& t, const std::string& host, const std::string& port,
                               connection* link);
bool pipe_serves(const call_target& t);
connect_outcome connect_pipe(const call_target& t, const std::string& host, const std::string& port,
                             connection* link);

bool proxy_serves(const call_target& t);
connect_outcome connect_proxy(const call_target& t, const std::string& host, const std::string& port,
                              connection* link);
bool socks4_serves(const call_target& t);
connect_outcome connect_socks4(const call_target& t, const std::string& host, const std::string& port,
                               connection* link);
bool socks5_serves(const call_target& t);
connect_outcome connect_socks5(const call_target& t, const std::string& host, const std::string& port,
                               connection* link);
bool chain_serves(const call_target& t);
connect_outcome connect_chain(const call_target& t, const std::string& host, const std::string& port,
                              connection* link);

std::string expand_pipe_command(const char* command, const char* host, const char* port);

}  // namespace mavex::net
