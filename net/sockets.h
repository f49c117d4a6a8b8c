// sockets: small socket functions, the open-socket set and the listening
// sockets.
//
// set_nonblocking(fd) -> 0 or -1 (logged unless exiting).
// sockaddr_cmp_addr(a, b) is 0 when both are the same IPv4 address.
//
// The open-socket set holds the descriptors that calls and sessions may
// block on, under vars_lock, without a size limit. Its members belong to
// their threads: a thread removes its descriptor from the set before it
// closes it (tracked_socket does both in order), so the set never names a
// closed or reused descriptor; release and adopt pass a tracked descriptor
// from one thread to another without leaving the set. sockset_wake_all, for the exit handler,
// shuts every socket of the set down, which ends blocked receives and
// sends at once, and closes none; pipes in the set are left as they are.
//
// The listening sockets (at most 16) are owned by this table, under
// vars_lock: listen_socket_add takes one over (0, or -1 when full: then it
// is closed), close_listen_sockets closes and forgets them all (the server
// manager, on a reload or at its end), wake_listen_sockets shuts them down
// for the exit handler without closing them, so a waiting poll and accept
// return at once and the manager closes them itself.
#pragma once

#include <sys/socket.h>

#include <vector>

#include "platform/owners.h"

namespace mavex::net {

int set_nonblocking(int fd);
int sockaddr_cmp_addr(const sockaddr* a, const sockaddr* b);

int sockset_add(int fd);
void sockset_del(int fd);
void sockset_wake_all();
std::vector<int> sockset_members();

// Owns a socket (or a pipe end) and its place in the open-socket set.
class tracked_socket {
public:
    tracked_socket() = default;
    explicit tracked_socket(int fd);
    ~tracked_socket() { reset(); }
    tracked_socket(tracked_socket&& other) noexcept = default;
    tracked_socket& operator=(tracked_socket&& other) noexcept;
    tracked_socket(const tracked_socket&) = delete;
    tracked_socket& operator=(const tracked_socket&) = delete;

    int get() const { return fd_.get(); }
    explicit operator bool() const { return bool(fd_); }
    // Leaves the set, then closes.
    void reset();
    // Hands the descriptor on (to a thread's argument block) while it stays
    // in the set; the receiver takes it over with adopt().
    int release();
    static tracked_socket adopt(int fd);

private:
    // Closed only by reset(), after the descriptor has left the set.
    platform::fd_owner fd_;
};

enum { MAX_LISTEN_SOCKETS = 16 };

int listen_socket_add(int fd);
std::vector<int> listen_socket_fds();
void close_listen_sockets();
void wake_listen_sockets();

}  // namespace mavex::net
