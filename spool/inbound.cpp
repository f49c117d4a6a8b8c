// The final move of a received file: from its partial pair to its final
// name in the inbound, never replacing a file.
#include "spool/inbound.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "spool/confirmed.h"
#include "spool/inbound_names.h"
#include "spool/partial_index.h"

namespace mavex::spool {

namespace {

constexpr int max_transient_renames = 10;
constexpr int overwrite_attempts = 11;

// The received file as the move knows it: the descriptor its data went
// through, that file's identity, and its pair with what it belongs to.
struct received_data {
    int fd = -1;
    struct stat id {};
    pair_paths p;
    const incoming_file& file;
    const inbound_session& s;
    core::config_record* config;
    const received_as& as;
    platform::fd_owner held;  // a descriptor the move opened itself (a rewrite, a copy)
};

// What a move did.
enum class moved { done, failed, replaced };

// Whether the two paths lie in one directory.
bool same_dir(const char* a, const char* b)
{
    const char* sa = core::last_separator(a);
    const char* sb = core::last_separator(b);
    const std::size_t la = sa == nullptr ? 0 : std::size_t(sa - a);
    const std::size_t lb = sb == nullptr ? 0 : std::size_t(sb - b);
    return la == lb && std::strncmp(a, b, la) == 0;
}

// A hard link to the received file, made from its descriptor, so that the
// file the data went through gets the name whatever the partial's name
// leads to by then; without /proc, from the partial's name, and a link to
// another file is taken back (1). Then the partial's name goes, while it
// still leads to that file. Fails on an existing name (-1, errno).
int link_and_unlink(const received_data& d, const char* to)
{
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", d.fd);
    const char* from = d.p.dt.c_str();
    if (::linkat(AT_FDCWD, self, AT_FDCWD, to, AT_SYMLINK_FOLLOW) != 0) {
        int err = errno;
        struct stat st;
        if (err != ENOENT || ::lstat(self, &st) == 0) {
            errno = err;
            return -1;
        }
        if (::link(from, to) != 0) return -1;
        if (!leads_to(to, d.id)) {
            ::unlink(to);
            return 1;
        }
    }
    if (leads_to(from, d.id)) ::unlink(from);
    return 0;
}

// A rename moves whatever has the partial's name at that moment: what got
// the final name is looked at, and another file goes back (1).
int rename_checked(const received_data& d, const char* to)
{
    const char* from = d.p.dt.c_str();
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) return -1;
    if (leads_to(to, d.id)) return 0;
    if (::renameat2(AT_FDCWD, to, AT_FDCWD, from, RENAME_NOREPLACE) != 0)
        core::log_msg(core::LOG_ERROR, "%s: not the file received, and it cannot go back to %s: %s", to, from,
                      platform::error_text(errno).c_str());
    return 1;
}

// The file system keeps no hard links (the error of link for it).
bool no_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK; }

// Never replaces, and gives the name to the received file only: 0 moved,
// -1 failed (errno), 1 the partial's name led to another file (nothing
// moved). From temp-inbound to the inbound a hard link and an unlink: a
// rename between two directories takes a lock of the whole file system, on
// which every session finishing a file at once would queue. Within one
// directory, or where the file system keeps no hard links, renameat2 with
// RENAME_NOREPLACE (or, without it, the link after all).
int rename_noreplace(const received_data& d, const char* to)
{
    if (!same_dir(d.p.dt.c_str(), to)) {
        int linked = link_and_unlink(d, to);
        if (linked >= 0 || !no_hard_links(errno)) return linked;
    }
    int renamed = rename_checked(d, to);
    if (renamed >= 0 || (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)) return renamed;
    return link_and_unlink(d, to);
}

bool taken_or_transient(int err)
{
    return err == EEXIST || err == EACCES || err == EAGAIN || err == ENOTEMPTY;
}

bool cannot_rename(const std::string& netname, int err, const pair_paths& p)
{
    core::log_msg(core::LOG_ERROR, "cannot rename %s to it's realname: %s! (data stored in %s)",
                  netname.c_str(), platform::error_text(err).c_str(), p.dt.c_str());
    return false;
}

moved failed(const std::string& netname, int err, const pair_paths& p)
{
    cannot_rename(netname, err, p);
    return moved::failed;
}

// The partial's name no longer leads to the file the data went through
// (renamed away, another file or a link put in its place): nothing else is
// delivered in its place, and whatever is there stays. Nor is it resumed
// later as the partial of this file: the pair's description goes, so that
// the next offer starts a new pair from 0. 0: nothing was moved.
int replaced(const received_data& d, const std::string& netname)
{
    core::log_msg(core::LOG_ERROR,
                  "%s: partial file of %s was replaced or moved, left as it is and not taken", d.p.dt.c_str(),
                  netname.c_str());
    if (core::unlink_logged(d.p.hr.c_str()) == 0) forget_known_pair(d.s, d.config, d.file.netname, d.p);
    return 0;
}

