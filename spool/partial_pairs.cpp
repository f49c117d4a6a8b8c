// Partial pairs: their paths and descriptions, making, opening, trimming,
// dropping and cleaning them.
#include "spool/partial_pairs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/winlayer.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "spool/partial_data.h"
#include "spool/partial_index.h"

namespace mavex::spool {

namespace {

constexpr int max_stem_draws = 64;  // new pair: names drawn before giving up
constexpr int max_open_rounds = 3;  // open_partial: a too long partial is emptied once
constexpr int max_pair_rounds = 3;  // open_partial: pairs given up for what stood at their data file
// A new pair's data file, opened as it is written: appended to, never
// through a link, never waiting.
constexpr int new_data_flags =
    O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
const char* const no_address = "0:0/0.0@unknown";

std::atomic<free_space_fn> free_fn{nullptr};
std::atomic<stem_source_fn> stem_fn{nullptr};

std::uint32_t free_space(const char* path)
{
    free_space_fn fn = free_fn.load();
    return fn != nullptr ? fn(path) : core::getfree(path);
}

std::uint32_t draw_stem()
{
    stem_source_fn fn = stem_fn.load();
    return fn != nullptr ? fn() : core::seeded_random();
}

std::string join(const char* dir, const std::string& name)
{
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

// The age test on a pair; an old one is removed and logged with fmt and
// shown (the entry's or the file's name).
void remove_if_old(const pair_paths& p, const std::string& name, std::uint64_t size, const char* fmt,
                   const std::string& shown, core::config_record* config)
{
    if (partial_is_old(p.hr.c_str(), name.c_str(), size, config) && remove_idle_pair(p))
        core::log_msg(core::LOG_DEBUG, fmt, shown.c_str());
}

// The description of a new pair: the file as announced, and the data
// file made for it.
description new_description(const incoming_file& file, const inbound_session& s, const struct stat& data)
{
    description d;
    d.words = 4;
    d.word[0] = file.netname;
    d.word[1] = std::to_string(file.size);
    d.word[2] = std::to_string(static_cast<unsigned long long>(file.mtime));
    d.word[3] = first_address_text(s);
    d.record.has_data = true;
    d.record.dev = std::uint64_t(data.st_dev);
    d.record.ino = std::uint64_t(data.st_ino);
    return d;
}

// Makes the description at hr: 1, 0 when the name is taken, -1 when it
// cannot be written (logged).
int write_description(const std::string& hr, const description& d)
{
    platform::fd_owner fd(::open(hr.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd && errno == EEXIST) return 0;
    if (fd && platform::write_all(fd.get(), description_text(d)) == 0 && fd.reset() == 0) return 1;
    core::log_msg(core::LOG_ERROR, "%s: %s", hr.c_str(), platform::error_text(errno).c_str());
    if (fd || path_exists(hr)) ::unlink(hr.c_str());
    return -1;
}

// Removes the file this process made at path (open as fd), unless another
// file has taken the name since.
void unlink_own(const std::string& path, int fd)
{
    struct stat made;
    if (::fstat(fd, &made) == 0 && leads_to(path.c_str(), made)) ::unlink(path.c_str());
}

}  // namespace

const char* partial_dir(const inbound_session& s, const core::config_record* config)
{
    return config->temp_inbound[0] != '\0' ? config->temp_inbound : s.inbound;
}

// The remote's text with control characters as "\x%02x", for log lines.
std::string printable(const char* text) { return core::escape_controls(text); }

// Eight hexadecimal digits and ".hr" in any case.
bool is_description_name(const char* name)
{
    if (std::strlen(name) != 11 || name[8] != '.') return false;
    for (int i = 0; i < 8; ++i)
        if (core::hex_value(name[i]) < 0) return false;
    return core::text_icmp(name + 9, "hr") == 0;
}

pair_paths pair_of(const char* dir, const char* hr_name)
{
    return {join(dir, hr_name), join(dir, std::string(hr_name, 8) + ".dt")};
}

bool path_exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::uint64_t parse_u64(const std::string& text)
{
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        unsigned digit = unsigned(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

void unlink_pair(const pair_paths& p)
{
    // Only what the description, when ours, says is its data file: a file
    // put at the data file's name in a folder others write stays.
    description d;
    if (read_description(p, &d) == description_read::foreign) return;
    struct stat st;
    if (::lstat(p.dt.c_str(), &st) == 0 && (!d.record.has_data || d.record.names_data(st)))
        core::unlink_logged(p.dt.c_str());
    core::unlink_logged(p.hr.c_str());
}

bool leads_to(const char* path, const struct stat& id)
{
    struct stat st;
    return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == id.st_dev && st.st_ino == id.st_ino;
}

// Deletes a pair unless a live session holds the lock on its data file
// (the lock is held here while deleting) or its description, read again
// under that lock, records a confirmed file: its sender has deleted its
// copy, and only the move to the inbound takes it away. A description that
// is no longer ours is left, and so is a data file that is not the one its
// description names. false when the pair was left.
bool remove_idle_pair(const pair_paths& p)
{
    platform::fd_owner fd(::open(p.dt.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        core::log_msg(core::LOG_DEBUG, "partial file %s is being written, left alone", p.dt.c_str());
        return false;
    }
    description d;
    description_read read = read_description(p, &d);
    if (read == description_read::foreign) return false;
    if (read == description_read::ours && d.record.confirmed) {
        core::log_msg(core::LOG_WARN, "partial file %s holds a confirmed file, kept", p.dt.c_str());
        return false;
    }
    struct stat st;
    bool data_ours = fd && ::fstat(fd.get(), &st) == 0 && d.record.names_data(st);
    if (data_ours || (!fd && path_exists(p.dt) && !d.record.has_data)) core::unlink_logged(p.dt.c_str());
    core::unlink_logged(p.hr.c_str());
    return true;
}

// Index of the address among the remote's, or -1.
int address_index(const std::string& text, const inbound_session& s, const core::config_record* config)
{
    core::ftn_addr addr;
    if (!core::ftnaddr_parse(text.c_str(), &addr, config->domains)) return -2;
    for (int i = 0; i < s.nallfa && s.fa != nullptr; ++i)
        if (core::ftnaddr_compare(&addr, &s.fa[i]) == 0) return i;
    return -1;
}

// Reads a description for the look-up or the clean-up; one that cannot be
// read, is empty or has fewer than four words is dealt with here (logged,
// removed when old) and gives false.
bool read_usable(const pair_paths& p, const char* entry, description* d, core::config_record* config)
{
    description_read read = read_description(p, d);
    if (read == description_read::foreign) {
        core::log_msg(core::LOG_DEBUG, "find_tmp_name: %s: not written by us, passed over", entry);
        return false;
    }
    if (read != description_read::ours) {
        // Another session finished its file between the listing and here.
        if (errno == ENOENT) return false;
        core::log_msg(core::LOG_ERROR, "find_tmp_name: %s: %s", entry,
                      errno != 0 ? platform::error_text(errno).c_str() : "not a regular file");
        return false;
    }
    if (d->words == 0) {
        remove_if_old(p, "unknown", UINT64_MAX, "old empty partial file %s is removed", entry, config);
        return false;
    }
    if (d->words < 4) {
        remove_if_old(p, "unknown", UINT64_MAX, "old partial file %s with garbage is removed", entry, config);
        return false;
    }
    return true;
}

// The clean-up's judgement of one description.
void clean_up_entry(const pair_paths& p, const char* entry, const inbound_session& s,
                    core::config_record* config)
{
    description d;
    if (!read_usable(p, entry, &d, config)) return;
    // Only the addresses this session holds: a partial of another of the
    // remote's addresses may belong to a session running elsewhere.
    int i = address_index(d.word[3], s, config);
    if (i >= 0 && i < s.nfa && s.skip_all == 0 && remove_idle_pair(p))
        core::log_msg(core::LOG_DEBUG, "partial file %s removed", printable(d.word[0].c_str()).c_str());
}

std::string first_address_text(const inbound_session& s)
{
    return s.nallfa > 0 && s.fa != nullptr ? core::ftnaddr_text(s.fa[0]) : no_address;
}

// A new pair under a freshly drawn stem. Its data file is made, empty,
// before its description: whoever sees the description (a watch on the
// directory) finds the data file of ours there already, and can put no
// other file at its name. The stem is drawn again while either name is
// taken, a bounded number of times.
int create_pair(const char* dir, const incoming_file& file, const inbound_session& s, pair_paths* out,
                platform::fd_owner* data_fd)
{
    if (file.netname[0] == '\0' || std::strpbrk(file.netname, " \t\n\r") != nullptr) {
        core::log_msg(core::LOG_ERROR, "cannot keep a partial of `%s': blank in name",
                      printable(file.netname).c_str());
        return 0;
    }
    core::log_msg(core::LOG_DEBUG, "file not found, trying to create a tmpname");
    for (int draw = 0; draw < max_stem_draws; ++draw) {
        char stem[16];
        std::snprintf(stem, sizeof stem, "%08lx", static_cast<unsigned long>(draw_stem()));
        pair_paths p = pair_of(dir, (std::string(stem) + ".hr").c_str());
        platform::fd_owner data(::open(p.dt.c_str(), new_data_flags, 0666));
        if (!data && errno == EEXIST) continue;
        struct stat st;
        // Locked before its description is visible: no other session can
        // take the pair for its own.
        if (!data || ::flock(data.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(data.get(), &st) != 0) {
            core::log_msg(core::LOG_ERROR, "%s: %s", p.dt.c_str(), platform::error_text(errno).c_str());
            if (data) unlink_own(p.dt, data.get());
            return 0;
        }
        int made = write_description(p.hr, new_description(file, s, st));
        if (made != 1) unlink_own(p.dt, data.get());
        if (made == 0) continue;
        if (made < 0) return 0;
        *out = p;
        if (data_fd != nullptr) *data_fd = std::move(data);
        return 2;
    }
    core::log_msg(core::LOG_ERROR, "cannot create a partial file in %s: %d names drawn were all taken", dir,
                  max_stem_draws);
    return 0;
}

namespace {

// The pair is gone from the disk: the index forgets it too.
void unlink_known_pair(const incoming_file& file, const inbound_session& s, const core::config_record* config,
                       const pair_paths& p)
{
    unlink_pair(p);
    forget_known_pair(s, config, file.netname, p);
}

// Space check of open_partial; true when there is room for the rest.
bool enough_space(const char* dt, std::uint64_t size, std::uint64_t held, const inbound_session& s,
                  core::config_record* config)
{
    int minimum = s.secure ? config->minfree : config->minfree_nonsecure;
    if (minimum < 0) return true;
    const char* where = s.inbound != nullptr ? s.inbound : partial_dir(s, config);
    std::uint32_t avail = free_space(where);
    const char* temp = config->temp_inbound;
    if (temp[0] != '\0' && std::strncmp(dt, temp, std::strlen(temp)) == 0) {
        std::uint32_t temp_avail = free_space(temp);
        if (temp_avail < avail) {
            avail = temp_avail;
            where = temp;
        }
    }
    // Rounded up without overflow: a hostile size near 2^64 must not wrap.
    std::uint64_t rest = size - held;
    std::uint64_t needed = rest / 1024 + (rest % 1024 != 0 ? 1 : 0) + std::uint64_t(minimum);
    if (avail >= needed) return true;
    core::log_msg(core::LOG_ERROR, "no enough free space in %s (%luK, req-d %lluK)", where,
                  static_cast<unsigned long>(avail), static_cast<unsigned long long>(needed));
    return false;
}

// What the description of a pair found for an offer records, read again
// under the data file's lock (st): none when its data may be resumed.
// Only a description of ours counts (another one, or one gone since the
// look-up, gives the pair up untouched), and only with the data file it
// names. A confirmed file waits for its move: this offer is refused for
// now. Data the after_recv hook changed is never appended to: it goes, and
// the file is received again.
refusal judge_found(const pair_paths& p, const incoming_file& file, const struct stat& st)
{
    description d;
    description_read read = read_description(p, &d);
    if (read == description_read::foreign || (read == description_read::unreadable && errno == ENOENT)) {
        core::log_msg(core::LOG_ERROR, "%s: not a description of ours, passed over", p.hr.c_str());
        return refusal::foreign;
    }
    if (read != description_read::ours) {
        core::log_msg(core::LOG_ERROR, "%s: %s", p.hr.c_str(),
                      errno != 0 ? platform::error_text(errno).c_str() : "not a regular file");
        return refusal::offer;
    }
    std::string name = printable(file.netname);
    if (!d.record.names_data(st)) {
        core::log_msg(core::LOG_ERROR, "%s: not the data file of %s, left as it is", p.dt.c_str(),
                      name.c_str());
        return refusal::pair;
    }
    if (d.record.confirmed) {
        core::log_msg(core::LOG_WARN, "%s: %s was confirmed earlier and waits for its name", p.dt.c_str(),
                      name.c_str());
        return refusal::held;
    }
    if (d.record.hooked) {
        core::log_msg(core::LOG_WARN, "%s: after_recv changed the data of %s, it is received again",
                      p.dt.c_str(), name.c_str());
        if (leads_to(p.dt.c_str(), st)) core::unlink_logged(p.dt.c_str());
        return refusal::pair;
    }
    return refusal::none;
}

// The data file of a pair, for appending: the one made with it (made,
// open and locked) or, for a pair found, opened and locked now.
platform::fd_owner lock_data_file(const char* dt, platform::fd_owner made, bool* fresh, refusal* why)
{
    *fresh = bool(made);
    if (made) return made;
    platform::fd_owner fd = open_data_file(dt, fresh, why);
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // The lock tells other sessions (and other daemons) that this pair
        // is being written; it lasts until the stream is closed.
        core::log_msg(core::LOG_ERROR, "%s: %s", dt, "partial file is being written by another session");
        *why = refusal::offer;
        return {};
    }
    return fd;
}

// Cuts a data file longer than the offered size back to 0 (logged); false
// when it cannot be cut, nor deleted.
bool cut_too_long(std::FILE* fp, const char* dt, std::uint64_t held, std::uint64_t size)
{
    core::log_msg(core::LOG_ERROR, "Partial size %" PRIu64 " > %" PRIu64 " (file size), delete partial", held,
                  size);
    // Cut through the descriptor: by now the name may lead elsewhere.
    if (::ftruncate(::fileno(fp), 0) == 0) {
        core::log_msg(core::LOG_INFO, "truncated %s", dt);
        return true;
    }
    core::log_msg(core::LOG_ERROR, "cannot truncate `%s': %s", dt, platform::error_text(errno).c_str());
    return core::unlink_retry(dt) == 0;
}

// Opens the data file of a pair found or made (made: its data file, open
// and locked) for the file (see open_partial); when empty, *why tells
// whether the pair must be given up.
platform::file_owner open_pair(const pair_paths& p, const incoming_file& file, const inbound_session& s,
                               core::config_record* config, platform::fd_owner made, refusal* why)
{
    const char* dt = p.dt.c_str();
    *why = refusal::offer;
    for (int round = 0; round < max_open_rounds; ++round) {
        bool fresh = false;
        platform::fd_owner fd = lock_data_file(dt, std::move(made), &fresh, why);
        if (!fd) return {};
        // Before anything is cut or written: the data file must be ours alone.
        // Its length is read under the lock too, with the same look.
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) {
            core::log_msg(core::LOG_ERROR, "%s: %s", dt, platform::error_text(errno).c_str());
            return {};
        }
        refusal r = data_file_ours(st, dt, fresh);
        if (r == refusal::none && !fresh) r = judge_found(p, file, st);
        if (r != refusal::none) {
            *why = r;
            return {};
        }
        platform::file_owner fp = platform::stream_of(&fd, "ab");
        if (!fp) {
            core::log_msg(core::LOG_ERROR, "%s: %s", dt, platform::error_text(errno).c_str());
            return {};
        }
        std::fseek(fp.get(), 0, SEEK_END);
        std::uint64_t held = std::uint64_t(st.st_size);
        if (held > file.size) {
            if (!cut_too_long(fp.get(), dt, held, file.size)) return {};
            fp.reset();
            continue;
        }
        if (!enough_space(dt, file.size, held, s, config)) return {};
        return fp;
    }
    return {};
}

// The pair is given up: its description goes (whatever stands in its way
// stays), and the index forgets it. false when the description stays.
bool give_up_pair(const pair_paths& p, const incoming_file& file, const inbound_session& s,
                  const core::config_record* config, refusal why)
{
    // A description not ours is only forgotten: whoever wrote it keeps it.
    if (why != refusal::foreign && core::unlink_logged(p.hr.c_str()) != 0) return false;
    forget_known_pair(s, config, file.netname, p);
    return true;
}

}  // namespace

void set_free_space_fn(free_space_fn fn) { free_fn.store(fn); }

void set_stem_source(stem_source_fn fn) { stem_fn.store(fn); }

int find_tmp_name(char* buf, std::size_t size, const incoming_file* file, tmp_mode mode,
                  const inbound_session& s, core::config_record* config)
{
    if (buf != nullptr && size > 0) buf[0] = '\0';
    pair_paths p;
    int found = find_pair(mode == TMP_CLEANUP ? nullptr : file, mode, s, config, &p);
    if (found == 0 || buf == nullptr) return found;
    if (p.dt.size() >= size) {
        core::log_msg(core::LOG_ERROR, "%s: %s", p.dt.c_str(), platform::error_text(ENAMETOOLONG).c_str());
        if (found == 2) {
            ::unlink(p.hr.c_str());
            ::unlink(p.dt.c_str());
        }
        return 0;
    }
    core::copy_bounded(buf, p.dt.c_str(), size);
    return found;
}

platform::file_owner open_partial(const incoming_file& file, const inbound_session& s,
                                  core::config_record* config, bool* held)
{
    if (held != nullptr) *held = false;
    // A pair given up makes way for a new one, a bounded number of times.
    for (int round = 0; round < max_pair_rounds; ++round) {
        pair_paths p;
        platform::fd_owner made;
        if (find_pair(&file, TMP_CREATE, s, config, &p, &made) == 0) return {};
        refusal why = refusal::none;
        platform::file_owner fp = open_pair(p, file, s, config, std::move(made), &why);
        if (held != nullptr) *held = why == refusal::held;
        if (fp || !gives_up(why) || !give_up_pair(p, file, s, config, why)) return fp;
    }
    return {};
}

int find_partial(const incoming_file& file, const inbound_session& s, core::config_record* config,
                 platform::file_owner* stream)
{
    stream->reset();
    pair_paths p;
    if (find_pair(&file, TMP_FIND, s, config, &p) == 1) {
        refusal why = refusal::none;
        *stream = open_pair(p, file, s, config, {}, &why);
        if (*stream) return 1;
        if (why == refusal::held) return -2;
        // A pair given up (its data file's name dropped, or what stands
        // there left) leaves the offer as one without a partial.
        if (!gives_up(why) || !give_up_pair(p, file, s, config, why)) return -1;
    }
    const char* dir = partial_dir(s, config);
    return dir != nullptr && enough_space(dir, file.size, 0, s, config) ? 0 : -1;
}

int trim_partial(std::FILE* stream, std::uint64_t length)
{
    // Bytes still buffered would be appended at fclose, after the cut.
    ::__fpurge(stream);
    if (::ftruncate(::fileno(stream), off_t(length)) == 0) return 0;
    core::log_msg(core::LOG_ERROR, "cannot cut the partial file back to %" PRIu64 " byte(s): %s", length,
                  platform::error_text(errno).c_str());
    return -1;
}

int drop_partial(const incoming_file& file, const inbound_session& s, core::config_record* config)
{
    pair_paths p;
    if (find_pair(&file, TMP_FIND, s, config, &p) != 1) {
        core::log_msg(core::LOG_ERROR, "missing tmp file for %s!", printable(file.netname).c_str());
        return 0;
    }
    unlink_known_pair(file, s, config, p);
    return 1;
}

void clean_partials(const inbound_session& s, core::config_record* config)
{
    pair_paths p;
    find_pair(nullptr, TMP_CLEANUP, s, config, &p);
}

int partial_is_old(const char* hr_path, const char* name, std::uint64_t size, core::config_record* config)
{
    if (config->kill_old_partial_files == 0) return 0;
    struct stat hr;
    if (::stat(hr_path, &hr) != 0) return 0;
    std::string dt(hr_path);
    dt.replace(dt.size() >= 3 ? dt.size() - 3 : 0, std::string::npos, ".dt");
    struct stat data;
    bool has_data = ::stat(dt.c_str(), &data) == 0;
    if (has_data && std::uint64_t(data.st_size) == size) return 0;
    std::int64_t age = core::current_time() - std::int64_t(has_data ? data.st_mtime : hr.st_mtime);
    if (age <= config->kill_old_partial_files) return 0;
    core::log_msg(core::LOG_INFO, "found old .dt/.hr files for %s", name);
    return 1;
}

}  // namespace mavex::spool
