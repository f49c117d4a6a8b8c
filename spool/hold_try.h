// hold_try: the poll, hold (".hld") and try (".try") files of a node.
//
// create_poll makes an empty flow list of the flavour ('d' -> ".dlo"; any
// letter outside "icdfhICDFH" -> ".flo"); 1 when the poll exists afterwards.
// hold_node writes "<until>" (decimal, no line end) to ".hld" and sets the
// node's hold time; read_hold_file takes it back during a scan, deleting a
// missing, garbled or expired one but never one it merely cannot read.
// The try file is binary: good sessions (2 bytes LE), failed calls since the
// last good session or hold (2 bytes LE), the low 8 bits of the text's
// length, then the text without terminator; counters wrap at 65536.
// record_failed_call runs the on_error hook, counts the failure and holds
// the node after `try` failures; record_good_session counts a good session
// (or removes the file with remove-try-files). Every operation does nothing
// for an address without an outbound; no caller fails because of them.
#pragma once

#include <cstdint>

#include "core/config.h"
#include "core/ftnaddr.h"

namespace mavex::spool {

enum fail_reason : int {
    BAD_CALL = 1,
    BAD_MERR = 2,
    BAD_MBSY = 3,
    BAD_IO = 4,
    BAD_TIMEOUT = 5,
    BAD_AKA = 6,
    BAD_AUTH = 7,
};

int create_poll(const core::ftn_addr* addr, char flavour, core::config_record* cfg);

void hold_node(const core::ftn_addr* addr, int64_t until, core::config_record* cfg);
void read_hold_file(const core::ftn_addr* addr, const char* path, core::config_record* cfg);

void write_try_file(const core::ftn_addr* addr, uint16_t good, uint16_t failed, const char* text, int aso,
                    const core::domain_list& domains);
void read_try_file(const core::ftn_addr* addr, uint16_t* good, uint16_t* failed, core::config_record* cfg);
void record_failed_call(const core::ftn_addr* addr, const char* text, fail_reason reason,
                        core::config_record* cfg);
void record_good_session(const core::ftn_addr* addr, const char* text, core::config_record* cfg);
void remove_try_file(const core::ftn_addr* addr, core::config_record* cfg);

// The script layer's on_error hook, kept in its row of core's hook table
// (perl/ sits above the spool); nullptr: no hook.
using on_error_fn = int (*)(core::config_record* cfg, const core::ftn_addr* addr, const char* text,
                            int reason);
void set_on_error_hook(on_error_fn fn);

// The program's clock for hold times; tests may replace it (nullptr
// restores current_time).
using spool_clock_fn = int64_t (*)();
void hold_set_clock(spool_clock_fn fn);
int64_t hold_clock_now();

}  // namespace mavex::spool
