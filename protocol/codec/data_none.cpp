// The "none" data codec: a file's data goes out and comes in as it is.
#include "protocol/codec/data_codec.h"

#include "protocol/session/session_state.h"

namespace mavex::protocol {

// The data as it is is framed by data_blocks itself, and keeps no state.
const data_codec none_data_codec = {COMP_NONE, "none", nullptr, nullptr, nullptr, nullptr};

}  // namespace mavex::protocol
