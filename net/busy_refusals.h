// busy_refusals: the callers the server manager refuses itself, without a
// session thread, while `maxservers` sessions run already.
//
// refuse(sock, frames, now) writes the refusal frames to a new connection at
// once (a fresh socket's buffer holds them), closes it for writing and keeps
// it until the caller closes it too, or for a couple of seconds: closing it
// with the caller's greeting unread would reset the connection, and the
// reset can destroy the refusal before the caller has read it. At most
// max_waiting connections are kept; beyond that the oldest is closed.
// add_to_wait(fds) appends the kept connections to a poll set; serve(fds,
// n, now) takes the n entries it appended, after the wait, reads and drops
// what the callers sent, closes those the callers closed and those whose
// time is up, and writes the log line that is due. next_wake_ms(now) is how
// long the manager may wait before something here is due (-1: nothing).
// let_go() is for the manager's end: it serves the kept connections alone
// until each is closed that way, within the couple of seconds.
// Only the server manager's thread uses an instance; the manager keeps one
// for its whole run, so a reload neither closes the callers it keeps nor
// ends their count.
// The log: the first refusal after a quiet interval writes "too many
// servers" at once; the others of the same interval are counted and written
// as one line when it ends, so a flood of callers costs a line per
// interval. The count is the process's, under vars_lock (net/interval_count):
// busy_refusal_flush_pending(), for the exit handler once the server
// manager has ended, writes the count not yet written, due or not.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "net/sockets.h"

namespace mavex::net {

class busy_refusals {
public:
    using clock = std::chrono::steady_clock;
    static constexpr auto linger = std::chrono::seconds(2);
    static constexpr auto log_interval = std::chrono::seconds(10);
    static constexpr size_t max_waiting = 256;

    void refuse(tracked_socket sock, const std::string& frames, clock::time_point now);
    void add_to_wait(std::vector<pollfd>* fds) const;
    void serve(const pollfd* fds, size_t n, clock::time_point now);
    int next_wake_ms(clock::time_point now) const;
    void let_go();
    size_t waiting() const { return waiting_.size(); }

private:
    struct waiting_caller {
        tracked_socket sock;
        clock::time_point until;
    };
    std::deque<waiting_caller> waiting_;  // in the order refused, so by `until`
};

void busy_refusal_flush_pending();

}  // namespace mavex::net
