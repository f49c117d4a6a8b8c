// nodes: domain look-ups and the node table with its `defnode` fallback.
//
// Locking: node_lock guards the tables of every configuration. Under it the
// code only searches, sorts, copies and adds; it never logs, resolves or
// calls out (the client manager takes node_lock inside log_lock).
#include "core/nodes.h"

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/sync.h"

namespace mavex::core {

namespace {

// Read without node_lock: when nodes_set_clock has set it, node_now uses it for every expiry,
// otherwise current_time.
std::atomic<node_clock_fn> node_clock{nullptr};
// Set by node_set_poll_creator; while it is unset, node_poll logs an error and returns 0 after the
// node record is made.
std::atomic<create_poll_fn> poll_creator{nullptr};

int64_t node_now()
{
    node_clock_fn fn = node_clock.load();
    return fn ? fn() : current_time();
}

// Keeps a copy of the text for the life of the record and returns it.
const char* keep_text(ftn_node* n, const char* text)
{
    n->texts.emplace_back(text);
    return n->texts.back().c_str();
}

// nullptr and "-" both count as no password.
bool is_unset_pwd(const char* p) { return p == nullptr || std::strcmp(p, "-") == 0; }

bool has_password(const ftn_node* n)
{
    return std::strcmp(n->pwd, "-") != 0 || !is_unset_pwd(n->pkt_pwd) || !is_unset_pwd(n->out_pwd);
}

// nullptr: share the session password; "-": none; else a copy.
const char* derived_pwd(ftn_node* n, const char* given)
{
    // nullptr makes the result point at the node's own pwd array; node_config::operator= relies on
    // that sharing to point a copy at its own array.
    if (given == nullptr) return n->pwd;
    if (std::strcmp(given, "-") == 0) return nullptr;
    return keep_text(n, given);
}

void set_passwords(ftn_node* n, const node_values& v)
{
    // A definition without a session password changes none of the three, and once any password is
    // set, later definitions of the same node leave all three as they are.
    if (is_unset_pwd(v.pwd) || has_password(n)) return;  // the first definition wins
    // A longer password is cut to the size of the pwd array less one.
    std::snprintf(n->pwd, sizeof n->pwd, "%s", v.pwd);
    n->pkt_pwd = derived_pwd(n, v.pkt_pwd);
    n->out_pwd = derived_pwd(n, v.out_pwd);
}

void set_values(ftn_node* n, const node_values& v)
{
    // Every definition renews the expiry: now + NODE_LIFETIME.
    n->expires = node_now() + NODE_LIFETIME;
    // 0 (MD, HC), -1 (the other numbers), nullptr (texts) and '-' (flavour) mean not given, so a
    // later definition overrides only what it names.
    if (v.MD != 0) n->MD = v.MD;
    if (v.HC != 0) n->HC = v.HC;
    if (v.NR != -1) n->NR = v.NR;
    if (v.ND != -1) n->ND = v.ND;
    if (v.IP != -1) n->IP = v.IP;
    if (v.NP != -1) n->NP = v.NP;
    if (v.afamily != -1) n->afamily = v.afamily;
    if (v.pipe) n->pipe = keep_text(n, v.pipe);
    if (v.obox) n->obox = keep_text(n, v.obox);
    if (v.ibox) n->ibox = keep_text(n, v.ibox);
    // An empty hosts text is ignored like a null one.
    if (v.hosts && v.hosts[0]) n->hosts = keep_text(n, v.hosts);
    if (v.obox_flvr != '-') n->obox_flvr = v.obox_flvr;
    set_passwords(n, v);
}

// The index key of an address: equal keys exactly when ftnaddr_compare
// finds the addresses equal (the domain without case, the four numbers).
std::string node_key(const ftn_addr& a)
{
    std::string key;
    // For domain "FidoNet", 2:5020/1.0 the key is "fidonet@2:5020/1.0".
    for (const char* p = a.domain; *p != '\0'; ++p) key += char(std::tolower(static_cast<unsigned char>(*p)));
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "@%ld:%ld/%ld.%ld", long(a.zone), long(a.net), long(a.node),
                  long(a.point));
    return key + numbers;
}

bool addr_less(const std::unique_ptr<ftn_node>& a, const std::unique_ptr<ftn_node>& b)
{
    return ftnaddr_compare(&a->addr, &b->addr) < 0;
}

void sort_nodes(config_record* cfg)
{
    // node_add_nolock appends unsorted and clears the flag, so the sort is put off to the next
    // lookup; sorting moves only the unique_ptrs, so the index's pointers stay valid.
    if (cfg->nodes_sorted) return;
    std::sort(cfg->nodes.begin(), cfg->nodes.end(), addr_less);
    cfg->nodes_sorted = 1;
}

// Binary search of the sorted table.
ftn_node* find_node(config_record* cfg, const ftn_addr& addr)
{
    sort_nodes(cfg);
    auto it = std::lower_bound(cfg->nodes.begin(), cfg->nodes.end(), addr,
                               [](const std::unique_ptr<ftn_node>& n, const ftn_addr& a) {
                                   return ftnaddr_compare(&n->addr, &a) < 0;
                               });
    // lower_bound gives the first record not less than addr; only an equal one is a hit.
    if (it == cfg->nodes.end() || ftnaddr_compare(&(*it)->addr, &addr) != 0) return nullptr;
    return it->get();
}

ftn_node* add_from_template(const ftn_addr& addr, const ftn_node* t, config_record* cfg)
{
    // The template's passwords are not copied into v.
    node_values v;
    v.hosts = t->hosts;
    v.obox_flvr = t->obox_flvr;
    v.obox = t->obox;
    v.ibox = t->ibox;
    v.NR = t->NR;
    v.ND = t->ND;
    v.MD = t->MD;
    v.IP = t->IP;
    v.HC = t->HC;
    v.NP = t->NP;
    v.pipe = t->pipe;
    v.afamily = t->afamily;
    v.bw_send = t->bw_send;
    v.bw_recv = t->bw_recv;
    ftn_node* n = node_add_nolock(addr, v, cfg);
    // node_add_nolock may have appended and cleared nodes_sorted; sorting again keeps the table
    // ready for find_node.
    sort_nodes(cfg);
    return n;
}

// Takes the template's settings again; passwords, flavour and boxes stay.
// The replaced texts stay with the record: other threads may be reading them.
void refresh_from_template(ftn_node* n, const ftn_node* t)
{
    // A new copy is kept only when the text differs, so refreshing the same node again does not
    // grow its texts.
    if (t->hosts && (!n->hosts || std::strcmp(t->hosts, n->hosts) != 0)) n->hosts = keep_text(n, t->hosts);
    if (t->pipe && (!n->pipe || std::strcmp(t->pipe, n->pipe) != 0)) n->pipe = keep_text(n, t->pipe);
    n->NR = t->NR;
    n->ND = t->ND;
    n->MD = t->MD;
    n->IP = t->IP;
    n->HC = t->HC;
    n->NP = t->NP;
    n->bw_send = t->bw_send;
    n->bw_recv = t->bw_recv;
    n->afamily = t->afamily;
    n->expires = node_now() + NODE_LIFETIME;
}

ftn_node* with_hosts(ftn_node* n)
{
    // Every record handed out has non-null hosts; node_foreach uses null hosts to spot a record no
    // lookup has yet passed through.
    if (n && !n->hosts) n->hosts = "-";
    return n;
}

}  // namespace

