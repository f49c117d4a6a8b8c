// rate_limit: the per-direction speed limiter of a session.
//
// A rate_limiter keeps a moving average of the bytes per second one
// direction moved. rate_check(limiter, wait) is called before each wait of
// the session loop: 1 = hold the direction back this turn (the wait may have
// been shortened so the loop returns when it may go on), 0 = go on. A
// limiter that is all zero (limit 0) never holds anything back.
// rate_setup(session, rules, limiter, name) sets the limit for one file (the
// net name): the first limit-rate rule of the session's link class whose
// mask matches, scaled by the session limits of the node entries, else the
// session limit; the script's setup_rlimit hook has the last word.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.h"

namespace mavex::protocol {

struct session_state;
struct session_handshake;

constexpr uint32_t limiter_window_max = 10000000;  // microseconds

struct rate_limiter {
    uint32_t limit = 0;       // bytes per second for the current file; 0 = none
    int32_t session_cps = 0;  // session limit from the node entries; 0 = none
    int32_t session_pct = 0;  // session percentage; 0 = none
    int32_t last_sec = 0;     // last check; 0/0 = none yet
    int32_t last_usec = 0;
    int64_t bytes = 0;  // moved since the last check
    double avg_cps = 0;
    uint32_t window = 0;  // microseconds behind avg_cps
};

struct wait_time {
    long sec;
    long usec;
};

int rate_check(rate_limiter* limiter, wait_time* wait);

// Bytes one step of a limited direction may move: what the limit allows in
// a tenth of a second (at least 1, at most rate_step_max), so that the
// checks between steps hold it back in small pieces and not in bursts of
// seconds. 0 when the direction is unlimited.
constexpr int rate_step_max = 65536;
inline int rate_step_bytes(const rate_limiter* limiter)
{
    if (limiter->limit == 0) return 0;
    uint32_t step = limiter->limit / 10;
    return step == 0 ? 1 : step > uint32_t(rate_step_max) ? rate_step_max : int(step);
}
void rate_setup(session_state* s, const std::vector<core::rate_rule>& rules, rate_limiter* limiter,
                const char* name);

// The link class of the session for skip and limit-rate rules (addr_type
// bits): listed or unlisted, secure or not (protects_received).
int session_link_class(const session_handshake* h);

}  // namespace mavex::protocol
