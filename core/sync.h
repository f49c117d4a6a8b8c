// sync: the process-wide locks and events and their wrappers.
//
// A lock or event variable holds a handle or none (nullptr). Every wrapper
// takes the variable's address; on a variable holding none it does nothing
// and returns -1, so code that runs before creation or after destruction
// runs unlocked. Locks are recursive. Events are auto-reset: one post
// releases one waiter; sync_event_wait returns 0 when signalled and -1 on
// time-out, failure or none (a negative time does not wait). Creating a
// lock or event in a variable that already holds one keeps the one it holds.
// A failed lock wait is fatal. `guard` holds a lock for a scope.
// locks_create_all also creates node_lock.
//
// Lock order. Every mutex of the program is named here, also those that
// are no lock variable of this file. No function takes two of these itself;
// where calls nest them, the outer one comes first in this list, and a lock
// is never taken while one listed below it is held:
//   run lock      one run of the exit handler (net/exit_handler); the
//                 whole clean-up runs under it, so it comes first
//   report lock   the service's status record (service/service); logs under
//                 it and reaches the listener lock. A fatal line
//                 reaches these two (the report at exit) under whatever its
//                 thread holds, only as the process ends
//   icon_lock     the console icons, loaded once by the tray (service/tray, its
//                 start or its thread) and put back at exit; logs under it and
//                 reaches the console lock
//   path stripe   the calls on one busy flag's path (spool/busy); makes and
//                 removes the flag file under it
//   dirs lock     the directories made for busy flags (spool/busy): shared
//                 while a flag file is made or removed, alone while a
//                 directory is
//   bsy_lock      the held busy flags (spool/busy), logs under it
//   index mutex   a shared partial index (spool/partial_index): the look-up and
//                 the marking of a pair as being made; logs and reads the
//                 directory under it
//   main_box lock a main interpreter's lock (perl/perl_glue.h), held
//                 through a hook call of it, so under it comes whatever the
//                 hook does; a session on the main interpreter (-i) logs,
//                 and so calls on_log, under bsy_lock and the index mutex.
//                 A fatal line from a hook reaches bsy_lock under it only
//                 as the process ends (tests/support/tsan.supp). Clones
//                 take no lock
//   break_mutex   installing the exit handler (core/winlayer), takes
//                 start_mutex through signals_start
//   start_mutex   starting the signal thread (platform/signals)
//   config_lock   the configuration registry (core/config_record); the
//                 logger's script hook takes it with no log lock held
//   log_lock      the logger's settings and files, the queue listing, the
//                 standard handles while a command is spawned; the client
//                 manager lists the queue under it and so reaches node_lock
//   node_lock     the node tables; nothing logs or resolves under it
//   state_mutex   the queue state of node records (spool/node_state)
//   resolv_lock   host and service look-ups
// and innermost, each taken alone with nothing nested inside:
//   vars_lock     thread counters, the socket set, the zone offset (mktime),
//                 the count of connections closed before their first frame
//                 (net/early_closes), the count of callers refused as busy
//                 (net/busy_refusals)
//   blog_lock     the binary log and history files (protocol/received/binlog)
//   sink mutex    the test capture of the logger (core/log)
//   kept lock     the list of installed option records (core/options)
//   listing mutex the shared directory readings (spool/dir_listing)
//   pages_lock    the idle buffers of a page pool (core/xalloc); their pages
//                 are mapped and unmapped outside it
//   namesakes mutex the known namesakes of crowded final names
//                 (spool/inbound_names)
//   pool lock     the idle session threads (net/session_threads); a thread
//                 waits for its next session on it
//   log row lock  the count of loaded scripts that define on_log
//                 (perl/hook_calls)
//   boxes lock    the list of main interpreters (perl/interp)
//   console lock  the console's state and its files (service/console)
//   listener lock the control socket listener's state
//                 (service/service_store_process); the service's control
//                 handler runs outside it
// Events are posted under vars_lock by ending workers; their own internal
// locks nest inside everything.
// File locks (flock on flow lists, partial files and busy flags) are no
// part of this order: they are only tried, never waited for under a mutex
// (a stale busy flag is tried under bsy_lock; the flow-list lock retries
// for a few seconds holding no mutex).
#pragma once

namespace mavex::platform {
struct mutex;
struct event;
}  // namespace mavex::platform

namespace mavex::core {

using mutex_var = platform::mutex*;
using event_var = platform::event*;

int mutex_create(mutex_var* m);
int mutex_lock(mutex_var* m);
int mutex_unlock(mutex_var* m);
void mutex_destroy(mutex_var* m);

int sync_event_create(event_var* e);
int sync_event_post(event_var* e);
int sync_event_wait(event_var* e, int seconds);
void sync_event_destroy(event_var* e);

extern mutex_var config_lock;
extern mutex_var vars_lock;
extern mutex_var log_lock;
extern mutex_var blog_lock;
extern mutex_var resolv_lock;
extern mutex_var bsy_lock;
extern mutex_var node_lock;
extern mutex_var icon_lock;
extern mutex_var pages_lock;
extern event_var wakecmgr_event;
extern event_var exit_event;

// Creates / destroys every process-wide lock and event above (bsy_lock and
// icon_lock are created by their own start-up steps but destroyed here).
void locks_create_all();
void locks_destroy_all();

class guard {
public:
    explicit guard(mutex_var* m) : m_(m) { mutex_lock(m_); }
    ~guard() { mutex_unlock(m_); }
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;

private:
    mutex_var* m_;
};

}  // namespace mavex::core
