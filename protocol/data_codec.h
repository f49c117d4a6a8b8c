// data_codec: how the data of one file is packed on the wire.
//
// One row per method (compress_method, as a file offer names it); the
// method of a file is chosen per file (s->z_send, s->z_recv) and its row
// found with find_data_codec, nullptr when this build has none: such a
// file is neither sent nor taken in that form. start_send readies the
// session for a file sent at the given level, start_recv for a file
// received; both return 0, or a negative code when the codec cannot start.
// data_codecs is the table of rows, one file per implementation; today its
// one row is "none" (COMP_NONE: the data as it is).
#pragma once

#include "protocol/session_state.h"

namespace mavex::protocol {

struct data_codec {
    int method;  // compress_method
    const char* name;
    int (*start_send)(session_state* s, int level);
    int (*start_recv)(session_state* s);
};

extern const data_codec none_data_codec;  // data_none.cpp

const data_codec* find_data_codec(int method);

}  // namespace mavex::protocol
