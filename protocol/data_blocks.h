// data_blocks: file data on the wire, both directions.
//
// send_data_block(s) is the data step of the output: it frames the next
// block of s->out (at most oblksize bytes) into the output buffer, or the
// empty frame that answers an M_GET for a status record; after the last
// block the file moves to s->sent to await the remote's answer. An empty
// file is one data frame of length 0. Returns 0 when the session must end
// (the file could not be read), else 1.
// take_data_block(s, len) takes a received data block of len bytes in
// s->ibuf: it is appended to the partial file of s->in, and a complete file
// is moved to the inbound (or kept for renaming in our ND mode) and
// confirmed with M_GOT. A block past the announced size is refused before
// anything of it is written; a block that cannot be written (a full disk)
// ends the session with the partial cut back to the blocks before it, and
// the file is neither confirmed nor moved. Returns READ_GO_ON or READ_DRAIN.
// finish_received_file(s) closes, moves (or keeps for ND) and confirms the
// complete file of s->in; also for an offer accepted at its size, which no
// data frame completes. Returns READ_GO_ON or READ_DRAIN.
// close_partial(s) ends an interrupted reception: the partial stays for a
// later resume unless it is a packet or empty.
#pragma once

#include "protocol/reader.h"
#include "protocol/session_state.h"

namespace mavex::protocol {

constexpr int DEFAULT_OBLKSIZE = 4096;

int send_data_block(session_state* s);
read_result take_data_block(session_state* s, int len);
read_result finish_received_file(session_state* s);
void close_partial(session_state* s);

}  // namespace mavex::protocol
