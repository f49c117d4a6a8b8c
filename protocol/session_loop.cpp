// The session loop: one poll() per turn over both directions.
#include "protocol/session_loop.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "core/flags.h"
#include "core/log.h"
#include "protocol/frames.h"
#include "protocol/link_io.h"
#include "protocol/link_status.h"
#include "protocol/reader.h"
#include "protocol/sending.h"
#include "protocol/spool_link.h"
#include "protocol/stage.h"

namespace mavex::protocol {

namespace {

constexpr long giveup_usec = 10000;
// Output steps one turn may take while the descriptor keeps accepting
// bytes, before the loop looks at the input again.
constexpr int pump_steps_per_turn = 64;

// A peer has this many times the configured timeout, counted from the
// start of the session and not renewed by any frame, to finish its login:
// a peer that never logs in but keeps the line alive would otherwise hold
// a server slot and the busy flags of the addresses it named for ever.
constexpr long login_timeouts = 2;

using steady = std::chrono::steady_clock;

int remote_version(const session_state* s) { return s->remote_major * 100 + s->remote_minor; }

// Announces the next file, or M_EOB once nothing is left to send in this
// batch. A status record has no open file but may still wait for the
// remote's M_GET or M_GOT: the batch is not over before that answer.
void next_send_step(session_state* s, core::config_record* cfg) {
    bool logged_in = s->phase != session_phase::login;
    bool may_send = !s->eob_sent && !s->out.fp && !s->waiting_get && !s->waiting_got && logged_in;
    if (may_send && s->queue) select_next_file(s, cfg);
    if (s->out.fp || s->queue || s->eob_sent || s->waiting_get || s->waiting_got) return;
    if (logged_in && s->sent.empty() && (s->freq_count == 0 || remote_version(s) > 100)) {
        s->eob_sent = 1;
        msg_put(s, M_EOB, nullptr, nullptr);
    }
}

bool wants_write(const session_state* s) {
    return !s->msgs.empty() || (s->out.fp && !s->waiting_get && !s->waiting_got) || (s->optr && s->olen > 0) ||
           s->send_empty_frame;
}

bool batch_over(const session_state* s) {
    return s->eob_rcvd && s->sent.empty() && s->eob_sent && s->pending_gets == 0 && !s->in.fp && !s->out.fp &&
           !s->waiting_get && !s->waiting_got && !s->send_empty_frame;
}

// 1: a new batch follows; 0: the session goes to the drain.
int end_batch(session_state* s, core::config_record* cfg) {
    if (!s->rcvd_list.empty()) {
        // Answering the requests themselves (SRIF) is not part of this build.
        core::log_msg(6, "processing rcvd list");
        queue_kill_entries(s);
        rcvdlist_free(s->rcvd_list);
    }
    core::log_msg(6, "there were %i msgs in this batch", s->msgs_in_batch);
    if (s->msgs_in_batch > 2 && remote_version(s) > 100) {
        s->msgs_in_batch = 0;
        enter_phase(s, session_phase::transfer);
        s->eob_sent = 0;
        s->eob_rcvd = 0;
        bool quiet = (cfg->send_if_pwd && s->state != SECURE && !s->calling()) || s->remote_skipped;
        if (!quiet) {
            rescan_boxes(s);
            sort_queue(s);
        }
        return 1;
    }
    ND_set_status("", s->nd_addr, cfg);
    s->nd_addr.zone = -1;
    return 0;
}

loop_result timed_out(session_state* s) {
    core::log_msg(1, "timeout!");
    s->io_error = 1;
    note_failed_call(s, "Timeout!", BAD_IO);
    return LOOP_END;
}

struct turn {
    bool want_read = false;
    bool want_write = false;
    bool limited = false;
    bool login_bound = false;  // the wait ends at the login deadline
    wait_time wait{};
};

// Microseconds left until the login deadline; 0 once it has passed.
long long login_time_left(steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady::now()).count();
    return left > 0 ? left : 0;
}

loop_result login_timed_out(session_state* s, long limit) {
    core::log_msg(1, "login timeout: not logged in after %ld sec", limit);
    msg_put(s, M_ERR, "Login timeout", nullptr);
    note_failed_call(s, "Login timeout", BAD_IO);
    return LOOP_DRAIN;
}

turn plan_turn(session_state* s, long timeout, steady::time_point login_deadline) {
    turn t;
    t.wait = {timeout, 0};
    if (s->phase == session_phase::login) {
        // The wait ends at the login deadline at the latest.
        long long left = login_time_left(login_deadline);
        if (left < timeout * 1000000LL) {
            t.wait = {long(left / 1000000), long(left % 1000000)};
            t.login_bound = true;
        }
    }
    if (rate_check(&s->recv_limit, &t.wait))
        t.limited = true;
    else
        t.want_read = true;
    if (wants_write(s)) {
        if (rate_check(&s->send_limit, &t.wait))
            t.limited = true;
        else
            t.want_write = true;
    }
    return t;
}

// A short wait when the last turn moved nothing; 1 when input arrived.
bool give_up_cpu(session_state* s) {
    wait_time wait{0, giveup_usec};
    bool limited = rate_check(&s->recv_limit, &wait) != 0;
    core::log_msg(9, "select for giveup cpu, r=%i, w=0, tv_sec=%lu, tv_usec=%lu", limited ? -1 : s->in_handle,
                  (unsigned long)wait.sec, (unsigned long)wait.usec);
    link_ready ready;
    int rc = link_wait(s->in_handle, !limited, s->out_handle, false, wait.sec * 1000000 + wait.usec, &ready);
    return rc > 0;
}

// The write step: one output step, and while the descriptor keeps taking
// bytes and no rate limit is in force, a bounded run of further steps, so
// a file moves without a poll() per block.
int pump_output(session_state* s) {
    int rc = send_pump(s);
    if (rc != 1 || s->send_limit.limit != 0) return rc;
    for (int i = 0; i < pump_steps_per_turn && wants_write(s); ++i) {
        int more = send_pump(s);
        if (more != 1) return more == 0 ? 0 : 1;
    }
    return 1;
}

}  // namespace

