// Partial files of received files: finding, making, opening, dropping and
// cleaning the ".hr"/".dt" pairs, and the move of a complete file to its
// final name.
#include "spool/inbound.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/winlayer.h"
#include "platform/errors.h"
#include "platform/owners.h"

namespace mavex::spool {

namespace {

constexpr int max_stem_draws = 64;  // new pair: names drawn before giving up
constexpr int max_open_rounds = 3;  // open_partial: a too long partial is emptied once
// Seconds an index of a directory is trusted; then it is read again, to
// see pairs other processes made and to judge every pair by its age.
constexpr std::int64_t rebuild_after = 60;
constexpr int max_transient_renames = 10;
constexpr int overwrite_attempts = 11;
constexpr std::size_t description_max = 339;
const char* const no_address = "0:0/0.0@unknown";

std::atomic<free_space_fn> free_fn{nullptr};
std::atomic<stem_source_fn> stem_fn{nullptr};

struct pair_paths {
    std::string hr;
    std::string dt;
};

// One description line, split at blanks into at most four words.
struct description {
    int words = 0;
    std::string word[4];
};

// A description as read (or written) by this process.
struct known_pair {
    pair_paths paths;
    std::string name;
    std::uint64_t size;
    std::int64_t mtime;
    std::string addr;
};

// The pairs of one partial directory: by lower-case net name in directory
// order, and the names of each address ("zone:net/node.point") so that a
// session's clean-up reads only its own. The table is read from the
// directory once and then follows every pair made or deleted through it;
// it is read again after `rebuild_after` seconds, which picks up pairs
// other processes left and lets the age rule see every pair.
struct dir_pairs {
    std::int64_t built_at = 0;
    std::unordered_map<std::string, std::vector<known_pair>> by_name;
    std::unordered_map<std::string, std::vector<std::string>> names_by_addr;
};

}  // namespace

// Every partial directory's pairs. One index may serve all the sessions of
// the process (shared_partial_index): then a look-up costs the same however
// many other sessions are receiving, where reading the directory at each
// session would open every description there.
struct partial_index {
    std::mutex mutex;
    std::unordered_map<std::string, dir_pairs> dirs;  // under mutex
};

namespace {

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

const char* partial_dir(const inbound_session& s, const core::config_record* config)
{
    return config->temp_inbound[0] != '\0' ? config->temp_inbound : s.inbound;
}

std::string join(const char* dir, const std::string& name)
{
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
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

// Reads the first line of a description (words 0 for an empty file);
// false with errno when it cannot be opened.
bool read_description(const std::string& path, description* d)
{
    platform::file_owner f(std::fopen(path.c_str(), "rbe"));
    if (!f) return false;
    char line[description_max + 1];
    if (std::fgets(line, sizeof line, f.get()) == nullptr) return true;
    const char* blanks = " \t\n\r";
    for (const char* p = line; d->words < 4;) {
        p += std::strspn(p, blanks);
        std::size_t len = std::strcspn(p, blanks);
        if (len == 0) break;
        d->word[d->words++].assign(p, len);
        p += len;
    }
    return true;
}

void unlink_pair(const pair_paths& p)
{
    if (path_exists(p.dt)) core::unlink_logged(p.dt.c_str());
    core::unlink_logged(p.hr.c_str());
}

// Deletes a pair unless a live session holds the lock on its data file
// (the lock is held here while deleting). false when the pair was left.
bool remove_idle_pair(const pair_paths& p)
{
    platform::fd_owner fd(::open(p.dt.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        core::log_msg(core::LOG_DEBUG, "partial file %s is being written, left alone", p.dt.c_str());
        return false;
    }
    unlink_pair(p);
    return true;
}

// The age test on a pair; an old one is removed and logged with fmt and
// shown (the entry's or the file's name).
void remove_if_old(const pair_paths& p, const std::string& name, std::uint64_t size, const char* fmt,
                   const std::string& shown, core::config_record* config)
{
    if (partial_is_old(p.hr.c_str(), name.c_str(), size, config) && remove_idle_pair(p))
        core::log_msg(core::LOG_DEBUG, fmt, shown.c_str());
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
    if (!read_description(p.hr, d)) {
        // Another session finished its file between the listing and here.
        if (errno == ENOENT) return false;
        core::log_msg(core::LOG_ERROR, "find_tmp_name: %s: %s", entry, platform::error_text(errno).c_str());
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

std::string lower_case(const char* text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The key of an address in names_by_addr: the domain is left out, the
// exact comparison is address_index's.
std::string address_key(const core::ftn_addr& a)
{
    char key[64];
    std::snprintf(key, sizeof key, "%d:%d/%d.%d", int(a.zone), int(a.net), int(a.node), int(a.point));
    return key;
}

void enter_pair(dir_pairs* pairs, known_pair k, const core::config_record* config)
{
    core::ftn_addr addr;
    if (core::ftnaddr_parse(k.addr.c_str(), &addr, config->domains)) {
        std::vector<std::string>& names = pairs->names_by_addr[address_key(addr)];
        std::string name = lower_case(k.name.c_str());
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    pairs->by_name[lower_case(k.name.c_str())].push_back(std::move(k));
}

// Reads one description into the index; broken, foreign-shaped and old
// ones are dealt with here, once. name is the offer that asked for the
// index: a pair of that name is never judged by its age.
void index_entry(dir_pairs* pairs, const pair_paths& p, const char* entry, const char* name,
                 const inbound_session& s, core::config_record* config)
{
    description d;
    if (!read_usable(p, entry, &d, config)) return;
    std::uint64_t size = parse_u64(d.word[1]);
    bool no_address = address_index(d.word[3], s, config) == -2;
    if (no_address || core::text_icmp(d.word[0].c_str(), name) != 0) {
        if (partial_is_old(p.hr.c_str(), d.word[0].c_str(), size, config) && remove_idle_pair(p)) {
            core::log_msg(core::LOG_DEBUG, "old partial file %s removed",
                          printable(d.word[0].c_str()).c_str());
            return;
        }
        if (no_address) return;
    }
    enter_pair(pairs, {p, d.word[0], size, core::parse_int64(d.word[2].c_str(), nullptr), d.word[3]}, config);
}

// Reads every description of the partial directory into pairs.
bool build_index(dir_pairs* pairs, const char* dir, const char* name, const inbound_session& s,
                 core::config_record* config)
{
    pairs->by_name.clear();
    pairs->names_by_addr.clear();
    pairs->built_at = 0;
    platform::dir_owner d(::opendir(dir));
    if (!d) {
        core::log_msg(core::LOG_ERROR, "cannot opendir %s: %s", dir, platform::error_text(errno).c_str());
        return false;
    }
    while (const dirent* e = ::readdir(d.get()))
        if (is_description_name(e->d_name))
            index_entry(pairs, pair_of(dir, e->d_name), e->d_name, name, s, config);
    pairs->built_at = std::max<std::int64_t>(core::current_time(), 1);
    return true;
}

// The pairs of dir, read from the directory when not yet read or read
// too long ago; nullptr when it cannot be read. index->mutex is held.
dir_pairs* ready_pairs(partial_index* index, const char* dir, const char* name, const inbound_session& s,
                       core::config_record* config)
{
    dir_pairs* pairs = &index->dirs[dir];
    std::int64_t now = core::current_time();
    bool fresh = pairs->built_at != 0 && now >= pairs->built_at && now - pairs->built_at < rebuild_after;
    if (!fresh && !build_index(pairs, dir, name, s, config)) return nullptr;
    return pairs;
}

// Judges the known pairs of the offered name: 1 one of them is the
// partial (in out), 0 stop (its address is busy elsewhere), -1 none.
int look_up(dir_pairs* index, const incoming_file& file, const inbound_session& s,
            core::config_record* config, pair_paths* out)
{
    auto it = index->by_name.find(lower_case(file.netname));
    if (it == index->by_name.end()) return -1;
    std::vector<known_pair>& pairs = it->second;
    for (std::size_t n = 0; n < pairs.size();) {
        const known_pair& k = pairs[n];
        std::string shown = printable(k.name.c_str());
        int i = address_index(k.addr, s, config);
        bool gone = !path_exists(k.paths.hr);  // removed behind this session's back
        if (!gone && (k.size != file.size || !file_times_match(k.mtime, file.mtime))) {
            if (!config->kill_dup_partial_files || i < 0 || !remove_idle_pair(k.paths)) {
                ++n;
                continue;
            }
            core::log_msg(core::LOG_DEBUG, "dup partial file %s removed", shown.c_str());
            gone = true;
        }
        if (gone) {
            pairs.erase(pairs.begin() + std::ptrdiff_t(n));
            continue;
        }
        if (i >= 0 && i >= s.nfa) {
            core::log_msg(core::LOG_WARN, "Skip partial file %s: aka %s busy", shown.c_str(), k.addr.c_str());
            return 0;
        }
        if (i >= 0) {
            *out = k.paths;
            return 1;
        }
        ++n;
    }
    return -1;
}

void forget_pair(dir_pairs* index, const char* netname, const pair_paths& p)
{
    auto it = index->by_name.find(lower_case(netname));
    if (it == index->by_name.end()) return;
    std::vector<known_pair>& pairs = it->second;
    for (std::size_t n = 0; n < pairs.size(); ++n)
        if (pairs[n].paths.hr == p.hr) {
            pairs.erase(pairs.begin() + std::ptrdiff_t(n));
            break;
        }
    if (pairs.empty()) index->by_name.erase(it);
}

// The pair is gone from the disk: the session's index forgets it too.
void forget_known_pair(const inbound_session& s, const core::config_record* config, const char* netname,
                       const pair_paths& p)
{
    if (s.index == nullptr) return;
    const char* dir = partial_dir(s, config);
    std::lock_guard<std::mutex> g(s.index->mutex);
    auto it = s.index->dirs.find(dir != nullptr ? dir : "");
    if (it != s.index->dirs.end()) forget_pair(&it->second, netname, p);
}

std::string description_line(const incoming_file& file, const inbound_session& s)
{
    std::string addr = s.nallfa > 0 && s.fa != nullptr ? core::ftnaddr_text(s.fa[0]) : no_address;
    char head[64];
    std::snprintf(head, sizeof head, " %" PRIu64 " %llu ", file.size,
                  static_cast<unsigned long long>(file.mtime));
    return file.netname + std::string(head) + addr + "\n";
}

// A new pair under a freshly drawn stem. The stem is drawn again
// only while its description (or a stray data file) exists, a bounded
// number of times.
int create_pair(const char* dir, const incoming_file& file, const inbound_session& s, pair_paths* out)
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
        if (path_exists(p.dt)) continue;
        platform::fd_owner fd(
            ::open(p.hr.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd && errno == EEXIST) continue;
        if (!fd || platform::write_all(fd.get(), description_line(file, s)) != 0 || fd.reset() != 0) {
            core::log_msg(core::LOG_ERROR, "%s: %s", p.hr.c_str(), platform::error_text(errno).c_str());
            if (fd || path_exists(p.hr)) ::unlink(p.hr.c_str());
            return 0;
        }
        *out = p;
        return 2;
    }
    core::log_msg(core::LOG_ERROR, "cannot create a partial file in %s: %d names drawn were all taken", dir,
                  max_stem_draws);
    return 0;
}

// The clean-up through the index: only the pairs of the session's own
// addresses are read, however many other sessions keep partials.
void clean_up_indexed(const inbound_session& s, const char* dir, core::config_record* config)
{
    if (s.skip_all != 0 || s.fa == nullptr) return;
    std::lock_guard<std::mutex> g(s.index->mutex);
    dir_pairs* pairs = ready_pairs(s.index, dir, "", s, config);
    if (pairs == nullptr) return;
    for (int a = 0; a < s.nfa; ++a) {
        auto names = pairs->names_by_addr.find(address_key(s.fa[a]));
        if (names == pairs->names_by_addr.end()) continue;
        std::vector<std::string> kept;
        for (const std::string& name : names->second) {
            auto it = pairs->by_name.find(name);
            if (it == pairs->by_name.end()) continue;
            std::vector<known_pair>& list = it->second;
            bool other_address = false;
            for (std::size_t n = 0; n < list.size();) {
                const known_pair& k = list[n];
                // Only the addresses this session holds: a partial of another
                // of the remote's addresses may belong to a session running
                // elsewhere.
                int i = address_index(k.addr, s, config);
                if (i < 0 || i >= s.nfa) {
                    other_address = true;
                    ++n;
                    continue;
                }
                bool gone = !path_exists(k.paths.hr);
                if (!gone && remove_idle_pair(k.paths)) {
                    core::log_msg(core::LOG_DEBUG, "partial file %s removed",
                                  printable(k.name.c_str()).c_str());
                    gone = true;
                }
                if (gone) {
                    list.erase(list.begin() + std::ptrdiff_t(n));
                    continue;
                }
                kept.push_back(name);  // being written by a live session
                ++n;
            }
            if (other_address) kept.push_back(name);
            if (list.empty()) pairs->by_name.erase(it);
        }
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        if (kept.empty())
            pairs->names_by_addr.erase(names);
        else
            names->second = std::move(kept);
    }
}

// Looks the pair of a file up in the session's index (read from the
// directory when first needed, or for this call alone when the session
// keeps none), so that an offer costs the same however many partials lie
// there. Cleans up instead in TMP_CLEANUP mode.
int find_pair(const incoming_file* file, tmp_mode mode, const inbound_session& s, core::config_record* config,
              pair_paths* out)
{
    const char* dir = partial_dir(s, config);
    if (dir == nullptr) return 0;
    if (mode == TMP_CLEANUP) {
        if (s.index != nullptr) {
            clean_up_indexed(s, dir, config);
            return 0;
        }
        platform::dir_owner d(::opendir(dir));
        if (!d) {
            core::log_msg(core::LOG_ERROR, "cannot opendir %s: %s", dir, platform::error_text(errno).c_str());
            return 0;
        }
        while (const dirent* e = ::readdir(d.get()))
            if (is_description_name(e->d_name)) clean_up_entry(pair_of(dir, e->d_name), e->d_name, s, config);
        return 0;
    }
    if (file == nullptr || file->netname == nullptr) return 0;
    // The look-up and the making of a pair are one step for the sessions
    // sharing the index: two of them never make two pairs of one offer.
    partial_index own;
    partial_index* index = s.index != nullptr ? s.index : &own;
    std::lock_guard<std::mutex> g(index->mutex);
    dir_pairs* pairs = ready_pairs(index, dir, file->netname, s, config);
    if (pairs == nullptr) return 0;
    int found = look_up(pairs, *file, s, config, out);
    if (found >= 0) return found;
    if (mode != TMP_CREATE) return 0;
    found = create_pair(dir, *file, s, out);
    if (found == 2) {
        std::string addr = s.nallfa > 0 && s.fa != nullptr ? core::ftnaddr_text(s.fa[0]) : no_address;
        enter_pair(pairs, {*out, file->netname, file->size, file->mtime, addr}, config);
    }
    return found;
}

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

// Never replaces: renameat2 with RENAME_NOREPLACE, or on file systems
// without it a hard link (which fails on an existing name) and an unlink.
int rename_noreplace(const char* from, const char* to)
{
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    return 0;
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
    std::string addr = s.nallfa > 0 && s.fa != nullptr ? core::ftnaddr_text(s.fa[0]) : no_address;
    if (file.offset == 0)
        core::log_msg(core::LOG_WARN, "rcvd: %s (%" PRIu64 ", %.2f CPS, %s)", netname.c_str(), moved, cps,
                      addr.c_str());
    else
        core::log_msg(core::LOG_WARN, "rcvd: %s (%" PRIu64 ", %.2f CPS, %s) resumed from offset %" PRIu64,
                      netname.c_str(), moved, cps, addr.c_str(), file.offset);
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
        if (found == 2) ::unlink(p.hr.c_str());
        return 0;
    }
    core::copy_bounded(buf, p.dt.c_str(), size);
    return found;
}

namespace {

// Opens the data file of a pair found or made for the file (see open_partial).
std::FILE* open_pair(const pair_paths& p, const incoming_file& file, const inbound_session& s,
                     core::config_record* config)
{
    const char* dt = p.dt.c_str();
    for (int round = 0; round < max_open_rounds; ++round) {
        platform::fd_owner fd(::open(dt, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd) {
            core::log_msg(core::LOG_ERROR, "%s: %s", dt, platform::error_text(errno).c_str());
            return nullptr;
        }
        // The lock tells other sessions (and other daemons) that this pair
        // is being written; it lasts until the stream is closed.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            core::log_msg(core::LOG_ERROR, "%s: %s", dt, "partial file is being written by another session");
            return nullptr;
        }
        platform::file_owner fp(::fdopen(fd.get(), "ab"));
        if (!fp) {
            core::log_msg(core::LOG_ERROR, "%s: %s", dt, platform::error_text(errno).c_str());
            return nullptr;
        }
        fd.release();
        std::fseek(fp.get(), 0, SEEK_END);
        struct stat st;
        if (::fstat(::fileno(fp.get()), &st) != 0) {
            core::log_msg(core::LOG_ERROR, "%s: fstat: %s", printable(file.netname).c_str(),
                          platform::error_text(errno).c_str());
            return fp.release();
        }
        std::uint64_t held = std::uint64_t(st.st_size);
        if (held > file.size) {
            core::log_msg(core::LOG_ERROR,
                          "Partial size %" PRIu64 " > %" PRIu64 " (file size), delete partial", held,
                          file.size);
            fp.reset();
            if (core::truncate_logged(dt) != 0 && core::unlink_retry(dt) != 0) return nullptr;
            continue;
        }
        if (!enough_space(dt, file.size, held, s, config)) return nullptr;
        return fp.release();
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<partial_index> new_partial_index() { return std::make_shared<partial_index>(); }

std::shared_ptr<partial_index> shared_partial_index()
{
    // Made once and never destroyed: a session may still run while the
    // static destructors do.
    static const std::shared_ptr<partial_index>* const index =
        new std::shared_ptr<partial_index>(new_partial_index());
    return *index;
}

std::FILE* open_partial(const incoming_file& file, const inbound_session& s, core::config_record* config)
{
    pair_paths p;
    if (find_pair(&file, TMP_CREATE, s, config, &p) == 0) return nullptr;
    return open_pair(p, file, s, config);
}

int find_partial(const incoming_file& file, const inbound_session& s, core::config_record* config,
                 std::FILE** stream)
{
    *stream = nullptr;
    pair_paths p;
    if (find_pair(&file, TMP_FIND, s, config, &p) == 1) {
        *stream = open_pair(p, file, s, config);
        return *stream != nullptr ? 1 : -1;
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

void unlink_partial_pair(const char* path)
{
    std::string stem(path);
    stem.resize(stem.size() >= 3 ? stem.size() - 3 : 0);
    unlink_pair({stem + ".hr", stem + ".dt"});
}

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
