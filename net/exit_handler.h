// exit_handler: exitfunc, the one clean-up of the daemon at exit.
//
// Registered with the at-exit list by the start-up, so every exit runs it
// once: it raises the exit flag, wakes every thread blocked on a socket of
// the open-socket set or on a listening socket (shut down, never closed
// here: their owners close them), wakes the client manager and the idle
// session threads, and waits for the workers and those threads (each
// signals exit_event as it ends) until none is left or four quiet seconds
// passed. Then it writes the counts of early closes and of refused callers
// not yet written (net/early_closes, net/busy_refusals), removes the held
// busy flags and the pid file of this process and gives back its
// configuration use. Locks,
// events and everything else a thread may still use are never destroyed:
// a straggler, or the -i session in the main thread, may run on until the
// process ends.
//
// n_clients counts the running call threads (the client manager keeps it).
// A second run (the service's stop thread and the at-exit list both run it)
// waits for the first to finish and then returns.
// Lock order here: vars_lock is taken last and alone.
#pragma once

#include <atomic>

#include "core/sync.h"

namespace mavex::net {

extern std::atomic<int> n_clients;

void exitfunc();

// The last act of a worker or manager thread: lowers its count (or clears
// its id) and wakes the exit handler, both under vars_lock, so the handler
// never destroys the event between the two. A worker may name one more
// event to post (a call thread under -p wakes the client manager): it is
// posted after the count is lowered, so the woken thread sees the new count.
void worker_ended(std::atomic<int>& count, core::event_var* also_wake = nullptr);
void manager_ended(std::atomic<long>& id);

}  // namespace mavex::net
