/*
 * Maps names and services to IPv4 addresses and back, in the address-list form of the C library's
 * look-ups. getaddrinfo reads the service to a port and socket type, then reads the node to
 * addresses, then builds a heap list that only freeaddrinfo releases. getnameinfo goes the other
 * way, one text for the host and one for the port. srv_getaddrinfo and find_port are built on
 * getaddrinfo. The host and service databases are reached under resolv_lock; inet_ntop and the SRV
 * query run without it.
 */
#include "core/resolver.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/sync.h"
#include "platform/net.h"

namespace mavex::core {

namespace {

// Protocol of a result element: 0 for any socket type other than stream or datagram.
int protocol_of(int socktype)
{
    if (socktype == SOCK_STREAM) return IPPROTO_TCP;
    if (socktype == SOCK_DGRAM) return IPPROTO_UDP;
    return 0;
}

// Port (host order) and socket type of a service text, or a result code.
int resolve_service(const char* service, int hint_type, int* port, int* socktype)
{
    // Base 0 takes decimal, hex and octal. An empty text also ends at once and reads as port 0.
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(service, &end, 0);
    if (*end == '\0') {
        // A port text outside 16 bits names no port; it is not cut down to one.
        if (errno == ERANGE || value < 0 || value > 65535) return MX_EAI_NONAME;
        *port = static_cast<int>(value);
        *socktype = hint_type != 0 ? hint_type : SOCK_STREAM;
        return 0;
    }
    // A service name is looked up only for a stream or datagram hint. With no socket type in the
    // hints, a name is reported unknown rather than looked up for both protocols.
    const char* proto = hint_type == SOCK_STREAM ? "tcp" : hint_type == SOCK_DGRAM ? "udp" : nullptr;
    int found_port = 0;
    std::string found_proto;
    if (proto == nullptr || !platform::service_by_name(service, proto, &found_port, &found_proto))
        return MX_EAI_NONAME;
    // Only a tcp or udp entry gives a socket type. A hint that disagrees with the entry's protocol
    // is MX_EAI_SERVICE, not MX_EAI_NONAME.
    int type = found_proto == "tcp" ? SOCK_STREAM : found_proto == "udp" ? SOCK_DGRAM : -1;
    if (type < 0) return MX_EAI_NONAME;
    if (hint_type != 0 && hint_type != type) return MX_EAI_SERVICE;
    *port = found_port;
    *socktype = type;
    return 0;
}

// Every other status, the plain "not found" case included, reads as MX_EAI_NONAME.
int code_of(platform::lookup_status st)
{
    switch (st) {
    case platform::LOOKUP_OK:
        return 0;
    case platform::LOOKUP_TRY_AGAIN:
        return MX_EAI_AGAIN;
    case platform::LOOKUP_NO_RECOVERY:
        return MX_EAI_FAIL;
    case platform::LOOKUP_NO_MEMORY:
        return MX_EAI_MEMORY;
    default:
        return MX_EAI_NONAME;
    }
}

int resolve_node(const char* node, int flags, std::vector<in_addr>* addrs)
{
    bool no_node = node == nullptr || *node == '\0';
    // A passive look-up without a node binds to any address, so no look-up is made.
    if (no_node && (flags & MX_AI_PASSIVE)) {
        addrs->push_back(in_addr{htonl(INADDR_ANY)});
        return 0;
    }
    // Without a node name the answer is the local host's addresses.
    std::string name;
    if (no_node && !platform::local_host_name(&name)) return MX_EAI_NONAME;
    return code_of(platform::host_lookup(no_node ? name.c_str() : node, addrs));
}

// Appends one element per address through tail, keeping the order of addrs. Each element and its
// sockaddr_in come from calloc, which matches the free calls of freeaddrinfo.
int build_list(const std::vector<in_addr>& addrs, int port, int socktype, addrinfo** res)
{
    addrinfo** tail = res;
    for (const in_addr& a : addrs) {
        auto* element = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo)));
        auto* sin = static_cast<sockaddr_in*>(std::calloc(1, sizeof(sockaddr_in)));
        if (element == nullptr || sin == nullptr) {
            std::free(element);
            std::free(sin);
            // Frees the elements already linked at *res, so a failure leaves no partial list
            // behind.
            freeaddrinfo(*res);
            *res = nullptr;
            return MX_EAI_MEMORY;
        }
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        sin->sin_addr = a;
        element->ai_family = AF_INET;
        element->ai_socktype = socktype;
        element->ai_protocol = protocol_of(socktype);
        element->ai_addrlen = sizeof(sockaddr_in);
        element->ai_addr = reinterpret_cast<sockaddr*>(sin);
        *tail = element;
        tail = &element->ai_next;
    }
    return 0;
}

