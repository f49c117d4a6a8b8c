// M_NUL parsing, shared addresses, and the password judgement of a login.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/nodes.h"
#include "protocol/handshake/address_exchange.h"
#include "protocol/handshake/args.h"
#include "protocol/handshake/cram.h"
#include "protocol/handshake/login.h"
#include "protocol/handshake/notices.h"
#include "tests/support/fidonet_domain.h"

using namespace mavex;
using namespace mavex::protocol;

namespace {

// Parses an address with the domains of cfg, and fails the test unless the parse returns exactly
// 1.
core::ftn_addr addr(const core::config_record& cfg, const char* text)
{
    core::ftn_addr a;
    EXPECT_EQ(core::ftnaddr_parse(text, &a, cfg.domains), 1) << text;
    return a;
}

// Gives the config a fidonet domain, the own address 2:5020/1 and two different inbound paths, so
// a test can see which inbound a session picked.
struct Handshake : ::testing::Test {
    core::config_record cfg;
    session_state s;
    std::vector<std::string> lines;

    void SetUp() override
    {
        mavex::test_support::add_fidonet_domain(&cfg, "/nonexistent");
        cfg.addrs.push_back(addr(cfg, "2:5020/1@fidonet"));
        strcpy(cfg.inbound, "/in/secure");
        strcpy(cfg.inbound_nonsecure, "/in/nonsecure");
        s.config = &cfg;
        core::log_capture([this](int, const std::string& text) { lines.push_back(text); });
    }
    void TearDown() override
    {
        core::log_capture(nullptr);
        core::nodes_free(&cfg);
    }
    bool logged(const std::string& text) const
    {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // The handlers take a writable buffer and a length, so each call works on a copy of the text.
    int nul(const std::string& text)
    {
        std::string copy = text;
        return handle_m_nul(&s, copy.data(), int(copy.size()), &cfg);
    }
    int pwd(const std::string& text)
    {
        std::string copy = text;
        return handle_m_pwd(&s, copy.data(), int(copy.size()), &cfg);
    }
    // The text of the last queued command of that number, or "-" when none.
    std::string queued(int cmd) const
    {
        // Searches from the newest message backwards, so the last one of that command wins. It
        // skips 3 bytes, the two-byte header and the command byte, and returns the text.
        for (auto it = s.msgs.rbegin(); it != s.msgs.rend(); ++it)
            if (it->cmd == cmd) return std::string(it->data.get() + 3, size_t(it->size - 3));
        return "-";
    }
};

TEST_F(Handshake, VersionLinesSetTheBinkpVersionAndTheNrBugAsTheyShould)
{
    const struct {
        const char* line;
        int major, minor, nr_bug;
    } cases[] = {
        {"VER mavex/0.9.3b/1.0 binkp/1.0", 1, 0, 1},
        {"VER mavex/0.9.3bc/1.0 binkp/1.0", 1, 0, 0},
        {"VER mavex/0.9.5/1.0 binkp/1.0", 1, 0, 0},
        {"VER mavex/0.9/Linux binkp/1.1", 1, 1, 1},
        {"VER x binkp/1", 1, 0, 0},
        {"VER other/2.0 binkp/1.1", 1, 1, 0},
        {"VER other binkp/12.34extra", 12, 34, 0},
    };
    for (const auto& c : cases) {
        // The version and the NR flag are reset before each line because the session carries them
        // over from the line before. A line that leaves them unchanged is then compared with 1.0
        // and no bug.
        s.remote_major = 1;
        s.remote_minor = 0;
        s.remote_nr_bug = 0;
        nul(c.line);
        EXPECT_EQ(s.remote_major, c.major) << c.line;
        EXPECT_EQ(s.remote_minor, c.minor) << c.line;
        EXPECT_EQ(s.remote_nr_bug, c.nr_bug) << c.line;
    }
}

// Lower-case words are tried on a fresh session, so bits set by the first line cannot hide a
// wrongly accepted word.
TEST_F(Handshake, OptionWordsSetTheirBitsCaseSensitively)
{
    nul("OPT NR ND NDA CRYPT GZ EXTCMD");
    EXPECT_EQ(s.nr, NR_ON);
    EXPECT_EQ(s.nd, ND_WE_IN_ND_MODE | ND_REMOTE_NDA);
    EXPECT_EQ(s.crypt, CRYPT_REMOTE);
    EXPECT_EQ(s.remote_gz, 1);
    EXPECT_EQ(s.remote_extcmd, 1);
    session_state fresh;
    std::string lower = "OPT nr nd gz extcmd";
    handle_m_nul(&fresh, lower.data(), int(lower.size()), &cfg);
    EXPECT_EQ(fresh.nr | fresh.nd | fresh.remote_gz | fresh.remote_extcmd, 0);
}

// An answering session drops the challenge. Once a node is called, "00112233" is kept as 4 bytes
// after a count byte of 4. A word with no hex digits clears it again, and a node with MD set to -1
// takes none.
TEST_F(Handshake, OnlyACallerTakesTheRemotesChallenge)
{
    nul("OPT CRAM-MD5-00112233");
    EXPECT_EQ(s.challenge, nullptr);
    core::ftn_node called;
    s.called_node = &called;
    nul("OPT CRAM-MD5-00112233");
    ASSERT_NE(s.challenge, nullptr);
    EXPECT_EQ(s.challenge[0], 4);
    nul("OPT CRAM-MD5-");  // a last word that does not parse leaves none
    EXPECT_EQ(s.challenge, nullptr);
    called.MD = -1;
    nul("OPT CRAM-MD5-00112233");
    EXPECT_EQ(s.challenge, nullptr);
}

TEST_F(Handshake, IdentityTrafficAndFreqLines)
{
    // A SYS name of 200 characters is cut to 120. TRF with only one number logs nothing, and with
    // two numbers it logs both.
    nul("SYS " + std::string(200, 'n'));
    EXPECT_EQ(strlen(s.remote_sysname), 120u);
    nul("FREQfoo");
    EXPECT_EQ(s.freq_count, 1);
    lines.clear();
    nul("TRF 10");
    EXPECT_FALSE(logged("Remote has"));
    nul("TRF 10 20");
    EXPECT_TRUE(logged("Remote has 10b of mail and 20b of files for us"));
}

TEST_F(Handshake, ArgumentWordsAreSplitAtAnyRunOfBlanks)
{
    EXPECT_EQ(arg_words("  a\tb\r\nc  "), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(arg_words("").empty());
    EXPECT_TRUE(arg_words(" \t ").empty());
}

// The first word only contains the shared address's text and is kept as it is. The whole-word
// shared address is removed where it stood, and both log lines appear, with the shared address
// added at the end after the member.
TEST_F(Handshake, SharedAddressesAreBlankedAsWholeWordsOnly)
{
    core::share_entry e;
    e.addr = addr(cfg, "1:2/3@fidonet");
    e.members.push_back(addr(cfg, "2:5020/7@fidonet"));
    cfg.shares.push_back(e);
    // 11:2/3@fidonet contains the shared address's text: it must survive.
    std::string text = " 11:2/3@fidonet 1:2/3@fidonet 2:5020/7@fidonet";
    std::string out = share_expand(text.data(), &cfg);
    EXPECT_EQ(arg_words(out.c_str()),
              (std::vector<std::string>{"11:2/3@fidonet", "2:5020/7@fidonet", "1:2/3@fidonet"}));
    EXPECT_TRUE(logged("shared aka `1:2/3@fidonet' used by node"));
    EXPECT_TRUE(logged("shared aka 1:2/3@fidonet is added"));
}

// The share has no members, and the only word given is the shared address, so no address is left
// and the handler returns 0.
TEST_F(Handshake, ARemoteWithOnlySharedAddressesIsRefused)
{
    core::share_entry e;
    e.addr = addr(cfg, "1:2/3@fidonet");
    cfg.shares.push_back(e);
    std::string text = " 1:2/3@fidonet";
    EXPECT_EQ(handle_m_adr(&s, text.data(), int(text.size()), &cfg), 0);
    EXPECT_TRUE(logged("all akas was removed as shared"));
}

// The password judgement of an answering session, over every path.
TEST_F(Handshake, PasswordJudgementTable)
{
    // A challenge is a count byte followed by that many bytes. `right` is the response that the
    // password "pw" gives to it, and `empty_key` is the response for an empty password.
    const unsigned char challenge[] = {4, 1, 2, 3, 4};
    std::string right = *cram_response("pw", challenge);
    std::string empty_key = *cram_response("", challenge);
    const struct {
        const char* password;  // the session password the address exchange fixed
        bool with_challenge;
        std::string sent;
        int result;  // handler result
        int state;
        const char* reply;  // queued M_OK text or M_ERR text
    } cases[] = {
        {"pw", true, right, 1, SECURE, "secure"},
        {"pw", true, "CRAM-MD5-" + std::string(32, '0'), 0, AUTH_PENDING, "Bad password"},
        {"pw", false, "pw", 1, SECURE, "secure"},
        {"pw", false, "PW", 0, AUTH_PENDING, "Bad password"},
        {"pw", false, right, 0, AUTH_PENDING, "Bad password"},   // CRAM text but no challenge sent
        {"", true, empty_key, 0, AUTH_PENDING, "Bad password"},  // invalidated: never matches
        {"", false, "", 0, AUTH_PENDING, "Bad password"},
        {"!", true, "CRAM-MD5-whatever", 1, SECURE, "secure"},
        {"!", false, "anything", 1, SECURE, "secure"},
        {"-", false, "-", 1, NONSECURE, "non-secure"},
        {"-", false, "something", 1, NONSECURE, "non-secure"},
        {"-", true, right, 1, NONSECURE, "non-secure"},
    };
    for (const auto& c : cases) {
        session_state t;
        t.config = &cfg;
        strcpy(t.password, c.password);
        if (c.with_challenge) {
            t.challenge.reset(new unsigned char[sizeof challenge]);
            memcpy(t.challenge.get(), challenge, sizeof challenge);
        }
        std::string sent = c.sent;
        // The prepared state is swapped into the fixture's `s` because pwd() and queued() use `s`.
        // The swap back restores the fixture's state, and the case's state is then dropped with
        // `t`.
        std::swap(s, t);
        EXPECT_EQ(pwd(sent), c.result) << c.password << " / " << c.sent;
        EXPECT_EQ(s.state, c.state) << c.password << " / " << c.sent;
        std::string reply = c.result ? queued(M_OK) : queued(M_ERR);
        EXPECT_EQ(reply, c.reply) << c.password << " / " << c.sent;
        std::swap(s, t);
    }
    for (const auto& l : lines) {
        // substr(9) drops the 9-character "CRAM-MD5-" prefix, so only the digest is searched for.
        // Neither it nor a plain password may appear in any log line.
        EXPECT_EQ(l.find(right.substr(9)), std::string::npos) << l;
        EXPECT_EQ(l.find("anything"), std::string::npos) << l;
    }
}

TEST_F(Handshake, ANodeThatRequiresMd5RefusesAPlainPassword)
{
    strcpy(s.password, "pw");
    // md set to 1 makes the node require CRAM-MD5, so a plain password that matches is still
    // refused with 0.
    s.md = 1;
    EXPECT_EQ(pwd("pw"), 0);
    EXPECT_EQ(queued(M_ERR), "You must support MD5");
}

TEST_F(Handshake, ASecondPasswordOnlyDrawsAWarning)
{
    // Already SECURE: the handler returns 1, queues an M_NUL warning and leaves the state as it
    // was.
    s.state = SECURE;
    EXPECT_EQ(pwd("again"), 1);
    EXPECT_EQ(queued(M_NUL), "MSG Warning: double of password is received (M_PWD more one)!");
    EXPECT_EQ(s.state, SECURE);
}

// Traced from the table: when we are in ND mode, the remote ND flag is added and "ND" is sent. A
// remote ND flag alone is cleared. With NDA and no remote ND flag, the flags stay and "NDA" is
// sent.
TEST_F(Handshake, AnswerersOptionReplyFollowsTheRemotesNd)
{
    const struct {
        int nd_before, nd_after;
        const char* reply;
    } cases[] = {
        {ND_WE_IN_ND_MODE, ND_WE_IN_ND_MODE | ND_REMOTE_IN_ND_MODE, "OPT EXTCMD ND"},
        {ND_REMOTE_IN_ND_MODE, 0, "OPT EXTCMD"},
        {ND_WE_IN_ND_MODE | ND_REMOTE_NDA, ND_WE_IN_ND_MODE | ND_REMOTE_NDA, "OPT EXTCMD NDA"},
        {ND_WE_IN_ND_MODE | ND_REMOTE_NDA | ND_REMOTE_IN_ND_MODE,
         ND_WE_IN_ND_MODE | ND_REMOTE_NDA | ND_REMOTE_IN_ND_MODE, "OPT EXTCMD ND"},
    };
    for (const auto& c : cases) {
        session_state t;
        t.config = &cfg;
        t.nd = c.nd_before;
        std::swap(s, t);
        pwd("-");
        EXPECT_EQ(s.nd & (ND_REMOTE_IN_ND_MODE | ND_WE_IN_ND_MODE | ND_REMOTE_NDA), c.nd_after) << c.reply;
        EXPECT_EQ(queued(M_NUL), c.reply);
        std::swap(s, t);
    }
}

// A calling session takes the secure inbound after "secure". A fresh session told "non-secure"
// gets REMOTE_NONSECURE and the non-secure inbound.
TEST_F(Handshake, ACallerToldNonSecureReceivesIntoTheNonSecureInbound)
{
    core::ftn_node called;
    called.out_pwd = "pw";
    called.addr = addr(cfg, "2:5020/9@fidonet");
    s.called_node = &called;
    std::string ok = "secure";
    ASSERT_EQ(handle_m_ok(&s, ok.data(), int(ok.size()), &cfg), 1);
    EXPECT_STREQ(s.inbound, cfg.inbound);
    session_state t;
    t.config = &cfg;
    t.called_node = &called;
    std::string nonsecure = "non-secure";
    ASSERT_EQ(handle_m_ok(&t, nonsecure.data(), int(nonsecure.size()), &cfg), 1);
    EXPECT_EQ(t.state_ext, REMOTE_NONSECURE);
    EXPECT_STREQ(t.inbound, cfg.inbound_nonsecure);
}

// `s` has no called node, so it is the answering side, and an M_OK from the remote makes the
// handler return 0.
TEST_F(Handshake, MOkOnAnAnsweringSessionEndsIt)
{
    std::string ok = "secure";
    EXPECT_EQ(handle_m_ok(&s, ok.data(), int(ok.size()), &cfg), 0);
}

TEST_F(Handshake, RemoteErrorsAreEscapedAndEndTheSession)
{
    // The control byte and the line feed are logged as \x01 and \x0a. rerror returns 0, and so
    // does the M_BSY handler after logging the text.
    std::string text = "bad\x01thing\n";
    EXPECT_EQ(rerror(&s, text.data(), int(text.size()), &cfg), 0);
    EXPECT_TRUE(logged("rerror: bad\\x01thing\\x0a"));
    std::string busy = "busy";
    EXPECT_EQ(handle_m_bsy(&s, busy.data(), int(busy.size()), &cfg), 0);
    EXPECT_TRUE(logged("got M_BSY: busy"));
}

}  // namespace
