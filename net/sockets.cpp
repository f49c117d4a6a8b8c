#include "net/sockets.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/flags.h"
#include "core/log.h"
#include "core/sync.h"
#include "core/winlayer.h"
#include "platform/errors.h"
#include "platform/net.h"

namespace mavex::net {

namespace {

struct listen_slot {
    platform::fd_owner fd;
    bool announced;  // "Closing server socket" already logged by a wake
};

// Reached only through the functions below, under vars_lock. Never
// destroyed: threads the exit handler gave up on may still leave the set
// while the process ends.
std::vector<int>& open_sockets = *new std::vector<int>;
std::vector<listen_slot>& listen_table = *new std::vector<listen_slot>;

}  // namespace

int set_nonblocking(int fd)
{
    int err = platform::socket_set_nonblocking(fd);
    if (err == 0) return 0;
    if (!core::exit_flag && err != ENOTSOCK)
        core::log_msg(core::LOG_ERROR, "ioctlsocket (FIONBIO): %s", platform::socket_error_text(err).c_str());
    return -1;
}

int sockaddr_cmp_addr(const sockaddr* a, const sockaddr* b)
{
    if (a->sa_family != b->sa_family) return a->sa_family - b->sa_family;
    if (a->sa_family != AF_INET) {
        core::log_msg(core::LOG_WARN, "Unsupported address family: %d", a->sa_family);
        return -1;
    }
    sockaddr_in x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return static_cast<int>(static_cast<uint32_t>(x.sin_addr.s_addr - y.sin_addr.s_addr));
}

// The set has no fixed size: a slot limit would leave the sockets of busy
// daemons (hundreds of sessions) out of reach of the exit handler.
int sockset_add(int fd)
{
    core::guard lock(&core::vars_lock);
    open_sockets.push_back(fd);
    return 0;
}

void sockset_del(int fd)
{
    core::guard lock(&core::vars_lock);
    auto it = std::find(open_sockets.begin(), open_sockets.end(), fd);
    if (it != open_sockets.end()) open_sockets.erase(it);
}

void sockset_wake_all()
{
    // Under the lock no owner can close (it must leave the set first), so
    // every number here is still its owner's open descriptor.
    core::guard lock(&core::vars_lock);
    for (int fd : open_sockets) platform::socket_wake(fd);
}

std::vector<int> sockset_members()
{
    core::guard lock(&core::vars_lock);
    return open_sockets;
}

tracked_socket::tracked_socket(int fd) : fd_(fd)
{
    if (fd_) sockset_add(fd_.get());
}

tracked_socket& tracked_socket::operator=(tracked_socket&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

int tracked_socket::release() { return fd_.release(); }

tracked_socket tracked_socket::adopt(int fd)
{
    tracked_socket owner;
    owner.fd_.reset(fd);
    return owner;
}

// The set must never name a closed descriptor: the number could be reused
// by another thread's socket, which a wake would then shut down.
void tracked_socket::reset()
{
    if (!fd_) return;
    sockset_del(fd_.get());
    fd_.reset();
}

int listen_socket_add(int fd)
{
    platform::fd_owner owned(fd);
    core::guard lock(&core::vars_lock);
    if (listen_table.size() >= MAX_LISTEN_SOCKETS) return -1;
    listen_table.push_back({std::move(owned), false});
    return 0;
}

std::vector<int> listen_socket_fds()
{
    core::guard lock(&core::vars_lock);
    std::vector<int> fds;
    for (const listen_slot& slot : listen_table) fds.push_back(slot.fd.get());
    return fds;
}

// vars_lock is innermost, so the log lines are written after it is released.
void close_listen_sockets()
{
    std::vector<listen_slot> closing;
    {
        core::guard lock(&core::vars_lock);
        closing.swap(listen_table);
    }
    for (listen_slot& slot : closing) {
        if (!slot.announced) core::log_msg(core::LOG_DEBUG, "Closing server socket # %i", slot.fd.get());
        slot.fd.reset();
    }
}

void wake_listen_sockets()
{
    std::vector<int> announce;
    {
        core::guard lock(&core::vars_lock);
        for (listen_slot& slot : listen_table) {
            if (!slot.announced) announce.push_back(slot.fd.get());
            slot.announced = true;
            platform::socket_wake(slot.fd.get());
        }
    }
    for (int fd : announce) core::log_msg(core::LOG_DEBUG, "Closing server socket # %i", fd);
}

}  // namespace mavex::net
