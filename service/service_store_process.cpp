// The process side of the service store: the status of a record, the
// detached start, the controls sent over the record's control socket and the
// listener that answers them in the service process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "service/service_store.h"
#include "service/service_store_files.h"

namespace mavex::service {

using platform::fd_owner;

namespace {

constexpr int reply_wait_ms = 10000;
constexpr int request_wait_ms = 2000;

// The recorded process, 0 when there is none to be read; a pid file that
// another user could have written is refused, not taken for none.
int read_pid(int record, long* pid)
{
    std::string text;
    *pid = 0;
    const int err = read_file_at(record, "pid", &text);
    if (err == SVC_ERR_UNSAFE_STORE) return err;
    if (err == 0) *pid = std::strtol(text.c_str(), nullptr, 10);
    return 0;
}

// A zombie has ended: only its parent has not looked yet.
bool process_alive(long pid)
{
    if (pid <= 0 || (kill(pid_t(pid), 0) != 0 && errno != EPERM)) return false;
    std::string stat;
    if (read_file("/proc/" + std::to_string(pid) + "/stat", &stat) != 0) return true;
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
    const char state = stat[paren + 2];
    return state != 'Z' && state != 'X';
}

// The socket is reached through the record's descriptor: the path is short
// whatever the length of the store's.
int socket_address(int record, const std::string& name, sockaddr_un* addr)
{
    const std::string path = "/proc/self/fd/" + std::to_string(record) + "/" + name;
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return -ENAMETOOLONG;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return 0;
}

enum class line_result { read, closed, late };

// One line of at most `size - 1` bytes, read within `wait_ms`.
line_result read_line(int fd, char* buf, size_t size, int wait_ms)
{
    size_t len = 0;
    while (len + 1 < size) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait_ms);
        if (ready == 0) return line_result::late;
        if (ready < 0) return line_result::closed;
        const ssize_t n = read(fd, buf + len, 1);
        if (n <= 0) return line_result::closed;
        if (buf[len] == '\n') break;
        ++len;
    }
    buf[len] = '\0';
    return line_result::read;
}

// One send, never SIGPIPE: the listener answers before the daemon ignores
// that signal, and a controller that gave up must not end the service
// (platform::write_all writes and would raise it).
bool send_line(int fd, const std::string& text)
{
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

std::string unquoted(const std::string& path)
{
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') return path.substr(1, path.size() - 2);
    return path;
}

std::string absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

bool marked_for_delete(int record)
{
    struct stat st;
    return fstatat(record, "delete", &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int read_status(int record, svc_status* status)
{
    std::string text;
    *status = svc_status{};
    if (int err = read_file_at(record, "status", &text); err != 0 && err != -ENOENT) return err;
    if (!text.empty() && !parse_status(text.c_str(), status)) return SVC_ERR_BAD_RECORD;
    return 0;
}

// The recorded status, and whether its process is still there to change it.
int ended_without_report(int record, const svc_status& status, bool* ended)
{
    *ended = false;
    if (status.state == SVC_STOPPED) return 0;
    long pid = 0;
    if (int err = read_pid(record, &pid)) return err;
    *ended = !process_alive(pid);
    return 0;
}

// The grandchild of svc_start: records its pid, detaches and becomes the
// stored program; on failure the errno goes up the pipe.
[[noreturn]] void become_service(int record, const std::string& key, const std::string& store,
                                 const std::string& program, int report_fd)
{
    write_file_at(record, "pid", std::to_string(getpid()) + "\n");
    setenv("MAVEX_SERVICE_KEY", key.c_str(), 1);
    setenv("MAVEX_SERVICE_DIR", store.c_str(), 1);
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
        if (null_fd > 2) close(null_fd);
    }
    if (chdir("/") != 0) {
        // The service changes to its stored folder itself.
    }
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), argv);
    const int err = errno;
    if (write(report_fd, &err, sizeof err) < 0) {
        // Nobody is left to tell.
    }
    _exit(127);
}

// ---- the listener's state in the service process --------------------------

struct listener_state {
    std::mutex lock;
    std::string key;
    svc_handler_fn handler = nullptr;
    svc_status current;
    bool started = false;
    fd_owner store, record;  // checked once, at the start
    std::string record_name;
};

listener_state& state()
{
    static listener_state* s = new listener_state;  // used until the process ends
    return *s;
}

// What the listener answers to one control, decided under the lock; the
// handler itself runs outside it (it reports a status).
int control_verdict(unsigned long control, svc_handler_fn* handler)
{
    listener_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    *handler = s.handler;
    if (control != SVC_CONTROL_STOP && control != SVC_CONTROL_INTERROGATE) return SVC_ERR_INVALID_CONTROL;
    if (s.handler == nullptr) return SVC_ERR_CANNOT_ACCEPT;
    if (s.current.state == SVC_STOPPED) return SVC_ERR_NOT_ACTIVE;
    if (control == SVC_CONTROL_STOP && !(s.current.accepted & SVC_ACCEPT_STOP)) return SVC_ERR_CANNOT_ACCEPT;
    return 0;
}

