// Names in the file commands: arguments of M_FILE, M_GET, M_GOT and M_SKIP
// read when the name holds raw blanks, the replies that carry the name as
// the remote wrote it, partials of such names, and the log form of names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "protocol/handshake/args.h"
#include "protocol/session/frames.h"
#include "protocol/transfer/data_blocks.h"
#include "tests/protocol/transfer_fixture.h"

using namespace mavex;
using namespace mavex::protocol;
using mavex::testing::data_frames;
using mavex::testing::pattern;
using mavex::testing::read_file;
namespace fs = std::filesystem;

namespace {

// One row of the parsing table: command, text, whether it parses and the expected fields; the
// defaults let a failing row give only its first three members.
struct args_case {
    int cmd = 0;
    const char* text = "";
    bool ok = false;
    const char* name = "";
    int64_t size = 0, mtime = 0, offset = 0;
    bool request = false;
    const char* options = "";
};

// Drops the first three bytes of a queued message; the rest is the text compared with the expected
// reply.
std::string command_text(const out_msg& m) { return std::string(m.data.get() + 3, size_t(m.size - 3)); }

TEST(FileArgs, NamesWithRawBlanksAreReadFromTheRightAndOtherwiseAsBefore)
{
    // Size, time and offset are read from the right, and anything before them is the name, so "7 8
    // 9" for M_SKIP is name 7, size 8, time 9. An offset of -1 reads as 0 with offset_request set;
    // words after the offset are options. When the right-hand fields do not parse, the first word
    // is the name: "name 10 bad 0" keeps time 0 and logs a parsing error.
    const args_case cases[] = {
        // plain names
        {M_FILE, "plain.txt 5000 1797269907 0", true, "plain.txt", 5000, 1797269907, 0, false, ""},
        {M_FILE, "  lead.txt\t1 2 3  ", true, "lead.txt", 1, 2, 3, false, ""},
        {M_FILE, "z.pkt 10 1600000000 0 GZ", true, "z.pkt", 10, 1600000000, 0, false, "GZ"},
        {M_FILE, "esc\\x20aped 10 1600000000 -1", true, "esc\\x20aped", 10, 1600000000, 0, true, ""},
        {M_GOT, "plain.txt 5000 1797269907", true, "plain.txt", 5000, 1797269907, 0, false, ""},
        {M_GET, "plain.txt 5000 1797269907 100 NZ", true, "plain.txt", 5000, 1797269907, 100, false, "NZ"},
        // raw blanks, one or several, tabs kept as they came
        {M_FILE, "with space.txt 5000 1797269907 -1", true, "with space.txt", 5000, 1797269907, 0, true, ""},
        {M_FILE, "a  b\tc.txt 10 1600000000 0", true, "a  b\tc.txt", 10, 1600000000, 0, false, ""},
        {M_GOT, "with space.txt 5000 1797269907", true, "with space.txt", 5000, 1797269907, 0, false, ""},
        {M_SKIP, "a b c 1 2", true, "a b c", 1, 2, 0, false, ""},
        {M_GET, "with space.txt 5000 1797269907 4096", true, "with space.txt", 5000, 1797269907, 4096, false,
         ""},
        // option words after the fields: compression words, a hex CRC
        {M_FILE, "with space.txt 10 1600000000 0 GZ", true, "with space.txt", 10, 1600000000, 0, false, "GZ"},
        {M_FILE, "x y 10 1600000000 5 NZ DEADBEEF", true, "x y", 10, 1600000000, 5, false, "NZ DEADBEEF"},
        {M_FILE, "x y 10 1600000000 0 12345678", true, "x y", 10, 1600000000, 0, false, "12345678"},
        {M_GET, "x y 10 1600000000 7 NZ", true, "x y", 10, 1600000000, 7, false, "NZ"},
        // names that look like numbers
        {M_FILE, "123 456 100 1600000000 0", true, "123 456", 100, 1600000000, 0, false, ""},
        {M_FILE, "2024 01 05 10 1600000000 0", true, "2024 01 05", 10, 1600000000, 0, false, ""},
        {M_GOT, "123 456 100 1600000000", true, "123 456", 100, 1600000000, 0, false, ""},
        {M_SKIP, "7 8 9", true, "7", 8, 9, 0, false, ""},
        {M_FILE, "my 5 file.txt 10 1600000000 0", true, "my 5 file.txt", 10, 1600000000, 0, false, ""},
        // nothing reads further right: the first word is the name, as before
        {M_FILE, "name 10 bad 0", true, "name", 10, 0, 0, false, ""},
        {M_GOT, "name 10 1600000000 junk 5", true, "name", 10, 1600000000, 0, false, "junk 5"},
        {M_FILE, "name 10 1600000000", false},
        {M_FILE, "with space.txt 10 1600000000", false},
        {M_FILE, "name ten 1600000000 0", false},
        {M_FILE, "with space.txt 10 1600000000 x1", false},
        {M_GET, "x y 5 6 -1", false},
        {M_GOT, "a 10", false},
        {M_SKIP, "", false},
    };
    std::vector<std::string> lines;
    // Log lines are captured so that the time parsing error of one case can be checked after the
    // loop.
    core::log_capture([&lines](int, const std::string& text) { lines.push_back(text); });
    for (const args_case& c : cases) {
        // A fresh session for each case, so msgs holds only the reply to this one text.
        session_state s;
        std::string text = c.text;
        file_args a;
        int rc = read_file_args(&s, text.data(), c.cmd, &a);
        ASSERT_EQ(rc, c.ok ? 1 : 0) << c.text;
        // A failed parse returns 0 and queues exactly one message, "M_" plus the command's name
        // and ": cannot parse args".
        if (!c.ok) {
            ASSERT_EQ(s.msgs.size(), 1u) << c.text;
            EXPECT_EQ(command_text(s.msgs[0]),
                      std::string("M_") + command_name(c.cmd) + ": cannot parse args")
                << c.text;
            continue;
        }
        EXPECT_TRUE(s.msgs.empty()) << c.text;
        EXPECT_STREQ(a.name, c.name) << c.text;
        EXPECT_EQ(a.size, c.size) << c.text;
        EXPECT_EQ(a.mtime, c.mtime) << c.text;
        EXPECT_EQ(a.offset, c.offset) << c.text;
        EXPECT_EQ(a.offset_request, c.request) << c.text;
        // Options are compared as lists of words, not as raw text.
        EXPECT_EQ(arg_words(a.options), arg_words(c.options)) << c.text;
    }
    // The capture is removed before the lines are searched, so nothing is added while they are
    // read.
    core::log_capture(nullptr);
    bool time_logged = false;
    for (const std::string& l : lines)
        time_logged |= l == "File time parsing error: Not a number! (M_FILE \"name 10 bad 0\")";
    EXPECT_TRUE(time_logged);
}

TEST(FileArgs, ANameOfThousandsOfNumberLikeWordsEndsBeforeTheLastFields)
{
    // "n" and 16000 words " 1": the last three are size, time and offset, leaving "n" plus 15997 "
    // 1" words, 1 + 2 × 15997 characters.
    std::string text = "n";
    for (int i = 0; i < 16000; ++i) text += " 1";
    session_state s;
    file_args a;
    EXPECT_EQ(read_file_args(&s, text.data(), M_FILE, &a), 1);
    EXPECT_EQ(std::string(a.name).size(), 2 * 15997 + 1);
}

TEST(FileArgs, LogLinesShowWhatWentOnTheWireOnce)
{
    // log_wire keeps an escape as it came and writes control bytes as \xNN; log_safe also escapes
    // the backslash, so the same escape shows as \x5c.
    EXPECT_EQ(log_wire("with\\x20space.txt"), "with\\x20space.txt");
    EXPECT_EQ(log_wire("a b\x01\n\x7f"), "a b\\x01\\x0a\\x7f");
    EXPECT_EQ(log_safe("with\\x20space.txt"), "with\\x5cx20space.txt")
        << "free texts keep their stricter form";
}

struct RawBlankNames : mavex::testing::TransferFixture {
    // The newest queued text of one command, or "" when none was queued.
    std::string last(int cmd) const
    {
        std::vector<std::string> all = queued(cmd);
        return all.empty() ? std::string() : all.back();
    }
};

TEST_F(RawBlankNames, AFileIsReceivedUnderItsNameAndConfirmedWithTheRemotesWords)
{
    std::string data = pattern(6000);
    // The name has two raw blanks and one escape: the file is stored with the escape decoded,
    // while M_GOT and the log repeat the remote's own words; no log line may carry a doubly
    // escaped backslash.
    ASSERT_EQ(handle(M_FILE, "with  two\\x20blanks.txt 6000 1600000000 0"), 1);
    ASSERT_NE(s.in.fp.get(), nullptr);
    ASSERT_EQ(deliver(data_frames(data)), READ_GO_ON);
    EXPECT_EQ(last(M_GOT), "with  two\\x20blanks.txt 6000 1600000000");
    EXPECT_EQ(read_file(at("inbound/with  two blanks.txt")), data);
    EXPECT_TRUE(logged("receiving with  two\\x20blanks.txt (6000 byte(s), off 0)"));
    for (const std::string& l : lines) EXPECT_EQ(l.find("x5c"), std::string::npos) << l;
}

TEST_F(RawBlankNames, APartialOfSuchANameIsKeptAndResumed)
{
    std::string data = pattern(3000);
    ASSERT_EQ(handle(M_FILE, "part name.bin 3000 1600000000 0"), 1);
    // 1000 bytes are received and the partial closed; the same offer again is answered with M_GET
    // at 1000, the remote resends from there, and the finished file leaves temp-inbound empty.
    ASSERT_NE(s.in.fp.get(), nullptr) << "a partial is made for a name with blanks";
    deliver(data_frames(data.substr(0, 1000)));
    close_partial(&s);
    ASSERT_EQ(handle(M_FILE, "part name.bin 3000 1600000000 0"), 1);
    EXPECT_EQ(last(M_GET), "part name.bin 3000 1600000000 1000");
    ASSERT_EQ(handle(M_FILE, "part name.bin 3000 1600000000 1000"), 1);
    ASSERT_EQ(deliver(data_frames(data.substr(1000))), READ_GO_ON);
    EXPECT_EQ(last(M_GOT), "part name.bin 3000 1600000000");
    EXPECT_EQ(read_file(at("inbound/part name.bin")), data);
    EXPECT_TRUE(fs::is_empty(at("temp-inbound")));
}

}  // namespace
