// The process side of the service store: the status of a record, the
// detached start, the controls sent over the record's unix socket and the
// dispatcher that answers them in the service process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/owners.h"
#include "platform/service_files.h"
#include "platform/service_store.h"

namespace mavex::platform {

namespace {

// How long svc_control waits for each byte of the dispatcher's reply. read_line restarts this wait
// on every byte, and the dispatcher runs the handler before it answers, so this is longer than
// request_wait_ms. request_wait_ms is the per-byte time the dispatcher gives a client to send its
// control line.
constexpr int reply_wait_ms = 10000;
constexpr int request_wait_ms = 2000;

// Returns 0 when the pid file cannot be read, and strtol also gives 0 for text without digits.
// Callers therefore treat any pid of 0 or below as no known process.
long read_pid(const std::string& dir)
{
    std::string text;
    if (read_file(dir + "/pid", &text) != 0) return 0;
    return std::strtol(text.c_str(), nullptr, 10);
}

// kill with signal 0 only checks that the process exists. EPERM means it exists but belongs to
// another user, so it still counts as alive. Pids of 0 or below are refused first, because kill
// gives those a process-group meaning.
bool process_alive(long pid) { return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM); }

// sun_path must hold the path and its terminating NUL, so a path of exactly sizeof sun_path bytes
// is already refused with -ENAMETOOLONG.
int socket_address(const std::string& dir, sockaddr_un* addr)
{
    const std::string path = dir + "/control";
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return -ENAMETOOLONG;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return 0;
}

// One line of at most `size - 1` bytes, read within `wait_ms`.
bool read_line(int fd, char* buf, size_t size, int wait_ms)
{
    size_t len = 0;
    // Reads one byte at a time so that nothing past the newline is consumed, and the newline is
    // not stored. A time-out, end of file or read error before the newline gives false. A line
    // that fills the buffer without a newline is cut short and still returns true.
    while (len + 1 < size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return false;
        const ssize_t n = read(fd, buf + len, 1);
        if (n <= 0) return false;
        if (buf[len] == '\n') break;
        ++len;
    }
    buf[len] = '\0';
    return true;
}

bool write_all(int fd, const std::string& text)
{
    // MSG_NOSIGNAL keeps a peer that has closed its end from raising SIGPIPE. A short send counts
    // as failure, and the rest is not retried.
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

std::string unquoted(const std::string& path)
{
    // Strips one pair of enclosing double quotes, so "\"/opt/x\"" becomes /opt/x. A single quote
    // character alone is kept, since size is below 2.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') return path.substr(1, path.size() - 2);
    return path;
}

// The store path goes to the service through the environment after become_service has changed to
// "/". A relative path would then name another folder, so it is made absolute here. If getcwd
// fails, the relative path is passed on unchanged.
std::string absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// The grandchild of svc_start: records its pid, detaches and becomes the
// stored program; on failure the errno goes up the pipe.
[[noreturn]] void become_service(const std::string& dir, const std::string& key, const std::string& store,
                                 const std::string& program, int report_fd)
{
    // exec keeps the pid, so this file names the running program once execv succeeds. svc_query
    // uses it to detect a process that ended. A failed write is ignored.
    write_file(dir + "/pid", std::to_string(getpid()) + "\n");
    // Both variables survive execv. svc_dispatch needs MAVEX_SERVICE_KEY to accept the process as
    // a started service. service_store_dir reads MAVEX_SERVICE_DIR, so the service uses the same
    // store as its starter.
    setenv("MAVEX_SERVICE_KEY", key.c_str(), 1);
    setenv("MAVEX_SERVICE_DIR", store.c_str(), 1);
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        // Standard input, output and error all point at /dev/null, so the detached program keeps
        // none of the caller's terminal or pipes. null_fd is closed only when it is above 2,
        // because otherwise it is one of the three descriptors just set.
        for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
        if (null_fd > 2) close(null_fd);
    }
    if (chdir("/") != 0) {
        // The service changes to its stored folder itself.
    }
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // report_fd carries O_CLOEXEC, so a successful exec closes it and svc_start reads end of file.
    // Only a failed exec reaches the write below.
    execv(program.c_str(), argv);
    const int err = errno;
    if (write(report_fd, &err, sizeof err) < 0) {
        // Nobody is left to tell.
    }
    // _exit skips the at-exit handlers and stdio buffers copied from the caller's process.
    _exit(127);
}

// ---- the dispatcher's state in the service process ------------------------

struct dispatch_state {
    // Guards every field. The dispatcher thread and the service's own threads (the handler,
    // svc_report, svc_register_handler) use them at the same time.
    std::mutex lock;
    std::string key;
    svc_handler_fn handler = nullptr;
    svc_status current;
    // Set once by svc_dispatch and never cleared, so a second svc_dispatch in the same process
    // fails. Registering a handler and reporting a status need it set.
    bool started = false;
};

dispatch_state& state()
{
    // Never deleted, so the state is not destroyed at exit while the detached service thread may
    // still use it.
    static dispatch_state* s = new dispatch_state;  // used until the process ends
    return *s;
}

// What the dispatcher answers to one control, decided under the lock; the
// handler itself runs outside it (it reports a status).
int control_verdict(unsigned long control, svc_handler_fn* handler)
{
    dispatch_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    *handler = s.handler;
    // The order of the checks decides which error wins. For example, a STOP sent while a handler
    // is registered, the state is not stopped, and accepted lacks SVC_ACCEPT_STOP gives
    // SVC_ERR_CANNOT_ACCEPT. The handler is copied out under the lock because it calls svc_report,
    // which takes this same non-recursive lock.
    if (control != SVC_CONTROL_STOP && control != SVC_CONTROL_INTERROGATE) return SVC_ERR_INVALID_CONTROL;
    if (s.handler == nullptr) return SVC_ERR_CANNOT_ACCEPT;
    if (s.current.state == SVC_STOPPED) return SVC_ERR_NOT_ACTIVE;
    if (control == SVC_CONTROL_STOP && !(s.current.accepted & SVC_ACCEPT_STOP)) return SVC_ERR_CANNOT_ACCEPT;
    return 0;
}

void answer_one(int client)
{
    char line[64];
    // A client that sends no full line in time is closed without a reply. The control line may
    // hold at most 63 characters.
    if (!read_line(client, line, sizeof line, request_wait_ms)) return;
    // Text without digits becomes control 0 and is judged like any other number.
    const unsigned long control = std::strtoul(line, nullptr, 10);
    svc_handler_fn handler = nullptr;
    const int verdict = control_verdict(control, &handler);
    // The handler runs on the dispatcher thread, so no other client is answered until it returns.
    // The status is read afterwards, so the reply shows what the handler reported.
    if (verdict == 0) handler(control);
    svc_status now;
    {
        std::lock_guard<std::mutex> hold(state().lock);
        now = state().current;
    }
    // The reply is the verdict followed by the seven status numbers on one line. svc_control
    // splits the two with strtol and parse_status. A failed send is ignored, and the client then
    // sees a time-out or end of file.
    write_all(client, std::to_string(verdict) + " " + status_line(now) + "\n");
}

}  // namespace

