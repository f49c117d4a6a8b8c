// Data frames in batches, both ways. The sender puts many whole frames in
// one write, yet its bytes are those of one frame per step, whenever a
// command comes in; the receiver writes whole frames straight from the
// read-ahead buffer, and a full disk still leaves whole blocks only. The
// read-ahead and batch buffers of an ended session are kept for the next.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "protocol/session/reader.h"
#include "protocol/transfer/data_blocks.h"
#include "protocol/transfer/receive.h"
#include "protocol/transfer/sending.h"
#include "tests/protocol/transfer_fixture.h"
#include "tests/support/command_frame.h"

using namespace mavex;
using namespace mavex::protocol;
using mavex::test_support::command_frame;
using mavex::testing::data_frames;
using mavex::testing::file_size_limit;
using mavex::testing::pattern;
using mavex::testing::read_file;
using mavex::testing::write_file;
namespace fs = std::filesystem;

namespace {

struct SendingInBatches : mavex::testing::QueuedFileFixture {
    void start(size_t size, const std::string& name = "batch.bin") { QueuedFileFixture::start(size, name); }
};

// What a sender of one frame per step writes: the offer, the file's blocks
// up to `framed`, then after the remote's command `cmd` its answer and data.
std::string frame_at_a_time(const std::string& offer, const std::string& data, int64_t framed, int cmd,
                            int64_t get_at)
{
    std::string out = command_frame(M_FILE, offer + " 0");
    if (framed > 0) out += data_frames(data.substr(0, size_t(framed)));
    if (cmd == M_GET) {
        out += command_frame(M_FILE, offer + " " + std::to_string(get_at));
        out += data_frames(data.substr(size_t(get_at)));
    }
    return out;
}

TEST_F(SendingInBatches, OneWriteCarriesManyWholeFramesEachWithinTheBlockSize)
{
    start(300000);
    pump(2);  // the M_FILE is out
    bytes();
    ASSERT_EQ(send_pump(&s), 1);  // the first data frame after the offer
    ASSERT_EQ(send_pump(&s), 1);  // goes alone
    std::string first = bytes();
    EXPECT_EQ(first, data_frames(data.substr(0, 4096)));
    ASSERT_EQ(send_pump(&s), 1);  // the next data frame
    ASSERT_EQ(send_pump(&s), 1);  // grown into a batch and written in one go
    std::string one_write = bytes();
    EXPECT_GE(one_write.size(), size_t(SEND_BATCH));
    EXPECT_LE(one_write.size(), size_t(DBUF_SIZE));
    EXPECT_EQ(one_write, data_frames(data.substr(4096, (one_write.size() / 4098) * 4096)))
        << "not whole frames of at most 4096 bytes";
    pump();
    EXPECT_EQ(first + one_write + bytes(), data_frames(data));
}

TEST_F(SendingInBatches, TheBytesAreThoseOfOneFramePerStepWithACommandInTheMiddle)
{
    // The remote's command arrives at a step boundary with nothing pending
    // or with a fresh data frame pending; batched, or one frame per step as
    // under a rate limit.
    const struct {
        int cmd;
        const char* name;
    } commands[] = {{M_GET, "M_GET"}, {M_GOT, "M_GOT"}, {M_SKIP, "M_SKIP"}};
    int n = 0;
    for (const auto& c : commands)
        for (bool pending : {false, true})
            for (bool limited : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (pending ? " with a frame pending" : " between writes") +
                             (limited ? ", one frame per step" : ", batched"));
                s.sent.clear();
                s.msgs.clear();
                bytes();
                s.send_limit.limit = limited ? 1u << 30 : 0;
                start(400000, "batch-" + std::to_string(++n) + ".bin");
                std::string wire;
                // Run until well into the file, stopping where asked.
                while (s.out.pos < 150000 || (s.optr != nullptr) != pending) {
                    ASSERT_EQ(send_pump(&s), 1);
                    wire += bytes();
                }
                int64_t framed = s.out.pos;
                int64_t get_at = 70001;
                std::string text = offer;
                if (c.cmd == M_GET) text += " " + std::to_string(get_at);
                ASSERT_EQ(handle(c.cmd, text), 1);
                pump();
                wire += bytes();
                EXPECT_TRUE(wire == frame_at_a_time(offer, data, framed, c.cmd, get_at))
                    << "wire of " << wire.size() << " bytes differs from the frame-at-a-time sender's";
            }
}

// Whether every page lying wholly in [p, p + bytes) is still mapped.
bool still_mapped(const char* p, size_t bytes)
{
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t to = reinterpret_cast<uintptr_t>(p) + bytes;
    std::vector<unsigned char> resident((to - from) / page + 1);
    return from + page <= to && mincore(reinterpret_cast<void*>(from), to - from, resident.data()) == 0;
}

