// String helpers: comparison, bounded copies, wire escapes, word splitting,
// name case, the number parser and the FTN file-name tests.
#include "core/text.h"

#include <cstring>
#include <limits>

#include "core/log.h"
#include "core/words.h"

namespace mavex::core {

namespace {

using uchar = unsigned char;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || lower(c) != upper(c); }
bool is_control(char c) { return uchar(c) < 32 || uchar(c) == 127; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool hex_pair(const char* p) { return hex_value(p[0]) >= 0 && hex_value(p[1]) >= 0; }

// The text with every character `escaped` picks written as "\x%02x"; a
// null text gives "".
template <typename Pick>
std::string escape_where(const char* text, Pick escaped)
{
    // Each picked byte becomes four characters built from its two nibbles, so a line feed (10)
    // gives high nibble 0 and low nibble 10, written "\x0a"; bytes above 127 are split as
    // unsigned, so 0xE9 gives "\xe9".
    std::string out;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (!escaped(*p)) {
            out += *p;
            continue;
        }
        out += "\\x";
        out += hex_digits[uchar(*p) >> 4];
        out += hex_digits[uchar(*p) & 15];
    }
    return out;
}

}  // namespace

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int text_icmp(const char* a, const char* b)
{
    // Passing the largest size_t as the limit means the comparison only stops at the first
    // difference or at the end of the strings.
    return text_nicmp(a, b, std::numeric_limits<std::size_t>::max());
}

int text_nicmp(const char* a, const char* b, std::size_t n)
{
    for (; n > 0; --n, ++a, ++b) {
        // Both sides are folded to lower case before they are compared, so "ABc" against "abd"
        // gives 'c' - 'd' = -1. If a ends first, d is already nonzero. If both end together, d is
        // 0 and the test on *a returns 0.
        int d = uchar(lower(*a)) - uchar(lower(*b));
        if (d != 0 || *a == '\0') return d;
    }
    return 0;
}

char* copy_bounded(char* dst, const char* src, std::size_t size)
{
    // With a size of 0, dst is left untouched and not even terminated.
    if (size == 0) return dst;
    // Capping the length at size - 1 leaves room for the terminator: with size 4, "hello" becomes
    // "hel".
    std::size_t len = strnlen(src, size - 1);
    std::memcpy(dst, src, len);
    dst[len] = '\0';
    return dst;
}

char* append_bounded(char* dst, const char* src, std::size_t size)
{
    // The length of dst is searched only within size. If dst already fills the buffer (used + 1 >=
    // size), nothing is appended. Otherwise the remaining size - used bytes are handed to
    // copy_bounded: with size 8 and dst "abc", at most 4 more characters fit.
    std::size_t used = strnlen(dst, size);
    if (used + 1 < size) copy_bounded(dst + used, src, size - used);
    return dst;
}

std::string escape_chars(const char* text, int flags)
{
    return escape_where(text, [flags](char c) {
        // A backslash is always escaped, so unescape_chars can tell a literal backslash from the
        // start of an escape.
        return c == '\\' || ((flags & ESC_CTRL) && is_control(c)) || ((flags & ESC_SPACE) && is_space(c));
    });
}

std::string escape_controls(const char* text) { return escape_where(text, is_control); }

