// Test helper: a piece of a test run in a forked child process, for code
// that ends, signals or otherwise marks the process it runs in.
//
// run_in_child(body, out_fd) forks; the child sets *out_fd to the write end
// of a pipe, runs body and ends with status 99 should body return. The
// parent collects whatever the child writes to the pipe until it closes,
// kills a child still running after 10 seconds, and returns the output with
// the wait status.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace mavex::test_support {

struct child_result {
    int status = -1;
    std::string output;
};

inline child_result run_in_child(const std::function<void()>& body, int* out_fd)
{
    int fds[2];
    child_result r;
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        *out_fd = fds[1];
        body();
        _exit(99);
    }
    close(fds[1]);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[512];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            r.output.append(buf, static_cast<size_t>(n));
        }
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

}  // namespace mavex::test_support
