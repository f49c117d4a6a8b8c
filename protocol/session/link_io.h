// link_io: the two descriptors a session runs over (one socket, or a pair
// of pipes or a socket pair), non-blocking.
//
// link_nonblocking puts a descriptor into non-blocking mode (0, or -1 with
// errno). link_is_socket tells a socket from a pipe. link_read / link_write
// move bytes (send without SIGPIPE on sockets) and return the count, or -1
// with errno. link_would_block is true for the errors that mean "try later".
// link_error_text gives the log text of an error: the system's own words,
// on pipes and sockets alike. link_wait blocks in poll()
// until a wanted direction is ready or the wait (microseconds) is over;
// returns the number of ready directions, 0 on time-out, -1 with errno.
// Hang-ups and errors count as ready, so the next read or write reports them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace mavex::protocol {

int link_nonblocking(int fd);
bool link_is_socket(int fd);
ssize_t link_read(int fd, void* buf, size_t len, bool pipe_mode);
ssize_t link_write(int fd, const void* buf, size_t len, bool pipe_mode);
bool link_would_block(int err);
std::string link_error_text(int err, bool pipe_mode);

struct link_ready {
    bool readable = false;
    bool writable = false;
};

int link_wait(int in_fd, bool want_read, int out_fd, bool want_write, long wait_usec, link_ready* ready);

}  // namespace mavex::protocol
