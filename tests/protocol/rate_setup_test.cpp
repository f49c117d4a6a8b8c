// The limit a file gets: the first limit-rate rule of the session's link
// class whose mask matches the name, scaled by the node's session limits,
// else the session limit; and the log lines that say which.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocol/session/rate_limit.h"
#include "protocol/session/session_state.h"
#include "tests/support/log_lines.h"

namespace mavex::protocol {
namespace {

using core::rate_rule;
using line = test_support::log_lines::line;

// A session of link class `cls` (listed/unlisted | secure/unsecure bits).
struct setup_case {
    // Names the case for SCOPED_TRACE. The remaining fields are the inputs given to rate_setup and
    // the limit it is expected to set.
    const char* what;
    std::vector<rate_rule> rules;
    // With a negative rule, the rule gives a percentage of this value. When no rule matches, this
    // value becomes the limit.
    int session_cps;
    // Scales a positive rule value. Zero leaves the rule as it is, for example 3000 with 0 stays
    // 3000, while 3000 with 50 gives 1500.
    int session_pct;
    // A mix of AT_LISTED or AT_UNLISTED with AT_SECURE or AT_UNSECURE. It is passed to rate_setup
    // only through the session's listed and state fields.
    int cls;
    const char* name;
    const char* matched;  // the mask logged as matching, or nullptr
    // The limit rate_setup must leave in the limiter. Zero means unlimited.
    uint32_t limit;
};

// The lines rate_setup logs for a case, in order.
std::vector<line> expected_lines(const setup_case& c)
{
    // The mask line is expected only when a rule matched. After it comes exactly one closing line,
    // with a different first argument for a limited result than for an unlimited one.
    std::vector<line> lines;
    std::string name = c.name;
    if (c.matched) lines.emplace_back(7, name + " matches rate limit mask " + c.matched);
    // A limit of zero, whether from a zero rule or from no limit at all, is logged as unlimited,
    // not as "0 cps".
    if (c.limit)
        lines.emplace_back(3, "rate limit for " + name + " is " + std::to_string(c.limit) + " cps");
    else
        lines.emplace_back(5, "rate for " + name + " is unlimited");
    return lines;
}

// Each case builds a fresh session, so no state carries from one case to the next.
TEST(RateSetup, FirstRuleOfTheLinkClassMatchingTheNameDecides)
{
    using core::AT_LISTED, core::AT_UNLISTED, core::AT_SECURE, core::AT_UNSECURE;
    // A rule with AT_ALL applies to every link class, so most cases test only the mask and the
    // value.
    const int all = core::AT_ALL;
    const int ls = AT_LISTED | AT_SECURE;
    // Worked example for the first row: the rule -50 against a session_cps of 8000 gives 8000 * 50
    // / 100 = 4000 cps. With a session_cps of 0 the same rule gives 0, which is unlimited.
    const setup_case cases[] = {
        {"percentage of the session cps", {{"*.bin", all, -50}}, 8000, 0, ls, "slow.bin", "*.bin", 4000},
        {"percentage without a session cps", {{"*.bin", all, -50}}, 0, 0, ls, "slow.bin", "*.bin", 0},
        {"cps times the session %", {{"*.bin", all, 3000}}, 0, 50, ls, "slow.bin", "*.bin", 1500},
        {"cps as it is", {{"*.bin", all, 3000}}, 8000, 0, ls, "slow.bin", "*.bin", 3000},
        {"a rule of 0 lifts the session limit", {{"*.bin", all, 0}}, 8000, 0, ls, "slow.bin", "*.bin", 0},
        {"no rule matches: the session cps", {{"*.bin", all, 3000}}, 8000, 0, ls, "fast.txt", nullptr, 8000},
        {"no rule and no session limit", {}, 0, 0, ls, "fast.txt", nullptr, 0},
        {"masks ignore case", {{"*.BIN", all, 3000}}, 0, 0, ls, "Slow.bin", "*.BIN", 3000},
        {"the first matching rule wins",
         {{"*.bin", all, 1000}, {"slow.*", all, 2000}},
         0,
         0,
         ls,
         "slow.bin",
         "*.bin",
         1000},
        {"a secure-only rule passes an unsecure session",
         {{"*.txt", AT_SECURE, 1000}, {"*.t?t", AT_UNSECURE, 2000}},
         0,
         0,
         AT_LISTED | AT_UNSECURE,
         "a.txt",
         "*.t?t",
         2000},
        {"a listed-only rule passes an unlisted session",
         {{"*.txt", AT_LISTED, 1000}, {"*.t?t", AT_UNLISTED, 2000}},
         0,
         0,
         AT_UNLISTED | AT_SECURE,
         "a.txt",
         "*.t?t",
         2000},
    };
    for (const setup_case& c : cases) {
        SCOPED_TRACE(c.what);
        session_state s;
        // rate_setup reads the link class from the session itself, so both bits of cls are turned
        // into these two fields.
        s.listed = (c.cls & AT_LISTED) ? 1 : 0;
        s.state = (c.cls & AT_SECURE) ? SECURE : NONSECURE;
        // The limiter is a member of the session, yet it is also passed to rate_setup explicitly,
        // so the test picks the send side here.
        rate_limiter& l = s.send_limit;
        l.session_cps = c.session_cps;
        l.session_pct = c.session_pct;
        // Created before the call so that it collects exactly the lines rate_setup logs. These are
        // compared in order against expected_lines.
        test_support::log_lines log;
        rate_setup(&s, c.rules, &l, c.name);
        EXPECT_EQ(l.limit, c.limit);
        EXPECT_EQ(log.all(), expected_lines(c));
    }
}

// rate_setup clears last_sec and last_usec so that the next rate_check only starts a new interval.
// The window and the average carry over unchanged from the previous file.
TEST(RateSetup, StartsAFreshIntervalAndKeepsTheAverage)
{
    session_state s;
    rate_limiter& l = s.recv_limit;
    l.last_sec = 1000;
    l.last_usec = 5;
    l.window = 3000000;
    l.avg_cps = 777;
    l.session_cps = 2000;
    // There are no rules here, so the limit falls back to the session_cps of 2000.
    rate_setup(&s, {}, &l, "next.bin");
    EXPECT_EQ(l.limit, 2000u);
    EXPECT_EQ(l.last_sec, 0);
    EXPECT_EQ(l.last_usec, 0);
    EXPECT_EQ(l.window, 3000000u);
    EXPECT_EQ(l.avg_cps, 777);
}

}  // namespace
}  // namespace mavex::protocol
