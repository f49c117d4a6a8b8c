// The "plain" link codec: the bytes go out and come in as they are.
#include "protocol/codec/link_codec.h"

namespace mavex::protocol {

namespace {

void as_they_are(link_state*, char*, size_t) {}

}  // namespace

// Nothing to keep: no state is made.
const link_codec plain_link_codec = {"plain", nullptr, as_they_are, as_they_are};

}  // namespace mavex::protocol