// Cuts text to fit size - 1 characters and terminates it; size must be at least 1. Example: size 4
// and "binkp" give "bin".
void copy_cut(char* buf, size_t size, const std::string& text)
{
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

std::string dotted(in_addr a)
{
    // INET_ADDRSTRLEN holds the longest dotted IPv4 text and its terminator. A failure gives an
    // empty text.
    char text[INET_ADDRSTRLEN];
    // inet_ntop writes into our buffer, so no lock is needed around it.
    return inet_ntop(AF_INET, &a, text, sizeof text) != nullptr ? text : "";
}

int host_text(in_addr a, int flags, std::string* text)
{
    if (flags & MX_NI_NUMERICHOST) {
        *text = dotted(a);
        return 0;
    }
    platform::lookup_status st;
    {
        guard lock(&resolv_lock);
        // The lock covers only the reverse look-up; the dotted fallback below runs outside it.
        st = platform::host_reverse(a, text);
    }
    if (st == platform::LOOKUP_OK) return 0;
    // With a name required, a memory failure reads as MX_EAI_NONAME and every other failure keeps
    // its own code. Without that flag, any failure falls back to the dotted address.
    if (flags & MX_NI_NAMEREQD) return st == platform::LOOKUP_NO_MEMORY ? MX_EAI_NONAME : code_of(st);
    *text = dotted(a);
    return 0;
}

int service_text(int port, int flags, std::string* text)
{
    if (!(flags & MX_NI_NUMERICSERV)) {
        guard lock(&resolv_lock);
        // With a name required and none found, this is an error; otherwise the port prints as a
        // decimal number.
        if (platform::service_by_port(port, (flags & MX_NI_DGRAM) ? "udp" : "tcp", text)) return 0;
        if (flags & MX_NI_NAMEREQD) return MX_EAI_NONAME;
    }
    *text = std::to_string(port);
    return 0;
}

// True when the SRV records of DNS can matter for this look-up.
bool wants_srv(const char* node, const char* service, const addrinfo* hints, addrinfo** res)
{
    if (node == nullptr || *node == '\0' || service == nullptr || *service == '\0' || hints == nullptr ||
        res == nullptr)
        return false;
    in_addr numeric;
    // A dotted address needs no SRV look-up when the hints allow IPv4.
    if ((hints->ai_family == AF_UNSPEC || hints->ai_family == AF_INET) && inet_aton(node, &numeric) != 0)
        return false;
    // A service starting with '0' or reading as a positive decimal is a number, so SRV records do
    // not apply. Example: "24554" and "0x5FEA" both stop here.
    if (service[0] == '0' || std::strtol(service, nullptr, 10) > 0) return false;
    return hints->ai_socktype == SOCK_STREAM || hints->ai_socktype == SOCK_DGRAM;
}

}  // namespace

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res)
{
    // *res is set to nullptr at once, so every failure below leaves it empty.
    if (res == nullptr) return MX_EAI_NORESULT;
    *res = nullptr;
    const addrinfo no_hints{};
    if (hints == nullptr) hints = &no_hints;
    int port = 0;
    // A service name needs the hinted type in resolve_service, so this default applies only to
    // numbers or to no service.
    int socktype = hints->ai_socktype != 0 ? hints->ai_socktype : SOCK_STREAM;
    // The lock is held for the whole look-up, through both database reads.
    guard lock(&resolv_lock);
    if (service != nullptr) {
        int rc = resolve_service(service, hints->ai_socktype, &port, &socktype);
        if (rc != 0) return rc;
    }
    std::vector<in_addr> addrs;
    int rc = resolve_node(node, hints->ai_flags, &addrs);
    if (rc != 0) return rc;
    // A look-up that succeeds without addresses still fails, so a success always returns a list of
    // at least one element.
    if (addrs.empty()) return MX_EAI_NONAME;
    return build_list(addrs, port, socktype, res);
}

