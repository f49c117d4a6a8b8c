// Socket utilities, the open-socket set and the listening-socket table, on
// loopback sockets.
#include "net/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/flags.h"
#include "core/log.h"
#include "core/sync.h"
#include "tests/net/net_fixture.h"
#include "tests/support/inet.h"

namespace mavex::net {
namespace {

using namespace std::chrono_literals;
using test_support::ipv4;
using test_support::loopback_listener;

// The open-socket set is shared by the whole process, so TearDown empties it; otherwise
// descriptors added in one test would show up in the next one's sockset_members().
class SocketsTest : public net_fixture {
protected:
    void TearDown() override
    {
        for (int fd : sockset_members()) sockset_del(fd);
        net_fixture::TearDown();
    }
};

// A connected pair of TCP sockets over loopback: {client, accepted}.
std::pair<int, int> loopback_connection()
{
    // A loopback connect completes against the listener's backlog before accept is called, so one
    // thread can connect and then accept. The listener is closed because only the connected pair
    // is needed.
    int port = 0;
    int listener = loopback_listener(&port);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    connect(client, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    return {client, server};
}

// F_GETFD fails (EBADF) once a descriptor is closed, which tells a closed socket from one that was
// only shut down.
bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST_F(SocketsTest, AddressComparisonLooksAtFamilyAndIpv4AddressOnly)
{
    // `same` differs from `a` only in its port, so comparing equal shows that the port is ignored.
    sockaddr_in a = ipv4("127.0.0.1", 24554), same = ipv4("127.0.0.1", 1), other = ipv4("127.0.0.2", 24554);
    auto* pa = reinterpret_cast<sockaddr*>(&a);
    EXPECT_EQ(sockaddr_cmp_addr(pa, reinterpret_cast<sockaddr*>(&same)), 0);
    EXPECT_NE(sockaddr_cmp_addr(pa, reinterpret_cast<sockaddr*>(&other)), 0);
    EXPECT_NE(sockaddr_cmp_addr(reinterpret_cast<sockaddr*>(&other), pa), 0);

    sockaddr_in6 six{}, six2{};
    six.sin6_family = six2.sin6_family = AF_INET6;
    EXPECT_EQ(sockaddr_cmp_addr(pa, reinterpret_cast<sockaddr*>(&six)), AF_INET - AF_INET6);
    EXPECT_EQ(sockaddr_cmp_addr(reinterpret_cast<sockaddr*>(&six), reinterpret_cast<sockaddr*>(&six2)), -1);
    EXPECT_EQ(count_logged(core::LOG_WARN, "Unsupported address family: " + std::to_string(AF_INET6)), 1);
}

TEST_F(SocketsTest, TheSetKeepsOrderAndRemovesTheFirstMatchOnly)
{
    // Duplicates are kept: deleting 5 removes the earlier 5, leaving {6, 5} in insertion order.
    // Deleting 99, which is absent, changes nothing.
    sockset_add(5);
    sockset_add(6);
    sockset_add(5);
    sockset_del(5);
    EXPECT_EQ(sockset_members(), (std::vector<int>{6, 5}));
    sockset_del(99);
    EXPECT_EQ(sockset_members(), (std::vector<int>{6, 5}));
}

TEST_F(SocketsTest, TheSetHoldsFarMoreThan64Sockets)
{
    // The set stores descriptor numbers only, so 1000 to 1599 need not be open; that gives 600
    // entries.
    for (int fd = 1000; fd < 1600; ++fd) EXPECT_EQ(sockset_add(fd), 0);
    EXPECT_EQ(sockset_members().size(), 600u);
}

TEST_F(SocketsTest, WakingTheSetEndsABlockedReceiveButLeavesTheSocketToItsOwner)
{
    auto [client, server] = loopback_connection();
    ASSERT_GE(client, 0);
    // tracked_socket puts client into the set. Waking behaves like shutting down both directions:
    // recv sees end of stream (0) and send fails, yet the descriptor stays open.
    tracked_socket tracked(client);
    auto blocked = std::async(std::launch::async, [fd = tracked.get()] {
        char c;
        return recv(fd, &c, 1, 0);
    });
    // The 200 ms timeout shows the recv really blocked before the wake.
    EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
    sockset_wake_all();
    ASSERT_EQ(blocked.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), 0);
    EXPECT_TRUE(is_open(tracked.get()));
    // MSG_NOSIGNAL turns a send on the shut socket into -1 with EPIPE instead of a SIGPIPE that
    // would end the test process.
    EXPECT_EQ(send(tracked.get(), "x", 1, MSG_NOSIGNAL), -1);
    close(server);
}

TEST_F(SocketsTest, WakingTheSetLeavesPipesOpen)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Shutdown does not apply to a pipe, so after the wake its write end still accepts a byte.
    sockset_add(fds[1]);
    sockset_wake_all();
    EXPECT_EQ(write(fds[1], "x", 1), 1);
    sockset_del(fds[1]);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(SocketsTest, ATrackedSocketLeavesTheSetBeforeItIsClosed)
{
    auto [client, server] = loopback_connection();
    {
        // The move leaves first at -1, so only second removes the descriptor and closes it at the
        // end of the scope; the set holds client once throughout.
        tracked_socket first(client);
        EXPECT_EQ(sockset_members(), (std::vector<int>{client}));
        tracked_socket second(std::move(first));
        EXPECT_EQ(first.get(), -1);
        EXPECT_EQ(sockset_members(), (std::vector<int>{client}));
    }
    EXPECT_TRUE(sockset_members().empty());
    EXPECT_FALSE(is_open(client));
    close(server);
}

TEST_F(SocketsTest, ATrackedSocketHandedToAnotherThreadStaysInTheSet)
{
    auto [client, server] = loopback_connection();
    // release hands the descriptor back while leaving it open and in the set. adopt in the other
    // thread takes it over, and that object's destruction at the end of the lambda removes and
    // closes it.
    int handed = tracked_socket(client).release();
    EXPECT_EQ(handed, client);
    EXPECT_EQ(sockset_members(), (std::vector<int>{client}));
    EXPECT_TRUE(is_open(client));
    std::async(std::launch::async, [handed] {
        tracked_socket taken = tracked_socket::adopt(handed);
        EXPECT_EQ(sockset_members(), (std::vector<int>{handed}));
    }).get();
    EXPECT_TRUE(sockset_members().empty());
    EXPECT_FALSE(is_open(client));
    close(server);
}

TEST_F(SocketsTest, TheListenTableTakesSixteenSocketsAndClosesTheSeventeenth)
{
    std::vector<int> fds;
    // There are MAX_LISTEN_SOCKETS + 1 listeners. Adding to a full table returns -1 and closes the
    // rejected descriptor, so the caller must not use it afterwards.
    for (int i = 0; i < MAX_LISTEN_SOCKETS + 1; ++i) {
        int port = 0;
        fds.push_back(loopback_listener(&port));
        ASSERT_GE(fds.back(), 0);
    }
    for (int i = 0; i < MAX_LISTEN_SOCKETS; ++i) EXPECT_EQ(listen_socket_add(fds[i]), 0);
    EXPECT_EQ(listen_socket_add(fds.back()), -1);
    EXPECT_FALSE(is_open(fds.back()));
    EXPECT_EQ(listen_socket_fds(), std::vector<int>(fds.begin(), fds.end() - 1));

    close_listen_sockets();
    EXPECT_TRUE(listen_socket_fds().empty());
    for (int i = 0; i < MAX_LISTEN_SOCKETS; ++i) {
        EXPECT_FALSE(is_open(fds[i]));
        EXPECT_EQ(count_logged(core::LOG_DEBUG, "Closing server socket # " + std::to_string(fds[i])), 1);
    }
}

// The wake logs the "Closing server socket #" line for fd but leaves it open. The later
// close_listen_sockets really closes it without a second line, so the count stays at 1.
TEST_F(SocketsTest, WakingListenSocketsReturnsAWaitingPollAndAcceptAtOnce)
{
    int port = 0;
    int fd = loopback_listener(&port);
    ASSERT_EQ(listen_socket_add(fd), 0);
    // The poll waits up to 10 s, so a return within the 1 s wait comes from the wake. It reports
    // one ready descriptor, and accept then fails with EINVAL because the socket no longer
    // listens.
    auto waiting = std::async(std::launch::async, [fd] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 10000);
    });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    wake_listen_sockets();
    ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 1);
    EXPECT_EQ(accept(fd, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(is_open(fd)) << "the owner closes its listening sockets itself";
    EXPECT_EQ(count_logged(core::LOG_DEBUG, "Closing server socket # " + std::to_string(fd)), 1);

    close_listen_sockets();
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(count_logged(core::LOG_DEBUG, "Closing server socket # " + std::to_string(fd)), 1);
}

TEST_F(SocketsTest, NonblockingReceivesReturnAtOnce)
{
    auto [client, server] = loopback_connection();
    // With no data sent by the peer, a nonblocking recv returns -1 with EAGAIN instead of waiting.
    EXPECT_EQ(set_nonblocking(client), 0);
    char c;
    EXPECT_EQ(recv(client, &c, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(client);
    close(server);
}

TEST_F(SocketsTest, ANonblockingFailureIsLoggedUnlessExiting)
{
    // Descriptor -1 gives EBADF, whose system text ends the line. Once exit_flag is set the same
    // failure still returns -1 but is not logged, so the count stays at 1.
    const std::string line = "ioctlsocket (FIONBIO): Bad file descriptor";
    EXPECT_EQ(set_nonblocking(-1), -1);
    EXPECT_EQ(count_logged(core::LOG_ERROR, line), 1);
    core::exit_flag = 1;
    EXPECT_EQ(set_nonblocking(-1), -1);
    EXPECT_EQ(count_logged(core::LOG_ERROR, line), 1);
}

}  // namespace
}  // namespace mavex::net
