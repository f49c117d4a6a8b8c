// The session's requests to the spool.
#include "protocol/transfer/spool_link.h"

#include <string>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "protocol/received/events.h"
#include "protocol/received/packet_check.h"
#include "protocol/session/hooks.h"
#include "spool/boxes.h"
#include "spool/busy.h"
#include "spool/confirmed.h"
#include "spool/flow_list.h"
#include "spool/inbound.h"
#include "spool/partial_index.h"
#include "spool/queue.h"
#include "spool/queue_order.h"

namespace mavex::protocol {

namespace {

// Adapts the spool's after-receive hook to the session hook in force: arg is the session_state
// that inbound_view stores in hooks.arg, and the spool's file record is passed on as a hooked_file
// of net name, size and mtime. With no hook it answers 0.
int after_recv_bridge(void* arg, const spool::incoming_file& file, const char* partial_path, char* final_path,
                      size_t size)
{
    auto* s = static_cast<session_state*>(arg);
    const session_hooks& hooks = session_hooks_in_force();
    hooked_file f{file.netname, int64_t(file.size), file.mtime};
    return hooks.after_recv ? hooks.after_recv(s, f, partial_path, final_path, size) : 0;
}

// A file received in another session is checked as that session would
// have: protected or not, as it was.
class judged_as {
public:
    // Saves the session's judged_as flag and sets it to 1 or 0 for the lifetime of the object; the
    // destructor puts the saved value back, even on an exception. Copying is deleted so the value
    // is restored exactly once.
    judged_as(session_state* s, bool secure) : s_(s), saved_(s->judged_as) { s->judged_as = secure ? 1 : 0; }
    ~judged_as() { s_->judged_as = saved_; }
    judged_as(const judged_as&) = delete;
    judged_as& operator=(const judged_as&) = delete;

private:
    session_state* s_;
    int saved_;
};

void check_packet_bridge(void* arg, bool secure, const char* netname, int data_fd, const char* data_path,
                         char* final_path, size_t size)
{
    auto* s = static_cast<session_state*>(arg);
    // The packet-header check reads judged_as, so it runs as the receiving session would have:
    // protected exactly when secure is true.
    judged_as as(s, secure);
    pkthdr_check_fd(s, netname, data_fd, EBADF, data_path, final_path, size, s->config);
}

void run_events_bridge(void* arg, bool secure, const char* final_path)
{
    auto* s = static_cast<session_state*>(arg);
    // The file events run under the same judged_as value as the packet check above.
    judged_as as(s, secure);
    run_file_events(s, final_path);
}

spool::inbound_session inbound_view(session_state* s)
{
    // The view holds pointers into s (fa, the counters, the partial index), so it is valid only
    // while s lives and s->fa is not resized. The spool updates freq_count, files_rcvd and
    // bytes_rcvd through these pointers, directly in the session.
    spool::inbound_session v;
    v.fa = s->fa.data();
    v.nfa = s->nfa;
    v.nallfa = s->nallfa;
    v.skip_all = s->skip_all;
    v.secure = s->protects_received();
    v.inbound = s->inbound;
    v.freq_count = &s->freq_count;
    v.files_rcvd = &s->files_rcvd;
    v.bytes_rcvd = &s->bytes_rcvd;
    // The shared partial index is fetched on first use and kept in s->partials, which keeps
    // v.index valid for later views of the same session.
    if (!s->partials) s->partials = spool::shared_partial_index();
    v.index = s->partials.get();
    v.hooks.arg = s;
    // after_recv is set only when a session hook exists; the packet check and event hooks are
    // always set.
    if (session_hooks_in_force().after_recv) v.hooks.after_recv = after_recv_bridge;
    v.hooks.check_packet = check_packet_bridge;
    v.hooks.run_events = run_events_bridge;
    return v;
}

spool::flow_session flow_view(session_transfer* t, std::vector<std::string>* after_success,
                              core::config_record* config)
{
    spool::flow_session f;
    // Every field points into t or config, so the spool's flow-list marks land in this session's
    // own lists; after_success is filled by the caller's spool call.
    f.indexes = &t->flo_indexes;
    f.nosend = &t->nosend_list;
    f.after_success = after_success;
    f.ftrans = &config->ftrans_pairs;
    f.reading = t->flo.fp.get();
    f.reading_path = t->flo.path;
    return f;
}

// The spool keeps a partial's net name as one word of a blank-separated
// description line. A remote may send blanks raw inside a name: they are
// handed over escaped ("\x20"), which names the same file, since the final
// name is decoded from the escapes.
std::string spool_netname(const char* netname)
{
    std::string out;
    for (const char* p = netname; *p; ++p) {
        // Only blank and the characters from tab to carriage return are escaped; anything else,
        // bytes above 0x7f included, is copied. Example: "a b" gives "a\x20b", since blank is 0x20
        // and its two nibbles index hex_digits as '2' and '0'.
        if (*p != ' ' && (*p < '\t' || *p > '\r')) {
            out += *p;
            continue;
        }
        out += "\\x";
        out += core::hex_digits[(*p >> 4) & 15];
        out += core::hex_digits[*p & 15];
    }
    return out;
}

// name holds the spool's form of the net name for as long as the result
// is used.
spool::incoming_file incoming(const transfer_file& f, std::string& name)
{
    name = spool_netname(f.netname);
    spool::incoming_file i;
    // i.netname points into name's buffer, so each caller declares name as a local that outlives
    // its spool call. The signed size and resume offset are converted to the spool's unsigned
    // fields.
    i.netname = name.c_str();
    i.size = uint64_t(f.size);
    i.mtime = f.mtime;
    i.start = f.start;
    i.offset = uint64_t(f.from);
    return i;
}

}  // namespace

int take_session_flag(const core::ftn_addr& addr, core::config_record* config, int* shortage)
{
    return spool::bsy_add(&addr, spool::BSY_SESSION, config, shortage);
}

void touch_session_flags(core::config_record* config) { spool::bsy_touch(config); }

void release_session_flags(const session_handshake* h, core::config_record* config)
{
    // Every address of h is released, whether or not this process took its flag.
    for (int i = 0; i < h->nfa; ++i) spool::bsy_remove(&h->fa[size_t(i)], spool::BSY_SESSION, config);
}

void build_queue(session_transfer* t, const session_handshake* h, core::config_record* config)
{
    // calling() is passed as 1 or 0, telling the scan whether we placed the call.
    spool::queue_scan_addrs(t->queue, h->fa.data(), h->nfa, h->calling() ? 1 : 0, config);
}

void sort_queue(session_transfer* t, const session_handshake* h)
{
    spool::queue_sort(t->queue, h->fa.data(), h->nfa);
}

traffic_totals queue_traffic(session_transfer* t)
{
    traffic_totals totals;
    int64_t netmail = 0, files = 0;
    // The spool reports sizes as signed 64-bit values; they are stored unsigned in the totals.
    spool::queue_sizes(t->queue, &netmail, &files);
    totals.netmail = uint64_t(netmail);
    totals.files = uint64_t(files);
    totals.requests = spool::queue_count_requests(t->queue);
    return totals;
}

void free_queue(session_transfer* t) { t->queue.clear(); }

void rescan_boxes(session_transfer* t, const session_handshake* h, core::config_record* config)
{
    spool::queue_sink sink(t->queue);
    spool::scan_node_fileboxes(sink, h->fa.data(), h->nfa, h->calling() ? 1 : 0, config);
}

void queue_kill_entries(session_transfer* t) { killlist_from_queue(t->kill_list, t->queue); }

void killlist_from_queue(std::vector<kill_entry>& list, spool::queue& queue)
{
    // Clearing action after adding an entry means a second call adds nothing more for it.
    for (spool::queue_entry& e : queue.entries)
        if (e.action == 'a') {
            e.action = 0;
            killlist_add(list, e.path, 0);
        }
}

spool::queue_entry* take_next_entry(session_transfer* t) { return spool::queue_next_unsent(t->queue); }

void remove_from_spool(session_transfer* t, const char* list, const char* file, char action,
                       core::config_record* config)
{
    // The spool fills after_success with the paths to delete once the session ends well; each is
    // then put on the kill list with the mark 's'.
    std::vector<std::string> after_success;
    spool::remove_from_spool(flow_view(t, &after_success, config), list, file, action);
    for (const std::string& path : after_success) killlist_add(t->kill_list, path.c_str(), 's');
}

platform::file_owner open_partial_file(session_state* s, bool* held)
{
    std::string name;
    return spool::open_partial(incoming(s->in, name), inbound_view(s), s->config, held);
}

int find_partial_file(session_state* s, platform::file_owner* stream)
{
    std::string name;
    return spool::find_partial(incoming(s->in, name), inbound_view(s), s->config, stream);
}

int trim_partial_file(session_transfer* t)
{
    // The data file is cut back to t->in.pos through the open stream of t->in.
    return spool::trim_partial(t->in.fp.get(), uint64_t(t->in.pos));
}

int drop_partial_file(session_state* s)
{
    std::string name;
    return spool::drop_partial(incoming(s->in, name), inbound_view(s), s->config);
}

int rename_received_file(session_state* s, const transfer_file& f, bool confirmed)
{
    // Files confirmed earlier go first: an older file never lands over a
    // newer one of its name.
    if (s->confirmed_waiting > 0) finish_confirmed_files(s);
    std::string name;
    // A file without a stream is passed as descriptor -1.
    int fd = f.fp ? ::fileno(f.fp.get()) : -1;
    spool::received_as as;
    as.confirmed = confirmed;
    return spool::rename_received(incoming(f, name), fd, inbound_view(s), s->config, as);
}

int confirm_received_file(session_state* s, const transfer_file& f)
{
    std::string name;
    // fileno is called on f.fp directly, so f must have an open stream.
    return spool::confirm_received(incoming(f, name), ::fileno(f.fp.get()), inbound_view(s), s->config);
}

void finish_confirmed_files(session_state* s)
{
    // The count returned is the number of confirmed moves that failed; it makes
    // rename_received_file retry them first.
    s->confirmed_waiting = spool::finish_confirmed_pairs(inbound_view(s), s->config);
}

int have_received_already(const session_transfer* t, const core::config_record* config, char* found,
                          size_t size)
{
    // The match uses the config's rename style and inbound case rules, so found names the file as
    // it would have been stored.
    return spool::have_file_already(t->in.netname, uint64_t(t->in.size), t->in.mtime, t->inbound, found, size,
                                    config->rename_style, config->inboundcase);
}

void clean_session_partials(session_state* s)
{
    // Confirmed files are moved before the partials are removed, so a confirmed pair that can now
    // be moved gets its final name instead of being removed.
    finish_confirmed_files(s);
    spool::clean_partials(inbound_view(s), s->config);
}

}  // namespace mavex::protocol
