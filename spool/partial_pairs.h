// partial_pairs: the partial files of received files.
//
// A file being received lives in a partial pair in the partial directory
// (temp-inbound, else the session's inbound): data S.dt and a one-line
// description S.hr ("<netname> <size> <time> <addr>\n"), S being eight hex
// digits. find_tmp_name looks a pair up (TMP_FIND), also makes a new one
// (TMP_CREATE: 2 = made, 1 = found, 0 = none) or removes the remote's pairs
// (TMP_CLEANUP, always 0). open_partial opens the data file for appending
// under an exclusive advisory lock, after the size and free-space checks,
// and hands back the owner of its stream (empty when it cannot be used,
// logged); closing the stream releases the lock. A data file with a second
// name, a symbolic link, FIFO or the like in its place, or another owner
// than the file system gives our files there, is never used (nor waited
// on): its name is dropped and the pair given up. What cannot be dropped
// or written (a directory at the data file's name, another user's file)
// is left and gives the pair up too. open_partial then makes another pair
// at once, a bounded number of times; a new pair's data file is made and
// locked before its description, and handed on open, so none can be put in
// its place. A pair found is taken only as its description, read again
// under the lock, allows (spool/pair_record.h): a description not ours, or
// one naming another data file, gives it up; data the after_recv hook
// changed goes, and the file is received anew; a confirmed file waiting
// for its move refuses the offer for now (*held).
// find_partial is the same for an offer that may only be answered: it
// never makes a pair (1 with the stream of an existing one in *stream, 0
// when there is none, or it was given up, and the free space would take
// the file, -1 when it cannot be received now, -2 when its pair holds it
// confirmed).
// Look-ups and the clean-up go through the session's partial index
// (spool/partial_index.h), or read the directory for each call without one.
// trim_partial follows a failed write to that stream: it drops what the
// stream still buffers and cuts the data file back to the length the
// caller accounted for (0, or -1 logged). drop_partial deletes the pair (1,
// or 0 when there is none); clean_partials removes the pairs of the
// session's addresses, but never one holding a confirmed file, which only
// its final move takes away (spool/confirmed.h). partial_is_old applies the
// kill-old-partial-files age to a description (1: old, logged). The move
// of a complete file to its final name is spool/inbound.h's.
// The pair helpers after these calls serve the index and the final move.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/config.h"
#include "core/ftnaddr.h"
#include "platform/owners.h"
#include "spool/pair_record.h"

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

// Steps of the final move that belong to other layers; each may be nullptr.
// secure tells whether the session that received the file protected what
// it received: a file moved in a later session is judged as it was.
struct receive_hooks {
    void* arg = nullptr;
    // The after_recv script hook, for the file (as announced) at
    // partial_path: may rewrite final_path (size bytes); nonzero means the
    // file is dropped (data and description deleted).
    int (*after_recv)(void* arg, const incoming_file& file, const char* partial_path, char* final_path,
                      std::size_t size) = nullptr;
    // The packet header check of a "*.pkt" (net name, its received data
    // open for reading, or -1, and its path for the log): may change the
    // extension of final_path.
    void (*check_packet)(void* arg, bool secure, const char* netname, int data_fd, const char* data_path,
                         char* final_path, std::size_t size) = nullptr;
    // The flag and exec events (and SRIF answers) for a received file.
    void (*run_events)(void* arg, bool secure, const char* final_path) = nullptr;
};

// What the spool needs of the receiving session. The counters are updated
// by rename_received when not nullptr.
struct inbound_session {
    const core::ftn_addr* fa = nullptr;  // nallfa addresses, the first nfa usable
    int nfa = 0;
    int nallfa = 0;
    int skip_all = 0;
    int secure = 0;  // the session protects what it receives (minfree applies)
    const char* inbound = nullptr;
    int* freq_count = nullptr;
    int* files_rcvd = nullptr;
    std::int64_t* bytes_rcvd = nullptr;
    partial_index* index = nullptr;  // the session's, or nullptr
    receive_hooks hooks;
};

int find_tmp_name(char* buf, std::size_t size, const incoming_file* file, tmp_mode mode,
                  const inbound_session& s, core::config_record* config);
platform::file_owner open_partial(const incoming_file& file, const inbound_session& s,
                                  core::config_record* config, bool* held = nullptr);
int find_partial(const incoming_file& file, const inbound_session& s, core::config_record* config,
                 platform::file_owner* stream);
int trim_partial(std::FILE* stream, std::uint64_t length);
int drop_partial(const incoming_file& file, const inbound_session& s, core::config_record* config);
void clean_partials(const inbound_session& s, core::config_record* config);
int partial_is_old(const char* hr_path, const char* name, std::uint64_t size, core::config_record* config);

// The free space the checks ask for, in KiB; tests may replace it (nullptr
// restores getfree).
using free_space_fn = std::uint32_t (*)(const char* path);
void set_free_space_fn(free_space_fn fn);

// The source of new stems ("%08lx"); tests may replace it (nullptr
// restores seeded_random).
using stem_source_fn = std::uint32_t (*)();
void set_stem_source(stem_source_fn fn);

// The pair helpers.
// The partial directory of the session: temp-inbound, else its inbound.
const char* partial_dir(const inbound_session& s, const core::config_record* config);
// The remote's text with control characters as "\x%02x", for log lines.
std::string printable(const char* text);
// Eight hexadecimal digits and ".hr" in any case.
bool is_description_name(const char* name);
pair_paths pair_of(const char* dir, const char* hr_name);
bool path_exists(const std::string& path);
// The decimal digits at the start of text; UINT64_MAX past its range.
std::uint64_t parse_u64(const std::string& text);
void unlink_pair(const pair_paths& p);
// Whether the name (never followed) leads to the regular file id was
// taken of.
bool leads_to(const char* path, const struct stat& id);
// Deletes a pair unless a live session holds the lock on its data file
// (the lock is held here while deleting) or its description, read again,
// is not ours or records a confirmed file (logged). false when the pair
// was left.
bool remove_idle_pair(const pair_paths& p);
// Index of the address among the remote's, -1 when it is none of them,
// -2 when the text is no address.
int address_index(const std::string& text, const inbound_session& s, const core::config_record* config);
// Reads a description for the look-up or the clean-up; one that cannot be
// read, is empty or has fewer than four words is dealt with here (logged,
// removed when old) and gives false.
bool read_usable(const pair_paths& p, const char* entry, description* d, core::config_record* config);
// The clean-up's judgement of one description read from the directory.
void clean_up_entry(const pair_paths& p, const char* entry, const inbound_session& s,
                    core::config_record* config);
// The session's first address as descriptions hold it ("0:0/0.0@unknown"
// when it has none).
std::string first_address_text(const inbound_session& s);
// A new pair for the file in dir under a freshly drawn stem, its empty
// data file made (and locked) first: 2 with its paths in out and, when
// data_fd is given, the data file open for appending in it; 0 when none
// could be made (logged).
int create_pair(const char* dir, const incoming_file& file, const inbound_session& s, pair_paths* out,
                platform::fd_owner* data_fd = nullptr);
// Whether uid owns files beside the data file dt as our partials there are
// owned (our own user, or the one owner the file system gives our files
// there, probed with a file made beside dt under the pair's lock); false
// too when that cannot be told (logged).
bool owned_as_partials(uid_t uid, const char* dt);

}  // namespace mavex::spool
