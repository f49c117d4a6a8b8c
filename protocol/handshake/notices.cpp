// M_NUL, M_ERR and M_BSY.
#include "protocol/handshake/notices.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "protocol/handshake/args.h"
#include "protocol/session/frames.h"
#include "protocol/transfer/spool_link.h"

namespace mavex::protocol {

namespace {

// Plain prefix test; an empty prefix matches any text.
bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Versions of our own program whose NR mode was broken.
bool has_nr_bug(const char* t)
{
    static const char* const prefixes[] = {"VER mavex/0.9/", "VER mavex/0.9.1/", "VER mavex/0.9.2/",
                                           "VER mavex/0.9.3/", "VER mavex/0.9.4/"};
    for (const char* p : prefixes)
        if (starts_with(t, p)) return true;
    const char* base = "VER mavex/0.9.3";
    size_t n = strlen(base);
    // This also matches the base version followed by one letter and a '/'. When the text ends
    // right after the base, isalpha sees the NUL and fails, so t[n+1] is not read.
    return starts_with(t, base) && isalpha(static_cast<unsigned char>(t[n])) && t[n + 1] == '/';
}

void take_version(session_handshake* h, const char* t)
{
    // The text needs "binkp/" and some '.' after it; otherwise nothing is recorded and the NR-bug
    // check is skipped too. For example, "binkp/1.1" gives major 1 and minor 1 through atoi.
    const char* binkp = strstr(t, "binkp/");
    const char* dot = binkp ? strchr(binkp + 6, '.') : nullptr;
    if (!dot) return;
    h->remote_major = atoi(binkp + 6);
    h->remote_minor = atoi(dot + 1);
    core::log_msg(core::LOG_DETAIL, "remote uses binkp v.%i.%i", h->remote_major, h->remote_minor);
    if (has_nr_bug(t)) {
        h->remote_nr_bug = 1;
        core::log_msg(core::LOG_DEBUG, "remote has NR bug, use workaround");
    }
}

void take_traffic(const char* rest)
{
    // At least two words are needed, the mail size and then the file size; they are logged as
    // received, without checking that they are numbers.
    std::vector<std::string> w = arg_words(rest);
    if (w.size() >= 2)
        core::log_msg(core::LOG_WARN, "Remote has %sb of mail and %sb of files for us", w[0].c_str(),
                      w[1].c_str());
}

void take_challenge(session_handshake* h, const char* word)
{
    // No challenge is kept when MD5 is switched off by option, when there is no called node, or
    // when that node's MD setting is -1. The password judgement at login takes the CRAM path only
    // when challenge is set or md is 1.
    if (core::opts().no_md5 || !h->called_node || h->called_node->MD == -1) return;
    core::log_msg(core::LOG_WARN, "Remote requests MD mode");
    h->challenge = cram_challenge(word);
}

void take_options(session_handshake* h, session_codec* codecs, const char* rest)
{
    // The caller follows the answerer's reply, its last option line before
    // M_OK: a CRYPT word in an earlier line does not switch the cipher on.
    if (h->calling()) codecs->reply_crypt = 0;
    // Words are matched exactly and case-sensitively; unknown words are ignored, and a repeated
    // word only sets the same bit again.
    for (const std::string& w : arg_words(rest)) {
        if (w == "NR") {
            h->nr |= NR_ON;
            core::log_msg(core::LOG_WARN, "Remote requests NR mode");
        } else if (w == "ND") {
            h->nd |= ND_WE_IN_ND_MODE;
            core::log_msg(core::LOG_WARN, "Remote requests ND mode");
        } else if (w == "NDA") {
            h->nd |= ND_REMOTE_NDA;
            core::log_msg(core::LOG_WARN, "Remote supports asymmetric ND mode");
        } else if (w == "CRYPT") {
            codecs->crypt |= CRYPT_REMOTE;
            if (h->calling()) codecs->reply_crypt = 1;
            core::log_msg(core::LOG_WARN, "Remote requests CRYPT mode");
        } else if (w.compare(0, 5, "CRAM-") == 0) {
            take_challenge(h, w.c_str());
        } else if (w == "GZ") {
            codecs->remote_gz |= 1;
            core::log_msg(core::LOG_WARN, "Remote supports GZ mode");
        } else if (w == "EXTCMD") {
            h->remote_extcmd = 1;
            core::log_msg(core::LOG_WARN, "Remote supports EXTCMD mode");
        }
    }
}

// Shared by the M_ERR and M_BSY handlers: the escaped text is logged with format and recorded
// against the call with reason, and the 0 returned ends the session.
int remote_failure(session_state* s, const char* text, const char* format, fail_reason reason)
{
    std::string safe = log_safe(text);
    core::log_msg(core::LOG_ERROR, format, safe.c_str());
    note_failed_call(s, safe.c_str(), reason);
    return 0;
}

}  // namespace

int handle_m_nul(session_state* s, char* text, int, core::config_record*)
{
    // The text is escaped once, and this escaped copy is what gets matched and stored, so the
    // remote identification fields hold the escaped form, never the raw remote bytes.
    std::string safe = log_safe(text);
    const char* t = safe.c_str();
    core::log_msg(core::LOG_NOTE, "%s", t);
    // The first matching prefix wins. Every prefix carries its space except FREQ, so any text
    // starting with FREQ counts; unrecognised lines are only logged.
    if (starts_with(t, "VER "))
        take_version(s, t);
    else if (starts_with(t, "TRF "))
        take_traffic(t + 4);
    else if (starts_with(t, "OPT "))
        take_options(s, s, t + 4);
    else if (starts_with(t, "SYS "))
        core::copy_bounded(s->remote_sysname, t + 4, sizeof s->remote_sysname);
    else if (starts_with(t, "ZYZ "))
        core::copy_bounded(s->remote_sysop, t + 4, sizeof s->remote_sysop);
    else if (starts_with(t, "LOC "))
        core::copy_bounded(s->remote_location, t + 4, sizeof s->remote_location);
    else if (starts_with(t, "FREQ")) {
        // Each FREQ line raises the count by one.
        s->freq_count++;
        core::log_msg(core::LOG_WARN, "Remote claims to have a FREQ for us");
    }
    // A notice never ends the session, whatever it says.
    return 1;
}

int rerror(session_state* s, char* text, int, core::config_record*)
{
    return remote_failure(s, text, "rerror: %s", BAD_MERR);
}

int handle_m_bsy(session_state* s, char* text, int, core::config_record*)
{
    return remote_failure(s, text, "got M_BSY: %s", BAD_MBSY);
}

}  // namespace mavex::protocol
