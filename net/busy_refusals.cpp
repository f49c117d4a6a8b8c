#include "net/busy_refusals.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "core/guarded.h"
#include "core/log.h"
#include "core/sync.h"
#include "net/interval_count.h"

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

core::guarded<interval_count> refusals_counted(&core::vars_lock, busy_refusals::log_interval);

void log_count(long n)
{
    if (n == 0) return;
    core::log_msg(core::LOG_ERROR, "too many servers: %ld more callers refused in %lld sec", n,
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::seconds>(busy_refusals::log_interval).count()));
}

// The first refusal of an interval is named, the others counted.
void count(busy_refusals::clock::time_point now)
{
    long due = 0;
    const bool first = refusals_counted.lock()->note(now, &due);
    log_count(due);
    if (first) core::log_msg(core::LOG_ERROR, "too many servers");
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
    const long due = refusals_counted.lock()->end_due(now);
    log_count(due);
}

int busy_refusals::next_wake_ms(clock::time_point now) const
{
    int wait = -1;
    if (!waiting_.empty()) wait = millis_until(waiting_.front().until, now);
    const int log_wait = refusals_counted.lock()->wake_ms(now);
    if (log_wait >= 0 && (wait < 0 || log_wait < wait)) wait = log_wait;
    return wait;
}

void busy_refusals::let_go()
{
    // The exit handler shuts the kept connections down: each then reads
    // as closed once what its caller sent has been taken, so an exit is
    // not held up; on other ends the callers' own pace, within the linger
    // time, decides.
    while (!waiting_.empty()) {
        std::vector<pollfd> fds;
        add_to_wait(&fds);
        const int rc = ::poll(fds.data(), fds.size(), next_wake_ms(clock::now()));
        serve(fds.data(), rc < 0 ? 0 : fds.size(), clock::now());
    }
}

void busy_refusal_flush_pending()
{
    const long n = refusals_counted.lock()->take_pending();
    log_count(n);
}

}  // namespace mavex::net
