// The pipe command of a call: where the host and port of the host item go.
#include <string>

#include <gtest/gtest.h>

#include "net/call.h"

namespace mavex::net {
namespace {

TEST(ClientManagerTest, PipeCommandsGetTheHostAndPortOfTheHostItem)
{
    struct row {
        const char* command;
        const char* expected;
    };
    const row rows[] = {
        {"nc *H *I", "nc relay.example 24554"},
        {"ssh *h -p *i binkp", "ssh relay.example -p 24554 binkp"},
        {"connect *H:*I *H", "connect relay.example:24554 relay.example"},
        {"**H", "*relay.example"},
        {"plain command", "plain command"},
        {"trailing *", "trailing *"},
        {"", ""},
    };
    for (const row& r : rows)
        EXPECT_EQ(expand_pipe_command(r.command, "relay.example", "24554"), r.expected) << r.command;
}

TEST(ClientManagerTest, ExpandedTextIsNotExpandedAgain)
{
    EXPECT_EQ(expand_pipe_command("run *H *I", "odd*Ihost", "*H"), "run odd*Ihost *H");
}

}  // namespace
}  // namespace mavex::net
