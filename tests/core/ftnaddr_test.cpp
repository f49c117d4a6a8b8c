/*
 * Exercises the address routines against one shared list of three domains: parsing text into zone,
 * net, node, point and domain; formatting an address back to text; completing missing parts from
 * own addresses; comparing; matching against masks; and building a DNS name. Most tests are
 * table-driven and feed many texts or addresses through one routine, naming the failing input in
 * each message. Parsing and formatting are also checked as inverses, and completion is checked by
 * formatting its result with the point forced. Parts a parse leaves absent come back as -1, so the
 * tests use -1 to build partial addresses.
 */
#include "core/ftnaddr.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/nodes.h"

namespace mavex::core {
namespace {

// Builds a domain record as the tests need it. A non-empty alias makes an alias entry with zone 0
// and no outbound path or dir. A real domain gets its zone and an outbound named after it under a
// fixed spool path. root is stored only when given. The name is cut by snprintf to the size of the
// name buffer.
ftn_domain make_domain(const char* name, int zone, const char* alias = "", const char* root = nullptr)
{
    ftn_domain d;
    std::snprintf(d.name, sizeof d.name, "%s", name);
    // An alias carries no zone of its own; the alias test below expects completion to take the
    // zone of the domain it stands for.
    d.defzone = alias[0] ? 0 : zone;
    d.alias_for = alias;
    if (!alias[0]) {
        d.path = "/var/spool";
        d.dir = name;
    }
    if (root) d.root_domain = root;
    return d;
}

// Sets every field directly, bypassing the parser, so tests can build values the parser would
// refuse, such as INT_MIN parts or a domain given without a zone.
ftn_addr make_addr(int zone, int net, int node, int point, const char* domain = "")
{
    ftn_addr a;
    a.zone = zone;
    a.net = net;
    a.node = node;
    a.point = point;
    std::snprintf(a.domain, sizeof a.domain, "%s", domain);
    return a;
}

// Two real domains with zones 2 and 1, plus an alias for the first. The alias target is written in
// lower case while the domain is spelled "fidoNet", so a lookup that found the target only by
// exact case would miss it.
const domain_list domains = {make_domain("fidoNet", 2), make_domain("othernet", 1),
                             make_domain("fido", 0, "fidonet")};

struct parse_case {
    const char* text;
    int zone, net, node, point;
    const char* domain;
};

TEST(FtnaddrParse, AcceptsEveryShapeOfTheAddressTable)
{
    // A domain of exactly 32 characters is accepted; the refusal test uses 33, so 32 is the
    // longest domain text.
    const std::string d32(32, 'd');
    // Missing leading parts come back as -1 and a missing point as 0. INT_MAX fits in every part,
    // and leading zeros are read as decimal, so "05020" gives 5020.
    const parse_case cases[] = {
        {"2:5020/1042", 2, 5020, 1042, 0, ""},
        {"2:5020/1042.7@FidoNet", 2, 5020, 1042, 7, "fidoNet"},  // configured spelling
        {"2:5020/1042@FIDONET", 2, 5020, 1042, 0, "fidoNet"},
        {"1:2/3@othernet", 1, 2, 3, 0, "othernet"},
        {"1:2/3@unknown-net.x_y", 1, 2, 3, 0, "unknown-net.x_y"},  // kept as written
        {"1:2/3@Fido", 1, 2, 3, 0, "fidoNet"},                     // alias -> target
        {"5020/1042", -1, 5020, 1042, 0, ""},
        {"5020/1042.9", -1, 5020, 1042, 9, ""},
        {"1042", -1, -1, 1042, 0, ""},
        {"/1042", -1, -1, 1042, 0, ""},
        {"1042.3", -1, -1, 1042, 3, ""},
        {"/1042.3", -1, -1, 1042, 3, ""},
        {".5", -1, -1, -1, 5, ""},
        {"0:0/0.0", 0, 0, 0, 0, ""},
        {"2147483647:2147483647/2147483647.2147483647", INT_MAX, INT_MAX, INT_MAX, INT_MAX, ""},
        {"0002:05020/01042", 2, 5020, 1042, 0, ""},
    };
    for (const parse_case& c : cases) {
        ftn_addr a;
        // ASSERT ends the test at the first text that fails to parse, since the field checks after
        // it would be meaningless.
        ASSERT_EQ(ftnaddr_parse(c.text, &a, domains), 1) << c.text;
        EXPECT_EQ(a.zone, c.zone) << c.text;
        EXPECT_EQ(a.net, c.net) << c.text;
        EXPECT_EQ(a.node, c.node) << c.text;
        EXPECT_EQ(a.point, c.point) << c.text;
        EXPECT_STREQ(a.domain, c.domain) << c.text;
    }
    ftn_addr a;
    EXPECT_EQ(ftnaddr_parse(("1:2/3@" + d32).c_str(), &a, domains), 1);
    EXPECT_EQ(std::string(a.domain), d32);
}

TEST(FtnaddrParse, RefusesEveryMalformedText)
{
    // 33 characters is one more than the longest domain accepted by the parse test.
    const std::string d33(33, 'd');
    const std::string too_long = "1:2/3@" + d33;
    // Each of these refuses the whole text: whitespace at either end, a second point or colon,
    // empty parts, a minus sign, letters in a number, or an empty or repeated domain.
    const char* cases[] = {
        "",
        "5020/1042@fidonet",  // domain without zone
        ".5@fidonet",
        "2:1042",  // zone without net and node
        "2:5020",
        "2:5020/",
        "2:5020/1042.",  // no point number
        "2:5020/1042.1.2",
        " 2:5020/1042",
        "2:5020/1042 ",
        "2:5020/1042\t",
        "2:5020/1042@",
        "fido:1/2",
        "@fidonet",
        "2:5020/1042@fido@net",
        "2:5020/1042@fido net",
        "2:/1042",
        ":1/2",
        "1/",
        "/",
        ".",
        "2:5020/-1",
        "2:5020/1042.5.",
        "2:5020/1042.x",
        "2:5020/1042:1",
        "1/2/3",
        too_long.c_str(),
        "2:5020/1042@1fido",  // a domain begins with a letter
    };
    for (const char* text : cases) {
        ftn_addr a;
        EXPECT_EQ(ftnaddr_parse(text, &a, domains), 0) << '"' << text << '"';
    }
    ftn_addr a;
    // A null text must also give 0.
    EXPECT_EQ(ftnaddr_parse(nullptr, &a, domains), 0);
}

TEST(FtnaddrParse, RefusesNumbersThatDoNotFitInsteadOfWrappingThem)
{
    // 4294968338 wraps to 1042 in 32 bits; 2147483648 to a negative number.
    const char* cases[] = {
        "2:5020/4294968338",
        "4294967298:5020/1042",
        "2:4294972316/1042",
        "2:5020/1042.4294967301",
        "2147483648:1/2",
        "2:5020/2147483648",
        "2:5020/99999999999999999999999999",
        ".2147483648",
    };
    for (const char* text : cases) {
        ftn_addr a;
        EXPECT_EQ(ftnaddr_parse(text, &a, domains), 0) << text;
    }
}

TEST(FtnaddrParse, WorksWithoutAnyConfiguredDomain)
{
    ftn_addr a;
    // With no domains to look up, the domain is kept exactly as written, case included.
    ASSERT_EQ(ftnaddr_parse("2:5020/1042@FidoNet", &a, domain_list{}), 1);
    EXPECT_STREQ(a.domain, "FidoNet");
}

struct format_case {
    ftn_addr addr;
    bool force;
    const char* text;
};

TEST(FtnaddrFormat, WritesOnlyTheGivenParts)
{
    // A zone of -1 drops the zone and its colon, and a net of -1 keeps only the slash before the
    // node. A point of 0 is written only when force is set.
    const format_case cases[] = {
        {make_addr(2, 5020, 1042, 0), false, "2:5020/1042"},
        {make_addr(2, 5020, 1042, 0), true, "2:5020/1042.0"},
        {make_addr(2, 5020, 1042, 3, "fidonet"), false, "2:5020/1042.3@fidonet"},
        {make_addr(2, 5020, 1042, 0, "fidonet"), false, "2:5020/1042@fidonet"},
        {make_addr(-1, 5020, 1042, 0), false, "5020/1042"},
        {make_addr(-1, -1, 1042, 0), false, "/1042"},
        {make_addr(-1, -1, 1042, 0), true, "/1042.0"},
        {make_addr(-1, -1, -1, 5), false, ".5"},
        {make_addr(-1, -1, -1, 0), false, ".0"},  // no node: the point always
    };
    for (const format_case& c : cases) {
        char buf[FTNADDR_TEXT_SIZE];
        ftnaddr_format(buf, &c.addr, c.force);
        EXPECT_STREQ(buf, c.text);
        // ftnaddr_text must give the same text as the buffer form for both values of force.
        EXPECT_EQ(ftnaddr_text(c.addr, c.force), c.text);
    }
}

TEST(FtnaddrFormat, LongestPossibleTextFitsTheBuffer)
{
    // INT_MIN in every part gives the widest numbers, each with a minus sign, and a 32-character
    // domain gives the longest one, so this is the largest text the formatter can produce.
    ftn_addr a = make_addr(INT_MIN, INT_MIN, INT_MIN, INT_MIN, std::string(32, 'x').c_str());
    // The buffer is 16 bytes larger and filled with '#', so any write past FTNADDR_TEXT_SIZE would
    // show as a changed guard byte.
    std::vector<char> buf(FTNADDR_TEXT_SIZE + 16, '#');
    ftnaddr_format(buf.data(), &a, true);
    // The text fills the buffer exactly: FTNADDR_TEXT_SIZE - 1 characters plus the terminator.
    EXPECT_EQ(std::strlen(buf.data()), size_t(FTNADDR_TEXT_SIZE - 1));
    EXPECT_EQ(buf[FTNADDR_TEXT_SIZE], '#');
}

TEST(FtnaddrFormat, ParsingTheFormattedTextGivesTheSameAddress)
{
    const char* texts[] = {"2:5020/1042.7@fidoNet",
                           "1:2/3@othernet",
                           "5020/1042",
                           "/1042.3",
                           ".5",
                           "2147483647:2147483647/2147483647.2147483647"};
    for (const char* text : texts) {
        ftn_addr a, b;
        ASSERT_EQ(ftnaddr_parse(text, &a, domains), 1) << text;
        // Formatting with force writes the point, and the comparison covers the domain as well as
        // every number.
        ASSERT_EQ(ftnaddr_parse(ftnaddr_text(a, true).c_str(), &b, domains), 1) << text;
        EXPECT_EQ(ftnaddr_compare(&a, &b), 0) << text;
    }
}

TEST(FtnaddrComplete, FillsMissingPartsFromOwnAddressAndDomains)
{
    // Own addresses in zones 2 and 1; the test expects the zone-2 address first in the list to
    // supply the net and node.
    const std::vector<ftn_addr> own = {make_addr(2, 5020, 1, 0, "fidoNet"),
                                       make_addr(1, 2, 3, 0, "othernet")};
    struct {
        const char* text;
        const char* completed;
    } cases[] = {
        {"1042", "2:5020/1042.0@fidoNet"},
        {"/1042.3", "2:5020/1042.3@fidoNet"},
        {"5020/1042", "2:5020/1042.0@fidoNet"},
        {"5/6", "2:5/6.0@fidoNet"},
        {".5", "2:5020/1.5@fidoNet"},
        {"1:5/6", "1:5/6.0@othernet"},  // domain chosen by zone
        {"3:5/6@x", "3:5/6.0@x"},       // nothing missing
    };
    for (const auto& c : cases) {
        ftn_addr a;
        ASSERT_EQ(ftnaddr_parse(c.text, &a, domains), 1) << c.text;
        ftnaddr_complete(&a, own, domains);
        EXPECT_EQ(ftnaddr_text(a, true), c.completed) << c.text;
    }
}

TEST(FtnaddrComplete, TakesTheZoneFromTheDomainOrTheDomainAnAliasStandsFor)
{
    // The own address is in zone 7 with an unknown domain, so a zone of 1 or 2 can only come from
    // the domain table: othernet gives 1, the alias gives its target's 2, and an unknown domain
    // falls back to the own zone 7.
    const std::vector<ftn_addr> own = {make_addr(7, 1, 1, 0, "seven")};
    ftn_addr a = make_addr(-1, 5, 6, 0, "othernet");
    ftnaddr_complete(&a, own, domains);
    EXPECT_EQ(a.zone, 1);
    ftn_addr b = make_addr(-1, 5, 6, 0, "fido");
    ftnaddr_complete(&b, own, domains);
    EXPECT_EQ(b.zone, 2);
    ftn_addr c = make_addr(-1, 5, 6, 0, "unknown");
    ftnaddr_complete(&c, own, domains);
    EXPECT_EQ(c.zone, 7);
}

TEST(FtnaddrComplete, CompletingTheTextExampleGivesTheZoneOfTheDomain)
{
    // A table with just one domain, spelled in lower case, so the completed text carries that
    // spelling.
    const domain_list only_fidonet = {make_domain("fidonet", 2)};
    const std::vector<ftn_addr> own = {make_addr(2, 5020, 1, 0, "fidonet")};
    ftn_addr a;
    ASSERT_EQ(ftnaddr_parse("1042", &a, only_fidonet), 1);
    ftnaddr_complete(&a, own, only_fidonet);
    EXPECT_EQ(ftnaddr_text(a, true), "2:5020/1042.0@fidonet");
}

TEST(FtnaddrCompleteDeathTest, WithoutOwnAddressesTheConfigurationCannotGoOn)
{
    // The threadsafe style re-executes the test binary for the death test instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ftn_addr a = make_addr(-1, -1, 1042, 0);
    // Completing needs own addresses; with an empty list the call must end the process with exit
    // code 1, whatever it prints.
    EXPECT_EXIT(ftnaddr_complete(&a, std::vector<ftn_addr>{}, domains), testing::ExitedWithCode(1), "");
}

TEST(FtnaddrCompare, IgnoresDomainCaseAndSortsByEveryField)
{
    ftn_addr a = make_addr(2, 5020, 1042, 0, "fidonet");
    ftn_addr b = make_addr(2, 5020, 1042, 0, "FIDONET");
    // Domains are compared without case, so these two are equal, and == agrees with compare.
    EXPECT_EQ(ftnaddr_compare(&a, &b), 0);
    EXPECT_TRUE(a == b);

    // Each address sorts before the next one.
    const ftn_addr order[] = {
        make_addr(9, 9, 9, 9, ""),  // no domain first
        make_addr(1, 1, 1, 0, "alpha"), make_addr(1, 1, 1, 0, "Beta"), make_addr(2, 0, 0, 0, "beta"),
        make_addr(2, 1, 0, 0, "beta"),  make_addr(2, 1, 1, 0, "beta"), make_addr(2, 1, 1, 1, "beta"),
    };
    // Both directions are checked, so the sign of the result is tested and not only that it is
    // non-zero.
    for (size_t i = 0; i + 1 < std::size(order); i++) {
        EXPECT_LT(ftnaddr_compare(&order[i], &order[i + 1]), 0) << i;
        EXPECT_GT(ftnaddr_compare(&order[i + 1], &order[i]), 0) << i;
    }
}

TEST(FtnaddrCompare, NullSortsFirstAndExtremeNumbersKeepTheirOrder)
{
    ftn_addr a = make_addr(1, 1, 1, 0);
    // Null sorts below any address and equal to another null.
    EXPECT_EQ(ftnaddr_compare(nullptr, nullptr), 0);
    EXPECT_LT(ftnaddr_compare(nullptr, &a), 0);
    EXPECT_GT(ftnaddr_compare(&a, nullptr), 0);
    // A plain difference of these would overflow and give the wrong sign.
    ftn_addr low = make_addr(INT_MIN, 0, 0, 0);
    ftn_addr high = make_addr(INT_MAX, 0, 0, 0);
    EXPECT_LT(ftnaddr_compare(&low, &high), 0);
    EXPECT_GT(ftnaddr_compare(&high, &low), 0);
    // A negative point must still sort below the largest one.
    ftn_addr minus = make_addr(1, 1, 1, -1);
    ftn_addr top = make_addr(1, 1, 1, INT_MAX);
    EXPECT_LT(ftnaddr_compare(&minus, &top), 0);
}

TEST(FtnaddrListMatch, MatchesTheTextWithThePointAlwaysWritten)
{
    const std::vector<ftn_addr> addrs = {make_addr(1, 2, 3, 0, "othernet"),
                                         make_addr(2, 5020, 1042, 0, "fidonet")};
    struct {
        const char* mask;
        int result;
    } cases[] = {
        {"2:5020/1042.0@fidonet", 0},
        {"2:5020/1042@fidonet", -1},
        {"2:5020/*", 0},
        {"*@FIDONET", 0},
        {"1:2/3.0@*", 0},
        {"3:*", -1},
        {"2:5020/1042.[0-3]@fido*", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ftnaddr_list_match(c.mask, addrs), c.result) << c.mask;
    // An empty list matches nothing, not even "*".
    EXPECT_EQ(ftnaddr_list_match("*", std::vector<ftn_addr>{}), -1);
}

TEST(FtnaddrDnsName, BuildsTheNameUnderTheRootDomain)
{
    // Only the first domain has a root of its own; the alias and othernet have none.
    const domain_list with_root = {make_domain("fidonet", 2, "", "fidonet.example"),
                                   make_domain("fido", 0, "fidonet"), make_domain("othernet", 1)};
    char buf[FTN_DNS_NAME_SIZE];
    ftn_addr a = make_addr(2, 5020, 1042, 0);
    // Labels run point, node, net, zone under the given default name. The point label is left out
    // when the point is 0 and added as "p3" once it is 3.
    ftnaddr_dns_name(buf, &a, with_root, "binkp.example");
    EXPECT_STREQ(buf, "f1042.n5020.z2.binkp.example");
    a.point = 3;
    ftnaddr_dns_name(buf, &a, with_root, "binkp.example");
    EXPECT_STREQ(buf, "p3.f1042.n5020.z2.binkp.example");
    ftn_addr b = make_addr(2, 5020, 1042, 0, "FidoNet");
    ftnaddr_dns_name(buf, &b, with_root, "binkp.example");
    // An address in the rooted domain, named in any case, uses that root instead of the default.
    EXPECT_STREQ(buf, "f1042.n5020.z2.fidonet.example");
    ftn_addr c = make_addr(1, 2, 3, 0, "othernet");  // domain without a root
    ftnaddr_dns_name(buf, &c, with_root, "binkp.example");
    // A domain without a root falls back to the default name.
    EXPECT_STREQ(buf, "f3.n2.z1.binkp.example");
}

TEST(FtnaddrDnsName, CutsTheNameTo254Characters)
{
    // A 400-character root makes the name far longer than DNS allows.
    const std::string root(400, 'r');
    std::vector<char> buf(FTN_DNS_NAME_SIZE + 16, '#');
    ftn_addr a = make_addr(2, 5020, 1042, 7);
    // The result must be cut to 254 characters without writing past FTN_DNS_NAME_SIZE, which the
    // '#' guard bytes after the buffer check.
    ftnaddr_dns_name(buf.data(), &a, domains, root.c_str());
    EXPECT_EQ(std::strlen(buf.data()), size_t(254));
    EXPECT_EQ(buf[FTN_DNS_NAME_SIZE], '#');
}

}  // namespace
}  // namespace mavex::core
