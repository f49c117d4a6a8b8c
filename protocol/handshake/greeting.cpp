// The greeting of a session and the M_ADR we send.
#include "protocol/handshake/greeting.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "protocol/handshake/cram.h"
#include "protocol/session/frames.h"
#include "protocol/session/hooks.h"

namespace mavex::protocol {

// Shared across threads; send_greeting refuses an answered session with M_BSY when the count is
// above cfg->maxservers.
std::atomic<int> servers_running{0};

namespace {

constexpr const char* too_many_servers = "Too many servers";

constexpr const char* week_days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void send_challenge(session_state* s)
{
    // On failure s->challenge stays null and no CRAM option is sent.
    s->challenge = cram_challenge(nullptr);
    if (!s->challenge) return;
    // 144 bytes fit "CRAM-MD5-" (9), up to 128 hex digits and the terminator.
    char text[16 + 2 * cram_max_bytes];
    cram_challenge_text(text, sizeof text, s->challenge[0], s->challenge.get() + 1);
    msg_putf(s, M_NUL, "OPT %s", text);
}

// The M_NUL texts that tell who we are, as msg_putf would cut them.
std::vector<std::string> identity_lines(const core::config_record* cfg)
{
    char when[60];
    time_text(when, sizeof when, core::current_time(), cfg->tzoff);
    std::vector<std::string> lines;
    auto add = [&lines](const char* key, const char* value) {
        char text[MSG_PUTF_SIZE];
        snprintf(text, sizeof text, "%s %s", key, value);
        lines.emplace_back(text);
    };
    add("SYS", cfg->sysname);
    add("ZYZ", cfg->sysop);
    add("LOC", cfg->location);
    add("NDL", cfg->nodeinfo);
    add("TIME", when);
    char version[64];
    snprintf(version, sizeof version, "mavex-zq/1.1a-117%s binkp/1.1", core::os_name_suffix());
    add("VER", version);
    return lines;
}

void send_identity(session_state* s, const core::config_record* cfg)
{
    for (const std::string& line : identity_lines(cfg)) msg_put(s, M_NUL, line.c_str(), nullptr);
}

void append_command(std::string* out, int cmd, const std::string& text)
{
    // The length counts the command byte plus the text; the first byte carries the high bit and
    // the top seven length bits. For "Too many servers" (16 characters), len = 17 gives 0x80,
    // 0x11, then the command byte.
    const size_t len = text.size() + 1;
    *out += char(0x80 | ((len >> 8) & 0x7F));
    *out += char(len & 0xFF);
    *out += char(cmd);
    *out += text;
}

void send_options(session_state* s)
{
    // The optional words follow the session's NR, ND, CRYPT and GZ state as set before the
    // greeting.
    std::string opt = "OPT NDA EXTCMD";
    if (s->nr & NR_OFFER) opt += " NR";
    if (s->nd & ND_REMOTE_IN_ND_MODE) opt += " ND";
    if (s->crypt & CRYPT_WE) opt += " CRYPT";
    if (s->our_gz) opt += " GZ";
    msg_put(s, M_NUL, opt.c_str(), nullptr);
}

bool rule_applies(const session_handshake* h, const core::aka_rule& rule)
{
    bool match;
    // When calling, the mask is matched against the node we call; when answering, against the
    // first nfa of the remote's addresses.
    if (h->calling())
        match = core::ftnaddr_list_match(rule.mask.c_str(), std::span(&h->called_node->addr, 1)) == 0;
    else
        match = core::ftnaddr_list_match(rule.mask.c_str(), std::span(h->fa.data(), size_t(h->nfa))) == 0;
    return (rule.kind & core::AKA_NEGATED) ? !match : match;
}

}  // namespace

void time_text(char* buf, size_t size, core::time64 t, long tzoff)
{
    // Shifting t by the offset and formatting it as UTC gives local time; off = -90 prints "-0130"
    // (mag 90 gives 1 and 30).
    int off = core::tz_offset_minutes(t, tzoff);
    std::tm tm{};
    core::to_utc_tm(t + core::time64(off) * 60, &tm);
    int mag = off < 0 ? -off : off;
    // The % 7 and % 12 keep the name tables in range.
    snprintf(buf, size, "%s, %2d %s %d %02d:%02d:%02d %c%02d%02d", week_days[tm.tm_wday % 7], tm.tm_mday,
             months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+',
             mag / 60, mag % 60);
}

void send_ADR(session_state* s, core::config_record* cfg)
{
    core::log_msg(core::LOG_TRACE, "send_ADR(): got %d remote addresses", s->nfa);
    // s->me is filled from the configuration only while empty, so a later call keeps earlier
    // hiding and presenting.
    if (s->me.empty()) s->me = cfg->addrs;
    for (const core::aka_rule& rule : cfg->aka_rules) {
        if (!rule_applies(s, rule)) continue;
        std::string text = core::ftnaddr_text(rule.addr);
        if (rule.kind & core::AKA_HIDE) {
            // std::remove moves every copy of the address to the end; one "hiding aka" line is
            // logged per copy.
            auto hidden = std::remove(s->me.begin(), s->me.end(), rule.addr);
            for (auto it = hidden; it != s->me.end(); ++it)
                core::log_msg(core::LOG_NOTE, "hiding aka %s", text.c_str());
            s->me.erase(hidden, s->me.end());
        } else if (std::find(s->me.begin(), s->me.end(), rule.addr) == s->me.end()) {
            s->me.push_back(rule.addr);
            core::log_msg(core::LOG_NOTE, "presenting aka %s", text.c_str());
        }
    }
    std::string list;
    // Each address gets a leading space, so the M_ADR text starts with a blank.
    for (const core::ftn_addr& a : s->me) {
        list += ' ';
        list += core::ftnaddr_text(a);
    }
    msg_put(s, M_ADR, list.c_str(), nullptr);
}

std::string busy_refusal(const core::config_record* cfg)
{
    std::string frames;
    // The identity lines and M_BSY are built as raw frame bytes instead of being queued on a
    // session.
    for (const std::string& line : identity_lines(cfg)) append_command(&frames, M_NUL, line);
    append_command(&frames, M_BSY, too_many_servers);
    return frames;
}

int send_greeting(session_state* s, core::config_record* cfg)
{
    // Only the answering side offers a challenge, and it goes first, ahead of the identity lines.
    if (!s->calling() && !core::opts().no_md5) send_challenge(s);
    send_identity(s, cfg);
    if (s->calling()) {
        // A refusal from the on_handshake hook ends the calling session before any M_ADR is sent.
        if (handshake_refused(s, session_hooks_in_force().on_handshake, "on_handshake")) return 0;
        send_ADR(s, cfg);
        send_options(s);
        return 1;
    }
    // With delay_adr set, the answering side holds its M_ADR back here.
    if (!s->delay_adr) send_ADR(s, cfg);
    // The test is strict: with maxservers 3, four running servers refuse. The identity lines, and
    // M_ADR unless delay_adr holds it back, are already queued ahead of M_BSY.
    if (servers_running > cfg->maxservers) {
        core::log_msg(core::LOG_ERROR, "too many servers");
        msg_put(s, M_BSY, too_many_servers, nullptr);
        return 0;
    }
    return 1;
}

}  // namespace mavex::protocol
