// session_threads: the threads answering sessions run on, kept for the next
// session instead of ending with each one.
//
// session_thread_run(fn, fd) runs fn(fd) on a thread that waits idle, or,
// when none does, on a new thread (core::branch_launch, which logs a
// failure; the caller does not wait for the new thread to run). Returns 0,
// or -1 when no thread could be made: fd is then still the caller's;
// otherwise fn owns it.
// A thread whose session has ended waits up to a minute for the next one,
// then ends: making a thread and its stack, and giving them back, cost the
// kernel more than a short session does. session_threads_alive() counts
// the threads from their start to their end, busy or idle;
// session_threads_idle() those of them waiting for a session.
// While the exit flag is raised no thread waits for a session, and
// session_threads_wake(), for the exit handler, ends those that wait at
// once; each thread lowers the count
// and signals exit_event as its last act (worker_ended), so the exit
// handler waits for idle threads as it does for sessions.
// session_thread_end_after(), called by a session on its session thread,
// makes that thread end when the session returns instead of waiting for the
// next one. A session that ran a script clone does so: the clone's memory
// was freed on this thread, and glibc's per-thread cache keeps some of
// those chunks scattered over the thread's heap, where they stop the free
// space from merging; over thousands of sessions the heap's high-water
// mark creeps up. Ending the thread hands the cache back, and the next
// thread takes over the same heap.
#pragma once

namespace mavex::net {

using session_fn = void (*)(int fd);

int session_thread_run(session_fn fn, int fd);
int session_threads_alive();
int session_threads_idle();
void session_threads_wake();
void session_thread_end_after();

}  // namespace mavex::net