void freeaddrinfo(addrinfo* list)
{
    while (list != nullptr) {
        addrinfo* next = list->ai_next;
        std::free(list->ai_addr);
        std::free(list);
        list = next;
    }
}

const char* gai_strerror(int code)
{
    switch (code) {
    case MX_EAI_NONAME:
        return "hostname nor servname provided, or not known";
    case MX_EAI_AGAIN:
        return "Temporary failure in name resolution";
    case MX_EAI_FAIL:
        return "Non-recoverable failure in name resolution";
    case MX_EAI_NODATA:
        return "No address associated with hostname";
    case MX_EAI_FAMILY:
        return "ai_family not supported";
    case MX_EAI_SOCKTYPE:
        return "ai_socktype not supported";
    case MX_EAI_SERVICE:
        return "service name not supported for ai_socktype";
    case MX_EAI_ADDRFAMILY:
        return "Address family for hostname not supported";
    case MX_EAI_MEMORY:
        return "Memory allocation failure";
    case MX_EAI_SYSTEM:
        return "System error returned in errno";
    default:
        return "Unknown error";
    }
}

int getnameinfo(const sockaddr* addr, socklen_t /*addrlen*/, char* host, size_t hostlen, char* serv,
                size_t servlen, int flags)
{
    if (addr == nullptr || addr->sa_family != AF_INET) return MX_EAI_ADDRFAMILY;
    sockaddr_in sin;
    // Only the sockaddr_in fields are read; addrlen is not checked.
    std::memcpy(&sin, addr, sizeof sin);
    std::string text;
    if (host != nullptr && hostlen > 0) {
        // The host text is made before the service text, so a host failure returns without filling
        // serv.
        int rc = host_text(sin.sin_addr, flags, &text);
        if (rc != 0) return rc;
        copy_cut(host, hostlen, text);
    }
    if (serv != nullptr && servlen > 0) {
        int rc = service_text(ntohs(sin.sin_port), flags, &text);
        if (rc != 0) return rc;
        copy_cut(serv, servlen, text);
    }
    return 0;
}

int srv_getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res)
{
    if (!wants_srv(node, service, hints, res)) return getaddrinfo(node, service, hints, res);
    std::string query =
        std::string("_") + service + (hints->ai_socktype == SOCK_STREAM ? "._tcp." : "._udp.") + node;
    std::vector<platform::srv_record> records;
    if (platform::srv_query(query.c_str(), &records) != 0 || records.empty())
        return getaddrinfo(node, service, hints, res);
    *res = nullptr;
    addrinfo** tail = res;
    for (const platform::srv_record& rec : records) {
        addrinfo* part = nullptr;
        // Each target is resolved on its own with the record's port as a number, and takes the
        // lock itself. A failing target is skipped.
        if (getaddrinfo(rec.target.c_str(), std::to_string(rec.port).c_str(), hints, &part) != 0) continue;
        *tail = part;
        while (*tail != nullptr) tail = &(*tail)->ai_next;
    }
    // When no target gave an address, the plain look-up of the node decides the result.
    if (*res == nullptr) return getaddrinfo(node, service, hints, res);
    return 0;
}

const char* find_port(const char* text)
{
    addrinfo hints{};
    // A passive look-up without a node checks only the service text and never asks for a host.
    hints.ai_flags = MX_AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    if (text == nullptr || *text == '\0') {
        int rc = getaddrinfo(nullptr, "binkp", &hints, &res);
        freeaddrinfo(res);
        return rc == 0 ? "binkp" : "24554";
    }
    int rc = getaddrinfo(nullptr, text, &hints, &res);
    freeaddrinfo(res);
    if (rc == 0) return text;
    log_msg(LOG_ERROR, "%s: incorrect port (getaddrinfo: %s)", text, gai_strerror(rc));
    return nullptr;
}

}  // namespace mavex::core