node_config& node_config::operator=(const node_config& other)
{
    // Assigning to itself returns at once.
    if (this == &other) return *this;
    listed = other.listed;
    hosts = other.hosts;
    addr = other.addr;
    std::memcpy(pwd, other.pwd, sizeof pwd);
    // A password shared with the session password follows this copy's own.
    pkt_pwd = other.pkt_pwd == other.pwd ? pwd : other.pkt_pwd;
    out_pwd = other.out_pwd == other.pwd ? pwd : other.out_pwd;
    obox_flvr = other.obox_flvr;
    obox = other.obox;
    ibox = other.ibox;
    pipe = other.pipe;
    NR = other.NR;
    ND = other.ND;
    MD = other.MD;
    HC = other.HC;
    IP = other.IP;
    NP = other.NP;
    bw_send = other.bw_send;
    bw_recv = other.bw_recv;
    afamily = other.afamily;
    expires = other.expires;
    return *this;
}

ftn_addr defnode_addr()
{
    ftn_addr a;
    // The template lives in the table under this address: all numbers 0, domain "defnode".
    a.zone = a.net = a.node = a.point = 0;
    std::snprintf(a.domain, sizeof a.domain, "%s", "defnode");
    return a;
}

const ftn_domain* domain_by_name(const char* name, const domain_list& domains)
{
    if (name == nullptr) return nullptr;
    for (const ftn_domain& d : domains) {
        if (strcasecmp(d.name, name) == 0) return &d;
    }
    return nullptr;
}

const ftn_domain* domain_target(const ftn_domain* domain, const domain_list& domains)
{
    // Only one level of alias is followed; an alias whose target is not listed stands for itself.
    if (domain == nullptr || !domain->is_alias()) return domain;
    const ftn_domain* target = domain_by_name(domain->alias_for.c_str(), domains);
    return target ? target : domain;
}

const char* domain_name_by_zone(int zone, std::span<const ftn_addr> own, const domain_list& domains)
{
    // Order: a non-alias domain whose default zone matches, then an own address in that zone, then
    // the first own address's domain, then the first domain, else "". The fallback logs, so
    // callers must not hold node_lock.
    for (const ftn_domain& d : domains) {
        if (!d.is_alias() && d.defzone == zone) return d.name;
    }
    for (const ftn_addr& a : own) {
        if (a.zone == zone) return a.domain;
    }
    const char* name = "";
    if (!own.empty())
        name = own[0].domain;
    else if (!domains.empty())
        name = domains[0].name;
    log_msg(LOG_ERROR, "Cannot find domain for zone %d, assuming '%s'", zone, name);
    return name;
}

