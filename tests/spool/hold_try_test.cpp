// Poll, hold and try files: byte formats, reading rules and the counting
// of calls.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/clock.h"
#include "spool/hold_try.h"
#include "spool_fixture.h"
#include "tests/support/hex_text.h"

using namespace mavex::spool;
using mavex::core::ftn_addr;
using mavex::test_support::hex;
using spool_test::addr;
using spool_test::exists;
using spool_test::read_file;
using spool_test::write_file;

namespace {

// The hold clock returns this constant, so every expected hold time is exact: a hold of 600
// seconds must read back as 1800000600.
constexpr int64_t fixed_now = 1800000000;  // 2027-01-15
int64_t test_clock() { return fixed_now; }

// One recorded call of the on-error hook.
struct hook_call {
    std::string addr;
    std::string text;
    int reason = 0;
};
// Filled by record_hook and emptied in SetUp, so each test sees only its own calls.
std::vector<hook_call> hook_calls;

// A null text is stored as "(null)", so a test can tell a null text from an empty one.
int record_hook(mavex::core::config_record*, const mavex::core::ftn_addr* a, const char* text, int reason)
{
    hook_calls.push_back({mavex::core::ftnaddr_text(*a), text ? text : "(null)", reason});
    return 0;
}

// SetUp installs the fixed clock; TearDown removes both the clock and the hook so no later test
// inherits them. base is the outbound path stem of 2:5020/1 in the default domain.
class HoldTry : public spool_test::SpoolTest {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        hold_set_clock(test_clock);
        hook_calls.clear();
    }
    void TearDown() override
    {
        hold_set_clock(nullptr);
        set_on_error_hook(nullptr);
        SpoolTest::TearDown();
    }
    const std::string base = "outbound/139c0001";
};

// Each flavour letter selects its poll extension, with 'd' and 'D' alike. Letters outside the
// table ('f', 'o', 'x' and 0) fall back to ".flo". The poll is an empty file, and each row unlinks
// it so the next row starts from nothing.
TEST_F(HoldTry, PollExtensionFollowsTheFlavourLetter)
{
    struct row {
        char flavour;
        const char* ext;
    };
    const row rows[] = {{'d', ".dlo"}, {'D', ".dlo"}, {'c', ".clo"}, {'H', ".hlo"}, {'i', ".ilo"},
                        {'f', ".flo"}, {'o', ".flo"}, {'x', ".flo"}, {0, ".flo"}};
    for (const row& r : rows) {
        ftn_addr a = addr("2:5020/1");
        ASSERT_EQ(create_poll(&a, r.flavour, cfg.get()), 1) << r.flavour;
        const std::string path = at(base + r.ext);
        EXPECT_TRUE(exists(path)) << path;
        EXPECT_EQ(read_file(path), "");
        ::unlink(path.c_str());
    }
}

// Zone 3 is not the default, so the outbound gets the suffix ".003". Net 633 is 0x279 and node 267
// is 0x10b, giving "0279010b.pnt", and point 5 names "00000005.dlo" inside it.
TEST_F(HoldTry, PollMakesMissingZoneAndPointDirectories)
{
    ftn_addr a = addr("3:633/267.5");
    ASSERT_EQ(create_poll(&a, 'd', cfg.get()), 1);
    EXPECT_TRUE(exists(at("outbound.003/0279010b.pnt/00000005.dlo")));
}

// A poll that already exists still counts as success and its lines are not truncated.
TEST_F(HoldTry, ExistingPollIsKeptAsItIs)
{
    write_file(at(base + ".dlo"), "/some/file\n");
    ftn_addr a = addr("2:5020/1");
    EXPECT_EQ(create_poll(&a, 'd', cfg.get()), 1);
    EXPECT_EQ(read_file(at(base + ".dlo")), "/some/file\n");
}

// Failure returns 0 and logs the domain name at level 1.
TEST_F(HoldTry, PollForUnknownDomainIsRefusedWithItsName)
{
    ftn_addr a = addr("1:2/3@othernet");
    EXPECT_EQ(create_poll(&a, 'd', cfg.get()), 0);
    EXPECT_TRUE(logged_at(1, "othernet: unknown domain")) << log_text();
}

