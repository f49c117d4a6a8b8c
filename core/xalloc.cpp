#include "core/xalloc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "core/log.h"
#include "platform/errors.h"
#include "platform/thread.h"

namespace mavex::core {

namespace {

const size_t branch_stack = 262144;

// A failed operator new would otherwise throw std::bad_alloc, which nothing
// catches: std::terminate aborts without a log line, and the exit handler
// never removes the busy flags and the pid file. The handler cannot learn
// the size asked for.
[[noreturn]] void new_failed()
{
    // The report itself may need memory (the hook, the exit handler); a
    // second failure in the same thread ends at once instead of recursing.
    static thread_local bool reporting = false;
    if (reporting) _exit(1);
    reporting = true;
    log_msg(LOG_FATAL, "Not enough memory (operator new failed)");
    std::exit(1);
}

}  // namespace

void alloc_failed(size_t size)
{
    log_msg(LOG_FATAL, "Not enough memory (failed to allocate %lu byte(s))",
            static_cast<unsigned long>(size));
    std::exit(1);
}

void install_new_handler() { std::set_new_handler(new_failed); }

void* xalloc(size_t size)
{
    void* block = std::malloc(size ? size : 1);
    if (!block) alloc_failed(size);
    std::memset(block, 0xEE, size);
    return block;
}

void xfree(void* block) { std::free(block); }

void* pages_alloc(size_t bytes)
{
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) alloc_failed(bytes);
    return p;
}

void pages_free(void* p, size_t bytes) { ::munmap(p, bytes); }

namespace {

char*& next_idle(char* p) { return *reinterpret_cast<char**>(p); }

// Ends the window: the idle buffers beyond the most that were in use at once
// during it, those at the end of the chain (idle longest), are unchained and
// returned, to be unmapped outside the lock.
char* close_window(page_pool_state& st, time64 now)
{
    const size_t held = st.idle_count + st.in_use;
    const size_t surplus = held > st.peak ? held - st.peak : 0;
    st.takes = 0;
    st.peak = st.in_use;
    st.opened = now;
    if (surplus == 0) return nullptr;
    st.idle_count -= surplus;
    char** end = &st.idle;
    for (size_t kept = 0; kept < st.idle_count; ++kept) end = &next_idle(*end);
    return std::exchange(*end, nullptr);
}

// Closes the window when its takes are done or its time is up. A clock set
// back starts the window's time anew rather than keep it open for long (the
// clock is read outside the lock, so another thread's later reading may have
// opened the window: that moves its start by a moment only).
char* close_if_done(page_pool_state& st, time64 now)
{
    if (now < st.opened) st.opened = now;
    if (st.takes < std::max(page_pool::window, st.peak) && now - st.opened < page_pool::window_seconds)
        return nullptr;
    return close_window(st, now);
}

void free_chain(char* p, size_t bytes)
{
    while (p != nullptr) {
        char* next = next_idle(p);
        pages_free(p, bytes);
        p = next;
    }
}

}  // namespace

char* page_pool::take()
{
    char* p = nullptr;
    char* surplus = nullptr;
    const time64 now = current_time();
    {
        auto st = state_.lock();
        if (st->idle != nullptr) {
            p = st->idle;
            st->idle = next_idle(p);
            --st->idle_count;
        }
        st->peak = std::max(st->peak, ++st->in_use);
        ++st->takes;
        surplus = close_if_done(*st, now);
    }
    free_chain(surplus, bytes_);
    return p != nullptr ? p : static_cast<char*>(pages_alloc(bytes_));
}

void page_pool::give(char* p)
{
    char* surplus = nullptr;
    const time64 now = current_time();
    {
        auto st = state_.lock();
        next_idle(p) = st->idle;
        st->idle = p;
        ++st->idle_count;
        --st->in_use;
        surplus = close_if_done(*st, now);
    }
    free_chain(surplus, bytes_);
}

int page_pool::trim()
{
    char* surplus = nullptr;
    int due = -1;
    const time64 now = current_time();
    {
        auto st = state_.lock();
        surplus = close_if_done(*st, now);
        if (st->idle_count > 0) due = static_cast<int>((st->opened + window_seconds - now) * 1000);
    }
    free_chain(surplus, bytes_);
    return due;
}

void page_buffer::reset()
{
    if (data_ != nullptr) pool_->give(data_);
    data_ = nullptr;
    pool_ = nullptr;
}

namespace {

// One allocation carries the start function and the caller's block after it.
struct branch_head {
    thread_fn fn;
    size_t size;
};

const size_t block_offset = (sizeof(branch_head) + alignof(std::max_align_t) - 1) /
                            alignof(std::max_align_t) * alignof(std::max_align_t);

void branch_entry(void* p)
{
    auto* head = static_cast<branch_head*>(p);
    void* block = head->size ? static_cast<char*>(p) + block_offset : nullptr;
    head->fn(block);
    std::free(p);
}

}  // namespace

namespace {

// The copy of the block, started by start (which waits for the thread or
// not); its result, or -1 after a logged failure.
long branch_with(long (*start)(platform::thread_entry, void*, size_t), thread_fn fn, const void* block,
                 size_t size)
{
    void* p = std::malloc(block_offset + size);
    if (!p) {
        log_msg(LOG_ERROR, "malloc failed");
        return -1;
    }
    auto* head = static_cast<branch_head*>(p);
    head->fn = fn;
    head->size = size;
    if (size) std::memcpy(static_cast<char*>(p) + block_offset, block, size);
    const long rc = start(branch_entry, p, branch_stack);
    if (rc < 0) {
        std::free(p);
        std::string text = "Unknown error";
        platform::errno_text(static_cast<int>(-rc), &text);
        log_msg(LOG_ERROR, "_beginthread: %s", text.c_str());
        return -1;
    }
    return rc;
}

}  // namespace

int branch(thread_fn fn, const void* block, size_t size)
{
    return static_cast<int>(branch_with(platform::thread_start, fn, block, size));
}

int branch_launch(thread_fn fn, const void* block, size_t size)
{
    return branch_with(platform::thread_launch, fn, block, size) < 0 ? -1 : 0;
}

void init_proctitle(int, char**, char**) {}

void set_proctitle(const char*, ...) {}

}  // namespace mavex::core
