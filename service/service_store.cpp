// The service store: records, values and status files. The process side
// (start, control socket, listener) is in service_store_process.cpp.
#include "service/service_store.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "service/service_store_files.h"

namespace mavex::service {

using platform::dir_owner;
using platform::fd_owner;

namespace {

// Upper bound in bytes for key and display names, applied by service_display_ok; a name of 1 to
// 256 bytes passes.
constexpr size_t max_name = 256;
// Cap on any file read through read_all: a file of exactly 1 MiB is read, one byte more gives
// -EFBIG.
constexpr size_t max_file = 1 << 20;
constexpr size_t max_folder_name = 200;  // well below the file system's 255

// The folder or file the last refusal of this thread named, for its
// message.
thread_local std::string unsafe_path;
// Chooses "file " or "folder " in the SVC_ERR_UNSAFE_STORE text of service_error_text.
thread_local bool unsafe_is_file = false;

// Records what was refused and returns the code itself, so callers can write `return unsafe(...)`;
// being thread_local, a refusal in another thread does not change this thread's message.
int unsafe(const std::string& path, bool file = false)
{
    unsafe_path = path;
    unsafe_is_file = file;
    return SVC_ERR_UNSAFE_STORE;
}

// A folder above the store: root's or the caller's, and writable by
// nobody else unless sticky (then nobody else can move what is in it).
bool safe_parent(const struct stat& st)
{
    if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
    // Group or other write is allowed only with the sticky bit: /tmp at 1777 passes, a folder at
    // 0777 is refused.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// The store folder and its records: the caller's, writable by nobody else.
int check_own(int dir, const std::string& path)
{
    struct stat st;
    // Judged on the descriptor, so the result is about the folder actually opened, not whatever
    // the name leads to later.
    if (fstat(dir, &st) != 0) return sys_error(errno);
    // Mode 0755 passes; 0775 or 0757 is refused, as is any owner other than the effective user
    // (root included).
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return unsafe(path);
    return 0;
}

// The path of an open folder, for messages only.
std::string folder_path(int dir)
{
    char path[PATH_MAX];
    // readlink writes no NUL, so its count gives the length; when /proc cannot be read (n <= 0)
    // the store's configured path is named instead.
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : service_store_dir();
}

// A file of the store or of a record, as its folder: the caller's and
// writable by nobody else, or another user could change what is read from
// it (a program to run, its command line) without touching the folder.
// A link is refused as well: it could lead anywhere.
int check_own_file(int dir, const std::string& name, const struct stat& st)
{
    // A link can only be seen here when st came from a no-follow fstatat; opens with O_NOFOLLOW
    // fail with ELOOP before this point.
    if (S_ISLNK(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return unsafe(folder_path(dir) + "/" + name, true);
    return 0;
}

// What open(2) with O_NOFOLLOW said about a name of a checked folder.
int open_failed(int dir, const std::string& name, int err)
{
    // ELOOP is what O_NOFOLLOW gives when the last name is a link, so it is reported as an unsafe
    // file rather than a system error.
    return err == ELOOP ? unsafe(folder_path(dir) + "/" + name, true) : sys_error(err);
}

int store_write(int fd, std::string_view bytes)
{
    const int err = platform::write_all(fd, bytes);
    return err ? sys_error(err) : 0;
}

// Reads to end of file, retrying reads cut short by a signal; an error leaves the bytes read so
// far in *bytes.
int read_all(int fd, std::string* bytes)
{
    bytes->clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sys_error(errno);
        if (n == 0) return 0;
        if (bytes->size() + size_t(n) > max_file) return sys_error(EFBIG);
        bytes->append(buf, size_t(n));
    }
}

// A listing of a checked folder on a description of its own: the
// folder's descriptor keeps its reading position. 0 or an error.
int open_listing(int dir, dir_owner* listing)
{
    // Opening "." again gives a new open file description, so readdir moves its own position and
    // the caller's descriptor can keep being used for openat and unlinkat.
    const int own = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return sys_error(errno);
    // On success the listing owns `own` and closes it with itself; only on failure is it closed
    // here.
    listing->reset(fdopendir(own));
    if (listing->get() != nullptr) return 0;
    // Saved before close, which may change errno.
    const int err = errno;
    close(own);
    return sys_error(err);
}

// Removes every file of a checked folder (sub-folders are left).
void empty_folder(int dir)
{
    dir_owner d;
    if (open_listing(dir, &d) != 0) return;
    while (const dirent* e = readdir(d.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            unlinkat(dir, e->d_name, 0);
}

// ASCII only, independent of the locale; bytes above 0x7f stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool same_text_nocase(std::string_view a, std::string_view b)
{
    // Equal length is required, so bytes are compared one for one and non-ASCII bytes must match
    // exactly.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A value of the config file on one line: '\\', newline and NUL escaped.
std::string escape_value(std::string_view v)
{
    // Keeps each value on one config line: a newline becomes the two characters "\n", so a value
    // holding newlines cannot add a second name=value line.
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

std::string unescape_value(std::string_view v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        // A lone backslash at the end is kept as it is.
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        const char c = v[++i];
        // "\n" gives a newline, "\0" a NUL, and "\" before any other character gives that
        // character, so "\\" gives one backslash: the reverse of escape_value.
        out += c == 'n' ? '\n' : c == '0' ? '\0' : c;
    }
    return out;
}

}  // namespace

// ---- shared with service_store_process.cpp --------------------------------

int sys_error(int err) { return (err == EACCES || err == EPERM) ? SVC_ERR_ACCESS_DENIED : -err; }

// Creates each prefix ending before a '/' and then the whole path: "/a/b" makes "/a", then "/a/b";
// pos starts at 1 so the leading '/' never yields an empty name, and folders already there are
// accepted.
int make_dirs(const std::string& path)
{
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return sys_error(errno);
    }
    return 0;
}

int write_file(const std::string& path, std::string_view bytes)
{
    // Written under path + ".new" and then renamed over path, so a reader sees the old or the new
    // file whole.
    const std::string tmp = path + ".new";
    {
        fd_owner fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (fd.get() < 0) return sys_error(errno);
        if (int err = store_write(fd.get(), bytes)) return err;
        // A non-zero result from closing the descriptor counts as a failed write.
        if (fd.reset() != 0) return sys_error(errno);
    }
    return rename(tmp.c_str(), path.c_str()) == 0 ? 0 : sys_error(errno);
}

int read_file(const std::string& path, std::string* bytes)
{
    // A plain open by path: no O_NOFOLLOW and no ownership check, unlike read_file_at.
    fd_owner fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return sys_error(errno);
    return read_all(fd.get(), bytes);
}

int open_store(bool create, fd_owner* store)
{
    // A relative store path is taken from the current folder; trailing slashes are cut so the last
    // part is the store itself.
    std::string path = service_store_dir();
    // Empty when none of the environment variables gives a folder.
    if (path.empty()) return SVC_ERR_NO_STORE;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return sys_error(errno);
        path = std::string(cwd) + "/" + path;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Every folder above the store: one that somebody else could change
    // could swap the store for another folder.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        // For "/h/u/.local/state/mavex/services" the parts checked are "/h", "/h/u" and so on up
        // to ".../mavex"; the store itself is judged by check_own after it is opened.
        const std::string part = path.substr(0, pos);
        struct stat st;
        if (stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return sys_error(ENOTDIR);
            if (!safe_parent(st)) return unsafe(part);
            continue;
        }
        if (errno != ENOENT) return sys_error(errno);
        // Without `create`, a missing folder above the store means nothing was ever installed.
        if (!create) return SVC_ERR_NOT_INSTALLED;
        // Missing folders above the store are made private to the caller, so they pass safe_parent
        // on the next call.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return sys_error(errno);
    }
    if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sys_error(errno);
    // O_NOFOLLOW: a store that is a link fails with ELOOP and is refused as unsafe.
    store->reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (store->get() < 0) {
        if (errno == ENOENT && !create) return SVC_ERR_NOT_INSTALLED;
        return errno == ELOOP || errno == ENOTDIR ? unsafe(path) : sys_error(errno);
    }
    // Even a store just made is checked, since mkdir accepted one that already existed.
    return check_own(store->get(), path);
}

int open_checked_dir(int parent, const char* name, fd_owner* dir)
{
    dir->reset(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir->get() < 0) {
        // A missing folder is reported as not installed; open_params turns this back into -ENOENT
        // and check_record_files skips it.
        if (errno == ENOENT) return SVC_ERR_NOT_INSTALLED;
        return errno == ELOOP || errno == ENOTDIR ? unsafe(folder_path(parent) + "/" + name)
                                                  : sys_error(errno);
    }
    return check_own(dir->get(), folder_path(parent) + "/" + name);
}

// When `store` is null, a local descriptor serves and is closed on return; the record's descriptor
// stays usable without it.
int open_record(std::string_view key, fd_owner* record, fd_owner* store)
{
    // Empty for a refused key, so the name is checked before the store is touched.
    const std::string name = record_name(key);
    if (name.empty()) return SVC_ERR_INVALID_NAME;
    fd_owner own_store;
    if (store == nullptr) store = &own_store;
    if (int err = open_store(false, store)) return err;
    return open_checked_dir(store->get(), name.c_str(), record);
}

// "My Svc" gives "my%20svc" (the space is byte 0x20), and "MY SVC" gives the same folder.
std::string record_name(std::string_view key)
{
    if (!service_name_ok(key)) return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string name;
    uint64_t hash = 14695981039346656037ULL;  // FNV-1a of the lower-case key
    for (char ch : key) {
        const char c = lower(ch);
        // Hashed after lowering, so keys differing only in case get the same tail.
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            name += c;
        } else {
            const unsigned char b = static_cast<unsigned char>(c);
            name += '%';
            name += hex[b >> 4];
            name += hex[b & 15];
        }
    }
    // A name of up to 200 bytes is kept whole.
    if (name.size() <= max_folder_name) return name;
    // '~' never comes out of the encoding above, so no short name meets it.
    size_t cut = max_folder_name - 17;
    while (cut > 0 && (name[cut - 1] == '%' || (cut > 1 && name[cut - 2] == '%'))) --cut;
    // 17 characters and the terminating NUL.
    char tail[18];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
    return name.substr(0, cut) + tail;
}

int write_file_at(int dir, const std::string& name, std::string_view bytes)
{
    // A name of its own per writer: two writers never share a half file.
    const std::string tmp = "." + name + "." + std::to_string(getpid()) + ".new";
    // A spare left by a failed earlier run of this process would make O_EXCL fail.
    unlinkat(dir, tmp.c_str(), 0);
    {
        // O_EXCL with O_NOFOLLOW: a link or file put at the spare name makes the open fail instead
        // of being written through.
        fd_owner fd(openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return sys_error(errno);
        int err = store_write(fd.get(), bytes);
        // A failed close is reported only when the write itself succeeded.
        if (fd.reset() != 0 && err == 0) err = sys_error(errno);
        if (err != 0) {
            unlinkat(dir, tmp.c_str(), 0);
            return err;
        }
    }
    // The rename replaces the file whole; on failure the spare is removed so it does not stay in
    // the folder.
    if (renameat(dir, tmp.c_str(), dir, name.c_str()) == 0) return 0;
    const int err = sys_error(errno);
    unlinkat(dir, tmp.c_str(), 0);
    return err;
}

int append_file_at(int dir, const std::string& name, std::string_view bytes)
{
    // A file made here is 0600 and the caller's, so it passes the check that follows.
    fd_owner fd(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return open_failed(dir, name, errno);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return sys_error(errno);
    if (int err = check_own_file(dir, name, st)) return err;
    // One write per line: lines of several writers never interleave.
    const ssize_t n = write(fd.get(), bytes.data(), bytes.size());
    // A short write is reported as EIO.
    return n == ssize_t(bytes.size()) ? 0 : sys_error(n < 0 ? errno : EIO);
}

int read_file_at(int dir, const std::string& name, std::string* bytes)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the S_ISREG check then
    // refuses it as a damaged record.
    fd_owner fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return open_failed(dir, name, errno);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return sys_error(errno);
    if (int err = check_own_file(dir, name, st)) return err;
    if (!S_ISREG(st.st_mode)) return SVC_ERR_BAD_RECORD;
    return read_all(fd.get(), bytes);
}

int lock_record(int record, fd_owner* lock)
{
    // A description of its own: the lock lasts as long as this owner.
    lock->reset(openat(record, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock->get() < 0) return sys_error(errno);
    // Waits until no other holder has the lock, retrying when a signal cuts the wait short.
    while (flock(lock->get(), LOCK_EX) != 0)
        if (errno != EINTR) return sys_error(errno);
    return 0;
}

int remove_record(int store, int record, const std::string& name)
{
    // The config goes first: from then on the service is not installed.
    if (unlinkat(record, "config", 0) != 0 && errno != ENOENT) return sys_error(errno);
    // Errors in emptying the folders are not reported; a file still present makes the final
    // removal fail with its errno.
    fd_owner params;
    if (open_checked_dir(record, "Parameters", &params) == 0) {
        empty_folder(params.get());
        params.reset();
        unlinkat(record, "Parameters", AT_REMOVEDIR);
    }
    empty_folder(record);
    // The record folder goes last, and only once it is empty.
    return unlinkat(store, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : sys_error(errno);
}

std::string status_line(const svc_status& s)
{
    char line[160];
    // Seven numbers separated by spaces; 160 bytes hold seven 20-digit values and six spaces
    // (146).
    std::snprintf(line, sizeof line, "%lu %lu %lu %lu %lu %lu %lu", s.type, s.state, s.accepted, s.exit_code,
                  s.specific_exit_code, s.check_point, s.wait_hint);
    return line;
}

bool parse_status(const char* text, svc_status* s)
{
    // True only when all seven numbers are read; fields before a bad one may have been written
    // already.
    return std::sscanf(text, "%lu %lu %lu %lu %lu %lu %lu", &s->type, &s->state, &s->accepted, &s->exit_code,
                       &s->specific_exit_code, &s->check_point, &s->wait_hint) == 7;
}

const char* state_name(unsigned long state)
{
    static const char* const names[] = {"UNKNOWN", "STOPPED",          "START_PENDING", "STOP_PENDING",
                                        "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    // Indexed by state: 4 gives "RUNNING"; a state above 7 gives "UNKNOWN".
    return state < sizeof names / sizeof names[0] ? names[state] : "UNKNOWN";
}

int write_status(int record, const svc_status& s)
{
    // "status" is replaced whole, and "history" then gets a line such as "RUNNING state=4
    // accepted=1 exit=0 checkpoint=0 wait=0".
    if (int err = write_file_at(record, "status", status_line(s) + "\n")) return err;
    char line[200];
    std::snprintf(line, sizeof line, "%s state=%lu accepted=%lu exit=%lu checkpoint=%lu wait=%lu\n",
                  state_name(s.state), s.state, s.accepted, s.exit_code, s.check_point, s.wait_hint);
    return append_file_at(record, "history", line);
}

// ---- names and texts -------------------------------------------------------

std::string service_store_dir()
{
    // Any non-empty value is used as given, even a relative one, which open_store then takes from
    // the current folder; XDG_STATE_HOME counts only when absolute.
    if (const char* dir = std::getenv("MAVEX_SERVICE_DIR"); dir && dir[0]) return dir;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return std::string(state) + "/mavex/services";
    // Without a home there is no folder of the user's own: no store.
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return {};
    return std::string(home) + "/.local/state/mavex/services";
}

bool service_name_ok(std::string_view name)
{
    if (!service_display_ok(name)) return false;
    // Refuses "..", '/' and '\' on top of the display rules.
    if (name.find("..") != std::string_view::npos) return false;
    for (char c : name)
        if (c == '/' || c == '\\') return false;
    return true;
}

bool service_display_ok(std::string_view name)
{
    if (name.empty() || name.size() > max_name) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

std::string service_error_text(int code)
{
    // Negative codes are negated errno values.
    if (code < 0) return platform::error_text(-code);
    switch (code) {
    case 0:
        return "Success";
    case SVC_ERR_ACCESS_DENIED:
        return "Access to the service store is denied";
    case SVC_ERR_INVALID_NAME:
        return "The service name is not valid";
    case SVC_ERR_INVALID_CONTROL:
        return "The service does not know this control";
    case SVC_ERR_ALREADY_RUNNING:
        return "The service is already running";
    case SVC_ERR_NOT_INSTALLED:
        return "The service is not installed";
    case SVC_ERR_CANNOT_ACCEPT:
        return "The service cannot accept this control now";
    case SVC_ERR_NOT_ACTIVE:
        return "The service is not running";
    case SVC_ERR_NOT_FROM_MANAGER:
        return "The process was not started as a service";
    case SVC_ERR_EXISTS:
        return "The service already exists";
    case SVC_ERR_DUPLICATE_NAME:
        return "Another service has this display name";
    case SVC_ERR_BAD_RECORD:
        return "The service record is damaged";
    case SVC_ERR_NO_STORE:
        return "No folder for the service store: HOME is not set (set HOME, or MAVEX_SERVICE_DIR to a "
               "folder of your own)";
    case SVC_ERR_REQUEST_TIMEOUT:
        return "The service did not answer the control in time";
    case SVC_ERR_PROCESS_ABORTED:
        return "The service terminated unexpectedly";
    case SVC_ERR_MARKED_FOR_DELETE:
        return "The service has been marked for deletion";
    case SVC_ERR_UNSAFE_STORE:
        // Names the path of this thread's last refusal, or the store folder when none was
        // recorded.
        return std::string("The service store ") + (unsafe_is_file ? "file " : "folder ") +
               (unsafe_path.empty() ? service_store_dir() : unsafe_path) +
               " is not owned by this user or can be written by others; refused";
    default:
        return "Service error " + std::to_string(code);
    }
}

// ---- records ---------------------------------------------------------------

int record_installed(int record)
{
    const int err = check_file_at(record, "config", S_IFREG);
    // check_file_at gives -ENOENT for a missing config.
    return err == -ENOENT ? SVC_ERR_NOT_INSTALLED : err;
}

int check_file_at(int dir, const std::string& name, unsigned type)
{
    struct stat st;
    // No-follow, so a link is seen as one and refused by check_own_file before its type is
    // compared.
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_error(errno);
    if (int err = check_own_file(dir, name, st)) return err;
    return (st.st_mode & S_IFMT) == type ? 0 : SVC_ERR_BAD_RECORD;
}

void make_control_private(int record)
{
    // Looked at and changed through one descriptor of the name, never
    // followed: the mode changed is that of the socket judged, whatever
    // the name leads to meanwhile.
    fd_owner path(openat(record, "control", O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // Nothing to do when there is no control socket.
    if (path.get() < 0) return;
    struct stat st;
    // Acts only on a socket of the caller's own that group or others can write; anything else is
    // left for check_record_files to judge.
    if (fstat(path.get(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return;
    // fchmod does not take a path descriptor; its /proc name is the same socket.
    if (chmod(("/proc/self/fd/" + std::to_string(path.get())).c_str(), 0600) != 0) return;
    // Said only of the socket the name still leads to; the check that
    // follows judges the name afresh either way.
    struct stat now;
    // The log line is written only when the name still leads to the same socket, now private.
    if (fstatat(record, "control", &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino || (now.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return;
    core::log_msg(core::LOG_ERROR,
                  "The service store file %s/control could be written by others; made private",
                  folder_path(record).c_str());
}

// svc_exists passes depth 1: the record's files and its sub-folders are checked, along with their
// files; at depth 0 a sub-folder itself is still opened and checked but not listed.
int check_record_files(int dir, int depth)
{
    dir_owner d;
    if (int err = open_listing(dir, &d)) return err;
    while (const dirent* e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // replaced meanwhile: a writer's spare name
            return sys_error(errno);
        }
        if (!S_ISDIR(st.st_mode)) {
            if (int err = check_own_file(dir, e->d_name, st)) return err;
            continue;
        }
        fd_owner sub;
        // A sub-folder gone meanwhile comes back as SVC_ERR_NOT_INSTALLED and is skipped, sub
        // staying unopened.
        if (int err = open_checked_dir(dir, e->d_name, &sub); err != 0 && err != SVC_ERR_NOT_INSTALLED)
            return err;
        if (sub.get() >= 0 && depth > 0)
            if (int err = check_record_files(sub.get(), depth - 1)) return err;
    }
    return 0;
}

namespace {

int parse_config(const std::string& text, svc_config* c)
{
    *c = svc_config{};
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        // The name ends at the first '=', so a value may hold '='; lines without '=' and unknown
        // names are skipped, and a repeated name keeps its last value.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, eq);
        const std::string value = unescape_value(line.substr(eq + 1));
        if (name == "key")
            c->key = value;
        else if (name == "display")
            c->display = value;
        else if (name == "description")
            c->description = value;
        else if (name == "binary")
            c->binary_path = value;
        else if (name == "dependencies")
            c->dependencies = value;
        else if (name == "type")
            c->type = std::strtoul(value.c_str(), nullptr, 0);
    }
    // A config without a key counts as damaged.
    return c->key.empty() ? SVC_ERR_BAD_RECORD : 0;
}

int read_config_at(int record, svc_config* c)
{
    std::string text;
    // A missing config means the service is not installed.
    if (int err = read_file_at(record, "config", &text)) return err == -ENOENT ? SVC_ERR_NOT_INSTALLED : err;
    return parse_config(text, c);
}

// The Parameters folder of an installed record, made when `create` asks.
int open_params(std::string_view key, bool create, fd_owner* params)
{
    fd_owner record;
    if (int err = open_record(key, &record)) return err;
    if (int err = record_installed(record.get())) return err;
    // Made only after the record is known to be installed.
    if (create && mkdirat(record.get(), "Parameters", 0700) != 0 && errno != EEXIST) return sys_error(errno);
    const int err = open_checked_dir(record.get(), "Parameters", params);
    // Maps a missing Parameters folder to -ENOENT, so callers can tell a missing value folder from
    // a missing service.
    return err == SVC_ERR_NOT_INSTALLED ? -ENOENT : err;
}

bool value_name_ok(std::string_view name)
{
    // No '.', so a value name can never be a "<value>.type" file or a writer's spare name.
    return service_name_ok(name) && name.find('.') == std::string_view::npos;
}

}  // namespace

int svc_exists(std::string_view key)
{
    fd_owner record;
    if (int err = open_record(key, &record)) return err;
    if (int err = record_installed(record.get())) return err;
    // Done before the check, so a control socket still open to group or others does not fail it.
    make_control_private(record.get());
    return check_record_files(record.get(), 1);
}

int svc_create(const svc_config& c)
{
    const std::string name = record_name(c.key);
    // Both the key and the display name are checked before the store is opened or created.
    if (name.empty() || !service_display_ok(c.display)) return SVC_ERR_INVALID_NAME;
    fd_owner store;
    if (int err = open_store(true, &store)) return err;
    std::string other;
    // Display names compare without case; the same display name is allowed again only for the same
    // key.
    if (svc_key_for_display(c.display, &other) == 0 && !same_text_nocase(other, c.key))
        return SVC_ERR_DUPLICATE_NAME;
    // mkdirat failing with EEXIST is how an existing record is detected.
    if (mkdirat(store.get(), name.c_str(), 0700) != 0)
        return errno == EEXIST ? SVC_ERR_EXISTS : sys_error(errno);
    fd_owner record;
    if (int err = open_checked_dir(store.get(), name.c_str(), &record)) return err;
    char type[32];
    // Written in hex: 0x10 becomes "0x10".
    std::snprintf(type, sizeof type, "0x%lx", c.type);
    const std::string text =
        "key=" + escape_value(c.key) + "\ndisplay=" + escape_value(c.display) +
        "\ndescription=" + escape_value(c.description) + "\nbinary=" + escape_value(c.binary_path) +
        "\ntype=" + type +
        "\nstart=auto\nerror=normal\naccount=LocalSystem\ndependencies=" + escape_value(c.dependencies) +
        "\n";
    if (int err = write_file_at(record.get(), "config", text)) return err;
    // A default status except for the type: stopped, with every count zero.
    svc_status stopped;
    stopped.type = c.type;
    return write_file_at(record.get(), "status", status_line(stopped) + "\n");
}

int svc_read_config(std::string_view key, svc_config* c)
{
    fd_owner record;
    if (int err = open_record(key, &record)) return err;
    return read_config_at(record.get(), c);
}

int svc_key_for_display(std::string_view display, std::string* key)
{
    fd_owner store;
    // A missing store gives SVC_ERR_NOT_INSTALLED from open_store, as no match would.
    if (int err = open_store(false, &store)) return err;
    dir_owner dir;
    if (int err = open_listing(store.get(), &dir)) return err;
    while (const dirent* e = readdir(dir.get())) {
        // Skips ".", "..", writers' spare names and any other dot name.
        if (e->d_name[0] == '.') continue;
        // A record that is not the caller's own is no service of its.
        fd_owner record;
        svc_config c;
        if (open_checked_dir(store.get(), e->d_name, &record) != 0 || read_config_at(record.get(), &c) != 0)
            continue;
        // The first match in listing order wins.
        if (same_text_nocase(c.display, display)) {
            *key = c.key;
            return 0;
        }
    }
    return SVC_ERR_NOT_INSTALLED;
}

// ---- Parameters values -----------------------------------------------------

int svc_value_write(std::string_view key, std::string_view name, std::string_view type,
                    std::string_view bytes)
{
    if (!value_name_ok(name)) return SVC_ERR_INVALID_NAME;
    fd_owner params;
    if (int err = open_params(key, true, &params)) return err;
    const std::string file(name);
    // The type file is written first; each file is replaced whole by write_file_at.
    if (int err = write_file_at(params.get(), file + ".type", std::string(type) + "\n")) return err;
    return write_file_at(params.get(), file, bytes);
}

int svc_value_read(std::string_view key, std::string_view name, std::string* type, std::string* bytes)
{
    if (!value_name_ok(name)) return SVC_ERR_INVALID_NAME;
    fd_owner params;
    if (int err = open_params(key, false, &params)) return err;
    const std::string file(name);
    if (int err = read_file_at(params.get(), file + ".type", type)) return err;
    while (!type->empty() && type->back() == '\n') type->pop_back();
    return read_file_at(params.get(), file, bytes);
}

// ---- messages --------------------------------------------------------------

void add_message(const char* caption, const char* text)
{
    fd_owner store;
    // The store is made if need be; no failure reaches the caller.
    if (open_store(true, &store) != 0) return;
    // One write per line, so lines from several processes stay whole.
    append_file_at(store.get(), "messages", std::string(caption) + ": " + text + "\n");
}

}  // namespace mavex::service
