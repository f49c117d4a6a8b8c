#include "net/early_closes.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/guarded.h"
#include "core/log.h"
#include "core/sync.h"
#include "net/interval_count.h"
#include "platform/owners.h"

namespace mavex::net {

namespace {

core::guarded<interval_count> closes(&core::vars_lock, early_close_interval);

// The server manager's wake-up: an interval that opens while it sleeps
// toward its next reload check would otherwise wait that long for its
// line. Made at first use and never closed: a session thread the exit
// handler gave up on may still write to it while the process ends.
struct wake_pipe {
    platform::fd_owner read_end;
    platform::fd_owner write_end;
};

wake_pipe& manager_wake()
{
    static wake_pipe* const wake = [] {
        auto* w = new wake_pipe;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            w->read_end.reset(fds[0]);
            w->write_end.reset(fds[1]);
        }
        return w;
    }();
    return *wake;
}

void wake_manager()
{
    const char byte = 1;
    // A full pipe already holds a wake-up.
    if (manager_wake().write_end) (void)::write(manager_wake().write_end.get(), &byte, 1);
}

void take_wake_ups()
{
    char sink[64];
    if (!manager_wake().read_end) return;
    while (::read(manager_wake().read_end.get(), sink, sizeof sink) > 0) {
    }
}

void log_count(long n)
{
    if (n == 0) return;
    core::log_msg(core::LOG_ERROR, "closed before the first frame: %ld more connections in %lld sec", n,
                  static_cast<long long>(early_close_interval.count()));
}

}  // namespace

bool early_close_note(early_close_clock::time_point now)
{
    long due = 0;
    const bool first = closes.lock()->note(now, &due);
    // The thread's own lines go first: the count, written inside the hold,
    // would be dropped with them, and its interval is already over.
    core::log_hold_end(first);
    if (first) wake_manager();
    log_count(due);
    return first;
}

void early_close_flush(early_close_clock::time_point now)
{
    // Taken before the count is looked at: an interval opened after this
    // leaves a wake-up for the next wait.
    take_wake_ups();
    const long due = closes.lock()->end_due(now);
    log_count(due);
}

int early_close_wake_ms(early_close_clock::time_point now) { return closes.lock()->wake_ms(now); }

int early_close_wake_fd() { return manager_wake().read_end.get(); }

void early_close_flush_pending()
{
    const long n = closes.lock()->take_pending();
    log_count(n);
}

}  // namespace mavex::net