void answer_one(int client)
{
    char line[64];
    if (read_line(client, line, sizeof line, request_wait_ms) != line_result::read) return;
    const unsigned long control = std::strtoul(line, nullptr, 10);
    svc_handler_fn handler = nullptr;
    const int verdict = control_verdict(control, &handler);
    if (verdict == 0) handler(control);
    svc_status now;
    {
        std::lock_guard<std::mutex> hold(state().lock);
        now = state().current;
    }
    send_line(client, std::to_string(verdict) + " " + status_line(now) + "\n");
}

// Under the record's lock: the recorded status, with an end that was not
// reported recorded now (*removed when a record marked for deletion went
// with it).
int settle_locked(int store, int record, const std::string& name, svc_status* status, bool* removed)
{
    *removed = false;
    if (int err = read_status(record, status)) return err;
    bool ended = false;
    if (int err = ended_without_report(record, *status, &ended)) return err;
    if (!ended) return 0;
    status->state = SVC_STOPPED;
    status->accepted = 0;
    status->exit_code = SVC_ERR_PROCESS_ABORTED;
    status->check_point = status->wait_hint = 0;
    if (int err = write_status(record, *status)) return err;
    if (marked_for_delete(record)) *removed = remove_record(store, record, name) == 0;
    return 0;
}

// The status of an open record: a process that ended without its last
// report has stopped all the same, which is recorded once.
int query_at(int store, int record, const std::string& name, svc_status* status)
{
    if (int err = read_status(record, status)) return err;
    bool ended = false;
    if (int err = ended_without_report(record, *status, &ended)) return err;
    if (!ended) return 0;
    fd_owner lock;
    if (int err = lock_record(record, &lock)) return err;
    bool removed = false;
    return settle_locked(store, record, name, status, &removed);
}

struct open_rec {
    fd_owner store, record;
    std::string name;
};

int open_installed(std::string_view key, open_rec* r)
{
    if (int err = open_record(key, &r->record, &r->store)) return err;
    r->name = record_name(key);
    return record_installed(r->record.get());
}

}  // namespace

// ---- controller side -------------------------------------------------------

// Opens and locks the record of key and settles what its status says (an
// end that was never reported); the start of every command that changes a
// record. *removed: settling removed a record marked for deletion.
int open_settled(std::string_view key, open_rec* r, fd_owner* lock, svc_status* now, bool* removed)
{
    if (int err = open_installed(key, r)) return err;
    if (int err = lock_record(r->record.get(), lock)) return err;
    return settle_locked(r->store.get(), r->record.get(), r->name, now, removed);
}

int svc_query(std::string_view key, svc_status* status)
{
    open_rec r;
    if (int err = open_installed(key, &r)) return err;
    return query_at(r.store.get(), r.record.get(), r.name, status);
}

int svc_start(std::string_view key)
{
    open_rec r;
    // Held until the new process runs the program: its pid is written then.
    fd_owner lock;
    svc_status now;
    bool removed = false;
    if (int err = open_settled(key, &r, &lock, &now, &removed)) return err;
    if (removed) return SVC_ERR_NOT_INSTALLED;
    // Nothing runs from a record that another user could have changed.
    make_control_private(r.record.get());
    if (int err = check_record_files(r.record.get(), 1)) return err;
    if (marked_for_delete(r.record.get())) return SVC_ERR_MARKED_FOR_DELETE;
    if (now.state != SVC_STOPPED) return SVC_ERR_ALREADY_RUNNING;
    svc_config config;
    if (int err = svc_read_config(key, &config)) return err;
    const std::string program = unquoted(config.binary_path);
    const std::string store = absolute(service_store_dir());
    unlinkat(r.record.get(), "pid", 0);
    svc_status pending;
    pending.type = config.type;
    pending.state = SVC_START_PENDING;
    if (int err = write_status(r.record.get(), pending)) return err;

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return sys_error(errno);
    fd_owner report_in(report[0]), report_out(report[1]);
    const pid_t child = fork();
    if (child < 0) return sys_error(errno);
    if (child == 0) {
        setsid();
        if (fork() == 0) become_service(r.record.get(), std::string(key), store, program, report_out.get());
        _exit(0);
    }
    report_out.reset();
    int status = 0;
    waitpid(child, &status, 0);
    int exec_err = 0;
    if (read(report_in.get(), &exec_err, sizeof exec_err) == ssize_t(sizeof exec_err)) {
        svc_status stopped;
        stopped.type = config.type;
        stopped.exit_code = 2;
        write_status(r.record.get(), stopped);
        return sys_error(exec_err);
    }
    return 0;
}

