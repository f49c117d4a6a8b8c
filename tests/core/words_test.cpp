/*
 * Tests get_word and wildcard_match. get_word returns the nth word of a line, counting from 1, or
 * nullopt. Its flags select percent variables (GW_ENV), # comments (GW_COMMENT) or raw backslashes
 * (GW_NOESC), followed by a set of characters that end a word and a set skipped before it.
 * wildcard_match checks a name against a mask of *, ?, [] sets and backslash quoting, optionally
 * folding case, and returns 1 or 0.
 */
#include "core/words.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

using namespace mavex::core;

namespace {

// Used as both the end set and the skip set, so a run of blanks separates two words.
const char* const blanks = " \t\n\r";

std::optional<std::string> config_word(const char* line, int n)
{
    return get_word(line, n, GW_ENV | GW_COMMENT, blanks, blanks);
}

std::optional<std::string> plain_word(const char* line, int n)
{
    return get_word(line, n, 0, blanks, blanks);
}

}  // namespace

TEST(GetWord, QuotedWordKeepsItsBlankAndLosesTheQuotes)
{
    const char* line = "  alpha  \"two words\" gamma";
    EXPECT_EQ(plain_word(line, 1), "alpha");
    EXPECT_EQ(plain_word(line, 2), "two words");
    EXPECT_EQ(plain_word(line, 3), "gamma");
    EXPECT_EQ(plain_word(line, 4), std::nullopt);
}

TEST(GetWord, EmptyOrMissingLineHasNoWords)
{
    EXPECT_EQ(plain_word(nullptr, 1), std::nullopt);
    EXPECT_EQ(plain_word("", 1), std::nullopt);
    EXPECT_EQ(plain_word("   \t ", 1), std::nullopt);
}

TEST(GetWord, HashStartsACommentOnlyAtAWordStart)
{
    // A # inside a word is plain text; at a word start it ends the line, so no second word
    // remains.
    EXPECT_EQ(config_word("a #b c", 1), "a");
    EXPECT_EQ(config_word("a #b c", 2), std::nullopt);
    EXPECT_EQ(config_word("a#b", 1), "a#b");
    EXPECT_EQ(config_word("# all comment", 1), std::nullopt);
    EXPECT_EQ(plain_word("a #b", 2), "#b");
}

TEST(GetWord, EndSetWithoutSkipSetGivesEmptyWords)
{
    // With an empty skip set, each end character closes a word. Two adjacent commas give an empty
    // word and a leading comma an empty first word, a trailing separator adds no word, and
    // surrounding blanks stay in the word.
    auto host = [](const char* line, int n) { return get_word(line, n, 0, ",;", ""); };
    EXPECT_EQ(host("a,,b", 1), "a");
    EXPECT_EQ(host("a,,b", 2), "");
    EXPECT_EQ(host("a,,b", 3), "b");
    EXPECT_EQ(host("a,,b", 4), std::nullopt);
    EXPECT_EQ(host(",a", 1), "");
    EXPECT_EQ(host(",a", 2), "a");
    EXPECT_EQ(host("a;", 2), std::nullopt);
    EXPECT_EQ(host(" a ,b", 1), " a ");
    EXPECT_EQ(host("\"x,y\",z", 1), "x,y");
}

TEST(GetWord, LineFeedOutsideTheEndSetEndsTheLine)
{
    // Otherwise every later word would be an empty one and a caller
    // walking the words would never stop.
    auto host = [](const char* line, int n) { return get_word(line, n, 0, ",;", ""); };
    EXPECT_EQ(host("a\nb", 1), "a");
    EXPECT_EQ(host("a\nb", 2), std::nullopt);
    // Even inside quotes the carriage return ends the line, so c is lost and the word is ab.
    EXPECT_EQ(host("a\"b\rc\"", 1), "ab");
}

TEST(GetWord, EscapesDecodeToTheirBytes)
{
    struct row {
        const char* line;
        std::string word;
    };
    // Letter escapes give control bytes (E gives ESC, lowercase e stays e), and any other escaped
    // character stands for itself. A result of zero, as from x without a hex digit or from x00,
    // ends the word there. A trailing backslash is dropped, and x141 keeps the low byte 0x41,
    // giving A.
    const row rows[] = {
        {"\\x41", "A"},   {"\\X4a", "J"}, {"\\102", "B"},  {"\\t", "\t"},     {"\\E", "\x1b"},
        {"\\a", "\a"},    {"\\b", "\b"},  {"\\f", "\f"},   {"\\n", "\n"},     {"\\r", "\r"},
        {"\\x", ""},      {"\\xg", ""},   {"\\x141", "A"}, {"\\19", "\x11"},  {"\\ a", " a"},
        {"\\\"q", "\"q"}, {"a\\", "a"},   {"\\\\", "\\"},  {"a\\x00zb", "a"}, {"\\q", "q"},
        {"\\%x%", "%x%"}, {"\\e", "e"},
    };
    for (const row& r : rows) EXPECT_EQ(plain_word(r.line, 1), r.word) << r.line;
}

TEST(GetWord, EscapedBlankStaysInTheWord)
{
    EXPECT_EQ(plain_word("a\\ b c", 1), "a b");
    EXPECT_EQ(plain_word("a\\ b c", 2), "c");
}

TEST(GetWord, NoEscapeFlagKeepsBackslashes)
{
    // GW_NOESC keeps each backslash as a plain character, so a path survives.
    EXPECT_EQ(get_word("c:\\in\\x41 next", 1, GW_NOESC, blanks, blanks), "c:\\in\\x41");
    EXPECT_EQ(get_word("c:\\in\\x41 next", 2, GW_NOESC, blanks, blanks), "next");
}

