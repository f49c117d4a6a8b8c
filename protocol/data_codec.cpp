// The table of data codecs.
#include "protocol/data_codec.h"

namespace mavex::protocol {

namespace {

const data_codec* const data_codecs[] = {
    &none_data_codec,
};

}  // namespace

const data_codec* find_data_codec(int method)
{
    for (const data_codec* c : data_codecs)
        if (c->method == method) return c;
    return nullptr;
}

}  // namespace mavex::protocol
