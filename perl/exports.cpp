// exports: the variables a script sees. The configuration (%config,
// %domain, @addr, @listen, @ftrans, @overwrite, @skip, %share, %node) and
// the constants go into every interpreter; the session's variables in three
// levels and its queue as @queue go in before the session's hooks, and
// @queue is read back after the hooks that may change it. The constants are
// the daemon's own enumerators, under their names.
#include <cstring>

#include "core/ftnaddr.h"
#include "core/log.h"
#include "core/masks.h"
#include "core/nodes.h"
#include "core/text.h"
#include "perl/perl_glue.h"
#include "protocol/session/session_state.h"
#include "spool/hold_try.h"
#include "spool/queue.h"
#include "spool/queue_order.h"

namespace mavex::perl {

namespace {

using core::log_msg;

// A name and value pair that perl_set_constants turns into a read-only Perl scalar of that name.
struct constant {
    const char* name;
    int value;
};

// Turns an enumerator of a scoped or plain enum into int at compile time, so the table below and
// the static_asserts can use both kinds; session_rc needs it because it is compared only through
// value_of.
template <typename Enum>
constexpr int value_of(Enum e)
{
    return static_cast<int>(e);
}

// A constant is its enumerator, under the enumerator's own name.
#define MAVEX_CONSTANT(scope, name) \
    constant { #name, value_of(scope::name) }

// $secure, $rc and the failure reasons of on_error's $where.
constexpr constant constants[] = {
    MAVEX_CONSTANT(protocol, SECURE),       MAVEX_CONSTANT(protocol, NONSECURE),
    MAVEX_CONSTANT(protocol, WE_NONSECURE), MAVEX_CONSTANT(protocol, REMOTE_NONSECURE),
    MAVEX_CONSTANT(session_rc, OK),         MAVEX_CONSTANT(session_rc, FAILED),
    MAVEX_CONSTANT(spool, BAD_CALL),        MAVEX_CONSTANT(spool, BAD_MERR),
    MAVEX_CONSTANT(spool, BAD_MBSY),        MAVEX_CONSTANT(spool, BAD_IO),
    MAVEX_CONSTANT(spool, BAD_TIMEOUT),     MAVEX_CONSTANT(spool, BAD_AKA),
    MAVEX_CONSTANT(spool, BAD_AUTH),
};

#undef MAVEX_CONSTANT

// Scripts compare with the numbers themselves too: they stay what scripts
// were given.
static_assert(protocol::NONSECURE == 1 && protocol::SECURE == 2);
static_assert(protocol::WE_NONSECURE == 257 && protocol::REMOTE_NONSECURE == 258);
static_assert(value_of(session_rc::FAILED) == 0 && value_of(session_rc::OK) == 1);
static_assert(spool::BAD_CALL == 1 && spool::BAD_MERR == 2 && spool::BAD_MBSY == 3 && spool::BAD_IO == 4);
static_assert(spool::BAD_TIMEOUT == 5 && spool::BAD_AKA == 6 && spool::BAD_AUTH == 7);

// Marks the scalar read-only, so a script that assigns to it dies. It returns the scalar so that
// it can wrap a constructor inline.
SV* ro(SV* sv)
{
    SvREADONLY_on(sv);
    return sv;
}

SV* iv_sv(pTHX_ long long v) { return ro(newSViv(static_cast<IV>(v))); }

// A text the daemon does not have is undef.
SV* pv_sv(pTHX_ const char* t) { return ro(t ? newSVpv(t, 0) : newSV(0)); }

// A NUL character becomes the empty string rather than a one-byte string holding a NUL; for
// example, an entry whose action is 0 shows action as "".
SV* char_sv(pTHX_ char c) { return ro(c ? newSVpvn(&c, 1) : newSVpvs("")); }

// hv_store with a hash of 0 lets Perl compute the hash itself; the key length is taken with
// strlen, so keys must be NUL-terminated.
void hstore(pTHX_ HV* hv, const char* key, SV* value)
{
    hv_store(hv, key, static_cast<I32>(std::strlen(key)), value, 0);
}

// GV_ADD creates the package hash when it is missing. Clearing it drops the keys of an earlier
// setup, so an entry removed from the configuration does not linger.
HV* fresh_hv(pTHX_ const char* name)
{
    HV* hv = get_hv(name, GV_ADD);
    hv_clear(hv);
    return hv;
}

// The read-only flag is lifted before av_clear because perl_setup_addr_array leaves its arrays
// read-only, and Perl croaks when clearing a read-only array.
AV* fresh_av(pTHX_ const char* name)
{
    AV* av = get_av(name, GV_ADD);
    SvREADONLY_off(reinterpret_cast<SV*>(av));
    av_clear(av);
    return av;
}

// newRV_noinc takes over the single reference count of the freshly made hash or array, so the
// container is freed together with the reference. readonly protects the reference slot only, not
// the contents of its target.
SV* ref_to(pTHX_ SV* target, bool readonly)
{
    SV* r = newRV_noinc(target);
    if (readonly) SvREADONLY_on(r);
    return r;
}

// Every exported address goes through this one format, so the keys of %node and %share match the
// texts in @addr and @he.
std::string addr_text(const core::ftn_addr& a) { return core::ftnaddr_text(a, false); }

// An empty optional gives a null pointer, which pv_sv turns into undef.
const char* opt_text(const std::optional<std::string>& t) { return t ? t->c_str() : nullptr; }

// Builds %config with the 14 texts and 14 numbers that are always present (null texts become
// undef), then the optional keys, then the perl_vars.
void export_config(pTHX_ const core::config_record* rec)
{
    HV* hv = fresh_hv(aTHX_ "config");
    const struct {
        const char* key;
        const char* text;
    } texts[] = {
        {"log", rec->log},
        {"sysname", rec->sysname},
        {"sysop", rec->sysop},
        {"location", rec->location},
        {"nodeinfo", rec->nodeinfo},
        {"bindaddr", rec->bindaddr},
        {"iport", rec->iport},
        {"oport", rec->oport},
        {"inbound", rec->inbound},
        {"inbound_nonsecure", rec->inbound_nonsecure},
        {"temp_inbound", rec->temp_inbound},
        {"filebox", rec->filebox},
        {"brakebox", rec->brakebox},
        {"root_domain", rec->root_domain},
    };
    const struct {
        const char* key;
        int value;
    } ints[] = {
        {"loglevel", rec->loglevel},
        {"conlog", rec->conlog},
        {"tzoff", rec->tzoff},
        {"maxservers", rec->maxservers},
        {"maxclients", rec->maxclients},
        {"oblksize", rec->oblksize},
        {"inboundcase", rec->inboundcase},
        {"minfree", rec->minfree},
        {"minfree_nonsecure", rec->minfree_nonsecure},
        {"hold", rec->hold},
        {"hold_skipped", rec->hold_skipped},
        {"backresolv", rec->backresolv},
        {"send_if_pwd", rec->send_if_pwd},
        {"zminsize", rec->zminsize},
    };
    for (const auto& t : texts) hstore(aTHX_ hv, t.key, pv_sv(aTHX_ t.text));
    for (const auto& i : ints) hstore(aTHX_ hv, i.key, iv_sv(aTHX_ i.value));
    // Present only when nonzero, so scripts can test it with exists.
    if (rec->check_pkthdr) hstore(aTHX_ hv, "check_pkthdr", iv_sv(aTHX_ rec->check_pkthdr));
    hstore(aTHX_ hv, "pkthdr_badext", pv_sv(aTHX_ opt_text(rec->pkthdr_badext)));
    // The perl_vars are stored last, so a perl_var that has the same name as a built-in key
    // replaces it.
    for (const core::perl_var& v : rec->perl_vars)
        hstore(aTHX_ hv, v.name.c_str(), pv_sv(aTHX_ v.value.c_str()));
    // The doubled percent sign is needed because log_msg takes a printf-style format.
    log_msg(core::LOG_STEP, "perl_setup(): %%config done");
}

// Each domain is keyed by its own name. An alias shows the path, dir and defzone of the domain it
// resolves to, and root_domain appears only for a domain that is not an alias.
void export_domains(pTHX_ const core::config_record* rec)
{
    HV* hv = fresh_hv(aTHX_ "domain");
    for (const core::ftn_domain& d : rec->domains) {
        const core::ftn_domain* target = d.is_alias() ? core::domain_target(&d, rec->domains) : &d;
        // When an alias cannot be resolved, its own fields are shown instead.
        if (target == nullptr) target = &d;
        HV* one = newHV();
        hstore(aTHX_ one, "path", pv_sv(aTHX_ opt_text(target->path)));
        hstore(aTHX_ one, "dir", pv_sv(aTHX_ opt_text(target->dir)));
        // defzone is left out when it is 0.
        if (target->defzone) hstore(aTHX_ one, "defzone", iv_sv(aTHX_ target->defzone));
        if (!d.is_alias() && d.root_domain)
            hstore(aTHX_ one, "root_domain", pv_sv(aTHX_ d.root_domain->c_str()));
        hstore(aTHX_ hv, d.name, ref_to(aTHX_ reinterpret_cast<SV*>(one), true));
    }
    log_msg(core::LOG_STEP, "perl_setup(): %%domain done");
}

void export_lists(pTHX_ const core::config_record* rec)
{
    AV* addr = fresh_av(aTHX_ "addr");
    for (const core::ftn_addr& a : rec->addrs) av_push(addr, pv_sv(aTHX_ addr_text(a).c_str()));
    log_msg(core::LOG_STEP, "perl_setup(): @addr done");

    AV* listen = fresh_av(aTHX_ "listen");
    for (const core::listen_entry& l : rec->listens) {
        HV* one = newHV();
        // A listen entry with an empty address is shown as "*".
        hstore(aTHX_ one, "addr", pv_sv(aTHX_ l.addr[0] ? l.addr : "*"));
        hstore(aTHX_ one, "port", pv_sv(aTHX_ l.port));
        // @listen entries are read-only references, while the @ftrans and @skip entries below are
        // not, so scripts can replace those.
        av_push(listen, ref_to(aTHX_ reinterpret_cast<SV*>(one), true));
    }
    log_msg(core::LOG_STEP, "perl_setup(): @listen done");

    AV* ftrans = fresh_av(aTHX_ "ftrans");
    for (const core::ftrans_pair& f : rec->ftrans_pairs) {
        HV* one = newHV();
        hstore(aTHX_ one, "from", pv_sv(aTHX_ f.from.c_str()));
        hstore(aTHX_ one, "to", pv_sv(aTHX_ f.to.c_str()));
        av_push(ftrans, ref_to(aTHX_ reinterpret_cast<SV*>(one), false));
    }
    log_msg(core::LOG_STEP, "perl_setup(): @ftrans done");

    AV* overwrite = fresh_av(aTHX_ "overwrite");
    for (const core::mask_entry& m : rec->overwrite_masks) av_push(overwrite, pv_sv(aTHX_ m.mask.c_str()));
    log_msg(core::LOG_STEP, "perl_setup(): @overwrite done");

    AV* skip = fresh_av(aTHX_ "skip");
    for (const core::skip_rule& r : rec->skip_rules) {
        HV* one = newHV();
        hstore(aTHX_ one, "mask", pv_sv(aTHX_ r.mask.c_str()));
        hstore(aTHX_ one, "type", iv_sv(aTHX_ r.type));
        hstore(aTHX_ one, "size", iv_sv(aTHX_ r.size));
        // The flag is normalised to 0 or 1.
        hstore(aTHX_ one, "destr", iv_sv(aTHX_ r.destr ? 1 : 0));
        av_push(skip, ref_to(aTHX_ reinterpret_cast<SV*>(one), false));
    }
    log_msg(core::LOG_STEP, "perl_setup(): @skip done");

    HV* share = fresh_hv(aTHX_ "share");
    for (const core::share_entry& e : rec->shares) {
        AV* members = newAV();
        for (const core::ftn_addr& m : e.members) av_push(members, pv_sv(aTHX_ addr_text(m).c_str()));
        std::string key = addr_text(e.addr);
        // If two share entries have the same address text, the later one replaces the earlier.
        hstore(aTHX_ share, key.c_str(), ref_to(aTHX_ reinterpret_cast<SV*>(members), true));
    }
    log_msg(core::LOG_STEP, "perl_setup(): %%share done");
}

// Carries the interpreter and the target hash through node_foreach's void pointer argument.
struct node_walk {
    PerlInterpreter* perl;
    HV* hv;
};

// Adds one %node entry for a node, keyed by its address text. The local is named my_perl so that
// the aTHX_ macros pick it up.
int perl_setup_node(const core::node_snapshot* node, void* arg)
{
    auto* walk = static_cast<node_walk*>(arg);
    PerlInterpreter* my_perl = walk->perl;
    HV* one = newHV();
    hstore(aTHX_ one, "hosts", pv_sv(aTHX_ node->hosts));
    hstore(aTHX_ one, "pwd", pv_sv(aTHX_ node->pwd));
    hstore(aTHX_ one, "pkt_pwd", pv_sv(aTHX_ node->pkt_pwd));
    hstore(aTHX_ one, "out_pwd", pv_sv(aTHX_ node->out_pwd));
    hstore(aTHX_ one, "ibox", pv_sv(aTHX_ node->ibox));
    hstore(aTHX_ one, "obox", pv_sv(aTHX_ node->obox));
    // Always a one-character string, even when the flavour is NUL, unlike char_sv.
    hstore(aTHX_ one, "obox_flvr", ro(newSVpvn(&node->obox_flvr, 1)));
    const struct {
        const char* key;
        int value;
    } opts[] = {{"NR", node->NR}, {"ND", node->ND}, {"MD", node->MD},
                {"HC", node->HC}, {"IP", node->IP}, {"NP", node->NP}};
    // Each of the six flags is stored only when it is nonzero.
    for (const auto& o : opts)
        if (o.value) hstore(aTHX_ one, o.key, iv_sv(aTHX_ o.value));
    std::string key = addr_text(node->addr);
    hstore(aTHX_ walk->hv, key.c_str(), ref_to(aTHX_ reinterpret_cast<SV*>(one), true));
    return 0;
}

}  // namespace

// The read-only flag is lifted first because the variable may have been made read-only by an
// earlier export; sv_setiv would croak on a read-only scalar otherwise.
void set_iv(pTHX_ const char* name, long long value, bool readonly)
{
    SV* sv = get_sv(name, GV_ADD);
    SvREADONLY_off(sv);
    sv_setiv(sv, static_cast<IV>(value));
    if (readonly) SvREADONLY_on(sv);
}

// A null text sets the variable to undef.
void set_pv(pTHX_ const char* name, const char* text, bool readonly)
{
    SV* sv = get_sv(name, GV_ADD);
    SvREADONLY_off(sv);
    if (text) {
        sv_setpv(sv, text);
    } else {
        sv_setsv(sv, &PL_sv_undef);
    }
    if (readonly) SvREADONLY_on(sv);
}

// The length is given explicitly, so the text may hold NUL bytes.
void set_pvn(pTHX_ const char* name, const char* text, size_t len, bool readonly)
{
    SV* sv = get_sv(name, GV_ADD);
    SvREADONLY_off(sv);
    sv_setpvn(sv, text, len);
    if (readonly) SvREADONLY_on(sv);
}

// Each table row becomes a read-only scalar of its name; for example, $BAD_AUTH is 7.
void perl_set_constants(pTHX)
{
    for (const constant& c : constants) set_iv(aTHX_ c.name, c.value, true);
}

// Exports the whole configuration in a fixed order, with %node last.
void perl_setup(pTHX_ const core::config_record* rec)
{
    log_msg(core::LOG_TRACE, "perl_setup(): perl context %p", static_cast<void*>(my_perl));
    export_config(aTHX_ rec);
    export_domains(aTHX_ rec);
    export_lists(aTHX_ rec);
    // %node is cleared before the walk, so only the current nodes remain.
    node_walk walk{my_perl, fresh_hv(aTHX_ "node")};
    // node_foreach takes a non-const configuration, hence the const_cast.
    core::node_foreach(perl_setup_node, &walk, const_cast<core::config_record*>(rec));
    log_msg(core::LOG_STEP, "perl_setup(): %%node done");
}

// The array becomes read-only once it is filled, but its elements do not. A count of 0 leaves an
// empty, read-only array.
void perl_setup_addr_array(pTHX_ const char* name, const core::ftn_addr* addrs, int count)
{
    AV* av = fresh_av(aTHX_ name);
    for (int i = 0; i < count; ++i) av_push(av, newSVpv(addr_text(addrs[i]).c_str(), 0));
    SvREADONLY_on(reinterpret_cast<SV*>(av));
}

namespace {

// Connection values. $call is 1 for an outgoing call.
void export_level1(pTHX_ const protocol::session_state* s)
{
    set_iv(aTHX_ "call", s->calling() ? 1 : 0, true);
    set_iv(aTHX_ "start", s->start_time, true);
    set_pv(aTHX_ "host", s->host, true);
    set_pv(aTHX_ "ip", s->ip, true);
    set_pv(aTHX_ "our_ip", s->our_ip, true);
    set_iv(aTHX_ "our_port", s->our_port, true);
}

void export_level2(pTHX_ protocol::session_state* s)
{
    // The extended security state wins when it is set; for example, WE_NONSECURE gives 257 where
    // the base state alone would give NONSECURE, which is 1.
    set_iv(aTHX_ "secure", s->state_ext != protocol::SECURE_EXT_NONE ? s->state_ext : s->state, true);
    set_pv(aTHX_ "sysname", s->remote_sysname, true);
    set_pv(aTHX_ "sysop", s->remote_sysop, true);
    set_pv(aTHX_ "location", s->remote_location, true);
    // The traffic goes out once per session (in a call thread on_call has
    // sent the call's), whether or not the script's code names the variables.
    thread_script& t = this_thread();
    // Skipped when a call thread already exported the call's traffic, or when the traffic was
    // already exported for this very session; traffic_session records the session that has been
    // served.
    if (!(s->calling() && t.traffic_from_call) && t.traffic_session != s) {
        int64_t mail = 0, files = 0;
        spool::queue_sizes(s->queue, &mail, &files);
        set_iv(aTHX_ "traf_mail", mail, true);
        set_iv(aTHX_ "traf_file", files, true);
        t.traffic_session = s;
    }
    HV* opt = fresh_hv(aTHX_ "opt");
    hstore(aTHX_ opt, "ND", iv_sv(aTHX_ s->nd));
    hstore(aTHX_ opt, "NR", iv_sv(aTHX_ s->nr));
    hstore(aTHX_ opt, "MD", iv_sv(aTHX_ s->md));
    hstore(aTHX_ opt, "crypt", iv_sv(aTHX_ s->crypt));
    hstore(aTHX_ opt, "GZ", iv_sv(aTHX_ s->remote_gz));
    perl_setup_addr_array(aTHX_ "he", s->fa.data(), s->nfa);
    // Our addresses fall back to the configured ones while the session has none of its own.
    if (!s->me.empty()) {
        perl_setup_addr_array(aTHX_ "me", s->me.data(), s->nme());
    } else {
        perl_setup_addr_array(aTHX_ "me", s->config->addrs.data(), s->config->n_addrs());
    }
    set_iv(aTHX_ "z_send", s->send_coding.method(), true);
    set_iv(aTHX_ "z_recv", s->recv_coding.method(), true);
    // Bandwidth variables exist only when a limit is set.
    if (s->send_limit.limit) set_iv(aTHX_ "bw_send", static_cast<uint32_t>(s->send_limit.limit), true);
    if (s->recv_limit.limit) set_iv(aTHX_ "bw_recv", static_cast<uint32_t>(s->recv_limit.limit), true);
}

// Transfer counters, re-exported on every request for level 3 so that they stay current.
void export_level3(pTHX_ const protocol::session_state* s)
{
    set_iv(aTHX_ "bytes_rcvd", s->bytes_rcvd, true);
    set_iv(aTHX_ "bytes_sent", s->bytes_sent, true);
    set_iv(aTHX_ "files_rcvd", s->files_rcvd, true);
    set_iv(aTHX_ "files_sent", s->files_sent, true);
}

}  // namespace

// The levels are cumulative and are tracked in s->perl_level. Level 1 is exported once and level 2
// once per session, while level 3 is re-exported each time. For example, a first call with 3 runs
// all three exporters; a later call with 2 does nothing, and a later call with 3 refreshes only
// the counters.
void perl_setup_session(pTHX_ protocol::session_state* s, int level)
{
    log_msg(core::LOG_STEP, "perl_setup_session(), perl context %p", static_cast<void*>(my_perl));
    if (s->perl_level <= 0) {
        export_level1(aTHX_ s);
        s->perl_level = 1;
    }
    if (level >= 2 && s->perl_level < 2) {
        export_level2(aTHX_ s);
        s->perl_level = 2;
    }
    if (level >= 3) export_level3(aTHX_ s);
    log_msg(core::LOG_STEP, "perl_setup_session() end");
}

void perl_setup_queue(pTHX_ const protocol::session_state* s)
{
    log_msg(core::LOG_STEP, "perl_setup_queue()");
    AV* av = fresh_av(aTHX_ "queue");
    for (const spool::queue_entry& e : s->queue.entries) {
        HV* one = newHV();
        hstore(aTHX_ one, "file", pv_sv(aTHX_ e.path));
        hstore(aTHX_ one, "size", iv_sv(aTHX_ e.size));
        hstore(aTHX_ one, "time", iv_sv(aTHX_ e.time));
        hstore(aTHX_ one, "sent", iv_sv(aTHX_ e.sent));
        hstore(aTHX_ one, "flvr", char_sv(aTHX_ e.flavour));
        hstore(aTHX_ one, "action", char_sv(aTHX_ e.action));
        hstore(aTHX_ one, "type", char_sv(aTHX_ e.type));
        hstore(aTHX_ one, "addr", pv_sv(aTHX_ addr_text(e.addr).c_str()));
        // Entries and their hashes stay writable, so hooks may edit, add or remove entries;
        // perl_refresh_queue reads them back.
        av_push(av, newRV_noinc(reinterpret_cast<SV*>(one)));
    }
    log_msg(core::LOG_STEP, "perl_setup_queue() end");
}

namespace {

// Returns null for a missing or undef value. SvGETMAGIC fetches tied or magic values before SvOK
// tests them.
SV* field(pTHX_ HV* hv, const char* key)
{
    SV** v = hv_fetch(hv, key, static_cast<I32>(std::strlen(key)), 0);
    if (v == nullptr || *v == nullptr) return nullptr;
    SvGETMAGIC(*v);
    return SvOK(*v) ? *v : nullptr;
}

// An absent value reads as 0.
long long field_iv(pTHX_ HV* hv, const char* key)
{
    SV* v = field(aTHX_ hv, key);
    return v ? static_cast<long long>(SvIV(v)) : 0;
}

// Takes the first character, so an empty string gives NUL; an absent value gives the default.
char field_char(pTHX_ HV* hv, const char* key, char absent)
{
    SV* v = field(aTHX_ hv, key);
    return v ? SvPV_nolen(v)[0] : absent;
}

}  // namespace

// Rebuilds the session queue from @queue. When @queue does not exist (get_av is called without
// GV_ADD), the queue is left unchanged.
void perl_refresh_queue(pTHX_ protocol::session_state* s)
{
    log_msg(core::LOG_STEP, "perl_refresh_queue()");
    AV* av = get_av("queue", 0);
    if (av == nullptr) {
        log_msg(core::LOG_STEP, "perl_refresh_queue(): @queue undefined");
        return;
    }
    spool::queue fresh;
    const core::config_record* cfg = s->config;
    SSize_t last = av_len(av);
    for (SSize_t i = 0; i <= last; ++i) {
        SV** el = av_fetch(av, i, 0);
        // Elements that are not hash references are skipped.
        if (el == nullptr || *el == nullptr || !SvROK(*el) || SvTYPE(SvRV(*el)) != SVt_PVHV) continue;
        HV* hv = reinterpret_cast<HV*>(SvRV(*el));
        SV* file = field(aTHX_ hv, "file");
        // Entries without a file name, or with an empty one, are dropped.
        if (file == nullptr || SvPV_nolen(file)[0] == '\0') continue;
        spool::queue_entry e;
        // All parts start at -1 and stay so when no address can be given.
        e.addr.zone = e.addr.net = e.addr.node = e.addr.point = -1;
        core::copy_bounded(e.path, SvPV_nolen(file), sizeof e.path);
        e.size = field_iv(aTHX_ hv, "size");
        e.time = field_iv(aTHX_ hv, "time");
        e.sent = static_cast<int>(field_iv(aTHX_ hv, "sent"));
        // A missing flavour defaults to 'f'.
        e.flavour = field_char(aTHX_ hv, "flvr", 'f');
        e.action = field_char(aTHX_ hv, "action", 0);
        e.type = field_char(aTHX_ hv, "type", 0);
        SV* addr = field(aTHX_ hv, "addr");
        core::ftn_addr a;
        // A parseable address is completed from the configured addresses and domains. Otherwise
        // the first remote address is used, if there is one.
        if (addr && core::ftnaddr_parse(SvPV_nolen(addr), &a, cfg->domains)) {
            core::ftnaddr_complete(&a, cfg->addrs, cfg->domains);
            e.addr = a;
        } else if (!s->fa.empty()) {
            e.addr = s->fa[0];
        }
        fresh.entries.push_back(e);
    }
    // The whole queue is replaced, so entries a script deleted are gone.
    s->queue = std::move(fresh);
    log_msg(core::LOG_STEP, "perl_refresh_queue() end");
}

}  // namespace mavex::perl
