// The zlib streams of GZ file data.
#include "protocol/codec/compress.h"

#include <zlib.h>

#include <new>

#include "core/log.h"

namespace mavex::protocol {

namespace {

constexpr int COMP_GZ_METHOD = 1;  // compress_method COMP_GZ
constexpr size_t SCRATCH = 1024;

bool unknown(int method, bool data_lost)
{
    if (method == COMP_GZ_METHOD) return false;
    if (data_lost)
        core::log_msg(core::LOG_ERROR, "Unknown compression method: %d; data lost", method);
    else
        core::log_msg(core::LOG_ERROR, "Unknown compression method: %d", method);
    return true;
}

z_stream* new_stream(const char* who)
{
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

int compress_init(int method, int level, deflate_stream* out)
{
    out->reset();
    if (unknown(method, true)) return -1;
    z_stream* z = new_stream("compress_init");
    if (!z) return Z_MEM_ERROR;
    int rc = deflateInit(z, level <= 0 ? Z_DEFAULT_COMPRESSION : level);
    if (rc != Z_OK) {
        delete z;  // nothing was set up to end
        return rc;
    }
    out->reset(z);
    return rc;
}

int do_compress(int method, char* out, size_t* out_len, const char* in, size_t* in_len, bool finish,
                z_stream_s* z)
{
    if (unknown(method, true)) return -1;
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z->avail_in = uInt(*in_len);
    z->next_out = reinterpret_cast<Bytef*>(out);
    z->avail_out = uInt(*out_len);
    int rc = deflate(z, finish ? Z_FINISH : Z_NO_FLUSH);
    *in_len -= z->avail_in;
    *out_len -= z->avail_out;
    return rc;
}

void compress_deinit(int method, deflate_stream* z)
{
    if (unknown(method, false)) {
        z->reset();
        return;
    }
    if (!*z) return;
    int rc = deflateEnd(z->get());
    if (rc < 0) core::log_msg(core::LOG_ERROR, "deflateEnd error: %d", rc);
    delete z->release();
}

void compress_abort(int method, deflate_stream* z)
{
    if (!*z) return;
    if (unknown(method, true)) {
        core::log_msg(core::LOG_ERROR, "Unknown compression method: %d", method);
        z->reset();
        return;
    }
    core::log_msg(core::LOG_INFO, "Purge compress buffers");
    char scratch[SCRATCH];
    for (;;) {
        size_t in = 0, out = sizeof scratch;
        int rc = do_compress(method, scratch, &out, scratch, &in, true, z->get());
        if (rc != Z_OK || out == 0) break;
    }
    compress_deinit(method, z);
}

int decompress_init(int method, inflate_stream* out)
{
    out->reset();
    if (unknown(method, true)) return -1;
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

int do_decompress(int method, char* out, size_t* out_len, const char* in, size_t* in_len, z_stream_s* z)
{
    if (unknown(method, true)) return 0;
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z->avail_in = uInt(*in_len);
    z->next_out = reinterpret_cast<Bytef*>(out);
    z->avail_out = uInt(*out_len);
    int rc = inflate(z, Z_NO_FLUSH);
    *in_len -= z->avail_in;
    *out_len -= z->avail_out;
    return rc;
}

int decompress_deinit(int method, inflate_stream* z)
{
    if (unknown(method, false)) {
        z->reset();
        return -1;
    }
    if (!*z) return 0;
    int rc = inflateEnd(z->get());
    delete z->release();
    return rc;
}

int decompress_abort(int method, inflate_stream* z)
{
    if (!*z) return 0;
    if (unknown(method, true)) {
        z->reset();
        return -1;
    }
    core::log_msg(core::LOG_INFO, "Purge decompress buffers");
    char scratch[SCRATCH];
    for (;;) {
        size_t in = 0, out = sizeof scratch;
        int rc = do_decompress(method, scratch, &out, scratch, &in, z->get());
        if (rc != Z_OK || out == 0) break;
    }
    return decompress_deinit(method, z);
}

}  // namespace mavex::protocol
