// inbound: partial files of received files and their final names.
//
// A file being received lives in a partial pair in the partial directory
// (temp-inbound, else the session's inbound): data S.dt and a one-line
// description S.hr ("<netname> <size> <time> <addr>\n"), S being eight hex
// digits. find_tmp_name looks a pair up (TMP_FIND), also makes a new one
// (TMP_CREATE: 2 = made, 1 = found, 0 = none) or removes the remote's pairs
// (TMP_CLEANUP, always 0). open_partial opens the data file for appending
// under an exclusive advisory lock, after the size and free-space checks;
// the caller owns the stream and its fclose releases the lock. find_partial
// is the same for an offer that may only be answered: it never makes a
// pair (1 with the stream of an existing one, 0 when there is none and the
// free space would take the file, -1 when it cannot be received now).
// Look-ups and the clean-up go through a partial_index (read from the
// directory at the first look-up, again after a minute, and kept up to date
// with the pairs made and deleted through it), so their cost does not grow
// with the files there; without one the directory is read for each call.
// shared_partial_index is the one the sessions of the process share, so
// that a session never reads the pairs of the others; new_partial_index
// makes a private one.
// rename_received counts and logs the bytes that moved in this session:
// a file resumed at offset N logs " resumed from offset N". trim_partial
// follows a failed write to that stream: it drops what the stream still
// buffers and cuts the data file back to the length the caller accounted
// for (0, or -1 logged). drop_partial deletes the pair (1, or 0 when there
// is none). rename_received moves a complete, flushed file to its final
// name without ever replacing a file (1, or 0 when the data stays in the
// partial). The final names, their candidates and have_file_already are in
// spool/inbound_names.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/config.h"
#include "core/ftnaddr.h"
#include "spool/inbound_names.h"

namespace mavex::spool {

enum tmp_mode : int {
    TMP_FIND = 0,     // look the pair of a file up; never make one
    TMP_CREATE = 1,   // look it up, make a new pair when there is none
    TMP_CLEANUP = 2,  // remove the partials of the session's addresses
};

// The file being received, as the remote announced it.
struct incoming_file {
    const char* netname = nullptr;  // escaped, as on the wire
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t start = 0;    // program clock when the offer arrived
    std::uint64_t offset = 0;  // where this session's data began (a resumed file)
};

struct partial_index;
std::shared_ptr<partial_index> new_partial_index();
std::shared_ptr<partial_index> shared_partial_index();

// Steps of the final move that belong to other layers; each may be nullptr.
struct receive_hooks {
    void* arg = nullptr;
    // The after_recv script hook: may rewrite final_path (size bytes);
    // nonzero means the file is dropped (data and description deleted).
    int (*after_recv)(void* arg, const char* partial_path, char* final_path, std::size_t size) = nullptr;
    // The packet header check of a "*.pkt" (net name, its received data):
    // may change the extension of final_path.
    void (*check_packet)(void* arg, const char* netname, const char* data_path, char* final_path,
                         std::size_t size) = nullptr;
    // The flag and exec events (and SRIF answers) for a received file.
    void (*run_events)(void* arg, const char* final_path) = nullptr;
};

// What the spool needs of the receiving session. The counters are updated
// by rename_received when not nullptr.
struct inbound_session {
    const core::ftn_addr* fa = nullptr;  // nallfa addresses, the first nfa usable
    int nfa = 0;
    int nallfa = 0;
    int skip_all = 0;
    int secure = 0;  // the session is SECURE
    const char* inbound = nullptr;
    int* freq_count = nullptr;
    int* files_rcvd = nullptr;
    std::int64_t* bytes_rcvd = nullptr;
    partial_index* index = nullptr;  // the session's, or nullptr
    receive_hooks hooks;
};

int find_tmp_name(char* buf, std::size_t size, const incoming_file* file, tmp_mode mode,
                  const inbound_session& s, core::config_record* config);
std::FILE* open_partial(const incoming_file& file, const inbound_session& s, core::config_record* config);
int find_partial(const incoming_file& file, const inbound_session& s, core::config_record* config,
                 std::FILE** stream);
int trim_partial(std::FILE* stream, std::uint64_t length);
int drop_partial(const incoming_file& file, const inbound_session& s, core::config_record* config);
void clean_partials(const inbound_session& s, core::config_record* config);
int partial_is_old(const char* hr_path, const char* name, std::uint64_t size, core::config_record* config);
void unlink_partial_pair(const char* path);
int rename_received(const incoming_file& file, const inbound_session& s, core::config_record* config);

// The free space the checks ask for, in KiB; tests may replace it (nullptr
// restores getfree).
using free_space_fn = std::uint32_t (*)(const char* path);
void set_free_space_fn(free_space_fn fn);

// The source of new stems ("%08lx"); tests may replace it (nullptr
// restores seeded_random).
using stem_source_fn = std::uint32_t (*)();
void set_stem_source(stem_source_fn fn);

}  // namespace mavex::spool
