// inbound: the final move of a received file into the inbound.
//
// rename_received moves a complete, flushed file from its partial pair
// (spool/partial_pairs.h) to its final name without ever replacing a file
// (1, or 0 when the data stays in the partial): data_fd is the descriptor
// its data was written through (still open; the caller closes it). The
// data is synced through it before it gets its name, its times are set
// through it, and only that file gets the name: when the partial's name no
// longer leads to it, nothing is moved (0, logged), what is there stays and
// the pair's description is given up, so that it is never resumed. The
// after_recv and packet-check hooks may change that name or drop the file,
// and the events run for it afterwards; a file the after_recv hook put at
// the partial's name while it ran (a rewrite as sed -i makes it) is moved
// instead when it is a regular file of ours with one name, in a folder
// where no other user can replace our files. The hook runs once for a
// file: when the move after it fails, the pair records that it ran (see
// spool/confirmed.h). A confirmed file (as.confirmed) is never left for
// what its partial's name leads to: the data held by data_fd is delivered
// as it came, through a new pair. It counts and logs the bytes that moved
// in this session: a file resumed at offset N logs " resumed from offset
// N"; a pair moved in a later session (as.record) logs "received earlier".
// The final names, their candidates and have_file_already are in
// spool/inbound_names.h.
#pragma once

#include "core/config.h"
#include "spool/inbound_names.h"
#include "spool/partial_pairs.h"

namespace mavex::spool {

// How the file to move came.
struct received_as {
    bool confirmed = false;  // its M_GOT went out: never dropped for what its name leads to
    // A pair moved after the session that received it: the pair, its
    // record (the hook ran?) and its sender's address for the log.
    const pair_paths* pair = nullptr;
    const pair_record* record = nullptr;
    const char* from = nullptr;
};

int rename_received(const incoming_file& file, int data_fd, const inbound_session& s,
                    core::config_record* config, const received_as& as = {});

}  // namespace mavex::spool
