/*
 * Checks MAVEX_ASSERT. A holding condition is evaluated once and execution goes on. A broken one
 * logs its file, line, message and condition text and exits with status 1. The fatal line also
 * reaches a configured log file, and atexit handlers still run.
 */
#include "core/assert.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"

namespace mavex::core {
namespace {

// Counts calls to counted, showing how often the macro evaluates its condition.
int evaluations = 0;

bool counted(bool value)
{
    ++evaluations;
    return value;
}

TEST(MavexAssert, AHoldingConditionIsEvaluatedOnceAndGoesOn)
{
    evaluations = 0;
    MAVEX_ASSERT(counted(true), "a holding condition");
    EXPECT_EQ(evaluations, 1);
}

TEST(MavexAssertDeathTest, ABrokenConditionLogsFileLineAndEndsWithStatusOne)
{
    // The threadsafe style runs the death test in a fresh run of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The assertion sits on the next line; moving it breaks the expected text.
    const int line = __LINE__ + 1;
    EXPECT_EXIT(MAVEX_ASSERT(1 + 1 == 3, "arithmetic holds"), testing::ExitedWithCode(1),
                "! [0-9:]+ \\[[0-9]+\\] assertion failed at [^ ]*tests/core/assert_test\\.cpp:" +
                    std::to_string(line) + ": arithmetic holds \\(1 \\+ 1 == 3\\)");
}

TEST(MavexAssertDeathTest, TheFatalLineReachesTheLogFileAndTheExitHandlerRuns)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = ::testing::TempDir() + "mavex_assert_test.log";
    const std::string marker = ::testing::TempDir() + "mavex_assert_test.exit";
    // Leftovers of earlier runs are removed so the checks see only this run's files.
    std::remove(path.c_str());
    std::remove(marker.c_str());
    EXPECT_EXIT(
        {
            static std::string marker_path = marker;
            std::atexit([] { std::ofstream(marker_path) << "ran\n"; });
            log_setup(1, 1, path.c_str(), nullptr);
            MAVEX_ASSERT(path.empty(), "a log path is set");
        },
        testing::ExitedWithCode(1), "");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("assertion failed at "), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(": a log path is set (path.empty())"), std::string::npos) << text.str();
    // The marker exists only if the exit handlers ran.
    EXPECT_TRUE(std::ifstream(marker).good()) << "the exit handlers did not run";
    std::remove(path.c_str());
    std::remove(marker.c_str());
}

}  // namespace
}  // namespace mavex::core
