// thread (platform): detached thread start and the caller's thread id.
//
// thread_start(fn, arg, stack) runs fn(arg) in a new detached thread with a
// stack of the given size (bytes) and returns the new thread's system id
// (> 0), or the negated error number when the thread could not be made. It
// returns once the thread runs; arg is passed through untouched.
// thread_launch does the same without waiting for the thread to run: 0 once
// it is made, or the negated error number; it knows no id.
// thread_id() is the calling thread's system id (gettid).
#pragma once

#include <cstddef>

namespace mavex::platform {

using thread_entry = void (*)(void* arg);

long thread_start(thread_entry fn, void* arg, size_t stack_size);
long thread_launch(thread_entry fn, void* arg, size_t stack_size);
unsigned long thread_id();

}  // namespace mavex::platform