// ---- controller side -------------------------------------------------------

int svc_query(std::string_view key, svc_status* status)
{
    // An unknown or refused key fails here, before any file is read. A missing or empty status
    // file leaves *status at its defaults.
    if (int err = svc_exists(key)) return err;
    const std::string dir = record_dir(key);
    std::string text;
    *status = svc_status{};
    if (int err = read_file(dir + "/status", &text); err != 0 && err != -ENOENT) return err;
    if (!text.empty() && !parse_status(text.c_str(), status)) return SVC_ERR_BAD_RECORD;
    // A process that ended without its last report has stopped all the same.
    const long pid = read_pid(dir);
    // With no pid file (pid 0) the recorded state is kept. This keeps the START_PENDING that
    // svc_start writes from being overridden before the new process has written its pid.
    if (status->state != SVC_STOPPED && pid > 0 && !process_alive(pid)) {
        status->state = SVC_STOPPED;
        status->accepted = 0;
        status->check_point = status->wait_hint = 0;
    }
    return 0;
}

int svc_start(std::string_view key)
{
    svc_status now;
    // A record whose process died without a final report reads as stopped through svc_query, so it
    // can be started again.
    if (int err = svc_query(key, &now)) return err;
    if (now.state != SVC_STOPPED) return SVC_ERR_ALREADY_RUNNING;
    svc_config config;
    if (int err = svc_read_config(key, &config)) return err;
    const std::string dir = record_dir(key);
    const std::string program = unquoted(config.binary_path);
    const std::string store = absolute(service_store_dir());
    // The old pid is removed before START_PENDING is written, so svc_query cannot judge the new
    // start by an earlier run's process id.
    unlink((dir + "/pid").c_str());
    svc_status pending;
    pending.type = config.type;
    pending.state = SVC_START_PENDING;
    if (int err = write_status(key, pending)) return err;

    int report[2];
    // O_CLOEXEC on the write end lets a successful exec close it, so the read below returns 0
    // instead of blocking.
    if (pipe2(report, O_CLOEXEC) != 0) return sys_error(errno);
    fd_owner report_in(report[0]), report_out(report[1]);
    const pid_t child = fork();
    if (child < 0) return sys_error(errno);
    if (child == 0) {
        // The first child starts a new session and exits at once. The grandchild is then no child
        // of the caller and is not a session leader. waitpid below collects the first child right
        // away.
        setsid();
        if (fork() == 0) become_service(dir, std::string(key), store, program, report_out.get());
        _exit(0);
    }
    // The parent's copy of the write end must be closed, or the read below would never see end of
    // file.
    report_out.reset();
    int status = 0;
    waitpid(child, &status, 0);
    int exec_err = 0;
    // The read blocks until the grandchild either execs (0 bytes) or sends its errno. A full int
    // means exec failed. The status is then rewritten as stopped with exit code 2, and the errno
    // is mapped by sys_error: ENOENT gives -ENOENT, EACCES gives SVC_ERR_ACCESS_DENIED.
    if (read(report_in.get(), &exec_err, sizeof exec_err) == ssize_t(sizeof exec_err)) {
        svc_status stopped;
        stopped.type = config.type;
        stopped.exit_code = 2;
        write_status(key, stopped);
        return sys_error(exec_err);
    }
    return 0;
}

