// Busy flags: exclusive creation, the list of flags this process holds,
// refreshing, release and the removal of flags their holder left behind.
#include "spool/busy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/nodes.h"
#include "core/sync.h"
#include "core/text.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "spool/outbound_names.h"

namespace mavex::spool {

using core::ftn_addr;

namespace {

// One flag this process holds. A free slot has an empty domain and -1 in
// every number; slots are reused, never released. No descriptor is kept:
// the pid written into the file tells who holds it, so a session naming
// many addresses costs no descriptors.
struct held_flag {
    ftn_addr addr;
    char type = 0;
    std::string path;  // the file created, so release removes exactly it
    dev_t dev = 0;     // and its identity, to know it again by any spelling
    ino_t ino = 0;
    std::vector<std::string> dirs;  // directories of `made_dirs` it lies in, deepest first
    int64_t order = 0;              // its place in held_flags: lower is nearer the front
    bool leaving = false;           // its file is being removed outside bsy_lock
};

// Under bsy_lock. Never destroyed: a session may still add or drop a flag
// while exit() runs the static destructors.
std::deque<held_flag>& held_flags = *new std::deque<held_flag>;
int64_t front_order = 0;  // the order of the slot at the front
// The free slots by their place, so the one nearest the front is reused as
// a walk from the front would find it, and the held ones by address, so a
// release does not walk every flag a crowded server holds. Under bsy_lock,
// never destroyed as held_flags.
std::set<std::pair<int64_t, held_flag*>>& free_slots = *new std::set<std::pair<int64_t, held_flag*>>;
std::unordered_map<uint64_t, std::vector<held_flag*>>& held_by_addr =
    *new std::unordered_map<uint64_t, std::vector<held_flag*>>;
// Written under bsy_lock; read without it first, so that the sessions'
// frequent calls between two refreshes do not queue on the lock.
std::atomic<int64_t> last_touch{0};
// Directories that did not exist until a flag of ours needed them, with the
// number of our held flags inside each. An address with no mail has no
// outbound directory, and a flag must not leave one behind: the last flag
// to leave such a directory removes it again when it is empty.
std::map<std::string, int> made_dirs;  // under bsy_lock
// Flag files are made and removed outside bsy_lock, which guards the lists
// only: held across those calls, it queued every session of a crowded
// server behind every other. The calls on one flag path keep their order
// through that path's stripe; a directory is made or removed only with
// dirs_lock held alone, a flag made or removed in one that exists with it
// shared. Never destroyed, as the lists.
constexpr size_t path_stripes = 64;
std::mutex* const stripes = new std::mutex[path_stripes];
std::shared_mutex& dirs_lock = *new std::shared_mutex;

std::mutex& stripe_of(const std::string& path)
{
    return stripes[std::hash<std::string>{}(path) % path_stripes];
}
// Set by bsy_remove_all, under bsy_lock: a session still ending then (the
// -i session in the main thread) must not take a flag nobody would release.
bool released_at_exit = false;
std::atomic<bsy_clock_fn> clock_fn{nullptr};
std::atomic<bsy_step_fn> step_fn{nullptr};

constexpr int64_t touch_interval = 60;
// A flag found on the way is removed as stale, or a directory removed
// under us is made again, at most this often in a row: each removal means
// a dead holder, and a live one wins the next round; a directory another
// process keeps removing and making is rare enough that three rounds pass.
constexpr int take_attempts = 3;

ftn_addr free_addr()
{
    ftn_addr a;
    a.zone = a.net = a.node = a.point = -1;
    return a;
}

bool slot_free(const held_flag& f) { return f.addr.domain[0] == '\0' && f.addr.zone == -1; }

const char* flag_ext(char type) { return type == BSY_CALLING ? ".csy" : ".bsy"; }

// The flag's path, or "" when the address has no outbound.
std::string flag_path(const ftn_addr* addr, char type, const core::config_record& cfg)
{
    char buf[SPOOL_PATH_SIZE];
    outbound_path(buf, addr, cfg.domains, cfg.aso);
    if (buf[0] == '\0') return {};
    core::append_bounded(buf, flag_ext(type), sizeof buf);
    return buf;
}

// The text of a path before its last separator; false when it has none.
bool parent_of(std::string* path)
{
    const char* sep = core::last_separator(path->c_str());
    if (sep == nullptr || sep == path->c_str()) return false;
    path->resize(size_t(sep - path->c_str()));
    return true;
}

// Counts the flag in every remembered directory it lies in; no system call.
std::vector<std::string> claim_made_dirs(const std::string& path)
{
    std::vector<std::string> claimed;
    std::string dir = path;
    while (parent_of(&dir)) {
        auto it = made_dirs.find(dir);
        if (it != made_dirs.end()) {
            ++it->second;
            claimed.push_back(dir);
        }
    }
    return claimed;
}

// Creates the missing directories of the flag's path, remembering those it
// made, and counts the flag in every remembered directory it lies in.
std::vector<std::string> claim_dirs(const std::string& path)
{
    std::vector<std::string> missing;  // deepest first
    std::string dir = path;
    struct stat st;
    while (parent_of(&dir) && ::stat(dir.c_str(), &st) != 0) missing.push_back(dir);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0) {
            made_dirs.try_emplace(*it, 0);
        } else if (errno != EEXIST) {
            core::log_msg(core::LOG_ERROR, "mkpath('%s'): %s", path.c_str(),
                          platform::error_text(errno).c_str());
            break;
        }
    }
    return claim_made_dirs(path);
}

