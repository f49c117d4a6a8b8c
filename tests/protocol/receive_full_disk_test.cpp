// A block that cannot be written (a full disk): the session ends, the file
// is neither confirmed nor moved, and its partial keeps exactly the blocks
// accounted for, which the next offer asks for with M_GET.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "protocol/session/reader.h"
#include "protocol/transfer/data_blocks.h"
#include "protocol/transfer/receive.h"
#include "tests/protocol/transfer_fixture.h"

using namespace mavex;
using namespace mavex::protocol;
using mavex::testing::data_frames;
using mavex::testing::file_size_limit;
using mavex::testing::pattern;
using mavex::testing::read_file;
namespace fs = std::filesystem;

namespace {

struct ReceivingOnAFullDisk : mavex::testing::TransferFixture {};

TEST_F(ReceivingOnAFullDisk, AShortWriteEndsTheSessionAndThePartialKeepsOnlyWholeBlocks)
{
    // Blocks of 3000 against a limit of 5000: the second block is cut short.
    std::string data = pattern(10000);
    ASSERT_EQ(handle(M_FILE, "full.bin 10000 1600000000 0"), 1);
    read_result r;
    {
        file_size_limit limit(5000);
        r = deliver(data_frames(data, 3000));
    }
    EXPECT_EQ(r, READ_DRAIN);
    EXPECT_TRUE(logged("write error: " + std::string(strerror(EFBIG))));
    EXPECT_TRUE(queued(M_GOT).empty()) << "a file not stored was confirmed";
    EXPECT_TRUE(fs::is_empty(at("inbound")));
    ASSERT_NE(s.in.fp.get(), nullptr) << "the reception must stay open, so the session cannot end well";
    EXPECT_EQ(s.in.pos, 3000);
    std::string dt = data_file();
    ASSERT_FALSE(dt.empty());
    EXPECT_EQ(fs::file_size(dt), 3000u) << "the partial holds more than the blocks accounted for";

    close_partial(&s);
    EXPECT_TRUE(logged("receiving of full.bin interrupted at 3000"));
    EXPECT_EQ(fs::file_size(dt), 3000u) << "closing the stream wrote more";
    EXPECT_TRUE(read_file(dt) == data.substr(0, 3000)) << "the partial is not the file's first 3000 bytes";
    s.msgs.clear();
    ASSERT_EQ(handle(M_FILE, "full.bin 10000 1600000000 0"), 1);
    ASSERT_EQ(queued(M_GET).size(), 1u);
    EXPECT_EQ(queued(M_GET)[0], "full.bin 10000 1600000000 3000");
}

TEST_F(ReceivingOnAFullDisk, APacketThatCannotBeWrittenLeavesNoPartialBehind)
{
    std::string data = pattern(9000);
    ASSERT_EQ(handle(M_FILE, "0badf00d.pkt 9000 1600000000 0"), 1);
    {
        file_size_limit limit(4096);
        EXPECT_EQ(deliver(data_frames(data, 4096)), READ_DRAIN);
    }
    EXPECT_TRUE(queued(M_GOT).empty());
    close_partial(&s);
    EXPECT_TRUE(fs::is_empty(at("temp-inbound"))) << "the sender keeps the packet and sends it whole again";
    EXPECT_TRUE(fs::is_empty(at("inbound")));
}

}  // namespace
