// M_ADR: the remote's addresses, busy flags, IP check and password choice.
#include "protocol/handshake/address_exchange.h"

#include <cstring>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "platform/errors.h"
#include "protocol/handshake/args.h"
#include "protocol/handshake/cram.h"
#include "protocol/handshake/greeting.h"
#include "protocol/handshake/ip_check.h"
#include "protocol/session/frames.h"
#include "protocol/session/hooks.h"
#include "protocol/transfer/spool_link.h"

namespace mavex::protocol {

namespace {

// The most addresses one session takes from the remote's list: each may
// hold a busy flag, and a peer must not be able to take them by the
// thousand.
constexpr size_t MAX_REMOTE_ADDRS = 128;

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool complete_with_domain(const core::ftn_addr& a)
{
    return a.zone >= 0 && a.net >= 0 && a.node >= 0 && a.point >= 0 && a.domain[0];
}

// What one run of the handler collects besides the session fields.
struct adr_run {
    // Set only on a calling session, when an address that got its flag equals the called node's
    // address; check_outcome refuses the session without it.
    bool found_called = false;
    // A later address that matches or needs no check overwrites -1, so only a failure that nothing
    // after it cleared reaches check_outcome.
    int ipstate = 0;  // 0 undecided, 1 no check needed, 2 matched, -1 failed
    // ND and NR bits are gathered twice, once from nodes with a password and once from nodes
    // without; finish_answering picks one pair by whether the session ends up protected.
    int nd_secure = 0, nr_secure = 0, nd_plain = 0, nr_plain = 0;
    // Set when any listed node has a limit of 0; settle_limit then clears that direction's limits
    // whatever else was folded.
    bool send_unlimited = false, recv_unlimited = false;
};

// TAKEN keeps the address, DROPPED skips it while the session goes on, and END_SESSION makes
// handle_m_adr return 0 at once.
enum word_result { WORD_TAKEN, WORD_DROPPED, WORD_END_SESSION };

// A node's limit of NODE_RATE_UNSET (-100) means none was given.
void fold_limit(rate_limiter& l, int limit, bool& unlimited)
{
    // The smallest limit of each kind wins: cps limits 5000 then 3000 leave session_cps 3000, and
    // -30 then -20 leave session_pct 20.
    if (limit == core::NODE_RATE_UNSET) return;
    if (limit == 0) {
        unlimited = true;
    } else if (limit < 0) {
        if (l.session_pct == 0 || -limit < l.session_pct) l.session_pct = -limit;
    } else if (l.session_cps == 0 || limit < l.session_cps) {
        l.session_cps = limit;
    }
}

void fold_nd_nr(adr_run& run, const core::node_config* node)
{
    // A node counts as secure when its password is anything but "-".
    bool secure = strcmp(node->pwd, "-") != 0;
    int& nd = secure ? run.nd_secure : run.nd_plain;
    int& nr = secure ? run.nr_secure : run.nr_plain;
    // ND mode also implies the NR offer.
    if (node->ND) {
        nd |= ND_REMOTE_IN_ND_MODE;
        nr |= NR_OFFER;
    } else if (node->NR) {
        nr |= NR_OFFER;
    }
}

// The IP check of one address: WORD_TAKEN when it may stay.
word_result check_ip(session_state* s, const core::node_config* node, const char* addr_text,
                     core::config_record* cfg, adr_run& run)
{
    // There is no check for IP_NOCHECK nodes, nor on a call made through a pipe, a proxy or a
    // socks server.
    bool skip =
        node->IP == core::IP_NOCHECK || (s->calling() && (node->pipe || cfg->proxy[0] || cfg->socks[0]));
    if (skip) {
        run.ipstate = 1;
        return WORD_TAKEN;
    }
    // A session with no peer address is checked as the empty string.
    ip_check_result r = peer_matches_hosts(s->ip ? s->ip : "", node, cfg);
    if (r.matched) {
        run.ipstate = 2;
        return WORD_TAKEN;
    }
    // Under IP_CHECK an address that did not match stays, unless its lookup gave a negative
    // result.
    if (r.lookup_result >= 0 && node->IP == core::IP_CHECK) return WORD_TAKEN;
    // On an answering session, a mismatch for a node with a password ends the session; for other
    // nodes only the address is dropped.
    if (!s->calling() && strcmp(node->pwd, "-") != 0) {
        core::log_msg(
            core::LOG_ERROR,
            r.lookup_result != 0 ? "addr: %s (not from allowed remote address)" : "addr: %s (unresolvable)",
            addr_text);
        msg_put(s, M_ERR, "Bad source IP", nullptr);
        return WORD_END_SESSION;
    }
    if (run.ipstate == 0) run.ipstate = -1;
    core::log_msg(
        core::LOG_WARN,
        r.lookup_result != 0 ? "Addr %s dropped - not from allowed IP" : "Addr %s dropped - unresolvable IP",
        addr_text);
    return WORD_DROPPED;
}

// The password step of one address: WORD_TAKEN when it may stay.
word_result check_password(session_handshake* h, const core::node_config* node, const core::ftn_addr& addr,
                           const char* addr_text)
{
    // An empty session password means an earlier address cleared it; from then on, addresses pass
    // this step unchecked.
    if (!h->password[0]) return WORD_TAKEN;
    // The password to compare is the node's out password when we call and its own password when it
    // calls us.
    const char* theirs = h->calling() ? node->out_pwd : node->pwd;
    if (!theirs || strcmp(theirs, "-") == 0) return WORD_TAKEN;
    // "!" disables password authentication for the node, unless this is the session's forced
    // address.
    if (strcmp(theirs, "!") == 0 && !(h->forced_addr && *h->forced_addr == addr)) {
        core::log_msg(core::LOG_ERROR, "Password authentication disabled for node %s", addr_text);
        h->password[0] = '\0';
        return WORD_DROPPED;
    }
    // While the session has no real password yet ("-" or "!"), the first passworded node's
    // password is adopted along with its MD flags.
    if (strcmp(h->password, "-") == 0 || strcmp(h->password, "!") == 0) {
        core::copy_bounded(h->password, theirs, sizeof h->password);
        h->md |= node->MD;
        return WORD_TAKEN;
    }
    if (strcmp(h->password, theirs) == 0 || strcmp(theirs, "!") == 0) {
        h->md |= node->MD;
        return WORD_TAKEN;
    }
    // When calling, only this address is dropped; when answering, the session password is also
    // cleared, so the session goes on unprotected.
    if (h->calling()) {
        core::log_msg(core::LOG_WARN, "inconsistent pwd settings for this node, aka %s dropped", addr_text);
    } else {
        core::log_msg(core::LOG_WARN, "addr: %s", addr_text);
        core::log_msg(core::LOG_ERROR, "inconsistent pwd settings for this node");
        h->password[0] = '\0';
    }
    return WORD_DROPPED;
}

// Takes the session flag of one address and files it in fa.
word_result take_flag(session_state* s, const core::node_config* node, const core::ftn_addr& addr,
                      const char* addr_text, core::config_record* cfg, adr_run& run)
{
    // Set when the flag could not be taken for lack of resources rather than because the address
    // is busy.
    int shortage = 0;
    if (take_session_flag(addr, cfg, &shortage)) {
        core::log_msg(core::LOG_WARN, "addr: %s", addr_text);
        // Flagged addresses are inserted before position nfa, so fa[0..nfa) are always the usable
        // ones and refused addresses follow them.
        s->fa.insert(s->fa.begin() + s->nfa, addr);
        s->nfa++;
        s->nallfa++;
        if (s->calling() && addr == s->called_node->addr) run.found_called = true;
        // Rate limits are folded only from listed nodes.
        if (node && node->listed) {
            fold_limit(s->send_limit, node->bw_send, run.send_unlimited);
            fold_limit(s->recv_limit, node->bw_recv, run.recv_unlimited);
        }
        if (node && !s->calling()) fold_nd_nr(run, node);
        return WORD_TAKEN;
    }
    if (shortage != 0) {
        // Not busy: the process ran out of descriptors. The remote is told
        // so, as the operator is, and may call again later.
        const std::string why = platform::error_text(shortage);
        core::log_msg(core::LOG_ERROR, "cannot take the session flag of %s: %s, drop the session", addr_text,
                      why.c_str());
        msg_putf(s, M_BSY, "Out of file descriptors (%s), try again later", why.c_str());
        return WORD_END_SESSION;
    }
    core::log_msg(core::LOG_WARN, "addr: %s (n/a or busy)", addr_text);
    // A busy address of an unknown node, of a node without a password, or on any calling session
    // is recorded past nfa and the session goes on.
    if (!node || strcmp(node->pwd, "-") == 0 || s->calling()) {
        s->fa.push_back(addr);
        s->nallfa++;
        if (node && !s->calling()) fold_nd_nr(run, node);
        return WORD_DROPPED;
    }
    // Kept as not usable (no flag of ours), so that the session's result
    // line names the address that was refused.
    s->fa.push_back(addr);
    s->nallfa++;
    core::log_msg(core::LOG_ERROR, "Secure AKA %s busy, drop the session", addr_text);
    msg_putf(s, M_BSY, "Secure AKA %s busy", addr_text);
    return WORD_END_SESSION;
}

word_result take_address(session_state* s, const std::string& word, const std::string& whole,
                         core::config_record* cfg, adr_run& run)
{
    core::ftn_addr addr;
    // Every part of the address must be present; a bad word ends the session, and the whole list
    // is logged.
    if (!core::ftnaddr_parse(word.c_str(), &addr, cfg->domains) || addr.zone < 0 || addr.net < 0 ||
        addr.node < 0 || addr.point < 0) {
        msg_put(s, M_ERR, "Bad address", nullptr);
        core::log_msg(core::LOG_ERROR, "remote passed bad address: `%s'", log_safe(whole.c_str()).c_str());
        return WORD_END_SESSION;
    }
    // An address with no domain gets the one configured for its zone.
    if (!addr.domain[0])
        core::copy_bounded(addr.domain, core::domain_name_by_zone(addr.zone, cfg->addrs, cfg->domains),
                           sizeof addr.domain);
    std::string text = core::ftnaddr_text(addr);
    // An address with no node record skips both the IP and the password steps and goes straight to
    // its flag.
    const std::optional<core::node_snapshot> node = core::node_read(addr, cfg);
    if (node) {
        word_result r = check_ip(s, &*node, text.c_str(), cfg, run);
        if (r != WORD_TAKEN) return r;
        s->listed |= node->listed;
        r = check_password(s, &*node, addr, text.c_str());
        if (r != WORD_TAKEN) return r;
    }
    return take_flag(s, node ? &*node : nullptr, addr, text.c_str(), cfg, run);
}

void log_session_limit(const char* dir, const rate_limiter& l)
{
    // A cps limit of 0 is logged as "-".
    std::string cps = l.session_cps ? std::to_string(l.session_cps) : "-";
    core::log_msg(core::LOG_TRACE, "Session %s rate limit is %s cps or %d%%", dir, cps.c_str(),
                  int(l.session_pct));
}

// The order of precedence is: unlimited clears both limits, then any limit folded from the
// remote's nodes stays, and only then is the default node's limit used (for example, -50 gives
// 50%, 4000 gives 4000 cps).
void settle_limit(rate_limiter& l, bool unlimited, int defnode_limit, bool has_defnode, const char* dir)
{
    if (unlimited) {
        l.session_cps = 0;
        l.session_pct = 0;
    } else if (l.session_cps || l.session_pct) {
        log_session_limit(dir, l);
    } else if (has_defnode && defnode_limit != core::NODE_RATE_UNSET) {
        if (defnode_limit < 0) {
            l.session_pct = -defnode_limit;
            log_session_limit(dir, l);
        } else if (defnode_limit > 0) {
            l.session_cps = defnode_limit;
            log_session_limit(dir, l);
        }
    }
}

void settle_limits(session_link* link, core::config_record* cfg, const adr_run& run)
{
    std::optional<core::node_snapshot> def;
    // The default node is read only when one is configured; otherwise no fallback applies.
    if (cfg->defnode_present) def = core::node_read(core::defnode_addr(), cfg);
    settle_limit(link->send_limit, run.send_unlimited, def ? def->bw_send : 0, def.has_value(), "send");
    settle_limit(link->recv_limit, run.recv_unlimited, def ? def->bw_recv : 0, def.has_value(), "recv");
}

// Answers the remote's CRAM challenge when there is one and marks the session as MD; otherwise the
// password goes plain, except that a node with MD 1 ends the session unless -no_md5 is set.
int send_password(session_state* s)
{
    const char* pwd = s->called_node->out_pwd ? s->called_node->out_pwd : "-";
    if (s->challenge) {
        std::optional<std::string> answer = cram_response(pwd, s->challenge.get());
        if (!answer) {
            core::log_msg(core::LOG_WARN, "Unable to build MD5 digest");
            note_failed_call(s, "Unable to build MD5 digest", BAD_AUTH);
            return 0;
        }
        msg_put(s, M_PWD, answer->c_str(), nullptr);
        s->md = 1;
        return 1;
    }
    if (s->called_node->MD == 1 && !core::opts().no_md5) {
        core::log_msg(core::LOG_WARN, "CRAM-MD5 is not supported by remote");
        msg_put(s, M_ERR, "You must support CRAM authentication", nullptr);
        note_failed_call(s, "CRAM-MD5 is not supported by remote", BAD_AUTH);
        return 0;
    }
    msg_put(s, M_PWD, pwd, nullptr);
    return 1;
}

// The on_handshake hook may refuse here, after all addresses are known, and a delayed M_ADR of
// ours goes out only now.
int finish_answering(session_state* s, core::config_record* cfg, const adr_run& run)
{
    if (handshake_refused(s, session_hooks_in_force().on_handshake, "on_handshake")) return 0;
    if (s->delay_adr) send_ADR(s, cfg);
    bool protected_session = s->password[0] && strcmp(s->password, "-") != 0;
    s->nd |= protected_session ? run.nd_secure : run.nd_plain;
    s->nr |= protected_session ? run.nr_secure : run.nr_plain;
    return 1;
}

// The checks run in this order: no usable address, then the called node missing from the list,
// then a failed IP check; each queues or notes its reason and returns 0.
int check_outcome(session_state* s, const adr_run& run)
{
    if (s->nfa == 0) {
        core::log_msg(core::LOG_ERROR, "no AKAs in common domains or all AKAs are busy");
        msg_put(s, M_BSY, "No AKAs in common domains or all AKAs are busy", nullptr);
        return 0;
    }
    if (s->calling() && !run.found_called) {
        core::log_msg(core::LOG_ERROR, "called %s, but remote has no such AKA",
                      core::ftnaddr_text(s->called_node->addr).c_str());
        note_failed_call(s, "Remote has no needed AKA", BAD_AKA);
        return 0;
    }
    if (run.ipstate < 0) {
        core::log_msg(core::LOG_ERROR, "Remote IP check failed");
        msg_put(s, M_ERR, "Bad remote IP", nullptr);
        return 0;
    }
    if (run.ipstate == 2)
        core::log_msg(core::LOG_INFO, "Remote IP matched");
    else if (!s->calling())
        core::log_msg(core::LOG_DEBUG, "Remote IP not checked");
    return 1;
}

}  // namespace

// Edits text in place, blanking any word that is itself a shared address, and returns the edited
// text with the shared address of each member appended. For example, "2:5020/1" listed as a member
// of share 2:5020/999 yields "2:5020/1 2:5020/999". Words without a domain are left alone.
std::string share_expand(char* text, const core::config_record* cfg)
{
    std::string added;
    for (char* p = text; *p;) {
        while (is_separator(*p)) ++p;
        if (!*p) break;
        char* start = p;
        while (*p && !is_separator(*p)) ++p;
        std::string word(start, p);
        core::ftn_addr a;
        if (!core::ftnaddr_parse(word.c_str(), &a, cfg->domains) || !complete_with_domain(a)) continue;
        for (const core::share_entry& e : cfg->shares) {
            if (a == e.addr) {
                core::log_msg(core::LOG_ERROR, "shared aka `%s' used by node %s",
                              core::ftnaddr_text(e.addr).c_str(), log_safe(text).c_str());
                // Blank this word where it stands, never a matching
                // substring of another address.
                memset(start, ' ', size_t(p - start));
                // A blanked word is not checked against the remaining shares.
                break;
            }
            // A member match leaves only the inner loop, so one word may add the addresses of
            // several shares.
            for (const core::ftn_addr& m : e.members)
                if (a == m) {
                    std::string shared = core::ftnaddr_text(e.addr);
                    added += " " + shared;
                    core::log_msg(core::LOG_WARN, "shared aka %s is added", shared.c_str());
                    break;
                }
        }
    }
    return std::string(text) + added;
}

int handle_m_adr(session_state* s, char* text, int, core::config_record* cfg)
{
    // Without configured shares the list is taken as the remote sent it.
    std::string list = cfg->shares.empty() ? std::string(text) : share_expand(text, cfg);
    std::vector<std::string> words = arg_words(list.c_str());
    if (words.empty()) {
        core::log_msg(core::LOG_ERROR, "all akas was removed as shared");
        return 0;
    }
    // Only the first MAX_REMOTE_ADDRS words are kept; the rest are never parsed.
    if (words.size() > MAX_REMOTE_ADDRS) {
        core::log_msg(core::LOG_WARN, "remote presented %zu addresses, %zu dropped (at most %zu are taken)",
                      words.size(), words.size() - MAX_REMOTE_ADDRS, MAX_REMOTE_ADDRS);
        words.resize(MAX_REMOTE_ADDRS);
    }
    // On a call, the session password starts as the called node's out password ("-" when none),
    // and check_password compares against it.
    if (s->calling()) {
        const char* out = s->called_node->out_pwd;
        core::copy_bounded(s->password, out ? out : "-", sizeof s->password);
    }
    adr_run run;
    // The first word that ends the session stops the loop; words already taken keep their flags.
    for (const std::string& w : words)
        if (take_address(s, w, list, cfg, run) == WORD_END_SESSION) return 0;
    if (!check_outcome(s, run)) return 0;
    if (!s->calling() && !finish_answering(s, cfg, run)) return 0;
    // Limits are settled on both kinds of session; only a calling session then sends its traffic
    // figures and its password.
    settle_limits(s, cfg, run);
    if (!s->calling()) return 1;
    send_traffic(s, cfg);
    return send_password(s);
}

void send_traffic(session_state* s, core::config_record* cfg)
{
    // With send_if_pwd set, an answering session that is not SECURE announces nothing.
    if (cfg->send_if_pwd && s->state != SECURE && !s->calling()) return;
    if (s->remote_skipped || !cfg->prescan) return;
    build_queue(s, s, s->config);
    traffic_totals t = queue_traffic(s);
    msg_putf(s, M_NUL, "TRF %llu %llu", (unsigned long long)t.netmail, (unsigned long long)t.files);
    // Remotes at version 1.00 or below get one "FREQ" line per request: 1.0 gives 100 and gets
    // them, 1.1 gives 101 and does not.
    if (s->remote_major * 100 + s->remote_minor <= 100)
        for (int i = 0; i < t.requests; ++i) msg_put(s, M_NUL, "FREQ", nullptr);
}

}  // namespace mavex::protocol
