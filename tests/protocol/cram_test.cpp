// MD5, HMAC-MD5 and the CRAM-MD5 challenge and answer.
#include <gtest/gtest.h>

#include <string>

#include "protocol/handshake/cram.h"
#include "protocol/handshake/md5.h"
#include "tests/support/hex_text.h"

using namespace mavex::protocol;
using mavex::test_support::hex;

namespace {

// Feeds text in chunks of piece bytes, the last one shorter; 80 bytes in pieces of 63 go in as 63
// then 17.
std::string md5_hex(const std::string& text, size_t piece)
{
    md5_context ctx;
    md5_init(&ctx);
    for (size_t i = 0; i < text.size(); i += piece)
        md5_update(&ctx, text.data() + i, std::min(piece, text.size() - i));
    unsigned char digest[md5_digest_size];
    md5_final(digest, &ctx);
    return hex(digest, sizeof digest);
}

std::string hmac_hex(const std::string& text, const std::string& key)
{
    unsigned char digest[md5_digest_size];
    // Text comes first and key second, the reverse of hmac_hex's own argument order.
    hmac_md5(text.data(), text.size(), key.data(), key.size(), digest);
    return hex(digest, sizeof digest);
}

}  // namespace

TEST(Md5, DigestsEqualTheRfc1321TestSuiteWhateverThePiecesFed)
{
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Each text is fed in 5 piece sizes, from single bytes to the whole text at once, with 63 and
    // 64 on both sides of a 64-byte block.
    for (const auto& c : cases)
        for (size_t piece : {size_t(1), size_t(7), size_t(63), size_t(64), size_t(1000)})
            EXPECT_EQ(md5_hex(c.text, piece), c.digest) << c.text << " in pieces of " << piece;
}

TEST(HmacMd5, DigestsEqualTheRfc2202TestCases)
{
    std::string key4;
    // key4 holds the bytes 1 to 25.
    for (int i = 1; i <= 25; ++i) key4 += char(i);
    const struct {
        std::string key, text;
        const char* digest;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto& c : cases) EXPECT_EQ(hmac_hex(c.text, c.key), c.digest) << c.text;
}

TEST(CramResponse, IsTheLowerCaseKeyedDigestOfTheChallengeBytes)
{
    // RFC 2195's own example: the challenge text keyed with "tanstaaftanstaaf".
    const std::string challenge = "<1896.697170952@postoffice.reston.mci.net>";
    // The record is length-prefixed: one byte with the challenge's length, then its bytes; that is
    // the form cram_response reads.
    std::string record(1, char(challenge.size()));
    record += challenge;
    auto answer = cram_response("tanstaaftanstaaf", reinterpret_cast<const unsigned char*>(record.data()));
    ASSERT_TRUE(answer);
    // The answer is "CRAM-MD5-" followed by the digest in lower-case hex.
    EXPECT_EQ(*answer, "CRAM-MD5-b913a602c7eda7a495b4e6e7334d3890");
}

TEST(CramResponse, IsMissingWithoutPasswordOrChallenge)
{
    const unsigned char record[] = {1, 0x41};
    // A null password or a null record gives no answer at all.
    EXPECT_FALSE(cram_response(nullptr, record));
    EXPECT_FALSE(cram_response("secret", nullptr));
}

TEST(CramChallenge, ParsesRemoteWordsAsTheirHexDigitsAllow)
{
    const struct {
        const char* word;
        int count;  // -1: no challenge
        const char* bytes_hex;
    } cases[] = {
        {"CRAM-MD5-0123456789abcdefABCDEF0123456789", 16, "0123456789abcdefabcdef0123456789"},
        {"CRAM-MD5-abc", 1, "ab"},
        {"CRAM-MD5-xyz", 0, ""},
        {"CRAM-MD5-", -1, ""},
        {"CRAM-SHA1-abcd", -1, ""},
        {"CRAM-MD5", -1, ""},
        {"MD5-CRAM-abcd", -1, ""},
        {"CRAM-X-MD5-12-34", 1, "12"},
    };
    // A count of -1 means no record; otherwise rec[0] is the byte count and the bytes follow.
    // "abc" gives one byte because the odd last digit is dropped, "xyz" gives an empty record
    // rather than none, and upper-case digits read the same as lower-case ones.
    for (const auto& c : cases) {
        challenge_ptr rec = cram_challenge(c.word);
        if (c.count < 0) {
            EXPECT_EQ(rec, nullptr) << c.word;
            continue;
        }
        ASSERT_NE(rec, nullptr) << c.word;
        EXPECT_EQ(rec[0], c.count) << c.word;
        EXPECT_EQ(hex(rec.get() + 1, rec[0]), c.bytes_hex) << c.word;
    }
}

TEST(CramChallenge, TakesAtMost64BytesFromALongWord)
{
    // 130 hex digits would make 65 bytes; the record keeps 64.
    std::string word = "CRAM-MD5-" + std::string(130, 'f');
    challenge_ptr rec = cram_challenge(word.c_str());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec[0], 64);
}

TEST(CramChallenge, OwnChallengesAre16FreshBytesInLowerCaseHex)
{
    // With no word given, each call makes a new 16-byte challenge, so two calls differ.
    challenge_ptr a = cram_challenge(nullptr), b = cram_challenge(nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a[0], 16);
    EXPECT_NE(hex(a.get() + 1, 16), hex(b.get() + 1, 16));
    char text[64];
    cram_challenge_text(text, sizeof text, a[0], a.get() + 1);
    EXPECT_EQ(std::string(text), "CRAM-MD5-" + hex(a.get() + 1, 16));
    // A zero count with no bytes writes just the prefix.
    cram_challenge_text(text, sizeof text, 0, nullptr);
    EXPECT_STREQ(text, "CRAM-MD5-");
}

TEST(CramResponse, OfAnEmptyChallengeIsTheDigestOfTheEmptyText)
{
    // "xyz" gives a record of zero bytes, so the answer is the digest of the empty text keyed with
    // "pw".
    challenge_ptr rec = cram_challenge("CRAM-MD5-xyz");
    auto answer = cram_response("pw", rec.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "CRAM-MD5-" + hmac_hex("", "pw"));
}

TEST(SecretEqual, ComparesWholeTextsWithOptionalCaseFolding)
{
    // The last argument turns on case folding, so only the first pair compares equal; a text that
    // is a prefix of the other never does, and two empty texts are equal.
    EXPECT_TRUE(secret_equal("CRAM-MD5-ABCDEF", "cram-md5-abcdef", true));
    EXPECT_FALSE(secret_equal("CRAM-MD5-ABCDEF", "cram-md5-abcdef", false));
    EXPECT_FALSE(secret_equal("secret", "secret2", false));
    EXPECT_FALSE(secret_equal("secret2", "secret", false));
    EXPECT_FALSE(secret_equal("", "x", false));
    EXPECT_TRUE(secret_equal("", "", false));
}
