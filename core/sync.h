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
// locks_create_all also creates node_lock; w32err_lock is made on first use
// and closed by w32err_cache_free.
//
// Lock order (outer first): bsy_lock, icon_lock, ntoa_lock before
// config_lock and log_lock; log_lock before node_lock; node_lock before
// resolv_lock; vars_lock, blog_lock, resolv_lock, w32err_lock innermost.
// Nothing logs while node_lock is held.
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
extern mutex_var ntoa_lock;
extern mutex_var bsy_lock;
extern mutex_var node_lock;
extern mutex_var w32err_lock;
extern mutex_var icon_lock;
extern mutex_var exitfunc_lock;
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
