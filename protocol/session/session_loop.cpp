// The session loop: one poll() per turn over both directions.
#include "protocol/session/session_loop.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "core/flags.h"
#include "core/log.h"
#include "platform/errors.h"
#include "protocol/received/events.h"
#include "protocol/session/awaited.h"
#include "protocol/session/frames.h"
#include "protocol/session/link_io.h"
#include "protocol/session/reader.h"
#include "protocol/session/stage.h"
#include "protocol/transfer/sending.h"
#include "protocol/transfer/spool_link.h"
#include "spool/link_status.h"

namespace mavex::protocol {

namespace {

constexpr long giveup_usec = 10000;
// Output steps one turn may take while the descriptor keeps accepting
// bytes, and the bytes it may write, before the loop looks at the input
// again: a remote's M_GET or M_SKIP waits behind no more than that.
constexpr int pump_steps_per_turn = 64;
constexpr int64_t pump_bytes_per_turn = 256 << 10;

// A peer has this long, counted from the start of the session and not
// renewed by any frame, to finish its login (the configured timeout when
// that is shorter). A real login takes seconds; a peer that never logs in,
// or drips a byte now and then, would otherwise hold a server slot and the
// busy flags of the addresses it named for the whole idle timeout or more.
constexpr long login_limit_max = 60;

using steady = std::chrono::steady_clock;

int remote_version(const session_handshake* h) { return h->remote_major * 100 + h->remote_minor; }

// Announces the next file, or M_EOB once nothing is left to send in this
// batch. A status record has no open file but may still wait for the
// remote's M_GET or M_GOT: the batch is not over before that answer.
void next_send_step(session_state* s, core::config_record* cfg)
{
    bool logged_in = s->phase != session_phase::login;
    bool waiting = s->awaiting != awaited_answer::none;
    bool may_send = !s->eob_sent() && !s->out.fp && !waiting && logged_in;
    if (may_send && !s->queue.empty()) select_next_file(s, cfg);
    if (s->out.fp || !s->queue.empty() || s->eob_sent() || waiting) return;
    if (logged_in && s->sent.empty() && (s->freq_count == 0 || remote_version(s) > 100)) {
        eob_queued(s);
        msg_put(s, M_EOB, nullptr, nullptr);
    }
}

bool wants_write(const session_link* link, const session_transfer* t)
{
    return !link->msgs.empty() || (t->out.fp && t->awaiting == awaited_answer::none) ||
           (link->optr && link->olen > 0) || t->send_empty_frame;
}

bool batch_over(const session_transfer* t)
{
    return t->batch == batch_step::both_ended && t->awaiting == awaited_answer::none &&
           !t->send_empty_frame && t->sent.empty() && t->pending_gets == 0 && !t->in.fp && !t->out.fp;
}

// 1: a new batch follows; 0: the session goes to the drain.
int end_batch(session_state* s, core::config_record* cfg)
{
    if (!s->rcvd_list.empty()) {
        // Requests that came while the remote announced none are answered
        // now; the files their answers queue go out in this session.
        core::log_msg(core::LOG_DETAIL, "processing rcvd list");
        std::vector<rcvd_entry> received = std::move(s->rcvd_list);
        s->rcvd_list.clear();
        for (const rcvd_entry& r : received) parse_response(s, r.path, true, true);
        queue_kill_entries(s);
        rcvdlist_free(s->rcvd_list);
    }
    core::log_msg(core::LOG_DETAIL, "there were %i msgs in this batch", s->msgs_in_batch);
    if (s->msgs_in_batch > 2 && remote_version(s) > 100) {
        s->msgs_in_batch = 0;
        enter_phase(s, session_phase::transfer);
        bool quiet = (cfg->send_if_pwd && s->state != SECURE && !s->calling()) || s->remote_skipped;
        if (!quiet) {
            rescan_boxes(s, s, s->config);
            sort_queue(s, s);
        }
        return 1;
    }
    spool::ND_set_status("", s->nd_addr, cfg);
    s->nd_addr.zone = -1;
    return 0;
}

struct turn {
    bool want_read = false;
    bool want_write = false;
    bool limited = false;
    bool login_bound = false;  // the wait ends at the login deadline
    wait_time wait{};
};

// Microseconds left until the login deadline; 0 once it has passed.
long long login_time_left(steady::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady::now()).count();
    return left > 0 ? left : 0;
}

turn plan_turn(session_link* link, const session_transfer* tr, session_phase phase, long timeout,
               steady::time_point login_deadline)
{
    turn t;
    t.wait = {timeout, 0};
    if (phase == session_phase::login) {
        // The wait ends at the login deadline at the latest.
        long long left = login_time_left(login_deadline);
        if (left < timeout * 1000000LL) {
            t.wait = {long(left / 1000000), long(left % 1000000)};
            t.login_bound = true;
        }
    }
    if (rate_check(&link->recv_limit, &t.wait))
        t.limited = true;
    else
        t.want_read = true;
    if (wants_write(link, tr)) {
        if (rate_check(&link->send_limit, &t.wait))
            t.limited = true;
        else
            t.want_write = true;
    }
    return t;
}

// A short wait when the last turn moved nothing; 1 when input arrived.
bool give_up_cpu(session_link* link)
{
    wait_time wait{0, giveup_usec};
    bool limited = rate_check(&link->recv_limit, &wait) != 0;
    core::log_msg(core::LOG_STEP, "select for giveup cpu, r=%i, w=0, tv_sec=%lu, tv_usec=%lu",
                  limited ? -1 : link->in_handle, (unsigned long)wait.sec, (unsigned long)wait.usec);
    link_ready ready;
    int rc =
        link_wait(link->in_handle, !limited, link->out_handle, false, wait.sec * 1000000 + wait.usec, &ready);
    return rc > 0;
}

// The write step: one output step, and while the descriptor keeps taking
// bytes and no rate limit is in force, a bounded run of further steps, so
// a file moves without a poll() per block.
int pump_output(session_state* s)
{
    int64_t start = s->send_limit.bytes;
    int rc = send_pump(s);
    if (rc != 1 || s->send_limit.limit != 0) return rc;
    for (int i = 0;
         i < pump_steps_per_turn && wants_write(s, s) && s->send_limit.bytes - start < pump_bytes_per_turn;
         ++i) {
        int more = send_pump(s);
        if (more != 1) return more == 0 ? 0 : 1;
    }
    return 1;
}

// Why the loop stops; stop_loop handles each in one place.
enum class loop_stop {
    none,           // go on
    drain,          // orderly: a handler, a local error, a failed write or the last batch
    timeout,        // the peer was silent or blocked for the whole timeout
    login_timeout,  // the peer did not log in in time
    wait_failed,    // poll() itself failed
    link_lost,      // a read error or a close by the remote (the reader logged it)
    exiting,        // the program is ending: frames still buffered are not worked through
};

struct loop_clock {
    long timeout = 0;  // seconds
    long idle = 0;     // microseconds without progress
    long login_limit = 0;
    steady::time_point login_deadline;
    steady::time_point last_ready;  // the last wait that found a direction ready
    steady::time_point last_heard;  // the last wait that found input
    int wait_errno = 0;             // of a failed wait, and the seconds it was to last
    long wait_sec = 0;
    bool write_blocked = false;  // a time-out while our output waited
};

// Nothing came from the peer for the whole timeout. With a timeout of a
// minute or less, a peer silent from the start meets the login deadline at
// the same moment: that is a time-out, whichever wait saw it first.
bool silent_for_timeout(const loop_clock& c)
{
    return steady::now() - c.last_heard >= std::chrono::seconds(c.timeout);
}

loop_clock start_clock(const core::config_record* cfg)
{
    loop_clock c;
    c.timeout = cfg->timeout > 0 ? cfg->timeout : 300;
    c.login_limit = login_limit_seconds(c.timeout);
    c.last_ready = steady::now();
    c.last_heard = c.last_ready;
    c.login_deadline = c.last_ready + std::chrono::seconds(c.login_limit);
    return c;
}

// The one end of the loop: what each stop logs and records, and whether
// the queued output still goes out (LOOP_DRAIN) or not (LOOP_END).
loop_result stop_loop(session_state* s, loop_stop why, const loop_clock& c)
{
    // A caller we timed out did not hang up before its first frame: its
    // lines are written, not counted with the early closes.
    if ((why == loop_stop::login_timeout || why == loop_stop::timeout) && core::log_holding())
        core::log_hold_end(true);
    switch (why) {
    case loop_stop::login_timeout:
        core::log_msg(core::LOG_ERROR, "login timeout: not logged in after %ld sec", c.login_limit);
        msg_put(s, M_ERR, "Login timeout", nullptr);
        note_failed_call(s, "Login timeout", BAD_IO);
        return LOOP_DRAIN;
    case loop_stop::timeout:
        core::log_msg(core::LOG_ERROR, "timeout!");
        core::log_msg(core::LOG_ERROR, "timeout: waited %ld sec for %s", c.timeout,
                      awaited_text(s, s->phase, c.write_blocked).c_str());
        note_failed_call(s, "Timeout!", BAD_IO);
        if (s->phase == session_phase::login && !c.write_blocked) {
            // The timeout ended the wait for a login: the peer is told as at
            // the login's own deadline. One that does not read our output
            // could not be told.
            msg_put(s, M_ERR, "Login timeout", nullptr);
            return LOOP_DRAIN;
        }
        s->io_error = 1;
        return LOOP_END;
    case loop_stop::wait_failed:
        s->io_error = 1;
        if (!core::exit_flag) {
            std::string text = platform::error_text(c.wait_errno);
            core::log_msg(core::LOG_ERROR, "select: %s (args: %i %i)", text.c_str(), s->in_handle,
                          int(c.wait_sec));
            note_failed_call(s, text.c_str(), BAD_IO);
        }
        return LOOP_END;
    case loop_stop::link_lost:
        return LOOP_END;
    case loop_stop::exiting:
        s->io_error = 1;
        return LOOP_END;
    case loop_stop::drain:
    case loop_stop::none:
        break;
    }
    return LOOP_DRAIN;
}

// The wait step: which directions are ready. Frames of the remote's next
// batch read already need no wait; a turn past the idle limit waits no
// more. *again is set when the wait was cut short by the login deadline:
// no silence of the peer, the turn starts over.
loop_stop wait_step(session_state* s, core::config_record* cfg, const turn& t, loop_clock* c,
                    link_ready* ready, bool* again)
{
    // Frames read already wait like the socket while the receive limit
    // holds the input back.
    if (read_pending(s) && t.want_read) {
        // The output only when it is ready now.
        if (t.want_write) link_wait(s->in_handle, false, s->out_handle, true, 0, ready);
        ready->readable = true;
        c->last_ready = c->last_heard = steady::now();
        return loop_stop::none;
    }
    if (c->idle >= c->timeout * 1000000) {
        core::log_msg(core::LOG_LOOP, "win timeout detected (nettimeout=%u sec, t_out=%lu sec)",
                      unsigned(c->timeout), (unsigned long)(c->idle / 1000000));
        touch_session_flags(cfg);
        c->write_blocked = t.want_write;
        if (!t.limited) return loop_stop::timeout;
        ready->readable = t.want_read;
        ready->writable = t.want_write;
        return loop_stop::none;
    }
    if (s->traced(core::LOG_LOOP))
        core::log_msg(core::LOG_LOOP, "tv.tv_sec=%lu, tv.tv_usec=%lu", (unsigned long)t.wait.sec,
                      (unsigned long)t.wait.usec);
    int rc = link_wait(s->in_handle, t.want_read, s->out_handle, t.want_write,
                       t.wait.sec * 1000000 + t.wait.usec, ready);
    int err = errno;
    if (s->traced(core::LOG_LOOP))
        core::log_msg(core::LOG_LOOP, "selected %i (r=%i, w=%i)", rc, int(ready->readable),
                      int(ready->writable));
    touch_session_flags(cfg);
    if (rc < 0) {
        c->wait_errno = err;
        c->wait_sec = t.wait.sec;
        return loop_stop::wait_failed;
    }
    c->write_blocked = t.want_write;
    const steady::time_point now = steady::now();
    if (rc > 0) c->last_ready = now;
    if (rc > 0 && ready->readable) c->last_heard = now;
    // A wait cut short by the login deadline is no time-out, unless the
    // peer has been silent for the whole timeout all the same.
    const bool idle_for_timeout = now - c->last_ready >= std::chrono::seconds(c->timeout);
    if (rc == 0 && t.login_bound && !idle_for_timeout)
        *again = true;
    else if (rc == 0 && !t.limited)
        return loop_stop::timeout;
    return loop_stop::none;
}

// The read step: frames read and dispatched.
loop_stop read_turn(session_state* s)
{
    switch (read_step(s)) {
    case READ_DRAIN:
        return loop_stop::drain;
    case READ_END:
        return loop_stop::link_lost;
    case READ_GO_ON:
        break;
    }
    return loop_stop::none;
}

// The write step; *pumped is what the last output step returned.
loop_stop write_turn(session_state* s, int* pumped)
{
    *pumped = pump_output(s);
    return *pumped == 0 ? loop_stop::drain : loop_stop::none;
}

// A turn that moved nothing gives up the processor for a moment and counts
// towards the idle limit; any other turn clears it.
void count_idle(session_link* link, const link_ready& ready, int pumped, loop_clock* c)
{
    if (pumped == 2 && !ready.readable)
        c->idle = give_up_cpu(link) ? 0 : c->idle + giveup_usec;
    else
        c->idle = 0;
}

}  // namespace