int svc_control(std::string_view key, unsigned long control, svc_status* status)
{
    open_rec r;
    if (int err = open_installed(key, &r)) return err;
    if (int err = query_at(r.store.get(), r.record.get(), r.name, status)) return err;
    sockaddr_un addr;
    if (int err = socket_address(r.record.get(), "control", &addr)) return err;
    fd_owner fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return sys_error(errno);
    if (status->state == SVC_STOPPED) return SVC_ERR_NOT_ACTIVE;
    // The answer is trusted: the socket must be the caller's as the record is.
    make_control_private(r.record.get());
    if (int err = check_file_at(r.record.get(), "control", S_IFSOCK); err == SVC_ERR_UNSAFE_STORE) return err;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return SVC_ERR_NOT_ACTIVE;
    if (!send_line(fd.get(), std::to_string(control) + "\n")) return SVC_ERR_NOT_ACTIVE;
    char line[200];
    switch (read_line(fd.get(), line, sizeof line, reply_wait_ms)) {
    case line_result::read:
        break;
    case line_result::late:
        // Still there, but not answering (stopped, hung): not "not running".
        return SVC_ERR_REQUEST_TIMEOUT;
    case line_result::closed:
        return SVC_ERR_NOT_ACTIVE;
    }
    char* rest = nullptr;
    const long verdict = std::strtol(line, &rest, 10);
    if (!parse_status(rest, status)) return SVC_ERR_BAD_RECORD;
    return int(verdict);
}

int svc_delete(std::string_view key, bool* marked)
{
    if (marked) *marked = false;
    open_rec r;
    fd_owner lock;
    svc_status now;
    bool removed = false;
    if (int err = open_settled(key, &r, &lock, &now, &removed)) return err;
    if (removed) return 0;
    // The record of a service that still runs stays until it stops: its
    // last report removes it (or the first look after its process ended).
    if (now.state != SVC_STOPPED) {
        if (int err = write_file_at(r.record.get(), "delete", "")) return err;
        if (marked) *marked = true;
        return 0;
    }
    return remove_record(r.store.get(), r.record.get(), r.name);
}

// ---- service side ----------------------------------------------------------

int svc_listen(svc_main_fn service_main)
{
    const char* key_env = std::getenv("MAVEX_SERVICE_KEY");
    if (key_env == nullptr || key_env[0] == '\0') return SVC_ERR_NOT_FROM_MANAGER;
    listener_state& s = state();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.started) return SVC_ERR_ALREADY_RUNNING;
        s.started = true;
        s.key = key_env;
    }
    const std::string key = key_env;
    unsetenv("MAVEX_SERVICE_KEY");
    open_rec r;
    if (int err = open_installed(key, &r)) return err;
    // Bound under a name of its own and made the owner's alone before it
    // is "control": a controller never finds a socket others could use.
    const std::string spare = ".control." + std::to_string(getpid()) + ".new";
    sockaddr_un addr;
    if (int err = socket_address(r.record.get(), spare, &addr)) return err;
    fd_owner listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return sys_error(errno);
    const int rec = r.record.get();
    unlinkat(rec, spare.c_str(), 0);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        fchmodat(rec, spare.c_str(), 0600, 0) != 0 || renameat(rec, spare.c_str(), rec, "control") != 0 ||
        listen(listener.get(), 8) != 0) {
        const int err = sys_error(errno);
        unlinkat(rec, spare.c_str(), 0);
        return err;
    }
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.store = std::move(r.store);
        s.record = std::move(r.record);
        s.record_name = r.name;
    }

    // The service's main function gets its own thread; the process ends
    // there. This thread answers the controls until then.
    static std::string main_arg;
    main_arg = key;
    static char* main_argv[] = {main_arg.data(), nullptr};
    std::thread([service_main] { service_main(1, main_argv); }).detach();
    for (;;) {
        fd_owner client(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return sys_error(errno);
        }
        answer_one(client.get());
    }
}

bool svc_is_listening()
{
    listener_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.started;
}

int svc_register_handler(std::string_view key, svc_handler_fn handler)
{
    listener_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.started || !service_name_ok(key)) return SVC_ERR_NOT_FROM_MANAGER;
    s.key = key;
    s.handler = handler;
    return 0;
}

int svc_report(const svc_status& status)
{
    listener_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.started) return SVC_ERR_NOT_FROM_MANAGER;
    s.current = status;
    if (status.state != SVC_STOPPED) return write_status(s.record.get(), status);
    // The last report, under the record's lock: an uninstall that marked
    // the record meanwhile is carried out now.
    fd_owner lock;
    if (int err = lock_record(s.record.get(), &lock)) return err;
    if (int err = write_status(s.record.get(), status)) return err;
    if (marked_for_delete(s.record.get())) return remove_record(s.store.get(), s.record.get(), s.record_name);
    return 0;
}

}  // namespace mavex::service
