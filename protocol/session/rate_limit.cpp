// The moving-average speed check of one session direction.
#include "protocol/session/rate_limit.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/words.h"
#include "protocol/session/hooks.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

namespace {

void restart(rate_limiter* l, const core::time_with_usec& now)
{
    l->last_sec = static_cast<int32_t>(now.sec);
    l->last_usec = static_cast<int32_t>(now.usec);
    l->window = 0;
    l->avg_cps = 0;
    // A fresh interval counts from zero: what moved while the direction was
    // unlimited (or before the clock stepped back) holds nothing back.
    l->bytes = 0;
}

void shorten(wait_time* wait, long usec)
{
    if (usec < wait->sec * 1000000 + wait->usec) {
        wait->sec = usec / 1000000;
        wait->usec = usec % 1000000;
    }
}

// 1 while avg, the average judged, is above the limit; the wait then ends
// when the average would be back at the limit.
int hold_back(const rate_limiter* l, double avg, wait_time* wait)
{
    if (avg <= l->limit) return 0;
    long delay = long(l->window * (avg / l->limit - 1) + 1000);
    shorten(wait, delay);
    return 1;
}

// A check within the clock step (a millisecond) of the last one measures
// nothing: the interval stays open, its bytes and start kept. The bytes
// counted so far still weigh on the average as if the interval ended now,
// so a loop that turns many times a step (as it does while it sends) moves
// no more than the average allows, and a direction held back stays held
// until the clock moves on.
int judge_open_interval(const rate_limiter* l, wait_time* wait)
{
    if (l->window == 0) {
        // No history yet: a second's worth goes, more waits.
        if (l->bytes <= int64_t(l->limit)) return 0;
        shorten(wait, 100000);
        return 1;
    }
    double window = l->window;
    return hold_back(l, (window * l->avg_cps + double(l->bytes) * 1000000.0) / window, wait);
}

}  // namespace

int rate_check(rate_limiter* l, wait_time* wait)
{
    if (l->limit == 0) return 0;
    core::time_with_usec now;
    core::now_with_usec(&now);
    int64_t now_us = int64_t(int32_t(now.sec)) * 1000000 + now.usec;
    int64_t last_us = int64_t(l->last_sec) * 1000000 + l->last_usec;
    if (now_us < last_us) {
        core::log_msg(core::LOG_NOTE, "System time steps back, reset rate-limiting");
        restart(l, now);
        return 0;
    }
    if (l->last_sec == 0 && l->last_usec == 0) {
        restart(l, now);
        return 0;
    }
    if (now_us == last_us) return judge_open_interval(l, wait);
    double dt = double(now_us - last_us);
    l->last_sec = static_cast<int32_t>(now.sec);
    l->last_usec = static_cast<int32_t>(now.usec);
    double cur = double(l->bytes) * 1000000.0 / dt;
    l->bytes = 0;
    if (l->window < limiter_window_max) {
        l->avg_cps = (l->window * l->avg_cps + dt * cur) / (l->window + dt);
        double w = l->window + dt;
        l->window = w > limiter_window_max ? limiter_window_max : uint32_t(w);
    } else if (dt < limiter_window_max) {
        l->avg_cps = ((limiter_window_max - dt) * l->avg_cps + dt * cur) / limiter_window_max;
    } else {
        l->avg_cps = cur;
    }
    core::log_msg(core::LOG_STEP, "current cps is %u, avg. cps is %u", unsigned(cur), unsigned(l->avg_cps));
    return hold_back(l, l->avg_cps, wait);
}

int session_link_class(const session_handshake* h)
{
    return (h->listed ? core::AT_LISTED : core::AT_UNLISTED) |
           (h->protects_received() ? core::AT_SECURE : core::AT_UNSECURE);
}

void rate_setup(session_state* s, const std::vector<core::rate_rule>& rules, rate_limiter* l,
                const char* name)
{
    int link_class = session_link_class(s);
    const core::rate_rule* chosen = nullptr;
    for (const core::rate_rule& r : rules)
        if ((r.type & link_class) && core::wildcard_match(r.mask.c_str(), name, true)) {
            chosen = &r;
            break;
        }
    if (!chosen) {
        l->limit = uint32_t(l->session_cps);
    } else {
        core::log_msg(core::LOG_TRACE, "%s matches rate limit mask %s", name, chosen->mask.c_str());
        uint32_t rate = uint32_t(chosen->rate < 0 ? -chosen->rate : chosen->rate);
        if (chosen->rate == 0)
            l->limit = 0;
        else if (chosen->rate > 0)
            l->limit = l->session_pct ? uint32_t(uint64_t(rate) * uint32_t(l->session_pct) / 100u) : rate;
        else
            l->limit = l->session_cps ? uint32_t(uint64_t(rate) * uint32_t(l->session_cps) / 100u) : 0;
    }
    const session_hooks& hooks = session_hooks_in_force();
    if (hooks.setup_rlimit) {
        unsigned limit = l->limit;
        hooks.setup_rlimit(s, name, &limit);
        l->limit = limit;
    }
    if (l->limit)
        core::log_msg(core::LOG_NOTE, "rate limit for %s is %d cps", name, int(l->limit));
    else
        core::log_msg(core::LOG_DEBUG, "rate for %s is unlimited", name);
    l->last_sec = 0;
    l->last_usec = 0;
}

}  // namespace mavex::protocol
