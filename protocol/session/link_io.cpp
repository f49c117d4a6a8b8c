// Non-blocking descriptor I/O and the poll() wait of the session loop.
#include "protocol/session/link_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/winlayer.h"
#include "platform/errors.h"

namespace mavex::protocol {

int link_nonblocking(int fd)
{
    // The current status flags are read and O_NONBLOCK is added to them, so flags already set stay
    // set.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

bool link_is_socket(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    // Only the call's success is used: getsockopt with SO_TYPE fails on a descriptor that is not a
    // socket.
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

ssize_t link_read(int fd, void* buf, size_t len, bool pipe_mode)
{
    ssize_t n;
    do {
        // A call interrupted by a signal is retried; any other error leaves errno for the caller.
        n = pipe_mode ? read(fd, buf, len) : recv(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t link_write(int fd, const void* buf, size_t len, bool pipe_mode)
{
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a write to a closed socket fail with EPIPE instead of raising
        // SIGPIPE.
        n = pipe_mode ? write(fd, buf, len) : send(fd, buf, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool link_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

std::string link_error_text(int err, bool pipe_mode)
{
    return pipe_mode ? platform::error_text(err) : platform::socket_error_text(err);
}

int link_wait(int in_fd, bool want_read, int out_fd, bool want_write, long wait_usec, link_ready* ready)
{
    *ready = {};
    pollfd fds[2];
    nfds_t n = 0;
    int in_slot = -1, out_slot = -1;
    if (want_read) {
        in_slot = static_cast<int>(n);
        fds[n++] = {in_fd, POLLIN, 0};
    }
    if (want_write) {
        out_slot = static_cast<int>(n);
        fds[n++] = {out_fd, POLLOUT, 0};
    }
    // Microseconds round up to milliseconds, so a short wait never becomes a zero poll: 1500 gives
    // 2, 1 gives 1, and 0 stays 0.
    int ms = static_cast<int>((wait_usec + 999) / 1000);
    int rc;
    do {
        rc = poll(n ? fds : nullptr, n, ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return rc;
    // Any revents, POLLHUP or POLLERR included, marks the direction ready.
    if (in_slot >= 0 && fds[in_slot].revents) ready->readable = true;
    if (out_slot >= 0 && fds[out_slot].revents) ready->writable = true;
    return int(ready->readable) + int(ready->writable);
}

}  // namespace mavex::protocol
