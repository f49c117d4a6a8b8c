// The "crypt" link codec: every byte after the login, both ways, through
// the PKWARE stream cipher.
#include "protocol/codec/link_crypt.h"

#include <array>
#include <memory>

#include "protocol/session/session_state.h"

namespace mavex::protocol {

namespace {

constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int j = 0; j < 8; ++j) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

// One step of the cipher, inlined into the loops below: the keys live in
// registers for a whole buffer.
#define CRYPT_STEP(k0, k1, k2, plain)                                 \
    do {                                                              \
        (k0) = crc_table[((k0) ^ (plain)) & 0xff] ^ ((k0) >> 8);      \
        (k1) = ((k1) + ((k0)&0xff)) * 134775813u + 1;                 \
        (k2) = crc_table[((k2) ^ ((k1) >> 24)) & 0xff] ^ ((k2) >> 8); \
    } while (0)

inline unsigned stream_byte(uint32_t k2)
{
    uint32_t t = (k2 & 0xffff) | 2;
    return ((t * (t ^ 1)) >> 8) & 0xff;
}

void keys_from(crypt_keys& keys, const char* seed, const char* text)
{
    crypt_init_keys(keys, seed);
    for (const char* p = text; *p; ++p) crypt_update_keys(keys, static_cast<unsigned char>(*p));
}

std::unique_ptr<link_state> start(const link_start& from)
{
    // The caller's sending keys are the answerer's receiving keys and the
    // other way round.
    auto st = std::make_unique<crypt_state>();
    crypt_keys direct, salted;
    keys_from(direct, from.password, "");
    keys_from(salted, "-", from.password);
    st->out = from.calling ? direct : salted;
    st->in = from.calling ? salted : direct;
    st->clear_out = from.clear_out;
    return st;
}

void encode(link_state* state, char* bytes, size_t n)
{
    auto* st = static_cast<crypt_state*>(state);
    // Frames queued before the switch leave in clear.
    if (st->clear_out > 0) {
        size_t clear = st->clear_out < int64_t(n) ? size_t(st->clear_out) : n;
        st->clear_out -= int64_t(clear);
        bytes += clear;
        n -= clear;
    }
    crypt_encrypt(bytes, n, st->out);
}

void decode(link_state* state, char* bytes, size_t n)
{
    crypt_decrypt(bytes, n, static_cast<crypt_state*>(state)->in);
}

}  // namespace

void crypt_update_keys(crypt_keys& keys, unsigned char byte)
{
    CRYPT_STEP(keys.k[0], keys.k[1], keys.k[2], byte);
}

void crypt_init_keys(crypt_keys& keys, const char* text)
{
    keys.k[0] = 0x12345678u;
    keys.k[1] = 0x23456789u;
    keys.k[2] = 0x34567890u;
    for (const char* p = text; *p; ++p) crypt_update_keys(keys, static_cast<unsigned char>(*p));
}

void crypt_encrypt(char* bytes, size_t n, crypt_keys& keys)
{
    uint32_t k0 = keys.k[0], k1 = keys.k[1], k2 = keys.k[2];
    auto* p = reinterpret_cast<unsigned char*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        unsigned plain = p[i];
        p[i] = static_cast<unsigned char>(plain ^ stream_byte(k2));
        CRYPT_STEP(k0, k1, k2, plain);
    }
    keys.k[0] = k0;
    keys.k[1] = k1;
    keys.k[2] = k2;
}

void crypt_decrypt(char* bytes, size_t n, crypt_keys& keys)
{
    uint32_t k0 = keys.k[0], k1 = keys.k[1], k2 = keys.k[2];
    auto* p = reinterpret_cast<unsigned char*>(bytes);
    // Each plain byte keys the next one, so the loop is one dependency
    // chain. The CRC table is linear (T[a ^ b] == T[a] ^ T[b]), which lets
    // the parts that do not wait for the key-stream byte be looked up
    // beside it and shortens the chain.
    for (size_t i = 0; i < n; ++i) {
        unsigned cipher = p[i];
        uint32_t k0_part = crc_table[(k0 ^ cipher) & 0xff] ^ (k0 >> 8);
        uint32_t k2_part = crc_table[k2 & 0xff] ^ (k2 >> 8);
        uint32_t k1_part = k1 * 134775813u + 1;
        unsigned key = stream_byte(k2);
        p[i] = static_cast<unsigned char>(cipher ^ key);
        k0 = k0_part ^ crc_table[key];
        k1 = k1_part + (k0 & 0xff) * 134775813u;
        k2 = k2_part ^ crc_table[k1 >> 24];
    }
    keys.k[0] = k0;
    keys.k[1] = k1;
    keys.k[2] = k2;
}

const link_codec crypt_link_codec = {"crypt", start, encode, decode};

void start_crypt(session_state* s, const char* password)
{
    // The frames queued so far (the answerer's option reply and M_OK) were
    // queued before the switch and go out in clear; what the output buffer
    // holds already passed the plain row.
    link_start from{password, s->calling(), 0};
    for (const out_msg& m : s->msgs)
        if (m.data) from.clear_out += m.size;
    s->link = link_coder(&crypt_link_codec, from);
    // The bytes read ahead of the frame that made the switch arrived
    // enciphered and passed the plain row as they were: decipher them now.
    if (s->rbuf && s->rpos < s->rlen) s->link.decode(s->rbuf.get() + s->rpos, size_t(s->rlen - s->rpos));
    s->crypt = CRYPT_ACTIVE;
}

}  // namespace mavex::protocol
