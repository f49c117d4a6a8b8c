// interval_count: a run of like events written to the log once per
// interval rather than once each (the early closes of net/early_closes,
// the refusals of net/busy_refusals).
//
// note(now, &due) counts one event at now: true when it opens an interval,
// and its caller then writes it in full; false when it is only counted.
// end_due(now) ends an interval whose end has come: it returns the count
// to be written as one line (0: none) and begins the next interval; an
// interval without any events closes the run, so that the next event is
// written in full again. note() ends a due interval first and gives its
// count in *due, to be written before the event's own line. take_pending()
// is for the exit: the count not yet written, due or not, and the run
// closed. wake_ms(now) is how long until the open interval ends (-1: none
// open). The owner guards the value and writes the lines, after releasing
// its lock. millis_until(when, now) is the wait of a poll until a moment,
// rounded up and bounded.
#pragma once

#include <chrono>

namespace mavex::net {

class interval_count {
public:
    using clock = std::chrono::steady_clock;

    constexpr explicit interval_count(clock::duration length) : length_(length) {}

    bool note(clock::time_point now, long* due);
    long end_due(clock::time_point now);
    long take_pending();
    int wake_ms(clock::time_point now) const;

private:
    clock::duration length_;
    bool open_ = false;
    clock::time_point end_{};
    long unlogged_ = 0;
};

int millis_until(interval_count::clock::time_point when, interval_count::clock::time_point now);

}  // namespace mavex::net
