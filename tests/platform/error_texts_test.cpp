/*
 * Pins error_text to strerror's wording for 0 to 199, to "Unknown error N" for other numbers, and
 * to stable per-thread results when called concurrently. socket_error_text must give exactly the
 * same text as error_text, including for numbers in the WinSock range.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"

namespace mavex::platform {
namespace {

TEST(ErrorText, IsTheSystemTextOfEveryErrorNumber)
{
    EXPECT_EQ(error_text(ENOENT), "No such file or directory");
    EXPECT_EQ(error_text(ENAMETOOLONG), "File name too long");
    // Comparing with strerror on the same system keeps the loop valid whatever wording the C
    // library uses for each number.
    for (int err = 0; err < 200; ++err) EXPECT_EQ(error_text(err), std::strerror(err)) << err;
}

TEST(ErrorText, NamesTheNumberItDoesNotKnow)
{
    EXPECT_EQ(error_text(99999), "Unknown error 99999");
    EXPECT_EQ(error_text(-5), "Unknown error -5");
}

TEST(ErrorText, GivesEachThreadItsOwnText)
{
    // Two unknown numbers are included because their texts differ only in the digits, so a result
    // shared between threads would show up as a mismatch.
    const int errs[] = {ENOENT, EACCES, ENOSPC, EEXIST, 99990, 99991};
    std::vector<std::thread> threads;
    // Each thread counts into its own slot, so the counters need no lock; they are read only after
    // every join.
    std::vector<int> wrong(std::size(errs), 0);
    for (size_t i = 0; i < std::size(errs); ++i)
        threads.emplace_back([&, i] {
            const std::string want = error_text(errs[i]);
            for (int n = 0; n < 2000; ++n)
                if (error_text(errs[i]) != want) ++wrong[i];
        });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < std::size(errs); ++i) EXPECT_EQ(wrong[i], 0) << errs[i];
}

TEST(SocketErrorText, IsTheSystemsOwnTextOfTheErrorNumber)
{
    const struct {
        int err;
        const char* text;
    } cases[] = {
        {ECONNREFUSED, "Connection refused"},
        {ETIMEDOUT, "Connection timed out"},
        {EPIPE, "Broken pipe"},
        {ECONNRESET, "Connection reset by peer"},
        {EADDRINUSE, "Address already in use"},
        {EACCES, "Permission denied"},
        {EBADF, "Bad file descriptor"},
        {ENOENT, "No such file or directory"},
        {99999, "Unknown error 99999"},
    };
    for (const auto& c : cases) EXPECT_EQ(socket_error_text(c.err), c.text) << c.err;
}

TEST(SocketErrorText, SpeaksAsEveryOtherErrorTextForEveryNumber)
{
    // The range starts at -1 so that a negative number is compared too.
    for (int err = -1; err < 200; ++err) EXPECT_EQ(socket_error_text(err), error_text(err)) << err;
}

TEST(SocketErrorText, AWinSockNumberIsNoErrorNumberAndGetsNoWindowsWords)
{
    for (int code : {10048, 10054, 10061, 11001})
        EXPECT_EQ(socket_error_text(code), "Unknown error " + std::to_string(code)) << code;
}

}  // namespace
}  // namespace mavex::platform