// A plain file named "outbound" blocks the directory. The log must hold the path followed by ": "
// and the error text.
TEST_F(HoldTry, PollThatCannotBeCreatedIsReported)
{
    write_file(at("outbound"), "a file where the directory should be");
    ftn_addr a = addr("2:5020/1");
    EXPECT_EQ(create_poll(&a, 'd', cfg.get()), 0);
    EXPECT_NE(log_text().find("cannot create " + at(base + ".dlo") + ": "), std::string::npos) << log_text();
}

// The digits have no line end, and the node's hold_until is set in the same call.
TEST_F(HoldTry, HoldFileIsTheDecimalTimeWithoutLineEnd)
{
    mavex::core::ftn_node* n = add_node("2:5020/1");
    ftn_addr a = addr("2:5020/1");
    hold_node(&a, fixed_now + 3600, cfg.get());
    EXPECT_EQ(read_file(at(base + ".hld")), "1800003600");
    EXPECT_EQ(n->hold_until, fixed_now + 3600);
    EXPECT_NE(log_text().find("holding 2:5020/1@fidonet ("), std::string::npos) << log_text();
}

// Only the leading decimal number counts, and any text after it is ignored. A time equal to now
// counts as past: 1800000000 is neither kept nor left on disk. Past, unparsable, empty and
// negative contents all reset hold_until to 0 and delete the file. Setting hold_until to 77 before
// each row shows that the read overwrites it.
TEST_F(HoldTry, HoldFileReadingKeepsOnlyFutureTimes)
{
    struct row {
        const char* content;
        int64_t held;
        bool kept;
    };
    const row rows[] = {
        {"1800003600", 1800003600, true},
        {"1800003600\r\nrest", 1800003600, true},
        {"1800003600 trailing words", 1800003600, true},
        {"1799999999", 0, false},
        {"1800000000", 0, false},
        {"garbage", 0, false},
        {"", 0, false},
        {"-5", 0, false},
    };
    mavex::core::ftn_node* n = add_node("2:5020/1");
    ftn_addr a = addr("2:5020/1");
    for (const row& r : rows) {
        const std::string path = at(base + ".hld");
        write_file(path, r.content);
        n->hold_until = 77;
        read_hold_file(&a, path.c_str(), cfg.get());
        EXPECT_EQ(n->hold_until, r.held) << r.content;
        EXPECT_EQ(exists(path), r.kept) << r.content;
    }
}

// Mode 0 alone does not stop root, so the test runs as uid 65534 while reading. The directories
// are opened to 0755 so that user can still reach the file. The read must leave the file, keep
// hold_until at 0 and log the path with its error.
TEST_F(HoldTry, UnreadableHoldFileIsNeverDeleted)
{
    mavex::core::ftn_node* n = add_node("2:5020/1");
    ftn_addr a = addr("2:5020/1");
    const std::string path = at(base + ".hld");
    write_file(path, "1800003600");
    ::chmod(path.c_str(), 0);
    ::chmod(root.c_str(), 0755);
    ::chmod(at("outbound").c_str(), 0755);
    const bool root_user = ::geteuid() == 0;
    if (root_user) {
        ASSERT_EQ(::seteuid(65534), 0);
    }
    read_hold_file(&a, path.c_str(), cfg.get());
    if (root_user) {
        ASSERT_EQ(::seteuid(0), 0);
    }
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(n->hold_until, 0);
    EXPECT_NE(log_text().find(path + ": "), std::string::npos) << log_text();
}

// An open failure other than unreadable permissions also leaves the file in place.
TEST_F(HoldTry, HoldFileThatCannotBeOpenedForOtherReasonsIsKept)
{
    add_node("2:5020/1");
    ftn_addr a = addr("2:5020/1");
    const std::string path = at(base + ".hld");
    spool_test::make_dirs(at("outbound"));
    ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0);  // a loop: ELOOP
    read_hold_file(&a, path.c_str(), cfg.get());
    EXPECT_TRUE(exists(path));
}

