// The "GZ" data codec: each file's data is one zlib stream.
//
// Sending, raw bytes are read into s->zbuf (ZBUF_SIZE bytes) and deflated
// straight into the frame; receiving, each frame is inflated through a
// fixed buffer of the same size into the partial. So memory stays the
// same whatever the size of the file.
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
#include "protocol/transfer/spool_link.h"

namespace mavex::protocol {

namespace {

int start_gz_send(session_state* s, int level)
{
    s->zbuf_fill = 0;
    return compress_init(COMP_GZ, level, &s->compressor);
}

int start_gz_recv(session_state* s) { return decompress_init(COMP_GZ, &s->decompressor); }

// A ratio of a file that made no bytes is taken over a size of one byte,
// so that an empty file gives a figure and not a division by zero.
double ratio(int64_t part, int64_t whole) { return double(part) * 100 / double(whole > 0 ? whole : 1); }

// Reads up to want raw bytes of s->out to the end of the raw buffer.
bool read_raw(session_state* s)
{
    transfer_file& f = s->out;
    int64_t left = f.size - f.pos;
    int want = ZBUF_SIZE - s->zbuf_fill;
    if (left < want) want = int(left);
    if (want <= 0) return true;
    if (s->traced(core::LOG_BLOCK)) core::log_msg(core::LOG_BLOCK, "freading %u byte(s)", unsigned(want));
    char* at = s->zbuf.get() + s->zbuf_fill;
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
        rewrite_packet_dest(s, reinterpret_cast<unsigned char*>(at), size_t(want), s->config);
    s->zbuf_fill += want;
    return true;
}

void stream_ended(session_state* s)
{
    transfer_file& f = s->out;
    core::log_msg(core::LOG_INFO, "Compressed %llu bytes to %llu for %s, ratio %.1f%%",
                  (unsigned long long)s->z_send_in, (unsigned long long)s->z_send_out, f.netname,
                  ratio(s->z_send_out, s->z_send_in));
    compress_deinit(COMP_GZ, &s->compressor);
    s->z_send = COMP_NONE;
    s->zbuf_fill = 0;
}

int next_gz_payload(session_state* s, char* dst, int room, bool* file_end)
{
    transfer_file& f = s->out;
    *file_end = false;
    if (!s->compressor) {
        core::log_msg(core::LOG_ERROR, "error compression %s, rc=%d", f.path, -1);
        return -1;
    }
    if (s->traced(core::LOG_BLOCK))
        core::log_msg(core::LOG_BLOCK, "next block to send: %u byte(s)", unsigned(ZBUF_SIZE - s->zbuf_fill));
    size_t produced = 0;
    for (;;) {
        if (!read_raw(s)) return -1;
        bool finish = f.pos >= f.size;
        size_t in = size_t(s->zbuf_fill), out = size_t(room) - produced;
        int rc = do_compress(COMP_GZ, dst + produced, &out, s->zbuf.get(), &in, finish, s->compressor.get());
        if (rc < 0 && rc != Z_BUF_ERROR) {
            core::log_msg(core::LOG_ERROR, "error compression %s, rc=%d", f.path, rc);
            return -1;
        }
        s->z_send_in += int64_t(in);
        s->z_send_out += int64_t(out);
        produced += out;
        s->zbuf_fill -= int(in);
        memmove(s->zbuf.get(), s->zbuf.get() + in, size_t(s->zbuf_fill));
        if (rc == Z_STREAM_END && finish) {
            stream_ended(s);
            *file_end = true;
            break;
        }
        // A full frame, or a step that could do nothing more now.
        if (produced >= size_t(room) || (in == 0 && out == 0)) break;
    }
    return int(produced);
}

// Writes what one inflate step produced; false on an error (logged).
bool write_out(session_state* s, const char* buf, size_t n)
{
    transfer_file& f = s->in;
    if (f.pos + int64_t(n) > f.size) {
        core::log_msg(core::LOG_ERROR, "rcvd %llu extra bytes!",
                      (unsigned long long)(f.pos + int64_t(n) - f.size));
        return false;
    }
    if (n > 0 && fwrite(buf, 1, n, f.fp.get()) != n) {
        core::log_msg(core::LOG_ERROR, "write error: %s", platform::error_text(errno).c_str());
        decompress_abort(s->z_recv, &s->decompressor);
        // The partial keeps only what surely reached it, to be asked for
        // from there next time.
        trim_partial_file(s);
        return false;
    }
    f.pos += int64_t(n);
    s->z_recv_out += int64_t(n);
    return true;
}

void end_stream(session_state* s)
{
    int rc = decompress_deinit(s->z_recv, &s->decompressor);
    if (rc < 0) core::log_msg(core::LOG_ERROR, "decompress_deinit retcode %d", rc);
}

read_result take_gz_payload(session_state* s, const char* src, int len)
{
    transfer_file& f = s->in;
    if (!s->decompressor) {
        if (decompress_init(s->z_recv, &s->decompressor) != Z_OK) {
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
        int rc = do_decompress(s->z_recv, buf, &out, src + done, &in, s->decompressor.get());
        if (rc < 0 && !(rc == Z_BUF_ERROR && out == 0)) {
            core::log_msg(core::LOG_ERROR, "Decompress %s error %d", log_wire(f.netname).c_str(), rc);
            return READ_DRAIN;
        }
        if (s->traced(core::LOG_BLOCK))
            core::log_msg(core::LOG_BLOCK, "%d bytes of data decompressed to %d", int(in), int(out));
        if (!write_out(s, buf, out)) return READ_DRAIN;
        s->z_recv_in += int64_t(in);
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
        end_stream(s);
    }
    if (fflush(f.fp.get()) != 0) {
        core::log_msg(core::LOG_ERROR, "write error: %s", platform::error_text(errno).c_str());
        trim_partial_file(s);
        return READ_DRAIN;
    }
    if (f.pos == f.size) {
        core::log_msg(core::LOG_INFO, "File %s compressed size %llu bytes, compress ratio %.1f%%",
                      log_wire(f.netname).c_str(), (unsigned long long)s->z_recv_in,
                      ratio(s->z_recv_in, s->z_recv_out));
        if (s->decompressor) {
            core::log_msg(core::LOG_ERROR, "Warning: extra compressed data ignored");
            end_stream(s);
        }
    }
    return READ_GO_ON;
}

}  // namespace

const data_codec gz_data_codec = {COMP_GZ,         "GZ",           start_gz_send, start_gz_recv,
                                  next_gz_payload, take_gz_payload};

}  // namespace mavex::protocol
