// The server manager's listening sockets, opened from listen entries on
// loopback; the sessions themselves are exercised by daemon_*_test.py.
#include "net/servmgr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/sync.h"
#include "net/sockets.h"
#include "tests/net/net_fixture.h"
#include "tests/support/inet.h"

namespace mavex::net {
namespace {

using namespace std::chrono_literals;

// Each test fills cfg_ with listen entries and then calls the server manager on it; opened sockets
// are read back through listen_socket_fds() and log lines through count_logged().
class ServerManagerTest : public net_fixture {
protected:
    // snprintf always NUL-terminates and cuts a text longer than the field, so an overlong address
    // or port is truncated rather than written past the entry.
    void listen_on(const char* addr, const char* port)
    {
        core::listen_entry e;
        snprintf(e.addr, sizeof e.addr, "%s", addr);
        snprintf(e.port, sizeof e.port, "%s", port);
        cfg_.listens.push_back(e);
    }

    core::config_record cfg_;
};

// Port "0" in the entries lets the kernel pick any free port, so the bound address is the only
// part that can be checked; getsockname reports it.
sockaddr_in bound_address(int fd)
{
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    return sin;
}

TEST_F(ServerManagerTest, EveryEntryGetsItsListeningSocketAndItsLine)
{
    // The empty address stands for the any-address and is logged as "*"; both entries use port 0,
    // so they cannot collide.
    listen_on("127.0.0.1", "0");
    listen_on("", "0");
    // The sockets come back in entry order, so fds[0] belongs to the loopback entry and fds[1] to
    // the empty one.
    EXPECT_EQ(servmgr_open_listeners(&cfg_), 2);
    std::vector<int> fds = listen_socket_fds();
    ASSERT_EQ(fds.size(), 2u);
    EXPECT_EQ(bound_address(fds[0]).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(bound_address(fds[1]).sin_addr.s_addr, htonl(INADDR_ANY));  // "*": the any-address
    EXPECT_EQ(count_logged(core::LOG_NOTE, "servmgr listen on 127.0.0.1:0"), 1);
    EXPECT_EQ(count_logged(core::LOG_NOTE, "servmgr listen on *:0"), 1);
}

TEST_F(ServerManagerTest, TheSeventeenthAddressGetsNoSocketYetItsEntryIsLogged)
{
    // Seventeen entries are one more than the listening table's sixteen places, so the count stops
    // at 16 while each of the 17 entries still gets its log line.
    for (int i = 0; i < 17; ++i) listen_on("127.0.0.1", "0");
    EXPECT_EQ(servmgr_open_listeners(&cfg_), 16);
    EXPECT_EQ(listen_socket_fds().size(), 16u);
    EXPECT_EQ(count_logged(core::LOG_NOTE, "servmgr listen on 127.0.0.1:0"), 17);
}

TEST_F(ServerManagerTest, APortInUseFailsTheOpeningWithTheBindErrorNamingTheAddressInTheSystemsWords)
{
    // A listener held on a kernel-chosen port makes the second entry's bind fail with EADDRINUSE,
    // whose system text ends the logged line.
    int taken_port = 0;
    int taken = test_support::loopback_listener(&taken_port);
    ASSERT_GE(taken, 0);
    const std::string port = std::to_string(taken_port);

    listen_on("127.0.0.1", "0");
    listen_on("127.0.0.1", port.c_str());
    // One failing entry makes the whole call return -1, even though the first entry was opened.
    EXPECT_EQ(servmgr_open_listeners(&cfg_), -1);
    EXPECT_EQ(count_logged(core::LOG_ERROR, "servmgr bind(): 127.0.0.1:" + port + ": Address already in use"),
              1);
    EXPECT_EQ(listen_socket_fds().size(), 1u);  // the first entry's socket stays for the clean-up
    close(taken);
}

TEST_F(ServerManagerTest, NoListenEntryMeansNoSocketAndAFailure)
{
    // cfg_ has no listen entries here, so nothing is opened and the call fails with the error
    // line.
    EXPECT_EQ(servmgr_open_listeners(&cfg_), -1);
    EXPECT_EQ(count_logged(core::LOG_ERROR, "servmgr: No listen socket open"), 1);
}

TEST_F(ServerManagerTest, ABadPortTextFailsTheLookUp)
{
    // 70000 is above the largest 16-bit port, 65535, so the resolver rejects the service text;
    // only the prefix is compared because the rest is the resolver's own message.
    listen_on("127.0.0.1", "70000");
    EXPECT_EQ(servmgr_open_listeners(&cfg_), -1);
    EXPECT_TRUE(logged_prefix(core::LOG_ERROR, "servmgr getaddrinfo: "));
    EXPECT_TRUE(listen_socket_fds().empty());
}

// The exit handler shuts the listening sockets down and raises the flag:
// the loop must return at once rather than spin on sockets that stay ready.
TEST_F(ServerManagerTest, TheListenLoopEndsAtOnceWhenTheExitHandlerWakesIt)
{
    listen_on("127.0.0.1", "0");
    // A delay of 60 is far longer than the 2 s the test waits, so the timed path cannot account
    // for a prompt return.
    cfg_.rescan_delay = 60;
    busy_refusals refusals;
    auto done = std::async(std::launch::async, [&] { return servmgr_listen_loop(&cfg_, &refusals); });
    // The pause lets the loop reach its wait before the flag is raised and the sockets are woken.
    std::this_thread::sleep_for(100ms);
    core::exit_flag = 1;
    wake_listen_sockets();
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(done.get(), -1);
}

}  // namespace
}  // namespace mavex::net
