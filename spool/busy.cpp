// Busy flags: exclusive creation, the list of flags this process holds,
// refreshing and release.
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
#include <string>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/nodes.h"
#include "core/sync.h"
#include "core/text.h"
#include "spool/outbound_names.h"
#include "spool/owners.h"

namespace mavex::spool {

using core::ftn_addr;

namespace {

// One flag this process holds. A free slot has an empty domain and -1 in
// every number; slots are reused, never released.
struct held_flag {
    ftn_addr addr;
    char type = 0;
    unique_fd fd;      // open read-only with a shared flock; empty when the open failed
    std::string path;  // the file created, so release removes exactly it
};

// Under bsy_lock. Never destroyed: a session may still add or drop a flag
// while exit() runs the static destructors.
std::deque<held_flag>& held_flags = *new std::deque<held_flag>;
int64_t last_touch = 0;            // under bsy_lock
std::atomic<bsy_clock_fn> clock_fn{nullptr};

constexpr int64_t touch_interval = 60;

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
    if (buf[0] == '\0')
        return {};
    core::append_bounded(buf, flag_ext(type), sizeof buf);
    return buf;
}

void make_parent_dirs(const char* path)
{
    if (core::mkpath(path) != 0)
        core::log_msg(1, "mkpath('%s'): %s", path, std::strerror(errno));
}

held_flag& free_slot()
{
    for (held_flag& f : held_flags) {
        if (slot_free(f))
            return f;
    }
    held_flags.emplace_front();
    return held_flags.front();
}

void close_flag(held_flag& f)
{
    const int fd = f.fd.get();
    if (fd >= 0 && f.fd.reset() != 0)
        core::log_msg(2, "Can't close %s (handle %d): %s!", f.path.c_str(), fd,
                      std::strerror(errno));
}

void release_slot(held_flag& f)
{
    f.addr = free_addr();
    f.type = 0;
    f.path.clear();
}

// The point directory and then, outside the default zone, the zone
// directory; only the BSO layout has such directories of their own.
void remove_empty_dirs(const held_flag& f, const core::config_record& cfg, bool zone_too)
{
    if (!cfg.deletedirs || cfg.aso)
        return;
    std::string dir = f.path;
    if (f.addr.point != 0) {
        if (!cut_at_last_separator(dir.data()))
            return;
        dir.resize(std::strlen(dir.c_str()));
        ::rmdir(dir.c_str());
    }
    if (!zone_too)
        return;
    const core::ftn_domain* d = core::domain_target(
        core::domain_by_name(f.addr.domain, cfg.domains), cfg.domains);
    if (d == nullptr || d->defzone == f.addr.zone)
        return;
    if (!cut_at_last_separator(dir.data()))
        return;
    dir.resize(std::strlen(dir.c_str()));
    ::rmdir(dir.c_str());
}

}  // namespace

void bsy_set_clock(bsy_clock_fn fn) { clock_fn.store(fn); }

int64_t bsy_system_time()
{
    bsy_clock_fn fn = clock_fn.load();
    return fn != nullptr ? fn() : int64_t(core::current_time());
}

void bsy_lock_init() { core::mutex_create(&core::bsy_lock); }

void bsy_lock_free() { core::mutex_destroy(&core::bsy_lock); }

int bsy_add(const ftn_addr* addr, char type, core::config_record* cfg)
{
    const std::string path = flag_path(addr, type, *cfg);
    core::guard g(&core::bsy_lock);
    if (path.empty())
        return 0;
    make_parent_dirs(path.c_str());
    if (!core::create_pid_file(path.c_str(), 5))
        return 0;
    held_flag& slot = free_slot();
    slot.addr = *addr;
    slot.type = type;
    slot.path = path;
    slot.fd = unique_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!slot.fd)
        core::log_msg(2, "Can't open %s: %s!", path.c_str(), std::strerror(errno));
    else
        ::flock(slot.fd.get(), LOCK_SH);  // marks the flag live for stale checks
    return 1;
}

int bsy_test(const ftn_addr* addr, char type, core::config_record* cfg)
{
    const std::string path = flag_path(addr, type, *cfg);
    if (path.empty())
        return 0;
    make_parent_dirs(path.c_str());
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 ? 1 : 0;
}

void bsy_remove(const ftn_addr* addr, char type, core::config_record* cfg)
{
    if (flag_path(addr, type, *cfg).empty())
        return;
    core::guard g(&core::bsy_lock);
    for (held_flag& f : held_flags) {
        if (slot_free(f) || f.type != type || core::ftnaddr_compare(&f.addr, addr) != 0)
            continue;
        close_flag(f);
        core::unlink_logged(f.path.c_str());
        remove_empty_dirs(f, *cfg, true);
        release_slot(f);
        return;
    }
}

void bsy_touch(core::config_record*)
{
    core::guard g(&core::bsy_lock);
    const int64_t now = bsy_system_time();
    if (now - last_touch <= touch_interval)
        return;
    for (const held_flag& f : held_flags) {
        if (slot_free(f))
            continue;
        if (core::touch(f.path.c_str(), now) != 0)
            core::log_msg(1, "touch %s: %s", f.path.c_str(), std::strerror(errno));
        else
            core::log_msg(6, "touched %s", f.path.c_str());
    }
    last_touch = now;
}

void bsy_remove_all(core::config_record* cfg)
{
    {
        core::guard g(&core::bsy_lock);
        for (held_flag& f : held_flags) {
            if (slot_free(f))
                continue;
            close_flag(f);
            core::unlink_logged(f.path.c_str());
            if (cfg != nullptr)
                remove_empty_dirs(f, *cfg, false);
            release_slot(f);
        }
        core::log_msg(6, "bsy_remove_all: done");
    }
    bsy_lock_free();
}

bool bsy_flag_in_use(const char* path)
{
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
        return false;  // closing fd drops the lock again
    return errno == EWOULDBLOCK;
}

}  // namespace mavex::spool
