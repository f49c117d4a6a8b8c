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
// pages_alloc(bytes) gives fresh pages of their own (zeroed), not the
// allocator's, and pages_free(p, bytes) gives them back to the system: a
// large buffer that a short session barely uses costs only the pages it
// touched, and those do not stay resident in the allocator of the thread
// that freed it. A request the system refuses is alloc_failed's end (a
// std::bad_alloc would pass the new-handler by and abort without the exit
// handler).
// page_pool(bytes, lock) keeps such buffers of one size for the sessions:
// take() gives an idle one first (holding whatever its last user left, not
// zeroed), else a new one; give(p) keeps it for the next taker. Unmapping a
// buffer at every session's end made each processor running one of the
// daemon's threads flush its address cache, a cost that thousands of
// sessions at once paid over and over. The pool counts takes in windows of
// at least page_pool::window takes and at least as many as the buffers in
// use at once, so that a window spans a whole round of the sessions then
// running; a window also ends once page_pool::window_seconds have passed on
// the program's clock, looked at on every take and give and by trim(), so
// that a busy spell's buffers do not stay while few sessions or none come.
// When a window ends, the idle buffers beyond the most that were in use at
// once during it go back to the system, those idle longest first: a busy
// spell's surplus goes within two windows' time of its end. Under steady
// load no buffer is mapped or unmapped. trim() returns the milliseconds
// until the window ends by time, or -1 when no buffer is idle: the server
// manager calls it on its own passes, which come when no session does.
// Idle buffers are chained through their first bytes, so the pool itself
// allocates nothing; its state is guarded by `lock`, and pages are mapped
// and unmapped outside it.
// page_buffer(pool) owns a buffer of the pool until it is let go or reset,
// which gives it back to the pool. Move-only.
#pragma once

#include <cstddef>
#include <utility>

#include "core/clock.h"
#include "core/guarded.h"

namespace mavex::core {

void* xalloc(size_t size);
void xfree(void* block);
[[noreturn]] void alloc_failed(size_t size);
void* pages_alloc(size_t bytes);
void pages_free(void* p, size_t bytes);

struct page_pool_state {
    char* idle = nullptr;  // chained through their first bytes
    size_t idle_count = 0;
    size_t in_use = 0;
    size_t peak = 0;    // the most in use at once in this window
    size_t takes = 0;   // in this window
    time64 opened = 0;  // when this window began
};

class page_pool {
public:
    static constexpr size_t window = 256;
    static constexpr time64 window_seconds = 30;

    constexpr page_pool(size_t bytes, mutex_var* lock) : bytes_(bytes), state_(lock) {}
    page_pool(const page_pool&) = delete;
    page_pool& operator=(const page_pool&) = delete;

    char* take();
    void give(char* p);
    int trim();
    size_t bytes() const { return bytes_; }
    size_t idle() const { return state_.lock()->idle_count; }

private:
    size_t bytes_;
    guarded<page_pool_state> state_;
};

class page_buffer {
public:
    page_buffer() = default;
    explicit page_buffer(page_pool& pool) : pool_(&pool), data_(pool.take()) {}
    ~page_buffer() { reset(); }
    page_buffer(page_buffer&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), data_(std::exchange(other.data_, nullptr))
    {
    }
    page_buffer& operator=(page_buffer&& other) noexcept
    {
        if (this != &other) {
            reset();
            pool_ = std::exchange(other.pool_, nullptr);
            data_ = std::exchange(other.data_, nullptr);
        }
        return *this;
    }
    page_buffer(const page_buffer&) = delete;
    page_buffer& operator=(const page_buffer&) = delete;

    char* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }
    void reset();

private:
    page_pool* pool_ = nullptr;
    char* data_ = nullptr;
};

void install_new_handler();

using thread_fn = void (*)(void* arg);
int branch(thread_fn fn, const void* block, size_t size);
int branch_launch(thread_fn fn, const void* block, size_t size);

void init_proctitle(int argc, char** argv, char** envp);
void set_proctitle(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mavex::core
