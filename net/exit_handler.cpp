#include "net/exit_handler.h"

#include <mutex>

#include "core/config_record.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/sync.h"
#include "core/winlayer.h"
#include "net/busy_refusals.h"
#include "net/early_closes.h"
#include "net/session_threads.h"
#include "net/sockets.h"
#include "platform/thread.h"
#include "protocol/handshake/greeting.h"
#include "spool/busy.h"

namespace mavex::net {

std::atomic<int> n_clients{0};

namespace {

constexpr int quiet_limit = 4;

bool all_threads_finished()
{
    return protocol::servers_running == 0 && n_clients == 0 && core::pidcmgr == 0 && core::pidsmgr == 0 &&
           session_threads_alive() == 0;
}

// Returns when every counted thread ended or after the quiet time-out.
void wait_for_threads()
{
    int quiet = 0;
    for (;;) {
        if (all_threads_finished()) {
            core::log_msg(core::LOG_LOOP, "exitfunc(): all threads finished");
            return;
        }
        wake_listen_sockets();
        session_threads_wake();
        if (core::pidcmgr != 0) core::sync_event_post(&core::wakecmgr_event);
        sockset_wake_all();
        if (core::sync_event_wait(&core::exit_event, 1) == 0) {
            core::log_msg(core::LOG_STEP, "Thread finished");
            quiet = 0;
            continue;
        }
        if (++quiet < quiet_limit) continue;
        core::log_msg(core::LOG_DEBUG,
                      "exitfunc(): warning, threads exit timeout (%i sec), n_servers %i, "
                      "n_clients %i pidcmgr %i pidsmgr %i!",
                      quiet_limit, protocol::servers_running.load(), n_clients.load(),
                      static_cast<int>(core::pidcmgr), static_cast<int>(core::pidsmgr));
        return;
    }
}

void sweep(core::config_record* cfg)
{
    spool::bsy_remove_all(cfg);
    core::sock_deinit();
    if (cfg->pid_file[0] && core::pidfile_written) core::unlink_logged(cfg->pid_file);
    core::config_release(cfg, 1);
    // The record in force keeps one use of its own; the program ends, so
    // that use goes too, and the last release runs the script's on_exit.
    core::config_release(cfg, 1);
}

void run_clean_up()
{
    core::log_msg(core::LOG_TRACE, "exitfunc()");
    core::exit_flag = 1;
    wait_for_threads();
    // The session threads have ended: no close is counted any more, and the
    // server manager, gone, writes no count again and refuses no caller.
    early_close_flush_pending();
    busy_refusal_flush_pending();

    if (core::config_record* cfg = core::config_get_current())
        sweep(cfg);
    else
        core::sock_deinit();
}

}  // namespace

void worker_ended(std::atomic<int>& count, core::event_var* also_wake)
{
    core::guard lock(&core::vars_lock);
    --count;
    core::sync_event_post(&core::exit_event);
    if (also_wake) core::sync_event_post(also_wake);
}

void manager_ended(std::atomic<long>& id)
{
    core::guard lock(&core::vars_lock);
    id = 0;
    core::sync_event_post(&core::exit_event);
}

// The locks, the events and the node table's lock are left to the end of
// the process: a thread may still run after this
// handler (one it gave up on, or in -i mode the session in the main thread,
// which nothing counts) and would meet freed objects.
void exitfunc()
{
    // The service's stop thread and the at-exit list may both run the
    // handler. A second run waits until the first has finished its
    // clean-up: returning at once would let the process end in the middle
    // of it. A run from inside the first (a fatal line during the clean-up
    // ends the process from the same thread) returns at once.
    static std::mutex run_lock;
    static std::atomic<unsigned long> running_in{0};
    static bool done = false;
    const unsigned long self = platform::thread_id();
    if (running_in.load() == self) {
        core::log_msg(core::LOG_BLOCK, "exitfunc() repeated call, return from exitfunc()");
        return;
    }
    std::lock_guard<std::mutex> hold(run_lock);
    if (done) {
        core::log_msg(core::LOG_BLOCK, "exitfunc() repeated call, return from exitfunc()");
        return;
    }
    running_in = self;
    run_clean_up();
    done = true;
    running_in = 0;
}

}  // namespace mavex::net
