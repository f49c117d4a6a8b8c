// Final names of received files: the safe name, candidate names on
// collisions and the "already have" test.
#include "spool/inbound_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/text.h"

namespace mavex::spool {

namespace {

constexpr std::size_t name_max = 255;       // longest name the file system takes
constexpr std::size_t postfix_room = 6;     // ".10001"
constexpr int postfix_last = 10000;         // ".10000" still steps on to ".10001"

const char* const counter_digits[] = {
    "0123456789abcdefghijklmnopqrstuvwxyz",  // extension style
    "0123456789abcdef",                      // mail names
};

std::size_t path_limit(std::size_t size)
{
    return size == 0 ? 0 : std::min<std::size_t>(INBOUND_PATH_MAX, size - 1);
}

// Index of the first character of the path's last component.
std::size_t name_start(const char* path)
{
    std::size_t start = 0;
    for (std::size_t i = 0; path[i] != '\0'; ++i)
        if (path[i] == '/' || path[i] == '\\') start = i + 1;
    return start;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "XXXXXXXX.hr" or "XXXXXXXX.dt" in any case: the shape of a partial pair.
bool looks_like_partial(const std::string& name)
{
    if (name.size() != 11 || name[8] != '.') return false;
    for (int i = 0; i < 8; ++i)
        if (!is_hex(name[size_t(i)])) return false;
    const char* ext = name.c_str() + 9;
    return core::text_icmp(ext, "hr") == 0 || core::text_icmp(ext, "dt") == 0;
}

// A name that would leave the inbound or be taken for a partial pair gets
// '_' in place of its dots; an empty one becomes "_". Never lengthens a
// non-empty name.
void make_harmless(std::string& name)
{
    if (name.empty()) {
        name.push_back('_');
    } else if (name == "." || name == "..") {
        std::replace(name.begin(), name.end(), '.', '_');
    } else if (looks_like_partial(name)) {
        name[8] = '_';
    }
}

int next_postfix(char* path, std::size_t size, name_cursor* c)
{
    std::size_t len = std::strlen(path);
    if (c->pos >= len) {
        // First candidate: keep room for the longest postfix, cutting the
        // name (never the directory) when the path is too long for it.
        std::size_t start = name_start(path);
        std::size_t limit = std::min(path_limit(size), start + name_max);
        if (limit < start + 1 + postfix_room) return 0;
        len = std::min(len, limit - postfix_room);
        std::memcpy(path + len, ".1", 3);
        c->pos = c->end = len;
        return 1;
    }
    if (path[c->pos] != '.') return 0;
    const char* digits = path + c->pos + 1;
    char* stop = nullptr;
    long n = std::strtol(digits, &stop, 10);
    if (stop == digits || *stop != '\0' || n < 1 || n > postfix_last) return 0;
    std::snprintf(path + c->pos + 1, size - c->pos - 1, "%li", n + 1);
    return 1;
}

// Counts in the characters from the cursor to end, the last fastest; a
// carry past the cursor draws the character before it into the counter.
int next_counter(char* path, name_cursor* c, const char* digits)
{
    std::size_t start = name_start(path);
    auto extend = [&](std::size_t at) {
        if (at < start || at >= c->end || path[at] == '.') return 0;
        path[at] = '0';
        c->pos = at;
        return 1;
    };
    if (c->pos >= c->end) return c->end == 0 ? 0 : extend(c->end - 1);
    for (std::size_t i = c->end; i-- > c->pos;) {
        const char* d = path[i] != '\0' ? std::strchr(digits, path[i]) : nullptr;
        if (d != nullptr && d[1] != '\0') {
            path[i] = d[1];
            return 1;
        }
        path[i] = '0';
    }
    return c->pos == 0 ? 0 : extend(c->pos - 1);
}

}  // namespace

bool build_final_path(char* buf, std::size_t size, const char* inbound, const char* netname, int inboundcase)
{
    if (size == 0) return false;
    buf[0] = '\0';
    if (inbound == nullptr || netname == nullptr) return false;
    std::string name = core::unescape_chars(netname);
    core::apply_name_case(name, inboundcase);
    core::sanitize_filename(name);
    std::string path = inbound;
    if (path.empty() || path.back() != '/') path += '/';
    std::size_t limit = path_limit(size);
    if (path.size() >= limit) return false;
    name.resize(std::min({name.size(), limit - path.size(), name_max}));
    make_harmless(name);
    path += name;
    core::copy_bounded(buf, path.c_str(), size);
    return true;
}

name_cursor name_cursor_for(const char* path, bool mail)
{
    std::size_t len = std::strlen(path);
    name_cursor c{len, len};
    if (!mail) return c;
    std::size_t start = name_start(path);
    if (len >= start + 4 && path[len - 4] == '.') {
        c.pos = c.end = len - 4;
    } else if (const char* dot = std::strrchr(path + start, '.')) {
        c.pos = c.end = std::size_t(dot - path);
    }
    return c;
}

int next_free_name(char* path, std::size_t size, name_cursor* cursor, int style)
{
    // A counter can spell a partial's name ("deadbeef.hz" -> "deadbeef.hr"):
    // such a candidate is passed over.
    for (;;) {
        int more = 0;
        switch (style) {
        case RENAME_POSTFIX: more = next_postfix(path, size, cursor); break;
        case RENAME_EXTENSION: more = next_counter(path, cursor, counter_digits[0]); break;
        case RENAME_MAIL: more = next_counter(path, cursor, counter_digits[1]); break;
        default: break;
        }
        if (more == 0 || !looks_like_partial(path + name_start(path))) return more;
    }
}

int have_file_already(const char* netname, std::uint64_t size, std::int64_t mtime, const char* inbound,
                      char* found, std::size_t found_size, int style, int inboundcase)
{
    char path[INBOUND_PATH_SIZE];
    if (!build_final_path(path, sizeof path, inbound, netname, inboundcase)) return 0;
    bool mail = is_mail_name(netname) != 0;
    name_cursor cursor = name_cursor_for(path, mail);
    if (mail) style = RENAME_MAIL;
    for (int n = 0; n < MAX_NAME_CANDIDATES; ++n) {
        struct stat st;
        if (::stat(path, &st) != 0) return 0;
        if (S_ISREG(st.st_mode) && std::uint64_t(st.st_size) == size && file_times_match(st.st_mtime, mtime)) {
            if (found != nullptr && found_size > 0) core::copy_bounded(found, path, found_size);
            return 1;
        }
        if (!next_free_name(path, sizeof path, &cursor, style)) return 0;
    }
    return 0;
}

int is_mail_name(const char* netname)
{
    return core::is_pkt_name(netname) || core::is_tic_name(netname) || core::is_arcmail_name(netname) ||
           core::is_req_name(netname);
}

}  // namespace mavex::spool
