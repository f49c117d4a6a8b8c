// M_PWD, M_OK and the completion of the handshake.
#include "protocol/handshake/login.h"

#include <cstring>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "protocol/codec/link_crypt.h"
#include "protocol/handshake/address_exchange.h"
#include "protocol/handshake/args.h"
#include "protocol/handshake/cram.h"
#include "protocol/session/frames.h"
#include "protocol/session/hooks.h"
#include "protocol/session/stage.h"
#include "protocol/transfer/spool_link.h"

namespace mavex::protocol {

namespace {

enum judgement { JUDGED_MATCH, JUDGED_MISMATCH };

// Cases c and d of the password judgement: CRAM or plain text.
judgement judge(session_handshake* h, const char* text, bool cram)
{
    bool bang = strcmp(h->password, "!") == 0;
    if (cram && (h->md == 1 || h->challenge)) {
        h->md = 1;
        if (bang) return JUDGED_MATCH;
        std::optional<std::string> expected = cram_response(h->password, h->challenge.get());
        if (!expected) {
            core::log_msg(core::LOG_WARN, "Unable to build Digest");
            return JUDGED_MISMATCH;
        }
        // An invalidated (empty) password never matches, also not a digest
        // keyed with the empty text.
        if (!h->password[0]) return JUDGED_MISMATCH;
        return secret_equal(text, expected->c_str(), true) ? JUDGED_MATCH : JUDGED_MISMATCH;
    }
    if (bang) return JUDGED_MATCH;
    if (!h->password[0]) return JUDGED_MISMATCH;
    return secret_equal(text, h->password, false) ? JUDGED_MATCH : JUDGED_MISMATCH;
}

void settle_crypt_answering(const session_handshake* h, session_codec* c)
{
    if (h->state != SECURE) {
        c->crypt = 0;
    } else if (c->crypt == (CRYPT_WE | CRYPT_REMOTE)) {
        if (h->md == 0) {
            c->crypt = 0;
            core::log_msg(core::LOG_INFO, "Crypt allowed only with MD5 authorization");
        } else if (strcmp(h->password, "!") == 0) {
            c->crypt = 0;
            core::log_msg(core::LOG_NOTE, "Crypt allowed only with password authentication");
        }
    }
}

void settle_nd_nr_answering(session_handshake* h)
{
    if ((h->nd & ND_WE_IN_ND_MODE) && !(h->nd & ND_REMOTE_NDA))
        h->nd |= ND_REMOTE_IN_ND_MODE;
    else if (!(h->nd & (ND_WE_IN_ND_MODE | ND_REMOTE_NDA)))
        h->nd &= ~ND_REMOTE_IN_ND_MODE;
    if (h->remote_nr_bug && (h->nr & NR_OFFER)) {
        h->nr |= NR_ON;
        core::log_msg(core::LOG_DEBUG, "Turn on NR-mode with this link (remote has buggy NR)");
    }
}

void send_reply(session_state* s)
{
    std::string opt = "OPT EXTCMD";
    if (s->nr & NR_OFFER) opt += " NR";
    if (s->nd & ND_REMOTE_IN_ND_MODE) opt += " ND";
    if (bool(s->nd & ND_WE_IN_ND_MODE) != bool(s->nd & ND_REMOTE_IN_ND_MODE)) opt += " NDA";
    if (s->crypt == (CRYPT_WE | CRYPT_REMOTE)) opt += " CRYPT";
    if (s->our_gz) opt += " GZ";
    msg_put(s, M_NUL, opt.c_str(), nullptr);
    msg_put(s, M_OK, s->state == SECURE ? "secure" : "non-secure", nullptr);
}

// 0 when the password ends the session (the reason is queued).
int judge_password(session_state* s, const char* text, core::config_record* cfg)
{
    bool has_pwd = strcmp(s->password, "-") != 0;
    bool cram = core::text_nicmp(text, "CRAM-", 5) == 0;
    if (!has_pwd && !cram) {
        send_traffic(s, cfg);
        s->state = NONSECURE;
        if (strcmp(text, "-") != 0) core::log_msg(core::LOG_ERROR, "unexpected password from the remote");
        return 1;
    }
    if (s->md == 1 && !cram) {
        msg_put(s, M_ERR, "You must support MD5", nullptr);
        core::log_msg(core::LOG_ERROR, "Caller does not support MD5");
        return 0;
    }
    judgement j = judge(s, text, cram);
    if (!has_pwd) {
        s->state = NONSECURE;
        if (j == JUDGED_MISMATCH) {
            core::log_msg(core::LOG_ERROR, "unexpected password digest from the remote");
            s->state_ext = WE_NONSECURE;
        }
        send_traffic(s, cfg);
        return 1;
    }
    if (j == JUDGED_MISMATCH) {
        msg_put(s, M_ERR, "Bad password", nullptr);
        std::string who = s->nfa > 0 ? core::ftnaddr_text(s->fa[0]) : std::string("?");
        core::log_msg(core::LOG_ERROR, "`%s': incorrect password", who.c_str());
        return 0;
    }
    s->state = SECURE;
    send_traffic(s, cfg);
    return 1;
}

void choose_inbound(const session_handshake* h, session_transfer* t, core::config_record* cfg)
{
    std::optional<core::node_snapshot> first;
    if (h->nfa > 0) first = core::node_read(h->fa[0], cfg);
    if (first && first->ibox)
        t->inbound = first->ibox;
    else
        t->inbound = h->protects_received() ? cfg->inbound : cfg->inbound_nonsecure;
}

void stay_clear(const session_handshake* h, session_codec* c)
{
    c->crypt = 0;
    c->crypt_doubt = h->calling() && c->reply_crypt;
}

// CRYPT comes on only when both sides offered it (for the caller, the
// answerer's option reply counts), for a password-protected session with a
// real password and an `md` other than 0; else the session stays in clear.
// An answerer that offers CRYPT in every reply sends in clear when its
// caller stays clear; one that enciphers all the same is caught by the
// reader at its first frame (crypt_doubt).
void settle_crypt(session_state* s)
{
    bool both =
        s->calling() ? (s->crypt & CRYPT_WE) && s->reply_crypt : s->crypt == (CRYPT_WE | CRYPT_REMOTE);
    if (s->state != SECURE || !both) {
        // The answering side settled its own CRYPT checks before its reply.
        stay_clear(s, s);
        return;
    }
    if (s->md == 0) {
        core::log_msg(core::LOG_NOTE, "Crypt allowed only with MD5 authentication");
        stay_clear(s, s);
        return;
    }
    if (strcmp(s->password, "!") == 0) {
        core::log_msg(core::LOG_NOTE, "Crypt allowed only with password authentication");
        stay_clear(s, s);
        return;
    }
    const char* pwd = s->password;
    if (s->calling()) {
        const char* out = s->called_node->out_pwd;
        pwd = out ? out : "-";
    }
    core::log_msg(core::LOG_NOTE, "session in CRYPT mode");
    start_crypt(s, pwd);
}

}  // namespace

int handle_m_pwd(session_state* s, char* text, int, core::config_record* cfg)
{
    if (s->calling()) {
        core::log_msg(core::LOG_ERROR, "unexpected password from the remote on outgoing call");
        return 1;
    }
    if (s->state != AUTH_PENDING) {
        core::log_msg(core::LOG_WARN, "Double M_PWD from remote! Ignored.");
        msg_put(s, M_NUL, "MSG Warning: double of password is received (M_PWD more one)!", nullptr);
        return 1;
    }
    if (!judge_password(s, text, cfg)) return 0;
    settle_crypt_answering(s, s);
    settle_nd_nr_answering(s);
    send_reply(s);
    return complete_login(s, cfg);
}

int handle_m_ok(session_state* s, char* text, int, core::config_record* cfg)
{
    if (!s->calling()) return 0;
    const char* out = s->called_node->out_pwd;
    s->state = (!out || strcmp(out, "-") == 0) ? NONSECURE : SECURE;
    for (const std::string& w : arg_words(text))
        if (s->state == SECURE && w == "non-secure") {
            s->crypt = 0;
            core::log_msg(core::LOG_ERROR, "Warning: remote set UNSECURE session");
            s->state_ext = REMOTE_NONSECURE;
        }
    if (s->nd == ND_WE_IN_ND_MODE || s->nd == ND_REMOTE_IN_ND_MODE) s->nd = 0;
    return complete_login(s, cfg);
}

int complete_login(session_state* s, core::config_record* cfg)
{
    enter_phase(s, session_phase::transfer);
    choose_inbound(s, s, cfg);
    // Files the remote's addresses sent in an earlier session, confirmed
    // but not moved yet, go before any file of this session.
    finish_confirmed_files(s);
    bool no_queue = s->remote_skipped || (!s->calling() && s->state != SECURE && cfg->send_if_pwd);
    if (!no_queue) {
        if (s->queue.empty()) build_queue(s, s, s->config);
        sort_queue(s, s);
    }
    s->msgs_in_batch = 0;
    // A session the answerer called "non-secure" gets no line here, as an
    // unprotected one: its "remote set UNSECURE" warning says why.
    if (s->protects_received())
        core::log_msg(core::LOG_WARN, "pwd protected session (%s)", s->md == 1 ? "MD5" : "plain text");
    if (s->nd & ND_WE_IN_ND_MODE) {
        s->nr |= NR_ON;
        core::log_msg(core::LOG_NOTE, "we are in ND mode");
    }
    if (s->nd & ND_REMOTE_IN_ND_MODE)
        core::log_msg(core::LOG_NOTE, "remote is in ND mode");
    else if (s->nr == NR_ON)
        core::log_msg(core::LOG_NOTE, "we are in NR mode");
    settle_crypt(s);
    if (handshake_refused(s, session_hooks_in_force().after_handshake, "after_handshake")) return 0;
    return 1;
}

}  // namespace mavex::protocol