long login_limit_seconds(long timeout) { return timeout < login_limit_max ? timeout : login_limit_max; }

loop_result run_session_loop(session_state* s, core::config_record* cfg)
{
    loop_clock c = start_clock(cfg);
    for (;;) {
        if (core::exit_flag) return stop_loop(s, loop_stop::exiting, c);
        if (s->phase == session_phase::login && login_time_left(c.login_deadline) == 0)
            return stop_loop(s, silent_for_timeout(c) ? loop_stop::timeout : loop_stop::login_timeout, c);
        next_send_step(s, cfg);
        if (batch_over(s)) {
            enter_phase(s, session_phase::batch_end);
            if (!end_batch(s, cfg)) return stop_loop(s, loop_stop::drain, c);
            continue;  // the new batch starts with its own M_EOB test
        }
        turn t = plan_turn(s, s, s->phase, c.timeout, c.login_deadline);
        link_ready ready;
        bool wait_again = false;
        loop_stop stop = wait_step(s, cfg, t, &c, &ready, &wait_again);
        if (stop != loop_stop::none) return stop_loop(s, stop, c);
        if (wait_again) continue;
        if (ready.readable && (stop = read_turn(s)) != loop_stop::none) return stop_loop(s, stop, c);
        int pumped = 1;
        if (ready.writable && (stop = write_turn(s, &pumped)) != loop_stop::none)
            return stop_loop(s, stop, c);
        count_idle(s, ready, pumped, &c);
    }
}

void drain_session(session_state* s, core::config_record* cfg)
{
    if (s->io_error) return;
    std::unique_ptr<char[]> sink(new char[BINKP_BUF_SIZE - 1]);
    for (;;) {
        ssize_t n = link_read(s->in_handle, sink.get(), BINKP_BUF_SIZE - 1, s->pipe_mode);
        if (n < 0 && !link_would_block(errno)) s->io_error = 1;
        if (n <= 0) break;
        core::log_msg(core::LOG_STEP, "Purged %d bytes from input queue", int(n));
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
