// The table of data codecs.
#include "protocol/codec/data_codec.h"

#include <cstring>

#include "protocol/session/session_state.h"

namespace mavex::protocol {

namespace {

// Searched in order, so the first row of a method wins.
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
    // The "none" row is skipped, so the word "none" finds nothing; names match exactly, case
    // included.
    for (const data_codec* c : data_codecs)
        if (c->method != COMP_NONE && strcmp(c->name, word) == 0) return c;
    return nullptr;
}

bool is_data_method_word(const char* word)
{
    // This word list is apart from the table: "BZ2" is a method word though no row builds it, so
    // this can be true while find_data_codec_named gives nullptr.
    for (const char* w : data_method_words)
        if (strcmp(w, word) == 0) return true;
    return false;
}

int start_send_coding(session_codec* codecs, int method, int level)
{
    data_coding& c = codecs->send_coding;
    // Clears the coding first; dropping a GZ state purges its stream, and on any failure the
    // coding stays "none".
    c = data_coding{};
    const data_codec* row = find_data_codec(method);
    // No row, or a row without start_send such as "none", gives -1.
    if (!row || !row->start_send) return -1;
    int rc = row->start_send(level, &c.state);
    if (rc != 0) {
        // Whatever start_send left in the state is dropped, so a failed start keeps none.
        c.state.reset();
        return rc;
    }
    c.row = row;
    return 0;
}

void start_recv_coding(session_codec* codecs, const data_codec* row)
{
    // row must not be null; a row without start_recv leaves the state null.
    codecs->recv_coding.state = row->start_recv ? row->start_recv() : nullptr;
    codecs->recv_coding.row = row;
}

// Assigning a fresh data_coding destroys the old state and puts the row back to "none".
void restart_send_coding(session_codec* codecs) { codecs->send_coding = data_coding{}; }

void end_recv_coding(session_codec* codecs) { codecs->recv_coding = data_coding{}; }

void end_data_codecs(session_codec* codecs)
{
    end_recv_coding(codecs);
    restart_send_coding(codecs);
}

}  // namespace mavex::protocol
