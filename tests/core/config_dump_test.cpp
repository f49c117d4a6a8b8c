// The -d dump: one block per keyword in table order, each value in its
// kind's format, secrets masked.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config_dump.h"
#include "tests/core/config_test_fixture.h"

namespace mavex::core {
namespace {

// load, base_config, write, last_error and dir_ come from config_fixture; each test builds its
// configuration from the base lines plus its own.
class dump : public testing::config_fixture {
protected:
    // Dumps a configuration made of the base and `extra` lines.
    std::string dump_of(const std::string& extra)
    {
        // load returns nullptr when parsing fails; last_error() then holds the reason, and an
        // empty dump is returned so the calling test fails on its own checks.
        config_record* rec = load(base_config() + extra);
        EXPECT_NE(rec, nullptr) << last_error();
        if (rec == nullptr) return "";
        char* buf = nullptr;
        size_t size = 0;
        // open_memstream lets dump_config write to a FILE* while collecting the text in memory;
        // buf and size hold the whole text only after fclose, and buf is malloc'd, hence the free.
        FILE* out = open_memstream(&buf, &size);
        dump_config(*rec, out);
        fclose(out);
        std::string text(buf, size);
        free(buf);
        config_release(rec, 0);
        return text;
    }

    // The block of one keyword: from its line start up to the next keyword.
    static std::string block(const std::string& all, const std::string& keyword)
    {
        // The header is the keyword padded to 24 columns plus one space, as the dump's "%-24s "
        // writes it: "hold" gets 20 spaces and then one more. Keywords must be at most 24
        // characters long.
        std::string head = keyword + std::string(24 - keyword.size(), ' ') + " ";
        size_t at = 0;
        // The first keyword has no newline in front, so the start of the text is tried before
        // searching for "\n" plus the header; ++at skips that newline.
        if (all.compare(0, head.size(), head) != 0) {
            at = all.find("\n" + head);
            if (at != std::string::npos) ++at;
        }
        if (at == std::string::npos) return "<missing>";
        size_t start = at + head.size();
        size_t end = start;
        // A block ends at the line end that is followed by an unindented line.
        while ((end = all.find('\n', end)) != std::string::npos && all.compare(end + 1, 4, "    ") == 0)
            ++end;
        // Continuation lines keep their "\n    " prefix, so a multi-line value starts with "\n
        // ", as in the include and rule-list checks.
        return all.substr(start, end - start);
    }
};

TEST_F(dump, prints_every_keyword_in_table_order_padded_to_24_columns)
{
    std::string all = dump_of("");
    size_t pos = 0;
    for (const config_keyword* kw = config_keywords; kw->keyword; ++kw) {
        char head[64];
        snprintf(head, sizeof head, "%-24s ", kw->keyword);
        // Searching from one past the previous match makes a keyword printed out of table order
        // fail here; the loop stops at the table's null keyword.
        size_t at = all.find(std::string(head), pos);
        ASSERT_NE(at, std::string::npos) << kw->keyword;
        EXPECT_TRUE(at == 0 || all[at - 1] == '\n') << kw->keyword;
        pos = at + 1;
    }
    EXPECT_EQ(all.back(), '\n');
}

TEST_F(dump, prints_intervals_in_units)
{
    // Bare numbers are seconds and print in the largest units: 90 gives "1m30s", -3600 gives
    // "-1h", and an unset interval prints "0s".
    std::string all =
        dump_of("rescan-delay 1h\ncall-delay 90\ntzoff -3600\nhold 2d\nkill-old-bsy 1w1d1h1m1s\n");
    EXPECT_NE(all.find("\nrescan-delay             1h\n"), std::string::npos);
    EXPECT_EQ(block(all, "connect-timeout"), "0s");
    EXPECT_EQ(block(all, "call-delay"), "1m30s");
    EXPECT_EQ(block(all, "tzoff"), "-1h");
    EXPECT_EQ(block(all, "hold"), "2d");
    EXPECT_EQ(block(all, "kill-old-bsy"), "1w1d1h1m1s");
}

TEST_F(dump, prints_numbers_texts_flags_and_enumerations)
{
    std::string all = dump_of("percents\noblksize 2048\ninboundcase mixed\nrename-style extenstion\n");
    EXPECT_EQ(block(all, "oblksize"), "2048");
    EXPECT_EQ(block(all, "sysname"), "\"Test System\"");
    EXPECT_EQ(block(all, "percents"), "[yes]");
    EXPECT_EQ(block(all, "printq"), "<not defined>");
    EXPECT_EQ(block(all, "inboundcase"), "mixed");
    EXPECT_EQ(block(all, "rename-style"), "extenstion");
    EXPECT_EQ(block(all, "check-pkthdr"), "<disabled>");
    EXPECT_EQ(block(all, "defnode"), "<not defined>");
}

TEST_F(dump, never_displays_some_items_whatever_their_value)
{
    std::string pw = write("pw", "2:5020/2 x\n");
    std::string all = dump_of("passwords " + pw +
                              "\nlisten 127.0.0.1\nperl-var a b\n"
                              "dont-send-empty yes\n");
    // These four items print the same placeholder whatever their value.
    for (const char* kw : {"passwords", "listen", "perl-var", "dont-send-empty"})
        EXPECT_EQ(block(all, kw), "[this item cannot be displayed]") << kw;
}

TEST_F(dump, lists_the_configuration_files_in_reading_order)
{
    std::string inc = write("inc.cfg", "timeout 100\n");
    std::string pw = write("pw", "2:5020/2 x\n");
    std::string all = dump_of("include " + inc + "\npasswords " + pw + "\n");
    // The files are listed in reading order: the main file, the included file, then the password
    // file.
    EXPECT_EQ(block(all, "include"), "\n    " + dir_ + "/main.cfg\n    " + inc + "\n    " + pw);
}

TEST_F(dump, masks_node_passwords_and_prints_options_and_rates)
{
    std::string all = dump_of(
        "node 2:5020/10 host.example sess,pkt,- f - - -md -bw -/20k\n"
        "node 2:5020/11 * only -nd -ip\n"
        "node 2:5020/12 - a,-,out c\n"
        "node 2:5020/13\n"
        "defnode * dpw -hc -noproxy\n");
    // Each password becomes eight stars and "-" stays as it is; the default node appears in this
    // list as 0:0/0@defnode.
    std::string nodes = block(all, "node");
    EXPECT_NE(nodes.find("\n    2:5020/10@fidonet    host.example ********,********,- f - - -md -bw -/20k"),
              std::string::npos)
        << nodes;
    EXPECT_NE(nodes.find("\n    2:5020/11@fidonet    * ******** f - - -nr -nd -ip\n"), std::string::npos)
        << nodes;
    EXPECT_NE(nodes.find("\n    2:5020/12@fidonet    - ********,-,******** c - -"), std::string::npos)
        << nodes;
    EXPECT_NE(nodes.find("\n    2:5020/13@fidonet    - -,-,- f - -"), std::string::npos) << nodes;
    EXPECT_NE(nodes.find("0:0/0@defnode"), std::string::npos) << nodes;
    EXPECT_EQ(block(all, "defnode"), "[see 0:0/0@defnode]");
    // The check looks for a secret after a space anywhere in the dump, not only in the node block.
    for (const char* secret : {"sess", "pkt", "only", "out", "dpw"})
        EXPECT_EQ(all.find(std::string(" ") + secret), std::string::npos) << secret;
}

TEST_F(dump, masks_the_credentials_of_proxy_and_socks)
{
    // Everything after the host part's slash is masked, an empty part after the slash is kept as
    // "/", and a value without a slash prints unchanged.
    std::string all = dump_of("proxy proxy.example:3128/user/secret\nsocks socks.example:1080/\n");
    EXPECT_EQ(block(all, "proxy"), "\"proxy.example:3128/********\"");
    EXPECT_EQ(block(all, "socks"), "\"socks.example:1080/\"");
    all = dump_of("proxy proxy.example\nsocks socks.example/joeuser/pw\n");
    EXPECT_EQ(block(all, "proxy"), "\"proxy.example\"");
    EXPECT_EQ(block(all, "socks"), "\"socks.example/********\"");
    EXPECT_EQ(all.find("joeuser"), std::string::npos);
}

TEST_F(dump, prints_the_rule_lists)
{
    // Paired keywords print together under the second one (hide-aka under present-aka, zdeny under
    // zallow), skip and skipmask print the same list, and a zero limit-rate prints as "-".
    std::string all = dump_of(
        "flag !/tmp/f *.pkt\nexec \"run me\" *.tic\nftrans a b\nskip secure !100 *.zip\n"
        "skip - *.pkt\noverwrite *.tic\nnolog *idle*\nhide-aka 2:5020/9999 !1:*\n"
        "present-aka 2:5020/9999 2:*\nzdeny *.zip\nzallow *\nlimit-rate unsecure 0 *.x\n"
        "limit-rate 2M *.y\ncheck-pkthdr listed bad\nshare 2:5020/50 2:5020/51 2:5020/52\n");
    EXPECT_EQ(block(all, "flag"), "\n    [Imm] \"/tmp/f\" on \"*.pkt\"");
    EXPECT_EQ(block(all, "exec"), "\n    \"run me\" on \"*.tic\"");
    EXPECT_EQ(block(all, "ftrans"), "\n    \"a\" => \"b\"");
    std::string skips = "\n    secure !100 \"*.zip\"\n    all  -1 \"*.pkt\"";
    EXPECT_EQ(block(all, "skip"), skips);
    EXPECT_EQ(block(all, "skipmask"), skips);
    EXPECT_EQ(block(all, "overwrite"), "\n    \"*.tic\"");
    EXPECT_EQ(block(all, "nolog"), "\n    \"*idle*\"");
    EXPECT_EQ(block(all, "hide-aka"), "\n    [see present-aka]");
    EXPECT_EQ(block(all, "present-aka"),
              "\n    hide-aka 2:5020/9999@fidonet !1:*\n    present-aka 2:5020/9999@fidonet  2:*");
    EXPECT_EQ(block(all, "zdeny"), "\n    [see zallow]");
    EXPECT_EQ(block(all, "zallow"), "\n    zdeny *.zip\n    zallow *");
    EXPECT_EQ(block(all, "limit-rate"), "\n    unsecure - \"*.x\"\n    all 2M \"*.y\"");
    EXPECT_EQ(block(all, "check-pkthdr"), "listed bad");
    EXPECT_EQ(block(all, "share"), "\n    2:5020/50@fidonet 2:5020/51@fidonet 2:5020/52@fidonet");
    EXPECT_EQ(block(all, "domain"), "\n    fidonet " + dir_ + "/outbound 2");
    EXPECT_EQ(block(all, "address"), "\n    2:5020/9999@fidonet");
}

TEST(rate_text, uses_the_largest_exact_unit)
{
    const struct {
        long rate;
        const char* text;
    } cases[] = {{2048, "2k"},   {1049600, "1025k"}, {1536, "1536"}, {3145728, "3M"},
                 {-100, "100%"}, {1023, "1023"},     {1024, "1k"},   {1048576, "1M"}};
    for (const auto& c : cases) EXPECT_STREQ(rate_to_text(c.rate), c.text) << c.rate;
    EXPECT_STREQ(rate_or_dash(0), "-");
    EXPECT_STREQ(rate_or_dash(-50), "50%");
}

}  // namespace
}  // namespace mavex::core
