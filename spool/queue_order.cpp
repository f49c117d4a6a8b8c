// Queue order and traffic totals.
#include "spool/queue_order.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <list>

#include "core/files.h"
#include "core/text.h"
#include "platform/owners.h"
#include "spool/flow_list_index.h"

namespace mavex::spool {

using core::ftn_addr;

namespace {

constexpr char type_order[] = "srmld";
constexpr int list_line_max = 261;  // a line as the sizes read it

bool empty_addr(const ftn_addr& a)
{
    return a.domain[0] == '\0' && a.zone == -1 && a.net == -1 && a.node == -1 && a.point == -1;
}

// Position in the type order; types outside it rank after every one inside.
int type_rank(char type)
{
    const char* at = type != 0 ? std::strchr(type_order, type) : nullptr;
    return at != nullptr ? int(at - type_order) : int(sizeof type_order);
}

// 0 packet, 1 arcmail, 2 other, 3 tic.
int name_class(const char* path)
{
    if (core::is_pkt_name(path)) return 0;
    if (core::is_arcmail_name(path)) return 1;
    if (core::is_tic_name(path)) return 3;
    return 2;
}

// Address rule: 1 n first, 0 r first, -1 undecided.
int address_rule(const queue_entry& n, const queue_entry& r, const ftn_addr* addrs, int count)
{
    if (core::ftnaddr_compare(&n.addr, &r.addr) == 0) return -1;
    if (empty_addr(r.addr)) return 0;
    if (empty_addr(n.addr)) return 1;
    for (int i = 0; i < count; ++i) {
        if (core::ftnaddr_compare(&r.addr, &addrs[i]) == 0) return 0;
        if (core::ftnaddr_compare(&n.addr, &addrs[i]) == 0) return 1;
    }
    return -1;
}

// Sums the files a flow list names; the list's own entry gets the total
// and the newest time.
void size_flow_list(queue_entry* e, int64_t* files)
{
    platform::file_owner f(std::fopen(e->path, "re"));
    if (!f) return;
    e->size = 0;
    e->time = 0;
    char line[list_line_max + 1];
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
        if (line[0] == '~' || line[0] == '$') continue;
        size_t len = std::strlen(line);
        // A last line still being written names no file yet.
        if ((len == 0 || line[len - 1] != '\n') && std::feof(f.get()) && !flo_list_settled(::fileno(f.get())))
            break;
        while (len > 0 && std::isspace(static_cast<unsigned char>(line[len - 1]))) line[--len] = '\0';
        const char* name = (line[0] == '#' || line[0] == '^') ? line + 1 : line;
        struct stat st;
        if (name[0] == '\0' || ::stat(name, &st) != 0) continue;
        *files += st.st_size;
        e->size += st.st_size;
        if (int64_t(st.st_mtime) > e->time) e->time = st.st_mtime;
    }
}

}  // namespace

bool queue_precedes(const queue_entry& n, const queue_entry& r, const ftn_addr* addrs, int count)
{
    if (n.sent != 0 || r.sent != 0) return n.sent - r.sent > 0;
    const int by_addr = address_rule(n, r, addrs, count);
    if (by_addr >= 0) return by_addr == 1;
    if (n.type != r.type) return type_rank(n.type) < type_rank(r.type);
    if (n.type != 'd') return false;
    const int nc = name_class(n.path), rc = name_class(r.path);
    return nc < rc || (nc == rc && n.time < r.time);
}

// Each entry in turn goes before the first of the sorted ones it precedes:
// the rule is no strict order, so only this insertion gives its result.
void queue_sort(queue& q, const ftn_addr* addrs, int count)
{
    std::list<queue_entry> sorted;
    while (!q.entries.empty()) {
        auto at = sorted.begin();
        while (at != sorted.end() && !queue_precedes(q.entries.front(), *at, addrs, count)) ++at;
        sorted.splice(at, q.entries, q.entries.begin());
    }
    q.entries.swap(sorted);
}

void queue_sizes(queue& q, int64_t* netmail, int64_t* files)
{
    *netmail = 0;
    *files = 0;
    for (queue_entry& e : q.entries) {
        if (e.type == 'l' && e.size == 0) {
            size_flow_list(&e, files);
            continue;
        }
        if (e.type == 'l' || e.type == 's') {
            *files += e.size;
            continue;
        }
        struct stat st;
        if (e.size == 0 && ::stat(e.path, &st) == 0) {
            e.size = st.st_size;
            e.time = st.st_mtime;
        }
        *(e.type == 'm' ? netmail : files) += e.size;
    }
}

}  // namespace mavex::spool
