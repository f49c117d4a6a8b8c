/*
 * Wraps pthread primitives behind opaque handles: a recursive, robust mutex, and an auto-reset
 * event built from a mutex, a condition variable and a flag. Each *_new returns null with errno
 * set on failure, and each *_delete accepts null. event_signal sets the flag and wakes one waiter.
 * event_wait_ms waits for the flag and clears it, so one signal releases one wait, and a signal
 * sent while nobody waits is kept for the next wait.
 */
#include "platform/sync.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <new>

namespace mavex::platform {

struct mutex {
    pthread_mutex_t m;
};

struct event {
    pthread_mutex_t m;
    pthread_cond_t cv;
    bool signalled;
};

mutex* mutex_new()
{
    auto* mx = new (std::nothrow) mutex;
    if (!mx) {
        errno = ENOMEM;
        return nullptr;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The owning thread may acquire it again and must release it as many times.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    // Robust: a lock whose owner ended is handed to the next taker.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(&mx->m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        delete mx;
        errno = rc;
        return nullptr;
    }
    return mx;
}

int mutex_acquire(mutex* m)
{
    int rc = pthread_mutex_lock(&m->m);
    // The previous owner ended while holding the lock. Marking it consistent lets later calls lock
    // it normally, though the data it guarded may be half-changed.
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&m->m);
    return rc;
}

int mutex_release(mutex* m) { return pthread_mutex_unlock(&m->m); }

void mutex_delete(mutex* m)
{
    if (!m) return;
    pthread_mutex_destroy(&m->m);
    delete m;
}

event* event_new()
{
    auto* ev = new (std::nothrow) event;
    if (!ev) {
        errno = ENOMEM;
        return nullptr;
    }
    ev->signalled = false;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Timed waits use the monotonic clock, which deadline_after also reads, so changes to the wall
    // clock do not move a deadline.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&ev->cv, &attr);
    pthread_condattr_destroy(&attr);
    if (rc == 0) {
        rc = pthread_mutex_init(&ev->m, nullptr);
        if (rc != 0) pthread_cond_destroy(&ev->cv);
    }
    if (rc != 0) {
        delete ev;
        errno = rc;
        return nullptr;
    }
    return ev;
}

int event_signal(event* e)
{
    int rc = pthread_mutex_lock(&e->m);
    if (rc != 0) return rc;
    e->signalled = true;
    rc = pthread_cond_signal(&e->cv);
    pthread_mutex_unlock(&e->m);
    return rc;
}

static timespec deadline_after(long ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    // For example, 1500 ms from tv_nsec 0.7 s gives 1 extra second and tv_nsec 1.2 s, which the
    // carry turns into 2 extra seconds and 0.2 s.
    ts.tv_nsec += (ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

int event_wait_ms(event* e, long ms)
{
    // A negative ms waits without limit.
    timespec until = ms >= 0 ? deadline_after(ms) : timespec{};
    int rc = pthread_mutex_lock(&e->m);
    if (rc != 0) return rc;
    // The loop absorbs spurious wake-ups, and a time-out or error ends it with rc set.
    while (!e->signalled && rc == 0)
        rc = ms >= 0 ? pthread_cond_timedwait(&e->cv, &e->m, &until) : pthread_cond_wait(&e->cv, &e->m);
    // A post that raced the time-out still counts: the event is consumed.
    if (e->signalled) {
        e->signalled = false;
        rc = 0;
    }
    pthread_mutex_unlock(&e->m);
    return rc;
}

void event_delete(event* e)
{
    if (!e) return;
    pthread_cond_destroy(&e->cv);
    pthread_mutex_destroy(&e->m);
    delete e;
}

}  // namespace mavex::platform
