// File helpers: directories, exclusive creation, the pid file, logged
// deletion and truncation.
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "platform/process.h"

namespace mavex::core {

namespace {

// unlink_retry makes at most this many tries with a one-second sleep between them, so a file that
// stays locked is given up after about four seconds.
constexpr int unlink_attempts = 5;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Works from the root down by recursion: for "a/b/c" when only "a" exists, "a/b" is made first,
// then "a/b/c". A name that exists but is not a directory fails with ENOTDIR.
int make_dirs_of(const std::string& dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        errno = ENOTDIR;
        return -1;
    }
    size_t cut = dir.find_last_of("/\\");
    // cut > 0 keeps "/x" from recursing on an empty name; the root itself is never made.
    if (cut != std::string::npos && cut > 0 && make_dirs_of(dir.substr(0, cut)) != 0) return -1;
    if (dir.back() == ':') return 0;  // a bare drive name counts as present
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    // Another thread or process may have made it meanwhile.
    return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

}  // namespace

int make_dirs(const char* dir)
{
    // A null or empty name fails with ENOENT before the file system is touched.
    if (dir == nullptr || *dir == '\0') {
        errno = ENOENT;
        return -1;
    }
    return make_dirs_of(dir);
}

// The whole directory part is used: cutting it short would create some
// other directory than the one the file needs.
int mkpath(const char* file_path)
{
    const char* sep = last_separator(file_path);
    // A bare name or a file in the root ("/x") has no directory to make. For "/var/run/x.pid" the
    // directory is "/var/run".
    if (sep == nullptr || sep == file_path) return 0;
    return make_dirs_of(std::string(file_path, size_t(sep - file_path)));
}

int create_file_excl(const char* path)
{
    // O_EXCL makes the creation atomic, so only one caller gets 1 for a path; the file is left
    // empty and closed by fd_owner.
    platform::fd_owner fd(::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    return fd.get() >= 0 ? 1 : 0;
}

int create_pid_file(const char* path, int level)
{
    platform::fd_owner fd(::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        const int err = errno;
        log_msg(level, "Can't create %s: %s", path, platform::error_text(err).c_str());
        errno = err;  // the caller tells a shortage of descriptors from a taken name
        return 0;
    }
    char text[32];
    int len = std::snprintf(text, sizeof text, "%u\n", unsigned(::getpid()));
    ssize_t wrote = ::write(fd.get(), text, size_t(len));
    // A failed or short write is only warned about: the file exists, so the result is still 1.
    if (wrote < 0)
        log_msg(LOG_WARN, "Can't write to %s (handle %d): %s", path, fd.get(),
                platform::error_text(errno).c_str());
    else if (wrote < len)
        log_msg(LOG_WARN, "Can't write %d bytes to %s, wrote only %d", len, path, int(wrote));
    fd.reset();
    log_msg(LOG_DEBUG, "created %s", path);
    return 1;
}

long pid_file_owner(int fd)
{
    char text[24];
    // pread reads from offset 0 whatever the descriptor's position, and leaves one byte for the
    // terminator; an empty or unreadable file names no process.
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    struct stat st {};
    if (n <= 0 || ::fstat(fd, &st) != 0) return 0;
    text[n] = '\0';
    long pid = 0;
    const char* p = text;
    // Stops once the value reaches nine digits, so a long run of digits cannot overflow; a further
    // digit then fails the check below.
    for (; *p >= '0' && *p <= '9' && pid < 100000000; ++p) pid = pid * 10 + (*p - '0');
    // Only the text a pid file holds: digits and a line end. Anything else
    // (another program's format, a half-written file) names no process.
    if (p == text || (std::strcmp(p, "\n") != 0 && std::strcmp(p, "\r\n") != 0 && *p != '\0')) return 0;
    // The file's change time is passed so that a process started after the file was written, such
    // as one reusing the id, is not taken for its owner.
    return platform::process_running_since(pid, int64_t(st.st_mtime)) ? pid : 0;
}

long pid_file_owner(const char* path)
{
    // O_NONBLOCK keeps the open from waiting on a special file; a file that cannot be opened gives
    // 0.
    platform::fd_owner fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    return fd.get() < 0 ? 0 : pid_file_owner(fd.get());
}

int touch(const char* path, time64 t)
{
    // Access and modification times both become t in whole seconds; flag 0 follows symbolic links.
    timespec times[2] = {{time_t(t), 0}, {time_t(t), 0}};
    return ::utimensat(AT_FDCWD, path, times, 0);
}

int unlink_logged(const char* path)
{
    if (::unlink(path) == 0) {
        log_msg(LOG_DEBUG, "unlinked `%s'", path);
        return 0;
    }
    log_msg(LOG_ERROR, "error unlinking `%s': %s", path, platform::error_text(errno).c_str());
    return -1;
}

// Opens without creating: a file that vanished is reported, not remade.
int truncate_logged(const char* path)
{
    // No O_CREAT, and reset's result catches a failing close; errno comes from whichever step
    // failed.
    platform::fd_owner fd(::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.get() < 0 || fd.reset() != 0) {
        log_msg(LOG_ERROR, "cannot truncate `%s': %s", path, platform::error_text(errno).c_str());
        return -1;
    }
    log_msg(LOG_INFO, "truncated %s", path);
    return 0;
}

int unlink_retry(const char* path)
{
    // Only EPERM, EACCES and EAGAIN are retried; for example EACCES five times running sleeps
    // after tries one to four and is logged on the fifth.
    for (int attempt = 1;; ++attempt) {
        if (::unlink(path) == 0) {
            log_msg(LOG_DETAIL, "unlinked `%s'", path);
            return 0;
        }
        int err = errno;
        bool transient = err == EPERM || err == EACCES || err == EAGAIN;
        if (!transient || attempt == unlink_attempts) {
            log_msg(LOG_ERROR, "error unlinking `%s': %s", path, platform::error_text(err).c_str());
            return -1;
        }
        ::sleep(1);
    }
}

const char* last_separator(const char* path)
{
    const char* last = nullptr;
    // A null path yields nullptr, like a path with no separator.
    for (const char* p = path; p != nullptr && *p != '\0'; ++p)
        if (is_separator(*p)) last = p;
    return last;
}

char* last_separator(char* path) { return const_cast<char*>(last_separator(static_cast<const char*>(path))); }

const char* base_name(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (is_separator(*p) || *p == ':') base = p + 1;
    return base;
}

void sync_dir_of(const char* path)
{
    std::string dir(path);
    std::size_t slash = dir.rfind('/');
    // Only '/' counts here: "x" gives ".", "/x" gives "/", "a/b/x" gives "a/b".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    platform::fd_owner fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

bool others_may_replace(const char* dir)
{
    struct stat st;
    if (::stat(dir, &st) != 0) return false;
    // A directory owned by root counts as ours.
    bool other_owner = st.st_uid != ::geteuid() && st.st_uid != 0;
    // The sticky bit stops others from renaming or removing our entries even in a directory they
    // may write.
    bool others_write = (st.st_mode & S_ISVTX) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return other_owner || others_write;
}

}  // namespace mavex::core
