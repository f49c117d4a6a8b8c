// net (platform): thin IPv4 socket calls and the system's name services.
//
// Sockets: socket_open creates a close-on-exec socket (descriptor, or -1
// with errno). socket_wake shuts a socket down in both directions without
// closing it: receives blocked on it return end-of-stream, sends fail, and
// a listening socket's poll and accept return at once. socket_set_*
// return 0 or an errno (ENOTSOCK for a pipe). socket_address_unmap reads
// an IPv4-mapped IPv6 address (::ffff:a.b.c.d, how a dual-stack socket
// shows an IPv4 peer) as the IPv4 address it carries: it rewrites the
// address in place as AF_INET with the same port, sets *len, and returns
// true; any other address is left alone (false).
//
// Name services, all reentrant: host_lookup (IPv4 addresses in the order
// of the answer), host_reverse, service_by_name, service_by_port,
// local_host_name, and srv_query, which asks DNS through the system
// resolver (resolv.conf) for the SRV records of a name and returns their
// ports and targets in the order received (0, possibly none; -1 when the
// query failed). Nothing here logs or locks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace mavex::platform {

int socket_open(int family, int type, int protocol);
int socket_wake(int fd);
int socket_set_nonblocking(int fd);
int socket_set_reuseaddr(int fd);
bool socket_address_unmap(sockaddr_storage* addr, socklen_t* len);

enum lookup_status : int {
    LOOKUP_OK = 0,
    LOOKUP_NOT_FOUND,    // no such name, or the answer had no address
    LOOKUP_TRY_AGAIN,    // temporary failure, e.g. no DNS server answered
    LOOKUP_NO_RECOVERY,  // the server refused or failed for good
    LOOKUP_NO_MEMORY,
};

lookup_status host_lookup(const char* name, std::vector<in_addr>* addrs);
lookup_status host_reverse(in_addr addr, std::string* name);
// Port in host byte order and the entry's protocol name; false when unknown.
bool service_by_name(const char* name, const char* proto, int* port, std::string* proto_name);
bool service_by_port(int port, const char* proto, std::string* name);
bool local_host_name(std::string* name);

struct srv_record {
    int port;            // host byte order
    std::string target;  // host name, no trailing dot
};

int srv_query(const char* name, std::vector<srv_record>* records);

}  // namespace mavex::platform
