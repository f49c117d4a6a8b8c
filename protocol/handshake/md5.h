// md5: the MD5 message digest (RFC 1321) and HMAC-MD5 (RFC 2104), the hash
// behind the CRAM-MD5 login of a binkp session.
//
// md5_init / md5_update / md5_final hash a message in pieces; md5_final
// writes the 16-byte digest and wipes the context, so key material that
// went through it does not linger on the stack. hmac_md5 keys the hash with
// 64-byte blocks (inner pad 0x36, outer pad 0x5c); a key longer than 64
// bytes is first replaced by its MD5 digest. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mavex::protocol {

constexpr size_t md5_digest_size = 16;

struct md5_context {
    uint32_t state[4];
    uint64_t bit_count;
    unsigned char buffer[64];
};

void md5_init(md5_context* ctx);
void md5_update(md5_context* ctx, const void* data, size_t len);
void md5_final(unsigned char digest[md5_digest_size], md5_context* ctx);

void hmac_md5(const void* text, size_t text_len, const void* key, size_t key_len,
              unsigned char digest[md5_digest_size]);

}  // namespace mavex::protocol
