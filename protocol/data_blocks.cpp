// File data frames: sending blocks of s->out, receiving into s->in.
#include "protocol/data_blocks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/options.h"
#include "core/sync.h"
#include "core/words.h"
#include "platform/disk.h"
#include "platform/errors.h"
#include "protocol/data_codec.h"
#include "protocol/frames.h"
#include "protocol/packet_header.h"
#include "protocol/spool_link.h"

namespace mavex::protocol {

namespace {

int block_size(const core::config_record* cfg)
{
    int n = cfg ? cfg->oblksize : 0;
    if (n <= 0) return DEFAULT_OBLKSIZE;
    return n < 128 ? 128 : n > BINKP_MAX_BLOCK ? BINKP_MAX_BLOCK : n;
}

// The progress line; shown only when its figure changes, and never in -i
// mode, where standard output is the connection itself.
void show_progress(const transfer_file& f, int64_t before)
{
    if (core::opts().inetd_flag || f.size <= 0) return;
    int64_t was = before * 100 / f.size, now = f.pos * 100 / f.size;
    if (was == now && before != 0) return;
    core::guard g(&core::log_lock);
    printf("%-20.20s %3.0f%%\r", log_wire(f.netname).c_str(), double(f.pos) * 100 / double(f.size));
    fflush(stdout);
}

void put_header(char* buf, int len, bool command)
{
    buf[0] = char(((len >> 8) & 0x7f) | (command ? 0x80 : 0));
    buf[1] = char(len & 0xff);
}

int queue_block(session_state* s, int len)
{
    s->optr = s->obuf.get();
    s->olen = len + 2;
    return 1;
}

// After the last block: the file waits in s->sent for the remote's answer.
void file_sent(session_state* s)
{
    s->out.fp.reset();
    s->sent.push_back(std::move(s->out));
    transfer_clear(s->out);
    if (s->nd & ND_REMOTE) {
        s->waiting_got = 1;
        core::log_msg(core::LOG_DEBUG, "Waiting for M_GOT");
    }
}

// The next frame of a file sent packed by its data codec. Raw data is
// never framed under a packed announcement: without a codec to pack it the
// session ends.
int send_coded_block(session_state* s)
{
    transfer_file& f = s->out;
    const data_codec* codec = find_data_codec(s->z_send);
    if (!codec || !codec->next_payload) {
        core::log_msg(core::LOG_ERROR, "error compression %s, rc=%d", f.path, -1);
        return 0;
    }
    int64_t before = f.pos;
    bool file_end = false;
    int len = codec->next_payload(s, s->obuf.get() + 2, block_size(s->config), &file_end);
    if (len < 0) return 0;
    put_header(s->obuf.get(), len, false);
    if (s->config && s->config->percents) show_progress(f, before);
    if (file_end) file_sent(s);
    return queue_block(s, len);
}

}  // namespace

int send_data_block(session_state* s)
{
    transfer_file& f = s->out;
    if (!f.fp) {
        if (!s->send_empty_frame) return 1;
        // Answers an M_GET for a status record with one empty data frame.
        s->send_empty_frame = 0;
        if (s->traced(core::LOG_BLOCK)) core::log_msg(core::LOG_BLOCK, "next block to send: %u byte(s)", 0u);
        put_header(s->obuf.get(), 0, false);
        return queue_block(s, 0);
    }
    if ((s->waiting_get || s->waiting_got) && !s->send_empty_frame) return 1;
    if (s->z_send != COMP_NONE) return send_coded_block(s);
    int64_t left = f.size - f.pos;
    int room = int(left < block_size(s->config) ? left : block_size(s->config));
    if (room < 0) room = 0;
    if (s->traced(core::LOG_BLOCK))
        core::log_msg(core::LOG_BLOCK, "next block to send: %u byte(s)", unsigned(room));
    put_header(s->obuf.get(), room, false);
    int64_t before = f.pos;
    if (room > 0) {
        if (s->traced(core::LOG_BLOCK)) core::log_msg(core::LOG_BLOCK, "freading %u byte(s)", unsigned(room));
        size_t n = fread(s->obuf.get() + 2, 1, size_t(room), f.fp.get());
        if (n != size_t(room)) {
            core::log_msg(core::LOG_ERROR, "error reading %s: expected %u, read %i", f.path, unsigned(room),
                          int(n));
            return 0;
        }
        f.pos += room;
        if (room >= 60 && f.pos == room && core::wildcard_match("*.pkt", f.netname, true))
            rewrite_packet_dest(s, reinterpret_cast<unsigned char*>(s->obuf.get() + 2), size_t(room),
                                s->config);
    }
    if (s->config && s->config->percents) show_progress(f, before);
    if (room == 0 || f.pos == f.size) file_sent(s);
    return queue_block(s, room);
}

read_result finish_received_file(session_state* s)
{
    transfer_file& f = s->in;
    // Data the stream still buffers is written by this close: a failure
    // means the file is not whole and must not get its name.
    if (f.fp.reset() != 0) {
        core::log_msg(core::LOG_ERROR, "Cannot fclose(%s): %s!", log_wire(f.netname).c_str(),
                      platform::error_text(errno).c_str());
        return READ_DRAIN;
    }
    if (s->nd & ND_OURS) {
        core::log_msg(core::LOG_DEBUG, "File %s complete received, waiting for renaming",
                      log_wire(f.netname).c_str());
        s->in_complete = std::move(f);  // moves only the stream, already closed
    } else if (!rename_received_file(s, f)) {
        msg_put(s, M_ERR, "Local error saving file", nullptr);
        note_failed_call(s, "Local error saving file", BAD_IO);
        return READ_DRAIN;
    }
    // The time goes back as the remote wrote it, sign and all.
    msg_putf(s, M_GOT, "%s %llu %lld", f.netname, (unsigned long long)f.size, (long long)f.mtime);
    transfer_clear(f);
    return READ_GO_ON;
}

// A received file is flushed to disk before it is confirmed; writing it
// back while it arrives leaves that flush little to wait for.
constexpr int64_t writeback_step = 8 << 20;

static void start_writeback_of(transfer_file& f)
{
    if (f.pos - f.written_back < writeback_step) return;
    platform::start_writeback(fileno(f.fp.get()), f.written_back, f.pos - f.written_back);
    f.written_back = f.pos;
}

// A frame of a file received packed: its codec unpacks it into the partial.
static read_result take_coded_block(session_state* s, int len)
{
    transfer_file& f = s->in;
    const data_codec* codec = find_data_codec(s->z_recv);
    if (!codec || !codec->take_payload) {
        core::log_msg(core::LOG_ERROR, "Can't init decompress");
        return READ_DRAIN;
    }
    int64_t before = f.pos;
    read_result r = codec->take_payload(s, s->ibuf.get(), len);
    if (r != READ_GO_ON) return r;
    start_writeback_of(f);
    if (s->config && s->config->percents) show_progress(f, before);
    if (f.pos == f.size) return finish_received_file(s);
    return READ_GO_ON;
}

read_result take_data_block(session_state* s, int len)
{
    transfer_file& f = s->in;
    if (!f.fp) {
        if (len > 0)
            core::log_msg(core::LOG_TRACE, "ignoring data block (%llu byte(s))", (unsigned long long)len);
        return READ_GO_ON;
    }
    if (s->z_recv != COMP_NONE) return take_coded_block(s, len);
    if (f.pos + len > f.size) {
        // Kept out of the partial, so that what it holds stays resumable.
        core::log_msg(core::LOG_ERROR, "rcvd %llu extra bytes!", (unsigned long long)(f.pos + len - f.size));
        return READ_DRAIN;
    }
    int64_t before = f.pos;
    if (len > 0) {
        if (fwrite(s->ibuf.get(), 1, size_t(len), f.fp.get()) != size_t(len) || fflush(f.fp.get()) != 0) {
            core::log_msg(core::LOG_ERROR, "write error: %s", platform::error_text(errno).c_str());
            // A full disk may have taken part of the block: the partial
            // keeps whole blocks only, so that its length is the one logged
            // and asked for next time.
            trim_partial_file(s);
            return READ_DRAIN;
        }
        f.pos += len;
        start_writeback_of(f);
    }
    if (s->config && s->config->percents) show_progress(f, before);
    if (f.pos == f.size) return finish_received_file(s);
    return READ_GO_ON;
}

void close_partial(session_state* s)
{
    transfer_file& f = s->in;
    if (!f.fp) return;
    std::string name = log_wire(f.netname);
    core::log_msg(core::LOG_ERROR, "receiving of %s interrupted at %llu", name.c_str(),
                  (unsigned long long)f.pos);
    f.fp.reset();  // the partial may be dropped below
    if (core::wildcard_match("*.pkt", f.netname, true)) {
        core::log_msg(core::LOG_WARN, "%s: partial .pkt", name.c_str());
        drop_partial_file(s);
    } else if (f.pos == 0) {
        core::log_msg(core::LOG_INFO, "%s: empty partial", name.c_str());
        drop_partial_file(s);
    }
    transfer_clear(f);
}

}  // namespace mavex::protocol
