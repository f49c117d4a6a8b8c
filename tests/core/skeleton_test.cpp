// The test programs run from the build tree beside the daemon the end-to-end
// tests drive.
#include <gtest/gtest.h>
#include <unistd.h>

TEST(Skeleton, TheBuiltDaemonIsThereForTheEndToEndTests)
{
    EXPECT_EQ(access(MAVEX_BINARY, X_OK), 0) << MAVEX_BINARY;
}
