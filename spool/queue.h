// queue: the items queued for a remote, and the sinks an outbound scan
// feeds.
//
// A queue owns its entries (queue_entry) in sending order; addresses of
// entries stay valid while entries are added. A scan hands every item it
// finds to a scan_sink: a queue_sink collects entries into a session's
// queue, a flavour_sink only raises the mail or files flavour of the item's
// node (the client manager's scan). queue_add_entry fans an item out to the
// members of a `share` of its address (each shared address once, so share
// cycles end) and then gives it to the sink; a queue_sink keeps only the
// remote's own items and puts each new one in front (a status record, type
// 's', is read first and gives the entry its path, size and time; one that
// cannot be read adds nothing). queue_append_file puts one new entry at the
// tail. queue_next_unsent marks and returns the first untaken entry, or
// nullptr. clear_queue_states clears the queue state of every node of the
// configuration.
#pragma once

#include <cstdint>
#include <list>

#include "core/config.h"
#include "core/ftnaddr.h"
#include "core/nodes.h"
#include "spool/outbound_names.h"

namespace mavex::spool {

struct queue_entry {
    core::ftn_addr addr;  // no address: empty domain, -1 in every number
    char flavour = 0;
    char action = 0;  // q_action: 0 leave, 'd' delete, 't' truncate, 's', 'a'
    char type = 0;    // q_type: 'm' netmail, 'l' flow list, 'r' request, 's' status, 0 file
    char path[SPOOL_PATH_SIZE] = {};
    int64_t size = 0;
    int64_t time = 0;
    int sent = 0;
};

// A list keeps entries in place, so an entry taken for sending stays valid
// while a rescan adds more.
struct queue {
    std::list<queue_entry> entries;

    bool empty() const { return entries.empty(); }
    void clear() { entries.clear(); }
};

// One spool file as a scan finds it.
struct queue_item {
    const char* path;
    char flavour;
    char action;
    char type;
};

class scan_sink {
public:
    virtual ~scan_sink() = default;
    // An item for addr (nullptr: no address).
    virtual void take(const queue_item& it, const core::ftn_addr* addr, core::config_record* cfg) = 0;
    // The same item for a member of a share of the item's address.
    virtual void take_shared(const queue_item& it, const core::ftn_addr* member,
                             core::config_record* cfg) = 0;
};

class queue_sink final : public scan_sink {
public:
    explicit queue_sink(queue& q) : q_(q) {}
    void take(const queue_item& it, const core::ftn_addr* addr, core::config_record* cfg) override;
    void take_shared(const queue_item& it, const core::ftn_addr* member, core::config_record* cfg) override;

private:
    queue& q_;
};

class flavour_sink final : public scan_sink {
public:
    void take(const queue_item& it, const core::ftn_addr* addr, core::config_record* cfg) override;
    void take_shared(const queue_item& it, const core::ftn_addr* member, core::config_record* cfg) override;
};

void queue_add_entry(scan_sink& sink, const char* path, const core::ftn_addr* addr, char flavour, char action,
                     char type, core::config_record* cfg);
void queue_add_entry(queue& q, const char* path, const core::ftn_addr* addr, char flavour, char action,
                     char type, core::config_record* cfg);
void queue_append_file(queue& q, const char* path, const core::ftn_addr* addr, char flavour, char action,
                       char type, core::config_record* cfg);
queue_entry* queue_next_unsent(queue& q);
int queue_count_requests(const queue& q);
void clear_queue_states(core::config_record* cfg);

// node_foreach callback: clears hold_until, busy and both flavours; 0.
int node_reset_queue_state(const core::node_snapshot* node, void* arg);

}  // namespace mavex::spool
