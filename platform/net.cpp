/*
 * Wraps socket calls and the reentrant resolver functions, turning failures into errno values or
 * lookup_status codes. Both host queries go through host_query, which retries one *_r call with a
 * growing scratch buffer. host_lookup and host_reverse then copy the addresses or the name out of
 * the filled hostent. The SRV lookup makes a fresh resolver state for each call, sends one query,
 * and walks the answer section with the ns_* parser, keeping only well-formed SRV records.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mavex::platform {

int socket_open(int family, int type, int protocol)
{
    // The close-on-exec flag is set when the socket is created, not by a later fcntl, so a child
    // started in between cannot inherit the descriptor.
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int socket_wake(int fd) { return ::shutdown(fd, SHUT_RDWR) == 0 ? 0 : errno; }

int socket_set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return 0;
}

int socket_set_reuseaddr(int fd)
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

bool socket_address_unmap(sockaddr_storage* addr, socklen_t* len)
{
    // The address must be IPv6 and its length must cover a whole sockaddr_in6; otherwise nothing
    // is read or changed.
    if (addr->ss_family != AF_INET6 || *len < socklen_t(sizeof(sockaddr_in6))) return false;
    sockaddr_in6 six;
    std::memcpy(&six, addr, sizeof six);
    if (!IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) return false;
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = six.sin6_port;
    std::memcpy(&four.sin_addr, &six.sin6_addr.s6_addr[12], sizeof four.sin_addr);
    std::memset(addr, 0, sizeof *addr);
    std::memcpy(addr, &four, sizeof four);
    *len = sizeof four;
    return true;
}

namespace {

// Any h_errno other than TRY_AGAIN and NO_RECOVERY, including HOST_NOT_FOUND and NO_DATA, counts
// as not found.
lookup_status status_of(int herr)
{
    switch (herr) {
    case TRY_AGAIN:
        return LOOKUP_TRY_AGAIN;
    case NO_RECOVERY:
        return LOOKUP_NO_RECOVERY;
    default:
        return LOOKUP_NOT_FOUND;
    }
}

// Runs one *_r host query, growing the scratch buffer while it is too small.
template <typename Query>
lookup_status host_query(Query query, hostent* entry, std::vector<char>* scratch)
{
    scratch->resize(1024);
    for (;;) {
        hostent* result = nullptr;
        int herr = 0;
        int rc = query(entry, scratch->data(), scratch->size(), &result, &herr);
        // Sizes go 1024, 2048, … 524288, 1048576; once the buffer is 1 MiB, a further ERANGE ends
        // the loop with LOOKUP_NO_MEMORY.
        if (rc == ERANGE && scratch->size() < (1u << 20)) {
            scratch->resize(scratch->size() * 2);
            continue;
        }
        if (rc == ERANGE) return LOOKUP_NO_MEMORY;
        if (result == nullptr) return status_of(herr);
        return LOOKUP_OK;
    }
}

}  // namespace

lookup_status host_lookup(const char* name, std::vector<in_addr>* addrs)
{
    hostent entry;
    std::vector<char> scratch;
    lookup_status st = host_query([name](hostent* e, char* buf, size_t len, hostent** res,
                                         int* herr) { return gethostbyname_r(name, e, buf, len, res, herr); },
                                  &entry, &scratch);
    if (st != LOOKUP_OK) return st;
    // The list is cleared only after a successful query, so a failed lookup leaves the caller's
    // list as it was.
    addrs->clear();
    // Only IPv4 answers of the expected length are copied; any other answer leaves the list empty
    // and is reported as not found.
    if (entry.h_addrtype == AF_INET && entry.h_length == sizeof(in_addr)) {
        for (char** p = entry.h_addr_list; *p != nullptr; ++p) {
            in_addr a;
            std::memcpy(&a, *p, sizeof a);
            addrs->push_back(a);
        }
    }
    return addrs->empty() ? LOOKUP_NOT_FOUND : LOOKUP_OK;
}

lookup_status host_reverse(in_addr addr, std::string* name)
{
    hostent entry;
    std::vector<char> scratch;
    lookup_status st = host_query(
        [&addr](hostent* e, char* buf, size_t len, hostent** res, int* herr) {
            return gethostbyaddr_r(&addr, sizeof addr, AF_INET, e, buf, len, res, herr);
        },
        &entry, &scratch);
    if (st == LOOKUP_OK) *name = entry.h_name;
    return st;
}

bool service_by_name(const char* name, const char* proto, int* port, std::string* proto_name)
{
    servent entry, *result = nullptr;
    char scratch[4096];
    // The buffer has a fixed 4096 bytes; an entry that needs more makes the call fail, and the
    // service reads as unknown.
    if (getservbyname_r(name, proto, &entry, scratch, sizeof scratch, &result) != 0 || result == nullptr)
        return false;
    *port = ntohs(static_cast<uint16_t>(entry.s_port));
    *proto_name = entry.s_proto;
    return true;
}

bool service_by_port(int port, const char* proto, std::string* name)
{
    servent entry, *result = nullptr;
    char scratch[4096];
    if (getservbyport_r(htons(static_cast<uint16_t>(port)), proto, &entry, scratch, sizeof scratch,
                        &result) != 0 ||
        result == nullptr)
        return false;
    *name = entry.s_name;
    return true;
}

bool local_host_name(std::string* name)
{
    char text[256];
    if (gethostname(text, sizeof text) != 0) return false;
    // gethostname need not terminate a name it truncates, so the last byte is forced to NUL.
    text[sizeof text - 1] = '\0';
    *name = text;
    return true;
}

namespace {

// Owns one resolver state (reads resolv.conf afresh for every query).
struct resolver_state {
    struct __res_state st;
    bool ready;
    resolver_state()
    {
        std::memset(&st, 0, sizeof st);
        // ready records whether res_ninit succeeded; when it did not, srv_query returns -1 without
        // sending a query.
        ready = res_ninit(&st) == 0;
    }
    ~resolver_state() { res_nclose(&st); }
    resolver_state(const resolver_state&) = delete;
    resolver_state& operator=(const resolver_state&) = delete;
};

// Port and target of one SRV answer record; false when malformed.
bool parse_srv(const ns_msg& msg, const ns_rr& rr, srv_record* rec)
{
    const unsigned char* data = ns_rr_rdata(rr);
    // SRV data holds priority, weight and port, two bytes each, then the target name, so at least
    // six bytes and one name byte are needed.
    if (ns_rr_rdlen(rr) < 7) return false;
    char target[NS_MAXDNAME];
    // dn_expand follows compression pointers into the whole message, which is why it is given the
    // message's start and end.
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), data + 6, target, sizeof target) < 0) return false;
    rec->port = ns_get16(data + 4);  // priority and weight come first
    rec->target = target;
    return true;
}

}  // namespace

int srv_query(const char* name, std::vector<srv_record>* records)
{
    records->clear();
    resolver_state res;
    if (!res.ready) return -1;
    std::vector<unsigned char> answer(65536);
    int len = res_nquery(&res.st, name, ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
    ns_msg msg;
    if (len < 0 || ns_initparse(answer.data(), len, &msg) != 0) return -1;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        srv_record rec;
        // A record that cannot be parsed ends the walk; the records gathered so far are kept, and
        // the call still returns 0.
        if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
        if (ns_rr_type(rr) == ns_t_srv && parse_srv(msg, rr, &rec)) records->push_back(std::move(rec));
    }
    return 0;
}

}  // namespace mavex::platform
