/*
 * Table-driven tests of the string helpers: case-blind comparison, bounded copy and append, hex
 * escaping and unescaping, filename cleaning, case-blind replacement, splitting and joining
 * argument strings, 64-bit parsing, and recognition of mail file names. Most cases are rows of
 * input and expected output walked in a loop, with the input streamed into each failure message.
 * Tests that check logging create a log_lines object and ask it through has(level, text) whether a
 * matching line was written.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/log.h"
#include "tests/support/log_lines.h"

using namespace mavex::core;

using mavex::test_support::log_lines;

TEST(TextCompare, IgnoresCaseAndReportsTheDifference)
{
    EXPECT_EQ(text_icmp("Mail.PKT", "mail.pkt"), 0);
    EXPECT_LT(text_icmp("abc", "ABD"), 0);
    EXPECT_GT(text_icmp("abd", "ABC"), 0);
    EXPECT_LT(text_icmp("ab", "abc"), 0);
    // The result is the difference of the first unequal lowered characters, here 'a' minus 'b',
    // not only its sign.
    EXPECT_EQ(text_icmp("a", "B"), 'a' - 'b');
    EXPECT_EQ(text_nicmp("abcX", "ABCy", 3), 0);
    EXPECT_NE(text_nicmp("abcX", "ABCy", 4), 0);
    // A length past both ends stops at the terminators, and a length of zero compares nothing and
    // reports equal.
    EXPECT_EQ(text_nicmp("ab", "AB", 10), 0);
    EXPECT_EQ(text_nicmp("x", "y", 0), 0);
}

TEST(BoundedCopies, StayWithinTheBufferAndTerminate)
{
    char buf[8];
    // Filling with X first proves that the terminator is written by copy_bounded and not left
    // over.
    std::memset(buf, 'X', sizeof buf);
    // A size of 8 leaves room for seven characters plus the terminator, so the ten letters are cut
    // to abcdefg.
    copy_bounded(buf, "abcdefghij", sizeof buf);
    EXPECT_STREQ(buf, "abcdefg");
    copy_bounded(buf, "ab", sizeof buf);
    EXPECT_STREQ(buf, "ab");
    append_bounded(buf, "cdefghij", sizeof buf);
    EXPECT_STREQ(buf, "abcdefg");
    // A buffer that is already full takes nothing more from an append.
    append_bounded(buf, "z", sizeof buf);
    EXPECT_STREQ(buf, "abcdefg");
    // A size of 1 holds only the terminator; a size of 0 writes nothing, so the k survives.
    copy_bounded(buf, "q", 1);
    EXPECT_STREQ(buf, "");
    buf[0] = 'k';
    copy_bounded(buf, "q", 0);
    EXPECT_EQ(buf[0], 'k');
}

TEST(EscapeChars, WritesChosenBytesAsHexEscapes)
{
    struct row {
        const char* text;
        int flags;
        const char* want;
    };
    // ESC_CTRL escapes control bytes including 0x7f and ESC_SPACE adds the blank. A backslash is
    // escaped even with no flags, so the result can be unescaped. With flags 0 the 0x1b byte
    // stays, and bytes from 0x80 up stay under every flag.
    const row rows[] = {
        {"my file.pkt", ESC_CTRL | ESC_SPACE, "my\\x20file.pkt"},
        {"my file.pkt", ESC_CTRL, "my file.pkt"},
        {"a\\b", 0, "a\\x5cb"},
        {"tab\there\x7f", ESC_CTRL, "tab\\x09here\\x7f"},
        {"\x1b[1m", 0, "\x1b[1m"},
        {"caf\xe9", ESC_CTRL | ESC_SPACE, "caf\xe9"},
        {"", 3, ""},
    };
    for (const row& r : rows) EXPECT_EQ(escape_chars(r.text, r.flags), r.want) << r.text;
}

TEST(UnescapeChars, DecodesHexPairsAndLeavesOtherBackslashes)
{
    struct row {
        const char* text;
        std::string want;
    };
    // A backslash starts an escape only before two hex digits, with an optional lowercase x. A
    // trailing backslash, a single digit, a non-hex digit, an uppercase X or another letter leave
    // the text as it is. The pair 00 yields a real zero byte, which is why want is a std::string
    // built with an explicit length.
    const row rows[] = {
        {"file\\x20name", "file name"},
        {"file\\20name", "file name"},
        {"end\\", "end\\"},
        {"a\\x5cb", "a\\b"},
        {"a\\x4", "a\\x4"},
        {"a\\xg1", "a\\xg1"},
        {"a\\X41", "a\\X41"},
        {"\\4A\\4a", "JJ"},
        {"a\\qb", "a\\qb"},
        {"n\\x00ul", std::string("n\0ul", 4)},
        {"", ""},
    };
    for (const row& r : rows) EXPECT_EQ(unescape_chars(r.text), r.want) << r.text;
}

TEST(EscapeChars, UnescapeGivesBackTheOriginal)
{
    const char* text = "dir\\name with\tblanks\x01.pkt";
    // Because the backslash itself is escaped, the round trip restores dir\name exactly.
    EXPECT_EQ(unescape_chars(escape_chars(text, ESC_CTRL | ESC_SPACE).c_str()), text);
}

TEST(HexValue, ReadsADigitInEitherCaseAndRefusesTheRest)
{
    EXPECT_EQ(hex_value('0'), 0);
    EXPECT_EQ(hex_value('9'), 9);
    EXPECT_EQ(hex_value('a'), 10);
    EXPECT_EQ(hex_value('F'), 15);
    // Characters next to each digit range, such as '/', ':', '@' and '`', check the range edges.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(hex_value(c), -1) << int(c);
}

TEST(EscapeControls, WritesControlCharactersAsHexEscapesAndKeepsTheRest)
{
    // Unlike escape_chars, escape_controls keeps the backslash and bytes from 0x80 up, and it
    // treats a null pointer as empty text.
    EXPECT_EQ(escape_controls("a\x01-\x1f\x7f\\ c\xe9"), "a\\x01-\\x1f\\x7f\\ c\xe9");
    EXPECT_EQ(escape_controls("line\r\n"), "line\\x0d\\x0a");
    EXPECT_EQ(escape_controls(nullptr), "");
}

TEST(SanitizeFilename, ReplacesSeparatorsAndControlCharacters)
{
    char text[] = "a/b\\c:d\x01\x7f\xe9.pkt";
    // Slash, backslash, colon and control bytes each become an underscore; the 0xe9 byte stays.
    sanitize_filename(text);
    EXPECT_STREQ(text, "a_b_c_d__\xe9.pkt");
    // The std::string overload works over the full length, so an embedded zero byte is replaced
    // too.
    std::string name("x\0y/z", 5);
    sanitize_filename(name);
    EXPECT_EQ(name, "x_y_z");
}

TEST(ReplaceAllIcase, ReplacesEveryOccurrenceWithoutRescanning)
{
    struct row {
        const char* text;
        const char* pattern;
        const char* with;
        const char* want;
    };
    // Patterns match without regard to case, and replaced text is not searched again, so replacing
    // a with aa gives six letters instead of looping. An empty or null pattern changes nothing,
    // and a null replacement deletes each match.
    const row rows[] = {
        {"run *s on *S", "*s", "/in/a.pkt", "run /in/a.pkt on /in/a.pkt"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"*H*h", "*h", "*H", "*H*H"},
        {"unchanged", "", "x", "unchanged"},
        {"unchanged", nullptr, "x", "unchanged"},
        {"cut *F here", "*f", nullptr, "cut  here"},
        {"", "a", "b", ""},
        {"ab", "abc", "x", "ab"},
    };
    for (const row& r : rows) {
        std::string text = r.text;
        replace_all_icase(text, r.pattern, r.with);
        EXPECT_EQ(text, r.want) << r.text;
    }
}

TEST(ReplaceAllIcase, GrowsFarBeyondTheOriginalLength)
{
    // Each of the 100 stars becomes 200 x, giving 20000 characters.
    std::string text(100, '*');
    replace_all_icase(text, "*", std::string(200, 'x').c_str());
    EXPECT_EQ(text, std::string(20000, 'x'));
}

TEST(SplitWords, CutsWordsInPlaceAndReturnsTheRest)
{
    char args[] = "  name.pkt 1234\t 5678 9 rest of it";
    char* words[4] = {};
    // Words are cut in place and point into args. Leading blanks and tabs are skipped, and the
    // returned rest starts after the blanks that follow the fourth word.
    char* rest = split_words(4, words, args, "M_FILE");
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(words[0], "name.pkt");
    EXPECT_STREQ(words[1], "1234");
    EXPECT_STREQ(words[2], "5678");
    EXPECT_STREQ(words[3], "9");
    EXPECT_STREQ(rest, "rest of it");
}

TEST(SplitWords, LastWordAtTheEndLeavesAnEmptyRest)
{
    char args[] = "a b c";
    char* words[3] = {};
    // When the last word ends the text, rest points at the terminator.
    char* rest = split_words(3, words, args, "M_GOT");
    ASSERT_NE(rest, nullptr);
    EXPECT_STREQ(words[2], "c");
    EXPECT_STREQ(rest, "");
}

TEST(SplitWords, MissingWordsAreLoggedWithTheName)
{
    log_lines log;
    char args[] = "a b  ";
    char* words[3] = {};
    // Only two words come before the trailing blanks, so the call returns null and logs the given
    // name at level 1.
    EXPECT_EQ(split_words(3, words, args, "M_GOT"), nullptr);
    EXPECT_TRUE(log.has(1, "M_GOT: cannot parse args"));
}

TEST(SplitWords, CountOfZeroReturnsTheText)
{
    char args[] = " a b";
    // A count of zero or less returns the text itself and never touches the null words array.
    EXPECT_EQ(split_words(0, nullptr, args, "x"), args);
    EXPECT_EQ(split_words(-1, nullptr, args, "x"), args);
}

TEST(JoinCmdline, StartsWithABlankAndQuotesEmptyOrBlankArguments)
{
    char buf[128];
    const char* args[] = {"-c", "my file", "", "ctl\x01", "-v", nullptr};
    // Each argument is preceded by a blank; an argument that is empty or holds a blank or a
    // control byte is put in quotes.
    EXPECT_STREQ(join_cmdline(buf, sizeof buf, args), " -c \"my file\" \"\" \"ctl\x01\" -v");
}

TEST(JoinCmdline, CutsAtTheBufferSize)
{
    char buf[8];
    const char* args[] = {"abcdefghij", "x", nullptr};
    // Eight bytes hold a blank, six letters and the terminator, so later arguments are dropped; an
    // empty list gives an empty string.
    EXPECT_STREQ(join_cmdline(buf, sizeof buf, args), " abcdef");
    const char* none[] = {nullptr};
    EXPECT_STREQ(join_cmdline(buf, sizeof buf, none), "");
}

TEST(CopyStrvec, CopiesByCountOrUpToTheFinalNull)
{
    const char* vec[] = {"A=1", "B=2", "C=3", nullptr};
    // A negative count reads up to the null entry, and a null vector gives an empty result.
    EXPECT_EQ(copy_strvec(-1, vec), (std::vector<std::string>{"A=1", "B=2", "C=3"}));
    EXPECT_EQ(copy_strvec(2, vec), (std::vector<std::string>{"A=1", "B=2"}));
    EXPECT_EQ(copy_strvec(0, vec), std::vector<std::string>{});
    EXPECT_EQ(copy_strvec(-1, nullptr), std::vector<std::string>{});
}

TEST(ApplyNameCase, ConvertsByTheInboundcaseValueAndLogs)
{
    struct row {
        int mode;
        const char* name;
        const char* want;
        const char* line;
    };
    // CASE_MIXED raises a letter at the start or after a non-alphanumeric character and lowers one
    // after a letter or digit, so 2B becomes 2b and .x becomes .X. Any mode outside the three
    // converting ones leaves the name alone; every mode logs its line at level 8.
    const row rows[] = {
        {CASE_MIXED, "README.TXT", "Readme.Txt", "mixing filename case"},
        {CASE_MIXED, "my_file-2B.x", "My_File-2b.X", "mixing filename case"},
        {CASE_UPPER, "a1b2.pkt", "A1B2.PKT", "uppercase filename"},
        {CASE_LOWER, "A1B2.PKT", "a1b2.pkt", "lowercase filename"},
        {CASE_SAVE, "MiXeD", "MiXeD", "nothing to do with filename case"},
        {7, "MiXeD", "MiXeD", "nothing to do with filename case"},
    };
    for (const row& r : rows) {
        log_lines log;
        char name[32];
        copy_bounded(name, r.name, sizeof name);
        apply_name_case(name, r.mode);
        EXPECT_STREQ(name, r.want);
        EXPECT_TRUE(log.has(8, r.line)) << r.name;
    }
}

TEST(ParseInt64, ReadsNumbersAndReportsErrors)
{
    struct row {
        const char* text;
        std::int64_t want;
        const char* error;
    };
    // Only an optional minus and digits are accepted. Values up to 2^64-1 are read and wrap into
    // the signed range, so the unsigned maximum gives -1 and one more is too big. Trailing garbage
    // returns the value read so far with an error; the other errors return 0.
    const row rows[] = {
        {"0", 0, nullptr},
        {"1234567890", 1234567890, nullptr},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), nullptr},
        {"-9223372036854775809", 0, "Out of range: number too small"},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), nullptr},
        {"18446744073709551615", -1, nullptr},
        {"18446744073709551616", 0, "Out of range: number too big"},
        {"-18446744073709551616", 0, "Out of range: number too small"},
        {"12abc", 12, "Trailing garbage after number"},
        {"12 ", 12, "Trailing garbage after number"},
        {"+5", 0, "Not a number"},
        {" 5", 0, "Not a number"},
        {"-", 0, "Not a number"},
        {"", 0, "Not a number"},
        {"-0", 0, nullptr},
        {nullptr, 0, "Invalid argument (NULL instead string)"},
    };
    for (const row& r : rows) {
        const char* error = nullptr;
        EXPECT_EQ(parse_int64(r.text, &error), r.want) << (r.text ? r.text : "null");
        EXPECT_STREQ(error, r.error) << (r.text ? r.text : "null");
    }
    // A null error pointer is allowed, and the failure still returns 0.
    EXPECT_EQ(parse_int64("x", nullptr), 0);
}

TEST(OsNameSuffix, NamesThePlatform) { EXPECT_STREQ(os_name_suffix(), "/Linux"); }

TEST(FileNameTests, RecogniseFtnMailNamesWithoutCase)
{
    struct row {
        const char* name;
        int pkt, req, tic, arc;
    };
    // Extensions are compared without case: tic also accepts ric, and arcmail needs one of su, mo,
    // tu, we, th, fr or sa followed by exactly one more character. A name without a dot matches
    // none.
    const row rows[] = {
        {"0000FFFF.PKT", 1, 0, 0, 0}, {"00a1.req", 0, 1, 0, 0}, {"abc.TIC", 0, 0, 1, 0},
        {"abc.ric", 0, 0, 1, 0},      {"abc.ti", 0, 0, 0, 0},   {"12345678.SU0", 0, 0, 0, 1},
        {"x.mo1", 0, 0, 0, 1},        {"x.tuZ", 0, 0, 0, 1},    {"x.we9", 0, 0, 0, 1},
        {"x.th0", 0, 0, 0, 1},        {"x.fr0", 0, 0, 0, 1},    {"x.sa0", 0, 0, 0, 1},
        {"x.sa", 0, 0, 0, 0},         {"x.sa10", 0, 0, 0, 0},   {"x.zip", 0, 0, 0, 0},
        {"pkt", 0, 0, 0, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(is_pkt_name(r.name), r.pkt) << r.name;
        EXPECT_EQ(is_req_name(r.name), r.req) << r.name;
        EXPECT_EQ(is_tic_name(r.name), r.tic) << r.name;
        EXPECT_EQ(is_arcmail_name(r.name), r.arc) << r.name;
    }
}
