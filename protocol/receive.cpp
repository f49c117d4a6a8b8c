// M_FILE and M_EOB.
#include "protocol/receive.h"

#include <string>

#include "core/log.h"
#include "core/text.h"
#include "protocol/frames.h"
#include "protocol/reader.h"

namespace mavex::protocol {

int split_args(session_state* s, int n, char** words, char* text, const char* name, char** rest) {
    char* after = core::split_words(n, words, text, name);
    if (!after) {
        msg_putf(s, M_ERR, "%s: cannot parse args", name);
        return 0;
    }
    if (rest) *rest = after;
    return 1;
}

int handle_m_file(session_state* s, char* text, int, core::config_record*) {
    char* w[4];
    if (!split_args(s, 4, w, text, "M_FILE", nullptr)) return 0;
    unsigned long long size = strtoull(w[1], nullptr, 10);
    const char* time_error = nullptr;
    long long mtime = core::parse_int64(w[2], &time_error);
    if (time_error)
        core::log_msg(1, "File time parsing error: %s! (M_FILE \"%s %s %s %s\")", time_error,
                      log_safe(w[0]).c_str(), log_safe(w[1]).c_str(), log_safe(w[2]).c_str(),
                      log_safe(w[3]).c_str());
    std::string name = log_safe(w[0]);
    core::log_msg(2, "skipping %s (non-destructive)", name.c_str());
    msg_putf(s, M_SKIP, "%s %llu %llu", w[0], size, (unsigned long long)mtime);
    return 1;
}

int handle_m_eob(session_state* s, char*, int, core::config_record*) {
    s->eob_rcvd = 1;
    close_partial(s);
    s->freq_count = 0;
    return 1;
}

}  // namespace mavex::protocol
