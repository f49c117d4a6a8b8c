// CRAM-MD5 for binkp: challenges, their text form and the keyed answer.
#include "protocol/handshake/cram.h"

#include <cctype>
#include <cstring>

#include "core/clock.h"
#include "core/text.h"
#include "protocol/handshake/md5.h"

namespace mavex::protocol {

namespace {

constexpr char cram_prefix[] = "CRAM-MD5-";

challenge_ptr make_challenge()
{
    // The record is a count byte then the bytes; ours is 1 + 16 = 17 bytes with rec[0] = 16.
    challenge_ptr rec(new unsigned char[1 + cram_own_bytes]);
    rec[0] = cram_own_bytes;
    // When no random bytes can be had, the buffer is freed with rec and no challenge is made.
    if (core::random_bytes(rec.get() + 1, cram_own_bytes) != 0) return nullptr;
    return rec;
}

challenge_ptr parse_challenge(const char* word)
{
    // The match is loose: "CRAM", then "MD5" after it, then the first dash after that; for
    // "CRAM-MD5-0a1b" the digits are "0a1b".
    const char* cram = strstr(word, "CRAM");
    const char* md5 = cram ? strstr(cram + 4, "MD5") : nullptr;
    const char* dash = md5 ? strchr(md5 + 3, '-') : nullptr;
    if (!dash || !dash[1]) return nullptr;
    const char* digits = dash + 1;
    int count = 0;
    while (count < 2 * cram_max_bytes && core::hex_value(digits[count]) >= 0) ++count;
    // An odd last digit is dropped: five digits give n = 2. A dash followed by no hex digit gives
    // a record with n = 0.
    int n = count / 2;
    challenge_ptr rec(new unsigned char[1 + n]);
    rec[0] = static_cast<unsigned char>(n);
    for (int i = 0; i < n; ++i)
        rec[1 + i] = static_cast<unsigned char>(core::hex_value(digits[2 * i]) << 4 |
                                                core::hex_value(digits[2 * i + 1]));
    return rec;
}

}  // namespace

challenge_ptr cram_challenge(const char* word) { return word ? parse_challenge(word) : make_challenge(); }

void cram_challenge_text(char* buffer, size_t size, int n, const unsigned char* bytes)
{
    if (size == 0) return;
    size_t pos = 0;
    for (const char* p = cram_prefix; *p && pos + 1 < size; ++p) buffer[pos++] = *p;
    // Each byte needs two digits plus room for the terminator, so the output is cut at a whole
    // byte when the buffer is short.
    for (int i = 0; i < n && pos + 2 < size; ++i) {
        buffer[pos++] = core::hex_digits[bytes[i] >> 4];
        buffer[pos++] = core::hex_digits[bytes[i] & 15];
    }
    buffer[pos] = '\0';
}

std::optional<std::string> cram_response(const char* password, const unsigned char* challenge)
{
    if (!password || !challenge) return std::nullopt;
    unsigned char digest[md5_digest_size];
    // challenge[0] is the length of the bytes that follow it.
    hmac_md5(challenge + 1, challenge[0], password, strlen(password), digest);
    // sizeof cram_prefix counts its terminator: 10 + 32 = 42 bytes fit "CRAM-MD5-", 32 hex digits
    // and the terminator exactly.
    char text[sizeof cram_prefix + 2 * md5_digest_size];
    cram_challenge_text(text, sizeof text, md5_digest_size, digest);
    return std::string(text);
}

bool secret_equal(const char* a, const char* b, bool fold_case)
{
    size_t la = strlen(a), lb = strlen(b);
    // A length mismatch already makes diff nonzero, yet the loop still runs over all of a.
    unsigned diff = la != lb;
    for (size_t i = 0; i < la; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        // Past the end of b, index 0 is read instead, so b is never overrun and the loop count
        // depends only on a.
        unsigned char y = static_cast<unsigned char>(b[i < lb ? i : 0]);
        if (fold_case) {
            x = static_cast<unsigned char>(tolower(x));
            y = static_cast<unsigned char>(tolower(y));
        }
        diff |= x ^ y;
    }
    return diff == 0;
}

}  // namespace mavex::protocol
