// NTLM messages field by field, and LM/NT responses against known answers.
// The expected responses were computed apart from this code by
// tests/net/ntlm_reference.py (openssl's DES and MD4), which
// ntlm_known_answers_test.py checks again on every run; the first row is
// the published NTLMv1 example.
#include "net/ntlm.h"
#include "tests/support/hex_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace mavex::net;

namespace {

// This is the 8-byte server challenge shared by the response, Type-3 and Type-2 cases; the valid
// Type-2 below carries it at offset 24.
const std::uint8_t challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

using mavex::test_support::hex;

// Reads a little-endian 16-bit field at offset at; the caller must keep at + 1 inside the message.
unsigned le16(const byte_vector& m, std::size_t at) { return m[at] | m[at + 1] << 8; }

// Copies exactly n bytes, embedded NULs included, so UTF-16 text and the signature's terminator
// compare byte for byte.
std::string text_at(const byte_vector& m, std::size_t at, std::size_t n)
{
    return std::string(reinterpret_cast<const char*>(m.data()) + at, n);
}

TEST(NtlmResponses, MatchKnownAnswers)
{
    struct row {
        const char* password;
        const char* lm;
        const char* nt;
    };
    // Both responses are 24 bytes, compared as 48 hex characters. The two long passwords share
    // their first 14 characters, so their LM answers match while their NT answers differ.
    const row rows[] = {
        {"SecREt01", "c3bb291ad913cd8702723beaecf82ff9eb0b8a50debdf883",
         "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6"},
        // Longer than 14: the LM hash uses the first 14, the NT hash all.
        {"ThisIsALongPassword1", "7c8f1f37373c900a79005f888d217e3e674f159747926312",
         "2da4fb93f01e2be8aa166ec3f7e3cec6074ff93c28623121"},
        {"ThisIsALongPassXXXXX", "7c8f1f37373c900a79005f888d217e3e674f159747926312",
         "5b826f8006e4ffc19aca721a4516ef519f61e11d35ce6236"},
        {"", "bada4716c630d691180e163fbdd87cde5f3231384d879388",
         "3a2eb2b1b13b01b8491ab00c070dd7e1da0b98040b02c03f"},
    };
    for (const row& r : rows) {
        std::uint8_t lm[24], nt[24];
        ntlm_responses(r.password, challenge, lm, nt);
        EXPECT_EQ(hex(lm, 24), r.lm) << r.password;
        EXPECT_EQ(hex(nt, 24), r.nt) << r.password;
    }
}

TEST(NtlmMessages, Type1AndType3LayOutTheirFields)
{
    ntlm_auth a;
    ASSERT_EQ(split_ntlm_auth("joe/SecREt01/ws/corp", &a), 0);
    const byte_vector t1 = ntlm_type1_message(a);
    // The 38 bytes are a 32-byte header followed by the 6 bytes of "WSCORP" at offset 32: the
    // workstation and domain, uppercased and with no terminator.
    ASSERT_EQ(t1.size(), 38u);
    EXPECT_EQ(text_at(t1, 0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(hex(t1.data() + 8, 8), "0100000003b20000");
    EXPECT_EQ(hex(t1.data() + 16, 16),
              "0400040022000000"
              "0200020020000000");
    EXPECT_EQ(text_at(t1, 32, 6), "WSCORP");

    const byte_vector t3 = ntlm_type3_message(a, challenge);
    ASSERT_EQ(t3.size(), 130u);
    EXPECT_EQ(text_at(t3, 0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
    // Each row gives a descriptor's offset, the length that must appear in both of its length
    // fields, and where its data starts. The data follows the 64-byte header in order: "CORP" as
    // UTF-16, 8 bytes at 64; "joe", 6 at 72; "WS", 4 at 78; the LM response, 24 at 82; the NT
    // response, 24 at 106. The empty last buffer sits at 130, the end.
    const unsigned buffers[][3] = {{12, 24, 82}, {20, 24, 106}, {28, 8, 64},
                                   {36, 6, 72},  {44, 4, 78},   {52, 0, 130}};
    for (const auto& b : buffers) {
        EXPECT_EQ(le16(t3, b[0]), b[1]) << b[0];
        EXPECT_EQ(le16(t3, b[0] + 2), b[1]) << b[0];
        EXPECT_EQ(le16(t3, b[0] + 4), b[2]) << b[0];
        EXPECT_EQ(le16(t3, b[0] + 6), 0u) << b[0];
    }
    EXPECT_EQ(hex(t3.data() + 60, 4), "01820000");
    EXPECT_EQ(text_at(t3, 64, 18), std::string("C\0O\0R\0P\0j\0o\0e\0W\0S\0", 18));
    // These equal the first known-answer row because the password and challenge are the same.
    EXPECT_EQ(hex(t3.data() + 82, 24), "c3bb291ad913cd8702723beaecf82ff9eb0b8a50debdf883");
    EXPECT_EQ(hex(t3.data() + 106, 24), "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");
}

TEST(NtlmMessages, TheTextIsSplitFromTheRightAndNeedsAllFourParts)
{
    struct row {
        const char* text;
        int rc;
        const char* user;
        const char* password;
    };
    // A text with fewer than four parts fails with its part count as the code and leaves the
    // output unwritten. Otherwise the last three slashes split off password, workstation and
    // domain, and the rest, slashes included, is the user.
    const row rows[] = {
        {"joe", 1, "", ""},
        {"joe/pw", 2, "", ""},
        // A password must never stand as the workstation: three parts fail.
        {"joe/pw/ws", 3, "", ""},
        {"/pw/ws/corp", 0, "", "pw"},
        {"dom/joe/pw/ws/corp", 0, "dom/joe", "pw"},
    };
    for (const row& r : rows) {
        ntlm_auth a;
        std::string out = "untouched";
        EXPECT_EQ(split_ntlm_auth(r.text, &a), r.rc) << r.text;
        EXPECT_EQ(ntlm_type1(r.text, &out), r.rc) << r.text;
        EXPECT_EQ(ntlm_type3(r.text, "TlRMTVNTUAACAAAAAAAAAAAAAAAAAAAAASNFZ4mrze8=", &out), r.rc) << r.text;
        if (r.rc != 0) {
            EXPECT_EQ(out, "untouched") << r.text;
        } else {
            EXPECT_EQ(a.user, r.user) << r.text;
            EXPECT_EQ(a.password, r.password) << r.text;
        }
    }
    // Host and domain empty: a Type-1 of 32 bytes, 44 Base64 characters.
    std::string out;
    EXPECT_EQ(ntlm_type1("joe/pw//", &out), 0);
    // The 32 bytes make ten groups of three plus two bytes, hence 11 padded quads or 44
    // characters.
    EXPECT_EQ(base64_decode(out).size(), 32u);
    EXPECT_EQ(out.size(), 44u);
}

TEST(NtlmMessages, AType2TooShortForAChallengeIsRefused)
{
    // Every length here is below 32, the size of the smallest Type-2 accepted below, whose
    // challenge fills bytes 24 to 31.
    for (std::size_t length : {0u, 8u, 24u, 31u}) {
        const byte_vector m(length, 0x41);
        std::string out = "untouched";
        EXPECT_EQ(ntlm_type3("joe/pw/ws/corp", base64_encode(m.data(), m.size()), &out), NTLM_BAD_CHALLENGE)
            << length;
        EXPECT_EQ(out, "untouched");
    }
    byte_vector m(32, 0);
    std::copy(challenge, challenge + 8, m.begin() + 24);
    std::string out;
    EXPECT_EQ(ntlm_type3("joe/SecREt01/ws/corp", base64_encode(m.data(), m.size()), &out), 0);
    const byte_vector t3 = base64_decode(out);
    ASSERT_EQ(t3.size(), 130u);
    // Matching the NT answer for SecREt01 shows that the challenge was read from offset 24.
    EXPECT_EQ(hex(t3.data() + 106, 24), "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6");
}

TEST(Base64, EncodesWithPaddingAndDecodesUpToTheFirstOtherCharacter)
{
    const struct {
        const char* plain;
        const char* coded;
    } rows[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"joe:s3cret", "am9lOnMzY3JldA=="}};
    for (const auto& r : rows) {
        const std::string p = r.plain;
        EXPECT_EQ(base64_encode(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()), r.coded)
            << r.plain;
        // The appended line break and header text must end decoding without adding bytes.
        const byte_vector back = base64_decode(std::string(r.coded) + "\r\nVia: x");
        EXPECT_EQ(std::string(back.begin(), back.end()), p) << r.plain;
    }
}

}  // namespace
