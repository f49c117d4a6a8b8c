// M_GOT, M_SKIP and M_GET: the remote's answers to our files.
#include "protocol/transfer/confirm.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/errors.h"
#include "protocol/codec/data_codec.h"
#include "protocol/handshake/args.h"
#include "protocol/session/frames.h"
#include "protocol/session/hooks.h"
#include "protocol/session/stage.h"
#include "protocol/transfer/sending.h"
#include "protocol/transfer/spool_link.h"
#include "spool/link_status.h"

namespace mavex::protocol {

namespace {

// Size and time first: they tell most pending files apart without
// decoding a name.
bool names(const transfer_file& t, const file_args& f)
{
    // A cleared record (empty netname) matches no answer, so an s->out that has been cleared never
    // takes one.
    return t.netname[0] && t.size == f.size && t.mtime == f.mtime &&
           file_cmp(t, f.name, f.size, f.mtime) == 0;
}

// Only the first match counts; a later entry with the same name, size and time stays in s->sent
// until another answer names it. -1 when none matches.
int first_named(const session_transfer* t, const file_args& f)
{
    for (size_t i = 0; i < t->sent.size(); ++i)
        if (names(t->sent[i], f)) return int(i);
    return -1;
}

// The address is always set; only the trace line depends on ND mode.
void set_nd_addr(const session_handshake* h, session_transfer* t, const core::ftn_addr& a)
{
    t->nd_addr = a;
    if (h->nd & ND_WE_IN_ND_MODE)
        core::log_msg(core::LOG_TRACE, "Set ND_addr to %u:%u/%u.%u", unsigned(a.zone), unsigned(a.net),
                      unsigned(a.node), unsigned(a.point));
}

// Ends the wait whether or not one was set, and logs in either case.
void stop_waiting_got(session_transfer* t)
{
    answer_taken(t, awaited_answer::m_got);
    core::log_msg(core::LOG_STEP, "Don't waiting for M_GOT");
}

// The link status after a confirmation: the remote's text in ND mode (once
// no offer waits for its M_GET), else cleared. Only a status that should
// be kept and could not be written ends the session; a failed clean-up is
// logged and the session goes on.
int keep_status(const session_handshake* h, const session_transfer* t, const std::string& text,
                core::config_record* cfg)
{
    // The remote's text becomes the status only in ND mode and only when no M_GET is awaited;
    // otherwise the status is cleared.
    const char* status =
        (h->nd & ND_WE_IN_ND_MODE) && t->awaiting != awaited_answer::m_get ? text.c_str() : "";
    int rc = spool::ND_set_status(status, t->nd_addr, cfg);
    // For example, in ND mode with no M_GET awaited, a non-empty text and nd_addr zone 2, a zero
    // from ND_set_status gives 0; the same failure with an empty text or zone -1 gives 1.
    return rc || !*status || t->nd_addr.zone == -1 ? 1 : 0;
}

// The result of the clean-up is not looked at; zone -1 marks that no address is held.
void clear_nd_addr(session_transfer* t, core::config_record* cfg)
{
    spool::ND_set_status("", t->nd_addr, cfg);
    t->nd_addr.zone = -1;
}

// set_nd_addr runs before keep_status because keep_status writes the status for t->nd_addr.
// transfer_clear comes last because remove_from_spool still reads f's paths and action.
int got_current_file(session_state* s, const std::string* status, core::config_record* cfg)
{
    transfer_file& f = s->out;
    core::log_msg(core::LOG_WARN, "remote already has %s", f.netname);
    f.fp.reset();  // closed before the spool may delete it
    // A stream cut in the middle must not carry on into the next file.
    restart_send_coding(s);
    set_nd_addr(s, s, f.link);
    // A null status (NR without ND mode) writes nothing and never ends the session.
    int rc = status ? keep_status(s, s, *status, cfg) : 1;
    answer_taken(s, awaited_answer::m_get);
    stop_waiting_got(s);
    remove_from_spool(s, f.flo_path, f.path, f.action, cfg);
    transfer_clear(f);
    return rc;
}

// Example: size 1000 resumed from 400 counts 600 bytes; from 0 counts 1000. A zero elapsed time
// gives a CPS equal to the byte count.
int got_sent_file(session_state* s, size_t i, const std::string* status, core::config_record* cfg)
{
    transfer_file& f = s->sent[i];
    // A resumed file counts the bytes that went out in this session only.
    int64_t moved = f.from < f.size ? f.size - f.from : 0;
    s->bytes_sent += moved;
    s->files_sent++;
    set_nd_addr(s, s, f.link);
    int64_t secs = core::current_time() - f.start;
    double cps = secs > 0 ? double(moved) / double(secs) : double(moved);
    std::string link = core::ftnaddr_text(f.link);
    if (f.from == 0)
        core::log_msg(core::LOG_WARN, "sent: %s (%llu, %.2f CPS, %s)", f.path, (unsigned long long)moved, cps,
                      link.c_str());
    else
        core::log_msg(core::LOG_WARN, "sent: %s (%llu, %.2f CPS, %s) resumed from offset %llu", f.path,
                      (unsigned long long)moved, cps, link.c_str(), (unsigned long long)f.from);
    int rc = status ? keep_status(s, s, *status, cfg) : 1;
    stop_waiting_got(s);
    // The hook and remove_from_spool see f while it is still in s->sent; the erase must come after
    // both, since f refers into the vector.
    const session_hooks& hooks = session_hooks_in_force();
    if (hooks.after_sent) hooks.after_sent(s, &f);
    remove_from_spool(s, f.flo_path, f.path, f.action, cfg);
    s->sent.erase(s->sent.begin() + std::ptrdiff_t(i));
    return rc;
}

// M_GET of a file with data: announce it again from the offset.
int resend_from(session_state* s, const file_args& req, core::config_record* cfg)
{
    transfer_file& f = s->out;
    auto offset = (unsigned long long)req.offset, size = (unsigned long long)f.size;
    // An offset equal to the size is allowed and resends nothing; only a larger one ends the
    // session.
    if (req.offset > f.size) {
        core::log_msg(core::LOG_ERROR, "GET: remote requests seeking %s to %llu, file size %llu", f.path,
                      offset, size);
        msg_putf(s, M_ERR, "Invalid M_GET violates binkp: offset %llu after end of file, file %s size %llu",
                 offset, f.netname, size);
        f.fp.reset();
        core::touch(open_path(s->config, f).c_str(), core::current_time());
        return 0;
    }
    if (fseeko(f.fp.get(), req.offset, SEEK_SET) != 0) {
        core::log_msg(core::LOG_ERROR, "GET: error seeking %s to %llu: %s", f.path, offset,
                      platform::error_text(errno).c_str());
        msg_putf(s, M_ERR, "Error seeking: %s size %llu to offset %llu", f.netname, size, offset);
        f.fp.reset();
        return 0;
    }
    // from is set as well as pos: got_sent_file counts the bytes moved from it.
    f.pos = req.offset;
    f.from = req.offset;
    core::log_msg(core::LOG_WARN, "sending %s from %llu", f.path, offset);
    bool no_compression = false;
    // NZ turns compression off; GZ and BZ2 pass silently; any other word is logged and ignored.
    for (const std::string& w : arg_words(req.options)) {
        if (w == "NZ")
            no_compression = true;
        else if (w != "GZ" && w != "BZ2")
            core::log_msg(core::LOG_INFO, "Unknown option %s for %s ignored", log_wire(w.c_str()).c_str(),
                          f.netname);
    }
    // The file's compression starts afresh from the offset.
    restart_send_coding(s);
    // option stays empty unless start_compression fills it; it is appended as it stands to the
    // M_FILE line.
    char option[8] = "";
    if (!no_compression && (s->remote_gz & 1) && s->remote_extcmd && f.size >= cfg->zminsize)
        start_compression(s, s, cfg, option, sizeof option);
    msg_putf(s, M_FILE, "%s %llu %llu %llu%s", f.netname, size, (unsigned long long)f.mtime, offset, option);
    return 1;
}

// The file an M_GET asks for becomes t->out, reopened when it came from
// t->sent; false when there is none.
bool take_requested(session_transfer* t, const core::config_record* config, const file_args& req)
{
    // A name not in s->sent can still be the current file, if it is open or is a status record
    // awaiting M_GET.
    int i = first_named(t, req);
    if (i < 0) return (t->out.fp || t->awaiting == awaited_answer::m_get) && names(t->out, req);
    // An open current file is closed and swapped into slot i, so the file the M_GET interrupted
    // waits there for its own answer.
    if (t->out.fp) {
        t->out.fp.reset();
        std::swap(t->out, t->sent[size_t(i)]);
    } else {
        t->out = std::move(t->sent[size_t(i)]);
        t->sent.erase(t->sent.begin() + i);
    }
    std::string path = open_path(config, t->out);
    // If the reopen fails, s->out is cleared, but a file parked in s->sent by the swap stays
    // there.
    t->out.fp.reset(fopen(path.c_str(), "rbe"));
    if (!t->out.fp) {
        core::log_msg(core::LOG_ERROR, "GET: %s: %s", path.c_str(), platform::error_text(errno).c_str());
        transfer_clear(t->out);
        return false;
    }
    return true;
}

}  // namespace

// The full text is copied before read_file_args parses it; keep_status stores this copy as the
// status.
int handle_m_got(session_state* s, char* text, int, core::config_record* cfg)
{
    std::string whole = text;
    file_args f{};
    if (!read_file_args(s, text, M_GOT, &f)) return 0;
    const std::string* status = &whole;
    // With NR on but not ND mode, the status is cleared here, and a null status lets the handlers
    // below go on.
    if ((s->nr & NR_ON) && !(s->nd & ND_WE_IN_ND_MODE)) {
        spool::ND_set_status("", s->nd_addr, cfg);
        status = nullptr;
    }
    if (names(s->out, f)) return got_current_file(s, status, cfg);
    int i = first_named(s, f);
    // An M_GOT for a file neither current nor in s->sent is ignored and the session goes on.
    if (i < 0) return 1;
    return got_sent_file(s, size_t(i), status, cfg);
}

int handle_m_skip(session_state* s, char* text, int, core::config_record* cfg)
{
    file_args f{};
    if (!read_file_args(s, text, M_SKIP, &f)) return 0;
    // Every matching entry is removed, not only the first: i does not advance after an erase.
    for (size_t i = 0; i < s->sent.size();) {
        if (!names(s->sent[i], f)) {
            ++i;
            continue;
        }
        s->remote_skipped = 1;
        core::log_msg(core::LOG_WARN, "%s skipped by remote", s->sent[i].netname);
        // When several entries match, nd_addr keeps the link of the last one removed.
        s->nd_addr = s->sent[i].link;
        s->sent.erase(s->sent.begin() + std::ptrdiff_t(i));
    }
    if (names(s->out, f)) {
        s->remote_skipped = 1;
        // A matching current record with no open file is a status record; it cannot be skipped,
        // and the session ends.
        if (!s->out.fp) {
            core::log_msg(core::LOG_ERROR, "Cannot skip ND-status, session dropped");
            msg_put(s, M_ERR, "Cannot skip ND-status", nullptr);
            return 0;
        }
        s->out.fp.reset();
        restart_send_coding(s);  // as for a file confirmed in flight
        core::log_msg(core::LOG_WARN, "%s skipped by remote", s->out.netname);
        transfer_clear(s->out);
    }
    clear_nd_addr(s, cfg);
    // Outside ND and NR modes the waits are left as they are.
    if ((s->nd & ND_WE_IN_ND_MODE) || (s->nr & NR_ON)) {
        answer_taken(s, awaited_answer::m_get);
        stop_waiting_got(s);
    }
    return 1;
}

int handle_m_get(session_state* s, char* text, int, core::config_record* cfg)
{
    file_args req{};
    if (!read_file_args(s, text, M_GET, &req)) return 0;
    int rc;
    if (!take_requested(s, s->config, req)) {
        core::log_msg(core::LOG_ERROR, "unexpected M_GET for %s", log_wire(req.name).c_str());
        rc = 0;
    } else if (s->out.fp) {
        rc = resend_from(s, req, cfg);
    } else {
        transfer_file& f = s->out;
        // A status record is announced again at the asked offset. In ND mode an offset equal to
        // its size is answered with one empty data frame, and the function returns before the
        // clean-up below.
        msg_putf(s, M_FILE, "%s %llu %llu %llu", f.netname, (unsigned long long)f.size,
                 (unsigned long long)f.mtime, (unsigned long long)req.offset);
        if (req.offset == f.size && (s->nd & ND_WE_IN_ND_MODE)) {
            s->send_empty_frame = 1;
            await_answer(s, awaited_answer::m_got);
            core::log_msg(core::LOG_DEBUG, "Waiting for M_GOT");
            return 1;
        }
        // Otherwise its status is cleared for its link and the record is dropped.
        spool::ND_set_status("", f.link, cfg);
        transfer_clear(f);
        rc = 1;
    }
    // Every path that reaches here clears the ND address and ends the M_GET wait.
    clear_nd_addr(s, cfg);
    if (s->nd & ND_WE_IN_ND_MODE) stop_waiting_got(s);
    answer_taken(s, awaited_answer::m_get);
    return rc;
}

}  // namespace mavex::protocol
