// The codec seams: the link codec every link byte passes once each way,
// and the table of data codecs a file's method is looked up in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "protocol/codec/data_codec.h"
#include "protocol/codec/link_codec.h"
#include "protocol/session/frames.h"
#include "protocol/session/link_io.h"
#include "protocol/session/reader.h"
#include "tests/support/command_frame.h"

namespace mavex::protocol {
namespace {

using test_support::command_frame;

// A test row: flips bits, so that a byte that misses the codec or passes it
// twice shows; counts the bytes each way.
size_t encoded = 0, decoded = 0;
void flip(char* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) bytes[i] = char(bytes[i] ^ 0x5a);
}
void flip_out(link_state*, char* bytes, size_t n)
{
    flip(bytes, n);
    encoded += n;
}
void flip_in(link_state*, char* bytes, size_t n)
{
    flip(bytes, n);
    decoded += n;
}
const link_codec flipping = {"flip", nullptr, flip_out, flip_in};

std::string flipped(std::string bytes)
{
    flip(bytes.data(), bytes.size());
    return bytes;
}

class LinkCodec : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours_ = fds[0];
        theirs_ = fds[1];
        link_nonblocking(ours_);
        link_nonblocking(theirs_);
        s_.in_handle = s_.out_handle = ours_;
        s_.config = &config_;
        s_.obuf.reset(new char[BINKP_BUF_SIZE]);
        s_.ibuf.reset(new char[BINKP_BUF_SIZE]);
        s_.link = link_coder(&flipping);
        encoded = decoded = 0;
    }
    void TearDown() override
    {
        close(ours_);
        close(theirs_);
    }
    std::string read_theirs()
    {
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = read(theirs_, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
        return got;
    }

    int ours_ = -1, theirs_ = -1;
    core::config_record config_;
    session_state s_;
};

TEST(CodecTables, RowsAreFoundByNameOrMethodAndMissingOnesAreNull)
{
    EXPECT_EQ(find_link_codec("plain"), &plain_link_codec);
    EXPECT_EQ(find_link_codec("flip"), nullptr);
    ASSERT_NE(find_data_codec(COMP_NONE), nullptr);
    EXPECT_STREQ(find_data_codec(COMP_NONE)->name, "none");
    ASSERT_NE(find_data_codec(COMP_GZ), nullptr);
    EXPECT_STREQ(find_data_codec(COMP_GZ)->name, "GZ");
    EXPECT_EQ(find_data_codec(COMP_GZ + 1), nullptr);  // a method this build cannot unpack
    EXPECT_EQ(session_state{}.link.row, &plain_link_codec);
}

TEST(CodecTables, AnUnknownMethodStartsNoCodingAndFreesTheStreamThatRan)
{
    session_state s;
    ASSERT_EQ(start_send_coding(&s, COMP_GZ, 0), 0);
    EXPECT_EQ(s.send_coding.method(), COMP_GZ);
    EXPECT_NE(s.send_coding.state, nullptr);
    EXPECT_EQ(start_send_coding(&s, COMP_GZ + 1, 0), -1);
    EXPECT_FALSE(s.send_coding.packs());
    EXPECT_EQ(s.send_coding.method(), COMP_NONE);
    EXPECT_EQ(s.send_coding.state, nullptr);
}

TEST_F(LinkCodec, EveryOutgoingByteIsEncodedExactlyOnce)
{
    msg_put(&s_, M_NUL, "SYS ours", nullptr);
    msg_put(&s_, M_EOB, nullptr, nullptr);
    for (int i = 0; i < 10 && (!s_.msgs.empty() || s_.olen > 0); ++i) ASSERT_NE(send_pump(&s_), 0);
    const std::string plain = command_frame(M_NUL, "SYS ours") + command_frame(M_EOB, "");
    EXPECT_EQ(read_theirs(), flipped(plain));
    EXPECT_EQ(encoded, plain.size());
}

TEST_F(LinkCodec, IncomingBytesAreDecodedOnArrivalBeforeFramesAreCut)
{
    // The remote's next batch arrives with its M_EOB: it is read ahead.
    const std::string wire =
        command_frame(M_NUL, "SYS theirs") + command_frame(M_EOB, "") + command_frame(M_NUL, "LOC later");
    ASSERT_EQ(write(theirs_, flipped(wire).data(), wire.size()), ssize_t(wire.size()));
    ASSERT_EQ(read_step(&s_), READ_GO_ON);
    EXPECT_STREQ(s_.remote_sysname, "theirs");
    EXPECT_TRUE(s_.eob_rcvd());
    EXPECT_TRUE(read_pending(&s_));
    EXPECT_EQ(decoded, wire.size());
    // A codec switched now does not touch the bytes read ahead: they passed
    // the one in force when they arrived.
    s_.link = link_coder(&plain_link_codec);
    ASSERT_EQ(read_step(&s_), READ_GO_ON);
    EXPECT_STREQ(s_.remote_location, "later");
    EXPECT_EQ(decoded, wire.size());
}

}  // namespace
}  // namespace mavex::protocol
