// binlog: the binary session log and the history files for statistics
// tools.
//
// write_binlogs(failed, s, config) appends one 28-byte record for the
// session to `binlog` (when set), and one 116-byte history record to
// `fdouthist` (a session we called) or `fdinhist` (a session we answered)
// when that is set and the remote presented addresses. All numbers are
// little-endian; a number wider than its field keeps its low bits. Each
// file is opened and closed for every record, under blog_lock, so records
// of parallel sessions never interleave and other programs may rotate the
// files between sessions. A file that cannot be opened is logged; the
// session is not otherwise affected.
// binlog_record / history_record build the records (for tests and tools).
#pragma once

#include <array>
#include <cstdint>

#include "core/config.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

constexpr std::size_t BINLOG_RECORD_SIZE = 28;
constexpr std::size_t HISTORY_RECORD_SIZE = 116;

// Kinds of the binary log record.
enum binlog_kind : int {
    BINLOG_NO_ADDRESS = 0,  // answered, the remote presented no address
    BINLOG_CALLED = 1,
    BINLOG_ANSWERED = 2,
    BINLOG_FAILED = 3,
};

std::array<unsigned char, BINLOG_RECORD_SIZE> binlog_record(bool failed, const session_state* s, int64_t now,
                                                            long tzoff);
std::array<unsigned char, HISTORY_RECORD_SIZE> history_record(const session_state* s, int64_t now,
                                                              long tzoff);

void write_binlogs(bool failed, const session_state* s, const core::config_record* config);

}  // namespace mavex::protocol
