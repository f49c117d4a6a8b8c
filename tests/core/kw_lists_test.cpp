// List keywords, rates, compression rules and node host items.
#include <string>

#include "core/kw_lists.h"
#include "tests/core/config_test_fixture.h"

namespace mavex::core {
namespace {

using lists = testing::config_fixture;

// A minimal domain with zone 2; address lines are refused until some domain exists.
const char* const domain_line = "domain fidonet /var/spool/ftn/outbound 2\n";

TEST_F(lists, address_needs_a_domain_and_four_dimensions)
{
    EXPECT_EQ(read_text("address 2:5020/1\n"), 0);
    EXPECT_EQ(last_error(), "at least one domain must be defined first");
    // A 3D address lacks the zone, and a configured own address must have all four parts.
    EXPECT_EQ(read_text(std::string(domain_line) + "address 5020/1\n"), 0);
    EXPECT_EQ(last_error(), "5020/1: must be at least a 4D address");
    EXPECT_EQ(read_text(std::string(domain_line) + "address 2:50x0/1\n"), 0);
    EXPECT_EQ(last_error(), "2:50x0/1: the address cannot be parsed");
    EXPECT_EQ(read_text(std::string(domain_line) + "address\n"), 0);
    EXPECT_EQ(last_error(), "the syntax is incorrect for 'address'");
}

TEST_F(lists, address_takes_the_zones_domain_and_keeps_one_copy_of_a_duplicate)
{
    // The first two addresses differ only in the point, so both stay. The third repeats the first
    // with the domain written out and is dropped. An address without a domain gets the domain of
    // its zone, here fidonet.
    ASSERT_EQ(read_text(std::string(domain_line) + "address 2:5020/1 2:5020/1.5\naddress 2:5020/1@fidonet\n"),
              1);
    ASSERT_EQ(rec_->addrs.size(), 2u);
    EXPECT_EQ(ftnaddr_text(rec_->addrs[0], true), "2:5020/1.0@fidonet");
    EXPECT_EQ(ftnaddr_text(rec_->addrs[1]), "2:5020/1.5@fidonet");
    int warnings = 0;
    // The duplicate notice is logged at error level, yet the read still returns 1; exactly one
    // such line must appear.
    for (const auto& l : lines())
        if (l.first == LOG_ERROR && l.second == "Duplicate address 2:5020/1@fidonet in config ignored")
            ++warnings;
    EXPECT_EQ(warnings, 1);
}

TEST_F(lists, domain_splits_the_outbound_into_parent_and_base_name)
{
    // Trailing slashes are dropped before splitting, so "/var/spool/outb///" gives the parent
    // /var/spool and the base outb. A bare name gets the parent ".", and the optional fourth word
    // is the root domain. An alias may name its target in any case and stores the configured
    // lower-case name, with no path and zone 0.
    ASSERT_EQ(read_text("domain fidonet /var/spool/outb/// 2 binkp.example\n"
                        "domain othernet outbound 3\n"
                        "domain fido alias-for FIDONET\n"),
              1);
    ASSERT_EQ(rec_->domains.size(), 3u);
    EXPECT_EQ(*rec_->domains[0].path, "/var/spool");
    EXPECT_EQ(*rec_->domains[0].dir, "outb");
    EXPECT_EQ(rec_->domains[0].defzone, 2);
    EXPECT_EQ(*rec_->domains[0].root_domain, "binkp.example");
    EXPECT_EQ(*rec_->domains[1].path, ".");
    EXPECT_EQ(*rec_->domains[1].dir, "outbound");
    EXPECT_FALSE(rec_->domains[1].root_domain.has_value());
    EXPECT_TRUE(rec_->domains[2].is_alias());
    EXPECT_EQ(rec_->domains[2].alias_for, "fidonet");
    EXPECT_FALSE(rec_->domains[2].path.has_value());
    EXPECT_EQ(rec_->domains[2].defzone, 0);
}

TEST_F(lists, domain_refuses_bad_lines)
{
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"domain fidonet outbound\n", "3 or 4 arguments required"},
        {"domain fidonet /a/outbound.001 2\n", "there should be no extension for the base outbound name"},
        {"domain fido alias-for fidonet\n", "fidonet: undefined domain"},
        {"domain fidonet out 2\ndomain fido alias-for fidonet x\n", "3 argument(s) required"},
        {"domain fidonet out 2\ndomain FidoNet out2 2\n", "FidoNet: duplicate domain"},
        {"domain fidonet out 0\n", "0: invalid zone"},
        {"domain fidonet out 2x\n", "2x: invalid zone"},
        {"domain fidonet out 99999999999\n", "99999999999: invalid zone"},
        {"domain fidonet // 2\n", "//: incorrect directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_text(c.text), 0) << c.text;
        EXPECT_EQ(last_error(), c.error) << c.text;
    }
}

TEST_F(lists, listen_splits_address_and_port)
{
    // Each word is an address with an optional :port. "*" gives an empty address, an IPv6 address
    // keeps its brackets, and a word with no port gets an empty port.
    ASSERT_EQ(read_text("listen * 127.0.0.1:24555 [::1]:24556 [::1] host\n"), 1);
    ASSERT_EQ(rec_->listens.size(), 5u);
    const struct {
        const char* addr;
        const char* port;
    } want[] = {{"", ""}, {"127.0.0.1", "24555"}, {"[::1]", "24556"}, {"[::1]", ""}, {"host", ""}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(rec_->listens[i].addr, want[i].addr) << i;
        EXPECT_STREQ(rec_->listens[i].port, want[i].port) << i;
    }
    // A port must be a known service name or a number in range; 70000 is above 65535.
    EXPECT_EQ(read_text("listen 127.0.0.1:nosuchservice-x\n"), 0);
    EXPECT_EQ(last_error(), "nosuchservice-x: bad port number");
    EXPECT_EQ(read_text("listen 127.0.0.1:70000\n"), 0);
    EXPECT_EQ(last_error(), "70000: bad port number");
    EXPECT_EQ(read_text("listen\n"), 0);
    EXPECT_EQ(last_error(), "the syntax is incorrect for 'listen'");
}

TEST_F(lists, the_first_matching_compression_rule_decides)
{
    // zdeny and zallow append to one list in line order, one rule per mask, giving 1 + 2 = 3
    // rules.
    ASSERT_EQ(read_text("zdeny *.zip\nzallow *.zip *.pkt\n"), 1);
    ASSERT_EQ(rec_->zrules.size(), 3u);
    // "A.ZIP" first meets the zdeny rule, so a lookup with 0 gives null while one with 1 finds a
    // rule, even though the later zallow rule also matches "*.zip"; case does not matter.
    EXPECT_EQ(zmask_lookup(0, "A.ZIP", rec_->zrules), nullptr);
    EXPECT_NE(zmask_lookup(1, "a.zip", rec_->zrules), nullptr);
    const zrule* allow = zmask_lookup(0, "x.pkt", rec_->zrules);
    ASSERT_NE(allow, nullptr);
    EXPECT_EQ(allow->mask, "*.pkt");
    EXPECT_EQ(zmask_lookup(0, "x.txt", rec_->zrules), nullptr);
    EXPECT_EQ(read_text("zallow\n"), 0);
    EXPECT_EQ(last_error(), "at least one mask expected");
}

TEST_F(lists, flag_and_exec_give_one_rule_per_mask_each_with_its_own_text)
{
    // flag needs at least one mask after its path.
    EXPECT_EQ(read_text("flag /tmp/f\n"), 0);
    EXPECT_EQ(last_error(), "the syntax is incorrect for 'flag'");
    // The quoted command keeps its inner space, and its leading '!' is removed and sets immediate
    // to 1.
    ASSERT_EQ(read_text("exec \"!run it\" *.pkt *.tic *.req\nflag /tmp/flag *.zip\n"), 1);
    // Three exec masks give three rules with the same command text, and the flag line adds a
    // fourth.
    ASSERT_EQ(rec_->events.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(*rec_->events[i].command, "run it");
        EXPECT_FALSE(rec_->events[i].flag.has_value());
        EXPECT_EQ(rec_->events[i].immediate, 1);
    }
    EXPECT_EQ(rec_->events[2].mask, "*.req");
    EXPECT_EQ(*rec_->events[3].flag, "/tmp/flag");
    EXPECT_FALSE(rec_->events[3].command.has_value());
    EXPECT_EQ(rec_->events[3].immediate, 0);
}

TEST_F(lists, skip_reads_type_size_and_masks)
{
    // The size is in kilobytes, so 100 gives 100 * 1024 = 102400 bytes, and "-" leaves the size at
    // -1. "secure" sets type 4, while an omitted type is -1. A leading '!' marks the rule
    // destructive. Each mask becomes its own rule, so four lines give 1 + 1 + 1 + 2 = 5 rules.
    ASSERT_EQ(read_text("skip 100 *.zip\nskip secure - *.pkt\nskip - *.x\nskip !0 *.y *.z\n"), 1);
    ASSERT_EQ(rec_->skip_rules.size(), 5u);
    const skip_rule* r = rec_->skip_rules.data();
    EXPECT_EQ(r[0].size, 102400);
    EXPECT_EQ(r[0].type, -1);
    EXPECT_EQ(r[0].destr, 0);
    EXPECT_EQ(r[1].size, -1);
    EXPECT_EQ(r[1].type, 4);
    EXPECT_EQ(r[2].size, -1);
    EXPECT_EQ(r[2].type, -1);
    EXPECT_EQ(r[3].size, 0);
    EXPECT_EQ(r[3].destr, 1);
    EXPECT_EQ(r[4].mask, "*.z");
}

TEST_F(lists, skip_refuses_bad_lines)
{
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"skip abc *.zip\n", "incorrect address type 'abc'"},
        {"skip\n", "expecting at least one filemask"},
        {"skip 100\n", "expecting at least one filemask"},
        {"skip secure\n", "expecting at least one filemask"},
        {"skip !x *\n", "x: expecting a number"},
        {"skip -5 *\n", "-5: expecting a number"},
        {"skip 99999999999999999999 *\n", "99999999999999999999: incorrect value"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_text(c.text), 0) << c.text;
        EXPECT_EQ(last_error(), c.error) << c.text;
    }
}