// The first free candidate name; final_path holds the name used.
moved move_to_free_name(const received_data& d, const std::string& netname, char* final_path, bool mail,
                        int style)
{
    const pair_paths& p = d.p;
    if (!leads_to(p.dt.c_str(), d.id)) return moved::replaced;
    char path[INBOUND_PATH_SIZE];
    core::copy_bounded(path, final_path, sizeof path);
    name_cursor cursor = name_cursor_for(path, mail);
    int transient = 0;
    for (int tried = 1;; ++tried) {
        int renamed = rename_noreplace(d, path);
        if (renamed == 0) break;
        if (renamed > 0) return moved::replaced;
        int err = errno;
        if (!taken_or_transient(err)) return failed(netname, err, p);
        core::log_msg(core::LOG_WARN, "error renaming `%s' to `%s': %s", netname.c_str(), path,
                      platform::error_text(err).c_str());
        if (err != EEXIST && ++transient > max_transient_renames) return failed(netname, err, p);
        // Each failed attempt jumps to a name found free: the k-th namesake
        // costs a few dozen look-ups, not k renames.
        if (tried < MAX_NAME_CANDIDATES && next_absent_name(path, sizeof path, &cursor, style)) continue;
        if (style == RENAME_EXTENSION) {
            core::copy_bounded(path, final_path, sizeof path);
            cursor = name_cursor_for(path, false);
            style = RENAME_POSTFIX;
            tried = 0;
            continue;
        }
        core::log_msg(core::LOG_ERROR, "cannot rename %s to it's realname! (data stored in %s)",
                      netname.c_str(), p.dt.c_str());
        return moved::failed;
    }
    core::log_msg(core::LOG_WARN, "%s -> %s", netname.c_str(), path);
    core::copy_bounded(final_path, path, INBOUND_PATH_SIZE);
    return moved::done;
}

// The overwrite masks replace an existing file, on purpose.
moved move_overwriting(const received_data& d, const std::string& netname, const char* final_path)
{
    const pair_paths& p = d.p;
    if (!leads_to(p.dt.c_str(), d.id)) return moved::replaced;
    bool deleted = false;
    for (int attempt = 1;; ++attempt) {
        if (::unlink(final_path) == 0) deleted = true;
        int renamed = rename_noreplace(d, final_path);
        if (renamed == 0) break;
        if (renamed > 0) return moved::replaced;
        int err = errno;
        if (!taken_or_transient(err) || attempt == overwrite_attempts) return failed(netname, err, p);
    }
    core::log_msg(core::LOG_ERROR, "%s -> %s%s", netname.c_str(), final_path, deleted ? " (overwrited)" : "");
    return moved::done;
}

