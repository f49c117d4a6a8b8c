// The "GZ" data codec: each file's data is one zlib stream.
//
// Sending, raw bytes are read into the file's gz_send state (ZBUF_SIZE
// bytes) and deflated straight into the frame; receiving, each frame is
// inflated through a fixed buffer of the same size into the partial. So
// memory stays the same whatever the size of the file. Each file's stream
// and counts live in its own state, made when the file starts and dropped
// when its data ends or is cut short.
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/words.h"
#include "platform/errors.h"
#include "protocol/codec/compress.h"
#include "protocol/codec/data_codec.h"
#include "protocol/received/packet_header.h"
#include "protocol/session/frames.h"
#include "protocol/session/reader.h"
#include "protocol/transfer/spool_link.h"

namespace mavex::protocol {

namespace {

constexpr int ZBUF_SIZE = 1024;

// A file being sent: its deflate stream, the raw bytes read and not yet
// deflated, and the byte counts of the stream.
struct gz_send final : data_state {
    deflate_stream z;
    char raw[ZBUF_SIZE];
    int fill = 0;     // bytes in raw
    int64_t in = 0;   // raw bytes deflated
    int64_t out = 0;  // bytes the stream made
    // A stream cut short (the file asked for again, confirmed or skipped in
    // flight, or the session over) is purged.
    ~gz_send() override { compress_abort(&z); }
};

// A file being received: its inflate stream, started with the first frame,
// and the byte counts of the stream.
struct gz_recv final : data_state {
    inflate_stream z;
    int64_t in = 0;   // packed bytes taken
    int64_t out = 0;  // bytes written to the partial
};

int start_gz_send(int level, std::unique_ptr<data_state>* state)
{
    auto g = std::make_unique<gz_send>();
    int rc = compress_init(level, &g->z);
    if (rc == Z_OK) *state = std::move(g);
    return rc;
}

std::unique_ptr<data_state> start_gz_recv() { return std::make_unique<gz_recv>(); }

// A ratio of a file that made no bytes is taken over a size of one byte,
// so that an empty file gives a figure and not a division by zero.
double ratio(int64_t part, int64_t whole) { return double(part) * 100 / double(whole > 0 ? whole : 1); }

// Reads up to want raw bytes of s->out to the end of the raw buffer.
bool read_raw(session_state* s, gz_send& g)
{
    transfer_file& f = s->out;
    int64_t left = f.size - f.pos;
    int want = ZBUF_SIZE - g.fill;
    if (left < want) want = int(left);
    if (want <= 0) return true;
    if (s->traced(core::LOG_BLOCK)) core::log_msg(core::LOG_BLOCK, "freading %u byte(s)", unsigned(want));
    char* at = g.raw + g.fill;
    size_t n = fread(at, 1, size_t(want), f.fp.get());
    if (n != size_t(want)) {
        core::log_msg(core::LOG_ERROR, "error reading %s: expected %u, read %i", f.path, unsigned(want),
                      int(n));
        return false;
    }
    f.pos += want;
    // The first raw block of a packet gets its destination rewritten, as
    // when it goes out uncompressed.
    if (want >= 60 && f.pos == want && core::wildcard_match("*.pkt", f.netname, true))
        rewrite_packet_dest(s, s, reinterpret_cast<unsigned char*>(at), size_t(want), s->config);
    g.fill += want;
    return true;
}

void stream_ended(session_transfer* t, gz_send& g)
{
    transfer_file& f = t->out;
    core::log_msg(core::LOG_INFO, "Compressed %llu bytes to %llu for %s, ratio %.1f%%",
                  (unsigned long long)g.in, (unsigned long long)g.out, f.netname, ratio(g.out, g.in));
    compress_deinit(&g.z);
    g.fill = 0;
}

int next_gz_payload(session_state* s, data_state* state, char* dst, int room, bool* file_end)
{
    auto& g = static_cast<gz_send&>(*state);
    transfer_file& f = s->out;
    *file_end = false;
    if (!g.z) {
        core::log_msg(core::LOG_ERROR, "error compression %s, rc=%d", f.path, -1);
        return -1;
    }
    if (s->traced(core::LOG_BLOCK))
        core::log_msg(core::LOG_BLOCK, "next block to send: %u byte(s)", unsigned(ZBUF_SIZE - g.fill));
    size_t produced = 0;
    for (;;) {
        if (!read_raw(s, g)) return -1;
        bool finish = f.pos >= f.size;
        size_t in = size_t(g.fill), out = size_t(room) - produced;
        int rc = do_compress(dst + produced, &out, g.raw, &in, finish, g.z.get());
        if (rc < 0 && rc != Z_BUF_ERROR) {
            core::log_msg(core::LOG_ERROR, "error compression %s, rc=%d", f.path, rc);
            return -1;
        }
        g.in += int64_t(in);
        g.out += int64_t(out);
        produced += out;
        g.fill -= int(in);
        memmove(g.raw, g.raw + in, size_t(g.fill));
        if (rc == Z_STREAM_END && finish) {
            stream_ended(s, g);
            *file_end = true;
            break;
        }
        // A full frame, or a step that could do nothing more now.
        if (produced >= size_t(room) || (in == 0 && out == 0)) break;
    }
    return int(produced);
}

// Writes what one inflate step produced; false on an error (logged).
bool write_out(session_transfer* t, gz_recv& g, const char* buf, size_t n)
{
    transfer_file& f = t->in;
    if (f.pos + int64_t(n) > f.size) {
        core::log_msg(core::LOG_ERROR, "rcvd %llu extra bytes!",
                      (unsigned long long)(f.pos + int64_t(n) - f.size));
        return false;
    }
    if (n > 0 && fwrite(buf, 1, n, f.fp.get()) != n) {
        core::log_msg(core::LOG_ERROR, "write error: %s", platform::error_text(errno).c_str());
        decompress_abort(&g.z);
        // The partial keeps only what surely reached it, to be asked for
        // from there next time.
        trim_partial_file(t);
        return false;
    }
    f.pos += int64_t(n);
    g.out += int64_t(n);
    return true;
}

void end_stream(gz_recv& g)
{
    int rc = decompress_deinit(&g.z);
    if (rc < 0) core::log_msg(core::LOG_ERROR, "decompress_deinit retcode %d", rc);
}

read_result take_gz_payload(session_state* s, data_state* state, const char* src, int len)
{
    auto& g = static_cast<gz_recv&>(*state);
    transfer_file& f = s->in;
    if (!g.z) {
        if (decompress_init(&g.z) != Z_OK) {
            core::log_msg(core::LOG_ERROR, "Can't init decompress");
            return READ_DRAIN;
        }
        core::log_msg(core::LOG_LOOP, "decompress_init success");
    }
    char buf[ZBUF_SIZE];
    size_t done = 0;
    bool ended = false, full = false;
    // Until the frame is used up and inflate has nothing more to give.
    while (len > 0 && (done < size_t(len) || full)) {
        size_t in = size_t(len) - done, out = sizeof buf;
        int rc = do_decompress(buf, &out, src + done, &in, g.z.get());
        if (rc < 0 && !(rc == Z_BUF_ERROR && out == 0)) {
            core::log_msg(core::LOG_ERROR, "Decompress %s error %d", log_wire(f.netname).c_str(), rc);
            return READ_DRAIN;
        }
        if (s->traced(core::LOG_BLOCK))
            core::log_msg(core::LOG_BLOCK, "%d bytes of data decompressed to %d", int(in), int(out));
        if (!write_out(s, g, buf, out)) return READ_DRAIN;
        g.in += int64_t(in);
        done += in;
        full = out == sizeof buf;
        if (rc == Z_STREAM_END) {
            ended = true;
            break;
        }
        if (in == 0 && out == 0) break;
    }
    if (ended) {
        if (done < size_t(len)) core::log_msg(core::LOG_ERROR, "Warning: extra compressed data ignored");
        end_stream(g);
    }
    if (fflush(f.fp.get()) != 0) {
        core::log_msg(core::LOG_ERROR, "write error: %s", platform::error_text(errno).c_str());
        trim_partial_file(s);
        return READ_DRAIN;
    }
    if (f.pos == f.size) {
        core::log_msg(core::LOG_INFO, "File %s compressed size %llu bytes, compress ratio %.1f%%",
                      log_wire(f.netname).c_str(), (unsigned long long)g.in, ratio(g.in, g.out));
        if (g.z) {
            core::log_msg(core::LOG_ERROR, "Warning: extra compressed data ignored");
            end_stream(g);
        }
    }
    return READ_GO_ON;
}

}  // namespace

const data_codec gz_data_codec = {COMP_GZ,         "GZ",           start_gz_send, start_gz_recv,
                                  next_gz_payload, take_gz_payload};

}  // namespace mavex::protocol