// Without a configured node there is nowhere to store the time, and the file stays.
TEST_F(HoldTry, HoldFileOfUnknownNodeIsLeftAlone)
{
    ftn_addr a = addr("2:5020/1");
    const std::string path = at(base + ".hld");
    write_file(path, "1");
    read_hold_file(&a, path.c_str(), cfg.get());
    EXPECT_TRUE(exists(path));
}

// The layout is the good counter as two little-endian bytes, then the failed counter as two, then
// a length byte and the text. Here 0x0102 is written as "02 01" and the 11 characters of
// "CONNECT/BND" as length 0x0b.
TEST_F(HoldTry, TryFileBytesAreCountersLengthAndText)
{
    ftn_addr a = addr("2:5020/1");
    spool_test::make_dirs(at("outbound"));
    write_try_file(&a, 0x0102, 0xfffe, "CONNECT/BND", 0, cfg->domains);
    EXPECT_EQ(hex(read_file(at(base + ".try")), " "), "02 01 fe ff 0b 43 4f 4e 4e 45 43 54 2f 42 4e 44");
    uint16_t good = 0, failed = 0;
    read_try_file(&a, &good, &failed, cfg.get());
    EXPECT_EQ(good, 0x0102);
    EXPECT_EQ(failed, 0xfffe);
}

// The length byte keeps only the low byte: 300 mod 256 is 44. The file is 2 + 2 + 1 + 300 = 305
// bytes.
TEST_F(HoldTry, LongTryTextIsWrittenWholeWithItsLengthsLowByte)
{
    ftn_addr a = addr("2:5020/1");
    spool_test::make_dirs(at("outbound"));
    const std::string text(300, 'e');
    write_try_file(&a, 1, 2, text.c_str(), 0, cfg->domains);
    const std::string bytes = read_file(at(base + ".try"));
    ASSERT_EQ(bytes.size(), 305u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[4]), 44);
    EXPECT_EQ(bytes.substr(5), text);
}

// The 9s prove that both a missing file and a file of only 3 bytes, too short for both counters,
// overwrite the outputs with 0.
TEST_F(HoldTry, ShortOrMissingTryFileReadsAsZero)
{
    ftn_addr a = addr("2:5020/1");
    uint16_t good = 9, failed = 9;
    read_try_file(&a, &good, &failed, cfg.get());
    EXPECT_EQ(good, 0);
    EXPECT_EQ(failed, 0);
    write_file(at(base + ".try"), std::string("\x05\x00\x01", 3));
    good = failed = 9;
    read_try_file(&a, &good, &failed, cfg.get());
    EXPECT_EQ(good, 0);
    EXPECT_EQ(failed, 0);
}

// Starting from 7 good calls and 0 failed, each failure adds one to the failed counter, keeps the
// good counter and stores its text ("refused" has length 7). The third failure reaches try_, which
// resets both counters to 0, still stores "timeout", and holds the node for cfg->hold seconds.
TEST_F(HoldTry, FailuresAreCountedUntilTryThenTheNodeIsHeld)
{
    cfg->try_ = 3;
    cfg->hold = 600;
    mavex::core::ftn_node* n = add_node("2:5020/1");
    ftn_addr a = addr("2:5020/1");
    spool_test::make_dirs(at("outbound"));
    write_try_file(&a, 7, 0, "", 0, cfg->domains);

    record_failed_call(&a, "refused", BAD_CALL, cfg.get());
    EXPECT_EQ(hex(read_file(at(base + ".try")), " "), "07 00 01 00 07 72 65 66 75 73 65 64");
    record_failed_call(&a, "refused", BAD_CALL, cfg.get());
    EXPECT_EQ(hex(read_file(at(base + ".try")).substr(0, 4), " "), "07 00 02 00");
    EXPECT_FALSE(exists(at(base + ".hld")));

    record_failed_call(&a, "timeout", BAD_IO, cfg.get());
    EXPECT_EQ(hex(read_file(at(base + ".try")).substr(0, 5), " "), "00 00 00 00 07");
    EXPECT_EQ(read_file(at(base + ".hld")), std::to_string(fixed_now + 600));
    EXPECT_EQ(n->hold_until, fixed_now + 600);
}

