// data_codec: how the data of one file is packed on the wire.
//
// One row per method (compress_method, as a file offer names it); the
// method of a file is chosen per file (s->z_send, s->z_recv) and its row
// found with find_data_codec, or by the offer's option word with
// find_data_codec_named; nullptr when this build has none: such a file is
// neither sent nor taken in that form. start_send readies the session for
// a file sent at the given level, start_recv for a file received; both
// return 0, or a negative code when the codec cannot start.
// A row that packs the data (all but "none", whose data data_blocks frames
// as it is) also has:
//   next_payload(s, dst, room, file_end): writes the payload of the next
//     data frame of s->out into dst (at most room bytes) and returns its
//     length, or -1 when the session must end (read or codec error,
//     logged); *file_end is set with the frame that ends the file's data
//     (the codec has ended its stream and set s->z_send back to COMP_NONE).
//   take_payload(s, src, len): takes the payload of one received data frame
//     of s->in (written to its partial, s->in.pos counts the bytes written);
//     READ_DRAIN on an error (logged). When s->in is then whole the codec's
//     stream is already ended; the caller finishes the file.
// is_data_method_word(word) tells whether an offer's option word names a
// way of packing file data (known to binkp, built here or not).
// restart_send_coding(s) drops the coding of the file being sent (a
// running compressor purged, s->z_send none, counters zero), as when the
// file is asked for again, confirmed or skipped in flight; end_recv_coding
// ends the received file's stream the same way. end_data_codecs runs both
// at the session end.
// data_codecs is the table of rows, one file per implementation.
#pragma once

#include "protocol/session/reader.h"
#include "protocol/session/session_state.h"

namespace mavex::protocol {

struct data_codec {
    int method;        // compress_method
    const char* name;  // its option word in M_FILE
    int (*start_send)(session_state* s, int level);
    int (*start_recv)(session_state* s);
    int (*next_payload)(session_state* s, char* dst, int room, bool* file_end);
    read_result (*take_payload)(session_state* s, const char* src, int len);
};

extern const data_codec none_data_codec;  // data_none.cpp
extern const data_codec gz_data_codec;    // data_gz.cpp

const data_codec* find_data_codec(int method);
const data_codec* find_data_codec_named(const char* word);
bool is_data_method_word(const char* word);
void restart_send_coding(session_state* s);
void end_recv_coding(session_state* s);
void end_data_codecs(session_state* s);

}  // namespace mavex::protocol
