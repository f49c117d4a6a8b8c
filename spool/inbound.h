// inbound: the final move of a received file into the inbound.
//
// rename_received moves a complete, flushed file from its partial pair
// (spool/partial_pairs.h) to its final name without ever replacing a file
// (1, or 0 when the data stays in the partial): the data is synced before
// it gets its name, the after_recv and packet-check hooks may change that
// name or drop the file, and the events run for it afterwards. It counts
// and logs the bytes that moved in this session: a file resumed at offset
// N logs " resumed from offset N". The final names, their candidates and
// have_file_already are in spool/inbound_names.h.
#pragma once

#include "core/config.h"
#include "spool/inbound_names.h"
#include "spool/partial_pairs.h"

namespace mavex::spool {

int rename_received(const incoming_file& file, const inbound_session& s, core::config_record* config);

}  // namespace mavex::spool