// With hold not set by this test, the hold time written is now itself.
TEST_F(HoldTry, TryOneHoldsAtEveryFailure)
{
    cfg->try_ = 1;
    add_node("2:5020/1");
    ftn_addr a = addr("2:5020/1");
    record_failed_call(&a, "x", BAD_CALL, cfg.get());
    EXPECT_EQ(read_file(at(base + ".hld")), std::to_string(fixed_now));
}

// Without a try_ value set here, no try file is written. The hook still gets the address with its
// domain, the text and the reason for each failure. A good session does not call the hook.
TEST_F(HoldTry, TryZeroOnlyRunsTheHook)
{
    set_on_error_hook(record_hook);
    ftn_addr a = addr("2:5020/1");
    record_failed_call(&a, "Cannot getaddrinfo", BAD_CALL, cfg.get());
    record_failed_call(&a, nullptr, BAD_AUTH, cfg.get());
    record_good_session(&a, "CONNECT/BND", cfg.get());
    EXPECT_FALSE(exists(at(base + ".try")));
    ASSERT_EQ(hook_calls.size(), 2u);
    EXPECT_EQ(hook_calls[0].addr, "2:5020/1@fidonet");
    EXPECT_EQ(hook_calls[0].text, "Cannot getaddrinfo");
    EXPECT_EQ(hook_calls[0].reason, BAD_CALL);
    EXPECT_EQ(hook_calls[1].text, "(null)");
    EXPECT_EQ(hook_calls[1].reason, BAD_AUTH);
}

// 65535 good calls plus one wraps to 0, and the failed counter is cleared. The next good session
// gives 1.
TEST_F(HoldTry, GoodSessionCountsAndWrapsAt65536)
{
    cfg->try_ = 5;
    ftn_addr a = addr("2:5020/1");
    spool_test::make_dirs(at("outbound"));
    write_try_file(&a, 65535, 3, "old", 0, cfg->domains);
    record_good_session(&a, "CONNECT/BND", cfg.get());
    EXPECT_EQ(hex(read_file(at(base + ".try")).substr(0, 5), " "), "00 00 00 00 0b");
    record_good_session(&a, "CONNECT/BND", cfg.get());
    EXPECT_EQ(hex(read_file(at(base + ".try")).substr(0, 4), " "), "01 00 00 00");
}

// With remove_try_files set, a good session unlinks the file instead of rewriting it, logging at
// level 5.
TEST_F(HoldTry, RemoveTryFilesDeletesInsteadOfCounting)
{
    cfg->try_ = 5;
    cfg->remove_try_files = 1;
    ftn_addr a = addr("2:5020/1");
    write_file(at(base + ".try"), std::string("\x01\x00\x02\x00\x00", 5));
    record_good_session(&a, "CONNECT/BND", cfg.get());
    EXPECT_FALSE(exists(at(base + ".try")));
    EXPECT_TRUE(logged_at(5, "unlinked `" + at(base + ".try") + "'")) << log_text();
}

// A hold of 0 writes the present time. The read treats that time as past, so the file goes and
// hold_until stays 0.
TEST_F(HoldTry, HoldZeroWritesThePresentTimeWhichTheNextReadDeletes)
{
    cfg->try_ = 1;
    mavex::core::ftn_node* n = add_node("2:5020/1");
    ftn_addr a = addr("2:5020/1");
    record_failed_call(&a, "x", BAD_CALL, cfg.get());
    const std::string path = at(base + ".hld");
    ASSERT_TRUE(exists(path));
    read_hold_file(&a, path.c_str(), cfg.get());
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(n->hold_until, 0);
}

// For a domain without an outbound, neither failures, good sessions nor removal create anything
// under root.
TEST_F(HoldTry, EverythingIsSilentForAnAddressWithoutOutbound)
{
    cfg->try_ = 1;
    ftn_addr a = addr("1:2/3@othernet");
    record_failed_call(&a, "x", BAD_CALL, cfg.get());
    record_good_session(&a, "x", cfg.get());
    remove_try_file(&a, cfg.get());
    EXPECT_EQ(spool_test::tree(root).size(), 0u);
}

}  // namespace
