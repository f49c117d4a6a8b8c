// File data frames: sending blocks of s->out, receiving into s->in.
#include "protocol/transfer/data_blocks.h"

#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/options.h"
#include "core/sync.h"
#include "core/words.h"
#include "core/xalloc.h"
#include "platform/disk.h"
#include "platform/errors.h"
#include "protocol/codec/data_codec.h"
#include "protocol/received/packet_header.h"
#include "protocol/session/frames.h"
#include "protocol/session/stage.h"
#include "protocol/transfer/spool_link.h"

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

int queue_frames(session_link* link, char* frames, int len)
{
    link->optr = frames;
    link->olen = len;
    return 1;
}

// Passes the first n bytes of iov[*first..count) that a call moved: whole
// entries are left behind, a partly moved one starts where it stopped.
void skip_done(iovec* iov, int count, int* first, size_t n)
{
    while (*first < count && n >= iov[*first].iov_len) n -= iov[(*first)++].iov_len;
    if (*first == count) return;
    iov[*first].iov_base = static_cast<char*>(iov[*first].iov_base) + n;
    iov[*first].iov_len -= n;
}

// Frames of one send batch; the smallest block size bounds their number.
constexpr int max_batch_frames = SEND_BATCH / 128 + 1;
static_assert(max_batch_frames <= IOV_MAX);

struct batch_plan {
    iovec bodies[max_batch_frames];
    int count = 0;
};

// Reads the bodies of a batch from the file at s->out.pos in one go: the
// file's own position is left alone, as an M_GET moves only s->out.pos.
bool read_bodies(session_state* s, const batch_plan& plan, int64_t total)
{
    transfer_file& f = s->out;
    if (s->traced(core::LOG_BLOCK)) core::log_msg(core::LOG_BLOCK, "freading %u byte(s)", unsigned(total));
    int fd = fileno(f.fp.get());
    iovec iov[max_batch_frames];
    memcpy(iov, plan.bodies, sizeof(iovec) * size_t(plan.count));
    int first = 0;
    int64_t done = 0;
    while (done < total) {
        ssize_t n = preadv(fd, iov + first, plan.count - first, f.pos + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
        skip_done(iov, plan.count, &first, size_t(n));
    }
    if (done == total) return true;
    core::log_msg(core::LOG_ERROR, "error reading %s: expected %u, read %i", f.path, unsigned(total),
                  int(done));
    return false;
}

// After the last block: the file waits in s->sent for the remote's answer.
void file_sent(const session_handshake* h, session_transfer* t)
{
    t->out.fp.reset();
    t->sent.push_back(std::move(t->out));
    transfer_clear(t->out);
    if (h->nd & ND_WE_IN_ND_MODE) {
        await_answer(t, awaited_answer::m_got);
        core::log_msg(core::LOG_DEBUG, "Waiting for M_GOT");
    }
}

// Frames the next blocks of a file sent packed by its data codec at buf,
// one frame per step of the codec, until `want` bytes of frames are there or
// the packed stream has ended. Raw data is never framed under a packed
// announcement: without a codec to pack it the session ends. Returns the
// bytes framed, or -1 when the session must end.
int frame_coded_blocks(session_state* s, char* buf, int want)
{
    transfer_file& f = s->out;
    data_coding& coding = s->send_coding;
    if (!coding.row->next_payload) {
        core::log_msg(core::LOG_ERROR, "error compression %s, rc=%d", f.path, -1);
        return -1;
    }
    int block = block_size(s->config);
    int64_t before = f.pos;
    int used = 0;
    bool file_end = false;
    while (!file_end && used < want) {
        int len = coding.row->next_payload(s, coding.state.get(), buf + used + 2, block, &file_end);
        if (len < 0) return -1;
        put_header(buf + used, len, false);
        used += len + 2;
    }
    if (s->config && s->config->percents) show_progress(f, before);
    if (file_end) {
        restart_send_coding(s);  // its stream ended with the file's data
        file_sent(s, s);
    }
    return used;
}

// Frames whole blocks of s->out at buf, one frame per step, each within
// the block size, until `want` bytes of frames are there or the file's data
// is all framed; the data as it is is read in one call for all of them.
// Returns the bytes framed, or -1 when the session must end.
int frame_blocks(session_state* s, char* buf, int want)
{
    if (s->send_coding.packs()) return frame_coded_blocks(s, buf, want);
    transfer_file& f = s->out;
    int block = block_size(s->config);
    batch_plan plan;
    int64_t at = f.pos;
    int used = 0;
    for (;;) {
        char* frame = buf + used;
        int64_t left = f.size - at;
        int len = int(left < block ? left : block);
        if (len < 0) len = 0;
        plan.bodies[plan.count++] = {frame + 2, size_t(len)};
        if (s->traced(core::LOG_BLOCK))
            core::log_msg(core::LOG_BLOCK, "next block to send: %u byte(s)", unsigned(len));
        put_header(frame, len, false);
        used += len + 2;
        at += len;
        if (len == 0 || at >= f.size || used >= want || plan.count == max_batch_frames) break;
    }
    int64_t before = f.pos;
    if (at > before && !read_bodies(s, plan, at - before)) return -1;
    if (before == 0 && plan.bodies[0].iov_len >= 60 && core::wildcard_match("*.pkt", f.netname, true))
        rewrite_packet_dest(s, s, static_cast<unsigned char*>(plan.bodies[0].iov_base),
                            plan.bodies[0].iov_len, s->config);
    f.pos = at;
    if (s->config && s->config->percents) show_progress(f, before);
    if (at == before || f.pos == f.size) file_sent(s, s);
    return used;
}

// Whether data frames may go out many to a write: not under a rate limit,
// where every frame waits for its own turn, nor while an answer is awaited.
// Nor is the first frame after an offer ever joined by others (the callers
// test that): a remote that answers the offer at once (M_GET, M_SKIP, M_GOT)
// then has little data to drain.
bool may_batch(const session_link* link, const session_transfer* t)
{
    return link->send_limit.limit == 0 && t->out.fp && t->awaiting == awaited_answer::none;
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
        return queue_frames(s, s->obuf.get(), 2);
    }
    if (s->awaiting != awaited_answer::none && !s->send_empty_frame) return 1;
    if (!s->dbuf) s->dbuf = core::page_buffer(batch_pages);
    // The whole batch is framed and read in this one step where it may be:
    // framing one frame and growing it in the next step reads the file twice.
    int n = frame_blocks(s, s->dbuf.get(), may_batch(s, s) && f.pos != f.from ? SEND_BATCH : 1);
    if (n < 0) return 0;
    return queue_frames(s, s->dbuf.get(), n);
}

