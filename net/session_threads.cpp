#include "net/session_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/flags.h"
#include "core/xalloc.h"
#include "net/exit_handler.h"
#include "platform/thread.h"

namespace mavex::net {

namespace {

constexpr auto idle_limit = std::chrono::seconds(60);

// A thread waiting for its next session; it lives on that thread's stack
// and is listed in the pool only while the thread waits.
struct idle_slot {
    std::condition_variable handed;
    session_fn fn = nullptr;  // what to run next, and on which connection:
    int fd = -1;              // both set under the pool's lock
};

struct pool_state {
    std::mutex lock;
    // The thread that waited least is handed the next session: its stack is
    // warm, and the others reach their idle limit and end.
    std::vector<idle_slot*> idle;
};

// Never destroyed: a thread the exit handler gave up on may still use it
// while the process ends.
pool_state& pool()
{
    static pool_state* const p = new pool_state;
    return *p;
}

std::atomic<int> alive{0};

// Set by the session running on this thread: end after it.
thread_local bool end_after_session = false;

struct start_block {
    session_fn fn;
    int fd;
};

// The next connection for this thread, or -1 after the idle limit or at
// exit.
int next_connection(idle_slot* slot)
{
    pool_state& p = pool();
    std::unique_lock<std::mutex> hold(p.lock);
    slot->fd = -1;
    // While the program exits no thread waits: the exit handler counts the
    // threads out, and wakes those waiting (session_threads_wake).
    if (core::exit_flag) return -1;
    p.idle.push_back(slot);
    slot->handed.wait_for(hold, idle_limit, [&] { return slot->fd >= 0 || core::exit_flag; });
    // Handed a connection, the slot was taken off the list already.
    if (slot->fd < 0) std::erase(p.idle, slot);
    return slot->fd;
}

void session_thread(void* arg)
{
    const auto* block = static_cast<const start_block*>(arg);
    idle_slot slot;
    slot.fn = block->fn;
    for (int fd = block->fd; fd >= 0; fd = next_connection(&slot)) {
        slot.fn(fd);
        if (end_after_session) break;
    }
    worker_ended(alive);
}

}  // namespace

int session_thread_run(session_fn fn, int fd)
{
    {
        pool_state& p = pool();
        std::lock_guard<std::mutex> hold(p.lock);
        if (!core::exit_flag && !p.idle.empty()) {
            idle_slot* slot = p.idle.back();
            p.idle.pop_back();
            slot->fn = fn;
            slot->fd = fd;
            slot->handed.notify_one();
            return 0;
        }
    }
    ++alive;
    const start_block block{fn, fd};
    if (core::branch_launch(session_thread, &block, sizeof block) == 0) return 0;
    worker_ended(alive);
    return -1;
}

void session_thread_end_after() { end_after_session = true; }

int session_threads_alive() { return alive.load(); }

int session_threads_idle()
{
    pool_state& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    return static_cast<int>(p.idle.size());
}

void session_threads_wake()
{
    pool_state& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    for (idle_slot* slot : p.idle) slot->handed.notify_one();
}

}  // namespace mavex::net
