// The table of link codecs.
#include "protocol/codec/link_codec.h"

#include <cstring>

#include "protocol/codec/link_crypt.h"

namespace mavex::protocol {

namespace {

const link_codec* const link_codecs[] = {
    &plain_link_codec,
    &crypt_link_codec,
};

}  // namespace

const link_codec* find_link_codec(const char* name)
{
    // Exact, case-sensitive name match; an unknown name gives nullptr, e.g. "crypt" finds
    // crypt_link_codec, "CRYPT" finds nothing.
    for (const link_codec* c : link_codecs)
        if (strcmp(c->name, name) == 0) return c;
    return nullptr;
}

}  // namespace mavex::protocol
