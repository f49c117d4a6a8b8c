// sync (platform): the kernel objects behind the daemon's locks and events.
//
// mutex: a recursive, robust pthread mutex. A thread may take it again and
// must release it as often; when its owner thread ends while holding it, the
// next taker gets it anyway (an abandoned lock counts as acquired).
// event: auto-reset, created not signalled; one signal releases one waiter.
// Waits are measured on CLOCK_MONOTONIC.
//
// *_new return an owned object (free with *_delete) or nullptr with errno
// set. mutex_acquire/mutex_release/event_signal return 0 or an error number.
// event_wait_ms returns 0 when signalled, ETIMEDOUT on time-out, or another
// error number; a negative time waits without limit.
#pragma once

namespace mavex::platform {

struct mutex;
struct event;

mutex* mutex_new();
int mutex_acquire(mutex* m);
int mutex_release(mutex* m);
void mutex_delete(mutex* m);

event* event_new();
int event_signal(event* e);
int event_wait_ms(event* e, long ms);
void event_delete(event* e);

}  // namespace mavex::platform
