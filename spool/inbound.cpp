// The final move of a received file: from its partial pair to its final
// name in the inbound, never replacing a file.
#include "spool/inbound.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "spool/inbound_names.h"
#include "spool/partial_index.h"

namespace mavex::spool {

namespace {

constexpr int max_transient_renames = 10;
constexpr int overwrite_attempts = 11;

// Makes the data durable before its name becomes final.
bool sync_file(const std::string& path)
{
    platform::fd_owner fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return fd && ::fsync(fd.get()) == 0;
}

void sync_dir_of(const char* path)
{
    std::string dir(path);
    std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    platform::fd_owner fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

// Whether the two paths lie in one directory.
bool same_dir(const char* a, const char* b)
{
    const char* sa = core::last_separator(a);
    const char* sb = core::last_separator(b);
    const std::size_t la = sa == nullptr ? 0 : std::size_t(sa - a);
    const std::size_t lb = sb == nullptr ? 0 : std::size_t(sb - b);
    return la == lb && std::strncmp(a, b, la) == 0;
}

// A hard link and the unlink of the old name; the link fails on an
// existing name.
int link_and_unlink(const char* from, const char* to)
{
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    return 0;
}

// The file system keeps no hard links (the error of link for it).
bool no_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK; }

// Never replaces. From temp-inbound to the inbound a hard link and an
// unlink: a rename between two directories takes a lock of the whole file
// system, on which every session finishing a file at once would queue.
// Within one directory, or where the file system keeps no hard links,
// renameat2 with RENAME_NOREPLACE (or, without it, the link after all).
int rename_noreplace(const char* from, const char* to)
{
    if (!same_dir(from, to)) {
        if (link_and_unlink(from, to) == 0) return 0;
        if (!no_hard_links(errno)) return -1;
    }
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    return link_and_unlink(from, to);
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

// The first free candidate name; final_path holds the name used.
bool move_to_free_name(const pair_paths& p, const std::string& netname, char* final_path, bool mail,
                       int style)
{
    char path[INBOUND_PATH_SIZE];
    core::copy_bounded(path, final_path, sizeof path);
    name_cursor cursor = name_cursor_for(path, mail);
    int transient = 0;
    for (int tried = 1;; ++tried) {
        if (rename_noreplace(p.dt.c_str(), path) == 0) break;
        int err = errno;
        if (!taken_or_transient(err)) return cannot_rename(netname, err, p);
        core::log_msg(core::LOG_WARN, "error renaming `%s' to `%s': %s", netname.c_str(), path,
                      platform::error_text(err).c_str());
        if (err != EEXIST && ++transient > max_transient_renames) return cannot_rename(netname, err, p);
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
        return false;
    }
    core::log_msg(core::LOG_WARN, "%s -> %s", netname.c_str(), path);
    core::copy_bounded(final_path, path, INBOUND_PATH_SIZE);
    return true;
}

// The overwrite masks replace an existing file, on purpose.
bool move_overwriting(const pair_paths& p, const std::string& netname, const char* final_path)
{
    bool deleted = false;
    for (int attempt = 1;; ++attempt) {
        if (::unlink(final_path) == 0) deleted = true;
        if (rename_noreplace(p.dt.c_str(), final_path) == 0) break;
        int err = errno;
        if (!taken_or_transient(err) || attempt == overwrite_attempts) return cannot_rename(netname, err, p);
    }
    core::log_msg(core::LOG_ERROR, "%s -> %s%s", netname.c_str(), final_path, deleted ? " (overwrited)" : "");
    return true;
}

// After the move: events, request count, counters and the "rcvd:" line.
void account_received(const incoming_file& file, const std::string& netname, const char* final_path,
                      const inbound_session& s)
{
    if (s.hooks.run_events != nullptr) s.hooks.run_events(s.hooks.arg, final_path);
    if (s.freq_count != nullptr && *s.freq_count != 0 && core::is_req_name(file.netname)) --*s.freq_count;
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

}  // namespace

int rename_received(const incoming_file& file, const inbound_session& s, core::config_record* config)
{
    std::string netname = printable(file.netname);
    pair_paths p;
    if (find_pair(&file, TMP_FIND, s, config, &p) != 1) {
        core::log_msg(core::LOG_ERROR, "missing tmp file for %s!", netname.c_str());
        return 0;
    }
    char final_path[INBOUND_PATH_SIZE];
    if (!build_final_path(final_path, sizeof final_path, s.inbound, file.netname, config->inboundcase))
        return cannot_rename(netname, ENAMETOOLONG, p);
    if (!sync_file(p.dt)) return cannot_rename(netname, errno, p);
    char base_path[INBOUND_PATH_SIZE];
    core::copy_bounded(base_path, final_path, sizeof base_path);
    bool mail = is_mail_name(file.netname) != 0;
    int style = mail ? RENAME_MAIL : config->rename_style;
    if (s.hooks.after_recv != nullptr &&
        s.hooks.after_recv(s.hooks.arg, p.dt.c_str(), final_path, sizeof final_path) != 0) {
        if (path_exists(p.dt)) core::unlink_retry(p.dt.c_str());
        core::unlink_retry(p.hr.c_str());
        forget_known_pair(s, config, file.netname, p);
        return 1;
    }
    if (core::mask_list_match(file.netname, config->overwrite_masks) != nullptr &&
        !core::is_pkt_name(file.netname) && !core::is_arcmail_name(file.netname)) {
        if (!move_overwriting(p, netname, final_path)) return 0;
    } else {
        if (core::is_pkt_name(file.netname) && s.hooks.check_packet != nullptr)
            s.hooks.check_packet(s.hooks.arg, netname.c_str(), p.dt.c_str(), final_path, sizeof final_path);
        if (core::touch(p.dt.c_str(), file.mtime) != 0)
            core::log_msg(core::LOG_ERROR, "touch %s: %s", p.dt.c_str(), platform::error_text(errno).c_str());
        if (!move_to_free_name(p, netname, final_path, mail, style)) return 0;
        note_received_namesake(base_path, style, final_path, file.size, file.mtime);
    }
    core::unlink_retry(p.hr.c_str());
    forget_known_pair(s, config, file.netname, p);
    sync_dir_of(final_path);
    account_received(file, netname, final_path, s);
    return 1;
}

}  // namespace mavex::spool
