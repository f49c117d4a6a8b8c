// The "none" data codec: a file's data goes out and comes in as it is.
#include "protocol/codec/data_codec.h"

namespace mavex::protocol {

namespace {

int send_as_is(session_state*, int) { return 0; }
int take_as_is(session_state*) { return 0; }

}  // namespace

// The data as it is is framed by data_blocks itself.
const data_codec none_data_codec = {COMP_NONE, "none", send_as_is, take_as_is, nullptr, nullptr};

}  // namespace mavex::protocol
