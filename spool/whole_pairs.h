// whole_pairs: received files whose data is whole in their partial pair
// but that have no final name, because their final move failed (a full
// disk, an inbound that cannot be written). In ND mode such a file was
// confirmed before the move, and the remote deleted its copy: the pair is
// the only one left, and no clean-up removes it (remove_idle_pair).
//
// finish_whole_pairs gives each pair of the session's usable addresses
// whose data file holds the whole file its final name, through the final
// move of a received file (spool/inbound.h: hooks, packet check, events,
// the "rcvd:" line), at the end of a good session before its clean-up. The
// data file is taken only as the partial code takes it: not through a
// link, never waiting, a regular file with one name and our owner, under
// the pair's lock (a pair a live session writes is left to it); anything
// else at its name is left as it is. A move that fails again leaves the
// pair, and the log says where its data is. The session's counters are
// left alone: the file came in an earlier session.
#pragma once

#include "core/config.h"
#include "spool/partial_pairs.h"

namespace mavex::spool {

void finish_whole_pairs(const inbound_session& s, core::config_record* config);

}  // namespace mavex::spool
