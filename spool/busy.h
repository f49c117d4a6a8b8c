// busy: the busy flags ".bsy" (a session runs) and ".csy" (a call runs).
//
// bsy_add takes a flag: creates the file exclusively with "<pid>\n" and
// remembers it (no descriptor stays open); a flag found in its place that
// is older than kill-old-bsy and whose holder is gone is removed first.
// 1 when taken, 0 when it exists or cannot be made; *shortage (when given)
// is then EMFILE or ENFILE when the process or system ran out of
// descriptors, else 0. Directories of the
// flag's path that did not exist are made for it and removed again, when
// empty, as the last of our flags in them is released. bsy_test is 1 when
// no flag of the type exists for the address, 0 when one exists or the
// address has no outbound; it creates nothing. bsy_remove releases a flag
// this process holds (nothing otherwise); with deletedirs it also removes
// the point and zone directories that became empty. bsy_touch refreshes the
// times of every held flag when more than 60 seconds passed since the last
// refresh. bsy_remove_all releases every held flag at exit; bsy_lock lives
// on for a session still ending, whose later bsy_remove finds nothing and
// whose later bsy_add is refused (0). bsy_lock_init creates the lock, never
// destroyed here, and lets flags be taken again (a test's next start).
// bsy_flag_in_use tells whether a live holder keeps a flag file: the
// process its pid names still runs and started before the file's last
// change (this process: only for a flag it holds). bsy_remove_stale removes
// a flag older than kill-old-bsy that no live holder keeps (logged "found
// old %s file for %s"), 1 when it did.
// Flag files are made and removed outside bsy_lock, which guards the lists
// only (see busy.cpp). Lock order: a path's stripe, dirs_lock, bsy_lock,
// log_lock.
#pragma once

#include <cstdint>

#include "core/config.h"
#include "core/ftnaddr.h"

namespace mavex::spool {

// busy_type values
constexpr char BSY_NONE = 0;
constexpr char BSY_SESSION = 'b';  // ".bsy"
constexpr char BSY_CALLING = 'c';  // ".csy"

void bsy_lock_init();

int bsy_add(const core::ftn_addr* addr, char type, core::config_record* cfg, int* shortage = nullptr);
int bsy_test(const core::ftn_addr* addr, char type, core::config_record* cfg);
void bsy_remove(const core::ftn_addr* addr, char type, core::config_record* cfg);
void bsy_touch(core::config_record* cfg);
void bsy_remove_all(core::config_record* cfg);

bool bsy_flag_in_use(const char* path);
int bsy_remove_stale(const core::ftn_addr* addr, const char* path, core::config_record* cfg);

// The system time the flags are aged and touched by; tests may replace it
// (nullptr restores the system clock).
using bsy_clock_fn = int64_t (*)();
void bsy_set_clock(bsy_clock_fn fn);
int64_t bsy_system_time();

// Called with the flag's path just before a flag file is created on the
// careful way (a directory to make, a flag in the way) and just after that
// creation failed, under bsy_lock: a test acts there as another process
// would (nullptr, the default, calls nothing).
using bsy_step_fn = void (*)(const char* path);
void bsy_set_step_hook(bsy_step_fn fn);

}  // namespace mavex::spool
