// The incoming side of a session: frame reassembly and dispatch.
#include "protocol/session/reader.h"

#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/flags.h"
#include "core/log.h"
#include "core/xalloc.h"
#include "protocol/session/commands.h"
#include "protocol/session/frames.h"
#include "protocol/session/hooks.h"
#include "protocol/session/link_io.h"
#include "protocol/session/stage.h"
#include "protocol/transfer/data_blocks.h"
#include "protocol/transfer/spool_link.h"

namespace mavex::protocol {

namespace {

constexpr const char* closed_text = "connection closed by foreign host";

// Data frames one write may take; the smallest frame is its header alone.
constexpr int max_run_blocks = IOV_MAX < RBUF_SIZE / 2 ? IOV_MAX : RBUF_SIZE / 2;

read_result take_command(session_state* s, int len)
{
    s->msgs_in_batch++;
    const session_hooks& hooks = session_hooks_in_force();
    if (hooks.on_recv) hooks.on_recv(s, s->ibuf.get(), len);
    if (len == 0) {
        core::log_msg(core::LOG_ERROR, "zero length command from remote (must be at least 1)");
        return READ_GO_ON;
    }
    unsigned cmd = static_cast<unsigned char>(s->ibuf[0]);
    if (cmd > BINKP_LAST_CMD) {
        core::log_msg(core::LOG_ERROR, "unknown msg type from remote: %u", cmd);
        return READ_GO_ON;
    }
    s->ibuf[len] = '\0';
    char* text = s->ibuf.get() + 1;
    // The text ends at its first NUL: a trailing NUL some mailers send is
    // dropped, and handlers see the same length that strlen would.
    int text_len = static_cast<int>(strnlen(text, size_t(len - 1)));
    core::log_msg(core::LOG_DEBUG, "rcvd msg %s %s", command_name(int(cmd)),
                  cmd == M_PWD ? "********" : log_wire(text).c_str());
    if (!frame_admitted(s, int(cmd))) return READ_DRAIN;
    int rc = command_table[cmd].handler(s, text, text_len, s->config);
    return rc ? READ_GO_ON : READ_DRAIN;
}

// A caller that stays clear although the answerer's reply offered CRYPT
// judges the first frame after M_OK, since an answerer that enciphers all
// the same would have its bytes taken as frames. A clear answerer starts
// with a command of a known type; enciphered bytes rarely read as one.
// false when the frame read so far cannot be the clear frame.
bool reads_as_clear(const session_link* link)
{
    if (!link->iblk_is_cmd || link->iblk_len == 0) return false;
    return link->ifill == 0 || static_cast<unsigned char>(link->ibuf[0]) <= BINKP_LAST_CMD;
}

read_result enciphered_anyway(session_state* s)
{
    core::log_msg(core::LOG_ERROR, "remote switched CRYPT mode on that we did not agree to");
    note_failed_call(s, "CRYPT mode not agreed", BAD_AUTH);
    return READ_DRAIN;
}

// Moves at most `most` read bytes into the frame in progress; a complete
// frame is taken. *eob is set when that frame was an M_EOB.
read_result take_bytes(session_state* s, int most, bool* eob)
{
    int wanted = s->iblk_len < 0 ? 2 : s->iblk_len;
    int n = wanted - s->ifill;
    if (n > s->rlen - s->rpos) n = s->rlen - s->rpos;
    if (n > most) n = most;
    memcpy(s->ibuf.get() + s->ifill, s->rbuf.get() + s->rpos, size_t(n));
    s->rpos += n;
    s->ifill += n;
    if (s->crypt_doubt && s->iblk_len >= 0) {
        // The command byte is in: the doubt is settled either way.
        if (!reads_as_clear(s)) return enciphered_anyway(s);
        s->crypt_doubt = 0;
    }
    if (s->ifill < wanted) return READ_GO_ON;
    if (s->iblk_len < 0) {
        unsigned char b0 = static_cast<unsigned char>(s->ibuf[0]),
                      b1 = static_cast<unsigned char>(s->ibuf[1]);
        s->iblk_is_cmd = (b0 & 0x80) != 0;
        s->iblk_len = (b0 & 0x7f) << 8 | b1;
        if (s->traced(core::LOG_TRACE))
            core::log_msg(core::LOG_TRACE, "recvd hdr: %i (%s)", s->iblk_len,
                          s->iblk_is_cmd ? "msg" : "data");
        s->ifill = 0;
        if (s->crypt_doubt && !reads_as_clear(s)) return enciphered_anyway(s);
        if (s->iblk_len > 0) return READ_GO_ON;
    }
    *eob = s->iblk_is_cmd && s->iblk_len > 0 && s->ibuf[0] == M_EOB;
    return take_block(s, s->iblk_len);
}

// Takes the whole data frames at the read position straight out of the
// read-ahead buffer, written together without passing the frame buffer.
// The run ends before anything the frame-by-frame path must judge: a
// command, a frame not yet all read, data past the announced size, a
// file taken by a data codec; it ends after the block that completes the
// file. *took is false when no frame was taken.
read_result take_data_run(session_state* s, bool* took)
{
    *took = false;
    const transfer_file& f = s->in;
    if (!f.fp || s->recv_coding.packs()) return READ_GO_ON;
    const char* buf = s->rbuf.get();
    iovec blocks[max_run_blocks];
    int count = 0;
    int p = s->rpos;
    int64_t room = f.size - f.pos;
    bool refused = false;
    while (count < max_run_blocks && s->rlen - p >= 2) {
        auto b0 = static_cast<unsigned char>(buf[p]), b1 = static_cast<unsigned char>(buf[p + 1]);
        int len = (b0 & 0x7f) << 8 | b1;
        if ((b0 & 0x80) || s->rlen - p - 2 < len || len > room) break;
        if (s->traced(core::LOG_TRACE)) {
            core::log_msg(core::LOG_TRACE, "recvd hdr: %i (%s)", len, "data");
            core::log_msg(core::LOG_TRACE, "got block: %i (%s)", len, "data");
        }
        if (!frame_admitted(s, DATA_FRAME)) {
            refused = true;
            break;
        }
        blocks[count++] = {const_cast<char*>(buf + p + 2), size_t(len)};
        p += 2 + len;
        room -= len;
        if (room == 0) break;
    }
    if (count == 0 && !refused) return READ_GO_ON;
    *took = true;
    s->rpos = p;
    s->iblk_is_cmd = 0;
    read_result rc = count > 0 ? take_data_blocks(s, blocks, count) : READ_GO_ON;
    return refused ? READ_DRAIN : rc;
}

read_result read_failed(session_state* s, int err)
{
    s->io_error = 1;
    if (core::exit_flag) return READ_END;
    std::string text = link_error_text(err, s->pipe_mode);
    core::log_msg(core::LOG_ERROR, "%s: %s", s->pipe_mode ? "read" : "recv", text.c_str());
    note_failed_call(s, text.c_str(), BAD_IO);
    return READ_END;
}

}  // namespace

read_result take_block(session_state* s, int len)
{
    // A caller that has sent a frame is no connect-and-close: the lines
    // the server manager kept back until now are written (a no-op
    // elsewhere).
    if (core::log_holding()) core::log_hold_end(true);
    if (s->traced(core::LOG_TRACE))
        core::log_msg(core::LOG_TRACE, "got block: %i (%s)", len, s->iblk_is_cmd ? "msg" : "data");
    read_result rc;
    if (s->iblk_is_cmd)
        rc = take_command(s, len);
    else
        rc = frame_admitted(s, DATA_FRAME) ? take_data_block(s, len) : READ_DRAIN;
    if (rc != READ_DRAIN) {
        s->iblk_len = -1;
        s->ifill = 0;
    }
    return rc;
}

bool read_pending(const session_link* link) { return link->rpos < link->rlen; }

read_result read_step(session_state* s)
{
    if (!read_pending(s)) {
        if (!s->rbuf) s->rbuf = core::page_buffer(read_ahead_pages);
        // Under a receive limit a read takes no more than one step of the
        // limiter: it holds back only what is not read yet.
        const int step = rate_step_bytes(&s->recv_limit);
        ssize_t n = link_read(s->in_handle, s->rbuf.get(), step ? step : RBUF_SIZE, s->pipe_mode);
        int err = errno;
        if (s->traced(core::LOG_STEP)) core::log_msg(core::LOG_STEP, "Read %i bytes", int(n));
        if (n < 0) return link_would_block(err) ? READ_GO_ON : read_failed(s, err);
        if (n == 0) {
            s->io_error = 1;
            if (!core::exit_flag) {
                core::log_msg(core::LOG_ERROR, "recv: %s", closed_text);
                note_failed_call(s, closed_text, BAD_IO);
            }
            return READ_END;
        }
        // Before any frame is cut: bytes read ahead pass the codec that
        // was in force when they arrived.
        s->link.decode(s->rbuf.get(), size_t(n));
        s->rpos = 0;
        s->rlen = int(n);
    }
    // What follows the remote's M_EOB belongs to its next batch: it waits
    // until the session loop has seen this batch end.
    bool eob = false;
    read_result rc = READ_GO_ON;
    // Bytes count for the limiter as they are taken, not as they are read:
    // an M_FILE can set a limit in the middle of what one unlimited read
    // brought, and the data behind it must pass the limiter too. Under a
    // limit the step ends after one step's worth; the rest stays pending.
    int limited_bytes = 0;
    while (rc == READ_GO_ON && !eob && read_pending(s)) {
        const int step = rate_step_bytes(&s->recv_limit);
        if (step && limited_bytes >= step) break;
        const int from = s->rpos;
        bool took = false;
        if (!step && s->iblk_len < 0 && s->ifill == 0) rc = take_data_run(s, &took);
        if (!took && rc == READ_GO_ON) rc = take_bytes(s, step ? step - limited_bytes : INT_MAX, &eob);
        s->recv_limit.bytes += s->rpos - from;
        if (step) limited_bytes += s->rpos - from;
    }
    if (rc != READ_GO_ON) s->rpos = s->rlen = 0;
    return rc;
}

}  // namespace mavex::protocol
