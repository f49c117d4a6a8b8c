// Single-value keywords: flags, bounded numbers, intervals, texts and paths,
// ports, the enumerations and check-pkthdr.
#include <string>

#include "core/kw_scalar.h"
#include "core/resolver.h"
#include "tests/core/config_test_fixture.h"

namespace mavex::core {
namespace {

using scalar = testing::config_fixture;

// Pairs one configuration line with the exact text last_error must hold once that line is refused.
struct line_case {
    const char* line;
    const char* error;  // nullptr: accepted
};

// Reads each line alone; accepted lines must log nothing, refused ones the
// given message after the header.
void expect_cases(scalar& t, const std::vector<line_case>& cases)
{
    // Each case is read on its own: the logged lines are cleared first, so last_error can only
    // come from this line.
    for (const line_case& c : cases) {
        t.clear_lines();
        // The newline is appended so that every case is a complete line.
        int rc = t.read_text(std::string(c.line) + "\n");
        // A refused line must make read_text return 0 and leave exactly the expected message. An
        // accepted one must return 1, and if it does not, the failure output shows last_error to
        // say why.
        if (c.error) {
            EXPECT_EQ(rc, 0) << c.line;
            EXPECT_EQ(t.last_error(), c.error) << c.line;
        } else {
            EXPECT_EQ(rc, 1) << c.line << ": " << t.last_error();
        }
    }
}

TEST_F(scalar, flags_take_no_argument_and_may_repeat)
{
    // A flag given a word such as "yes" is a syntax error; the word is not ignored.
    expect_cases(*this, {{"percents", nullptr}, {"percents yes", "the syntax is incorrect for 'percents'"}});
    // Giving a flag twice is accepted and still leaves the field at 1, not 2. A flag that is never
    // named, such as printq, stays 0.
    ASSERT_EQ(read_text("percents\npercents\naso\n"), 1);
    EXPECT_EQ(rec_->percents, 1);
    EXPECT_EQ(rec_->aso, 1);
    EXPECT_EQ(rec_->printq, 0);
}

TEST_F(scalar, integers_are_checked_against_their_bounds_and_never_wrap)
{
    // oblksize takes 128 through 32767, and one step past either end is refused. A suffix such as
    // 4k or an inner dash is "expecting a number", not a range error. Values past the int range,
    // such as 2147483648 or twenty nines, come out as "incorrect value" instead of wrapping. Too
    // many or too few arguments are reported before the value is looked at.
    expect_cases(*this, {
                            {"oblksize 127", "127: incorrect value"},
                            {"oblksize 128", nullptr},
                            {"oblksize 32767", nullptr},
                            {"oblksize 32768", "32768: incorrect value"},
                            {"oblksize 4k", "4k: expecting a number"},
                            {"maxclients -5", "-5: incorrect value"},
                            {"try 65535", nullptr},
                            {"try 65536", "65536: incorrect value"},
                            {"zlevel 10", "10: incorrect value"},
                            {"maxservers 2147483647", nullptr},
                            {"maxservers 2147483648", "2147483648: incorrect value"},
                            {"minfree 99999999999999999999", "99999999999999999999: incorrect value"},
                            {"minfree 1 2", "1 argument(s) required"},
                            {"minfree", "1 argument(s) required"},
                            {"minfree 1-2", "1-2: expecting a number"},
                        });
    // After the refusals above, the field still takes a valid value read alone.
    ASSERT_EQ(read_text("oblksize 2048\n"), 1);
    EXPECT_EQ(rec_->oblksize, 2048);
}

TEST_F(scalar, intervals_read_units_in_any_order)
{
    // Units may come in any order and either case, and a bare number counts as seconds. For
    // example, 1h30m is 3600 + 1800 = 5400, and 1H1M1S is 3600 + 60 + 1 = 3661. "-" gives 0, and a
    // repeated unit adds up: 1m1m is 60 + 60 = 120.
    const struct {
        const char* text;
        int seconds;
    } cases[] = {{"1h30m", 5400}, {"90", 90},       {"2d", 172800}, {"1w", 604800},
                 {"30s1m", 90},   {"1H1M1S", 3661}, {"-", 0},       {"1m1m", 120}};
    for (const auto& c : cases) {
        // Starting at -1 catches a case that returns 1 without storing anything.
        int seconds = -1;
        EXPECT_EQ(parse_interval(c.text, &seconds), 1) << c.text;
        EXPECT_EQ(seconds, c.seconds) << c.text;
    }
    int seconds;
    // A return of 0 marks text that is not an interval: a unit with no number, an unknown unit, or
    // a doubled sign. A return of -1 marks overflow: 4000w is 4000 × 604800 = 2419200000 seconds,
    // above 2147483647.
    EXPECT_EQ(parse_interval("h", &seconds), 0);
    EXPECT_EQ(parse_interval("1x", &seconds), 0);
    EXPECT_EQ(parse_interval("--1", &seconds), 0);
    EXPECT_EQ(parse_interval("4000w", &seconds), -1);
    EXPECT_EQ(parse_interval("99999999999999999999", &seconds), -1);
}

TEST_F(scalar, interval_keywords_check_their_range)
{
    // The two failures of parse_interval read differently: text that is not an interval gives
    // "expecting a time interval", and overflow or a value out of range gives "incorrect value".
    // The lower bound depends on the keyword: rescan-delay refuses 0, while hold accepts it.
    expect_cases(*this, {
                            {"tzoff 13h", "13h: incorrect value"},
                            {"tzoff h", "h: expecting a time interval"},
                            {"tzoff 1x", "1x: expecting a time interval"},
                            {"rescan-delay 0", "0: incorrect value"},
                            {"hold 0", nullptr},
                            {"timeout 4000w", "4000w: incorrect value"},
                            {"timeout 2147483648", "2147483648: incorrect value"},
                        });
    // tzoff accepts a negative interval: -2h is stored as -7200.
    ASSERT_EQ(read_text("tzoff -2h\nrescan-delay 1h\n"), 1);
    EXPECT_EQ(rec_->tzoff, -7200);
    EXPECT_EQ(rec_->rescan_delay, 3600);
}

TEST_F(scalar, texts_are_cut_to_their_field_without_a_message)
{
    // Of 200 characters, sysname keeps 119. The cut is silent: read_text still returns 1 and
    // nothing is logged. bindaddr keeps 41 of 50.
    ASSERT_EQ(read_text("sysname " + std::string(200, 'x') + "\n"), 1);
    EXPECT_EQ(std::string(rec_->sysname), std::string(119, 'x'));
    EXPECT_TRUE(lines().empty());
    ASSERT_EQ(read_text("bindaddr " + std::string(50, '1') + "\n"), 1);
    EXPECT_EQ(std::string(rec_->bindaddr).size(), 41u);
}

TEST_F(scalar, proxy_and_socks_texts_are_kept_whole_or_refused)
{
    // An NTLM text (user/password/host/domain) of the given length: cut,
    // it would go out as basic with a cut user name.
    const auto tunnel_text = [](size_t length) {
        // The head is 18 characters and the tail 15, so a length of 293 leaves 260 'u' characters
        // for the user part.
        const std::string head = "gate.example:3128/", tail = "/s3cret/ws/corp";
        return head + std::string(length - head.size() - tail.size(), 'u') + tail;
    };
    // Both keywords share one rule: up to 294 characters the value is kept whole, and from 295 up
    // it is refused and the field left empty.
    for (const char* keyword : {"proxy", "socks"}) {
        for (const size_t length : {293u, 294u, 295u, 296u, 600u}) {
            const std::string value = tunnel_text(length);
            clear_lines();
            const int rc = read_text(std::string(keyword) + " " + value + "\n");
            // The field is read back after every attempt, so a refused value can be checked as
            // leaving nothing behind.
            const std::string kept = keyword == std::string("proxy") ? rec_->proxy : rec_->socks;
            if (length <= 294) {
                EXPECT_EQ(rc, 1) << keyword << " " << length << ": " << last_error();
                EXPECT_EQ(kept, value) << keyword << " " << length;
                EXPECT_TRUE(lines().empty()) << keyword << " " << length;
            } else {
                EXPECT_EQ(rc, 0) << keyword << " " << length;
                EXPECT_EQ(last_error(), std::string(keyword) + ": value too long (at most 294 characters)")
                    << length;
                EXPECT_EQ(kept, "") << keyword << " " << length;
                // The refusal message names only the keyword and the limit. No logged line may
                // carry the password part of the value.
                for (const auto& l : lines())
                    EXPECT_EQ(l.second.find("s3cret"), std::string::npos) << l.second;
            }
        }
    }
}

TEST_F(scalar, file_paths_refuse_a_trailing_separator_and_excess_length)
{
    // A log path that ends in a separator of either kind is refused, not trimmed as directory
    // paths are.
    expect_cases(*this, {
                            {"log /tmp/x.log\\\\", "unexpected `\\' at the end of filename"},
                            {"log /tmp/x/", "unexpected `/' at the end of filename"},
                        });
    // The path is "/" plus 258 characters, 259 in all, and is stored whole. One more character is
    // refused with "path too long" and leaves pid_file empty.
    std::string exact = "/" + std::string(258, 'p');
    ASSERT_EQ(read_text("pid-file " + exact + "\n"), 1);
    EXPECT_EQ(std::string(rec_->pid_file), exact);
    std::string longer = exact + "q";
    EXPECT_EQ(read_text("pid-file " + longer + "\n"), 0);
    EXPECT_EQ(last_error(), longer + ": path too long");
    EXPECT_STREQ(rec_->pid_file, "");
}

TEST_F(scalar, directory_paths_lose_trailing_separators_and_must_exist)
{
    // Trailing backslashes and slashes after an existing directory are stripped, so the stored
    // value equals the path mkdir returned.
    std::string in = mkdir("in");
    ASSERT_EQ(read_text("inbound " + in + "\\\\//\n"), 1);
    EXPECT_EQ(std::string(rec_->inbound), in);
    // A missing path and a plain file are both refused as "incorrect directory".
    EXPECT_EQ(read_text("inbound " + dir_ + "/nothere\n"), 0);
    EXPECT_EQ(last_error(), dir_ + "/nothere: incorrect directory");
    write("plain", "x");
    EXPECT_EQ(read_text("filebox " + dir_ + "/plain\n"), 0);
    EXPECT_EQ(last_error(), dir_ + "/plain: incorrect directory");
    // "/" loses its only character to the stripping, so the message has nothing before the colon.
    EXPECT_EQ(read_text("temp-inbound /\n"), 0);
    EXPECT_EQ(last_error(), ": incorrect directory");
}

TEST_F(scalar, ports_take_service_names_and_numbers_that_fit)
{
    // A port may be a number up to 65535 or a service name. Larger numbers, negatives and unknown
    // names all get "bad port number".
    expect_cases(*this, {
                            {"iport 24555", nullptr},
                            {"oport binkp", nullptr},
                            {"iport 65535", nullptr},
                            {"iport 65536", "65536: bad port number"},
                            {"iport 99999", "99999: bad port number"},
                            {"iport nosuchservice-x", "nosuchservice-x: bad port number"},
                            {"iport -1", "-1: bad port number"},
                        });
    ASSERT_EQ(read_text("iport 24555\n"), 1);
    // The port is stored as the text written, not as a converted number.
    EXPECT_STREQ(rec_->iport, "24555");
    // The default is accepted either as the name binkp or as the number 24554, so the check holds
    // whether or not the service table knows the name.
    EXPECT_EQ(find_port(nullptr) == std::string("binkp") || find_port(nullptr) == std::string("24554"), true);
}

TEST_F(scalar, enumerations_take_their_words_without_case)
{
    // Words match without regard to case, but only the listed spellings count: EXTENSTION is
    // accepted and extension is not. title is not a case word at all.
    expect_cases(*this, {
                            {"rename-style EXTENSTION", nullptr},
                            {"rename-style extension", "the syntax is incorrect for 'rename-style'"},
                            {"inboundcase Mixed", nullptr},
                            {"inboundcase title", "the syntax is incorrect for 'inboundcase'"},
                            {"dont-send-empty arcmail", nullptr},
                            {"dont-send-empty", "1 argument(s) required"},
                        });
    // Each accepted word is stored as a number: Extenstion gives 1, lower gives 2 and yes gives 2.
    ASSERT_EQ(read_text("rename-style Extenstion\ninboundcase lower\ndont-send-empty yes\n"), 1);
    EXPECT_EQ(rec_->rename_style, 1);
    EXPECT_EQ(rec_->inboundcase, 2);
    EXPECT_EQ(rec_->dont_send_empty, 2);
}

TEST_F(scalar, check_pkthdr_reads_an_optional_address_type_and_the_extension)
{
    // With one argument, a leading dot is removed from the extension and the type becomes -1, the
    // value parse_addr_type gives for "all". With two arguments, the first word is the type:
    // secure gives 4.
    ASSERT_EQ(read_text("check-pkthdr .bad\n"), 1);
    EXPECT_EQ(rec_->check_pkthdr, -1);
    EXPECT_EQ(*rec_->pkthdr_badext, "bad");
    ASSERT_EQ(read_text("check-pkthdr secure bad\n"), 1);
    EXPECT_EQ(rec_->check_pkthdr, 4);
    EXPECT_EQ(*rec_->pkthdr_badext, "bad");
    // No argument is a syntax error. "secure" alone is read as a type that needs a second word. An
    // unknown first word is no type, so only one argument is allowed.
    expect_cases(*this, {
                            {"check-pkthdr", "the syntax is incorrect for 'check-pkthdr'"},
                            {"check-pkthdr secure", "2 argument(s) required"},
                            {"check-pkthdr foo bad", "1 argument(s) required"},
                        });
}

TEST(addr_type_words, are_read_without_case_and_anything_else_is_zero)
{
    // The named types give 1, 2, 4 and 8, and "all" gives -1. Any other word, even the near
    // spelling "insecure", gives 0.
    EXPECT_EQ(parse_addr_type("ALL"), -1);
    EXPECT_EQ(parse_addr_type("listed"), 1);
    EXPECT_EQ(parse_addr_type("Unlisted"), 2);
    EXPECT_EQ(parse_addr_type("secure"), 4);
    EXPECT_EQ(parse_addr_type("unsecure"), 8);
    EXPECT_EQ(parse_addr_type("insecure"), 0);
}

TEST_F(scalar, loglevel_during_the_first_reading_applies_to_the_rest_of_it)
{
    // On the first reading, loglevel 10 takes effect at once, so the unknown-keyword message from
    // the next line lands in the file that log named.
    std::string logfile = dir_ + "/first.log";
    read_text("log " + logfile + "\nloglevel 10\nnosuchkeyword\n");
    std::ifstream in(logfile);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("nosuchkeyword: unknown keyword"), std::string::npos) << all;
}

TEST_F(scalar, loglevel_on_a_reload_leaves_the_logger_alone)
{
    // Setting a record in force makes this read a reload, and then the log and loglevel lines must
    // not create the file. The current record is reset to nullptr so that later tests start with
    // none in force.
    config_record in_force;
    config_set_current(&in_force);
    std::string logfile = dir_ + "/reload.log";
    read_text("log " + logfile + "\nloglevel 10\nnosuchkeyword\n");
    config_set_current(nullptr);
    EXPECT_FALSE(std::filesystem::exists(logfile));
}

}  // namespace
}  // namespace mavex::core
