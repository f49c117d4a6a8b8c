// data_blocks: file data on the wire, both directions.
//
// send_data_block(s) is the data step of the output: it frames the next
// block of s->out (at most oblksize bytes) into the output buffer, or the
// empty frame that answers an M_GET for a status record; after the last
// block the file moves to s->sent to await the remote's answer. An empty
// file is one data frame of length 0. Where add_data_frames would grow that
// frame, the step frames the whole batch at once, its data read in one call.
// Returns 0 when the session must end (the file could not be read), else 1.
// add_data_frames(s) grows the data frames of send_data_block, while none
// of them is written, no rate limit is in force and the frame is not the
// first after the file's offer, by further whole frames
// of the same file up to SEND_BATCH bytes, their data read in one call: the
// output step calls it only when no command waits, so the bytes on the wire
// are those of one frame per step, and a command waits behind one batch at
// most. Returns the bytes added (0: none), -1 when the session must end.
// take_data_block(s, len) takes a received data block of len bytes in
// s->ibuf: it is appended to the partial file of s->in, and a complete file
// is moved to the inbound (or kept for renaming while the remote is in ND
// mode) and confirmed with M_GOT. A block past the announced size is
// refused before anything of it is written; a block that cannot be written
// (a full disk) ends the session with the partial cut back to the blocks
// before it, and the file is neither confirmed nor moved. Returns
// READ_GO_ON or READ_DRAIN.
// take_data_blocks(s, blocks, count) takes whole data blocks still in the
// read-ahead buffer, written to the partial of s->in in one go: the reader
// hands over only blocks of an open file with data as it is, that the
// announced size has room for, ending at the one that completes the file;
// a write error is handled as in take_data_block. The iovecs are used up.
// finish_received_file(s) flushes, moves (or, in ND mode, records as
// confirmed and keeps, its stream open), closes and confirms the complete
// file of s->in; also for an offer accepted at its size, which no data
// frame completes. Returns READ_GO_ON or READ_DRAIN.
// save_failed(s, f) follows a failed move or confirmation of the complete
// file f (s->in, or s->in_complete in ND mode): M_ERR, a failed call and
// the session's save error (it is no success); the stream closes and f is
// cleared, so that the session's end does not take the file for one cut
// off. Its data stays in its partial pair: a confirmed one waits for its
// move, any other for its sender's next offer (spool/confirmed.h).
// close_partial(s) ends an interrupted reception: the partial stays for a
// later resume unless it is a packet or empty.
#pragma once

#include <sys/uio.h>

#include "protocol/session/reader.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

constexpr int DEFAULT_OBLKSIZE = 4096;

int send_data_block(session_state* s);
int add_data_frames(session_state* s);
read_result take_data_block(session_state* s, int len);
read_result take_data_blocks(session_state* s, iovec* blocks, int count);
read_result finish_received_file(session_state* s);
void save_failed(session_state* s, transfer_file& f);
void close_partial(session_state* s);

}  // namespace mavex::protocol
