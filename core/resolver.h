// resolver: every name and address look-up of the daemon (IPv4 only).
//
// It sits in core so that every layer (the configuration's port checks, the
// session's names, the IP checks, the connection managers) looks names up
// the same way and reports failures with the same codes and texts.
//
// getaddrinfo(node, service, hints, &res) -> 0 and a list of at least one
// element, or an MX_EAI_* code and res == nullptr (MX_EAI_NORESULT when
// there is no res). Results are IPv4 whatever family the hints ask for.
// With MX_AI_PASSIVE and no node the address is 0.0.0.0; without it, no
// node means the local host's addresses. A service is a port number (base
// 0, so "0x5FEA" is 24554; outside 0..65535 it is unknown, never wrapped)
// or a name of the services database; no service gives port 0.
// freeaddrinfo frees a whole list; addrinfo_list owns one.
// gai_strerror(code) is the constant text of a code.
// getnameinfo(addr, len, host, hostlen, serv, servlen, flags) -> 0 or a code
// (MX_EAI_ADDRFAMILY for anything but IPv4); texts are cut to the buffers
// and terminated.
// srv_getaddrinfo: like getaddrinfo, but when the hints ask for a stream or
// datagram socket, node is a name rather than a dotted address and service
// is not a number, it first asks DNS for the SRV records
// "_service._tcp.node" ("._udp." for datagrams) and returns the addresses
// of their targets (each with its record's port) in the order received,
// priority and weight unused; a target that does not resolve is skipped.
// When the query fails or no target resolves it falls back to getaddrinfo.
// find_port(text) checks a configured port text (iport, oport, listen, host
// items) exactly as getaddrinfo reads a service: the text itself when it
// resolves, "binkp" or "24554" for an empty text or nullptr (as the services
// database knows binkp or not), else nullptr after logging
// "%s: incorrect port (getaddrinfo: %s)". The result is the given text or a
// constant.
//
// These live in mavex::core and are not the C library's functions of the same
// names; the constants carry an MX_ prefix because the C library's are
// macros. getaddrinfo holds resolv_lock (innermost) for its whole run and
// getnameinfo around each name look-up; the SRV query needs no lock, as it
// keeps its own resolver state.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace mavex::core {

// Result codes (0 is success) and their texts, see gai_strerror.
enum gai_code : int {
    MX_EAI_NONAME = -1,
    MX_EAI_AGAIN = -2,
    MX_EAI_FAIL = -3,
    MX_EAI_NODATA = -4,
    MX_EAI_FAMILY = -5,
    MX_EAI_SOCKTYPE = -6,
    MX_EAI_SERVICE = -7,
    MX_EAI_ADDRFAMILY = -8,
    MX_EAI_MEMORY = -9,
    MX_EAI_SYSTEM = -10,
    MX_EAI_NORESULT = -11,  // no result reference given
};

// Flag of the hints' ai_flags.
enum ai_flag : int { MX_AI_PASSIVE = 2 };

// Flags of getnameinfo.
enum ni_flag : int {
    MX_NI_NUMERICHOST = 1,
    MX_NI_NUMERICSERV = 2,
    MX_NI_NAMEREQD = 8,
    MX_NI_DGRAM = 0x10,
};

struct addrinfo {
    int ai_flags;        // 0 in results
    int ai_family;       // AF_INET
    int ai_socktype;     // SOCK_STREAM or SOCK_DGRAM
    int ai_protocol;     // IPPROTO_TCP, IPPROTO_UDP or 0
    int ai_addrlen;      // sizeof(sockaddr_in)
    char* ai_canonname;  // always nullptr
    sockaddr* ai_addr;   // a sockaddr_in owned by the element
    addrinfo* ai_next;
};

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
void freeaddrinfo(addrinfo* list);
const char* gai_strerror(int code);
int getnameinfo(const sockaddr* addr, socklen_t addrlen, char* host, size_t hostlen, char* serv,
                size_t servlen, int flags);
int srv_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);

struct addrinfo_deleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using addrinfo_list = std::unique_ptr<addrinfo, addrinfo_deleter>;

const char* find_port(const char* text);

}  // namespace mavex::core