TEST_F(SendingInBatches, TheReadAheadAndTheBatchBufferOfAnEndedSessionAreKeptForTheNextOne)
{
    // Unmapping a session's buffers at its end made every processor running
    // one of the daemon's threads drop its address cache; with thousands of
    // sessions at once that cost 10 to 20% of the daemon's processor time.
    start(300000);
    pump();
    ASSERT_EQ(handle(M_FILE, "in.bin 40000 1600000000 0"), 1);
    ASSERT_EQ(deliver(data_frames(pattern(40000))), READ_GO_ON);
    const struct {
        const char* name;
        const char* at;
        size_t size;
    } buffers[] = {{"read-ahead", s.rbuf.get(), RBUF_SIZE}, {"batch", s.dbuf.get(), DBUF_SIZE}};
    s.rbuf.reset();
    s.dbuf.reset();
    for (const auto& b : buffers) {
        ASSERT_NE(b.at, nullptr) << b.name;
        EXPECT_TRUE(still_mapped(b.at, b.size)) << "the " << b.name << " buffer was unmapped";
    }
    // The next session takes them again, pages and all.
    const core::page_buffer next_rbuf(read_ahead_pages), next_dbuf(batch_pages);
    EXPECT_EQ(next_rbuf.get(), buffers[0].at);
    EXPECT_EQ(next_dbuf.get(), buffers[1].at);
}

struct ReceivingInBatches : mavex::testing::TransferFixture {};

TEST_F(ReceivingInBatches, WholeFramesReadTogetherAreWrittenWithoutPassingTheFrameBuffer)
{
    std::string data = pattern(40000);
    ASSERT_EQ(handle(M_FILE, "whole.bin 40000 1600000000 0"), 1);
    memset(s.ibuf.get(), 'Z', 64);
    EXPECT_EQ(deliver(data_frames(data, 4096)), READ_GO_ON);
    EXPECT_EQ(read_file(at("inbound/whole.bin")), data);
    ASSERT_EQ(queued(M_GOT).size(), 1u);
    EXPECT_EQ(std::string(s.ibuf.get(), 64), std::string(64, 'Z'))
        << "whole frames were copied to the frame buffer";
}

TEST_F(ReceivingInBatches, FramesCutAcrossReadsOfAnySizeMakeTheSameFile)
{
    std::string data = pattern(150001);
    // Frames of several sizes, the wire cut in pieces unrelated to them.
    std::string wire;
    const size_t sizes[] = {4096, 1, 32767, 128, 0, 9000};
    for (size_t i = 0, k = 0; i < data.size(); i += sizes[k % 6] ? sizes[k % 6] : 0, ++k) {
        std::string piece = data.substr(i, sizes[k % 6]);
        wire += char((piece.size() >> 8) & 0x7f);
        wire += char(piece.size() & 0xff);
        wire += piece;
    }
    for (size_t cut : {size_t(1), size_t(777), size_t(4099), size_t(70000)}) {
        SCOPED_TRACE("pieces of " + std::to_string(cut));
        fs::remove_all(at("inbound"));
        fs::create_directories(at("inbound"));
        s.msgs.clear();
        ASSERT_EQ(handle(M_FILE, "cut.bin 150001 1600000000 0"), 1);
        read_result r = READ_GO_ON;
        for (size_t i = 0; i < wire.size() && r == READ_GO_ON; i += cut) {
            std::string piece = wire.substr(i, cut);
            ASSERT_EQ(write(theirs, piece.data(), piece.size()), ssize_t(piece.size()));
            r = read_step(&s);
        }
        EXPECT_EQ(r, READ_GO_ON);
        EXPECT_TRUE(read_file(at("inbound/cut.bin")) == data);
        EXPECT_EQ(queued(M_GOT).size(), 1u);
    }
}

TEST_F(ReceivingInBatches, AFullDiskInTheMiddleOfABatchLeavesWholeBlocksOnly)
{
    // Blocks of 1000 read in one go; the limit falls inside a block, on a
    // block's end, and inside the first block.
    const struct {
        rlim_t limit;
        int64_t kept;
    } cases[] = {{5500, 5000}, {5000, 5000}, {999, 0}};
    std::string data = pattern(20000);
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        fs::remove_all(at("temp-inbound"));
        fs::create_directories(at("temp-inbound"));
        s.msgs.clear();
        lines.clear();
        transfer_clear(s.in);
        ASSERT_EQ(handle(M_FILE, "full.bin 20000 1600000000 0"), 1);
        read_result r;
        {
            file_size_limit limit(c.limit);
            r = deliver(data_frames(data, 1000));
        }
        EXPECT_EQ(r, READ_DRAIN);
        EXPECT_TRUE(logged("write error: " + std::string(strerror(EFBIG))));
        EXPECT_TRUE(queued(M_GOT).empty());
        EXPECT_EQ(s.in.pos, c.kept);
        std::string dt = data_file();
        ASSERT_FALSE(dt.empty());
        EXPECT_EQ(fs::file_size(dt), uint64_t(c.kept));
        EXPECT_TRUE(read_file(dt) == data.substr(0, size_t(c.kept)));
        s.in.fp.reset();
    }
}

}  // namespace