TEST_F(lists, skipmask_warns_and_stores_destructive_rules_of_size_zero)
{
    ASSERT_EQ(read_text("\nskipmask *.exe *.com\n"), 1);
    EXPECT_TRUE(logged(dir_ + "/test.cfg: line 2: warning: option skipmask is obsolete, use skip instead"));
    ASSERT_EQ(rec_->skip_rules.size(), 2u);
    EXPECT_EQ(rec_->skip_rules[1].type, -1);
    EXPECT_EQ(rec_->skip_rules[1].size, 0);
    EXPECT_EQ(rec_->skip_rules[1].destr, 1);
}

TEST(rates, parse_suffixes_percentages_and_refuse_what_does_not_fit)
{
    const struct {
        const char* text;
        int rate;
        const char* err;  // text from the first character not taken
    } cases[] = {{"100", 100, nullptr},
                 {"10k", 10240, nullptr},
                 {"2M", 2097152, nullptr},
                 {"50%", -50, nullptr},
                 {"-", 0, nullptr},
                 {"10kb", 0, "b"},
                 {"10x", 0, "x"},
                 {"2147483647", 2147483647, nullptr},
                 {"2147483648", 0, "2147483648"},
                 {"3000000k", 0, "3000000k"},
                 {"4096M", 0, "4096M"}};
    for (const auto& c : cases) {
        const char* err = nullptr;
        EXPECT_EQ(parse_rate(c.text, &err), c.rate) << c.text;
        if (c.err) {
            ASSERT_NE(err, nullptr) << c.text;
            EXPECT_STREQ(err, c.err);
        } else {
            EXPECT_EQ(err, nullptr) << c.text;
        }
    }
}

