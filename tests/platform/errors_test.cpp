/*
 * Checks errno_text, which reports through its bool whether the system knows a number and writes
 * the text only when it does.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace mavex::platform {
namespace {

TEST(ErrnoText, GivesTheSystemTextOfAKnownErrorNumber)
{
    std::string text;
    ASSERT_TRUE(errno_text(ENOENT, &text));
    EXPECT_EQ(text, "No such file or directory");
}

TEST(ErrnoText, RefusesNumbersTheSystemDoesNotKnow)
{
    std::string text = "unchanged";
    EXPECT_FALSE(errno_text(99999, &text));
    EXPECT_FALSE(errno_text(-5, &text));
    EXPECT_EQ(text, "unchanged");
}

}  // namespace
}  // namespace mavex::platform
