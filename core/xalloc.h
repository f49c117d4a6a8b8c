// xalloc: guarded allocation and thread start.
//
// xalloc never returns without memory: a failure is a fatal log line. New
// blocks are filled with 0xEE, so nothing may count on zeroed memory.
// xfree(nullptr) does nothing.
// branch(fn, block, size) starts a detached thread (256 KB stack) running
// fn on its own copy of the block (nullptr when size is 0), so the caller may
// reuse its block at once. The copy lives until fn returns and is freed then
// by the thread; fn must not free it. Returns the new thread's id (> 0), or
// -1 when the copy or the thread cannot be made (logged; the copy is freed).
// branch_launch does the same without waiting for the thread to run (0 or
// -1): a server taking many callers at once must not wait for each new
// thread to be scheduled.
// install_new_handler routes a failed operator new (containers, strings)
// to the same fatal line, so that running out of memory anywhere ends with
// the log line, the exit handler and status 1 instead of an abort.
// alloc_failed(size) is that end for a request of size bytes ("Not enough
// memory (failed to allocate N byte(s))"), for allocators of their own.
#pragma once

#include <cstddef>

namespace mavex::core {

void* xalloc(size_t size);
void xfree(void* block);
[[noreturn]] void alloc_failed(size_t size);

void install_new_handler();

using thread_fn = void (*)(void* arg);
int branch(thread_fn fn, const void* block, size_t size);
int branch_launch(thread_fn fn, const void* block, size_t size);

void init_proctitle(int argc, char** argv, char** envp);
void set_proctitle(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mavex::core
