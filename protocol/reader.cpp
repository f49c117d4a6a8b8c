// The incoming side of a session: frame reassembly and dispatch.
#include "protocol/reader.h"

#include <cerrno>
#include <cstring>

#include "core/flags.h"
#include "core/log.h"
#include "protocol/commands.h"
#include "protocol/frames.h"
#include "protocol/hooks.h"
#include "protocol/link_io.h"
#include "protocol/spool_link.h"

namespace mavex::protocol {

namespace {

// Used both in the log line and as the failure text noted for the call.
constexpr const char* closed_text = "connection closed by foreign host";

read_result take_command(session_state* s, int len) {
    // The block is counted and shown to on_recv before any check, so the hook also sees empty and
    // unknown command blocks.
    s->msgs_in_batch++;
    const session_hooks& hooks = session_hooks_in_force();
    if (hooks.on_recv) hooks.on_recv(s, s->ibuf.get(), len);
    if (len == 0) {
        core::log_msg(1, "zero length command from remote (must be at least 1)");
        return READ_GO_ON;
    }
    unsigned cmd = static_cast<unsigned char>(s->ibuf[0]);
    // Bytes above the last known command are logged and dropped, which keeps cmd inside
    // command_table.
    if (cmd > BINKP_LAST_CMD) {
        core::log_msg(1, "unknown msg type from remote: %u", cmd);
        return READ_GO_ON;
    }
    // Writing the NUL at ibuf[len] needs the buffer to hold one byte beyond the block; a one-byte
    // block gives an empty text.
    s->ibuf[len] = '\0';
    char* text = s->ibuf.get() + 1;
    // The text ends at its first NUL: a trailing NUL some mailers send is
    // dropped, and handlers see the same length that strlen would.
    int text_len = static_cast<int>(strnlen(text, size_t(len - 1)));
    // A password frame is logged masked; every other text is escaped first.
    core::log_msg(5, "rcvd msg %s %s", command_name(int(cmd)),
                  cmd == M_PWD ? "********" : log_safe(text).c_str());
    int rc = command_table[cmd].handler(s, text, text_len, s->config);
    // A handler returning 0 becomes READ_DRAIN, and take_block then leaves the block state without
    // resetting it.
    return rc ? READ_GO_ON : READ_DRAIN;
}

read_result take_data(session_state* s, int len) {
    // With no file open, data blocks are dropped; only non-empty ones are logged.
    if (!s->in.fp) {
        if (len > 0) core::log_msg(7, "ignoring data block (%llu byte(s))", (unsigned long long)len);
        return READ_GO_ON;
    }
    // Receiving file data belongs to the file transfer, not built yet: the
    // offer was skipped, so no file is ever open here.
    return READ_GO_ON;
}

read_result read_failed(session_state* s, int err) {
    s->io_error = 1;
    // The error flag is set in either case, but while the program is exiting the error is neither
    // logged nor charged to the call.
    if (core::exit_flag) return READ_END;
    std::string text = link_error_text(err, s->pipe_mode);
    core::log_msg(1, "%s: %s", s->pipe_mode ? "read" : "recv", text.c_str());
    note_failed_call(s, text.c_str(), BAD_IO);
    return READ_END;
}

}  // namespace

read_result take_block(session_state* s, int len) {
    core::log_msg(7, "got block: %i (%s)", len, s->iblk_is_cmd ? "msg" : "data");
    read_result rc = s->iblk_is_cmd ? take_command(s, len) : take_data(s, len);
    // The reader is re-armed for the next 2-byte header only after a go-on or end result.
    if (rc != READ_DRAIN) {
        s->iblk_len = -1;
        s->ifill = 0;
    }
    return rc;
}

read_result read_step(session_state* s) {
    // Reading runs in two phases on the same buffer: a 2-byte header while iblk_len is negative,
    // then the block body. ifill counts what has arrived, so a short read resumes where it
    // stopped.
    int wanted = s->iblk_len < 0 ? 2 : s->iblk_len;
    ssize_t n = link_read(s->in_handle, s->ibuf.get() + s->ifill, size_t(wanted - s->ifill), s->pipe_mode);
    // errno is saved at once, before logging can change it.
    int err = errno;
    core::log_msg(9, "Read %i bytes", int(n));
    if (n < 0) return link_would_block(err) ? READ_GO_ON : read_failed(s, err);
    // A zero-byte read means the peer closed the link.
    if (n == 0) {
        s->io_error = 1;
        if (!core::exit_flag) {
            core::log_msg(1, "recv: %s", closed_text);
            note_failed_call(s, closed_text, BAD_IO);
        }
        return READ_END;
    }
    // Every byte read is counted for the receive rate limiter.
    s->recv_limit.bytes += n;
    s->ifill += int(n);
    if (s->ifill < wanted) return READ_GO_ON;
    if (s->iblk_len >= 0) return take_block(s, s->iblk_len);
    unsigned char b0 = static_cast<unsigned char>(s->ibuf[0]), b1 = static_cast<unsigned char>(s->ibuf[1]);
    // The high bit of the first byte is the command flag, and the other 15 bits give the length,
    // at most 32767. For example, 0x80 0x05 is a command of 5 bytes, and 0x01 0x00 is a data block
    // of 256.
    s->iblk_is_cmd = (b0 & 0x80) != 0;
    s->iblk_len = (b0 & 0x7f) << 8 | b1;
    core::log_msg(7, "recvd hdr: %i (%s)", s->iblk_len, s->iblk_is_cmd ? "msg" : "data");
    s->ifill = 0;
    if (s->iblk_len > 0) return READ_GO_ON;
    // A zero-length block has no body to wait for, so it is handled at once.
    return take_block(s, 0);
}

void close_partial(session_state* s) {
    // Logs the offset reached, then closes the file and clears the receive record.
    if (!s->in.fp) return;
    core::log_msg(1, "receiving of %s interrupted at %llu", s->in.netname,
                  (unsigned long long)ftello(s->in.fp));
    fclose(s->in.fp);
    transfer_clear(s->in);
}

}  // namespace mavex::protocol
