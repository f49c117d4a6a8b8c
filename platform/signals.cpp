#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/thread.h"

namespace mavex::platform {

namespace {

const int console_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// The handler may end the process from this thread, running every at-exit
// handler here, so the stack is generous.
const size_t signal_stack = 1024 * 1024;
const int signal_wake_ms = 1000;

// The handler only writes the signal number into a pipe; the signal thread
// reads it and does the real work outside signal context. Any thread that
// does not block the signals (the signal thread, or one started before
// signals_start) may run the handler.
int pipe_fds[2] = {-1, -1};
console_event_handler event_handler = nullptr;
std::mutex start_mutex;
bool started = false;

extern "C" void on_signal(int sig)
{
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t n = write(pipe_fds[1], &byte, 1);
    (void)n;  // A full pipe already holds a wake-up.
    errno = saved;
}

unsigned long event_of_signal(int sig)
{
    switch (sig) {
    case SIGINT:
        return CONSOLE_KEYBOARD;
    case SIGQUIT:
        return CONSOLE_BREAK;
    case SIGHUP:
        return CONSOLE_CLOSE;
    case SIGTERM:
        return CONSOLE_SHUTDOWN;
    }
    return static_cast<unsigned long>(sig);
}

void console_mask(sigset_t* set)
{
    sigemptyset(set);
    for (int sig : console_signals) sigaddset(set, sig);
}

void signal_thread(void*)
{
    sigset_t set;
    console_mask(&set);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
        // Wait in poll() with a short time-out before reading: run-time
        // checkers that defer a signal handler until the thread's next
        // library call then still run it within a second.
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (poll(&p, 1, signal_wake_ms) < 0 && errno != EINTR) return;
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        unsigned char byte;
        ssize_t n = read(pipe_fds[0], &byte, 1);
        if (n == 1)
            event_handler(event_of_signal(byte));
        else if (n == 0 || errno != EINTR)
            return;
    }
}

int install_handlers()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sigfillset(&sa.sa_mask);
    for (int sig : console_signals)
        if (sigaction(sig, &sa, nullptr) != 0) return errno;
    return 0;
}

}  // namespace

void signals_ignore_pipe() { signal(SIGPIPE, SIG_IGN); }

int signals_start(console_event_handler handler)
{
    std::lock_guard<std::mutex> hold(start_mutex);
    if (started) return 0;
    signals_ignore_pipe();
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
    fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    event_handler = handler;
    sigset_t set;
    console_mask(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int rc = install_handlers();
    if (rc == 0) {
        long tid = thread_start(signal_thread, nullptr, signal_stack);
        rc = tid > 0 ? 0 : static_cast<int>(-tid);
    }
    if (rc != 0) {
        for (int sig : console_signals) signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        pipe_fds[0] = pipe_fds[1] = -1;
        return rc;
    }
    started = true;
    return 0;
}

// Only async-signal-safe calls: this runs between fork and exec.
void signals_reset_for_child()
{
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    for (int sig : console_signals) sigaction(sig, &sa, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
}

}  // namespace mavex::platform
