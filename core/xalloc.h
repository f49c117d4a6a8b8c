// xalloc: guarded allocation and thread start.
//
// xalloc/xrealloc/xstrdup/xstrcat never return without memory: a failure is
// a fatal log line. New blocks are filled with 0xEE, so nothing may count on
// zeroed memory. xfree(nullptr) does nothing.
// branch(fn, block, size) starts a detached thread (256 KB stack) on its own
// copy of the block, which the thread owns and frees; returns -1 when the
// copy or the thread cannot be made (the copy is then freed).
#pragma once

#include <cstddef>

namespace mavex::core {

void* xalloc(size_t size);
void* xrealloc(void* block, size_t size);
char* xstrdup(const char* text);
char* xstrcat(char** text, const char* add);
void xfree(void* block);

using thread_fn = void (*)(void* arg);
int branch(thread_fn fn, const void* block, size_t size);

void init_proctitle(int argc, char** argv, char** envp);
void set_proctitle(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mavex::core
