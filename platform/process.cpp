#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "platform/thread.h"

extern char** environ;

namespace mavex::platform {

int make_pipe(fd_owner* read_end, fd_owner* write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    fd_owner r(fds[0]), w(fds[1]);
    // A pipe end must never sit on 0, 1 or 2 (possible when the daemon runs
    // with a standard stream closed): redirecting one stream of a child
    // would otherwise overwrite the source of another.
    for (fd_owner* end : {&r, &w}) {
        if (end->get() > 2) continue;
        int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return errno;
        end->reset(moved);
    }
    *read_end = std::move(r);
    *write_end = std::move(w);
    return 0;
}

int set_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return errno;
    return 0;
}

namespace {

// Owns the spawn attribute objects for the duration of one start.
struct spawn_setup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = 0;

    spawn_setup()
    {
        rc = posix_spawn_file_actions_init(&actions);
        if (rc == 0 && (rc = posix_spawnattr_init(&attr)) != 0) posix_spawn_file_actions_destroy(&actions);
    }
    ~spawn_setup()
    {
        if (rc == 0) {
            posix_spawnattr_destroy(&attr);
            posix_spawn_file_actions_destroy(&actions);
        }
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;

    int stream(int source, int target)
    {
        if (source == STREAM_NULL)
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
        if (source >= 0) return posix_spawn_file_actions_adddup2(&actions, source, target);
        return 0;
    }

    // Signal masks and ignored signals survive exec; the daemon blocks its
    // console signals and ignores SIGPIPE, which a command must not inherit.
    int signals(bool new_session)
    {
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (new_session) flags |= POSIX_SPAWN_SETSID;
        int r = posix_spawnattr_setsigmask(&attr, &none);
        if (r == 0) r = posix_spawnattr_setsigdefault(&attr, &all);
        if (r == 0) r = posix_spawnattr_setflags(&attr, flags);
        return r;
    }
};

}  // namespace

long spawn_process(const spawn_request& req)
{
    if (req.argv.empty() || req.argv[0].empty()) return -ENOENT;
    std::vector<char*> argv;
    for (const std::string& word : req.argv) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    spawn_setup setup;
    int rc = setup.rc;
    if (rc == 0) rc = setup.stream(req.stdin_fd, 0);
    if (rc == 0) rc = setup.stream(req.stdout_fd, 1);
    if (rc == 0) rc = setup.stream(req.stderr_fd, 2);
    if (rc == 0) rc = setup.signals(req.new_session);
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    return rc == 0 ? static_cast<long>(pid) : -static_cast<long>(rc);
}

int wait_process(long pid, int* exit_code)
{
    int status = 0;
    pid_t r;
    do {
        r = waitpid(static_cast<pid_t>(pid), &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    if (WIFEXITED(status))
        *exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        *exit_code = 128 + WTERMSIG(status);
    else
        *exit_code = -1;
    return 0;
}

namespace {

void reaper(void* arg)
{
    int code = 0;
    wait_process(static_cast<long>(reinterpret_cast<intptr_t>(arg)), &code);
}

}  // namespace

int reap_in_background(long pid)
{
    // A waiting thread is small and needs no bookkeeping: it ends with the
    // child, and at process exit it simply vanishes.
    long tid = thread_start(reaper, reinterpret_cast<void*>(static_cast<intptr_t>(pid)), 128 * 1024);
    return tid > 0 ? 0 : static_cast<int>(-tid);
}

namespace {

// The boot time and the clock ticks round a start time to about a second.
constexpr int64_t start_slack = 2;

// A small text file of /proc, whole; false when it cannot be read.
bool read_small(const char* path, std::string* text)
{
    fd_owner fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[4096];
    text->clear();
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0 || text->size() > 65536) return true;
        text->append(buf, size_t(n));
    }
}

// Seconds since 1970 at which the system booted ("btime" of /proc/stat).
bool boot_time(int64_t* when)
{
    std::string text;
    if (!read_small("/proc/stat", &text)) return false;
    const size_t at = text.find("\nbtime ");
    if (at == std::string::npos) return false;
    *when = std::strtoll(text.c_str() + at + 7, nullptr, 10);
    return *when > 0;
}

// The state letter and the start time (seconds since 1970) of a process,
// from /proc/<pid>/stat; false when they cannot be read.
bool process_stat(long pid, char* state, int64_t* start)
{
    std::string text;
    if (!read_small(("/proc/" + std::to_string(pid) + "/stat").c_str(), &text)) return false;
    // The command name in parentheses may hold blanks and parentheses itself.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char* p = text.c_str() + close + 2;
    *state = *p;
    // After the name: state is field 3, the start time in ticks field 22.
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return false;
        ++p;
    }
    const long long ticks = std::strtoll(p, nullptr, 10);
    const long hz = ::sysconf(_SC_CLK_TCK);
    int64_t boot = 0;
    if (hz <= 0 || !boot_time(&boot)) return false;
    *start = boot + ticks / hz;
    return true;
}

}  // namespace

bool process_running_since(long pid, int64_t when)
{
    if (pid <= 0 || pid > INT_MAX) return false;
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
    char state = 0;
    int64_t start = 0;
    if (!process_stat(pid, &state, &start)) return true;  // it exists; whether it is older cannot be told
    if (state == 'Z' || state == 'X') return false;       // ended, only not yet reaped
    return start <= when + start_slack;
}

}  // namespace mavex::platform
