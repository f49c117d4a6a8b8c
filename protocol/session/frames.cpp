// The outgoing side of a session: command frames, the queue, send_pump.
#include "protocol/session/frames.h"

#include <cstdarg>
#include <cstring>

#include "core/flags.h"
#include "core/log.h"
#include "core/text.h"
#include "protocol/session/commands.h"
#include "protocol/session/hooks.h"
#include "protocol/session/link_io.h"
#include "protocol/transfer/data_blocks.h"
#include "protocol/transfer/spool_link.h"

namespace mavex::protocol {

namespace {

// Passwords and CRAM digests never reach the log.
constexpr const char* masked_secret = "********";

int write_pending(session_state* s)
{
    bool traced = s->traced(core::LOG_TRACE);
    if (traced) core::log_msg(core::LOG_TRACE, "sending %i byte(s)", s->olen);
    ssize_t n = link_write(s->out_handle, s->optr, size_t(s->olen), s->pipe_mode);
    int err = errno;
    if (n > 0) s->send_limit.bytes += n;
    if (traced)
        core::log_msg(core::LOG_TRACE, s->pipe_mode ? "write() done, rc=%i" : "send() done, rc=%i", int(n));
    if (n == s->olen) {
        s->optr = nullptr;
        s->olen = 0;
        if (traced) core::log_msg(core::LOG_TRACE, "data sent");
        return 1;
    }
    if (n < 0) {
        if (link_would_block(err)) {
            if (traced) core::log_msg(core::LOG_TRACE, "data transfer would block");
            return 2;
        }
        s->io_error = 1;
        if (core::exit_flag) return 0;
        std::string text = link_error_text(err, s->pipe_mode);
        core::log_msg(core::LOG_ERROR, "%s: %s", s->pipe_mode ? "write" : "send", text.c_str());
        note_failed_call(s, text.c_str(), BAD_IO);
        return 0;
    }
    if (n == 0) return 2;
    s->optr += n;
    s->olen -= int(n);
    if (traced) core::log_msg(core::LOG_TRACE, "partially sent, %i byte(s) left", s->olen);
    return 1;
}

// Packs queued frames into obuf, at most 32767 bytes a write. A single frame
// longer than that (a 32766- or 32767-byte body) still fits the 32770-byte
// buffer and goes out alone, so the queue can never stall behind it.
int pack_commands(session_link* link)
{
    link->olen = 0;
    link->optr = link->obuf.get();
    for (out_msg& m : link->msgs) {
        if (!m.data) continue;
        if (m.size - 2 > BINKP_MAX_BLOCK) {
            core::log_msg(core::LOG_ERROR, "size of msg we want to send is too big (%i)", m.size - 2);
            return 0;
        }
        if (link->olen > 0 && link->olen + m.size > BINKP_MAX_BLOCK) return 1;
        core::log_msg(core::LOG_TRACE, "put next msg to obuf, %i", m.size);
        memcpy(link->obuf.get() + link->olen, m.data.get(), size_t(m.size));
        link->olen += m.size;
        m.data.reset();
    }
    if (link->olen == 0) link->optr = nullptr;
    link->msgs.clear();
    return 1;
}

}  // namespace

const char* command_name(int cmd)
{
    return cmd >= 0 && cmd <= BINKP_LAST_CMD ? command_table[cmd].name : "?";
}

std::string log_safe(const char* text) { return core::escape_chars(text ? text : "", core::ESC_CTRL); }

std::string log_wire(const char* text) { return core::escape_controls(text); }

int msg_put(session_state* s, int cmd, const char* text1, const char* text2)
{
    if (!text1) text1 = "";
    if (!text2) text2 = "";
    const session_hooks& hooks = session_hooks_in_force();
    if (hooks.on_send && hooks.on_send(s, cmd, text1, text2) == 0) return 0;
    size_t l1 = strlen(text1), l2 = strlen(text2);
    size_t n = l1 + l2 + 1;
    out_msg m;
    m.cmd = cmd;
    m.size = static_cast<int>(n + 2);
    m.data.reset(new char[n + 3]);
    m.data[0] = static_cast<char>(0x80 | ((n >> 8) & 0x7f));
    m.data[1] = static_cast<char>(n & 0xff);
    m.data[2] = static_cast<char>(cmd);
    memcpy(m.data.get() + 3, text1, l1);
    memcpy(m.data.get() + 3 + l1, text2, l2);
    m.data[n + 2] = '\0';
    s->msgs.push_back(std::move(m));
    s->msgs_in_batch++;
    if (cmd == M_PWD)
        core::log_msg(core::LOG_DEBUG, "send message %s %s%s", command_name(cmd), masked_secret, "");
    else
        core::log_msg(core::LOG_DEBUG, "send message %s %s%s", command_name(cmd), log_wire(text1).c_str(),
                      log_wire(text2).c_str());
    return 1;
}

int msg_putf(session_state* s, int cmd, const char* fmt, ...)
{
    char text[MSG_PUTF_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return msg_put(s, cmd, text, nullptr);
}

int send_pump(session_state* s)
{
    if (s->optr && s->olen > 0) {
        // While no command waits, the data frames about to go out are
        // joined by more of the file, so that one write carries a batch.
        if (s->msgs.empty()) {
            int at = s->olen;
            int added = add_data_frames(s);
            if (added < 0) return 0;
            if (added > 0) s->link.encode(s->optr + at, size_t(added));
        }
        return write_pending(s);
    }
    int rc = !s->msgs.empty() ? pack_commands(s) : send_data_block(s);
    // The buffer was empty: what it holds now is new and passes the link
    // codec exactly once, however many writes it takes to go out.
    if (s->optr && s->olen > 0) s->link.encode(s->optr, size_t(s->olen));
    return rc;
}

}  // namespace mavex::protocol