ftn_node* node_add_nolock(const ftn_addr& addr, const node_values& values, config_record* cfg)
{
    // The index, not the sorted table, finds a duplicate address; its record is then updated in
    // place.
    const std::string key = node_key(addr);
    auto found = cfg->node_index.find(key);
    ftn_node* n = found != cfg->node_index.end() ? found->second : nullptr;
    if (n == nullptr) {
        auto rec = std::make_unique<ftn_node>();
        rec->addr = addr;
        // Bandwidths are set only when the record is made; later definitions keep them.
        rec->bw_send = values.bw_send;
        rec->bw_recv = values.bw_recv;
        n = rec.get();
        cfg->nodes.push_back(std::move(rec));
        cfg->node_index.emplace(key, n);
        cfg->nodes_sorted = 0;
    }
    set_values(n, values);
    return n;
}

ftn_node* node_add(const ftn_addr& addr, const node_values& values, config_record* cfg)
{
    guard g(&node_lock);
    return node_add_nolock(addr, values, cfg);
}

ftn_node* node_get_nolock(const ftn_addr& addr, config_record* cfg)
{
    ftn_node* n = find_node(cfg, addr);
    // A record is returned as it stands when it comes from the configuration, has not expired, or
    // no defnode exists. Example: a polled node made at time T is, after T + NODE_LIFETIME,
    // refreshed from the template and given a new expiry.
    if (n && (n->listed == NODE_CONFIG || n->expires >= node_now() || !cfg->defnode_present))
        return with_hosts(n);
    if (!cfg->defnode_present) return nullptr;
    const ftn_node* t = find_node(cfg, defnode_addr());
    // defnode is marked present but not in the table: n, possibly null, is returned without a
    // template.
    if (t == nullptr) return with_hosts(n);
    if (n == nullptr)
        n = add_from_template(addr, t, cfg);
    else
        refresh_from_template(n, t);
    return with_hosts(n);
}

ftn_node* node_get(const ftn_addr& addr, config_record* cfg)
{
    guard g(&node_lock);
    return node_get_nolock(addr, cfg);
}

std::optional<node_snapshot> node_read(const ftn_addr& addr, config_record* cfg)
{
    guard g(&node_lock);
    ftn_node* n = node_get_nolock(addr, cfg);
    if (n == nullptr) return std::nullopt;
    return node_snapshot_of(n);
}

node_snapshot node_snapshot_of(ftn_node* record)
{
    guard g(&node_lock);
    node_snapshot snap;
    // Copied through node_config::operator=, so the snapshot's shared passwords point at its own
    // pwd; record keeps the table's pointer.
    static_cast<node_config&>(snap) = *record;
    snap.record = record;
    return snap;
}

int node_foreach(node_fn fn, void* arg, config_record* cfg)
{
    // The pointers are gathered under the lock, which is then let go between records so fn runs
    // without node_lock; records added after this point are not visited.
    std::vector<ftn_node*> records;
    {
        guard g(&node_lock);
        sort_nodes(cfg);
        records.reserve(cfg->nodes.size());
        for (const auto& rec : cfg->nodes) records.push_back(rec.get());
    }
    for (ftn_node* n : records) {
        node_snapshot snap;
        {
            guard g(&node_lock);
            // Fills hosts, and applies the template, before the snapshot is taken.
            if (n->hosts == nullptr) node_get_nolock(n->addr, cfg);
            snap = node_snapshot_of(n);
        }
        // A nonzero return of fn stops the walk and is returned.
        if (int rc = fn(&snap, arg)) return rc;
    }
    return 0;
}

int node_poll(const char* text, config_record* cfg)
{
    ftn_addr addr;
    if (!ftnaddr_parse(text, &addr, cfg->domains)) {
        log_msg(LOG_ERROR, "`%s' cannot be parsed as a Fido-style address", text);
        return 0;
    }
    ftnaddr_complete(&addr, cfg->addrs, cfg->domains);
    std::string shown = ftnaddr_text(addr);
    // Polls made here always have flavour 'd'.
    log_msg(LOG_INFO, "creating a poll for %s (`%c' flavour)", shown.c_str(), 'd');
    {
        guard g(&node_lock);
        // An address unknown and without a defnode template gets a record of its own.
        if (node_get_nolock(addr, cfg) == nullptr) {
            node_values v;
            v.hosts = "*";  // call the node's DNS name
            node_add_nolock(addr, v, cfg);
        }
    }
    // The poll is created after node_lock is let go.
    create_poll_fn create = poll_creator.load();
    if (create == nullptr) {
        log_msg(LOG_ERROR, "cannot create a poll for %s: polls are not built yet", shown.c_str());
        return 0;
    }
    return create(&addr, 'd', cfg);
}

void node_set_poll_creator(create_poll_fn fn) { poll_creator.store(fn); }

void nodes_lock_init()
{
    // Only the first call creates the lock.
    if (node_lock == nullptr) mutex_create(&node_lock);
}

void nodes_free(config_record* cfg)
{
    // The index is cleared first: its pointers refer to records the table owns.
    cfg->node_index.clear();
    cfg->nodes.clear();
    cfg->nodes_sorted = 0;
}

void nodes_set_clock(node_clock_fn fn) { node_clock.store(fn); }

}  // namespace mavex::core
