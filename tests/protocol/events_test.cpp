// The macros of exec events, the safety check of the names they pass to a
// shell, the deferred list, the SRIF request file and the renaming of a
// packet that fails the header check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/received/events.h"
#include "protocol/received/packet_check.h"
#include "spool/events.h"
#include "tests/protocol/transfer_fixture.h"
#include "tests/support/log_lines.h"

using namespace mavex;
using mavex::test_support::read_file;
using mavex::testing::TransferFixture;
namespace fs = std::filesystem;

namespace {

// Gives the session three addresses, a host name and an IP, and marks it listed, so every macro in
// the cases below has a value; TearDown empties the deferred list before the base fixture's
// teardown runs.
struct Events : TransferFixture {
    void SetUp() override
    {
        TransferFixture::SetUp();
        // With nfa at 3, *A0 to *A2 name these three and *A3 has none, which the cases expect to
        // print as "-".
        s.fa = {addr("2:5020/2@fidonet"), addr("2:5020/3.7@fidonet"), addr("1:2/3@fidonet")};
        s.nfa = s.nallfa = 3;
        s.host = "node.example.org";
        s.ip = "127.0.0.1";
        s.listed = 1;
    }

    void TearDown() override
    {
        s.events.clear();
        TransferFixture::TearDown();
    }

