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
// instead when it is a regular file of ours with one name. It counts
// and logs the bytes that moved in this session: a file resumed at offset
// N logs " resumed from offset N". The final names, their candidates and
// have_file_already are in spool/inbound_names.h.
#pragma once

#include "core/config.h"
#include "spool/inbound_names.h"
#include "spool/partial_pairs.h"

namespace mavex::spool {

int rename_received(const incoming_file& file, int data_fd, const inbound_session& s,
                    core::config_record* config);

}  // namespace mavex::spool
