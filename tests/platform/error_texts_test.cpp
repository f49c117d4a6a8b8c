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
    for (int err = 0; err < 200; ++err) EXPECT_EQ(error_text(err), std::strerror(err)) << err;
}

TEST(ErrorText, NamesTheNumberItDoesNotKnow)
{
    EXPECT_EQ(error_text(99999), "Unknown error 99999");
    EXPECT_EQ(error_text(-5), "Unknown error -5");
}

TEST(ErrorText, GivesEachThreadItsOwnText)
{
    const int errs[] = {ENOENT, EACCES, ENOSPC, EEXIST, 99990, 99991};
    std::vector<std::thread> threads;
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

TEST(SocketErrorText, ShowsTheTextOfTheWinSockCode)
{
    const struct {
        int err;
        const char* text;
    } cases[] = {
        {ECONNREFUSED, "{W32 API error 10061} Connection refused"},
        {ETIMEDOUT, "{W32 API error 10060} Connection timed out"},
        {EPIPE,
         "{W32 API error 10054} An existing connection was forcibly closed by the "
         "remote host"},
        {ECONNRESET,
         "{W32 API error 10054} An existing connection was forcibly closed by the "
         "remote host"},
        {EACCES,
         "{W32 API error 10013} An attempt was made to access a socket in a way "
         "forbidden by its access permissions"},
        {ENOENT, "{W32 API error 2} No such file or directory"},
        {99999, "{W32 API error 99999} Unknown Win32API error"},
    };
    for (const auto& c : cases) EXPECT_EQ(socket_error_text(c.err), c.text) << c.err;
}

TEST(WsaFixedText, KnowsOnlyTheWinSockCodes)
{
    EXPECT_STREQ(wsa_fixed_text(10061), "{W32 API error 10061} Connection refused");
    EXPECT_STREQ(wsa_fixed_text(11001), "{W32 API error 11001} No such host is known.");
    EXPECT_EQ(wsa_fixed_text(ECONNREFUSED), nullptr);
    EXPECT_EQ(wsa_fixed_text(0), nullptr);
}

TEST(W32CodeText, PrefixesTheSystemTextWithTheCode)
{
    EXPECT_EQ(w32_code_text(EXDEV), "{W32 API error 18} Invalid cross-device link");
    EXPECT_EQ(w32_code_text(10061), "{W32 API error 10061} Unknown Win32API error");
}

}  // namespace
}  // namespace mavex::platform