loop_result run_session_loop(session_state* s, core::config_record* cfg) {
    long timeout = cfg->timeout > 0 ? cfg->timeout : 300;
    long idle = 0;
    long login_limit = login_timeouts * timeout;
    steady::time_point login_deadline = steady::now() + std::chrono::seconds(login_limit);
    for (;;) {
        if (s->phase == session_phase::login && login_time_left(login_deadline) == 0) return login_timed_out(s, login_limit);
        next_send_step(s, cfg);
        if (batch_over(s)) {
            enter_phase(s, session_phase::batch_end);
            if (!end_batch(s, cfg)) return LOOP_DRAIN;
            continue;  // the new batch starts with its own M_EOB test
        }
        turn t = plan_turn(s, timeout, login_deadline);
        link_ready ready;
        if (read_pending(s)) {
            // Frames of the remote's next batch are read already: no wait,
            // and the output only when it is ready now.
            if (t.want_write) link_wait(s->in_handle, false, s->out_handle, true, 0, &ready);
            ready.readable = true;
        } else if (idle >= timeout * 1000000) {
            core::log_msg(8, "win timeout detected (nettimeout=%u sec, t_out=%lu sec)", unsigned(timeout),
                          (unsigned long)(idle / 1000000));
            touch_session_flags(cfg);
            if (!t.limited) return timed_out(s);
            ready.readable = t.want_read;
            ready.writable = t.want_write;
        } else {
            if (s->traced(8))
                core::log_msg(8, "tv.tv_sec=%lu, tv.tv_usec=%lu", (unsigned long)t.wait.sec,
                              (unsigned long)t.wait.usec);
            int rc = link_wait(s->in_handle, t.want_read, s->out_handle, t.want_write,
                               t.wait.sec * 1000000 + t.wait.usec, &ready);
            int err = errno;
            if (s->traced(8))
                core::log_msg(8, "selected %i (r=%i, w=%i)", rc, int(ready.readable), int(ready.writable));
            touch_session_flags(cfg);
            if (rc < 0) {
                s->io_error = 1;
                if (!core::exit_flag) {
                    std::string text = strerror(err);
                    core::log_msg(1, "select: %s (args: %i %i)", text.c_str(), s->in_handle, int(t.wait.sec));
                    note_failed_call(s, text.c_str(), BAD_IO);
                }
                return LOOP_END;
            }
            // A wait cut short by the login deadline is no silence of the peer.
            if (rc == 0 && t.login_bound) continue;
            if (rc == 0 && !t.limited) return timed_out(s);
        }
        if (ready.readable) {
            read_result r = read_step(s);
            if (r == READ_DRAIN) return LOOP_DRAIN;
            if (r == READ_END) return LOOP_END;
        }
        int pumped = 1;
        if (ready.writable) {
            pumped = pump_output(s);
            if (pumped == 0) return LOOP_DRAIN;
        }
        if (pumped == 2 && !ready.readable) {
            if (give_up_cpu(s))
                idle = 0;
            else
                idle += giveup_usec;
            continue;
        }
        idle = 0;
    }
}

void drain_session(session_state* s, core::config_record* cfg) {
    if (s->io_error) return;
    std::unique_ptr<char[]> sink(new char[BINKP_BUF_SIZE - 1]);
    for (;;) {
        ssize_t n = link_read(s->in_handle, sink.get(), BINKP_BUF_SIZE - 1, s->pipe_mode);
        if (n < 0 && !link_would_block(errno)) s->io_error = 1;
        if (n <= 0) break;
        core::log_msg(9, "Purged %d bytes from input queue", int(n));
    }
    // A peer that stopped reading gets at most one time-out's worth of
    // patience; then the session ends without the rest.
    long timeout = cfg->timeout > 0 ? cfg->timeout : 300;
    long waited = 0;
    while (!s->io_error && (!s->msgs.empty() || (s->optr && s->olen > 0))) {
        int rc = send_pump(s);
        if (rc == 0) break;
        if (rc != 2) continue;
        link_ready ready;
        if (waited >= timeout * 1000 ||
            link_wait(s->in_handle, false, s->out_handle, true, 100000, &ready) < 0)
            break;
        waited += 100;
    }
}

}  // namespace mavex::protocol
