// The data step of the output: where data frames may go out many to a
// write, one step frames the whole batch, its data read in one call, so a
// batch costs one read of the file and one write; where each frame waits for
// its own turn (a rate limit, the first frame after an offer) a step frames
// one. The bytes stay those of one frame per step.
#include <gtest/gtest.h>

#include "protocol/transfer/data_blocks.h"
#include "protocol/transfer/sending.h"
#include "tests/protocol/transfer_fixture.h"

using namespace mavex;
using namespace mavex::protocol;
using mavex::testing::data_frames;
using mavex::testing::pattern;
using mavex::testing::write_file;

namespace {

constexpr size_t frame = 4096 + 2;

struct DataStep : mavex::testing::QueuedFileFixture {
    // Queues a file, runs the selection until it is announced and writes
    // the offer.
    void start(size_t size, const std::string& name = "step.bin")
    {
        QueuedFileFixture::start(size, name);
        pump(2);
        bytes();
    }

    // One data step on an empty output buffer: the frames it queued, none
    // of them written yet.
    std::string step()
    {
        EXPECT_EQ(s.olen, 0);
        EXPECT_EQ(send_pump(&s), 1);
        EXPECT_TRUE(s.dbuf && s.optr == s.dbuf.get());
        return s.optr ? std::string(s.optr, size_t(s.olen)) : std::string();
    }

    // Writes what is queued.
    std::string write_out()
    {
        EXPECT_EQ(send_pump(&s), 1);
        EXPECT_EQ(s.olen, 0);
        return bytes();
    }
};

TEST_F(DataStep, AfterTheFirstFrameOneStepFramesAWholeBatch)
{
    start(300000);
    std::string first = step();
    EXPECT_EQ(first, data_frames(data.substr(0, 4096))) << "the first frame after the offer goes alone";
    EXPECT_EQ(write_out(), first);
    std::string batch = step();
    EXPECT_GE(batch.size(), size_t(SEND_BATCH));
    EXPECT_LE(batch.size(), size_t(DBUF_SIZE));
    EXPECT_EQ(batch.size() % frame, 0u);
    EXPECT_EQ(batch, data_frames(data.substr(4096, batch.size() / frame * 4096)));
    EXPECT_EQ(s.out.pos, int64_t(4096 + batch.size() / frame * 4096));
    // Written in one go, and the rest follows as one frame per step would.
    EXPECT_EQ(write_out(), batch);
    pump();
    std::string wire = first + batch + bytes();
    EXPECT_TRUE(wire == data_frames(data)) << "wire of " << wire.size() << " bytes";
}

TEST_F(DataStep, ABatchEndsWithTheFileAndTheFileAwaitsItsAnswer)
{
    start(3 * 4096 + 100);
    std::string first = step();
    write_out();
    std::string rest = step();
    EXPECT_EQ(rest, data_frames(data.substr(4096)));
    EXPECT_FALSE(s.out.fp);
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent.front().pos, int64_t(data.size()));
    EXPECT_EQ(first + write_out(), data_frames(data));
}

TEST_F(DataStep, OneFramePerStepUnderARateLimitAndFirstAfterAReoffer)
{
    const struct {
        const char* name;
        bool limited;  // a rate limit in force
        bool reoffer;  // the remote asked for the file again from an offset
    } cases[] = {{"under a rate limit", true, false}, {"after an M_GET", false, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.sent.clear();
        s.msgs.clear();
        s.send_limit.limit = 0;
        start(400000, "step-" + std::to_string(++n) + ".bin");
        step();
        write_out();
        int64_t at = s.out.pos;
        if (c.limited) {
            // A limit far above what the test moves: no step has to wait.
            s.send_limit.limit = 1u << 30;
        }
        if (c.reoffer) {
            step();
            write_out();
            at = 70001;
            ASSERT_EQ(handle(M_GET, offer + " " + std::to_string(at)), 1);
            pump(2);  // the new offer is out
            bytes();
        }
        EXPECT_EQ(step(), data_frames(data.substr(size_t(at), 4096)));
        write_out();
        at += 4096;
        std::string next = step();
        if (c.limited)
            EXPECT_EQ(next, data_frames(data.substr(size_t(at), 4096)));
        else
            EXPECT_EQ(next.size(), 16 * frame) << "after the re-offer's first frame a batch";
        write_out();
        // The file is left unfinished; the next case starts another.
        s.out.fp.reset();
        transfer_clear(s.out);
    }
}

}  // namespace
