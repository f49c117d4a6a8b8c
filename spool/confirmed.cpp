// Confirmed files: recorded before their M_GOT, moved without an offer.
#include "spool/confirmed.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/files.h"
#include "core/ftnaddr.h"
#include "core/log.h"
#include "platform/errors.h"
#include "spool/inbound.h"
#include "spool/partial_index.h"

namespace mavex::spool {

namespace {

std::int64_t now_ns()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void set_data(pair_record* r, const struct stat& st)
{
    r->has_data = true;
    r->dev = std::uint64_t(st.st_dev);
    r->ino = std::uint64_t(st.st_ino);
}

// The whole of the file at src, from its start, appended to dst.
bool copy_data(int src, int dst)
{
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(src, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (platform::write_all(dst, std::string_view(buf, std::size_t(n))) != 0) return false;
        at += n;
    }
}

// The data file of a confirmed pair, once its description (read again
// under the lock) still records it: 1 in *fd, 0 when there is nothing to
// move (the pair is a live session's, was moved since, or its data is not
// there any more: then its description goes), -1 when it cannot be opened
// now (logged).
int open_confirmed(const listed_pair& k, description* d, platform::fd_owner* fd)
{
    const char* dt = k.paths.dt.c_str();
    fd->reset(::open(dt, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    int err = errno;
    if (*fd && ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return 0;
    if (read_description(k.paths, d) != description_read::ours || !d->record.confirmed || d->words < 4)
        return 0;
    struct stat st;
    if (*fd && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && d->record.names_data(st) &&
        owned_as_partials(st.st_uid, dt))
        return 1;
    if (!*fd && err != ENOENT && err != ELOOP) {
        core::log_msg(core::LOG_ERROR, "%s: %s", dt, platform::error_text(err).c_str());
        return -1;
    }
    // Replaced or moved away by someone else: whatever is there stays, and
    // the record of ours goes, as nothing can be delivered for it.
    core::log_msg(core::LOG_ERROR, "%s: the data of %s, confirmed earlier, is not there any more%s", dt,
                  printable(k.name.c_str()).c_str(), *fd ? " (another file is, left as it is)" : "");
    core::unlink_logged(k.paths.hr.c_str());
    return 0;
}

// 1 moved, 0 nothing to move, -1 its move failed and it waits.
int finish_pair(const listed_pair& k, const inbound_session& s, core::config_record* config)
{
    description d;
    platform::fd_owner fd;
    int opened = open_confirmed(k, &d, &fd);
    if (opened <= 0) {
        if (opened == 0) forget_known_pair(s, config, k.name.c_str(), k.paths);
        return opened;
    }
    // As its description reads now, under the lock.
    const listed_pair now = listed_of(k.paths, d);
    incoming_file file;
    file.netname = now.name.c_str();
    file.size = now.size;
    file.mtime = now.mtime;
    file.start = core::current_time();
    file.offset = file.size;
    // Into the inbound of the session that confirmed it, judged as that
    // session was; this session's counters are left alone.
    inbound_session moved = s;
    moved.inbound = now.record.inbound.c_str();
    moved.secure = now.record.secure ? 1 : 0;
    moved.freq_count = nullptr;
    moved.files_rcvd = nullptr;
    moved.bytes_rcvd = nullptr;
    received_as as;
    as.confirmed = true;
    as.pair = &k.paths;
    as.record = &now.record;
    as.from = now.addr.c_str();
    return rename_received(file, fd.get(), moved, config, as) == 1 ? 1 : -1;
}

}  // namespace

pair_record confirmed_record(const inbound_session& s)
{
    pair_record r;
    r.confirmed = true;
    r.confirmed_ns = now_ns();
    r.secure = s.secure != 0;
    r.inbound = s.inbound != nullptr ? s.inbound : "";
    for (int i = 0; i < s.nfa && s.fa != nullptr; ++i) r.addrs.push_back(core::ftnaddr_text(s.fa[i]));
    return r;
}

int confirm_received(const incoming_file& file, int data_fd, const inbound_session& s,
                     core::config_record* config)
{
    std::string name = printable(file.netname);
    pair_paths p;
    if (find_pair(&file, TMP_FIND, s, config, &p) != 1) {
        core::log_msg(core::LOG_ERROR, "missing tmp file for %s!", name.c_str());
        return 0;
    }
    // Its sender deletes its copy on the M_GOT: the data is on the disk
    // first, then the record.
    struct stat st;
    if (::fstat(data_fd, &st) != 0 || ::fsync(data_fd) != 0) {
        core::log_msg(core::LOG_ERROR, "cannot confirm %s: %s", name.c_str(),
                      platform::error_text(errno).c_str());
        return 0;
    }
    description d;
    if (!leads_to(p.dt.c_str(), st) || read_description(p, &d) != description_read::ours || d.words < 4 ||
        !d.record.names_data(st)) {
        core::log_msg(core::LOG_ERROR, "%s: partial file of %s was replaced or moved, not confirmed",
                      p.dt.c_str(), name.c_str());
        return 0;
    }
    d.record = confirmed_record(s);
    set_data(&d.record, st);
    if (write_record(p, d) != 0) return 0;
    note_confirmed(s, config, listed_of(p, d));
    return 1;
}

int finish_confirmed_pairs(const inbound_session& s, core::config_record* config)
{
    int failed = 0;
    for (const listed_pair& k : confirmed_pairs(s, config))
        if (finish_pair(k, s, config) < 0) ++failed;
    return failed;
}

int mark_hooked(const pair_paths& p, const struct stat& data, const char* final_path)
{
    description d;
    if (read_description(p, &d) != description_read::ours || d.words < 4) {
        core::log_msg(core::LOG_ERROR, "%s: not a description of ours, cannot record the hook's run",
                      p.hr.c_str());
        return -1;
    }
    set_data(&d.record, data);
    d.record.hooked = true;
    d.record.final_path = final_path;
    return write_record(p, d);
}

bool copy_to_new_pair(int src_fd, const incoming_file& file, const inbound_session& s,
                      core::config_record* config, const pair_record& record, const char* first_addr,
                      pair_paths* out, platform::fd_owner* fd)
{
    const char* dir = partial_dir(s, config);
    if (dir == nullptr || create_pair(dir, file, s, out, fd) != 2) return false;
    struct stat st;
    description d;
    bool copied = copy_data(src_fd, fd->get()) && ::fsync(fd->get()) == 0 && ::fstat(fd->get(), &st) == 0 &&
                  read_description(*out, &d) == description_read::ours && d.words == 4;
    if (copied) {
        if (first_addr != nullptr) d.word[3] = first_addr;
        d.record = record;
        set_data(&d.record, st);
    }
    if (copied && write_record(*out, d) == 0) {
        note_confirmed(s, config, listed_of(*out, d));
        return true;
    }
    core::log_msg(core::LOG_ERROR, "%s: cannot keep a copy of %s: %s", out->dt.c_str(),
                  printable(file.netname).c_str(), platform::error_text(errno).c_str());
    core::unlink_logged(out->dt.c_str());
    core::unlink_logged(out->hr.c_str());
    fd->reset();
    return false;
}

}  // namespace mavex::spool
