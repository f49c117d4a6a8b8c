// MD5 after RFC 1321, written for clarity: one 64-byte block at a time.
#include "protocol/handshake/md5.h"

#include <cstring>

namespace mavex::protocol {

namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr unsigned shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Every shift in the table lies between 4 and 23, so n is never 0 or 32 and neither shift reaches
// the width of the word.
uint32_t rotate_left(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t m[16];
    // Words are read little-endian, byte by byte, so the result does not depend on the host's byte
    // order.
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
               uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Each step mixes in one message word chosen by g: step 17 uses (5*17+1)%16 = 6, step 33 uses
    // (3*33+5)%16 = 8, and step 49 uses (7*49)%16 = 7.
    for (unsigned i = 0; i < 64; ++i) {
        uint32_t f;
        unsigned g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + rotate_left(a + f + sines[i] + m[g], shifts[i]);
        // The four registers rotate one place each step, with the new value entering at b.
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding the block's result to the incoming state is what chains one block to the next.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// Overwrites memory the compiler may not elide.
void wipe(void* p, size_t n)
{
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
}

}  // namespace

void md5_init(md5_context* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->bit_count = 0;
}

void md5_update(md5_context* ctx, const void* data, size_t len)
{
    if (len == 0) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // The bytes already waiting in buffer follow from the total so far: after 80 bytes, 16 wait.
    // With 100 more, 48 complete the buffer, it is transformed, and the last 52 are kept for
    // later.
    size_t used = (ctx->bit_count / 8) % 64;
    // The count grows before any copy, so md5_final sees the length of every byte passed in.
    ctx->bit_count += uint64_t(len) * 8;
    if (used) {
        size_t take = len < 64 - used ? len : 64 - used;
        memcpy(ctx->buffer + used, p, take);
        p += take;
        len -= take;
        if (used + take < 64) return;
        transform(ctx->state, ctx->buffer);
    }
    // Whole blocks are hashed straight from the caller's data without copying.
    for (; len >= 64; p += 64, len -= 64) transform(ctx->state, p);
    if (len) memcpy(ctx->buffer, p, len);
}

void md5_final(unsigned char digest[md5_digest_size], md5_context* ctx)
{
    unsigned char length[8];
    // The length is captured before padding, because the padding calls to md5_update raise
    // bit_count too.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(ctx->bit_count >> (8 * i));
    static const unsigned char pad[64] = {0x80};
    size_t used = (ctx->bit_count / 8) % 64;
    // The pad is 0x80 followed by zeros, bringing the byte count to 56 modulo 64 so the 8 length
    // bytes fill the block. With 10 bytes used it takes 46 pad bytes; with 56 used it takes 64,
    // since at least the 0x80 byte must go in; with 60 used it takes 60.
    md5_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
    md5_update(ctx, length, 8);
    // The digest is the four state words, each written low byte first.
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(ctx->state[i / 4] >> (8 * (i % 4)));
    wipe(ctx, sizeof *ctx);
}

void hmac_md5(const void* text, size_t text_len, const void* key, size_t key_len,
              unsigned char digest[md5_digest_size])
{
    unsigned char key_digest[md5_digest_size];
    md5_context ctx;
    // A key over 64 bytes is replaced by its 16-byte digest; shorter keys are used as they are,
    // zero-padded to a block.
    if (key_len > 64) {
        md5_init(&ctx);
        md5_update(&ctx, key, key_len);
        md5_final(key_digest, &ctx);
        key = key_digest;
        key_len = md5_digest_size;
    }
    unsigned char ipad[64] = {}, opad[64] = {};
    // An empty key leaves both pads all zero before the XOR, and no copy from key is made.
    if (key_len) {
        memcpy(ipad, key, key_len);
        memcpy(opad, key, key_len);
    }
    for (int i = 0; i < 64; ++i) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5c;
    }
    // The inner hash covers ipad and then the text; the outer hash covers opad and then the inner
    // digest.
    unsigned char inner[md5_digest_size];
    md5_init(&ctx);
    md5_update(&ctx, ipad, 64);
    md5_update(&ctx, text, text_len);
    md5_final(inner, &ctx);
    md5_init(&ctx);
    md5_update(&ctx, opad, 64);
    md5_update(&ctx, inner, sizeof inner);
    md5_final(digest, &ctx);
    // The pads, the inner digest and the hashed key are wiped on the way out; both contexts were
    // already wiped by md5_final.
    wipe(ipad, sizeof ipad);
    wipe(opad, sizeof opad);
    wipe(inner, sizeof inner);
    wipe(key_digest, sizeof key_digest);
}

}  // namespace mavex::protocol
