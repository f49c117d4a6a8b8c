// Command frames, the queue and the output step; the frame reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "protocol/session/frames.h"
#include "protocol/session/link_io.h"
#include "protocol/session/reader.h"
#include "tests/support/command_frame.h"

using namespace mavex;
using namespace mavex::protocol;
using mavex::test_support::command_frame;

namespace {

// A connected Unix stream socket pair: the session reads and writes on `ours`, which is
// non-blocking, and the test plays the remote on `theirs`. Both ends are closed on destruction, so
// a test that closes `theirs` itself sets it to -1, and close(-1) then only fails with EBADF.
struct link_pair {
    int ours = -1, theirs = -1;
    link_pair()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
        link_nonblocking(ours);
    }
    ~link_pair()
    {
        close(ours);
        close(theirs);
    }
    std::string read_all()
    {
        std::string got;
        char buf[65536];
        // `theirs` is made non-blocking only here, so the loop below stops with EAGAIN once the
        // bytes already in the socket are drained instead of waiting for more; a closed peer ends
        // it with 0.
        link_nonblocking(theirs);
        for (ssize_t n; (n = read(theirs, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
        return got;
    }
};

// Each test gets a session whose input and output both use the socket end `ours`, with its own
// buffers and a log that is captured into `lines`.
struct SessionFixture : ::testing::Test {
    link_pair link;
    core::config_record config;
    session_state s;
    std::vector<std::string> lines;

    void SetUp() override
    {
        // Ignoring SIGPIPE turns a write to a closed peer into an error return that send_pump can
        // report, rather than a signal that ends the test process.
        signal(SIGPIPE, SIG_IGN);
        s.in_handle = s.out_handle = link.ours;
        s.config = &config;
        // send_pump packs frames into obuf and read_step assembles frames in ibuf, so both buffers
        // must exist before either is called.
        s.obuf.reset(new char[BINKP_BUF_SIZE]);
        s.ibuf.reset(new char[BINKP_BUF_SIZE]);
        // Every log line is kept, and logged() searches them by substring, so a test can match
        // part of a line.
        core::log_capture([this](int, const std::string& text) { lines.push_back(text); });
    }
    // The capture is removed so the callback, which holds `this`, is not called after the fixture
    // is gone.
    void TearDown() override { core::log_capture(nullptr); }

    bool logged(const std::string& text) const
    {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Runs send_pump until nothing is queued or pending.
    void flush()
    {
        // The limit of 100 turns keeps a pump that never empties from hanging the test, and a zero
        // return, which means the session ends, fails the test at once.
        for (int i = 0; i < 100 && (!s.msgs.empty() || s.olen > 0); ++i) ASSERT_NE(send_pump(&s), 0);
    }
};

using Frames = SessionFixture;

// A binkp frame starts with a two-byte header: the high bit marks a command and the other 15 bits
// give the body size. Here the size is 1, and the body is only the M_EOB command byte. The batch
// counter counts that frame.
TEST_F(Frames, EobWithoutTextIsTheThreeByteFrame)
{
    ASSERT_EQ(msg_put(&s, M_EOB, nullptr, nullptr), 1);
    flush();
    EXPECT_EQ(link.read_all(), std::string("\x80\x01\x05", 3));
    EXPECT_EQ(s.msgs_in_batch, 1);
}

// msg_put joins its two texts into the single argument of one frame.
TEST_F(Frames, TwoTextsAreJoinedIntoOneArgument)
{
    msg_put(&s, M_NUL, "OPT ", "CRAM-MD5-00");
    flush();
    EXPECT_EQ(link.read_all(), command_frame(M_NUL, "OPT CRAM-MD5-00"));
}

// msg_putf keeps 339 of the 500 formatted characters.
TEST_F(Frames, FormattedTextIsCutTo339Characters)
{
    std::string long_text(500, 'x');
    msg_putf(&s, M_NUL, "%s", long_text.c_str());
    flush();
    EXPECT_EQ(link.read_all(), command_frame(M_NUL, std::string(339, 'x')));
}

// The line is checked without a flush because the send line is logged as soon as the message is
// queued.
TEST_F(Frames, PasswordsAreMaskedInTheSendLine)
{
    msg_put(&s, M_PWD, "CRAM-MD5-0123456789abcdef0123456789abcdef", nullptr);
    EXPECT_TRUE(logged("send message PWD ********"));
    for (const auto& l : lines) EXPECT_EQ(l.find("0123456789abcdef"), std::string::npos) << l;
}

// Five frames of 10003 bytes (header, command byte, 10000 characters) cannot go in one write.
// Whenever olen is 0, the next send_pump call is counted as a pack, and it must leave no more than
// BINKP_MAX_BLOCK bytes pending. The calls after it write those bytes, and read_all drains the
// peer so the writes never stall. The frames must arrive whole and in queue order across exactly
// two packs.
TEST_F(Frames, QueuesLongerThanOneWriteGoOutInOrderInSeveralPackedWrites)
{
    std::string text(10000, 'a');
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        text[0] = char('0' + i);
        msg_put(&s, M_NUL, text.c_str(), nullptr);
        expected += command_frame(M_NUL, text);
    }
    int packs = 0;
    std::string got;
    while (!s.msgs.empty() || s.olen > 0) {
        if (s.olen == 0) {
            ++packs;
            ASSERT_EQ(send_pump(&s), 1);
            EXPECT_LE(s.olen, BINKP_MAX_BLOCK);
        }
        ASSERT_NE(send_pump(&s), 0);
        got += link.read_all();
    }
    EXPECT_EQ(packs, 2);
    EXPECT_EQ(got, expected);
}

// 32766 characters plus the command byte give a body of 32767, the largest size that fits in the
// 15-bit field. The EOB queued behind it must still follow, within 50 turns.
TEST_F(Frames, ALongestBodyStillGoesOutAndNothingQueuedBehindItStalls)
{
    std::string longest(32766, 'z');  // body 32767 with the command byte
    msg_put(&s, M_NUL, longest.c_str(), nullptr);
    msg_put(&s, M_EOB, nullptr, nullptr);
    std::string got;
    for (int i = 0; i < 50 && (!s.msgs.empty() || s.olen > 0); ++i) {
        ASSERT_NE(send_pump(&s), 0);
        got += link.read_all();
    }
    EXPECT_EQ(got, command_frame(M_NUL, longest) + std::string("\x80\x01\x05", 3));
}

// One character more than in the test above gives a body of 32768, which does not fit the size
// field, so send_pump returns 0 and logs the size.
TEST_F(Frames, ABodyOverTheFrameLimitEndsTheSession)
{
    std::string too_long(32767, 'z');
    msg_put(&s, M_NUL, too_long.c_str(), nullptr);
    EXPECT_EQ(send_pump(&s), 0);
    EXPECT_TRUE(logged("size of msg we want to send is too big (32768)"));
}

// Nobody reads `theirs` and the send buffer is set to 64 KiB, so 2000 frames of 303 bytes (about
// 606000 bytes) cannot all be taken. At some turn send_pump returns 2, and the loop stops there
// with bytes still counted in olen.
TEST_F(Frames, APeerThatTakesNothingLeavesTheBytesPending)
{
    int size = 1 << 16;
    setsockopt(link.ours, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::string text(300, 'q');
    for (int i = 0; i < 2000; ++i) msg_put(&s, M_NUL, text.c_str(), nullptr);
    int rc = 1;
    for (int i = 0; i < 10000 && rc != 2; ++i) rc = send_pump(&s);
    ASSERT_EQ(rc, 2);
    EXPECT_GT(s.olen, 0);
    EXPECT_TRUE(logged("data transfer would block") || logged("partially sent"));
}

// With the peer closed, the write fails. Up to five turns are allowed while send_pump keeps
// returning 1, and then the session must end with io_error set.
TEST_F(Frames, WriteErrorsEndTheSessionWithIoError)
{
    msg_put(&s, M_EOB, nullptr, nullptr);
    close(link.theirs);
    // Setting -1 keeps the destructor from closing a descriptor number that may have been reused
    // by then.
    link.theirs = -1;
    int rc = 1;
    for (int i = 0; i < 5 && rc == 1; ++i) rc = send_pump(&s);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(s.io_error, 1);
}

using Reader = SessionFixture;

// Feeds bytes to the reader as the transport hands them over.
read_result feed(Reader* t, const std::string& bytes, size_t piece)
{
    // Writes the stream in pieces of `piece` bytes. After each piece, read_step runs up to 64
    // times while it returns READ_GO_ON, so all that has arrived is consumed before more is
    // written. The loop stops as soon as the reader returns anything else, and that result is
    // returned.
    read_result r = READ_GO_ON;
    for (size_t i = 0; i < bytes.size() && r == READ_GO_ON; i += piece) {
        std::string chunk = bytes.substr(i, piece);
        EXPECT_EQ(write(t->link.theirs, chunk.data(), chunk.size()), ssize_t(chunk.size()));
        for (int turns = 0; turns < 64 && r == READ_GO_ON; ++turns) r = read_step(&t->s);
    }
    return r;
}

// The stream mixes three known frames, a command frame of length zero (header 0x80 0x00) and a
// command numbered 11. It is cut into pieces of 1, 2, 3 and 7 bytes and also given whole, so
// headers and bodies are split at every position the pieces allow.
TEST_F(Reader, FramesSplitOrMergedAnyWayAreReassembled)
{
    std::string stream = command_frame(M_NUL, "SYS split node") + command_frame(M_NUL, "VER x binkp/1.0") +
                         std::string("\x80\x00", 2) + command_frame(11, "future") +
                         command_frame(M_NUL, "LOC far away");
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), stream.size()}) {
        session_state& s = this->s;
        // The same session reads every round, so the fields under test and the log are reset
        // first; otherwise a value from an earlier round would pass the checks.
        s.remote_sysname[0] = s.remote_location[0] = '\0';
        s.remote_major = 0;
        s.msgs_in_batch = 0;
        lines.clear();
        EXPECT_EQ(feed(this, stream, piece), READ_GO_ON) << piece;
        EXPECT_STREQ(s.remote_sysname, "split node") << piece;
        EXPECT_STREQ(s.remote_location, "far away") << piece;
        EXPECT_EQ(s.remote_major, 1) << piece;
        EXPECT_EQ(s.msgs_in_batch, 5) << "zero-length and unknown commands count too; piece " << piece;
        EXPECT_TRUE(logged("zero length command from remote (must be at least 1)"));
        EXPECT_TRUE(logged("unknown msg type from remote: 11"));
    }
}

TEST_F(Reader, ATrailingNulIsNotPartOfTheArgument)
{
    // The text is 13 bytes long, counting the NUL at its end.
    feed(this, command_frame(M_NUL, std::string("SYS with nul\0", 13)), 100);
    EXPECT_STREQ(s.remote_sysname, "with nul");
}

TEST_F(Reader, DataFramesWithNoFileBeingReceivedAreDropped)
{
    s.state = NONSECURE;  // logged in: before that a data frame ends the session
    // A header with the high bit clear marks a data frame, here of 3 bytes. The SYS frame after it
    // shows that reading goes on.
    EXPECT_EQ(feed(this,
                   std::string("\x00\x03"
                               "abc",
                               5) +
                       command_frame(M_NUL, "SYS after"),
                   100),
              READ_GO_ON);
    EXPECT_TRUE(logged("ignoring data block (3 byte(s))"));
    EXPECT_STREQ(s.remote_sysname, "after");
}

TEST_F(Reader, ARemoteClosingInTheMiddleOfAFrameEndsTheSession)
{
    // The first 4 bytes are the two-byte header, the command byte and one character of text. The
    // close then gives the reader EOF in the middle of the frame.
    std::string half = command_frame(M_NUL, "SYS cut").substr(0, 4);
    ASSERT_EQ(write(link.theirs, half.data(), half.size()), 4);
    close(link.theirs);
    link.theirs = -1;
    read_result r = READ_GO_ON;
    for (int i = 0; i < 5 && r == READ_GO_ON; ++i) r = read_step(&s);
    EXPECT_EQ(r, READ_END);
    EXPECT_EQ(s.io_error, 1);
    EXPECT_TRUE(logged("recv: connection closed by foreign host"));
}

// The M_ERR handler returns 0, and read_step passes that on as READ_DRAIN rather than READ_GO_ON.
TEST_F(Reader, AHandlerThatSaysStopSendsTheSessionToTheDrain)
{
    EXPECT_EQ(feed(this, command_frame(M_ERR, "go away"), 100), READ_DRAIN);
    EXPECT_TRUE(logged("rerror: go away"));
}

TEST_F(Reader, ReceivedPasswordsAreMaskedInTheLog)
{
    // With no called node the session is the answering side. adr_seen is set so that M_PWD is
    // taken after the address exchange.
    s.called_node = nullptr;
    s.adr_seen = 1;
    s.state = SECURE;  // a second M_PWD: only a warning
    feed(this, command_frame(M_PWD, "my-secret"), 100);
    EXPECT_TRUE(logged("rcvd msg PWD ********"));
    for (const auto& l : lines) EXPECT_EQ(l.find("my-secret"), std::string::npos) << l;
}

}  // namespace
