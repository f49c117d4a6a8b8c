// link_codec: what the session's link bytes pass through, both ways.
//
// Every byte a session writes passes `encode` once, when its frames enter
// the output buffer, and every byte it reads passes `decode` once, as it
// arrives and before frames are cut from it, so that bytes read ahead of a
// switch of codec are taken by the codec in force when they arrived. Both
// work in place, in stream order, and keep the length (a stream cipher
// does). A session holds the codec in force as a link_coder
// (`session_state::link`): a row and the state that row made for it with
// `start` (a row that keeps none has no `start`, and its functions get
// nullptr). The session starts in "plain" and may switch between two reads
// by putting another link_coder in place; link_start is what a row starts
// from. link_codecs is the table of rows, one file per implementation:
// "plain" leaves the bytes as they are, "crypt" (link_crypt.h) enciphers
// them; a switch to it deciphers the bytes read ahead of the frame that
// made the switch. find_link_codec gives the row of a name, or nullptr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mavex::protocol {

// What a row keeps for one session; each row that keeps something derives
// its own in its file.
struct link_state {
    virtual ~link_state() = default;
};

// What a row starts from when a session switches to it.
struct link_start {
    const char* password = "-";  // the password the keys come from
    bool calling = false;        // we called the remote
    int64_t clear_out = 0;       // bytes queued before the switch: they leave as they are
};

struct link_codec {
    const char* name;
    std::unique_ptr<link_state> (*start)(const link_start& from);
    void (*encode)(link_state* state, char* bytes, size_t n);
    void (*decode)(link_state* state, char* bytes, size_t n);
};

extern const link_codec plain_link_codec;  // link_plain.cpp

const link_codec* find_link_codec(const char* name);

// The link codec in force on a session: its row and that row's state.
struct link_coder {
    const link_codec* row = &plain_link_codec;
    std::unique_ptr<link_state> state;

    link_coder() = default;
    explicit link_coder(const link_codec* r, const link_start& from = {})
        : row(r), state(r->start ? r->start(from) : nullptr)
    {
    }
    void encode(char* bytes, size_t n) { row->encode(state.get(), bytes, n); }
    void decode(char* bytes, size_t n) { row->decode(state.get(), bytes, n); }
};

}  // namespace mavex::protocol
