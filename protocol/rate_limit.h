// rate_limit: the per-direction speed limiter of a session.
//
// A rate_limiter keeps a moving average of the bytes per second one
// direction moved. rate_check(limiter, wait) is called before each wait of
// the session loop: 1 = hold the direction back this turn (the wait may have
// been shortened so the loop returns when it may go on), 0 = go on. A
// limiter that is all zero (limit 0) never holds anything back. The
// per-file limit itself is set by the file-transfer code.
#pragma once

#include <cstdint>

namespace mavex::protocol {

constexpr uint32_t limiter_window_max = 10000000;  // microseconds

struct rate_limiter {
    uint32_t limit = 0;       // bytes per second for the current file; 0 = none
    int32_t session_cps = 0;  // session limit from the node entries; 0 = none
    int32_t session_pct = 0;  // session percentage; 0 = none
    int32_t last_sec = 0;     // last check; 0/0 = none yet
    int32_t last_usec = 0;
    int64_t bytes = 0;        // moved since the last check
    double avg_cps = 0;
    uint32_t window = 0;      // microseconds behind avg_cps
};

struct wait_time {
    long sec;
    long usec;
};

int rate_check(rate_limiter* limiter, wait_time* wait);

}  // namespace mavex::protocol