// The flag leaves its directories, counted only; true when one of them
// holds no flag of ours any more (remove_unheld_dirs takes it away).
bool leave_dirs(std::vector<std::string>* dirs)
{
    bool emptied = false;
    for (const std::string& dir : *dirs) {
        auto it = made_dirs.find(dir);
        if (it != made_dirs.end() && --it->second == 0) emptied = true;
    }
    dirs->clear();
    return emptied;
}

// Removes every directory made for our flags that holds none of them any
// more, deepest first: a thread that emptied a point directory may not have
// come to remove it yet when another empties the directory above it. One
// that now holds mail stays and is forgotten. Under dirs_lock held alone
// and bsy_lock.
void remove_unheld_dirs()
{
    for (auto it = made_dirs.end(); it != made_dirs.begin();) {
        --it;
        if (it->second > 0) continue;
        ::rmdir(it->first.c_str());
        it = made_dirs.erase(it);
    }
}

// The flag leaves its directories; those left without a flag of ours go
// when empty. Under dirs_lock held alone and bsy_lock.
void release_dirs(std::vector<std::string>* dirs)
{
    if (leave_dirs(dirs)) remove_unheld_dirs();
}

// The index key of a flag: its address's numbers and its type; the type
// and ftnaddr_compare decide.
uint64_t addr_key(const ftn_addr& a, char type)
{
    return core::ftnaddr_numbers_key(a) ^ uint64_t(static_cast<unsigned char>(type));
}

held_flag& free_slot()
{
    if (!free_slots.empty()) {
        held_flag* f = free_slots.begin()->second;
        free_slots.erase(free_slots.begin());
        return *f;
    }
    held_flags.emplace_front();
    held_flags.front().order = --front_order;
    return held_flags.front();
}

// Fills a slot taken from free_slot and indexes it.
void hold_slot(held_flag& f, const ftn_addr& addr, char type)
{
    f.addr = addr;
    f.type = type;
    held_by_addr[addr_key(addr, type)].push_back(&f);
}

// The held flag of the type for the address nearest the front, or nullptr.
held_flag* find_held(const ftn_addr* addr, char type)
{
    const auto it = held_by_addr.find(addr_key(*addr, type));
    if (it == held_by_addr.end()) return nullptr;
    held_flag* best = nullptr;
    for (held_flag* f : it->second) {
        if (f->leaving || f->type != type || core::ftnaddr_compare(&f->addr, addr) != 0) continue;
        if (best == nullptr || f->order < best->order) best = f;
    }
    return best;
}

