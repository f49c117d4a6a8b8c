#include "core/xalloc.h"

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/log.h"
#include "platform/errors.h"
#include "platform/thread.h"

namespace mavex::core {

namespace {

const size_t branch_stack = 262144;

// log_msg at level 0 does not return; the exits stay in case it ever does.
[[noreturn]] void realloc_failed(const void* block, size_t size)
{
    log_msg(LOG_FATAL, "Not enough memory (failed to realloc %p to %lu byte(s))", block,
            static_cast<unsigned long>(size));
    std::exit(1);
}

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

void* xrealloc(void* block, size_t size)
{
    // realloc to 0 bytes would free the block and look like a failure.
    void* grown = std::realloc(block, size ? size : 1);
    if (!grown) realloc_failed(block, size);
    return grown;
}

char* xstrdup(const char* text)
{
    if (!text) return nullptr;
    size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(xalloc(size));
    std::memcpy(copy, text, size);
    return copy;
}

char* xstrcat(char** text, const char* add)
{
    if (!*text) return *text = xstrdup(add);
    size_t have = std::strlen(*text);
    size_t more = std::strlen(add);
    auto* grown = static_cast<char*>(xrealloc(*text, have + more + 1));
    std::memcpy(grown + have, add, more + 1);
    return *text = grown;
}

void xfree(void* block) { std::free(block); }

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

int branch(thread_fn fn, const void* block, size_t size)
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
    long tid = platform::thread_start(branch_entry, p, branch_stack);
    if (tid < 0) {
        std::free(p);
        std::string text = "Unknown error";
        platform::errno_text(static_cast<int>(-tid), &text);
        log_msg(LOG_ERROR, "_beginthread: %s", text.c_str());
        return -1;
    }
    return static_cast<int>(tid);
}

void init_proctitle(int, char**, char**) {}

void set_proctitle(const char*, ...) {}

}  // namespace mavex::core
