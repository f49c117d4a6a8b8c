// partial_index: the partial pairs of each partial directory, kept in
// memory.
//
// Look-ups and the clean-up go through a partial_index (read from the
// directory at the first look-up, again after a minute, and kept up to date
// with the pairs made and deleted through it, and with the descriptions a
// watch on the directory reports, so that it knows the pairs other
// processes make there too), so their cost does not grow with the files
// there; without one, or without a watch, the directory is read for each
// call.
// shared_partial_index is the one the sessions of the process share, so
// that a session never reads the pairs of the others; new_partial_index
// makes a private one.
// find_pair looks the pair of file up in the session's index (or in one
// read for this call), makes one in TMP_CREATE mode when there is none,
// or removes the session's pairs in TMP_CLEANUP mode (file nullptr): 2
// made, 1 found (paths in out; a pair made has its data file, open and
// locked, in *made), 0 none. forget_known_pair tells the session's index
// that a pair is gone from the disk. confirmed_pairs lists the pairs
// recording a confirmed file that one of the session's usable addresses
// sent, oldest confirmation first; note_confirmed tells the index of one
// this process confirmed. Neither removes a pair.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "spool/partial_pairs.h"

namespace mavex::spool {

std::shared_ptr<partial_index> new_partial_index();
std::shared_ptr<partial_index> shared_partial_index();
// Whether indexes read from now on may watch their directory; tests turn
// it off to stand for a system that gives no watch.
void set_partial_watch(bool on);

int find_pair(const incoming_file* file, tmp_mode mode, const inbound_session& s, core::config_record* config,
              pair_paths* out, platform::fd_owner* made = nullptr);
// A pair as its description reads.
struct listed_pair {
    pair_paths paths;
    std::string name;  // as the description holds it (escaped)
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::string addr;  // the first address of the session that made it
    pair_record record;
};

// The pair at p as its description d reads.
listed_pair listed_of(const pair_paths& p, const description& d);

std::vector<listed_pair> confirmed_pairs(const inbound_session& s, core::config_record* config);
void note_confirmed(const inbound_session& s, const core::config_record* config, const listed_pair& k);
void forget_known_pair(const inbound_session& s, const core::config_record* config, const char* netname,
                       const pair_paths& p);

}  // namespace mavex::spool
