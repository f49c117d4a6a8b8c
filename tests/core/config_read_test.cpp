// The configuration reader: lines, words, the keyword look-up, includes and
// the error reports with their file and line.
#include <cstdlib>
#include <string>

#include "tests/core/config_test_fixture.h"

namespace mavex::core {
namespace {

using reader = testing::config_fixture;

// Builds a line of the keyword followed by args words "m1" to "mN", so it holds args+1 words; for
// example words_line("overwrite", 2) gives "overwrite m1 m2" and a line feed.
std::string words_line(const char* keyword, int args)
{
    std::string line = keyword;
    for (int i = 1; i <= args; ++i) line += " m" + std::to_string(i);
    return line + "\n";
}

// Counting up to the first null keyword gives the named entries, here 77 at indexes 0 to 76; entry
// 77 must end the table with a null handler as well. The spot checks at 0, 28, 62 and 76 catch
// entries that were moved.
TEST(keyword_table, has_the_77_keywords_in_order_ending_with_an_empty_entry)
{
    int n = 0;
    while (config_keywords[n].keyword) ++n;
    EXPECT_EQ(n, 77);
    EXPECT_STREQ(config_keywords[0].keyword, "include");
    EXPECT_STREQ(config_keywords[28].keyword, "node");
    EXPECT_STREQ(config_keywords[62].keyword, "share");
    EXPECT_STREQ(config_keywords[76].keyword, "limit-rate");
    EXPECT_EQ(config_keywords[77].handler, nullptr);
}

TEST_F(reader, reads_an_empty_file_and_a_file_of_comments)
{
    // read_text returns the reader's result, 1 on success and 0 on failure as the later cases
    // show. Blank lines, lines of blanks and tabs, and comment lines call no keyword and log
    // nothing.
    EXPECT_EQ(read_text(""), 1);
    EXPECT_EQ(read_text("# only a comment\n\n   \t\n# another\n"), 1);
    EXPECT_TRUE(lines().empty());
}

TEST_F(reader, matches_keywords_without_case_and_keeps_the_case_of_arguments)
{
    // The quoted argument reaches sysop as one word with its inner space kept and its quotes gone.
    ASSERT_EQ(read_text("SYSNAME MyBBS\nSysOp \"John Doe\"\n"), 1);
    EXPECT_STREQ(rec_->sysname, "MyBBS");
    EXPECT_STREQ(rec_->sysop, "John Doe");
}

TEST_F(reader, expands_environment_variables_and_ends_the_line_at_a_hash)
{
    setenv("MAVEX_TEST_NAME", "Expanded", 1);
    // %NAME% is replaced by the variable's value before the words are split, and the hash ends the
    // line, so sysname sees just the one expanded word.
    ASSERT_EQ(read_text("sysname %MAVEX_TEST_NAME% # comment words\n"), 1);
    EXPECT_STREQ(rec_->sysname, "Expanded");
    unsetenv("MAVEX_TEST_NAME");
}

TEST_F(reader, warns_about_words_past_64_and_hands_63_arguments_on)
{
    // 69 arguments make 70 words; the reader keeps the keyword and the first 63 arguments, logs
    // the warning and still succeeds.
    ASSERT_EQ(read_text(words_line("overwrite", 69)), 1);
    EXPECT_EQ(rec_->overwrite_masks.size(), 63u);
    EXPECT_EQ(last_error(), "warning: more then 64 words on line will be ignored");
}

TEST_F(reader, takes_exactly_64_words_without_a_warning)
{
    // 63 arguments plus the keyword is 64 words, right at the limit, so nothing at all is logged.
    ASSERT_EQ(read_text(words_line("overwrite", 63)), 1);
    EXPECT_EQ(rec_->overwrite_masks.size(), 63u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(reader, refuses_a_line_longer_than_1024_characters_instead_of_splitting_it)
{
    // "sysname " is 8 characters, so 1024-8 letters make a line of exactly 1024 characters before
    // its line feed, the longest that is accepted.
    std::string ok = "sysname " + std::string(1024 - 8, 'a') + "\n";
    EXPECT_EQ(read_text(ok), 1);
    std::string text = "# first\nsysname " + std::string(2000, 'a') + "\nsysop x\n";
    EXPECT_EQ(read_text(text), 0);
    EXPECT_EQ(last_error(), "line too long (more than 1024 characters)");
    EXPECT_EQ(last_header(), dir_ + "/test.cfg: line 2: error in configuration files\n");
    EXPECT_STREQ(rec_->sysop, "");
}

TEST_F(reader, takes_lines_up_to_1024_characters_whatever_their_line_end)
{
    // length counts the characters before the line end. LF, CRLF or no end at all at the end of
    // the file do not count toward the limit, so 1024 passes and 1025 fails whatever the ending.
    const struct {
        size_t length;
        const char* end;
        int rc;
    } cases[] = {{1023, "\n", 1},   {1024, "\n", 1}, {1025, "\n", 0}, {1024, "\r\n", 1},
                 {1025, "\r\n", 0}, {1024, "", 1},   {1025, "", 0},   {4000, "\n", 0}};
    for (const auto& c : cases) {
        std::string line = "sysname " + std::string(c.length - 8, 'b') + c.end;
        EXPECT_EQ(read_text(line), c.rc) << c.length << " " << (c.end[0] == '\r' ? "CRLF" : c.end);
    }
}

TEST_F(reader, stops_at_an_unknown_keyword_with_its_file_and_line)
{
    EXPECT_EQ(read_text("sysname a\n\nfrobnicate 1\nsysop b\n"), 0);
    EXPECT_EQ(last_error(), "frobnicate: unknown keyword");
    EXPECT_EQ(last_header(), dir_ + "/test.cfg: line 3: error in configuration files\n");
    EXPECT_STREQ(rec_->sysop, "");
}

TEST_F(reader, refuses_include_without_exactly_one_argument)
{
    // Both zero and two arguments fail with the same message: include takes exactly one.
    EXPECT_EQ(read_text("include\n"), 0);
    EXPECT_EQ(last_error(), "1 argument(s) required");
    EXPECT_EQ(read_text("include a b\n"), 0);
    EXPECT_EQ(last_error(), "1 argument(s) required");
}

// Writes inc1..incN, each including the next; the last sets sysop.
void write_chain(reader& t, int n)
{
    for (int i = 1; i <= n; ++i) {
        std::string body =
            i < n ? "include " + t.dir_ + "/inc" + std::to_string(i + 1) + "\n" : "sysop deep\n";
        t.write("inc" + std::to_string(i), body);
    }
}

TEST_F(reader, follows_eight_nested_includes_and_refuses_the_ninth)
{
    // test.cfg includes inc1, which includes inc2 and so on down to inc8. That makes nine files in
    // config_files, which means the top file is recorded too.
    write_chain(*this, 8);
    ASSERT_EQ(read_text("include " + dir_ + "/inc1\n"), 1);
    EXPECT_STREQ(rec_->sysop, "deep");
    EXPECT_EQ(rec_->config_files.size(), 9u);

    write_chain(*this, 9);
    EXPECT_EQ(read_text("include " + dir_ + "/inc1\n"), 0);
    EXPECT_EQ(last_error(), "too many nested include commands");
    EXPECT_EQ(last_header(), dir_ + "/inc8: line 1: error in configuration files\n");
}

TEST_F(reader, names_the_included_file_and_line_and_stops_the_including_file)
{
    write("inner.cfg", "# one\nsysname in\nbadword\n");
    EXPECT_EQ(read_text("include " + dir_ + "/inner.cfg\nsysop after\n"), 0);
    EXPECT_EQ(last_header(), dir_ + "/inner.cfg: line 3: error in configuration files\n");
    EXPECT_EQ(last_error(), "badword: unknown keyword");
    EXPECT_STREQ(rec_->sysop, "");
    // The reader's position goes back to the including file afterwards.
    EXPECT_EQ(config_file_name, dir_ + "/test.cfg");
    // The line number is back to test.cfg's include line, not the 3 of inner.cfg.
    EXPECT_EQ(config_line_no, 1);
}

TEST_F(reader, reports_a_missing_include_under_the_include_line)
{
    EXPECT_EQ(read_text("\n\ninclude " + dir_ + "/missing.cfg\n"), 0);
    EXPECT_EQ(last_error(), "cannot open " + dir_ + "/missing.cfg: No such file or directory");
    EXPECT_EQ(last_header(), dir_ + "/test.cfg: line 3: error in configuration files\n");
}

TEST_F(reader, refuses_a_directory_as_a_configuration_file)
{
    // A directory fails to open with the system's "Is a directory" text, like a missing file does.
    EXPECT_EQ(read_text("include " + dir_ + "\n"), 0);
    EXPECT_EQ(last_error(), "cannot open " + dir_ + ": Is a directory");
}

TEST_F(reader, records_every_file_read_with_its_modification_time)
{
    // config_files keeps the top file first and then the included files in the order they are
    // read, each with a nonzero modification time.
    std::string inc = write("inc.cfg", "sysop x\n");
    ASSERT_EQ(read_text("include " + inc + "\n"), 1);
    ASSERT_EQ(rec_->config_files.size(), 2u);
    EXPECT_EQ(rec_->config_files[0].path, dir_ + "/test.cfg");
    EXPECT_EQ(rec_->config_files[1].path, inc);
    EXPECT_GT(rec_->config_files[1].mtime, 0);
}

TEST_F(reader, writes_the_error_header_at_the_progress_level)
{
    // An error makes exactly two log lines: a header at LOG_PROGRESS, then the message at
    // LOG_ERROR. last_error and last_header in the fixture rely on this pairing.
    read_text("nosuchkeyword\n");
    auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first, LOG_PROGRESS);
    EXPECT_EQ(all[1].first, LOG_ERROR);
}

}  // namespace
}  // namespace mavex::core
