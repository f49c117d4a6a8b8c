// The zlib stream layer of GZ file data: level 0 means zlib's default, a
// finish on empty input makes a whole stream, an abort drops pending
// output quietly, and a stream made in many small steps inflates back to
// its bytes. (A method other than GZ has no row in the data codec table:
// see link_codec_test.)
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/codec/compress.h"

namespace mavex::protocol {
namespace {

std::string text(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += "echo area node " + std::to_string(i % 97) + "\r\n";
    s.resize(n);
    return s;
}

// Deflates all of in at once, finishing the stream.
std::string deflate_all(int level, const std::string& in)
{
    deflate_stream z;
    EXPECT_EQ(compress_init(level, &z), Z_OK);
    std::string out(compressBound(uLong(in.size())) + 64, '\0');
    size_t out_len = out.size(), in_len = in.size();
    EXPECT_EQ(do_compress(out.data(), &out_len, in.data(), &in_len, true, z.get()), Z_STREAM_END);
    EXPECT_EQ(in_len, in.size());
    compress_deinit(&z);
    EXPECT_FALSE(z);
    out.resize(out_len);
    return out;
}

TEST(Compress, LevelZeroOrBelowIsZlibsDefaultLevelNotStoring)
{
    std::string in = text(50000);
    std::string stored = deflate_all(0, in);
    std::string dflt(compressBound(uLong(in.size())), '\0');
    uLongf n = uLongf(dflt.size());
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(dflt.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
                        uLong(in.size()), Z_DEFAULT_COMPRESSION),
              Z_OK);
    dflt.resize(n);
    EXPECT_EQ(stored, dflt);
    EXPECT_EQ(deflate_all(-3, in), dflt);
    EXPECT_LT(stored.size(), in.size() / 4);
}

TEST(Compress, FinishOnEmptyInputMakesAWholeStream)
{
    std::string out = deflate_all(0, "");
    std::string want(16, '\0');
    uLongf n = uLongf(want.size());
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(want.data()), &n, nullptr, 0, Z_DEFAULT_COMPRESSION), Z_OK);
    want.resize(n);
    EXPECT_EQ(out, want);
}

TEST(Compress, SmallStepsRoundTripThroughBothDirections)
{
    std::string in = text(200000), packed, back;
    deflate_stream z;
    ASSERT_EQ(compress_init(1, &z), Z_OK);
    char buf[700];
    size_t at = 0;
    for (int rc = Z_OK; rc != Z_STREAM_END;) {
        size_t in_len = std::min<size_t>(1024, in.size() - at), out_len = sizeof buf;
        bool finish = at + in_len == in.size();
        rc = do_compress(buf, &out_len, in.data() + at, &in_len, finish, z.get());
        ASSERT_GE(rc, 0);
        at += in_len;
        packed.append(buf, out_len);
    }
    compress_deinit(&z);
    inflate_stream u;
    ASSERT_EQ(decompress_init(&u), Z_OK);
    at = 0;
    for (int rc = Z_OK; rc != Z_STREAM_END;) {
        size_t in_len = std::min<size_t>(333, packed.size() - at), out_len = sizeof buf;
        rc = do_decompress(buf, &out_len, packed.data() + at, &in_len, u.get());
        ASSERT_TRUE(rc >= 0 || (rc == Z_BUF_ERROR && out_len == 0)) << rc;
        at += in_len;
        back.append(buf, out_len);
    }
    EXPECT_EQ(decompress_deinit(&u), Z_OK);
    EXPECT_EQ(back, in);
}

TEST(Compress, AbortDropsPendingDataAndFreesTheStreams)
{
    std::string in = text(100000);
    deflate_stream z;
    ASSERT_EQ(compress_init(9, &z), Z_OK);
    char buf[64];
    size_t out_len = sizeof buf, in_len = in.size();
    ASSERT_EQ(do_compress(buf, &out_len, in.data(), &in_len, false, z.get()), Z_OK);
    compress_abort(&z);
    EXPECT_FALSE(z);
    compress_abort(&z);  // nothing left: nothing done

    inflate_stream u;
    ASSERT_EQ(decompress_init(&u), Z_OK);
    std::string packed = deflate_all(1, in);
    out_len = sizeof buf, in_len = packed.size();
    ASSERT_EQ(do_decompress(buf, &out_len, packed.data(), &in_len, u.get()), Z_OK);
    EXPECT_EQ(decompress_abort(&u), Z_OK);
    EXPECT_FALSE(u);
    EXPECT_EQ(decompress_abort(&u), 0);
}

}  // namespace
}  // namespace mavex::protocol