std::string unescape_chars(const char* text)
{
    std::string out;
    if (text == nullptr) return out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\\') {
            // Both "\x41" and the shorter "\41" decode to 'A'. The x form is tried first. A
            // backslash with no hex pair after it, as in "\xz", is kept as it is.
            const char* pair = p[1] == 'x' && hex_pair(p + 2) ? p + 2 : hex_pair(p + 1) ? p + 1 : nullptr;
            if (pair != nullptr) {
                out += char(hex_value(pair[0]) * 16 + hex_value(pair[1]));
                // p now points at the second digit, and the loop's ++p moves past it.
                p = pair + 1;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

char* sanitize_filename(char* text)
{
    for (char* p = text; *p != '\0'; ++p)
        if (is_control(*p) || *p == '\\' || *p == '/' || *p == ':') *p = '_';
    return text;
}

void sanitize_filename(std::string& text)
{
    for (char& c : text)
        if (is_control(c) || c == '\\' || c == '/' || c == ':') c = '_';
}

void replace_all_icase(std::string& text, const char* pattern, const char* replacement)
{
    if (pattern == nullptr || *pattern == '\0') return;
    std::size_t plen = std::strlen(pattern);
    std::string with = replacement != nullptr ? replacement : "";
    // After a replacement, at skips the inserted text. Replacing "ab" with "xab" in "abab"
    // therefore gives "xabxab" rather than looping.
    for (std::size_t at = 0; at + plen <= text.size();) {
        if (text_nicmp(text.c_str() + at, pattern, plen) == 0) {
            text.replace(at, plen, with);
            at += with.size();
        } else {
            ++at;
        }
    }
}

char* split_words(int n, char** words, char* text, const char* name)
{
    // The words point into text itself. The blank after each word is overwritten with a
    // terminator, so text must be writable.
    if (n <= 0) return text;
    char* p = text;
    for (int i = 0; i < n; ++i) {
        while (is_space(*p)) ++p;
        if (*p == '\0') {
            log_msg(LOG_ERROR, "%s: cannot parse args", name);
            return nullptr;
        }
        words[i] = p;
        while (*p != '\0' && !is_space(*p)) ++p;
        if (*p != '\0') *p++ = '\0';
    }
    return p;
}

char* join_cmdline(char* buf, std::size_t size, const char* const* argv)
{
    // Every argument is preceded by a space, so the result starts with one. For {"a", "b c", ""}
    // it is ` a "b c" ""`.
    copy_bounded(buf, "", size);
    for (; argv != nullptr && *argv != nullptr; ++argv) {
        const char* arg = *argv;
        bool quote = *arg == '\0';
        // A byte at 128 or above compares as unsigned, so it does not force quoting; only space
        // and control characters do.
        for (const char* p = arg; *p != '\0' && !quote; ++p) quote = uchar(*p) < uchar('!');
        append_bounded(buf, quote ? " \"" : " ", size);
        append_bounded(buf, arg, size);
        if (quote) append_bounded(buf, "\"", size);
    }
    return buf;
}

std::vector<std::string> copy_strvec(int count, const char* const* vec)
{
    std::vector<std::string> out;
    if (vec == nullptr) return out;
    // A count below zero stops only at a nullptr entry; otherwise the copy stops at whichever of
    // count or nullptr comes first.
    for (int i = 0; (count < 0 || i < count) && vec[i] != nullptr; ++i) out.emplace_back(vec[i]);
    return out;
}

void apply_name_case(std::string& name, int inboundcase)
{
    switch (inboundcase) {
    case CASE_UPPER:
        log_msg(LOG_LOOP, "uppercase filename");
        for (char& c : name) c = upper(c);
        break;
    case CASE_LOWER:
        log_msg(LOG_LOOP, "lowercase filename");
        for (char& c : name) c = lower(c);
        break;
    case CASE_MIXED:
        log_msg(LOG_LOOP, "mixing filename case");
        for (std::size_t i = 0; i < name.size(); ++i)
            name[i] = i > 0 && is_alnum(name[i - 1]) ? lower(name[i]) : upper(name[i]);
        break;
    default:
        log_msg(LOG_LOOP, "nothing to do with filename case");
        break;
    }
}

char* apply_name_case(char* name, int inboundcase)
{
    std::string text(name);
    apply_name_case(text, inboundcase);
    // Case changes keep the length, so writing size() bytes back leaves the original terminator in
    // place.
    std::memcpy(name, text.data(), text.size());
    return name;
}

std::int64_t parse_int64(const char* text, const char** error)
{
    auto fail = [error](const char* why) {
        if (error != nullptr) *error = why;
    };
    if (text == nullptr) {
        fail("Invalid argument (NULL instead string)");
        return 0;
    }
    const char* p = text;
    bool negative = *p == '-';
    if (negative) ++p;
    if (*p < '0' || *p > '9') {
        fail("Not a number");
        return 0;
    }
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const char* too_far = negative ? "Out of range: number too small" : "Out of range: number too big";
    std::uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = unsigned(*p - '0');
        // value * 10 + digit fits in 64 bits exactly when value <= (max - digit) / 10. For max =
        // 18446744073709551615, value 1844674407370955161 still takes digit 5 but not digit 6.
        if (value > (max - digit) / 10) {
            fail(too_far);
            return 0;
        }
        value = value * 10 + digit;
    }
    // A negative number may reach a magnitude of 2^63, which allows -9223372036854775808.
    if (negative && value > (std::uint64_t(1) << 63)) {
        fail(too_far);
        return 0;
    }
    if (*p != '\0') fail("Trailing garbage after number");
    // Modular conversion: -2^63 and values of 2^63 and above come out as
    // the two's complement reading of the bits.
    return negative ? std::int64_t(0 - value) : std::int64_t(value);
}

const char* os_name_suffix() { return "/Linux"; }

int is_pkt_name(const char* name) { return wildcard_match("*.pkt", name, true); }

int is_req_name(const char* name) { return wildcard_match("*.req", name, true); }

// "?" accepts any one character before "ic", and matching folds case.
int is_tic_name(const char* name) { return wildcard_match("*.?ic", name, true); }

int is_arcmail_name(const char* name)
{
    // Each mask is a fixed two-letter start followed by any single character; the first mask that
    // matches ends the search.
    static const char* const masks[] = {"*.su?", "*.mo?", "*.tu?", "*.we?", "*.th?", "*.fr?", "*.sa?"};
    for (const char* mask : masks)
        if (wildcard_match(mask, name, true)) return 1;
    return 0;
}

}  // namespace mavex::core
