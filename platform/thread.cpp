#include "platform/thread.h"

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace mavex::platform {

namespace {

// Lives on the starter's stack until the new thread has reported its id.
struct start_block {
    thread_entry fn;
    void* arg;
    long tid;
    sem_t started;
};

void* trampoline(void* p)
{
    auto* sb = static_cast<start_block*>(p);
    thread_entry fn = sb->fn;
    void* arg = sb->arg;
    sb->tid = static_cast<long>(gettid());
    sem_post(&sb->started);
    fn(arg);
    return nullptr;
}

// gettid is a system call and every log line asks: the id is kept per
// thread, and a forked child, whose one thread has a new id, asks again.
thread_local unsigned long known_tid = 0;

void forget_tid() { known_tid = 0; }

// What a thread that nobody waits for needs: the thread frees it.
struct launch_block {
    thread_entry fn;
    void* arg;
};

void* launch_trampoline(void* p)
{
    const launch_block b = *static_cast<launch_block*>(p);
    delete static_cast<launch_block*>(p);
    b.fn(b.arg);
    return nullptr;
}

// A detached thread of the stack size running entry(arg); 0 or an error
// number.
int create_detached(void* (*entry)(void*), void* arg, size_t stack_size)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = pthread_attr_setstacksize(&attr, stack_size);
    pthread_t th;
    if (rc == 0) rc = pthread_create(&th, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

}  // namespace

long thread_launch(thread_entry fn, void* arg, size_t stack_size)
{
    auto* b = new (std::nothrow) launch_block{fn, arg};
    if (b == nullptr) return -ENOMEM;
    const int rc = create_detached(launch_trampoline, b, stack_size);
    if (rc != 0) delete b;
    return -rc;
}

long thread_start(thread_entry fn, void* arg, size_t stack_size)
{
    start_block sb{fn, arg, 0, {}};
    if (sem_init(&sb.started, 0, 0) != 0) return -errno;
    const int rc = create_detached(trampoline, &sb, stack_size);
    if (rc == 0) {
        while (sem_wait(&sb.started) != 0 && errno == EINTR) {
        }
    }
    sem_destroy(&sb.started);
    return rc == 0 ? sb.tid : -rc;
}

unsigned long thread_id()
{
    static const int forget_in_child = pthread_atfork(nullptr, nullptr, forget_tid);
    (void)forget_in_child;
    if (known_tid == 0) known_tid = static_cast<unsigned long>(gettid());
    return known_tid;
}

}  // namespace mavex::platform