int svc_control(std::string_view key, unsigned long control, svc_status* status)
{
    // A stopped record answers SVC_ERR_NOT_ACTIVE without connecting. If a later step fails,
    // *status still holds the queried status. A refused connect, for example to a control file
    // left by an ended process, also reads as not active.
    if (int err = svc_query(key, status)) return err;
    sockaddr_un addr;
    if (int err = socket_address(record_dir(key), &addr)) return err;
    fd_owner fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return sys_error(errno);
    if (status->state == SVC_STOPPED ||
        connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return SVC_ERR_NOT_ACTIVE;
    if (!write_all(fd.get(), std::to_string(control) + "\n")) return SVC_ERR_NOT_ACTIVE;
    char line[200];
    if (!read_line(fd.get(), line, sizeof line, reply_wait_ms)) return SVC_ERR_NOT_ACTIVE;
    char* rest = nullptr;
    // The verdict is control_verdict's result in the service, where 0 means the handler ran. rest
    // points past it, at the status fields for parse_status.
    const long verdict = std::strtol(line, &rest, 10);
    if (!parse_status(rest, status)) return SVC_ERR_BAD_RECORD;
    return int(verdict);
}

// ---- service side ----------------------------------------------------------

int svc_dispatch(svc_main_fn service_main)
{
    const char* key_env = std::getenv("MAVEX_SERVICE_KEY");
    // Only become_service sets this variable, so its absence means the process was not started by
    // svc_start.
    if (key_env == nullptr || key_env[0] == '\0') return SVC_ERR_NOT_FROM_MANAGER;
    dispatch_state& s = state();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.started) return SVC_ERR_ALREADY_RUNNING;
        s.started = true;
        s.key = key_env;
    }
    const std::string key = key_env;
    // Removed so that processes the service starts do not inherit it and take themselves for the
    // service.
    unsetenv("MAVEX_SERVICE_KEY");
    if (int err = svc_exists(key)) return err;
    const std::string dir = record_dir(key);
    sockaddr_un addr;
    if (int err = socket_address(dir, &addr)) return err;
    fd_owner listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return sys_error(errno);
    // A control file left by an earlier run would make bind fail, so it is removed first.
    unlink(addr.sun_path);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener.get(), 8) != 0)
        return sys_error(errno);

    // The service's main function gets its own thread; the process ends
    // there. This thread answers the controls until then.
    static std::string main_arg;
    // Static storage keeps the key and argv valid for the detached thread after this frame.
    // main_argv is initialised once, which is enough because started refuses a second call. The
    // service's argv[0] is the key.
    main_arg = key;
    static char* main_argv[] = {main_arg.data(), nullptr};
    std::thread([service_main] { service_main(1, main_argv); }).detach();
    // Clients are answered one at a time on the calling thread. The loop only ends on an accept
    // error other than EINTR or ECONNABORTED.
    for (;;) {
        fd_owner client(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return sys_error(errno);
        }
        answer_one(client.get());
    }
}

bool svc_is_dispatched()
{
    dispatch_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.started;
}

int svc_register_handler(std::string_view key, svc_handler_fn handler)
{
    dispatch_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Fails before svc_dispatch has run and for keys that service_name_ok refuses. The given key
    // replaces the one from the environment, so later reports go to that record.
    if (!s.started || !service_name_ok(key)) return SVC_ERR_NOT_FROM_MANAGER;
    s.key = key;
    s.handler = handler;
    return 0;
}

int svc_report(const svc_status& status)
{
    dispatch_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.started) return SVC_ERR_NOT_FROM_MANAGER;
    // The in-memory status that control_verdict and the replies use is updated before the file
    // write. A write error is returned but leaves the new status in memory. Holding the lock keeps
    // reports from different threads in the same order in memory and on disk.
    s.current = status;
    return write_status(s.key, status);
}

}  // namespace mavex::platform
