// link_codec: what the session's link bytes pass through, both ways.
//
// Every byte a session writes passes `encode` once, when its frames enter
// the output buffer, and every byte it reads passes `decode` once, as it
// arrives and before frames are cut from it, so that bytes read ahead of a
// switch of codec are taken by the codec in force when they arrived. Both
// work in place, in stream order, and keep the length (a stream cipher
// does). A session picks its row at its start (`session_state::link`) and
// may switch rows between two reads. link_codecs is the table of rows, one
// file per implementation: "plain" leaves the bytes as they are, "crypt"
// (link_crypt.h) enciphers them; a switch to it deciphers the bytes read
// ahead of the frame that made the switch. find_link_codec gives the row of a name, or nullptr.
#pragma once

#include <cstddef>

namespace mavex::protocol {

struct session_state;

struct link_codec {
    const char* name;
    void (*encode)(session_state* s, char* bytes, size_t n);
    void (*decode)(session_state* s, char* bytes, size_t n);
};

extern const link_codec plain_link_codec;  // link_plain.cpp

const link_codec* find_link_codec(const char* name);

}  // namespace mavex::protocol
