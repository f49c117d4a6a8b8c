// The word splitter and the wildcard matcher.
#include "core/words.h"

#include <cstdlib>
#include <cstring>

#include "core/text.h"

namespace mavex::core {

namespace {

using uchar = unsigned char;

constexpr size_t env_name_max = 256;

bool in_set(const char* set, char c) { return c != '\0' && set != nullptr && std::strchr(set, c) != nullptr; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Decodes the escape after a backslash at *p (p points past the backslash,
// at a character that is not the end of the line); appends its byte.
const char* read_escape(const char* p, std::string& out)
{
    unsigned value = 0;
    if (*p == 'x' || *p == 'X') {
        for (++p; hex_value(*p) >= 0; ++p) value = (value * 16 + unsigned(hex_value(*p))) & 0xFF;
    } else if (*p >= '0' && *p <= '9') {
        for (; *p >= '0' && *p <= '9'; ++p) value = (value * 8 + unsigned(*p - '0')) & 0xFF;
    } else {
        switch (*p) {
        case 'E':
            value = 27;
            break;
        case 'a':
            value = 7;
            break;
        case 'b':
            value = 8;
            break;
        case 'f':
            value = 12;
            break;
        case 'n':
            value = 10;
            break;
        case 'r':
            value = 13;
            break;
        case 't':
            value = 9;
            break;
        default:
            value = uchar(*p);
            break;
        }
        ++p;
    }
    out += char(value);
    return p;
}

// Expands the variable after a percent sign at *p (p points past it).
// Returns where reading goes on, and sets *ended when the line ended.
const char* read_variable(const char* p, std::string& out, bool* ended)
{
    if (*p == '%') {
        out += '%';
        return p + 1;
    }
    std::string name;
    for (; *p != '\0' && *p != '%' && !is_blank(*p); ++p)
        if (name.size() < env_name_max) name += ascii_upper(*p);
    if (const char* value = std::getenv(name.c_str())) out += value;
    if (*p == '\0') {
        *ended = true;
        return p;
    }
    return p + 1;  // the closing "%" or the blank is consumed
}

// Reads one word from p into out; returns the terminating character's place.
const char* read_word(const char* p, int flags, const char* end_set, std::string& out)
{
    bool quoted = false;
    for (;;) {
        char c = *p;
        if (c == '\0' || c == '\n' || c == '\r') return p;
        if (c == '\\' && !(flags & GW_NOESC)) {
            if (p[1] == '\0') return p + 1;  // a trailing backslash is dropped
            p = read_escape(p + 1, out);
        } else if (c == '"') {
            quoted = !quoted;
            ++p;
        } else if (!quoted && in_set(end_set, c)) {
            return p;
        } else if (c == '%' && (flags & GW_ENV)) {
            bool ended = false;
            p = read_variable(p + 1, out, &ended);
            if (ended) return p;
        } else {
            out += c;
            ++p;
        }
    }
}

}  // namespace

std::optional<std::string> get_word(const char* line, int n, int flags, const char* end_set,
                                    const char* skip_set)
{
    if (line == nullptr || *line == '\0' || n < 1) return std::nullopt;
    const char* p = line;
    for (int word = 1;; ++word) {
        while (in_set(skip_set, *p)) ++p;
        if (*p == '\0') return std::nullopt;
        if ((flags & GW_COMMENT) && *p == '#') return std::nullopt;
        std::string text;
        p = read_word(p, flags, end_set, text);
        if (word == n) {
            // A zero byte from an escape ends the text there.
            text.resize(std::strlen(text.c_str()));
            return text;
        }
        // A line feed or carriage return that is not a separator ends the
        // line: going on would yield empty words for ever.
        if (!in_set(end_set, *p)) return std::nullopt;
        if (*++p == '\0') return std::nullopt;
    }
}

namespace {

bool fold_eq(uchar a, uchar b, bool fold)
{
    if (fold) {
        a = uchar(ascii_upper(char(a)));
        b = uchar(ascii_upper(char(b)));
    }
    return a == b;
}

// Matches the set after "[" at m against c. Returns the mask position after
// the closing "]", or nullptr when no "]" closes the set (then "[" is an
// ordinary character).
const uchar* match_set(const uchar* m, uchar c, bool* hit)
{
    bool negated = false;
    if (*m == '!') {
        negated = true;
        ++m;
    }
    bool member = false;
    for (bool first = true;; first = false) {
        if (*m == '\0') return nullptr;
        if (*m == ']' && !first) break;
        if (*m == '\\' && *++m == '\0') return nullptr;
        uchar lo = *m++;
        uchar hi = lo;
        if (*m == '-' && m[1] != '\0' && m[1] != ']') {
            ++m;
            if (*m == '\\' && *++m == '\0') return nullptr;
            hi = *m++;
        }
        if (lo <= c && c <= hi) member = true;
    }
    *hit = member != negated;
    return m + 1;
}

// Whether the one-character item at m matches c (not the end of the name);
// *next receives the mask position after the item.
bool match_item(const uchar* m, uchar c, bool fold, const uchar** next)
{
    switch (*m) {
    case '\0':
        return false;
    case '?':
        *next = m + 1;
        return true;
    case '[': {
        bool hit = false;
        if (const uchar* after = match_set(m + 1, c, &hit)) {
            *next = after;
            return hit;
        }
        *next = m + 1;
        return c == '[';
    }
    case '\\':
        if (m[1] == '\0') {  // a trailing backslash stands for itself
            *next = m + 1;
            return c == '\\';
        }
        *next = m + 2;
        return c == m[1];
    default:
        *next = m + 1;
        return fold_eq(*m, c, fold);
    }
}

}  // namespace

// Every item but "*" takes exactly one character, so only the latest "*"
// ever needs to take more: backtracking to it alone finds the same answer as
// trying every position of every star, in time bounded by mask x name.
int wildcard_match(const char* mask, const char* name, bool fold)
{
    if (mask == nullptr || name == nullptr) return 0;
    auto m = reinterpret_cast<const uchar*>(mask);
    auto s = reinterpret_cast<const uchar*>(name);
    const uchar* star_m = nullptr;
    const uchar* star_s = nullptr;
    for (;;) {
        if (*m == '*') {
            while (*m == '*') ++m;
            if (*m == '\0') return 1;
            star_m = m;
            star_s = s;
            continue;
        }
        const uchar* next = nullptr;
        if (*s == '\0') {
            if (*m == '\0') return 1;
        } else if (match_item(m, *s, fold, &next)) {
            m = next;
            ++s;
            continue;
        }
        if (star_m == nullptr || *star_s == '\0') return 0;
        s = ++star_s;
        m = star_m;
    }
}

}  // namespace mavex::core