void release_slot(held_flag& f)
{
    const auto it = held_by_addr.find(addr_key(f.addr, f.type));
    if (it != held_by_addr.end()) {
        std::erase(it->second, &f);
        if (it->second.empty()) held_by_addr.erase(it);
    }
    free_slots.emplace(f.order, &f);
    f.addr = free_addr();
    f.type = 0;
    f.path.clear();
    f.dev = 0;
    f.ino = 0;
    f.leaving = false;
}

// The point directory and then, outside the default zone, the zone
// directory; only the BSO layout has such directories of their own.
void remove_empty_dirs(const std::string& path, const ftn_addr& addr, const core::config_record& cfg,
                       bool zone_too)
{
    if (!cfg.deletedirs || cfg.aso) return;
    std::string dir = path;
    if (addr.point != 0) {
        if (!cut_at_last_separator(dir.data())) return;
        dir.resize(std::strlen(dir.c_str()));
        ::rmdir(dir.c_str());
    }
    if (!zone_too) return;
    const core::ftn_domain* d =
        core::domain_target(core::domain_by_name(addr.domain, cfg.domains), cfg.domains);
    if (d == nullptr || d->defzone == addr.zone) return;
    if (!cut_at_last_separator(dir.data())) return;
    dir.resize(std::strlen(dir.c_str()));
    ::rmdir(dir.c_str());
}

// Whether the open flag file names a holder that still runs: another live
// process that may have written it, or this process when it holds that very
// file. Called under bsy_lock.
bool flag_held(int fd)
{
    const long pid = core::pid_file_owner(fd);
    if (pid == 0) return false;
    if (pid != long(::getpid())) return true;
    struct stat st;
    if (::fstat(fd, &st) != 0) return true;
    for (const held_flag& f : held_flags) {
        if (!slot_free(f) && f.dev == st.st_dev && f.ino == st.st_ino) return true;
    }
    return false;  // an earlier process that had our id left it
}

// Removes the flag at path when it is older than kill-old-bsy and no live
// holder keeps it; true when it was removed. Called under bsy_lock.
bool remove_stale(const ftn_addr* addr, const char* path, const core::config_record& cfg)
{
    if (cfg.kill_old_bsy == 0) return false;
    platform::fd_owner fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    // Two mailers may find the same stale flag at once. The lock on the old
    // file lets one of them remove it; the other then finds that the name
    // no longer leads to this file and leaves alone the flag taken meanwhile.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0 || ::stat(path, &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return false;
    if (bsy_system_time() - int64_t(held.st_mtime) <= cfg.kill_old_bsy) return false;
    if (flag_held(fd.get())) {
        // Its age only means that its holder has not touched it lately.
        core::log_msg(core::LOG_DEBUG, "%s is held by a running session, kept", path);
        return false;
    }
    const size_t len = std::strlen(path);
    core::log_msg(core::LOG_WARN, "found old %s file for %s", path + (len > 4 ? len - 4 : 0),
                  core::ftnaddr_text(*addr).c_str());
    return core::unlink_logged(path) == 0;
}

bool parent_exists(const std::string& path)
{
    std::string dir = path;
    struct stat st;
    return !parent_of(&dir) || ::stat(dir.c_str(), &st) == 0;
}

// A point where another process may act between two steps of taking a
// flag; tests set it, production leaves it empty.
void between_steps(const std::string& path)
{
    if (bsy_step_fn fn = step_fn.load(std::memory_order_relaxed)) fn(path.c_str());
}

