// Queue entries: adding (with share fan-out and status records) through the
// two scan sinks, appending, taking and counting.
#include "spool/queue.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "spool/node_state.h"

namespace mavex::spool {

using core::ftn_addr;

namespace {

// The longest first line read_status takes. fgets fills at most this many characters, so a longer
// line is cut, and only its first part is used as the record.
constexpr int status_line_max = 260;

// The three words of a status record's first line: the path the entry will carry, then its size
// and time as 64-bit integers.
struct status_words {
    char path[SPOOL_PATH_SIZE];
    int64_t size;
    int64_t time;
};

// Reads a link-status record: its first line, three words.
bool read_status(const char* path, status_words* out)
{
    platform::file_owner f(std::fopen(path, "re"));
    if (!f) {
        core::log_msg(core::LOG_ERROR, "Can't open %s: %s", path, platform::error_text(errno).c_str());
        return false;
    }
    char line[status_line_max + 1];
    if (std::fgets(line, sizeof line, f.get()) == nullptr) {
        core::log_msg(core::LOG_ERROR, "Incorrect status (can't fgets), ignored");
        return false;
    }
    // A line that opens with blank space is refused before any trimming, including an empty line
    // that holds only a newline.
    if (std::isspace(static_cast<unsigned char>(line[0]))) {
        core::log_msg(core::LOG_ERROR, "Incorrect status (space first), ignored");
        return false;
    }
    // Trailing blanks and the newline are cut so the last word carries none. For example,
    // "out/a.pkt 42 900\n" becomes the words "out/a.pkt", "42" and "900".
    size_t len = std::strlen(line);
    while (len > 0 && std::isspace(static_cast<unsigned char>(line[len - 1]))) line[--len] = '\0';
    core::log_msg(core::LOG_WARN, "Status is '%s'", line);
    char* words[3];
    // A nullptr from split_words means the line did not give the three words a status needs.
    if (core::split_words(3, words, line, "Status") == nullptr) {
        core::log_msg(core::LOG_ERROR, "Incorrect status, ignored");
        return false;
    }
    core::copy_bounded(out->path, words[0], sizeof out->path);
    out->size = core::parse_int64(words[1], nullptr);
    out->time = core::parse_int64(words[2], nullptr);
    return true;
}

// Fills only the address, flavour, action and type. With no address, all four parts are -1. The
// path, size and time are left to entry_of.
queue_entry make_entry(const queue_item& it, const ftn_addr* addr)
{
    queue_entry e;
    if (addr != nullptr) {
        e.addr = *addr;
    } else {
        e.addr.zone = e.addr.net = e.addr.node = e.addr.point = -1;
    }
    e.flavour = it.flavour;
    e.action = it.action;
    e.type = it.type;
    return e;
}

// The entry an item makes, or false when it is a status record that cannot
// be read (logged).
bool entry_of(const queue_item& it, const ftn_addr* addr, queue_entry* e)
{
    // The status is read before *e is touched, so a record that cannot be read leaves the caller's
    // entry as it was.
    status_words status{};
    if (it.type == 's' && !read_status(it.path, &status)) return false;
    *e = make_entry(it, addr);
    // A status record's entry carries the path, size and time written inside the record, not the
    // record's own path.
    if (it.type == 's') {
        core::copy_bounded(e->path, status.path, sizeof e->path);
        e->size = status.size;
        e->time = status.time;
    } else {
        core::copy_bounded(e->path, it.path, sizeof e->path);
    }
    return true;
}

// Declared ahead because add_one and fan_out call each other.
void add_one(scan_sink& sink, const queue_item& it, const ftn_addr* addr, bool shared,
             core::config_record* cfg, std::vector<ftn_addr>& expanded);

// Mail for a shared address goes to its members too (members of members
// as well, each address once).
void fan_out(scan_sink& sink, const queue_item& it, const ftn_addr* addr, core::config_record* cfg,
             std::vector<ftn_addr>& expanded)
{
    // expanded holds every address whose shares were already walked in this add, so loops among
    // shares end. For example, with A sharing to B and B sharing to A: A is recorded, B is added,
    // then B's walk reaches A, finds it recorded and returns.
    if (addr == nullptr) return;
    for (const ftn_addr& done : expanded) {
        if (core::ftnaddr_compare(&done, addr) == 0) return;
    }
    expanded.push_back(*addr);
    for (const core::share_entry& share : cfg->shares) {
        if (core::ftnaddr_compare(&share.addr, addr) != 0) continue;
        for (const ftn_addr& member : share.members) add_one(sink, it, &member, true, cfg, expanded);
    }
}

void add_one(scan_sink& sink, const queue_item& it, const ftn_addr* addr, bool shared,
             core::config_record* cfg, std::vector<ftn_addr>& expanded)
{
    // Members are handed to the sink before the address itself, so the deepest members come first.
    fan_out(sink, it, addr, cfg, expanded);
    if (shared)
        sink.take_shared(it, addr, cfg);
    else
        sink.take(it, addr, cfg);
}

}  // namespace

// push_front puts each taken entry ahead of those taken before it.
void queue_sink::take(const queue_item& it, const ftn_addr* addr, core::config_record*)
{
    queue_entry e;
    if (entry_of(it, addr, &e)) q_.entries.push_front(e);
}

// A session sends only its remote's own items; a member's status record
// is still read, so that its messages are logged.
void queue_sink::take_shared(const queue_item& it, const ftn_addr* member, core::config_record*)
{
    // The entry is thrown away; only the read, with its logging, matters here.
    queue_entry unused;
    entry_of(it, member, &unused);
}

void flavour_sink::take(const queue_item& it, const ftn_addr* addr, core::config_record* cfg)
{
    // An item with no address raises no node's flavour.
    if (addr == nullptr) return;
    if (core::ftn_node* node = core::node_get(*addr, cfg)) node_raise_flavour(node, it.type, it.flavour);
}

void flavour_sink::take_shared(const queue_item& it, const ftn_addr* member, core::config_record* cfg)
{
    take(it, member, cfg);
}

void queue_add_entry(scan_sink& sink, const char* path, const ftn_addr* addr, char flavour, char action,
                     char type, core::config_record* cfg)
{
    // A fresh list for each call, so share loops are cut within one add only. A nullptr path
    // becomes an empty one.
    std::vector<ftn_addr> expanded;
    add_one(sink, queue_item{path != nullptr ? path : "", flavour, action, type}, addr, false, cfg, expanded);
}

void queue_add_entry(queue& q, const char* path, const ftn_addr* addr, char flavour, char action, char type,
                     core::config_record* cfg)
{
    queue_sink sink(q);
    queue_add_entry(sink, path, addr, flavour, action, type, cfg);
}

void queue_append_file(queue& q, const char* path, const ftn_addr* addr, char flavour, char action, char type,
                       core::config_record* cfg)
{
    // Entries are built in a scratch queue and spliced onto the end. They therefore follow the
    // existing entries, in the order the add produced, rather than going to the front.
    queue added;
    queue_add_entry(added, path, addr, flavour, action, type, cfg);
    q.entries.splice(q.entries.end(), added.entries);
}

queue_entry* queue_next_unsent(queue& q)
{
    // Each entry is marked sent as it is returned, so it is handed out once. Later calls walk the
    // list from the front to the next unsent entry.
    for (queue_entry& e : q.entries) {
        if (e.sent == 0) {
            e.sent = 1;
            return &e;
        }
    }
    return nullptr;
}

int queue_count_requests(const queue& q)
{
    int n = 0;
    for (const queue_entry& e : q.entries) n += e.type == 'r';
    return n;
}

int node_reset_queue_state(const core::node_snapshot* node, void*)
{
    node_clear_queue_state(node->record);
    return 0;
}

void clear_queue_states(core::config_record* cfg)
{
    // Runs node_reset_queue_state through node_foreach with no extra argument.
    core::node_foreach(node_reset_queue_state, nullptr, cfg);
}

}  // namespace mavex::spool
