#include "net/early_closes.h"

#include "core/guarded.h"
#include "core/log.h"
#include "core/sync.h"

namespace mavex::net {

namespace {

struct interval_count {
    bool open = false;
    early_close_clock::time_point end{};
    long unlogged = 0;
};

core::guarded<interval_count> closes(&core::vars_lock);

// The count to log when the open interval is over (0: none), and the
// next interval begun; an interval without any closes the run.
long end_due_interval(interval_count* c, early_close_clock::time_point now)
{
    if (!c->open || c->end > now) return 0;
    const long n = c->unlogged;
    c->unlogged = 0;
    if (n == 0)
        c->open = false;
    else
        c->end = now + early_close_interval;
    return n;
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
    bool first = false;
    {
        auto c = closes.lock();
        due = end_due_interval(&*c, now);
        if (c->open) {
            ++c->unlogged;
        } else {
            c->open = true;
            c->end = now + early_close_interval;
            first = true;
        }
    }
    log_count(due);
    return first;
}

void early_close_flush(early_close_clock::time_point now)
{
    long due = 0;
    {
        auto c = closes.lock();
        due = end_due_interval(&*c, now);
    }
    log_count(due);
}

int early_close_wake_ms(early_close_clock::time_point now)
{
    auto c = closes.lock();
    if (!c->open) return -1;
    if (c->end <= now) return 0;
    // Rounded up: a wake before the moment would find nothing due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(c->end - now).count();
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

}  // namespace mavex::net
