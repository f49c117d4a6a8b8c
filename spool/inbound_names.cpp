// Final names of received files: the safe name, candidate names on
// collisions and the "already have" test.
#include "spool/inbound_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/text.h"

namespace mavex::spool {

namespace {

constexpr std::size_t name_max = 255;                         // longest name the file system takes
constexpr std::size_t postfix_room = 6;                       // ".10001": room kept by the first postfix
constexpr std::uint64_t postfix_max = 999999999999999999ULL;  // far past any inbound
constexpr std::size_t namesakes_kept_from = 16;               // taken candidates worth keeping
constexpr std::size_t namesakes_max_bases = 256;
constexpr std::size_t namesakes_max_names = MAX_NAME_CANDIDATES;
constexpr std::chrono::seconds namesakes_life{60};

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

// "XXXXXXXX.hr" or "XXXXXXXX.dt" in any case: the shape of a partial pair.
bool looks_like_partial(const std::string& name)
{
    if (name.size() != 11 || name[8] != '.') return false;
    for (int i = 0; i < 8; ++i)
        if (core::hex_value(name[size_t(i)]) < 0) return false;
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

std::size_t name_limit(const char* path, std::size_t size)
{
    return std::min(path_limit(size), name_start(path) + name_max);
}

// Writes ".n" at the cursor. A name at the length limit gives up its last
// characters to a longer number, so that a count never runs out of room.
int write_postfix(char* path, std::size_t size, name_cursor* c, std::uint64_t n)
{
    char text[24];
    std::size_t len =
        std::size_t(std::snprintf(text, sizeof text, ".%llu", static_cast<unsigned long long>(n)));
    std::size_t limit = name_limit(path, size);
    std::size_t pos = c->pos;
    if (pos + len > limit) {
        if (limit < name_start(path) + 1 + len) return 0;
        pos = limit - len;
    }
    std::memcpy(path + pos, text, len + 1);
    c->pos = c->end = pos;
    return 1;
}

int advance_postfix(char* path, std::size_t size, name_cursor* c, std::uint64_t steps)
{
    std::size_t len = std::strlen(path);
    if (c->pos >= len) {
        // First candidate: keep room for ".10001", cutting the name (never
        // the directory) when the path is too long for it.
        std::size_t start = name_start(path);
        std::size_t limit = name_limit(path, size);
        if (limit < start + 1 + postfix_room) return 0;
        len = std::min(len, limit - postfix_room);
        std::memcpy(path + len, ".1", 3);
        c->pos = c->end = len;
        if (--steps == 0) return 1;
    }
    if (path[c->pos] != '.') return 0;
    const char* digits = path + c->pos + 1;
    char* stop = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(digits, &stop, 10);
    if (stop == digits || *stop != '\0' || *digits < '1' || *digits > '9' || errno != 0) return 0;
    if (n > postfix_max || steps > postfix_max - n) return 0;
    return write_postfix(path, size, c, n + steps);
}

// radix to the power width, or UINT64_MAX when that does not fit.
std::uint64_t power_or_max(std::uint64_t radix, std::size_t width)
{
    std::uint64_t p = 1;
    for (std::size_t i = 0; i < width; ++i) {
        if (p > UINT64_MAX / radix) return UINT64_MAX;
        p *= radix;
    }
    return p;
}

// Counts steps on in the characters from the cursor to end, the last
// fastest; a carry past the cursor draws the character before it into the
// counter, which starts again from all '0'.
int advance_counter(char* path, name_cursor* c, const char* digits, std::uint64_t steps)
{
    std::size_t start = name_start(path);
    auto extend = [&](std::size_t at) {
        if (at < start || at >= c->end || path[at] == '.') return false;
        path[at] = '0';
        c->pos = at;
        return true;
    };
    if (c->pos >= c->end) {
        if (c->end == 0 || !extend(c->end - 1)) return 0;
        if (--steps == 0) return 1;
    }
    const std::uint64_t radix = std::strlen(digits);
    std::uint64_t value = 0;
    for (std::size_t i = c->pos; i < c->end; ++i) {
        const char* d = path[i] != '\0' ? std::strchr(digits, path[i]) : nullptr;
        value = value * radix + std::uint64_t(d != nullptr ? d - digits : 0);
    }
    for (;;) {
        std::uint64_t span = power_or_max(radix, c->end - c->pos);
        std::uint64_t room = span == UINT64_MAX ? UINT64_MAX - value : span - 1 - value;
        if (steps <= room) break;
        steps -= room + 1;
        if (c->pos == 0 || !extend(c->pos - 1)) return 0;
        value = 0;
    }
    value += steps;
    for (std::size_t i = c->end; i-- > c->pos;) {
        path[i] = digits[value % radix];
        value /= radix;
    }
    return 1;
}

// Moves the path steps candidates on, without passing over anything.
int advance(char* path, std::size_t size, name_cursor* c, int style, std::uint64_t steps)
{
    switch (style) {
    case RENAME_POSTFIX:
        return advance_postfix(path, size, c, steps);
    case RENAME_EXTENSION:
        return advance_counter(path, c, counter_digits[0], steps);
    case RENAME_MAIL:
        return advance_counter(path, c, counter_digits[1], steps);
    default:
        return 0;
    }
}

// A candidate that can be taken: no file, link or directory of its name,
// and not shaped like a partial.
bool is_absent(const char* path)
{
    struct stat st;
    return !looks_like_partial(path + name_start(path)) && ::lstat(path, &st) != 0 && errno == ENOENT;
}

// One candidate of a search: the path and its cursor.
struct candidate {
    char path[INBOUND_PATH_SIZE];
    name_cursor cursor;
};

// Candidate base + steps in out; false when the candidates end before it.
bool candidate_after(const candidate& base, std::size_t size, int style, std::uint64_t steps, candidate* out)
{
    *out = base;
    return advance(out->path, size, &out->cursor, style, steps) != 0;
}

// A file of the inbound as "already have" compares it: its size and its
// time without the lowest bit.
struct file_key {
    std::uint64_t size = 0;
    std::int64_t time = 0;
    bool operator==(const file_key&) const = default;
};

struct file_key_hash {
    std::size_t operator()(const file_key& k) const
    {
        return std::hash<std::uint64_t>{}(k.size * 0x9e3779b97f4a7c15ULL ^ std::uint64_t(k.time | 1));
    }
};

file_key key_of(std::uint64_t size, std::int64_t time) { return {size, time | 1}; }

// The lstat answer to "is this candidate the offered file": a regular
// file (never a link, whatever it points at) of that size and time.
bool holds_file(const struct stat& st, std::uint64_t size, std::int64_t mtime)
{
    return S_ISREG(st.st_mode) && std::uint64_t(st.st_size) == size && file_times_match(st.st_mtime, mtime);
}

// The candidate names of one final path met so far: the first `seen` of
// them were taken when they were looked at, and each regular one is listed
// under its size and time. A walk goes on from where the last one stopped,
// so each candidate is looked at once, not once per offer; a listed file is
// looked at again before it counts. The files this process moves into the
// inbound under one of these names are noted as they arrive.
class namesakes {
public:
    namesakes(const char* base, name_cursor cursor, int style)
        : made_(std::chrono::steady_clock::now()), style_(style)
    {
        core::copy_bounded(next_, base, sizeof next_);
        cursor_ = cursor;
    }

    int has(std::uint64_t size, std::int64_t mtime, char* found, std::size_t found_size)
    {
        auto range = by_file_.equal_range(key_of(size, mtime));
        for (auto it = range.first; it != range.second;) {
            struct stat st;
            const std::string& p = paths_[it->second];
            if (::lstat(p.c_str(), &st) == 0 && holds_file(st, size, mtime))
                return answer(p.c_str(), found, found_size);
            it = by_file_.erase(it);  // gone or changed since
        }
        while (!used_up_ && paths_.size() < std::size_t(MAX_NAME_CANDIDATES)) {
            struct stat st;
            if (::lstat(next_, &st) != 0) return 0;
            std::uint32_t n = add(next_, st);
            if (holds_file(st, size, mtime)) return answer(paths_[n].c_str(), found, found_size);
            used_up_ = next_free_name(next_, sizeof next_, &cursor_, style_) == 0;
        }
        return 0;
    }

    void stored(const char* path, std::uint64_t size, std::int64_t mtime)
    {
        auto it = number_.find(path);
        if (it != number_.end()) by_file_.emplace(key_of(size, mtime), it->second);
    }

    std::size_t seen() const { return paths_.size(); }
    bool stale(std::chrono::steady_clock::time_point now) const { return now - made_ > namesakes_life; }
    std::chrono::steady_clock::time_point made() const { return made_; }

private:
    static int answer(const char* path, char* found, std::size_t found_size)
    {
        if (found != nullptr && found_size > 0) core::copy_bounded(found, path, found_size);
        return 1;
    }

    std::uint32_t add(const char* path, const struct stat& st)
    {
        auto n = std::uint32_t(paths_.size());
        paths_.emplace_back(path);
        number_.emplace(paths_.back(), n);
        if (S_ISREG(st.st_mode)) by_file_.emplace(key_of(std::uint64_t(st.st_size), st.st_mtime), n);
        return n;
    }

    std::chrono::steady_clock::time_point made_;
    int style_;
    char next_[INBOUND_PATH_SIZE];  // the first candidate not looked at yet
    name_cursor cursor_;
    bool used_up_ = false;
    std::deque<std::string> paths_;  // candidate n, in walk order
    std::unordered_map<std::string_view, std::uint32_t> number_;
    std::unordered_multimap<file_key, std::uint32_t, file_key_hash> by_file_;
};

using namesakes_ptr = std::unique_ptr<namesakes>;

// The namesakes of the final paths with many of them, for the whole
// process. A session takes a path's entry out while it walks and puts it
// back after, so no lock is held over the look-ups (the mutex is taken
// alone, with nothing nested inside); two sessions asking
// for one path at once each walk, and the last one's entry stays. Entries
// are read again after a while, so that changes another program made to
// the inbound are seen; the oldest go first when there are too many.
struct namesakes_table {
    std::mutex mutex;
    std::unordered_map<std::string, namesakes_ptr> bases;  // under mutex
    std::size_t names = 0;                                 // candidates held, under mutex
};

// Never destroyed: a session may still ask while the process ends.
namesakes_table& known_namesakes()
{
    static auto* table = new namesakes_table;
    return *table;
}

std::string namesakes_key(const char* base, int style) { return std::to_string(style) + base; }

namesakes_ptr take_namesakes(const char* base, int style)
{
    namesakes_table& t = known_namesakes();
    std::lock_guard<std::mutex> g(t.mutex);
    auto it = t.bases.find(namesakes_key(base, style));
    if (it == t.bases.end()) return nullptr;
    namesakes_ptr p = std::move(it->second);
    t.bases.erase(it);
    t.names -= p->seen();
    if (p->stale(std::chrono::steady_clock::now())) return nullptr;
    return p;
}

void keep_namesakes(namesakes_ptr p, const char* base, int style)
{
    // A few names are looked up at once every time; only crowds are kept.
    if (p->seen() < namesakes_kept_from) return;
    namesakes_table& t = known_namesakes();
    std::lock_guard<std::mutex> g(t.mutex);
    while (!t.bases.empty() &&
           (t.bases.size() >= namesakes_max_bases || t.names + p->seen() > namesakes_max_names)) {
        auto oldest = t.bases.begin();
        for (auto it = t.bases.begin(); it != t.bases.end(); ++it)
            if (it->second->made() < oldest->second->made()) oldest = it;
        t.names -= oldest->second->seen();
        t.bases.erase(oldest);
    }
    t.names += p->seen();
    namesakes_ptr& slot = t.bases[namesakes_key(base, style)];
    if (slot) t.names -= slot->seen();  // another session's walk of the same path
    slot = std::move(p);
}

}  // namespace

bool build_final_path(char* buf, std::size_t size, const char* inbound, const char* netname, int inboundcase,
                      bool* cut)
{
    if (cut != nullptr) *cut = false;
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
    std::size_t room = std::min(limit - path.size(), name_max);
    if (name.size() > room) {
        name.resize(room);
        if (cut != nullptr) *cut = true;
    }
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
        int more = advance(path, size, cursor, style, 1);
        if (more == 0 || !looks_like_partial(path + name_start(path))) return more;
    }
}

int next_absent_name(char* path, std::size_t size, name_cursor* cursor, int style)
{
    if (size > INBOUND_PATH_SIZE) size = INBOUND_PATH_SIZE;
    candidate base;
    core::copy_bounded(base.path, path, sizeof base.path);
    base.cursor = *cursor;
    // Namesakes fill the candidates from the front: gallop over the taken
    // ones (1, 2, 4, ... on), then halve the gap between the last taken
    // and the first free one, a few dozen look-ups for any count.
    std::uint64_t taken = 0, free_at = 0;
    candidate probe{}, found{};
    bool have = false;  // found holds candidate free_at
    for (std::uint64_t step = 1;; step *= 2) {
        if (!candidate_after(base, size, style, step, &probe)) {
            free_at = step;  // past the last candidate
            break;
        }
        if (is_absent(probe.path)) {
            free_at = step;
            found = probe;
            have = true;
            break;
        }
        taken = step;
        if (step > UINT64_MAX / 4) return 0;
    }
    while (free_at - taken > 1) {
        std::uint64_t mid = taken + (free_at - taken) / 2;
        if (!candidate_after(base, size, style, mid, &probe)) {
            free_at = mid;
            have = false;
        } else if (is_absent(probe.path)) {
            free_at = mid;
            found = probe;
            have = true;
        } else {
            taken = mid;
        }
    }
    if (!have) return 0;
    core::copy_bounded(path, found.path, size);
    *cursor = found.cursor;
    return 1;
}

int have_file_already(const char* netname, std::uint64_t size, std::int64_t mtime, const char* inbound,
                      char* found, std::size_t found_size, int style, int inboundcase)
{
    char path[INBOUND_PATH_SIZE];
    bool cut = false;
    // A cut name may be another file's cut the same way: never the same file.
    if (!build_final_path(path, sizeof path, inbound, netname, inboundcase, &cut) || cut) return 0;
    bool mail = is_mail_name(netname) != 0;
    if (mail) style = RENAME_MAIL;
    namesakes_ptr known = take_namesakes(path, style);
    if (!known) known = std::make_unique<namesakes>(path, name_cursor_for(path, mail), style);
    int rc = known->has(size, mtime, found, found_size);
    keep_namesakes(std::move(known), path, style);
    return rc;
}

void note_received_namesake(const char* base_path, int style, const char* path, std::uint64_t size,
                            std::int64_t mtime)
{
    namesakes_table& t = known_namesakes();
    std::lock_guard<std::mutex> g(t.mutex);
    auto it = t.bases.find(namesakes_key(base_path, style));
    if (it != t.bases.end()) it->second->stored(path, size, mtime);
}

int is_mail_name(const char* netname)
{
    return core::is_pkt_name(netname) || core::is_tic_name(netname) || core::is_arcmail_name(netname) ||
           core::is_req_name(netname);
}

}  // namespace mavex::spool
