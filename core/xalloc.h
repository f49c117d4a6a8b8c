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
// handler). page_buffer(bytes) owns such a buffer until it is let go or
// reset. Move-only.
#pragma once

#include <cstddef>
#include <utility>

namespace mavex::core {

void* xalloc(size_t size);
void xfree(void* block);
[[noreturn]] void alloc_failed(size_t size);
void* pages_alloc(size_t bytes);
void pages_free(void* p, size_t bytes);

class page_buffer {
public:
    page_buffer() = default;
    explicit page_buffer(size_t bytes);
    ~page_buffer() { reset(); }
    page_buffer(page_buffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0))
    {
    }
    page_buffer& operator=(page_buffer&& other) noexcept
    {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    page_buffer(const page_buffer&) = delete;
    page_buffer& operator=(const page_buffer&) = delete;

    char* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }
    void reset();

private:
    char* data_ = nullptr;
    size_t bytes_ = 0;
};

void install_new_handler();

using thread_fn = void (*)(void* arg);
int branch(thread_fn fn, const void* block, size_t size);
int branch_launch(thread_fn fn, const void* block, size_t size);

void init_proctitle(int argc, char** argv, char** envp);
void set_proctitle(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace mavex::core
