/*
 * Checks disk_free_bytes against std::filesystem::space for the temporary folder. It also checks
 * that a failed query returns the errno value and leaves the output untouched.
 */
#include "platform/disk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace mavex::platform {
namespace {

TEST(DiskFree, MatchesTheSpaceAvailableToTheCaller)
{
    auto dir = std::filesystem::temp_directory_path();
    std::uint64_t bytes = 0;
    ASSERT_EQ(disk_free_bytes(dir.c_str(), &bytes), 0);
    auto expected = std::filesystem::space(dir).available;
    // Other writers may change the figure between the two queries.
    std::uint64_t slack = 64ull << 20;
    // 64 << 20 is 64 MiB. Together the two checks demand that bytes and expected differ by at most
    // slack. The slack is added on one side so that no unsigned subtraction can wrap below zero.
    EXPECT_LE(bytes, expected + slack);
    EXPECT_GE(bytes + slack, expected);
}

TEST(DiskFree, AMissingPathGivesItsErrorAndLeavesTheResultAlone)
{
    std::uint64_t bytes = 12345;
    // The error comes back as a positive errno value, not as -1.
    EXPECT_EQ(disk_free_bytes("/nonexistent-mavex-dir/x", &bytes), ENOENT);
    EXPECT_EQ(bytes, 12345u);
}

}  // namespace
}  // namespace mavex::platform