TEST_F(lists, limit_rate_reads_type_rate_and_masks)
{
    // "%%" in a config line reaches parse_rate as one '%', so "50%%" gives -50 just as "50%" does
    // above.
    ASSERT_EQ(read_text("limit-rate secure 10k *.zip\nlimit-rate 50%% *\nlimit-rate - *.pkt\n"), 1);
    ASSERT_EQ(rec_->rate_rules.size(), 3u);
    EXPECT_EQ(rec_->rate_rules[0].type, 4);
    EXPECT_EQ(rec_->rate_rules[0].rate, 10240);
    EXPECT_EQ(rec_->rate_rules[1].type, -1);
    EXPECT_EQ(rec_->rate_rules[1].rate, -50);
    EXPECT_EQ(rec_->rate_rules[2].rate, 0);
    // The error message quotes the text parse_rate pointed at.
    EXPECT_EQ(read_text("limit-rate 10kb *\n"), 0);
    EXPECT_EQ(last_error(), "syntax error near 'b'");
    EXPECT_EQ(read_text("limit-rate 9999999999 *\n"), 0);
    EXPECT_EQ(last_error(), "syntax error near '9999999999'");
    EXPECT_EQ(read_text("limit-rate secure 10k\n"), 0);
    EXPECT_EQ(last_error(), "expecting at least one filemask");
    EXPECT_EQ(read_text("limit-rate bogus 10k *\n"), 0);
    EXPECT_EQ(last_error(), "incorrect address type 'bogus'");
}

