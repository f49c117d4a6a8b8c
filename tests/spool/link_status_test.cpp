// The ND link-status file of a link: written as given, cleared by an empty
// text, and every refusal and failure reported by the result and the log.
#include "spool/link_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fidonet_domain.h"
#include "tests/support/file_text.h"
#include "tests/support/log_lines.h"

namespace mavex::spool {
namespace {

namespace fs = std::filesystem;
using line = test_support::log_lines::line;

// Each test gets a fresh directory under /tmp holding an empty outbound directory, a fidonet
// domain rooted there, and the link 2:5020/2.0 parsed against that domain, so no status file
// exists when a test starts.
struct LinkStatus : ::testing::Test {
    std::string root;
    core::config_record cfg;
    core::ftn_addr link;

    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
        // and not a string literal.
        char dir[] = "/tmp/mavex-link-status-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        fs::create_directories(root + "/outbound");
        mavex::test_support::add_fidonet_domain(&cfg, root);
        // ftnaddr_parse is expected to return 1 here; any other result stops the test.
        ASSERT_EQ(core::ftnaddr_parse("2:5020/2.0@fidonet", &link, cfg.domains), 1);
    }
    void TearDown() override { fs::remove_all(root); }

    // The base name is net and node in four hex digits each: 5020 is 0x139c and node 2 is 0x0002,
    // and the record sits in the zone 2 outbound.
    std::string stc() const { return root + "/outbound/139c0002.stc"; }
};

TEST_F(LinkStatus, TextIsStoredAsGivenAndClearedOnce)
{
    test_support::log_lines log;
    EXPECT_EQ(ND_set_status("a.pkt 300 1600000000", link, &cfg), 1);
    EXPECT_EQ(test_support::read_file(stc()), "a.pkt 300 1600000000") << "no line end";
    EXPECT_EQ(ND_set_status("b.pkt 7 1600000002", link, &cfg), 1);
    EXPECT_EQ(test_support::read_file(stc()), "b.pkt 7 1600000002") << "the old text is replaced whole";
    // An empty text removes the file instead of writing a zero-length one.
    EXPECT_EQ(ND_set_status("", link, &cfg), 1);
    EXPECT_FALSE(fs::exists(stc()));
    // A null text clears like an empty one; the file is already gone, so the call still succeeds
    // and adds no log line.
    EXPECT_EQ(ND_set_status(nullptr, link, &cfg), 1) << "clearing a status never set";
    // Each entry pairs a log level with its text, and lines come in call order.
    const std::vector<line> expected = {
        {5, "Set link status for 2:5020/2.0 to 'a.pkt 300 1600000000'"},
        {5, "Set link status for 2:5020/2.0 to 'b.pkt 7 1600000002'"},
        {5, "Clean link status for 2:5020/2.0"},
    };
    EXPECT_EQ(log.all(), expected);
}

TEST_F(LinkStatus, NoAddressOrNoOutboundWritesNothing)
{
    core::ftn_addr none = link;
    // A zone of -1 makes the address incomplete.
    none.zone = -1;
    core::ftn_addr elsewhere = link;
    // othernet is not among the configured domains, so this address has no outbound directory.
    strcpy(elsewhere.domain, "othernet");
    test_support::log_lines log;
    EXPECT_EQ(ND_set_status("a.pkt 300 1600000000", none, &cfg), 0);
    EXPECT_EQ(ND_set_status("a.pkt 300 1600000000", elsewhere, &cfg), 0);
    EXPECT_TRUE(fs::is_empty(root + "/outbound"));
    // Both calls return 0 and write nothing, yet only one level-8 line is expected, so the two
    // refusals are not logged alike.
    const std::vector<line> expected = {{8, "ND_set_status: unknown address for 'a.pkt 300 1600000000'"}};
    EXPECT_EQ(log.all(), expected);
}

TEST_F(LinkStatus, FailuresAreLoggedAndReported)
{
    // With the outbound directory gone, the write fails with ENOENT and is logged at level 1.
    fs::remove_all(root + "/outbound");
    {
        // Scoping this log keeps its lines apart from those of the clearing case below.
        test_support::log_lines log;
        EXPECT_EQ(ND_set_status("a.pkt 300 1600000000", link, &cfg), 0);
        EXPECT_TRUE(log.has(1, "Can't write to " + stc() + ": No such file or directory"));
    }
    // A directory where the record belongs cannot be unlinked as a file.
    fs::create_directories(stc());
    test_support::log_lines log;
    EXPECT_EQ(ND_set_status("", link, &cfg), 0);
    EXPECT_TRUE(log.has(1, "Can't unlink " + stc() + ": Is a directory!"));
    // The failed unlink leaves the directory in place.
    EXPECT_TRUE(fs::is_directory(stc()));
}

}  // namespace
}  // namespace mavex::spool
