// Whole files left in partial pairs by a failed final move: given their
// final names at a good session's end.
#include "spool/whole_pairs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdint>

#include "core/clock.h"
#include "core/log.h"
#include "platform/owners.h"
#include "spool/inbound.h"
#include "spool/partial_index.h"

namespace mavex::spool {

namespace {

// The data file of the pair, when it holds the whole file as ours: opened
// without following a link or waiting, locked, a regular file with one
// name, of the owner our files get there. Empty otherwise (what is there
// stays as it is).
platform::fd_owner open_whole_data(const listed_pair& k)
{
    const char* dt = k.paths.dt.c_str();
    platform::fd_owner fd(::open(dt, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || std::uint64_t(st.st_size) != k.size) return {};
    if (!owned_as_partials(st.st_uid, dt)) {
        core::log_msg(core::LOG_ERROR, "%s: partial file belongs to another user, left as it is", dt);
        return {};
    }
    return fd;
}

void finish_pair(const listed_pair& k, const inbound_session& s, core::config_record* config)
{
    platform::fd_owner fd = open_whole_data(k);
    if (!fd) return;
    incoming_file file;
    file.netname = k.name.c_str();
    file.size = k.size;
    file.mtime = k.mtime;
    file.start = core::current_time();
    file.offset = k.size;  // nothing of it came in this session
    // The move finds its pair by the file: only this pair is moved.
    pair_paths p;
    if (find_pair(&file, TMP_FIND, s, config, &p) != 1 || p.hr != k.paths.hr) return;
    core::log_msg(core::LOG_WARN, "%s holds %s whole, giving it its name", k.paths.dt.c_str(),
                  printable(file.netname).c_str());
    rename_received(file, fd.get(), s, config);
}

}  // namespace

void finish_whole_pairs(const inbound_session& s, core::config_record* config)
{
    inbound_session quiet = s;
    quiet.freq_count = nullptr;
    quiet.files_rcvd = nullptr;
    quiet.bytes_rcvd = nullptr;
    for (const listed_pair& k : session_pairs(s, config)) finish_pair(k, quiet, config);
}

}  // namespace mavex::spool