TEST_F(lists, aka_rules_share_one_list_and_a_negated_mask_sets_the_high_bit)
{
    // hide-aka and present-aka both append to aka_rules. A '!' before the mask is removed and sets
    // bit 128 of kind, so the hide rule with "!2:*" has kind 128 + 1 = 129, and the present rule
    // has kind 2.
    ASSERT_EQ(
        read_text(std::string(domain_line) + "address 2:5020/1\nhide-aka 2:5020/1 !2:*\npresent-aka 1 1:*\n"),
        1);
    ASSERT_EQ(rec_->aka_rules.size(), 2u);
    EXPECT_EQ(rec_->aka_rules[0].kind, 129);
    EXPECT_EQ(rec_->aka_rules[0].mask, "2:*");
    EXPECT_EQ(rec_->aka_rules[1].kind, 2);
    EXPECT_EQ(ftnaddr_text(rec_->aka_rules[1].addr), "2:5020/1@fidonet");
    // Each aka line needs an address and a mask.
    EXPECT_EQ(read_text(std::string(domain_line) + "address 2:5020/1\nhide-aka 2:5020/1\n"), 0);
    EXPECT_EQ(last_error(), "2 argument(s) required");
}

TEST_F(lists, aka_before_any_own_address_is_a_configuration_error_not_an_exit)
{
    // With no own address yet, the aka keyword logs an error and the read returns 0, unlike
    // address completion with no own addresses, which ends the process.
    EXPECT_EQ(read_text(std::string(domain_line) + "hide-aka 2:5020/1 *\n"), 0);
    EXPECT_EQ(last_error(), "you should define your address right after domains");
}

TEST_F(lists, ftrans_perl_var_and_mask_lists_keep_their_pairs_in_order)
{
    // ftrans and perl-var keep their pairs in line order, and masks from several nolog lines
    // gather in one list: 2 + 1 = 3.
    ASSERT_EQ(read_text("ftrans a b\nftrans c d\nperl-var name value\n"
                        "overwrite *.tic\nnolog *poll* *idle*\nnolog *scan*\n"),
              1);
    ASSERT_EQ(rec_->ftrans_pairs.size(), 2u);
    EXPECT_EQ(rec_->ftrans_pairs[1].from, "c");
    EXPECT_EQ(rec_->ftrans_pairs[1].to, "d");
    EXPECT_EQ(rec_->perl_vars[0].value, "value");
    EXPECT_EQ(rec_->overwrite_masks.size(), 1u);
    // nolog_masks is held through a shared pointer, so it is checked before being dereferenced.
    ASSERT_TRUE(rec_->nolog_masks);
    ASSERT_EQ(rec_->nolog_masks->size(), 3u);
    EXPECT_EQ((*rec_->nolog_masks)[2].mask, "*scan*");
    EXPECT_EQ(read_text("ftrans a\n"), 0);
    EXPECT_EQ(last_error(), "2 argument(s) required");
    EXPECT_EQ(read_text("perl-var a\n"), 0);
    EXPECT_EQ(last_error(), "the syntax is incorrect for 'perl-var'");
}

TEST_F(lists, a_nolog_list_already_handed_out_never_changes_under_its_holder)
{
    ASSERT_EQ(read_text("nolog *a*\n"), 1);
    // held shares ownership of the list as it stood after the first line.
    std::shared_ptr<const mask_list> held = rec_->nolog_masks;
    // The handler is called directly and acts on the global work_config, so the global is pointed
    // at this record for the call and cleared after it.
    work_config = rec_.get();
    config_keyword kw = *config_find_keyword("nolog");
    ASSERT_EQ(kw.handler(kw, {"*b*"}), 1);
    work_config = nullptr;
    // The handler gave the record a new list of two masks, while the holder of the earlier list
    // still sees one.
    EXPECT_EQ(held->size(), 1u);
    EXPECT_EQ(rec_->nolog_masks->size(), 2u);
}

TEST_F(lists, host_items_give_host_and_port)
{
    ASSERT_EQ(read_text(std::string(domain_line) + "address 2:5020/1\noport 24555\n"), 1);
    ftn_addr node;
    ASSERT_EQ(ftnaddr_parse("2:5020/1042", &node, rec_->domains), 1);
    // Both ',' and ';' end an item, so this text has seven items, the fourth one empty.
    const char* hosts = "[::1]:24556,host.example:binkp;*,,plain;bad:70000";
    const struct {
        int n;
        int rc;
        const char* host;
        const char* port;
    } cases[] = {{1, 1, "::1", "24556"},
                 {2, 1, "host.example", "binkp"},
                 {3, 1, "f1042.n5020.z2.binkp.net", "24555"},
                 {4, 1, "", "24555"},
                 {5, 1, "plain", "24555"},
                 {6, 0, nullptr, nullptr},
                 {7, -1, nullptr, nullptr}};
    for (const auto& c : cases) {
        std::string host, port;
        EXPECT_EQ(parse_host_item(c.n, &host, &port, hosts, node, *rec_), c.rc) << c.n;
        if (c.rc == 1) {
            EXPECT_EQ(host, c.host) << c.n;
            EXPECT_EQ(port, c.port) << c.n;
        }
    }
}

}  // namespace
}  // namespace mavex::core
