/*
 * Groups like events by interval: the first event of a run opens an interval, later ones are only
 * counted, and note() first hands back any count that has come due.
 */
#include "net/interval_count.h"

namespace mavex::net {

bool interval_count::note(clock::time_point now, long* due)
{
    *due = end_due(now);
    if (open_) {
        ++unlogged_;
        return false;
    }
    open_ = true;
    end_ = now + length_;
    return true;
}

// With a 60 s length, events at 0, 10 and 20 s leave 2 unlogged; a call at 70 s returns 2 and
// moves the end to 130 s.
long interval_count::end_due(clock::time_point now)
{
    if (!open_ || end_ > now) return 0;
    const long n = unlogged_;
    unlogged_ = 0;
    if (n == 0)
        open_ = false;
    else
        end_ = now + length_;
    return n;
}

long interval_count::take_pending()
{
    const long n = unlogged_;
    unlogged_ = 0;
    open_ = false;
    return n;
}

int interval_count::wake_ms(clock::time_point now) const { return open_ ? millis_until(end_, now) : -1; }

int millis_until(interval_count::clock::time_point when, interval_count::clock::time_point now)
{
    if (when <= now) return 0;
    // Rounded up: a wake before the moment would find nothing due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

}  // namespace mavex::net
