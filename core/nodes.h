// nodes: the domain look-ups and the node table of a configuration.
//
// domain_by_name finds a domain without case (nullptr: none); domain_target
// follows an alias to the domain it stands for. domain_name_by_zone picks the
// domain to assume for a zone (may log, so never call it under node_lock).
// node_add adds or updates the record of an address (values left at their
// node_values defaults keep what the record holds; the first password wins)
// and returns it. node_get returns the record of an address or nullptr; an
// unlisted record is made or refreshed from the `defnode` template once its
// hour is over. A refresh rewrites configured fields while other threads
// may be reading, so readers take a snapshot under node_lock: node_read
// looks up like node_get and returns a snapshot (none: no record), and
// node_snapshot_of copies a record already found. node_foreach calls fn
// with a snapshot of every record in address order, without holding
// node_lock, until fn returns non-zero; returns that or 0.
// node_poll makes the record of a -P address and asks the spool for a poll.
// The *_nolock forms expect node_lock held (or a single-threaded reading).
// Records belong to the configuration's table: they never move or go away
// while it lives, and a text a refresh replaces stays valid until nodes_free.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ftnaddr.h"

namespace mavex::core {

struct config_record;

enum node_listed : int {
    NODE_AUTO = 0,       // made on the fly
    NODE_CONFIG = 1,     // a `node` or `defnode` line
    NODE_PASSWORDS = 2,  // only in the password file
};

enum ip_check : int { IP_NOCHECK = 0, IP_CHECK = 1, IP_STRICT = 2 };

constexpr int NODE_PWD_MAX = 40;         // session password characters
constexpr int64_t NODE_LIFETIME = 3600;  // seconds an unlisted record lasts
constexpr int NODE_RATE_UNSET = -100;    // bw_send / bw_recv not given

// The address of the `defnode` template record: 0:0/0.0@defnode.
ftn_addr defnode_addr();

// The configured fields of a record: what `node` lines, the password file
// and a `defnode` refresh set. Texts point into the owning record's `texts`
// (or at static text), so a copy stays valid until nodes_free. A copy whose
// packet or outbound password shares the session password shares its own.
struct node_config {
    node_config() = default;
    node_config(const node_config& other) { *this = other; }
    node_config& operator=(const node_config& other);

    node_listed listed = NODE_AUTO;
    const char* hosts = nullptr;  // host list; nullptr until the first look-up
    ftn_addr addr;
    char pwd[NODE_PWD_MAX + 1] = "-";  // "-": none
    const char* pkt_pwd = nullptr;     // nullptr, own text, or pwd itself
    const char* out_pwd = nullptr;     // nullptr, own text, or pwd itself
    char obox_flvr = 'f';
    const char* obox = nullptr;
    const char* ibox = nullptr;
    const char* pipe = nullptr;
    int NR = 0;
    int ND = 0;
    int MD = 0;  // opt_tristate: 1 wanted, -1 refused, 0 default
    int HC = 0;  // opt_tristate
    int IP = IP_NOCHECK;
    int NP = 0;
    int bw_send = 0;
    int bw_recv = 0;
    int afamily = 0;  // 0 any, 2 IPv4 only
    int64_t expires = 0;
};

// A record of the table. Its configured fields may be rewritten under
// node_lock by a `defnode` refresh while other threads run: read them from a
// node_snapshot, not through the record.
struct ftn_node : node_config {
    ftn_node() = default;
    ftn_node(const ftn_node&) = delete;
    ftn_node& operator=(const ftn_node&) = delete;

    // Queue state: the client manager's outbound scans, the sessions' scans
    // and their hold times write it while other threads read it, so it is
    // reached only through spool/node_state, under that module's mutex.
    int64_t hold_until = 0;
    char busy = 0;  // busy_type: 'b', 'c' or 0
    char mail_flvr = 0;
    char files_flvr = 0;

    // Owns every text the pointers above refer to, replaced ones included:
    // other threads may still read a text a refresh has replaced.
    std::list<std::string> texts;  // a list: nothing is allocated before the first text
};

// The configured fields of a record as they were at one moment under
// node_lock, and the record itself for its queue state (spool/node_state).
struct node_snapshot : node_config {
    ftn_node* record = nullptr;
};

// Values of a `node` line, the password file, a poll or the template; each
// default means "keep what the record holds".
struct node_values {
    const char* hosts = nullptr;  // nullptr or "" keeps
    const char* pwd = nullptr;
    const char* pkt_pwd = nullptr;
    const char* out_pwd = nullptr;
    char obox_flvr = '-';
    const char* obox = nullptr;
    const char* ibox = nullptr;
    int NR = -1;
    int ND = -1;
    int MD = 0;
    int IP = -1;
    int HC = 0;
    int NP = -1;
    const char* pipe = nullptr;
    int afamily = -1;
    int bw_send = NODE_RATE_UNSET;  // taken only when the record is created
    int bw_recv = NODE_RATE_UNSET;
};

// `share` address members...: mail for addr fans out to the members.
struct share_entry {
    ftn_addr addr;
    std::vector<ftn_addr> members;
};

const ftn_domain* domain_by_name(const char* name, const domain_list& domains);
const ftn_domain* domain_target(const ftn_domain* domain, const domain_list& domains);
const char* domain_name_by_zone(int zone, std::span<const ftn_addr> own, const domain_list& domains);

ftn_node* node_add(const ftn_addr& addr, const node_values& values, config_record* config);
ftn_node* node_add_nolock(const ftn_addr& addr, const node_values& values, config_record* config);
ftn_node* node_get(const ftn_addr& addr, config_record* config);
ftn_node* node_get_nolock(const ftn_addr& addr, config_record* config);
std::optional<node_snapshot> node_read(const ftn_addr& addr, config_record* config);
node_snapshot node_snapshot_of(ftn_node* record);

using node_fn = int (*)(const node_snapshot* node, void* arg);
int node_foreach(node_fn fn, void* arg, config_record* config);

int node_poll(const char* text, config_record* config);

// The spool's poll maker (create_poll); core cannot call into spool/ itself.
using create_poll_fn = int (*)(const ftn_addr* addr, char flavour, config_record* config);
void node_set_poll_creator(create_poll_fn fn);

void nodes_lock_init();
void nodes_free(config_record* config);

// The clock of the record lifetimes; nullptr restores current_time. Tests.
using node_clock_fn = int64_t (*)();
void nodes_set_clock(node_clock_fn fn);

}  // namespace mavex::core
