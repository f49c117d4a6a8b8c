// kw_scalar: handlers of the single-value keywords.
#include "core/kw_scalar.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include "core/config.h"
#include "core/config_record.h"
#include "core/log.h"
#include "core/resolver.h"
#include "core/text.h"

namespace mavex::core {

namespace {

// The keyword's target gives its field in work_config; the field type must match the handler, int
// here and a char buffer in text_field.
int* int_field(const config_keyword& kw) { return static_cast<int*>(kw.target(*work_config)); }

char* text_field(const config_keyword& kw) { return static_cast<char*>(kw.target(*work_config)); }

// The count must be exact, so extra words are refused too.
int need_args(const config_args& args, size_t count)
{
    if (args.size() == count) return 1;
    return config_error("%d argument(s) required", static_cast<int>(count));
}

int syntax_error(const config_keyword& kw)
{
    return config_error("the syntax is incorrect for '%s'", kw.keyword);
}

// During the first reading the logger follows the keywords at once, so the
// rest of that reading is already logged where the configuration says.
void setup_logger_if_first_reading()
{
    // Once a configuration is in force, as on a reload, the logger is left as it is here.
    if (config_in_force()) return;
    const config_record& rec = *work_config;
    // The log and loglevel handlers call this after each change, so the level and files set so far
    // apply at once.
    log_setup(rec.loglevel, rec.conlog, rec.log, nullptr);
}

// Picks the value of `word` among `names` (without case); -1 when none.
int pick_word(const char* word, const char* const* names, int count)
{
    for (int i = 0; i < count; ++i)
        if (text_icmp(word, names[i]) == 0) return i;
    return -1;
}

// The stored value is the index in names, so the order of each names list fixes the numbers:
// "upper" gives 1 for inboundcase.
int kw_enum(const config_keyword& kw, const config_args& args, const char* const* names, int count)
{
    if (!need_args(args, 1)) return 0;
    int value = pick_word(args[0].c_str(), names, count);
    if (value < 0) return syntax_error(kw);
    *int_field(kw) = value;
    return 1;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

int parse_config_int(const char* text, int* value)
{
    // Returns 1 with *value set, 0 on a non-digit, -1 out of int range; an empty text or "-" gives
    // 1 with 0.
    const char* p = text;
    bool negative = *p == '-';
    if (negative) ++p;
    int64_t v = 0;
    for (; *p; ++p) {
        if (!isdigit(static_cast<unsigned char>(*p))) return 0;
        v = v * 10 + (*p - '0');
        // The bound INT32_MAX + 1 lets "-2147483648" through before the sign is applied.
        if (v > static_cast<int64_t>(INT32_MAX) + 1) return -1;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return -1;
    *value = static_cast<int>(v);
    return 1;
}

int parse_interval(const char* text, int* seconds)
{
    // A number takes the unit after it and trailing digits are seconds: "1h30m" gives 5400, "1h30"
    // gives 3630, "-2d" gives -172800.
    const char* p = text;
    bool negative = *p == '-';
    if (negative) ++p;
    int64_t total = 0, pending = 0;
    bool has_pending = false;
    const int64_t limit = static_cast<int64_t>(INT32_MAX) + 1;
    for (; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (isdigit(c)) {
            pending = pending * 10 + (c - '0');
            has_pending = true;
            if (pending > limit) return -1;
            continue;
        }
        int64_t unit = 0;
        switch (tolower(c)) {
        case 'w':
            unit = 604800;
            break;
        case 'd':
            unit = 86400;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'm':
            unit = 60;
            break;
        case 's':
            unit = 1;
            break;
        default:
            return 0;
        }
        // A unit with no number before it, as in "h" or "1hm", gives 0.
        if (!has_pending) return 0;
        total += pending * unit;
        // Checking after each step keeps the sum bounded before the final int range check.
        if (total > limit) return -1;
        pending = 0;
        has_pending = false;
    }
    total += pending;
    if (negative) total = -total;
    if (total > INT32_MAX || total < INT32_MIN) return -1;
    *seconds = static_cast<int>(total);
    return 1;
}

int parse_addr_type(const char* word)
{
    static const struct {
        const char* name;
        int type;
    } types[] = {{"all", AT_ALL},
                 {"secure", AT_SECURE},
                 {"unsecure", AT_UNSECURE},
                 {"listed", AT_LISTED},
                 {"unlisted", AT_UNLISTED}};
    for (const auto& t : types)
        if (text_icmp(word, t.name) == 0) return t.type;
    // 0 means no type; callers use it to tell a type word from other words.
    return 0;
}

int kw_flag(const config_keyword& kw, const config_args& args)
{
    // A flag keyword takes no words and sets its field to 1.
    if (!args.empty()) return syntax_error(kw);
    *int_field(kw) = 1;
    return 1;
}

int kw_int(const config_keyword& kw, const config_args& args)
{
    if (!need_args(args, 1)) return 0;
    int value = 0;
    int rc = parse_config_int(args[0].c_str(), &value);
    if (rc == 0) return config_error("%s: expecting a number", args[0].c_str());
    if (rc < 0) return config_error("%s: incorrect value", args[0].c_str());
    // opt1 is a lower bound unless CFG_NO_BOUND; opt2 is always the upper bound.
    if ((kw.opt1 != CFG_NO_BOUND && value < kw.opt1) || value > kw.opt2)
        return config_error("%i: incorrect value", value);
    *int_field(kw) = value;
    return 1;
}

int kw_loglevel(const config_keyword& kw, const config_args& args)
{
    if (!kw_int(kw, args)) return 0;
    setup_logger_if_first_reading();
    return 1;
}

int kw_interval(const config_keyword& kw, const config_args& args)
{
    if (!need_args(args, 1)) return 0;
    const char* text = args[0].c_str();
    int seconds = 0;
    int rc = parse_interval(text, &seconds);
    if (rc == 0) return config_error("%s: expecting a time interval", text);
    // Here either bound may be CFG_NO_BOUND.
    if (rc < 0 || (kw.opt1 != CFG_NO_BOUND && seconds < kw.opt1) ||
        (kw.opt2 != CFG_NO_BOUND && seconds > kw.opt2))
        return config_error("%s: incorrect value", text);
    *int_field(kw) = seconds;
    return 1;
}

int kw_string(const config_keyword& kw, const config_args& args)
{
    if (!need_args(args, 1)) return 0;
    std::string value = args[0];
    char* field = text_field(kw);
    // opt2 is the buffer size with its terminator, so a 'w' value may have at most opt2 - 1
    // characters.
    if (kw.opt1 == 'w' && value.size() >= static_cast<size_t>(kw.opt2)) {
        // A cut text would mean something else: a proxy credential cut
        // short would go out as another one, or under another scheme. The
        // value itself is not shown: it may hold a password.
        return config_error("%s: value too long (at most %d characters)", kw.keyword, kw.opt2 - 1);
    }
    // opt1 'f' is a file path and 'd' a directory; any other kind is cut to opt2 by copy_bounded.
    if (kw.opt1 != 'f' && kw.opt1 != 'd') {
        copy_bounded(field, value.c_str(), static_cast<size_t>(kw.opt2));
        return 1;
    }
    // Directories lose trailing separators; a file name ending in one is refused.
    if (kw.opt1 == 'd') {
        while (!value.empty() && is_separator(value.back())) value.pop_back();
    } else if (!value.empty() && is_separator(value.back())) {
        return config_error("unexpected `%c' at the end of filename", value.back());
    }
    // A cut path would name another file: refuse it instead.
    if (value.size() > static_cast<size_t>(CFG_PATH_MAX))
        return config_error("%s: path too long", value.c_str());
    if (kw.opt1 == 'd') {
        struct stat st;
        // A directory must exist when the line is read; a missing one refuses the line.
        if (stat(value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return config_error("%s: incorrect directory", value.c_str());
    }
    copy_bounded(field, value.c_str(), CFG_PATH_SIZE);
    return 1;
}

int kw_log(const config_keyword& kw, const config_args& args)
{
    if (!kw_string(kw, args)) return 0;
    setup_logger_if_first_reading();
    return 1;
}

int kw_passwords(const config_keyword& kw, const config_args& args) { return kw_string(kw, args); }

int kw_port(const config_keyword& kw, const config_args& args)
{
    if (!need_args(args, 1)) return 0;
    // The field gets the text find_port returns, not the word itself.
    const char* port = find_port(args[0].c_str());
    if (port == nullptr) return config_error("%s: bad port number", args[0].c_str());
    copy_bounded(text_field(kw), port, CFG_PORT_SIZE);
    return 1;
}

int kw_rename_style(const config_keyword& kw, const config_args& args)
{
    static const char* const names[] = {"postfix", "extenstion"};
    return kw_enum(kw, args, names, 2);
}

int kw_dont_send_empty(const config_keyword& kw, const config_args& args)
{
    static const char* const names[] = {"no", "arcmail", "yes"};
    return kw_enum(kw, args, names, 3);
}

int kw_inboundcase(const config_keyword& kw, const config_args& args)
{
    static const char* const names[] = {"save", "upper", "lower", "mixed"};
    return kw_enum(kw, args, names, 4);
}

int kw_check_pkthdr(const config_keyword& kw, const config_args& args)
{
    if (args.empty()) return syntax_error(kw);
    // The first word is either an address type followed by the extension, or the extension alone
    // with type AT_ALL: "secure .bad" and "bad" both store "bad".
    int type = parse_addr_type(args[0].c_str());
    const char* ext;
    if (type == 0) {
        if (!need_args(args, 1)) return 0;
        type = AT_ALL;
        ext = args[0].c_str();
    } else {
        if (!need_args(args, 2)) return 0;
        ext = args[1].c_str();
    }
    // One leading dot is dropped.
    if (*ext == '.') ++ext;
    work_config->check_pkthdr = type;
    work_config->pkthdr_badext = std::string(ext);
    return 1;
}

}  // namespace mavex::core
