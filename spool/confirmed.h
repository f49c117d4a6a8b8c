// confirmed: a received file between its last byte and the inbound.
//
// A received file is confirmed or it is not. In ND mode its M_GOT goes out
// before its final move: confirm_received first syncs its data (data_fd,
// the descriptor it was written through) and records in its pair's
// description that it is confirmed, by which session (secure or not, its
// inbound, its usable addresses) and when (1, or 0 logged: then no M_GOT
// may go out). Such a pair holds the only copy: no clean-up removes it, no
// offer resumes it, and finish_confirmed_pairs moves it, through the final
// move of spool/inbound.h, into the inbound recorded, judged as that
// session was, without running after_recv again when it ran; it takes the
// pairs of the session's usable addresses, oldest confirmation first, each
// data file opened without following a link or waiting, locked (a pair a
// live session holds is left to it), and the one its description names. It
// returns how many moves failed (those pairs wait). Every other pair is an
// ordinary partial: its sender still has the file and offers it again.
// mark_hooked records in a pair that after_recv ran on its data (the file
// data) and the final path it left; copy_to_new_pair puts the data held by
// a descriptor into a new pair with the record given (and the first address
// given, else the session's). confirmed_record is
// the record of a file confirmed now in the session.
#pragma once

#include <sys/stat.h>

#include "core/config.h"
#include "platform/owners.h"
#include "spool/pair_record.h"
#include "spool/partial_pairs.h"

namespace mavex::spool {

int confirm_received(const incoming_file& file, int data_fd, const inbound_session& s,
                     core::config_record* config);
int finish_confirmed_pairs(const inbound_session& s, core::config_record* config);

pair_record confirmed_record(const inbound_session& s);
int mark_hooked(const pair_paths& p, const struct stat& data, const char* final_path);
bool copy_to_new_pair(int src_fd, const incoming_file& file, const inbound_session& s,
                      core::config_record* config, const pair_record& record, const char* first_addr,
                      pair_paths* out, platform::fd_owner* fd);

}  // namespace mavex::spool
