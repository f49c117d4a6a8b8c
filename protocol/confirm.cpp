// M_GOT, M_SKIP and M_GET while no file of ours is in transit.
#include "protocol/confirm.h"

#include "core/log.h"
#include "protocol/frames.h"
#include "protocol/receive.h"

namespace mavex::protocol {

int handle_m_got(session_state* s, char* text, int, core::config_record*) {
    char* w[3];
    return split_args(s, 3, w, text, "M_GOT", nullptr);
}

int handle_m_skip(session_state* s, char* text, int, core::config_record*) {
    char* w[3];
    return split_args(s, 3, w, text, "M_SKIP", nullptr);
}

int handle_m_get(session_state* s, char* text, int, core::config_record*) {
    char* w[4];
    if (!split_args(s, 4, w, text, "M_GET", nullptr)) return 0;
    core::log_msg(1, "unexpected M_GET for %s", log_safe(w[0]).c_str());
    return 0;
}

}  // namespace mavex::protocol
