// early_closes: the connections that close before their first frame,
// logged once per interval rather than line by line.
//
// A session thread of the server manager keeps its log lines back until
// the caller's first frame (core/log: log_hold_begin; the reader ends the
// hold). A connection that ended still holding calls early_close_note(now)
// on its own thread: true for the first of an interval, whose lines are
// then written as they are; false for the others, which are counted (their
// lines are dropped). It ends the thread's hold itself, before it writes
// the count of an interval that was due, so that line never goes with the
// dropped ones; an interval it opens wakes the server manager
// (early_close_wake_fd), which may be asleep toward its next reload check.
// early_close_flush(now), from the server manager's loop, writes the count
// of an interval that has ended as one line, "closed before the first
// frame: N more connections in 10 sec", in the manner of the refusals'
// summary (net/busy_refusals), and takes the wake-up it was sent; an
// interval without any closes the run, so that the next connection is
// logged in full again. early_close_wake_ms(now) is how long the manager
// may wait before that line is due (-1: nothing). early_close_wake_fd() is
// the descriptor the manager adds to its wait: readable once an interval
// has opened (-1 when it could not be made; the manager then wakes only at
// its own times). early_close_flush_pending(), for the exit handler once
// the session threads have ended, writes the count not yet written, due
// or not.
// Shared by every session thread, under vars_lock; lines are written after
// the lock is released.
#pragma once

#include <chrono>

namespace mavex::net {

using early_close_clock = std::chrono::steady_clock;
inline constexpr auto early_close_interval = std::chrono::seconds(10);

bool early_close_note(early_close_clock::time_point now);
void early_close_flush(early_close_clock::time_point now);
int early_close_wake_ms(early_close_clock::time_point now);
int early_close_wake_fd();
void early_close_flush_pending();

}  // namespace mavex::net
