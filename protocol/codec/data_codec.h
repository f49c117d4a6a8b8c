// data_codec: how the data of one file is packed on the wire.
//
// One row per method (compress_method, as a file offer names it), found
// with find_data_codec, or by the offer's option word with
// find_data_codec_named; nullptr when this build has none: such a file is
// neither sent nor taken in that form. The session holds one data_coding
// each way (s->send_coding, s->recv_coding): the row in force for the file
// and the state that row made for it; "none", whose data data_blocks frames
// as it is, makes none. A row that packs the data (all but "none") has:
//   start_send(level, state): makes the state of a file sent at `level`;
//     0, or a negative code when the codec cannot start.
//   start_recv(): makes the state of a file received (a codec that cannot
//     start says so at the first frame).
//   next_payload(s, state, dst, room, file_end): writes the payload of the
//     next data frame of s->out into dst (at most room bytes) and returns
//     its length, or -1 when the session must end (read or codec error,
//     logged); *file_end is set with the frame that ends the file's data
//     (the codec has ended its stream; the caller drops the coding).
//   take_payload(s, state, src, len): takes the payload of one received
//     data frame of s->in (written to its partial, s->in.pos counts the
//     bytes written); READ_DRAIN on an error (logged). When s->in is then
//     whole the codec's stream is already ended; the caller finishes the
//     file.
// These take the session's codecs only: start_send_coding(codecs, method,
// level) starts the coding of s->out: 0, or the row's code (-1 without a
// row) with the coding "none"; start_recv_coding(codecs, row) starts that
// of s->in. restart_send_coding(codecs) drops the coding of s->out (a
// running stream purged), as when the file is asked for again, confirmed
// or skipped in flight, or all framed; end_recv_coding drops that of s->in
// (a running stream ended quietly); end_data_codecs runs both at the
// session end.
// is_data_method_word(word) tells whether an offer's option word names a
// way of packing file data (known to binkp, built here or not).
// data_codecs is the table of rows, one file per implementation.
#pragma once

#include <memory>

namespace mavex::protocol {

struct session_state;
struct session_codec;
enum read_result : int;  // protocol/session/reader.h

// What a row keeps for one file, one way; each row that packs derives its
// own in its file.
struct data_state {
    virtual ~data_state() = default;
};

struct data_codec {
    int method;        // compress_method
    const char* name;  // its option word in M_FILE
    int (*start_send)(int level, std::unique_ptr<data_state>* state);
    std::unique_ptr<data_state> (*start_recv)();
    int (*next_payload)(session_state* s, data_state* state, char* dst, int room, bool* file_end);
    read_result (*take_payload)(session_state* s, data_state* state, const char* src, int len);
};

extern const data_codec none_data_codec;  // data_none.cpp
extern const data_codec gz_data_codec;    // data_gz.cpp

// The coding of one file, one way: its row and that row's state.
struct data_coding {
    const data_codec* row = &none_data_codec;
    std::unique_ptr<data_state> state;

    int method() const { return row->method; }
    bool packs() const { return row != &none_data_codec; }
};

const data_codec* find_data_codec(int method);
const data_codec* find_data_codec_named(const char* word);
bool is_data_method_word(const char* word);
int start_send_coding(session_codec* codecs, int method, int level);
void start_recv_coding(session_codec* codecs, const data_codec* row);
void restart_send_coding(session_codec* codecs);
void end_recv_coding(session_codec* codecs);
void end_data_codecs(session_codec* codecs);

}  // namespace mavex::protocol
