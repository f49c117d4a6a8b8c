// Queue entries: adding (with share fan-out and status records), appending,
// taking and freeing.
#include "spool/queue.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "spool/node_state.h"
#include "spool/owners.h"

namespace mavex::spool {

using core::ftn_addr;

namespace {

queue_entry flavour_mode_sentinel;

constexpr int status_line_max = 260;

struct item {
    const char* path;
    char flavour;
    char action;
    char type;
};

struct status_words {
    char path[SPOOL_PATH_SIZE];
    int64_t size;
    int64_t time;
};

// Reads a link-status record: its first line, three words.
bool read_status(const char* path, status_words* out)
{
    file_handle f(std::fopen(path, "re"));
    if (!f) {
        core::log_msg(1, "Can't open %s: %s", path, std::strerror(errno));
        return false;
    }
    char line[status_line_max + 1];
    if (std::fgets(line, sizeof line, f.get()) == nullptr) {
        core::log_msg(1, "Incorrect status (can't fgets), ignored");
        return false;
    }
    if (std::isspace(static_cast<unsigned char>(line[0]))) {
        core::log_msg(1, "Incorrect status (space first), ignored");
        return false;
    }
    size_t len = std::strlen(line);
    while (len > 0 && std::isspace(static_cast<unsigned char>(line[len - 1])))
        line[--len] = '\0';
    core::log_msg(2, "Status is '%s'", line);
    char* words[3];
    if (core::split_words(3, words, line, "Status") == nullptr) {
        core::log_msg(1, "Incorrect status, ignored");
        return false;
    }
    core::copy_bounded(out->path, words[0], sizeof out->path);
    out->size = core::parse_int64(words[1], nullptr);
    out->time = core::parse_int64(words[2], nullptr);
    return true;
}

queue_entry* make_entry(const item& it, const ftn_addr* addr)
{
    auto* e = new queue_entry;
    if (addr != nullptr) {
        e->addr = *addr;
    } else {
        e->addr.zone = e->addr.net = e->addr.node = e->addr.point = -1;
    }
    e->flavour = it.flavour;
    e->action = it.action;
    e->type = it.type;
    return e;
}

void free_list(queue_entry* list)
{
    if (list == nullptr || list == QUEUE_FLAVOUR_MODE)
        return;
    while (list->next != nullptr)
        list = list->next;
    while (list != nullptr) {
        queue_entry* prev = list->prev;
        delete list;
        list = prev;
    }
}

queue_entry* add_one(queue_entry* list, const item& it, const ftn_addr* addr,
                     core::config_record* cfg, std::vector<ftn_addr>& expanded);

// Mail for a shared address goes to its members too. In list mode the
// members' items stay out of the caller's list (a status record is still
// read, so its messages are logged).
void fan_out(queue_entry* list, const item& it, const ftn_addr* addr, core::config_record* cfg,
             std::vector<ftn_addr>& expanded)
{
    if (addr == nullptr)
        return;
    for (const ftn_addr& done : expanded) {
        if (core::ftnaddr_compare(&done, addr) == 0)
            return;
    }
    expanded.push_back(*addr);
    for (const core::share_entry& share : cfg->shares) {
        if (core::ftnaddr_compare(&share.addr, addr) != 0)
            continue;
        for (const ftn_addr& member : share.members) {
            if (list == QUEUE_FLAVOUR_MODE)
                add_one(QUEUE_FLAVOUR_MODE, it, &member, cfg, expanded);
            else
                free_list(add_one(nullptr, it, &member, cfg, expanded));
        }
    }
}

queue_entry* add_one(queue_entry* list, const item& it, const ftn_addr* addr,
                     core::config_record* cfg, std::vector<ftn_addr>& expanded)
{
    fan_out(list, it, addr, cfg, expanded);
    if (list == QUEUE_FLAVOUR_MODE) {
        if (addr != nullptr) {
            if (core::ftn_node* node = core::node_get(*addr, cfg))
                node_raise_flavour(node, it.type, it.flavour);
        }
        return QUEUE_FLAVOUR_MODE;
    }
    status_words status{};
    if (it.type == 's' && !read_status(it.path, &status))
        return list;
    queue_entry* e = make_entry(it, addr);
    if (it.type == 's') {
        core::copy_bounded(e->path, status.path, sizeof e->path);
        e->size = status.size;
        e->time = status.time;
    } else {
        core::copy_bounded(e->path, it.path, sizeof e->path);
    }
    e->next = list;
    if (list != nullptr)
        list->prev = e;
    return e;
}

}  // namespace

queue_entry* const QUEUE_FLAVOUR_MODE = &flavour_mode_sentinel;

queue_entry* queue_add_entry(queue_entry* list, const char* path, const ftn_addr* addr,
                             char flavour, char action, char type, core::config_record* cfg)
{
    std::vector<ftn_addr> expanded;
    return add_one(list, item{path != nullptr ? path : "", flavour, action, type}, addr, cfg,
                   expanded);
}

queue_entry* queue_append_file(queue_entry* list, const char* path, const ftn_addr* addr,
                               char flavour, char action, char type, core::config_record* cfg)
{
    if (list == QUEUE_FLAVOUR_MODE)
        return list;
    queue_entry* e = queue_add_entry(nullptr, path, addr, flavour, action, type, cfg);
    if (e == nullptr || list == nullptr)
        return e != nullptr ? e : list;
    queue_entry* tail = list;
    while (tail->next != nullptr)
        tail = tail->next;
    tail->next = e;
    e->prev = tail;
    return list;
}

queue_entry* queue_next_unsent(queue_entry* entry)
{
    if (entry == QUEUE_FLAVOUR_MODE)
        return nullptr;
    for (; entry != nullptr; entry = entry->next) {
        if (entry->sent == 0) {
            entry->sent = 1;
            return entry;
        }
    }
    return nullptr;
}

int queue_count_requests(const queue_entry* list)
{
    if (list == QUEUE_FLAVOUR_MODE)
        return 0;
    int n = 0;
    for (; list != nullptr; list = list->next)
        n += list->type == 'r';
    return n;
}

int node_reset_queue_state(const core::node_snapshot* node, void*)
{
    node_clear_queue_state(node->record);
    return 0;
}

void queue_free(queue_entry* list, core::config_record* cfg)
{
    if (list == QUEUE_FLAVOUR_MODE) {
        core::node_foreach(node_reset_queue_state, nullptr, cfg);
        return;
    }
    free_list(list);
}

}  // namespace mavex::spool
