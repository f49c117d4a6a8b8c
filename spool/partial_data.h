// partial_data: the data file of a partial pair, as an offer takes it.
//
// open_data_file opens a pair's data file for appending, never through a
// link and never waiting, and data_file_ours judges it under its lock:
// another name, another owner or no regular file at its name is never
// written, and the refusal says what becomes of the pair (each logged
// where it is found). owned_as_partials (spool/partial_pairs.h) is the
// owner test of the files beside a data file.
#pragma once

#include <sys/stat.h>

#include "platform/owners.h"

namespace mavex::spool {

// Why a data file could not be used for an offer (each logged where it is
// found).
enum class refusal {
    none,
    offer,  // this offer is refused
    // The pair is given up, and the offer goes on in a new one: its data
    // file's name was dropped, or what stands there cannot be dropped or
    // written, or its description gave it up.
    pair,
    foreign,  // as pair, but its description is not ours: it is left
    held,     // the pair holds the file confirmed: the offer waits
};

// Whether the offer goes on in a new pair after this refusal.
inline bool gives_up(refusal why) { return why == refusal::pair || why == refusal::foreign; }

// Whether the data file (its status st, at dt) may be written as ours; a
// data file made just now (made) is ours whatever owner the file system
// shows.
refusal data_file_ours(const struct stat& st, const char* dt, bool made);
// Opens dt for appending: made now (*made) or as it is; empty with the
// refusal in *why (logged).
platform::fd_owner open_data_file(const char* dt, bool* made, refusal* why);

}  // namespace mavex::spool
