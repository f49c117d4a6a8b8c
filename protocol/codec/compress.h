// compress: one zlib stream (RFC 1950 format) per file, both directions.
//
// The layer between the session and zlib. Every call names the method
// (compress_method); only COMP_GZ exists, and any other method logs that
// the data is lost, frees a stream it was given and returns -1 (the
// decompression step returns 0). Results are otherwise zlib's codes: 0
// Z_OK, 1 Z_STREAM_END, negative errors.
// compress_init(method, level, out) starts a deflate stream (a level of 0
// or below is zlib's default level); decompress_init(method, out) starts
// an inflate stream. do_compress / do_decompress run one deflate / inflate
// step: *out_len and *in_len come in as the room and the input length and
// go back as the bytes produced and consumed. compress_deinit and
// decompress_deinit end a finished stream; compress_abort and
// decompress_abort end one cut short, throwing away what it still holds.
// The streams are owned by deflate_stream / inflate_stream (the session's
// compressor and decompressor); an owner that still holds a stream when
// it goes ends it quietly, so that no path leaks one.
#pragma once

#include <cstddef>
#include <memory>

struct z_stream_s;

namespace mavex::protocol {

struct deflate_end {
    void operator()(z_stream_s* z) const;
};
struct inflate_end {
    void operator()(z_stream_s* z) const;
};
using deflate_stream = std::unique_ptr<z_stream_s, deflate_end>;
using inflate_stream = std::unique_ptr<z_stream_s, inflate_end>;

int compress_init(int method, int level, deflate_stream* out);
int do_compress(int method, char* out, size_t* out_len, const char* in, size_t* in_len, bool finish,
                z_stream_s* z);
void compress_deinit(int method, deflate_stream* z);
void compress_abort(int method, deflate_stream* z);

int decompress_init(int method, inflate_stream* out);
int do_decompress(int method, char* out, size_t* out_len, const char* in, size_t* in_len, z_stream_s* z);
int decompress_deinit(int method, inflate_stream* z);
int decompress_abort(int method, inflate_stream* z);

}  // namespace mavex::protocol
