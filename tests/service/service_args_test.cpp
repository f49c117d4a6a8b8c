// The argument block the service stores: the words of the installing
// command line without the service options, none lost or run together, and
// a command line it cannot hold refused.
#include "service/service_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mavex::service {
namespace {

// The expected block for a list of words: each word followed by a NUL, then one more NUL to end
// the block, so {"a", "b"} gives "a\0b\0\0", five bytes.
std::string block_of(const std::vector<std::string>& words)
{
    std::string b;
    for (const std::string& w : words) b += w + '\0';
    return b + '\0';
}

// Takes the words by value so argv can point into the writable buffers of its own copies, ends
// argv with a null pointer as a main argv is, and passes "/opt/mavex", which every expected block
// starts with in place of argv[0].
bool build(std::vector<std::string> words, std::string* block, std::string* why)
{
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return build_service_args(int(words.size()), argv.data(), "/opt/mavex", block, why);
}

struct args_case {
    std::vector<std::string> argv;
    std::vector<std::string> stored;
};

TEST(service_args, the_block_keeps_every_word_but_the_service_options)
{
    // Across these cases -t, -i, -u and install are dropped, as is -S with its value, even from
    // inside a grouped word such as -ct; a lone -- is dropped and the words after it are kept even
    // when they begin with a dash.
    const args_case cases[] = {
        {{"mavex", "-c", "-T", "-t", "install", "cfg"}, {"/opt/mavex", "-c", "-T", "cfg"}},
        {{"mavex", "-ct", "install", "-P2:5020/1", "cfg"}, {"/opt/mavex", "-c", "-P2:5020/1", "cfg"}},
        {{"mavex", "-cT", "-t", "install", "cfg"}, {"/opt/mavex", "-cT", "cfg"}},
        {{"mavex", "-ci", "cfg"}, {"/opt/mavex", "-c", "cfg"}},
        {{"mavex", "-ic", "cfg"}, {"/opt/mavex", "-c", "cfg"}},
        {{"mavex", "-iu", "-S", "My Name", "cfg"}, {"/opt/mavex", "cfg"}},
        // A left-out option at the end of a word closes the word: -s
        // stays a word of its own.
        {{"mavex", "-ct", "install", "-s", "cfg"}, {"/opt/mavex", "-c", "-s", "cfg"}},
        {{"mavex", "-cS", "name", "-s", "cfg"}, {"/opt/mavex", "-c", "-s", "cfg"}},
        {{"mavex", "-P", "2:5020/1", "-q", "cfg"}, {"/opt/mavex", "-P", "2:5020/1", "-q", "cfg"}},
        {{"mavex", "-cP", "2:5020/1", "cfg"}, {"/opt/mavex", "-cP", "2:5020/1", "cfg"}},
        {{"mavex", "-c", "--", "-cfg", "more"}, {"/opt/mavex", "-c", "-cfg", "more"}},
        {{"mavex", "cfg"}, {"/opt/mavex", "cfg"}},
    };
    for (const args_case& c : cases) {
        std::string block, why;
        // Each case must build, match the expected bytes exactly and split back into the same
        // words.
        ASSERT_TRUE(build(c.argv, &block, &why)) << c.argv[1] << ": " << why;
        EXPECT_EQ(block, block_of(c.stored)) << c.argv[1];
        EXPECT_EQ(split_service_args(block), c.stored) << c.argv[1];
    }
}

TEST(service_args, a_command_line_with_an_empty_word_is_refused)
{
    // The empty word sits in a different place in each line: as the value of -P or -a, as a plain
    // word, and last.
    const std::vector<std::string> refused[] = {
        {"mavex", "-t", "install", "-P", "", "cfg"},
        {"mavex", "-a", "", "cfg"},
        {"mavex", "-c", "", "cfg"},
        {"mavex", "-c", "cfg", ""},
    };
    for (const auto& argv : refused) {
        // Preset so the check can show that a refused build leaves the block as it was.
        std::string block = "untouched", why;
        EXPECT_FALSE(build(argv, &block, &why)) << argv[2];
        EXPECT_EQ(block, "untouched");
        EXPECT_NE(why.find("an empty word cannot be stored"), std::string::npos) << why;
    }
}

TEST(service_args, a_block_is_split_up_to_its_first_empty_string_and_never_past_its_end)
{
    // Splitting stops at the first empty string, so c after the double NUL is lost; a block
    // starting with NUL yields nothing, and "a\0bc", with no ending NUL, still yields bc.
    EXPECT_EQ(split_service_args(std::string("a\0b\0\0c\0\0", 8)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_service_args(std::string("\0a\0\0", 4)), std::vector<std::string>{});
    EXPECT_EQ(split_service_args(std::string("a\0bc", 4)), (std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(split_service_args(""), std::vector<std::string>{});
}

TEST(service_args, a_key_name_made_of_a_display_name_has_no_blank_comma_or_slash)
{
    // Traced: each blank becomes _, each comma and slash becomes -, and the backslash becomes =.
    EXPECT_EQ(fallback_key_name("My Mail, Node/1\\x"), "My_Mail-_Node-1=x");
    EXPECT_EQ(fallback_key_name("plain"), "plain");
}

}  // namespace
}  // namespace mavex::service