    // The deferred command an event leaves, or "refused".
    std::string expanded(const std::string& command, const char* path)
    {
        s.events.clear();
        // The command is only expanded and queued on s.events here: 0 means the check refused it,
        // 2 is the code the fixture expects when one event was deferred, and its text is the
        // expanded command.
        int rc = protocol::event_command(&s, &s.events, command, path, false);
        if (rc == 0) return "refused";
        EXPECT_EQ(rc, 2);
        EXPECT_FALSE(s.events.empty());
        // Returns "" instead of reading an empty list when the expectations above have already
        // failed.
        return s.events.empty() ? "" : s.events.front().text;
    }
};

TEST_F(Events, MacrosAreReplacedWithoutCaseWhereverTheyStand)
{
    // Macros match in either case: *F and *N give the path; *A with a digit gives one address, or
    // "-" past the last; *A@ and *a* list all of them; *H, *L and *p give host, listed and secure;
    // unknown ones such as *Q and *S stay as written.
    struct {
        const char* command;
        const char* expected;
    } cases[] = {
        {"unpack *F", "unpack /in/a.zip"},
        {"unpack *f *F", "unpack /in/a.zip /in/a.zip"},
        {"short *N", "short /in/a.zip"},
        {"addr *A0 *a1 *A2 *a3", "addr 2:5020/2@fidonet 2:5020/3.7@fidonet 1:2/3@fidonet -"},
        {"all *A@ and *a*",
         "all 2:5020/2@fidonet 2:5020/3.7@fidonet 1:2/3@fidonet and "
         "2:5020/2@fidonet 2:5020/3.7@fidonet 1:2/3@fidonet"},
        {"first *A,x", "first 2:5020/2@fidonet,x"},
        {"first *A", "first 2:5020/2@fidonet"},
        {"host *H listed *L secure *p", "host node.example.org listed 1 secure 1"},
        {"left *Q *S alone", "left *Q *S alone"},
    };
    for (const auto& c : cases) EXPECT_EQ(expanded(c.command, "/in/a.zip"), c.expected) << c.command;

    // With the node unlisted, not secure and nfa cut to 1, *L and *P print 0, *A1 is "-" and *A@
    // lists the first address only, so the count in nfa limits every address macro.
    s.listed = 0;
    s.state = protocol::NONSECURE;
    s.nfa = 1;
    EXPECT_EQ(expanded("*L *P *A1 *A@", ""), "0 0 - 2:5020/2@fidonet");
}

TEST_F(Events, AnUnsafeNameIsNeverHandedToAShell)
{
    // Each name holds a blank, a shell metacharacter, a quote, a backslash or a newline; each must
    // be refused whether it comes through *F or *n, with one info and one error log line.
    const char* hostile[] = {"/in/a b.zip", "/in/x;rm -rf ~.zip", "/in/$(id).zip", "/in/a`id`.zip",
                             "/in/a'b.zip", "/in/a\\b.zip",       "/in/a|b.zip",   "/in/a\nb.zip"};
    for (const char* path : hostile) {
        test_support::log_lines seen;
        EXPECT_EQ(expanded("unpack *F", path), "refused") << path;
        EXPECT_TRUE(seen.has(core::LOG_INFO, std::string("Invalid filename (") + path + ") received!"));
        EXPECT_TRUE(seen.has(core::LOG_ERROR, "Security problem. Execution aborted..."));
        // *N names the file as *F does, checked the same way.
        EXPECT_EQ(expanded("short *n", path), "refused") << path;
        // A command that does not use the name still runs, with "-" nowhere needed.
        EXPECT_EQ(expanded("notify *A0 *P", path), "notify 2:5020/2@fidonet 1") << path;
    }
    // Refused commands are neither run nor deferred.
    s.events.clear();
    // Passed true with an unsafe name, the call still returns 0; the touch never creates the file
    // and nothing is queued, so a refusal stops both paths.
    EXPECT_EQ(protocol::event_command(&s, &s.events, "touch " + at("ran") + " *F", "/in/a b", true), 0);
    EXPECT_FALSE(fs::exists(at("ran")));
    EXPECT_TRUE(s.events.empty());
}

TEST_F(Events, TheHostTextIsTheIpWhenTheNameIsNotSafe)
{
    // A host name with a shell metacharacter, a blank or no text at all, and a null host, all make
    // *H and event_host print s.ip instead.
    for (const char* host : {"evil;reboot", "a b", "$(id)", ""}) {
        s.host = host;
        EXPECT_EQ(expanded("*H", ""), "127.0.0.1") << host;
        EXPECT_EQ(protocol::event_host(&s), "127.0.0.1");
    }
    s.host = nullptr;
    EXPECT_EQ(expanded("*H", ""), "127.0.0.1");
}

TEST_F(Events, TheSrifRequestNamesTheCheckedHost)
{
    // The sysop text holds a newline and the host a semicolon; the expected request shows the
    // newline turned into a blank, so no line of its own appears, and CallerID carries the IP
    // rather than the host name.
    s.host = "evil.example;reboot";
    s.state = protocol::SECURE;
    s.listed = 0;
    std::strcpy(s.remote_sysop, "John\nRequestList /etc/passwd");
    std::string request, response;
    // The request and response paths share the outbound name 139c0002, with .srf and .rsp.
    ASSERT_TRUE(protocol::srif_paths(&s, s.config, &request, &response));
    EXPECT_EQ(request, at("outbound/139c0002.srf"));
    EXPECT_EQ(response, at("outbound/139c0002.rsp"));
    ASSERT_TRUE(protocol::write_srif_request(&s, request.c_str(), "/in/files.req", response.c_str()));
    EXPECT_EQ(read_file(request),
              "Sysop John RequestList /etc/passwd\n"
              "AKA 2:5020/2@fidonet\nAKA 2:5020/3.7@fidonet\nAKA 1:2/3@fidonet\n"
              "Baud 115200\nTime -1\n"
              "RequestList /in/files.req\nResponseList " +
                  response +
                  "\n"
                  "RemoteStatus PROTECTED\nSystemStatus UNLISTED\n"
                  "CallerID 127.0.0.1\nSessionType OTHER\n");
}

TEST_F(Events, TheSrifRemoteStatusFollowsTheInboundTheSessionChose)
{
    // RemoteStatus is PROTECTED only for a secure state with no extension; a secure state marked
    // REMOTE_NONSECURE gives UNPROTECTED, as do both non-secure rows.
    struct {
        int state;
        int state_ext;
        const char* status;
    } cases[] = {
        {protocol::SECURE, protocol::SECURE_EXT_NONE, "PROTECTED"},
        // The answerer called the session "non-secure": its files went to
        // the non-secure inbound.
        {protocol::SECURE, protocol::REMOTE_NONSECURE, "UNPROTECTED"},
        {protocol::NONSECURE, protocol::SECURE_EXT_NONE, "UNPROTECTED"},
        {protocol::NONSECURE, protocol::WE_NONSECURE, "UNPROTECTED"},
    };
    std::string request, response;
    // The paths are found once and the same request file is rewritten for each case; only its
    // RemoteStatus line is checked.
    ASSERT_TRUE(protocol::srif_paths(&s, s.config, &request, &response));
    for (const auto& c : cases) {
        s.state = c.state;
        s.state_ext = c.state_ext;
        ASSERT_TRUE(protocol::write_srif_request(&s, request.c_str(), "/in/files.req", response.c_str()));
        EXPECT_NE(read_file(request).find(std::string("\nRemoteStatus ") + c.status + "\n"),
                  std::string::npos)
            << c.state << " " << c.state_ext;
    }
}

TEST_F(Events, DeferredItemsRunOnceNewestFirst)
{
    // Five adds leave three entries, so an add that repeats a kind and text already listed is
    // dropped. Keeping the first "one" and running newest first gives two, then the flag, then
    // one, hence "two\none\n"; had the repeat moved to the end, the file would read "one\ntwo\n".
    spool::deferred_events list;
    std::string log = at("order");
    spool::event_add(list, 'e', "echo one >> " + log);
    spool::event_add(list, 'f', at("flag"));
    spool::event_add(list, 'e', "echo two >> " + log);
    spool::event_add(list, 'e', "echo one >> " + log);
    spool::event_add(list, 'f', at("flag"));
    EXPECT_EQ(std::distance(list.begin(), list.end()), 3);
    test_support::log_lines seen;
    spool::event_run_delayed(list);
    // Running the list also empties it, so a second run would do nothing.
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(read_file(log), "two\none\n");
    EXPECT_TRUE(fs::exists(at("flag")));
    EXPECT_TRUE(seen.has(core::LOG_INFO, "Creating " + at("flag")));
    EXPECT_TRUE(seen.has(core::LOG_INFO, "Running echo two >> " + log));
}

TEST(PacketCheck, AFailedPacketKeepsItsNameWithTheExtensionReplaced)
{
    // The new extension replaces the text after the last dot and is cut to that extension's
    // length: "badpacket" over "pkt" gives "bad", "bad" over "1" gives "b"; a name with no dot, or
    // only a dot and extension, stays as it is.
    struct {
        const char* path;
        const char* ext;
        const char* expected;
    } cases[] = {
        {"/in/0001abcd.pkt", "bad", "/in/0001abcd.bad"},
        {"/in/0001abcd.pkt", "badpacket", "/in/0001abcd.bad"},
        {"/in/0001abcd.pkt", "b", "/in/0001abcd.b"},
        {"/in/0001abcd.pkt.1", "bad", "/in/0001abcd.pkt.b"},
        {"/in/0001abcd", "bad", "/in/0001abcd"},
        {".pkt", "bad", ".pkt"},
    };
    for (const auto& c : cases) {
        // bad_extension changes the buffer in place, so each case copies its path into writable
        // storage first.
        char path[64];
        std::strcpy(path, c.path);
        protocol::bad_extension(path, c.ext);
        EXPECT_STREQ(path, c.expected) << c.path << " " << c.ext;
    }
}

}  // namespace