int add_data_frames(session_state* s)
{
    // Only a batch not yet begun grows.
    if (!s->dbuf || s->optr != s->dbuf.get() || s->olen >= SEND_BATCH || !may_batch(s, s)) return 0;
    if (s->out.pos - (s->olen - 2) == s->out.from) return 0;
    int n = frame_blocks(s, s->dbuf.get() + s->olen, SEND_BATCH - s->olen);
    if (n < 0) return -1;
    s->olen += n;
    return n;
}

void save_failed(session_state* s, transfer_file& f)
{
    msg_put(s, M_ERR, "Local error saving file", nullptr);
    note_failed_call(s, "Local error saving file", BAD_IO);
    s->save_error = 1;
    transfer_clear(f);
}

read_result finish_received_file(session_state* s)
{
    transfer_file& f = s->in;
    // Data the stream still buffers is written now: a failure means the
    // file is not whole and must not get its name. The stream stays open
    // until the file has its name, so that the move takes the file the data
    // went through, not whatever has the partial's name by then.
    if (std::fflush(f.fp.get()) != 0) {
        core::log_msg(core::LOG_ERROR, "Cannot fclose(%s): %s!", log_wire(f.netname).c_str(),
                      platform::error_text(errno).c_str());
        f.fp.reset();
        s->save_error = 1;
        return READ_DRAIN;
    }
    if (s->nd & ND_REMOTE_IN_ND_MODE) {
        // Its sender deletes it on our M_GOT: from then on the pair holds
        // the only copy, and must say so.
        if (!confirm_received_file(s, f)) {
            save_failed(s, f);
            return READ_DRAIN;
        }
        core::log_msg(core::LOG_DEBUG, "File %s complete received, waiting for renaming",
                      log_wire(f.netname).c_str());
        s->in_complete = std::move(f);  // with its stream, open until the move
    } else if (!rename_received_file(s, f)) {
        save_failed(s, f);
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

// Appends whole blocks to the partial of t->in in as few calls as the
// system allows; t->in.pos counts a block once all of it is written. False
// after a write error (a full disk): the partial is cut back to the whole
// blocks, so that its length is the one logged and asked for next time.
static bool write_blocks(session_transfer* t, iovec* iov, int count)
{
    transfer_file& f = t->in;
    int fd = fileno(f.fp.get());
    int first = 0;
    size_t part = 0;  // bytes of iov[first] written before it was moved on
    for (;;) {
        while (first < count && iov[first].iov_len == 0) ++first;
        if (first == count) return true;
        ssize_t n = writev(fd, iov + first, count - first);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            core::log_msg(core::LOG_ERROR, "write error: %s", platform::error_text(errno).c_str());
            trim_partial_file(t);
            return false;
        }
        auto k = size_t(n);
        while (first < count && k >= iov[first].iov_len) {
            k -= iov[first].iov_len;
            f.pos += int64_t(part + iov[first].iov_len);
            part = 0;
            ++first;
        }
        if (k > 0) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + k;
            iov[first].iov_len -= k;
            part += k;
        }
    }
}

// A frame of a file received packed: its codec unpacks it into the partial.
static read_result take_coded_block(session_state* s, int len)
{
    transfer_file& f = s->in;
    data_coding& coding = s->recv_coding;
    if (!coding.row->take_payload) {
        core::log_msg(core::LOG_ERROR, "Can't init decompress");
        return READ_DRAIN;
    }
    int64_t before = f.pos;
    read_result r = coding.row->take_payload(s, coding.state.get(), s->ibuf.get(), len);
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
    if (s->recv_coding.packs()) return take_coded_block(s, len);
    if (f.pos + len > f.size) {
        // Kept out of the partial, so that what it holds stays resumable.
        core::log_msg(core::LOG_ERROR, "rcvd %llu extra bytes!", (unsigned long long)(f.pos + len - f.size));
        return READ_DRAIN;
    }
    int64_t before = f.pos;
    if (len > 0) {
        iovec block = {s->ibuf.get(), size_t(len)};
        if (!write_blocks(s, &block, 1)) return READ_DRAIN;
        start_writeback_of(f);
    }
    if (s->config && s->config->percents) show_progress(f, before);
    if (f.pos == f.size) return finish_received_file(s);
    return READ_GO_ON;
}

read_result take_data_blocks(session_state* s, iovec* blocks, int count)
{
    transfer_file& f = s->in;
    int64_t before = f.pos;
    if (!write_blocks(s, blocks, count)) return READ_DRAIN;
    start_writeback_of(f);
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
