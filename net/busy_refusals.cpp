#include "net/busy_refusals.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "core/log.h"

namespace mavex::net {

namespace {

// True while the caller may still send: what it sent is read and dropped.
bool caller_still_open(int fd)
{
    char sink[4096];
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

int millis_until(busy_refusals::clock::time_point when, busy_refusals::clock::time_point now)
{
    if (when <= now) return 0;
    // Rounded up: a wake before the moment would find nothing due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

}  // namespace

void busy_refusals::refuse(tracked_socket sock, const std::string& frames, clock::time_point now)
{
    count(now);
    (void)::send(sock.get(), frames.data(), frames.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(sock.get(), SHUT_WR);
    if (waiting_.size() >= max_waiting) waiting_.pop_front();
    waiting_.push_back({std::move(sock), now + linger});
}

void busy_refusals::add_to_wait(std::vector<pollfd>* fds) const
{
    for (const waiting_caller& w : waiting_) fds->push_back({w.sock.get(), POLLIN, 0});
}

void busy_refusals::serve(const pollfd* fds, size_t n, clock::time_point now)
{
    std::deque<waiting_caller> kept;
    for (size_t i = 0; i < waiting_.size(); ++i) {
        waiting_caller& w = waiting_[i];
        const bool ready = i < n && fds[i].fd == w.sock.get() && fds[i].revents != 0;
        if (w.until <= now || (ready && !caller_still_open(w.sock.get()))) continue;  // closed as it goes
        kept.push_back(std::move(w));
    }
    waiting_ = std::move(kept);
    if (interval_open_ && interval_end_ <= now) end_interval(now);
}

int busy_refusals::next_wake_ms(clock::time_point now) const
{
    int wait = -1;
    if (!waiting_.empty()) wait = millis_until(waiting_.front().until, now);
    if (interval_open_) {
        const int log_wait = millis_until(interval_end_, now);
        if (wait < 0 || log_wait < wait) wait = log_wait;
    }
    return wait;
}

void busy_refusals::count(clock::time_point now)
{
    if (interval_open_ && interval_end_ <= now) end_interval(now);
    if (interval_open_) {
        ++unlogged_;
        return;
    }
    core::log_msg(core::LOG_ERROR, "too many servers");
    interval_open_ = true;
    interval_end_ = now + log_interval;
}

void busy_refusals::end_interval(clock::time_point now)
{
    if (unlogged_ == 0) {
        interval_open_ = false;
        return;
    }
    core::log_msg(
        core::LOG_ERROR, "too many servers: %ld more callers refused in %lld sec", unlogged_,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(log_interval).count()));
    unlogged_ = 0;
    interval_end_ = now + log_interval;
}

}  // namespace mavex::net
