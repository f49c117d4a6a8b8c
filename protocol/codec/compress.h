// compress: one zlib stream (RFC 1950 format) per file, both directions.
//
// The layer between the GZ data codec (data_gz.cpp) and zlib; which codec
// a file uses is chosen once, by the data codec table. Results are zlib's
// codes: 0 Z_OK, 1 Z_STREAM_END, negative errors.
// compress_init(level, out) starts a deflate stream (a level of 0 or below
// is zlib's default level); decompress_init(out) starts an inflate stream.
// do_compress / do_decompress run one deflate / inflate step: *out_len and
// *in_len come in as the room and the input length and go back as the bytes
// produced and consumed. compress_deinit and decompress_deinit end a
// finished stream; compress_abort and decompress_abort end one cut short,
// throwing away what it still holds.
// The streams are owned by deflate_stream / inflate_stream (kept in the GZ
// codec's state of the file sent or received); an owner that still holds a
// stream when it goes ends it quietly, so that no path leaks one.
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

int compress_init(int level, deflate_stream* out);
int do_compress(char* out, size_t* out_len, const char* in, size_t* in_len, bool finish, z_stream_s* z);
void compress_deinit(deflate_stream* z);
void compress_abort(deflate_stream* z);

int decompress_init(inflate_stream* out);
int do_decompress(char* out, size_t* out_len, const char* in, size_t* in_len, z_stream_s* z);
int decompress_deinit(inflate_stream* z);
int decompress_abort(inflate_stream* z);

}  // namespace mavex::protocol
