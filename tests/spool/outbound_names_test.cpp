// Outbound names: base paths in both layouts, box names, flavour order.
#include <gtest/gtest.h>

#include "spool/outbound_names.h"
#include "spool_fixture.h"

using namespace mavex::spool;
using mavex::core::ftn_addr;
using spool_test::addr;

namespace {

// base() renders outbound_path into a fixed buffer and returns it as a string; an empty string
// means no path, and aso picks the layout.
class OutboundNames : public spool_test::SpoolTest {
protected:
    std::string base(const char* address, int aso = 0)
    {
        char buf[SPOOL_PATH_SIZE];
        ftn_addr a = addr(address);
        outbound_path(buf, &a, cfg->domains, aso);
        return buf;
    }
};

TEST_F(OutboundNames, BsoBasePathsFollowZonePointAndWidthRules)
{
    struct row {
        const char* address;
        const char* rel;
    };
    // Zone 2 uses the plain outbound directory, and other zones get a hex suffix of at least three
    // digits: 3 gives .003, 4095 gives .fff, 4096 gives .1000. Net and node take four hex digits
    // each (633 is 0279, 267 is 010b), net 65536 grows the name to nine digits, and a point adds a
    // .pnt directory and an eight-digit file.
    const row rows[] = {
        {"2:5020/1", "outbound/139c0001"},      {"2:5020/1.7", "outbound/139c0001.pnt/00000007"},
        {"3:633/267", "outbound.003/0279010b"}, {"3:633/267.1", "outbound.003/0279010b.pnt/00000001"},
        {"4095:1/2", "outbound.fff/00010002"},  {"4096:1/2", "outbound.1000/00010002"},
        {"2:65536/1", "outbound/100000001"},    {"2:0/0", "outbound/00000000"},
    };
    for (const row& r : rows) EXPECT_EQ(base(r.address), at(r.rel)) << r.address;
}

TEST_F(OutboundNames, AsoBasePathsShareOneDirectoryWithDecimalNames)
{
    // Even zone 3 lands in the plain outbound directory, named zone.net.node.point in decimal.
    EXPECT_EQ(base("2:5020/1", 1), at("outbound/2.5020.1.0"));
    EXPECT_EQ(base("3:633/267.9", 1), at("outbound/3.633.267.9"));
}

TEST_F(OutboundNames, UnknownDomainOrIncompleteAddressGivesNoPath)
{
    EXPECT_EQ(base("2:5020/1@othernet"), "");
    ftn_addr partial = addr("2:5020/1");
    partial.zone = -1;
    char buf[SPOOL_PATH_SIZE];
    outbound_path(buf, &partial, cfg->domains, 0);
    EXPECT_STREQ(buf, "");
}

TEST_F(OutboundNames, AliasDomainUsesItsTargetsOutbound)
{
    mavex::core::ftn_domain alias;
    std::snprintf(alias.name, sizeof alias.name, "%s", "fido");
    // The alias carries no path of its own, so the fidonet entry's directory is used.
    alias.alias_for = "fidonet";
    cfg->domains.push_back(alias);
    EXPECT_EQ(base("2:5020/1@fido"), at("outbound/139c0001"));
}

TEST_F(OutboundNames, LongPathsAreCutAt259Characters)
{
    // A 300-character domain path fills the buffer, so the 259-character result is only a prefix
    // of that path.
    cfg->domains[0].path = std::string(300, 'x');
    std::string b = base("2:5020/1");
    EXPECT_EQ(b.size(), 259u);
    EXPECT_EQ(b, std::string(259, 'x'));
}

TEST(FileboxShortName, EncodesEveryPartInBase32)
{
    struct row {
        const char* address;
        const char* name;
    };
    // Zone takes two base32 digits, net and node three each, and point two after the dot: 5020 is
    // 4×1024+28×32+28, giving 4SS, and point 33 is 1×32+1, giving 11.
    const row rows[] = {
        {"2:5020/1", "024SS001.00"},  {"2:5020/1.33", "024SS001.11"}, {"1:1/1", "01001001.00"},
        {"2:32767/1", "02VVV001.00"}, {"2:32768/1", "02Z00001.00"},   {"1023:1/1", "VV001001.00"},
    };
    for (const row& r : rows) {
        char buf[FILEBOX_SHORT_SIZE];
        ftn_addr a = addr(r.address);
        filebox_short_name(buf, &a);
        EXPECT_STREQ(buf, r.name) << r.address;
    }
}

TEST(FileboxDirs, ComeInScanOrderWithTheirFlavours)
{
    ftn_addr a = addr("2:5020/1");
    auto dirs = filebox_dirs("/fb", &a);
    // The long decimal names come first and the short base32 names second; hold boxes add H, with
    // a dot only on the long form.
    EXPECT_EQ(dirs[0].path, "/fb/2.5020.1.0");
    EXPECT_EQ(dirs[0].flavour, 'f');
    EXPECT_EQ(dirs[1].path, "/fb/2.5020.1.0.H");
    EXPECT_EQ(dirs[1].flavour, 'h');
    EXPECT_EQ(dirs[2].path, "/fb/024SS001.00");
    EXPECT_EQ(dirs[2].flavour, 'f');
    EXPECT_EQ(dirs[3].path, "/fb/024SS001.00H");
    EXPECT_EQ(dirs[3].flavour, 'h');
}

TEST(BrakeboxDir, IsDomainAddressAndFlavourWord)
{
    ftn_addr a = addr("2:5020/1");
    const char* words[] = {"Immediate", "Crash", "Direct", "Normal", "Hold"};
    const char letters[] = {'i', 'c', 'd', 'f', 'h'};
    // brakebox_kinds runs from the most urgent kind to hold, each pairing a directory word with
    // its flavour letter.
    for (size_t i = 0; i < brakebox_kinds.size(); ++i) {
        EXPECT_STREQ(brakebox_kinds[i].word, words[i]);
        EXPECT_EQ(brakebox_kinds[i].flavour, letters[i]);
    }
    char buf[SPOOL_PATH_SIZE];
    brakebox_dir(buf, "/bb", &a, brakebox_kinds[1]);
    EXPECT_STREQ(buf, "/bb/fidonet.2.5020.1.0.Crash");
}

TEST(FlavourOrder, UpperCaseRanksJustAheadOfLowerAndNoneRanksLast)
{
    // The index in this string is the expected rank, with each upper-case letter just ahead of its
    // lower-case one; 0 and any letter not listed rank 12, after all of them.
    const char order[] = "IiCcDdOoFfHh";
    for (int i = 0; order[i]; ++i) {
        EXPECT_EQ(flavour_rank(order[i]), i);
        if (order[i + 1]) {
            EXPECT_TRUE(flavour_more_urgent(order[i], order[i + 1]));
        }
        EXPECT_TRUE(flavour_more_urgent(order[i], 0));
        EXPECT_FALSE(flavour_more_urgent(order[i], order[i]));
    }
    EXPECT_EQ(flavour_rank(0), 12);
    EXPECT_EQ(flavour_rank('x'), 12);
    EXPECT_FALSE(flavour_more_urgent(0, 0));
    EXPECT_TRUE(flavour_more_urgent('o', 'f'));
}

}  // namespace
