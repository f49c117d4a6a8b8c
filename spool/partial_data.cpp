// The data file of a partial pair: opened and judged for an offer.
#include "spool/partial_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/log.h"
#include "platform/errors.h"
#include "spool/partial_pairs.h"

namespace mavex::spool {

namespace {

// What stands at a name, for the log.
const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "a file";
}

// Something this process cannot remove or write (a directory, another
// user's entry in a sticky directory, or a file it may not open) stands at
// a name the pair needs: it is left as it is, and the pair is given up, so
// that the file is received under another one rather than refused in every
// session.
refusal in_the_way(const char* path, mode_t mode)
{
    core::log_msg(core::LOG_ERROR, "%s: %s is in the way, the partial pair is given up", path, kind_of(mode));
    return refusal::pair;
}

// Drops the name dt (why logged): only a name, whatever it leads to is
// untouched. The pair is given up whether or not the name could be
// dropped: the offer goes on at once in a new pair, whose data file is ours
// from its start (see create_pair).
refusal drop_name(const char* dt, const char* why)
{
    core::log_msg(core::LOG_ERROR, "%s: %s", dt, why);
    struct stat st;
    if (::unlink(dt) == 0 || ::lstat(dt, &st) != 0) return refusal::pair;
    return in_the_way(dt, st.st_mode);
}

// The owner this file system gives the files we make beside dt, in *owner:
// most give our own user, but a mount with one fixed owner (vfat, exfat or
// CIFS with uid=, NFS squashing, FUSE owner mapping) gives every file that
// one. A file made now and removed at once tells. none, or the refusal
// when none could be made (logged).
refusal owner_given_here(const char* dt, uid_t* owner)
{
    std::string probe(dt);
    probe.replace(probe.size() - 3, 3, ".own");
    for (int attempt = 0;; ++attempt) {
        platform::fd_owner fd(
            ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        struct stat st;
        if (fd && ::fstat(fd.get(), &st) == 0) {
            ::unlink(probe.c_str());
            *owner = st.st_uid;
            return refusal::none;
        }
        int err = errno;
        if (fd) ::unlink(probe.c_str());
        if (!fd && err == EEXIST) {
            // One left by a crash between the create and the unlink here: only
            // the holder of the pair's lock makes it.
            if (attempt == 0 && ::unlink(probe.c_str()) == 0) continue;
            if (::lstat(probe.c_str(), &st) == 0) return in_the_way(probe.c_str(), st.st_mode);
        }
        core::log_msg(core::LOG_ERROR, "%s: %s", probe.c_str(), platform::error_text(err).c_str());
        return refusal::offer;
    }
}

// What is at dt when it is no regular file: a directory stands in the
// pair's way, anything else (a symbolic link, a FIFO, a socket) is dropped
// as a second name is (see data_file_ours).
refusal not_a_data_file(const char* dt, mode_t mode)
{
    if (S_ISDIR(mode)) return in_the_way(dt, mode);
    return drop_name(dt, S_ISLNK(mode) ? "partial file has another name, dropped"
                                       : "partial file is not a regular file, dropped");
}

}  // namespace

// A data file with another name (a hard link, or a symbolic link in its
// place, planted in the partial directory) or of another owner is neither
// appended to nor cut: that would change a file elsewhere, or write the
// mail into someone else's file. Its name is dropped (only a name: another
// name keeps its data, a link's target is untouched) and the pair given up,
// so that the file is received afresh in a new pair at once. A
// crash in the final move (spool/inbound.cpp: link, then unlink) leaves
// the received file as that other name; its offer is answered "already
// have" before any partial is opened, and should one still come here the
// file is received again beside it: nothing is lost. A data file made just
// now (made) is ours whatever owner the file system shows; another one is
// ours when it has the owner our files get here (see owner_given_here).
refusal data_file_ours(const struct stat& st, const char* dt, bool made)
{
    uid_t ours = ::geteuid();
    // Kept as it is when it cannot be told: the partial may well be ours.
    if (!made && st.st_uid != ours) {
        refusal told = owner_given_here(dt, &ours);
        if (told != refusal::none) return told;
    }
    const char* why = !made && st.st_uid != ours ? "partial file belongs to another user, dropped"
                      : st.st_nlink > 1          ? "partial file has another name, dropped"
                                                 : nullptr;
    return why == nullptr ? refusal::none : drop_name(dt, why);
}

// Opens the data file for appending, never through a symbolic link and
// never waiting (a FIFO put at its name would hold the open until a reader
// came): made now (*made) or as it is, a regular file. Empty when it cannot
// be opened, with the refusal in *why (logged): one this process may not
// write (another user's, when it is not root) stands in the pair's way.
platform::fd_owner open_data_file(const char* dt, bool* made, refusal* why)
{
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int err = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A pair is made with its data file (create_pair): most often it is
        // there to be opened.
        platform::fd_owner fd(::open(dt, flags));
        *made = false;
        if (!fd && errno == ENOENT) {
            fd.reset(::open(dt, flags | O_CREAT | O_EXCL, 0666));
            *made = bool(fd);
        }
        err = errno;
        struct stat st;
        if (fd) {
            if (::fstat(fd.get(), &st) != 0 || S_ISREG(st.st_mode)) return fd;
            fd.reset();
            *why = not_a_data_file(dt, st.st_mode);
            return {};
        }
        if (::lstat(dt, &st) == 0 && !S_ISREG(st.st_mode)) {
            *why = not_a_data_file(dt, st.st_mode);
            return {};
        }
        // Made by another process between the two opens: opened again.
        if (err != EEXIST) break;
    }
    core::log_msg(core::LOG_ERROR, "%s: %s", dt, platform::error_text(err).c_str());
    struct stat st;
    bool unwritable = (err == EACCES || err == EPERM) && ::lstat(dt, &st) == 0;
    *why = unwritable ? in_the_way(dt, st.st_mode) : refusal::offer;
    return {};
}

bool owned_as_partials(uid_t uid, const char* dt)
{
    uid_t ours = ::geteuid();
    return uid == ours || (owner_given_here(dt, &ours) == refusal::none && uid == ours);
}

}  // namespace mavex::spool
