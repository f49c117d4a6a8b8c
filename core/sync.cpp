#include "core/sync.h"

#include <atomic>

#include "core/log.h"
#include "platform/sync.h"

namespace mavex::core {

mutex_var config_lock = nullptr;
mutex_var vars_lock = nullptr;
mutex_var log_lock = nullptr;
mutex_var blog_lock = nullptr;
mutex_var resolv_lock = nullptr;
mutex_var bsy_lock = nullptr;
mutex_var node_lock = nullptr;
mutex_var icon_lock = nullptr;
mutex_var pages_lock = nullptr;
event_var wakecmgr_event = nullptr;
event_var exit_event = nullptr;

namespace {

// The variables are read by every thread and cleared by the exit handler
// while late threads may still run, so they are read and swapped atomically.
template <typename T>
T* load(T** var)
{
    return std::atomic_ref<T*>(*var).load(std::memory_order_acquire);
}

template <typename T>
T* take(T** var)
{
    return std::atomic_ref<T*>(*var).exchange(nullptr, std::memory_order_acq_rel);
}

// Publishes a new object unless another thread created one first; a variable
// that already holds an object keeps it.
template <typename T>
bool publish(T** var, T* obj)
{
    T* expected = nullptr;
    return std::atomic_ref<T*>(*var).compare_exchange_strong(expected, obj, std::memory_order_acq_rel);
}

}  // namespace

int mutex_create(mutex_var* m)
{
    if (load(m)) return 0;
    platform::mutex* mx = platform::mutex_new();
    if (!mx) {
        log_msg(LOG_FATAL, "Unable to create Mutex object");
        return -1;
    }
    if (!publish(m, mx)) platform::mutex_delete(mx);
    return 0;
}

int mutex_lock(mutex_var* m)
{
    platform::mutex* mx = load(m);
    if (!mx) return -1;
    int rc = platform::mutex_acquire(mx);
    if (rc == 0) return 0;
    // Drop the broken lock before logging, so that the fatal line can be
    // written even when the broken lock is log_lock itself.
    if (take(m) == mx) platform::mutex_delete(mx);
    log_msg(LOG_FATAL, "Sem: WaitForSingleObject failed. Error code : %lx", static_cast<unsigned long>(rc));
    return -1;
}

int mutex_unlock(mutex_var* m)
{
    platform::mutex* mx = load(m);
    if (!mx) return -1;
    return platform::mutex_release(mx) == 0 ? 0 : -1;
}

void mutex_destroy(mutex_var* m) { platform::mutex_delete(take(m)); }

int sync_event_create(event_var* e)
{
    if (load(e)) return 0;
    platform::event* ev = platform::event_new();
    if (!ev) {
        log_msg(LOG_FATAL, "Unable to create Event object");
        return -1;
    }
    if (!publish(e, ev)) platform::event_delete(ev);
    return 0;
}

int sync_event_post(event_var* e)
{
    platform::event* ev = load(e);
    if (!ev) return -1;
    return platform::event_signal(ev) == 0 ? 0 : -1;
}

// A failed wait reads as a time-out, never as a signal: callers that loop
// on the event then keep testing their own conditions.
int sync_event_wait(event_var* e, int seconds)
{
    platform::event* ev = load(e);
    if (!ev) return -1;
    long ms = seconds < 0 ? 0 : static_cast<long>(seconds) * 1000;
    return platform::event_wait_ms(ev, ms) == 0 ? 0 : -1;
}

void sync_event_destroy(event_var* e) { platform::event_delete(take(e)); }

void locks_create_all()
{
    mutex_create(&resolv_lock);
    mutex_create(&log_lock);
    mutex_create(&blog_lock);
    mutex_create(&vars_lock);
    mutex_create(&config_lock);
    mutex_create(&pages_lock);
    sync_event_create(&exit_event);
    sync_event_create(&wakecmgr_event);
    mutex_create(&node_lock);
}

void locks_destroy_all()
{
    mutex_destroy(&config_lock);
    mutex_destroy(&resolv_lock);
    mutex_destroy(&log_lock);
    mutex_destroy(&blog_lock);
    mutex_destroy(&vars_lock);
    mutex_destroy(&pages_lock);
    sync_event_destroy(&exit_event);
    sync_event_destroy(&wakecmgr_event);
    mutex_destroy(&node_lock);
    mutex_destroy(&bsy_lock);
    mutex_destroy(&icon_lock);
}

}  // namespace mavex::core
