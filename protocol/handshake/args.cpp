// Splitting and reading received arguments.
#include "protocol/handshake/args.h"

#include <cstring>
#include <string_view>

#include "core/log.h"
#include "core/text.h"
#include "protocol/session/frames.h"

namespace mavex::protocol {

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The blanks split_words cuts at.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool all_digits(std::string_view w, bool hex)
{
    for (char c : w) {
        const bool digit = hex ? core::hex_value(c) >= 0 : c >= '0' && c <= '9';
        if (!digit) return false;
    }
    return !w.empty();
}

// A word that may follow the fields: a compression word, a CRC of eight hex
// digits, anything but a plain decimal number (that would rather be a field).
bool option_like(std::string_view w)
{
    return !all_digits(w, false) || (w.size() == 8 && all_digits(w, true));
}

struct field_values {
    int64_t size = 0;
    int64_t mtime = 0;
    int64_t offset = 0;
    bool offset_request = false;
};

// Size, time and, with n == 3, the offset: true only when all of them read.
bool fields_read(const std::string_view* w, int n, bool request_allowed, field_values* v)
{
    const char* time_error = nullptr;
    if (!arg_number(std::string(w[0]).c_str(), &v->size)) return false;
    v->mtime = core::parse_int64(std::string(w[1]).c_str(), &time_error);
    if (time_error) return false;
    if (n < 3) return true;
    v->offset_request = request_allowed && w[2] == "-1";
    return v->offset_request || arg_number(std::string(w[2]).c_str(), &v->offset);
}

// The first word is the name. Missing words or a size or offset that is not
// a number end the session; a bad time is logged and its value used.
int read_from_left(session_state* s, char* text, int n, bool request_allowed, const char* cmd, file_args* a)
{
    char* w[4];
    char* rest = nullptr;
    if (!split_args(s, n + 1, w, text, cmd, &rest)) return 0;
    a->name = w[0];
    a->options = rest;
    a->offset = 0;
    a->offset_request = n == 3 && request_allowed && strcmp(w[3], "-1") == 0;
    if (!arg_number(w[1], &a->size) || (n == 3 && !a->offset_request && !arg_number(w[3], &a->offset)))
        return bad_args(s, cmd);
    const char* time_error = nullptr;
    a->mtime = core::parse_int64(w[2], &time_error);
    if (time_error) {
        std::string shown = log_wire(w[0]);
        for (int i = 1; i <= n; ++i) {
            shown += ' ';
            shown += log_wire(w[i]);
        }
        core::log_msg(core::LOG_ERROR, "File time parsing error: %s! (%s \"%s\")", time_error, cmd,
                      shown.c_str());
    }
    return 1;
}

}  // namespace

std::vector<std::string> arg_words(const char* text)
{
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

int split_args(session_state* s, int n, char** words, char* text, const char* name, char** rest)
{
    char* after = core::split_words(n, words, text, name);
    if (!after) {
        msg_putf(s, M_ERR, "%s: cannot parse args", name);
        return 0;
    }
    if (rest) *rest = after;
    return 1;
}

bool arg_number(const char* word, int64_t* value)
{
    if (!*word) return false;
    uint64_t v = 0;
    for (const char* p = word; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        uint64_t digit = uint64_t(*p - '0');
        if (v > (uint64_t(INT64_MAX) - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = int64_t(v);
    return true;
}

int read_file_args(session_state* s, char* text, int cmd, file_args* a)
{
    const int n = cmd == M_FILE || cmd == M_GET ? 3 : 2;
    const bool request_allowed = cmd == M_FILE;
    const std::string name = std::string("M_") + command_name(cmd);
    std::vector<std::string_view> words;
    for (const char* p = text; *p;) {
        while (is_blank(*p)) ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && !is_blank(*p)) ++p;
        words.emplace_back(start, size_t(p - start));
    }
    // options_from[i]: every word from i on may be an option word. It keeps
    // the search linear: a 32 KiB argument holds thousands of words.
    const size_t count = words.size(), fields = size_t(n);
    std::vector<bool> options_from(count + 1, true);
    for (size_t i = count; i-- > 0;) options_from[i] = options_from[i + 1] && option_like(words[i]);
    for (size_t k = 1; k + fields <= count; ++k) {
        field_values v;
        if (!options_from[k + fields] || !fields_read(&words[k], n, request_allowed, &v)) continue;
        a->size = v.size;
        a->mtime = v.mtime;
        a->offset = v.offset;
        a->offset_request = v.offset_request;
        a->options = k + fields < count ? words[k + fields].data() : "";
        // The name runs from the first word to the last before the fields,
        // the blanks between them as they came.
        for (size_t i = k - 1; i < k + fields; ++i)
            text[words[i].data() - text + std::ptrdiff_t(words[i].size())] = '\0';
        a->name = words[0].data();
        return 1;
    }
    return read_from_left(s, text, n, request_allowed, name.c_str(), a);
}

int bad_args(session_state* s, const char* name)
{
    core::log_msg(core::LOG_ERROR, "%s: cannot parse args", name);
    msg_putf(s, M_ERR, "%s: cannot parse args", name);
    return 0;
}

}  // namespace mavex::protocol