// An after_recv hook may rewrite the partial as sed -i and perl -i do: a
// new file written beside it and renamed over its name. What the name
// leads to after the hook has run (it led to the received file before) is
// then taken in its place when it can only be the hook's: a regular file
// with one name, owned as our partials are, in a folder where no other
// user can replace our files (another user could put there a file of ours
// that holds another caller's data). It is opened without following a link
// or waiting (a FIFO would wait for a writer), synced, and from then on
// moved through that descriptor as the received file would be. false when
// it is not taken.
bool take_rewritten(received_data* d)
{
    const char* dt = d->p.dt.c_str();
    platform::fd_owner fd(::open(dt, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        !owned_as_partials(st.st_uid, dt))
        return false;
    std::string dir(dt, std::size_t(core::last_separator(dt) - dt));
    if (core::others_may_replace(dir.c_str())) {
        core::log_msg(core::LOG_ERROR,
                      "%s: after_recv put another file there, not taken: other users may "
                      "replace files in %s",
                      dt, dir.c_str());
        return false;
    }
    if (::fsync(fd.get()) != 0) {
        core::log_msg(core::LOG_ERROR, "fsync %s: %s", dt, platform::error_text(errno).c_str());
        return false;
    }
    d->fd = fd.get();
    d->id = st;
    d->held = std::move(fd);
    return true;
}

enum class hook_outcome { none, ran, ran_before, dropped, refused };

// Runs the after_recv hook, once for a file: a pair whose record says it
// ran goes to the final path it left. dropped: the file is gone with its
// pair; refused: the partial's name leads to something not taken.
hook_outcome apply_after_recv(received_data* d, char* final_path, std::size_t size)
{
    const pair_record* r = d->as.record;
    if (r != nullptr && r->hooked) {
        if (!r->final_path.empty()) core::copy_bounded(final_path, r->final_path.c_str(), size);
        return hook_outcome::ran_before;
    }
    const pair_paths& p = d->p;
    // Checked before the hook runs: only a change made while it runs is the
    // hook's doing (the move finds any other).
    if (d->s.hooks.after_recv == nullptr || !leads_to(p.dt.c_str(), d->id)) return hook_outcome::none;
    if (d->s.hooks.after_recv(d->s.hooks.arg, d->file, p.dt.c_str(), final_path, size) != 0) {
        if (leads_to(p.dt.c_str(), d->id)) core::unlink_retry(p.dt.c_str());
        core::unlink_retry(p.hr.c_str());
        forget_known_pair(d->s, d->config, d->file.netname, p);
        return hook_outcome::dropped;
    }
    if (leads_to(p.dt.c_str(), d->id) || take_rewritten(d)) return hook_outcome::ran;
    return hook_outcome::refused;
}

// The data the move takes, open for reading, as the packet check reads it:
// the file the descriptor holds, whatever the partial's name leads to by
// now. Without /proc, the partial's name while it leads to that file.
platform::fd_owner data_for_reading(const received_data& d)
{
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", d.fd);
    platform::fd_owner fd(::open(self, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) fd.reset(::open(d.p.dt.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (fd && (::fstat(fd.get(), &st) != 0 || st.st_dev != d.id.st_dev || st.st_ino != d.id.st_ino))
        fd.reset();
    return fd;
}

// A confirmed file whose partial's name leads elsewhere by now (a refused
// change of the hook, or a file put there) is still delivered: what this
// process holds by its descriptor goes into a new pair of its own, which
// the move then takes, or a later session when the move fails.
bool detach(received_data* d, const std::string& netname, bool hooked, const char* why)
{
    pair_record record = d->as.record != nullptr ? *d->as.record : confirmed_record(d->s);
    record.hooked = record.hooked || hooked;
    pair_paths copy;
    platform::fd_owner fd;
    platform::fd_owner data = data_for_reading(*d);
    if (!data || !copy_to_new_pair(data.get(), d->file, d->s, d->config, record, d->as.from, &copy, &fd))
        return false;
    core::log_msg(core::LOG_ERROR, why, d->p.dt.c_str(), netname.c_str());
    core::log_msg(core::LOG_INFO, "%s: %s as received, confirmed", copy.dt.c_str(), netname.c_str());
    if (core::unlink_logged(d->p.hr.c_str()) == 0) forget_known_pair(d->s, d->config, d->file.netname, d->p);
    d->p = copy;
    d->fd = fd.get();
    d->held = std::move(fd);
    return ::fstat(d->fd, &d->id) == 0;
}

// After the move: events, request count, counters and the "rcvd:" line.
void account_received(const received_data& d, const std::string& netname, const char* final_path)
{
    const incoming_file& file = d.file;
    const inbound_session& s = d.s;
    if (s.hooks.run_events != nullptr) s.hooks.run_events(s.hooks.arg, s.secure != 0, final_path);
    if (s.freq_count != nullptr && *s.freq_count != 0 && core::is_req_name(file.netname)) --*s.freq_count;
    if (d.as.record != nullptr) {
        core::log_msg(core::LOG_WARN, "rcvd: %s (%" PRIu64 ", received earlier from %s)", netname.c_str(),
                      file.size, d.as.from != nullptr ? d.as.from : "?");
        return;
    }
    // A resumed file counts the bytes that came in this session only.
    std::uint64_t moved = file.offset < file.size ? file.size - file.offset : 0;
    if (s.bytes_rcvd != nullptr) *s.bytes_rcvd += std::int64_t(moved);
    if (s.files_rcvd != nullptr) ++*s.files_rcvd;
    std::int64_t seconds = core::current_time() - file.start;
    double cps = seconds > 0 ? double(moved) / double(seconds) : double(moved);
    std::string addr = first_address_text(s);
    if (file.offset == 0)
        core::log_msg(core::LOG_WARN, "rcvd: %s (%" PRIu64 ", %.2f CPS, %s)", netname.c_str(), moved, cps,
                      addr.c_str());
    else
        core::log_msg(core::LOG_WARN, "rcvd: %s (%" PRIu64 ", %.2f CPS, %s) resumed from offset %" PRIu64,
                      netname.c_str(), moved, cps, addr.c_str(), file.offset);
}

// Where the final name comes from: the overwrite masks, or the first free
// candidate.
struct name_rule {
    bool overwrite = false;
    bool mail = false;
    int style = RENAME_POSTFIX;
};

moved move_once(received_data* d, const std::string& netname, char* final_path, const char* base_path,
                const name_rule& rule)
{
    if (rule.overwrite) return move_overwriting(*d, netname, final_path);
    moved r = move_to_free_name(*d, netname, final_path, rule.mail, rule.style);
    if (r == moved::done)
        note_received_namesake(base_path, rule.style, final_path, d->file.size, d->file.mtime);
    return r;
}

// The move that failed after the hook ran: the pair records that the hook
// ran, so that its data is never resumed nor hooked again. An unconfirmed
// pair whose record cannot be written goes: its sender still has the file.
void keep_hooked(const received_data& d, const char* final_path)
{
    if (mark_hooked(d.p, d.id, final_path) == 0 || d.as.confirmed) return;
    if (leads_to(d.p.dt.c_str(), d.id)) core::unlink_logged(d.p.dt.c_str());
    if (core::unlink_logged(d.p.hr.c_str()) == 0) forget_known_pair(d.s, d.config, d.file.netname, d.p);
}

// The move after the hooks: the final name, or where the data stays.
int move_received(received_data* d, const std::string& netname, char* final_path, const name_rule& rule,
                  hook_outcome hooked)
{
    char base_path[INBOUND_PATH_SIZE];
    core::copy_bounded(base_path, final_path, sizeof base_path);
    if (!rule.overwrite) {
        if (core::is_pkt_name(d->file.netname) && d->s.hooks.check_packet != nullptr) {
            platform::fd_owner data = data_for_reading(*d);
            d->s.hooks.check_packet(d->s.hooks.arg, d->s.secure != 0, netname.c_str(), data.get(),
                                    d->p.dt.c_str(), final_path, INBOUND_PATH_SIZE);
        }
        const timespec times[2] = {{time_t(d->file.mtime), 0}, {time_t(d->file.mtime), 0}};
        if (::futimens(d->fd, times) != 0)
            core::log_msg(core::LOG_ERROR, "touch %s: %s", d->p.dt.c_str(),
                          platform::error_text(errno).c_str());
    }
    moved r = move_once(d, netname, final_path, base_path, rule);
    bool ran = hooked == hook_outcome::ran || hooked == hook_outcome::ran_before;
    if (r == moved::replaced && d->as.confirmed &&
        detach(d, netname, ran, "%s: partial file of %s was replaced or moved, delivered as received"))
        r = move_once(d, netname, final_path, base_path, rule);
    if (r == moved::replaced) return replaced(*d, netname);
    if (r == moved::failed) {
        if (hooked == hook_outcome::ran) keep_hooked(*d, final_path);
        return 0;
    }
    core::unlink_retry(d->p.hr.c_str());
    forget_known_pair(d->s, d->config, d->file.netname, d->p);
    core::sync_dir_of(final_path);
    account_received(*d, netname, final_path);
    return 1;
}

}  // namespace

int rename_received(const incoming_file& file, int data_fd, const inbound_session& s,
                    core::config_record* config, const received_as& as)
{
    std::string netname = printable(file.netname);
    pair_paths p;
    if (as.pair != nullptr) {
        p = *as.pair;
    } else if (find_pair(&file, TMP_FIND, s, config, &p) != 1) {
        core::log_msg(core::LOG_ERROR, "missing tmp file for %s!", netname.c_str());
        return 0;
    }
    char final_path[INBOUND_PATH_SIZE];
    bool cut = false;
    if (!build_final_path(final_path, sizeof final_path, s.inbound, file.netname, config->inboundcase, &cut))
        return cannot_rename(netname, ENAMETOOLONG, p);
    // Durable before it gets its name, through the descriptor the data went
    // through: the partial's name may lead elsewhere by now.
    received_data d{data_fd, {}, p, file, s, config, as, {}};
    if (::fstat(data_fd, &d.id) != 0 || ::fsync(data_fd) != 0) return cannot_rename(netname, errno, p);
    hook_outcome hooked = apply_after_recv(&d, final_path, sizeof final_path);
    if (hooked == hook_outcome::dropped) return 1;
    if (hooked == hook_outcome::refused) {
        if (!as.confirmed) return replaced(d, netname);
        // Its sender was told it is here: it is delivered as it came.
        if (!detach(&d, netname, true, "after_recv's change to %s refused, %s delivered as received"))
            return replaced(d, netname);
        hooked = hook_outcome::ran_before;
    }
    name_rule rule;
    // A cut name may be another file's cut the same way: it never replaces.
    rule.overwrite = !cut && core::mask_list_match(file.netname, config->overwrite_masks) != nullptr &&
                     !core::is_pkt_name(file.netname) && !core::is_arcmail_name(file.netname);
    rule.mail = is_mail_name(file.netname) != 0;
    rule.style = rule.mail ? RENAME_MAIL : config->rename_style;
    return move_received(&d, netname, final_path, rule, hooked);
}

}  // namespace mavex::spool
