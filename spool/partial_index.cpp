// The partial index: the pairs of each partial directory, read once and
// kept up to date, for look-ups and clean-ups that do not read the
// directory.
#include "spool/partial_index.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "spool/inbound_names.h"

namespace mavex::spool {

namespace {

// Seconds an index of a directory is trusted; then it is read again, to
// judge every pair by its age.
constexpr std::int64_t rebuild_after = 60;

// What the watch on a partial directory reports: a description written and
// closed, or moved in, by any process; and the end of the directory itself.
// Not what is closed after its name went: a received data file is closed
// after its final move, and its report would only be read to be passed
// over. Deletions are reported only so that the report of a description
// written after another of its name was deleted is never merged into that
// one's (the watch merges a report into the last one queued when they are
// alike), and to end the wait for one: see awaited.
constexpr std::uint32_t watched_events =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t description_events = IN_CLOSE_WRITE | IN_MOVED_TO;

// The longest report the watch gives: a read that leaves at least this
// much of its buffer unfilled has emptied the queue.
constexpr std::size_t longest_report = sizeof(inotify_event) + NAME_MAX + 1;

std::atomic<bool> watch_allowed{true};

// A description as read (or written) by this process.
struct known_pair {
    pair_paths paths;
    std::string name;
    std::uint64_t size;
    std::int64_t mtime;
    std::string addr;
    // Being made by a session outside the lock: no files to look at yet.
    bool pending = false;
};

// The pairs of one partial directory: by lower-case net name in directory
// order, and the names of each address ("zone:net/node.point") so that a
// session's clean-up reads only its own. The table is read from the
// directory once and then follows every pair made or deleted through it.
// A watch set up before that reading reports every description finished
// in the directory since, by whatever process, so that a pair a poll or
// an inetd session leaves beside the daemon is known at the next look-up
// that could find it (see find_known); only the descriptions reported are
// read, not the directory. Without a
// watch (the system gave none) the directory is read at each look-up. It
// is read again after `rebuild_after` seconds, which lets the age rule see
// every pair.
struct dir_pairs {
    std::int64_t built_at = 0;
    platform::fd_owner watch;     // inotify, non-blocking; empty without one
    bool unwatched_told = false;  // that there is none is logged once
    std::unordered_map<std::string, std::vector<known_pair>> by_name;
    std::unordered_map<std::string, std::vector<std::string>> names_by_addr;
    // The description paths of the pairs in by_name: a report of one of
    // them (most often of a pair this process made) is not read again.
    std::unordered_set<std::string> known_hr;
    // The descriptions this process wrote under the present watch whose
    // report has not been taken yet. That report most often comes after the
    // pair is finished and forgotten; it is passed over unread all the same
    // (a description of that name made since by another process comes as
    // a report of its own, behind the deletion of this one).
    std::unordered_set<std::string> awaited;
    std::uint64_t watches = 0;  // set up so far: a pair made under another watch is not awaited
    // The pairs whose description records a confirmed file, by description
    // path: they wait for their move (most often there are none).
    std::unordered_map<std::string, listed_pair> confirmed;
};

}  // namespace

// Every partial directory's pairs. One index may serve all the sessions of
// the process (shared_partial_index): then a look-up costs the same however
// many other sessions are receiving, where reading the directory at each
// session would open every description there.
struct partial_index {
    std::mutex mutex;
    std::unordered_map<std::string, dir_pairs> dirs;  // under mutex
    bool watched = true;                              // false for one read for a single call
};

namespace {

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
    if (!k.pending) pairs->known_hr.insert(k.paths.hr);
    pairs->by_name[lower_case(k.name.c_str())].push_back(std::move(k));
}

// Takes the n-th pair of list (one of pairs->by_name) out of the index.
void drop_entry(dir_pairs* pairs, std::vector<known_pair>* list, std::size_t n)
{
    pairs->known_hr.erase((*list)[n].paths.hr);
    pairs->confirmed.erase((*list)[n].paths.hr);
    list->erase(list->begin() + std::ptrdiff_t(n));
}

// Whether the index holds the pair already: a reading of the directory
// while it was made found its description, or the watch reported it.
bool knows(const dir_pairs& pairs, const pair_paths& p) { return pairs.known_hr.count(p.hr) != 0; }

// Reads one description into the index; broken, foreign-shaped and old
// ones are dealt with here, once. name is the offer that asked for the
// index: a pair of that name is never judged by its age.
void index_entry(dir_pairs* pairs, const pair_paths& p, const char* entry, const char* name,
                 const inbound_session& s, core::config_record* config)
{
    // Reported again, or this process's own: not read again.
    if (knows(*pairs, p)) return;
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
    listed_pair k = listed_of(p, d);
    if (d.record.confirmed) pairs->confirmed[p.hr] = k;
    enter_pair(pairs, {p, k.name, k.size, k.mtime, k.addr}, config);
}

// A description known already was written anew (its record changed, by
// this or another process): a confirmation is taken in.
void note_record(dir_pairs* pairs, const pair_paths& p)
{
    description d;
    if (read_description(p, &d) != description_read::ours || d.words < 4 || !d.record.confirmed) return;
    pairs->confirmed[p.hr] = listed_of(p, d);
}

// Sets up the watch on dir, replacing the last one (a new reading follows,
// which stands in for what that one had not reported yet).
void start_watch(dir_pairs* pairs, const char* dir)
{
    pairs->watch.reset();
    pairs->awaited.clear();
    ++pairs->watches;
    if (!watch_allowed.load()) return;
    platform::fd_owner fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (fd && ::inotify_add_watch(fd.get(), dir, watched_events) >= 0) {
        pairs->watch = std::move(fd);
        pairs->unwatched_told = false;
        return;
    }
    int err = errno;
    if (!pairs->unwatched_told)
        core::log_msg(core::LOG_NOTE, "cannot watch %s: %s; it is read at each look-up of a partial file",
                      dir, platform::error_text(err).c_str());
    pairs->unwatched_told = true;
}

// Takes the descriptions the watch reported into the index; false when
// the watch can no longer tell everything (its queue overflowed, or the
// directory is gone or moved), and the directory must be read again. The
// queue is read until a read leaves room for another report (it was
// empty then): a read that found reports is not followed by one that
// fails.
bool take_reports(dir_pairs* pairs, const char* dir, const char* name, const inbound_session& s,
                  core::config_record* config)
{
    alignas(inotify_event) char buf[4096];
    static_assert(sizeof buf > 2 * longest_report);
    for (;;) {
        ssize_t got = ::read(pairs->watch.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno == EAGAIN;
        if (got == 0) return false;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += ssize_t(sizeof(inotify_event) + e->len);
            if ((e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) return false;
            if (e->len == 0 || !is_description_name(e->name)) continue;
            pair_paths p = pair_of(dir, e->name);
            // A deletion ends the wait too, should the report have been
            // taken in before the pair was marked as awaited.
            bool ours = pairs->awaited.erase(p.hr) != 0;
            if (!ours && (e->mask & IN_MOVED_TO) != 0 && knows(*pairs, p))
                note_record(pairs, p);
            else if (!ours && (e->mask & description_events) != 0)
                index_entry(pairs, p, e->name, name, s, config);
        }
        if (std::size_t(got) + longest_report <= sizeof buf) return true;
    }
}

// Reads every description of the partial directory into pairs; with
// watch, the watch starts before the first name is read.
bool build_index(dir_pairs* pairs, const char* dir, const char* name, const inbound_session& s,
                 core::config_record* config, bool watch)
{
    pairs->by_name.clear();
    pairs->names_by_addr.clear();
    pairs->known_hr.clear();
    pairs->awaited.clear();
    pairs->confirmed.clear();
    pairs->built_at = 0;
    pairs->watch.reset();
    platform::dir_owner d(::opendir(dir));
    if (!d) {
        core::log_msg(core::LOG_ERROR, "cannot opendir %s: %s", dir, platform::error_text(errno).c_str());
        return false;
    }
    if (watch) start_watch(pairs, dir);
    while (const dirent* e = ::readdir(d.get()))
        if (is_description_name(e->d_name))
            index_entry(pairs, pair_of(dir, e->d_name), e->d_name, name, s, config);
    pairs->built_at = std::max<std::int64_t>(core::current_time(), 1);
    return true;
}

// Whether the pairs were read from the directory lately and are watched
// since: the watch's reports then tell what changed.
bool followed(const dir_pairs& pairs)
{
    std::int64_t now = core::current_time();
    return pairs.watch && pairs.built_at != 0 && now >= pairs.built_at &&
           now - pairs.built_at < rebuild_after;
}

// The pairs of dir, with what the watch reported since taken in; read
// from the directory when not yet read, read too long ago, or not
// watched; nullptr when it cannot be read. index->mutex is held.
dir_pairs* ready_pairs(partial_index* index, const char* dir, const char* name, const inbound_session& s,
                       core::config_record* config)
{
    dir_pairs* pairs = &index->dirs[dir];
    if (followed(*pairs) && take_reports(pairs, dir, name, s, config)) return pairs;
    if (!build_index(pairs, dir, name, s, config, index->watched)) return nullptr;
    return pairs;
}

// Judges the known pairs of the offered name from the from-th on: 1 one
// of them is the partial (in out), 0 stop (its address is busy
// elsewhere), -1 none.
int look_up(dir_pairs* index, const incoming_file& file, const inbound_session& s,
            core::config_record* config, pair_paths* out, std::size_t from = 0)
{
    auto it = index->by_name.find(lower_case(file.netname));
    if (it == index->by_name.end()) return -1;
    std::vector<known_pair>& pairs = it->second;
    for (std::size_t n = from; n < pairs.size();) {
        const known_pair& k = pairs[n];
        std::string shown = printable(k.name.c_str());
        int i = address_index(k.addr, s, config);
        // A pair being made has no files to look at yet.
        if (!k.pending) {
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
                drop_entry(index, &pairs, n);
                continue;
            }
        }
        if (i >= 0 && i >= s.nfa) {
            core::log_msg(core::LOG_WARN, "Skip partial file %s: aka %s busy", shown.c_str(), k.addr.c_str());
            return 0;
        }
        if (i >= 0 && !k.pending) {
            *out = k.paths;
            return 1;
        }
        ++n;
    }
    return -1;
}

// How many pairs of the name the index holds.
std::size_t pairs_named(const dir_pairs& index, const char* netname)
{
    auto it = index.by_name.find(lower_case(netname));
    return it == index.by_name.end() ? 0 : it->second.size();
}

// Looks the offered file up in the pairs of dir (*pairs), as look_up, or
// -2 when the directory cannot be read: first among the pairs the index
// holds, and only when none of them answers, among the descriptions the
// watch reported since. A report only adds a pair behind the ones held,
// so a pair found among them is the one a look-up that took every report
// first would find too: the look-up of a pair held already (a session's
// own, at its final move) leaves the reports in the watch's queue for the
// next look-up they can answer. index->mutex is held.
int find_known(partial_index* index, const char* dir, const incoming_file& file, const inbound_session& s,
               core::config_record* config, dir_pairs** pairs, pair_paths* out)
{
    dir_pairs* held = *pairs = &index->dirs[dir];
    if (followed(*held)) {
        int found = look_up(held, file, s, config, out);
        if (found >= 0) return found;
        std::size_t seen = pairs_named(*held, file.netname);
        if (take_reports(held, dir, file.netname, s, config))
            return look_up(held, file, s, config, out, seen);
    }
    if (!build_index(held, dir, file.netname, s, config, index->watched)) return -2;
    return look_up(held, file, s, config, out);
}

// The pair marked as being made for the address is made or failed: the
// mark goes (a new reading of the directory may have dropped it already).
void settle_pending(dir_pairs* index, const char* netname, const std::string& addr)
{
    auto it = index->by_name.find(lower_case(netname));
    if (it == index->by_name.end()) return;
    std::vector<known_pair>& pairs = it->second;
    for (std::size_t n = 0; n < pairs.size(); ++n)
        if (pairs[n].pending && pairs[n].addr == addr) {
            pairs.erase(pairs.begin() + std::ptrdiff_t(n));
            break;
        }
    if (pairs.empty()) index->by_name.erase(it);
}

void forget_pair(dir_pairs* index, const char* netname, const pair_paths& p)
{
    index->confirmed.erase(p.hr);
    auto it = index->by_name.find(lower_case(netname));
    if (it == index->by_name.end()) return;
    std::vector<known_pair>& pairs = it->second;
    for (std::size_t n = 0; n < pairs.size(); ++n)
        if (pairs[n].paths.hr == p.hr) {
            drop_entry(index, &pairs, n);
            break;
        }
    if (pairs.empty()) index->by_name.erase(it);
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
                    drop_entry(pairs, &list, n);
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

// Whether the session holds one of the addresses of a confirmed pair.
bool held_address(const listed_pair& k, const inbound_session& s, const core::config_record* config)
{
    for (const std::string& addr : k.record.addrs) {
        int i = address_index(addr, s, config);
        if (i >= 0 && i < s.nfa) return true;
    }
    return false;
}

// confirmed_pairs through the index, copied out under its lock: the moves
// that follow change the index.
void list_indexed(const inbound_session& s, const char* dir, core::config_record* config,
                  std::vector<listed_pair>* out)
{
    std::lock_guard<std::mutex> g(s.index->mutex);
    dir_pairs* pairs = ready_pairs(s.index, dir, "", s, config);
    if (pairs == nullptr) return;
    for (const auto& [hr, k] : pairs->confirmed)
        if (held_address(k, s, config)) out->push_back(k);
}

// confirmed_pairs from a reading of the directory.
void list_directory(const inbound_session& s, const char* dir, core::config_record* config,
                    std::vector<listed_pair>* out)
{
    platform::dir_owner d(::opendir(dir));
    if (!d) {
        core::log_msg(core::LOG_ERROR, "cannot opendir %s: %s", dir, platform::error_text(errno).c_str());
        return;
    }
    while (const dirent* e = ::readdir(d.get())) {
        if (!is_description_name(e->d_name)) continue;
        pair_paths p = pair_of(dir, e->d_name);
        description desc;
        if (!read_usable(p, e->d_name, &desc, config) || !desc.record.confirmed) continue;
        listed_pair k = listed_of(p, desc);
        if (held_address(k, s, config)) out->push_back(std::move(k));
    }
}

}  // namespace

listed_pair listed_of(const pair_paths& p, const description& d)
{
    return {p,         d.word[0], parse_u64(d.word[1]), core::parse_int64(d.word[2].c_str(), nullptr),
            d.word[3], d.record};
}

std::vector<listed_pair> confirmed_pairs(const inbound_session& s, core::config_record* config)
{
    std::vector<listed_pair> out;
    const char* dir = partial_dir(s, config);
    if (dir == nullptr || s.fa == nullptr) return out;
    if (s.index != nullptr)
        list_indexed(s, dir, config, &out);
    else
        list_directory(s, dir, config, &out);
    std::sort(out.begin(), out.end(), [](const listed_pair& a, const listed_pair& b) {
        return a.record.confirmed_ns < b.record.confirmed_ns;
    });
    return out;
}

void note_confirmed(const inbound_session& s, const core::config_record* config, const listed_pair& k)
{
    if (s.index == nullptr) return;
    const char* dir = partial_dir(s, config);
    std::lock_guard<std::mutex> g(s.index->mutex);
    auto it = s.index->dirs.find(dir != nullptr ? dir : "");
    if (it != s.index->dirs.end()) it->second.confirmed[k.paths.hr] = k;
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

// Looks the pair of a file up in the session's index (read from the
// directory when first needed, or for this call alone when the session
// keeps none), so that an offer costs the same however many partials lie
// there. Cleans up instead in TMP_CLEANUP mode.
int find_pair(const incoming_file* file, tmp_mode mode, const inbound_session& s, core::config_record* config,
              pair_paths* out, platform::fd_owner* made)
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
    // The look-up and the marking of a pair as being made are one step for
    // the sessions sharing the index: two of them never make two pairs of
    // one offer. The files are made outside the lock, which every other
    // session's offer, clean-up and final move would wait for.
    partial_index own;
    own.watched = false;
    partial_index* index = s.index != nullptr ? s.index : &own;
    const std::string addr = first_address_text(s);
    std::uint64_t watches = 0;  // of the directory when the pair is made
    {
        std::lock_guard<std::mutex> g(index->mutex);
        dir_pairs* pairs = nullptr;
        int found = find_known(index, dir, *file, s, config, &pairs, out);
        if (found == -2) return 0;
        if (found >= 0) return found;
        if (mode != TMP_CREATE) return 0;
        known_pair pending{{}, file->netname, file->size, file->mtime, addr};
        pending.pending = true;
        enter_pair(pairs, std::move(pending), config);
        watches = pairs->watches;
    }
    const int found = create_pair(dir, *file, s, out, made);
    std::lock_guard<std::mutex> g(index->mutex);
    dir_pairs* pairs = &index->dirs[dir];
    settle_pending(pairs, file->netname, addr);
    if (found == 2 && !knows(*pairs, *out)) {
        enter_pair(pairs, {*out, file->netname, file->size, file->mtime, addr}, config);
        // Not taken in by then, nor watched since before it was written:
        // its report is still to come on this watch.
        if (pairs->watch && pairs->watches == watches) pairs->awaited.insert(out->hr);
    }
    return found;
}

std::shared_ptr<partial_index> new_partial_index() { return std::make_shared<partial_index>(); }

void set_partial_watch(bool on) { watch_allowed.store(on); }

std::shared_ptr<partial_index> shared_partial_index()
{
    // Made once and never destroyed: a session may still run while the
    // static destructors do.
    static const std::shared_ptr<partial_index>* const index =
        new std::shared_ptr<partial_index>(new_partial_index());
    return *index;
}

}  // namespace mavex::spool