// Creates the flag file, removing a stale one found in its place; the
// directories it lies in are claimed into *dirs. Called under bsy_lock.
bool take_flag(const ftn_addr* addr, const std::string& path, const core::config_record& cfg,
               std::vector<std::string>* dirs, int* err)
{
    for (int attempt = 0; attempt < take_attempts; ++attempt) {
        *dirs = claim_dirs(path);
        between_steps(path);
        if (core::create_pid_file(path.c_str(), 5)) return true;
        const int create_err = errno;
        between_steps(path);
        // No descriptor to make the flag with: nobody holds the name, and
        // trying again now would meet the same shortage.
        if (create_err == EMFILE || create_err == ENFILE) {
            *err = create_err;
            release_dirs(dirs);
            return false;
        }
        // Another process (deletedirs) may have removed the directory we
        // found or made, seeing it empty, between our look and our creation;
        // then we make it again. It may be back already, made again by that
        // process for a flag of its own: the error of the creation tells.
        const bool dir_gone = create_err == ENOENT || !parent_exists(path);
        release_dirs(dirs);
        if (!dir_gone && !remove_stale(addr, path.c_str(), cfg)) break;
    }
    return false;
}

void release_flag(held_flag& f, const core::config_record* cfg, bool zone_too)
{
    core::unlink_logged(f.path.c_str());
    if (cfg != nullptr) remove_empty_dirs(f.path, f.addr, *cfg, zone_too);
    release_dirs(&f.dirs);
    release_slot(f);
}

// Records a flag made for the address; st is the file's status when known.
// Under bsy_lock.
void hold_flag(const ftn_addr* addr, char type, const std::string& path, std::vector<std::string> dirs,
               const struct stat* st)
{
    held_flag& slot = free_slot();
    hold_slot(slot, *addr, type);
    slot.path = path;
    slot.dirs = std::move(dirs);
    if (st != nullptr) {
        slot.dev = st->st_dev;
        slot.ino = st->st_ino;
    }
}

int refused_at_exit(const std::string& path)
{
    core::log_msg(core::LOG_DEBUG, "%s not taken: the busy flags were released at exit", path.c_str());
    return 0;
}

// The usual case, made without bsy_lock: the flag's directory exists and
// the name is free. 1 taken, 0 refused (the flags were released at exit),
// -1 not made here (nothing made, nothing held): the caller then goes the
// careful way.
int take_in_place(const ftn_addr* addr, char type, const std::string& path)
{
    std::shared_lock<std::shared_mutex> dirs_shared(dirs_lock);
    std::vector<std::string> claimed;
    {
        core::guard g(&core::bsy_lock);
        if (released_at_exit) return refused_at_exit(path);
        claimed = claim_made_dirs(path);
    }
    const bool made = core::create_pid_file(path.c_str(), core::LOG_DEBUG) != 0;
    struct stat st;
    const bool known = made && ::stat(path.c_str(), &st) == 0;
    core::guard g(&core::bsy_lock);
    if (made && !released_at_exit) {
        hold_flag(addr, type, path, std::move(claimed), known ? &st : nullptr);
        return 1;
    }
    // Counted only: the careful way that follows claims them again and
    // removes any it leaves empty.
    leave_dirs(&claimed);
    if (!made) return -1;
    // The exit released every flag while this one was made: nobody would.
    core::unlink_logged(path.c_str());
    return refused_at_exit(path);
}

}  // namespace

void bsy_set_clock(bsy_clock_fn fn) { clock_fn.store(fn); }

void bsy_set_step_hook(bsy_step_fn fn) { step_fn.store(fn); }

int64_t bsy_system_time()
{
    bsy_clock_fn fn = clock_fn.load();
    return fn != nullptr ? fn() : int64_t(core::current_time());
}

void bsy_lock_init()
{
    core::mutex_create(&core::bsy_lock);
    core::guard g(&core::bsy_lock);
    released_at_exit = false;
}

int bsy_add(const ftn_addr* addr, char type, core::config_record* cfg, int* shortage)
{
    if (shortage != nullptr) *shortage = 0;
    const std::string path = flag_path(addr, type, *cfg);
    if (path.empty()) return 0;
    std::lock_guard<std::mutex> same_path(stripe_of(path));
    const int in_place = take_in_place(addr, type, path);
    if (in_place >= 0) return in_place;
    // A directory to make, a flag in the way (stale or not) or a shortage:
    // the rest is done with the directories to ourselves.
    std::unique_lock<std::shared_mutex> dirs_alone(dirs_lock);
    core::guard g(&core::bsy_lock);
    if (released_at_exit) return refused_at_exit(path);
    std::vector<std::string> dirs;
    int err = 0;
    if (!take_flag(addr, path, *cfg, &dirs, &err)) {
        if (shortage != nullptr) *shortage = err;
        return 0;
    }
    struct stat st;
    hold_flag(addr, type, path, std::move(dirs), ::stat(path.c_str(), &st) == 0 ? &st : nullptr);
    return 1;
}

