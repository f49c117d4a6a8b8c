// Test helper: IPv4 addresses and listening sockets on the loopback address.
//
//   ipv4(addr, port)         the sockaddr_in of dotted text and a port
//   loopback_listener(&port) a listening TCP socket on 127.0.0.1 and an
//                            ephemeral port (stored in *port); -1 on failure.
//                            The caller closes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace mavex::test_support {

inline sockaddr_in ipv4(const char* addr, int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &sin.sin_addr);
    return sin;
}

inline int loopback_listener(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 5) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(sin.sin_port);
    return fd;
}

}  // namespace mavex::test_support