TEST(GetWord, PercentVariablesComeFromTheEnvironment)
{
    setenv("TEMP", "C:\\T", 1);
    unsetenv("MAVEX_UNSET_VAR");
    // Names are looked up without case, %% gives one percent, and an unset variable gives nothing.
    // Quotes do not stop expansion. A name without a closing percent ends at a blank, which is
    // dropped, so %TEMP x is the single word C:\Tx. The doubled backslash escapes to one.
    EXPECT_EQ(config_word("%TEMP%\\\\in", 1), "C:\\T\\in");
    EXPECT_EQ(config_word("%temp%", 1), "C:\\T");
    EXPECT_EQ(config_word("100%%", 1), "100%");
    EXPECT_EQ(config_word("a%MAVEX_UNSET_VAR%b", 1), "ab");
    EXPECT_EQ(config_word("\"%TEMP%\"", 1), "C:\\T");
    EXPECT_EQ(config_word("%TEMP x", 1), "C:\\Tx");
    EXPECT_EQ(config_word("%TEMP", 1), "C:\\T");
    EXPECT_EQ(config_word("%TEMP", 2), std::nullopt);
    EXPECT_EQ(plain_word("%TEMP%", 1), "%TEMP%");
}

TEST(GetWord, VariableValuesAreNotScannedAgain)
{
    setenv("MAVEX_WORDS_VAL", "x \"y\" \\t,z", 1);
    // The value is inserted as is; its blanks, quotes, backslash and comma are not read as syntax.
    EXPECT_EQ(get_word("%mavex_words_val%", 1, GW_ENV, ",", ""), "x \"y\" \\t,z");
}

TEST(GetWord, OverlongVariableNamesAreCut)
{
    // A name longer than 256 characters is cut to its first 256, so the three extra Q are ignored
    // and the 256-Q variable is found.
    std::string name(256, 'Q');
    setenv(name.c_str(), "hit", 1);
    std::string line = "%" + name + "QQQ%";
    EXPECT_EQ(config_word(line.c_str(), 1), "hit");
    unsetenv(name.c_str());
}

TEST(WildcardMatch, CasesOfMasksAndNames)
{
    struct row {
        const char* mask;
        const char* name;
        bool fold;
        int want;
    };
    // ! negates a set, ] first and - last are literal, an unclosed [ matches itself, and a
    // trailing backslash matches itself. With folding, plain mask letters match either case, but
    // set members and escaped letters compare exactly: [A-Z] misses q, and *.s[ae]? fails on SA1
    // because A is not in the set.
    const row rows[] = {
        {"*.pkt", "0000FFFF.PKT", true, 1},
        {"*.pkt", "0000FFFF.PKT", false, 0},
        {"*.?ic", "file.tic", true, 1},
        {"*.?ic", "file.ric", true, 1},
        {"*.?ic", "file.ti", true, 0},
        {"[!a-c]x", "dx", false, 1},
        {"[!a-c]x", "bx", false, 0},
        {"[]a]", "]", false, 1},
        {"[]a]", "a", false, 1},
        {"[]a]", "b", false, 0},
        {"[a-]", "-", false, 1},
        {"[a-]", "a", false, 1},
        {"[a-]", "b", false, 0},
        {"[ab", "[ab", false, 1},
        {"[ab", "a", false, 0},
        {"[A-Z]", "q", true, 0},
        {"[A-Z]", "Q", true, 1},
        {"\\A", "a", true, 0},
        {"\\A", "A", true, 1},
        {"\\*", "*", false, 1},
        {"\\*", "x", false, 0},
        {"a\\", "a\\", false, 1},
        {"a*", "a", false, 1},
        {"a*", "abc", false, 1},
        {"*", "", false, 1},
        {"?", "", false, 0},
        {"?", "x", false, 1},
        {"", "", false, 1},
        {"", "x", false, 0},
        {"abc", "ab", false, 0},
        {"ab", "abc", false, 0},
        {"[a]", "", false, 0},
        {"[!a]", "", false, 0},
        {"[!]]", "x", false, 1},
        {"[!]]", "]", false, 0},
        {"[\\]]", "]", false, 1},
        {"[\\-]", "-", false, 1},
        {"[a\\-z]", "m", false, 0},
        {"[a\\-z]", "z", false, 1},
        {"[+-\\]]", "]", false, 1},
        {"*a*b", "xaxxb", false, 1},
        {"*a*b", "xaxxbx", false, 0},
        {"*X*", "abxcd", true, 1},
        {"*X*", "abxcd", false, 0},
        {"*.s[ae]?", "mail.SA1", true, 0},
        {"*.s[ae]?", "mail.sa1", true, 1},
        {"**a", "ba", false, 1},
        {"*?", "", false, 0},
        {"*[", "x[", false, 1},
        {"\xe9*", "\xe9t\xe9", true, 1},
        {"[\x80-\xff]", "\xe9", false, 1},
    };
    for (const row& r : rows)
        EXPECT_EQ(wildcard_match(r.mask, r.name, r.fold), r.want)
            << "mask " << r.mask << " name " << r.name << " fold " << r.fold;
}

TEST(WildcardMatch, ManyStarsAgainstALongNameFinishQuickly)
{
    // Ten stars ahead of a b that never matches would take exponential time with plain
    // backtracking; the one-second bound checks that the matcher stays fast.
    std::string mask = "*a*a*a*a*a*a*a*a*a*a*b";
    std::string name(4000, 'a');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wildcard_match(mask.c_str(), name.c_str(), true), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}
