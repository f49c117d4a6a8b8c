// The CRYPT link codec: key stream known answers, the key set-up of the two
// sides, and the switch of a session's link at the exact byte.
#include "protocol/codec/link_crypt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/xalloc.h"
#include "protocol/session/frames.h"
#include "protocol/session/link_io.h"
#include "protocol/session/reader.h"
#include "protocol/session/session_state.h"
#include "tests/support/command_frame.h"
#include "tests/support/hex_text.h"

namespace mavex::protocol {
namespace {

using test_support::command_frame;
using test_support::hex;

std::string enciphered(crypt_keys keys, std::string bytes)
{
    crypt_encrypt(bytes.data(), bytes.size(), keys);
    return bytes;
}

crypt_keys keyed(const char* text)
{
    crypt_keys k;
    crypt_init_keys(k, text);
    return k;
}

// The figures were checked against a second implementation of the cipher
// (the zip archive decrypter of the Python library).
TEST(CryptKeys, KnownTriplesAndKeyStreams)
{
    struct row {
        const char* text;
        uint32_t k0, k1, k2;
        const char* first8;  // bytes 0..7 enciphered
    };
    const row rows[] = {
        {"", 0x12345678, 0x23456789, 0x34567890, "ab1b61579be24709"},
        {"-", 0x1b13912d, 0x6784de8f, 0x23ed31c7, "96bca22fff18c2cb"},
        {"secret", 0xdda9e469, 0x96212999, 0xf9fc9651, "c888c2bf0de3a403"},
        {"transfer-pw", 0xcd944f8a, 0x4199a735, 0xe14958e3, "80ad622e62120b93"},
    };
    std::string counting;
    for (int i = 0; i < 8; ++i) counting += char(i);
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        crypt_keys k = keyed(r.text);
        EXPECT_EQ(k.k[0], r.k0);
        EXPECT_EQ(k.k[1], r.k1);
        EXPECT_EQ(k.k[2], r.k2);
        EXPECT_EQ(hex(enciphered(k, counting)), r.first8);
    }
    EXPECT_EQ(hex(enciphered(keyed("secret"), "abc")), "a9f188");
}

TEST(CryptKeys, DecipherUndoesEncipherInPiecesOfAnySize)
{
    std::string plain;
    for (int i = 0; i < 70000; ++i) plain += char(i * 7 + (i >> 8));
    std::string wire = enciphered(keyed("pw"), plain);
    ASSERT_NE(wire, plain);
    crypt_keys in = keyed("pw");
    // Pieces of 1, 2, 3 ... bytes: the triple carries the stream on.
    for (size_t at = 0, step = 1; at < wire.size(); at += step, ++step)
        crypt_decrypt(wire.data() + at, std::min(step, wire.size() - at), in);
    EXPECT_EQ(wire, plain);
    std::string abc = enciphered(keyed("any text"), "abc");
    crypt_keys again = keyed("any text");
    crypt_decrypt(abc.data(), abc.size(), again);
    EXPECT_EQ(abc, "abc");
}

class CryptSwitch : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours_ = fds[0];
        theirs_ = fds[1];
        link_nonblocking(ours_);
        s_.in_handle = s_.out_handle = ours_;
        s_.config = &config_;
        s_.obuf.reset(new char[BINKP_BUF_SIZE]);
        s_.ibuf.reset(new char[BINKP_BUF_SIZE]);
    }
    void TearDown() override
    {
        close(ours_);
        close(theirs_);
    }
    std::string pump_out()
    {
        for (int i = 0; i < 20 && (!s_.msgs.empty() || s_.olen > 0); ++i) EXPECT_NE(send_pump(&s_), 0);
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = recv(theirs_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, size_t(n));
        return got;
    }

    int ours_ = -1, theirs_ = -1;
    core::config_record config_;
    core::ftn_node called_;
    session_state s_;
};

TEST_F(CryptSwitch, TheTwoSidesKeysMirrorEachOther)
{
    session_state caller, answerer;
    caller.called_node = &called_;
    start_crypt(&caller, "shared");
    start_crypt(&answerer, "shared");
    ASSERT_EQ(caller.link.row, &crypt_link_codec);
    ASSERT_EQ(answerer.link.row, &crypt_link_codec);
    const auto& ours = static_cast<const crypt_state&>(*caller.link.state);
    const auto& theirs = static_cast<const crypt_state&>(*answerer.link.state);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ours.out.k[i], theirs.in.k[i]);
        EXPECT_EQ(ours.in.k[i], theirs.out.k[i]);
    }
    EXPECT_EQ(ours.out.k[0], keyed("shared").k[0]);
    EXPECT_NE(ours.out.k[0], ours.in.k[0]);
    EXPECT_EQ(caller.crypt, CRYPT_ACTIVE);
    EXPECT_EQ(find_link_codec("crypt"), &crypt_link_codec);
}

TEST_F(CryptSwitch, FramesQueuedBeforeTheSwitchLeaveInClearTheRestEnciphered)
{
    // The answerer's reply and M_OK are queued, then the cipher starts.
    msg_put(&s_, M_NUL, "OPT EXTCMD CRYPT", nullptr);
    msg_put(&s_, M_OK, "secure", nullptr);
    start_crypt(&s_, "pw");
    msg_put(&s_, M_NUL, "after", nullptr);
    const std::string clear = command_frame(M_NUL, "OPT EXTCMD CRYPT") + command_frame(M_OK, "secure");
    crypt_keys out;
    crypt_init_keys(out, "-");
    for (char c : std::string("pw")) crypt_update_keys(out, static_cast<unsigned char>(c));
    EXPECT_EQ(pump_out(), clear + enciphered(out, command_frame(M_NUL, "after")));
    // A later frame continues the same key stream.
    msg_put(&s_, M_EOB, nullptr, nullptr);
    std::string both = enciphered(out, command_frame(M_NUL, "after") + command_frame(M_EOB, ""));
    EXPECT_EQ(hex(pump_out()), hex(both.substr(command_frame(M_NUL, "after").size())));
}

TEST_F(CryptSwitch, BytesReadAheadOfTheSwitchingFrameAreDeciphered)
{
    // A caller reads the answerer's M_OK and, in the same read, the first
    // enciphered frames behind it.
    s_.called_node = &called_;
    std::string later = command_frame(M_NUL, "SYS theirs") + command_frame(M_NUL, "LOC far");
    crypt_keys answerer_out;
    crypt_init_keys(answerer_out, "-");
    for (char c : std::string("pw")) crypt_update_keys(answerer_out, static_cast<unsigned char>(c));
    const std::string bytes = command_frame(M_NUL, "ZYZ clear") + enciphered(answerer_out, later);
    ASSERT_EQ(write(theirs_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    // The first frame is taken in clear; the switch comes right after it,
    // as a handler would make it, with the rest already read.
    s_.rbuf = core::page_buffer(read_ahead_pages);
    ssize_t n = read(ours_, s_.rbuf.get(), RBUF_SIZE);
    ASSERT_EQ(n, ssize_t(bytes.size()));
    s_.rlen = int(n);
    s_.rpos = int(command_frame(M_NUL, "ZYZ clear").size());
    start_crypt(&s_, "pw");
    ASSERT_EQ(read_step(&s_), READ_GO_ON);
    EXPECT_STREQ(s_.remote_sysname, "theirs");
    EXPECT_STREQ(s_.remote_location, "far");
}

}  // namespace
}  // namespace mavex::protocol
