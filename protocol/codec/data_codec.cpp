// The table of data codecs.
#include "protocol/codec/data_codec.h"

#include <cstring>

#include "core/log.h"
#include "protocol/codec/compress.h"

namespace mavex::protocol {

namespace {

const data_codec* const data_codecs[] = {
    &none_data_codec,
    &gz_data_codec,
};

// The option words binkp gives to packed file data.
const char* const data_method_words[] = {"GZ", "BZ2"};

}  // namespace

const data_codec* find_data_codec(int method)
{
    for (const data_codec* c : data_codecs)
        if (c->method == method) return c;
    return nullptr;
}

const data_codec* find_data_codec_named(const char* word)
{
    for (const data_codec* c : data_codecs)
        if (c->method != COMP_NONE && strcmp(c->name, word) == 0) return c;
    return nullptr;
}

bool is_data_method_word(const char* word)
{
    for (const char* w : data_method_words)
        if (strcmp(w, word) == 0) return true;
    return false;
}

void restart_send_coding(session_state* s)
{
    compress_abort(s->z_send, &s->compressor);
    s->zbuf_fill = 0;
    s->z_send = COMP_NONE;
    s->z_send_in = 0;
    s->z_send_out = 0;
}

void end_recv_coding(session_state* s)
{
    if (s->z_recv != COMP_NONE && s->decompressor) decompress_deinit(s->z_recv, &s->decompressor);
    s->decompressor.reset();
    s->z_recv = COMP_NONE;
    s->z_recv_in = 0;
    s->z_recv_out = 0;
}

void end_data_codecs(session_state* s)
{
    end_recv_coding(s);
    restart_send_coding(s);
}

}  // namespace mavex::protocol
