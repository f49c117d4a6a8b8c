// NTLM version 1 messages and responses, with libcrypto's DES and MD4.
#include "net/ntlm.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>

// DES and MD4 are legacy algorithms that libcrypto 3 keeps only as
// deprecated low-level calls; NTLM version 1 needs exactly them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/md4.h>

namespace mavex::net {

namespace {

constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t ntlmssp[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint8_t lm_magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
// The offset of the 8-byte server challenge in a decoded Type-2 message; ntlm_type3 checks the
// message length against it before reading.
constexpr std::size_t type2_challenge_at = 24;

// Little-endian stores: put32(m, 8, 1) writes 01 00 00 00 into bytes 8 to 11.
void put16(byte_vector* m, std::size_t at, unsigned v)
{
    (*m)[at] = static_cast<std::uint8_t>(v & 0xFF);
    (*m)[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

void put32(byte_vector* m, std::size_t at, unsigned long v)
{
    for (int i = 0; i < 4; ++i) (*m)[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

// A security buffer: length, maximum length (the same), offset, zero.
void put_buffer(byte_vector* m, std::size_t at, std::size_t length, std::size_t offset)
{
    put16(m, at, static_cast<unsigned>(length));
    put16(m, at + 2, static_cast<unsigned>(length));
    put16(m, at + 4, static_cast<unsigned>(offset));
    put16(m, at + 6, 0);
}

std::string upper(const std::string& s)
{
    std::string u = s;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// Each byte followed by a zero byte.
void append_units(byte_vector* m, const std::string& s)
{
    for (const char c : s) {
        m->push_back(static_cast<std::uint8_t>(c));
        m->push_back(0);
    }
}

// A DES key from 7 bytes, 7 bits to each key byte, odd parity set.
void des_encrypt(const std::uint8_t b[7], const std::uint8_t in[8], std::uint8_t out[8])
{
    // Each key byte takes the next seven of the 56 bits in its top bits; its low bit holds a stray
    // bit, which DES_set_odd_parity overwrites.
    DES_cblock key = {b[0],
                      static_cast<unsigned char>(b[0] << 7 | b[1] >> 1),
                      static_cast<unsigned char>(b[1] << 6 | b[2] >> 2),
                      static_cast<unsigned char>(b[2] << 5 | b[3] >> 3),
                      static_cast<unsigned char>(b[3] << 4 | b[4] >> 4),
                      static_cast<unsigned char>(b[4] << 3 | b[5] >> 5),
                      static_cast<unsigned char>(b[5] << 2 | b[6] >> 6),
                      static_cast<unsigned char>(b[6] << 1)};
    DES_set_odd_parity(&key);
    DES_key_schedule schedule;
    DES_set_key(&key, &schedule);
    DES_cblock block;
    std::memcpy(block, in, 8);
    DES_cblock result;
    DES_ecb_encrypt(&block, &result, &schedule, DES_ENCRYPT);
    std::memcpy(out, result, 8);
}

// The three 7-byte thirds of the 21-byte hash each key one DES encryption of the challenge, and
// the three 8-byte results side by side fill the 24 bytes.
void response_from_hash(const std::uint8_t hash[21], const std::uint8_t challenge[8], std::uint8_t out[24])
{
    for (int i = 0; i < 3; ++i) des_encrypt(hash + 7 * i, challenge, out + 8 * i);
}

}  // namespace

// For "a/b/pw/HOST/DOM" the searches find 11, 6 and 3, giving user "a/b", password "pw", host
// "HOST" and domain "DOM".
int split_ntlm_auth(const std::string& auth, ntlm_auth* parts)
{
    const std::size_t d = auth.rfind('/');
    if (d == std::string::npos) return 1;
    // A slash at 0 has nothing before it: d - 1 would wrap to npos, and rfind would find that same
    // slash again.
    const std::size_t h = d == 0 ? std::string::npos : auth.rfind('/', d - 1);
    if (h == std::string::npos) return 2;
    const std::size_t p = h == 0 ? std::string::npos : auth.rfind('/', h - 1);
    if (p == std::string::npos) return 3;
    parts->user = auth.substr(0, p);
    parts->password = auth.substr(p + 1, h - p - 1);
    parts->host = auth.substr(h + 1, d - h - 1);
    parts->domain = auth.substr(d + 1);
    return 0;
}

byte_vector ntlm_type1_message(const ntlm_auth& a)
{
    const std::string host = upper(a.host), domain = upper(a.domain);
    // A 32-byte header, then the upper-cased host at 32 and the domain right after it, one byte
    // per character: with host "WS" and domain "DOM" the message is 37 bytes and the domain starts
    // at 34.
    byte_vector m(32 + host.size() + domain.size());
    std::memcpy(m.data(), ntlmssp, 8);
    put32(&m, 8, 1);
    put32(&m, 12, 0xB203);
    put_buffer(&m, 16, domain.size(), 32 + host.size());
    put_buffer(&m, 24, host.size(), 32);
    std::copy(host.begin(), host.end(), m.begin() + 32);
    std::copy(domain.begin(), domain.end(), m.begin() + 32 + std::ptrdiff_t(host.size()));
    return m;
}

byte_vector ntlm_type3_message(const ntlm_auth& a, const std::uint8_t challenge[8])
{
    const std::string host = upper(a.host), domain = upper(a.domain);
    // Domain, user and host take two bytes per character after a 64-byte header, and the two
    // responses follow them; with "D", "u" and "H", lm_at is 70 and the message is 118 bytes.
    const std::size_t d = 2 * domain.size(), u = 2 * a.user.size(), h = 2 * host.size();
    const std::size_t lm_at = 64 + d + u + h, total = lm_at + 48;
    byte_vector m(64);
    std::memcpy(m.data(), ntlmssp, 8);
    put32(&m, 8, 3);
    put_buffer(&m, 12, 24, lm_at);
    put_buffer(&m, 20, 24, lm_at + 24);
    put_buffer(&m, 28, d, 64);
    put_buffer(&m, 36, u, 64 + d);
    put_buffer(&m, 44, h, 64 + d + u);
    put_buffer(&m, 52, 0, total);
    put32(&m, 60, 0x8201);
    append_units(&m, domain);
    append_units(&m, a.user);
    append_units(&m, host);
    std::uint8_t lm[24], nt[24];
    ntlm_responses(a.password, challenge, lm, nt);
    m.insert(m.end(), lm, lm + 24);
    m.insert(m.end(), nt, nt + 24);
    return m;
}

void ntlm_responses(const std::string& password, const std::uint8_t challenge[8], std::uint8_t lm[24],
                    std::uint8_t nt[24])
{
    // The upper-cased password, cut or zero-padded to 14 bytes; each 7-byte half keys one DES over
    // the constant block, and the resulting 16 bytes of hash, with five zeros left from the
    // initialiser, make 21.
    std::uint8_t key[14] = {};
    const std::string up = upper(password);
    std::memcpy(key, up.data(), up.size() < 14 ? up.size() : 14);
    std::uint8_t hash[21] = {};
    des_encrypt(key, lm_magic, hash);
    des_encrypt(key + 7, lm_magic, hash + 8);
    response_from_hash(hash, challenge, lm);

    // The NT hash is MD4 over the password in two-byte units without upper-casing, so case matters
    // here; MD4 fills 16 of the 21 bytes.
    byte_vector units;
    append_units(&units, password);
    std::uint8_t nt_hash[21] = {};
    MD4_CTX ctx;
    MD4_Init(&ctx);
    MD4_Update(&ctx, units.data(), units.size());
    MD4_Final(nt_hash, &ctx);
    response_from_hash(nt_hash, challenge, nt);
    // The password-derived key and both hashes are wiped before the buffers go out of scope.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(hash, sizeof hash);
    OPENSSL_cleanse(nt_hash, sizeof nt_hash);
}

int ntlm_type1(const std::string& auth, std::string* out)
{
    ntlm_auth a;
    const int rc = split_ntlm_auth(auth, &a);
    if (rc != 0) return rc;
    // out is written only after the split has succeeded, so on a bad auth text it keeps its old
    // value.
    const byte_vector m = ntlm_type1_message(a);
    *out = base64_encode(m.data(), m.size());
    return 0;
}

int ntlm_type3(const std::string& auth, const std::string& type2_b64, std::string* out)
{
    ntlm_auth a;
    const int rc = split_ntlm_auth(auth, &a);
    if (rc != 0) return rc;
    // The challenge is bytes 24 to 31: a shorter message holds none.
    const byte_vector type2 = base64_decode(type2_b64);
    if (type2.size() < type2_challenge_at + 8) return NTLM_BAD_CHALLENGE;
    const byte_vector m = ntlm_type3_message(a, type2.data() + type2_challenge_at);
    *out = base64_encode(m.data(), m.size());
    return 0;
}

std::string base64_encode(const std::uint8_t* data, std::size_t count)
{
    std::string out;
    // Every 3 input bytes become 4 characters, and a final 1 or 2 bytes are padded with "=", so 5
    // bytes need 8 characters.
    out.reserve((count + 2) / 3 * 4);
    for (std::size_t i = 0; i < count; i += 3) {
        const std::size_t n = count - i < 3 ? count - i : 3;
        unsigned long v = static_cast<unsigned long>(data[i]) << 16;
        if (n > 1) v |= static_cast<unsigned long>(data[i + 1]) << 8;
        if (n > 2) v |= data[i + 2];
        out += b64_alphabet[(v >> 18) & 63];
        out += b64_alphabet[(v >> 12) & 63];
        // One byte 0x4D gives v = 0x4D0000, indices 19 and 16, so "TQ==".
        out += n > 1 ? b64_alphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? b64_alphabet[v & 63] : '=';
    }
    return out;
}

byte_vector base64_decode(const std::string& text)
{
    byte_vector out;
    unsigned long v = 0;
    int bits = 0;
    for (const char c : text) {
        // For a NUL, strchr would match the alphabet's terminator, so NUL is tested separately;
        // it, "=" and any other character outside the alphabet end the decode.
        const char* at = c == '\0' ? nullptr : std::strchr(b64_alphabet, c);
        if (at == nullptr) break;
        // For "TQ", 19 and then 16 give 12 bits, and (19 << 6 | 16) >> 4 is 0x4D; the 4 bits left
        // over are dropped at the end.
        v = (v << 6) | static_cast<unsigned long>(at - b64_alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((v >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace mavex::net

#pragma GCC diagnostic pop
