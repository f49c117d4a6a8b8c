// tcp_step: the TCP connection every socket row of the connector table
// begins with, to the node itself (direct) or to the first tunnel server.
//
// stream_hints are the look-up hints of a call: a TCP stream in the node's
// address family. tcp_lookup looks a host and a port (or service name) up
// with them, a DNS SRV look-up first; it returns 0 with the addresses in
// *list, else a getaddrinfo error code.
// tcp_connect tries those addresses in turn: each named by its numeric
// address and port, the any-address refused, a socket opened, bound to
// `bindaddr` and connected within `connect-timeout`. Just before a connect
// it calls the row's attempt line with the numeric address and port. A
// failed connect is logged and recorded against the node, and the next
// address is tried. It returns CONNECT_DONE with *out filled and "connected"
// logged, CONNECT_NEXT when no address connected, or CONNECT_EXIT when the
// program is exiting. record_failure notes a failed call in the node's try
// file. The connected socket is the caller's (held in the open-socket set).
#pragma once

#include <functional>
#include <string>

#include "core/resolver.h"
#include "net/connectors.h"
#include "net/sockets.h"

namespace mavex::net {

struct tcp_connected {
    tracked_socket sock;
    std::string addr;  // numeric address and port ("invalid" and "" when they cannot be told)
    std::string port;
};

// Logs the attempt on one address, given as numeric address and port.
using attempt_line = std::function<void(const char* addr_text, const char* port_text)>;

core::addrinfo stream_hints(const call_target& t);
int tcp_lookup(const call_target& t, const std::string& host, const std::string& port,
               core::addrinfo_list* list);
connect_outcome tcp_connect(const call_target& t, const core::addrinfo* addresses,
                            const attempt_line& log_attempt, tcp_connected* out);
void record_failure(const call_target& t, const char* text);

}  // namespace mavex::net
