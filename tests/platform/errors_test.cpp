#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace mavex::platform {
namespace {

TEST(WsaFromErrno, MapsSocketErrorsToTheirWinSockCodes)
{
    const struct {
        int err;
        int wsa;
    } cases[] = {
        {ECONNREFUSED, 10061},  {ETIMEDOUT, 10060},   {ECONNRESET, 10054},   {EADDRINUSE, 10048},
        {EWOULDBLOCK, 10035},   {EAGAIN, 10035},      {EACCES, 10013},       {EINTR, 10004},
        {EINVAL, 10022},        {ENOTSOCK, 10038},    {EHOSTUNREACH, 10065}, {ENETUNREACH, 10051},
        {ECONNABORTED, 10053},  {ENOTCONN, 10057},    {EPIPE, 10054},        {EMFILE, 10024},
        {EADDRNOTAVAIL, 10049}, {EINPROGRESS, 10036},
    };
    for (const auto& c : cases) EXPECT_EQ(wsa_from_errno(c.err), c.wsa) << "errno " << c.err;
}

TEST(WsaFromErrno, LeavesOtherErrorNumbersUnchanged)
{
    EXPECT_EQ(wsa_from_errno(ENOENT), ENOENT);
    EXPECT_EQ(wsa_from_errno(ENOSPC), ENOSPC);
    EXPECT_EQ(wsa_from_errno(0), 0);
}

TEST(SockLastError, IsKeptPerThread)
{
    sock_set_last_error(WSAEACCES);
    int other_seen = -1;
    std::thread other([&] {
        other_seen = sock_last_error();
        sock_set_last_error(WSAECONNRESET);
    });
    other.join();
    EXPECT_EQ(other_seen, 0);
    EXPECT_EQ(sock_last_error(), WSAEACCES);
}

TEST(SockLastError, SaveErrnoStoresAndReturnsTheMappedCode)
{
    errno = ECONNREFUSED;
    EXPECT_EQ(sock_save_errno(), WSAECONNREFUSED);
    EXPECT_EQ(sock_last_error(), WSAECONNREFUSED);
}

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
