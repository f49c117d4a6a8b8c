// Splitting and reading received arguments.
#include "protocol/args.h"

#include "core/log.h"
#include "core/text.h"
#include "protocol/frames.h"

namespace mavex::protocol {

namespace {
// Blanks, tabs, carriage returns and line feeds all end a word; any other byte, controls included,
// belongs to one.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

// Each outer pass skips a run of separators, then takes one word up to the next separator or the
// end; trailing separators stop the loop without an empty word. Example: "  a\tbc " gives {"a",
// "bc"}, and "" gives an empty vector.
std::vector<std::string> arg_words(const char* text) {
    std::vector<std::string> words;
    const char* p = text;
    while (*p) {
        while (is_separator(*p)) ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && !is_separator(*p)) ++p;
        words.emplace_back(start, p);
    }
    return words;
}

int split_args(session_state* s, int n, char** words, char* text, const char* name, char** rest) {
    char* after = core::split_words(n, words, text, name);
    if (!after) {
        msg_putf(s, M_ERR, "%s: cannot parse args", name);
        return 0;
    }
    // rest is touched only on success.
    if (rest) *rest = after;
    return 1;
}

bool arg_number(const char* word, int64_t* value) {
    if (!*word) return false;
    uint64_t v = 0;
    for (const char* p = word; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        uint64_t digit = uint64_t(*p - '0');
        // Checked before multiplying, so v * 10 + digit never passes INT64_MAX:
        // "9223372036854775807" is taken, "9223372036854775808" is refused.
        if (v > (uint64_t(INT64_MAX) - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = int64_t(v);
    return true;
}

int bad_args(session_state* s, const char* name) {
    core::log_msg(1, "%s: cannot parse args", name);
    msg_putf(s, M_ERR, "%s: cannot parse args", name);
    return 0;
}

}  // namespace mavex::protocol