// Only looks: a directory made here for the test would stay behind.
int bsy_test(const ftn_addr* addr, char type, core::config_record* cfg)
{
    const std::string path = flag_path(addr, type, *cfg);
    if (path.empty()) return 0;
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 ? 1 : 0;
}

void bsy_remove(const ftn_addr* addr, char type, core::config_record* cfg)
{
    const std::string path = flag_path(addr, type, *cfg);
    if (path.empty()) return;
    std::lock_guard<std::mutex> same_path(stripe_of(path));
    std::string held_path;
    ftn_addr held_addr;
    bool emptied = false;
    {
        std::shared_lock<std::shared_mutex> dirs_shared(dirs_lock);
        held_flag* f = nullptr;
        {
            core::guard g(&core::bsy_lock);
            f = find_held(addr, type);
            if (f == nullptr) return;
            // Still held while its file goes: a stale-flag check of another
            // thread meanwhile must not take it for a leftover of ours.
            f->leaving = true;
            held_path = f->path;
            held_addr = f->addr;
        }
        core::unlink_logged(held_path.c_str());
        core::guard g(&core::bsy_lock);
        emptied = leave_dirs(&f->dirs);
        release_slot(*f);
    }
    if (!emptied && (!cfg->deletedirs || cfg->aso)) return;
    std::unique_lock<std::shared_mutex> dirs_alone(dirs_lock);
    core::guard g(&core::bsy_lock);
    remove_empty_dirs(held_path, held_addr, *cfg, true);
    remove_unheld_dirs();
}

void bsy_touch(core::config_record*)
{
    if (bsy_system_time() - last_touch.load(std::memory_order_relaxed) <= touch_interval) return;
    core::guard g(&core::bsy_lock);
    const int64_t now = bsy_system_time();
    if (now - last_touch.load(std::memory_order_relaxed) <= touch_interval) return;
    for (const held_flag& f : held_flags) {
        if (slot_free(f) || f.leaving) continue;
        if (core::touch(f.path.c_str(), now) != 0)
            core::log_msg(core::LOG_ERROR, "touch %s: %s", f.path.c_str(),
                          platform::error_text(errno).c_str());
        else
            core::log_msg(core::LOG_DETAIL, "touched %s", f.path.c_str());
    }
    last_touch.store(now, std::memory_order_relaxed);
}

// The lock stays: a session that still ends takes it after this.
void bsy_remove_all(core::config_record* cfg)
{
    core::guard g(&core::bsy_lock);
    // A flag on its way out is its remover's to release.
    for (held_flag& f : held_flags) {
        if (!slot_free(f) && !f.leaving) release_flag(f, cfg, false);
    }
    released_at_exit = true;
    core::log_msg(core::LOG_DETAIL, "bsy_remove_all: done");
}

bool bsy_flag_in_use(const char* path)
{
    platform::fd_owner fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    core::guard g(&core::bsy_lock);
    return flag_held(fd.get());
}

int bsy_remove_stale(const ftn_addr* addr, const char* path, core::config_record* cfg)
{
    // Every scan meets the flags of the sessions running; a flag that is not
    // old yet cannot be stale, and telling so needs no lock (the lock only
    // orders removals, which remove_stale checks again).
    struct stat st;
    if (cfg->kill_old_bsy == 0 ||
        (::stat(path, &st) == 0 && bsy_system_time() - int64_t(st.st_mtime) <= cfg->kill_old_bsy))
        return 0;
    core::guard g(&core::bsy_lock);
    return remove_stale(addr, path, *cfg) ? 1 : 0;
}

}  // namespace mavex::spool
