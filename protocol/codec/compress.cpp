// The zlib streams of GZ file data.
#include "protocol/codec/compress.h"

#include <zlib.h>

#include <new>

#include "core/log.h"

namespace mavex::protocol {

namespace {

// Room of the throwaway buffer that purged output goes to.
constexpr size_t SCRATCH = 1024;

z_stream* new_stream(const char* who)
{
    // Value-initialised, so zalloc, zfree and opaque start null and zlib uses its own allocator.
    z_stream* z = new (std::nothrow) z_stream{};
    if (!z)
        core::log_msg(core::LOG_ERROR, "%s: not enough memory (%lu needed)", who, (unsigned long)sizeof *z);
    return z;
}

}  // namespace

void deflate_end::operator()(z_stream_s* z) const
{
    deflateEnd(z);
    delete z;
}

void inflate_end::operator()(z_stream_s* z) const
{
    inflateEnd(z);
    delete z;
}

int compress_init(int level, deflate_stream* out)
{
    // Any stream the owner held is ended first, so a failed start leaves the owner empty.
    out->reset();
    z_stream* z = new_stream("compress_init");
    if (!z) return Z_MEM_ERROR;
    // A level of 0, which zlib would take as "store only", becomes the default level here.
    int rc = deflateInit(z, level <= 0 ? Z_DEFAULT_COMPRESSION : level);
    if (rc != Z_OK) {
        delete z;  // nothing was set up to end
        return rc;
    }
    out->reset(z);
    return rc;
}

int do_compress(char* out, size_t* out_len, const char* in, size_t* in_len, bool finish, z_stream_s* z)
{
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z->avail_in = uInt(*in_len);
    z->next_out = reinterpret_cast<Bytef*>(out);
    z->avail_out = uInt(*out_len);
    int rc = deflate(z, finish ? Z_FINISH : Z_NO_FLUSH);
    *in_len -= z->avail_in;
    *out_len -= z->avail_out;
    return rc;
}

void compress_deinit(deflate_stream* z)
{
    if (!*z) return;
    // A stream not run to its end gives a negative code here, which is logged and not returned.
    int rc = deflateEnd(z->get());
    if (rc < 0) core::log_msg(core::LOG_ERROR, "deflateEnd error: %d", rc);
    // Released before delete, so the owner's deleter does not end the stream a second time.
    delete z->release();
}

void compress_abort(deflate_stream* z)
{
    if (!*z) return;
    core::log_msg(core::LOG_INFO, "Purge compress buffers");
    char scratch[SCRATCH];
    for (;;) {
        size_t in = 0, out = sizeof scratch;
        // Finishes the stream with no input and throws the output away, until deflate stops
        // returning Z_OK (Z_STREAM_END once done) or a step makes nothing.
        int rc = do_compress(scratch, &out, scratch, &in, true, z->get());
        if (rc != Z_OK || out == 0) break;
    }
    compress_deinit(z);
}

int decompress_init(inflate_stream* out)
{
    out->reset();
    z_stream* z = new_stream("decompress_init");
    if (!z) return Z_MEM_ERROR;
    int rc = inflateInit(z);
    if (rc != Z_OK) {
        delete z;
        return rc;
    }
    out->reset(z);
    return rc;
}

int do_decompress(char* out, size_t* out_len, const char* in, size_t* in_len, z_stream_s* z)
{
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z->avail_in = uInt(*in_len);
    z->next_out = reinterpret_cast<Bytef*>(out);
    z->avail_out = uInt(*out_len);
    int rc = inflate(z, Z_NO_FLUSH);
    *in_len -= z->avail_in;
    *out_len -= z->avail_out;
    return rc;
}

int decompress_deinit(inflate_stream* z)
{
    if (!*z) return 0;
    int rc = inflateEnd(z->get());
    // Released first, as in compress_deinit, so inflateEnd runs once.
    delete z->release();
    return rc;
}

int decompress_abort(inflate_stream* z)
{
    if (!*z) return 0;
    core::log_msg(core::LOG_INFO, "Purge decompress buffers");
    char scratch[SCRATCH];
    for (;;) {
        size_t in = 0, out = sizeof scratch;
        // Inflate with no input only hands out what it still holds; the loop stops on Z_BUF_ERROR,
        // Z_STREAM_END or an empty step.
        int rc = do_decompress(scratch, &out, scratch, &in, z->get());
        if (rc != Z_OK || out == 0) break;
    }
    return decompress_deinit(z);
}

}  // namespace mavex::protocol
