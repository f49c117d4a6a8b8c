#include "platform/thread.h"

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

long thread_start(thread_entry fn, void* arg, size_t stack_size)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return -rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = pthread_attr_setstacksize(&attr, stack_size);
    start_block sb{fn, arg, 0, {}};
    if (rc == 0) rc = sem_init(&sb.started, 0, 0) == 0 ? 0 : errno;
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        return -rc;
    }
    pthread_t th;
    rc = pthread_create(&th, &attr, trampoline, &sb);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
        while (sem_wait(&sb.started) != 0 && errno == EINTR) {
        }
    }
    sem_destroy(&sb.started);
    return rc == 0 ? sb.tid : -rc;
}

unsigned long thread_id() { return static_cast<unsigned long>(gettid()); }

}  // namespace mavex::platform
