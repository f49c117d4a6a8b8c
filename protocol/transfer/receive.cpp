// M_FILE and M_EOB: what we do with the files the remote offers.
#include "protocol/transfer/receive.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/words.h"
#include "platform/errors.h"
#include "protocol/codec/data_codec.h"
#include "protocol/handshake/args.h"
#include "protocol/session/frames.h"
#include "protocol/session/hooks.h"
#include "protocol/session/rate_limit.h"
#include "protocol/session/stage.h"
#include "protocol/transfer/data_blocks.h"
#include "protocol/transfer/sending.h"
#include "protocol/transfer/spool_link.h"

namespace mavex::protocol {

namespace {

// One offer as read from the wire.
struct offer {
    const char* name;  // as the remote wrote it, whole
    int64_t size;
    int64_t mtime;
    bool nr_request;  // offset "-1": the sender asks where to start
    int64_t offset;
    const char* options;
};

bool same_request(const get_request& r, const char* name, int64_t size, int64_t mtime)
{
    return r.size == size && r.mtime == mtime &&
           core::unescape_chars(r.name.c_str()) == core::unescape_chars(name);
}

void answer(session_state* s, int cmd, const offer& o)
{
    std::string text = std::string(o.name) + " " + std::to_string(o.size) + " " + std::to_string(o.mtime);
    msg_put(s, cmd, text.c_str(), nullptr);
}

// Non-destructive skip: the remote keeps the file for a later session.
int skip_for_now(session_state* s, const offer& o)
{
    core::log_msg(core::LOG_WARN, "skipping %s (non-destructive)", log_wire(o.name).c_str());
    answer(s, M_SKIP, o);
    transfer_clear(s->in);
    return 1;
}

// Ask for the file from the length we hold.
int ask_offset(session_state* s, const offer& o)
{
    transfer_file& f = s->in;
    core::log_msg(core::LOG_WARN, "have %llu byte(s) of %s", (unsigned long long)f.pos,
                  log_wire(o.name).c_str());
    std::string text = std::string(o.name) + " " + std::to_string(o.size) + " " + std::to_string(o.mtime) +
                       " " + std::to_string(f.pos);
    msg_put(s, M_GET, text.c_str(), nullptr);
    request_add(s, o.name, o.size, o.mtime);
    transfer_clear(f);
    return 1;
}

void take_options(session_codec* codecs, const session_transfer* t, const char* options)
{
    for (const std::string& w : arg_words(options)) {
        if (const data_codec* codec = find_data_codec_named(w.c_str())) {
            if (codecs->recv_coding.row != codec) {
                core::log_msg(core::LOG_INFO, "gzip mode is on for %s", log_wire(t->in.netname).c_str());
                start_recv_coding(codecs, codec);
            }
        } else {
            core::log_msg(core::LOG_INFO, "Unknown option %s for %s ignored", log_wire(w.c_str()).c_str(),
                          log_wire(t->in.netname).c_str());
        }
    }
}

// The first option word naming a way of packing data that this side has
// no codec for, or "".
std::string undecodable_option(const char* options)
{
    for (const std::string& w : arg_words(options))
        if (is_data_method_word(w.c_str()) && !find_data_codec_named(w.c_str())) return w;
    return std::string();
}

// Accept when the partial holds exactly the offset, else ask.
int resume_or_ask(session_state* s, const offer& o, core::config_record* cfg)
{
    transfer_file& f = s->in;
    if (f.pos != o.offset) return ask_offset(s, o);
    core::log_msg(core::LOG_NOTE, "receiving %s (%llu byte(s), off %llu)", log_wire(f.netname).c_str(),
                  (unsigned long long)f.size, (unsigned long long)o.offset);
    rate_setup(s, cfg->rate_rules, &s->recv_limit, f.netname);
    take_options(s, s, o.options);
    if (fseeko(f.fp.get(), o.offset, SEEK_SET) != 0) {
        core::log_msg(core::LOG_ERROR, "fseek: %s", platform::error_text(errno).c_str());
        return 0;
    }
    f.from = o.offset;
    // Nothing is left to come (an empty file, or a partial already whole):
    // a sender need not send a data frame for it, so it is complete now.
    if (f.pos == f.size) return finish_received_file(s) == READ_GO_ON ? 1 : 0;
    return 1;
}

// The before_recv hook, the skip rules and "already have": 1 when one of
// them answered the offer.
int skipped_by_rules(session_state* s, const offer& o, core::config_record* cfg)
{
    std::string name = log_wire(o.name);
    auto size = (unsigned long long)o.size;
    const session_hooks& hooks = session_hooks_in_force();
    int verdict = hooks.before_recv ? hooks.before_recv(s, o.nr_request ? -1 : (long long)o.offset) : 0;
    bool destructive;
    if (verdict > 0) {
        destructive = verdict == 2;
        core::log_msg(core::LOG_ERROR, "skipping %s (%sdestructive, %llu byte(s), by Perl before_recv)",
                      name.c_str(), destructive ? "" : "non-", size);
    } else if (const core::skip_rule* rule = skip_mask_test(s, s->in, cfg)) {
        destructive = rule->destr != 0;
        core::log_msg(core::LOG_ERROR, "skipping %s (%sdestructive, %llu byte(s), mask %s)", name.c_str(),
                      destructive ? "" : "non-", size, rule->mask.c_str());
    } else {
        char found[PATH_SIZE] = {};
        if (!have_received_already(s, s->config, found, sizeof found)) return 0;
        core::log_msg(core::LOG_WARN, "already have %s (%s, %llu byte(s))", name.c_str(), found, size);
        destructive = true;
    }
    answer(s, destructive ? M_GOT : M_SKIP, o);
    transfer_clear(s->in);
    return 1;
}

// The file kept while the remote is in ND mode gets its name (also at M_EOB).
int rename_kept_file(session_state* s)
{
    if (!s->in_complete.netname[0]) return 1;
    if (!rename_received_file(s, s->in_complete, true)) {
        save_failed(s, s->in_complete);
        return 0;
    }
    transfer_clear(s->in_complete);
    return 1;
}

int64_t stream_length(FILE* fp)
{
    struct stat st;
    return fstat(fileno(fp), &st) == 0 ? int64_t(st.st_size) : 0;
}

bool read_offer(session_state* s, char* text, offer* o)
{
    file_args a;
    if (!read_file_args(s, text, M_FILE, &a)) return false;
    o->name = a.name;
    o->size = a.size;
    o->mtime = a.mtime;
    o->nr_request = a.offset_request;
    o->offset = a.offset;
    o->options = a.options;
    return true;
}

void start_in(session_transfer* t, const offer& o)
{
    transfer_clear(t->in);
    t->in.start = core::current_time();
    core::copy_bounded(t->in.netname, o.name, NETNAME_SIZE);
    t->in.size = o.size;
    t->in.mtime = o.mtime;
}

void note_nr_request(session_handshake* h, const session_transfer* t)
{
    core::log_msg(core::LOG_DETAIL, "got offset request for %s", log_wire(t->in.netname).c_str());
    if (h->nr & NR_REMOTE_NR) return;
    h->nr |= NR_REMOTE_NR;
    if (!(h->nd & ND_REMOTE_IN_ND_MODE)) core::log_msg(core::LOG_NOTE, "remote is in NR mode");
}

}  // namespace

void request_add(session_transfer* t, const char* name, int64_t size, int64_t mtime)
{
    request_answered(t, name, size, mtime);
    t->get_requests.push_back({name, size, mtime});
    t->pending_gets = int(t->get_requests.size());
}

bool request_answered(session_transfer* t, const char* name, int64_t size, int64_t mtime)
{
    for (auto it = t->get_requests.begin(); it != t->get_requests.end(); ++it)
        if (same_request(*it, name, size, mtime)) {
            t->get_requests.erase(it);
            t->pending_gets = int(t->get_requests.size());
            return true;
        }
    return false;
}

void requests_drop(session_transfer* t)
{
    t->get_requests.clear();
    t->pending_gets = 0;
}

const core::skip_rule* skip_mask_test(const session_handshake* h, const transfer_file& f,
                                      core::config_record* cfg)
{
    int link_class = session_link_class(h);
    for (const core::skip_rule& r : cfg->skip_rules) {
        if (!(r.type & link_class) || !core::wildcard_match(r.mask.c_str(), f.netname, true)) continue;
        if (r.size < 0) return nullptr;
        return f.size >= r.size ? &r : nullptr;
    }
    return nullptr;
}

int handle_m_file(session_state* s, char* text, int, core::config_record* cfg)
{
    offer o{};
    if (!read_offer(s, text, &o)) return 0;
    end_recv_coding(s);
    if (s->in.fp && file_cmp(s->in, o.name, o.size, o.mtime) != 0) close_partial(s);
    if (!rename_kept_file(s)) return 0;
    request_answered(s, o.name, o.size, o.mtime);
    if (strlen(o.name) > size_t(NETNAME_MAX)) {
        // Kept whole in the answer: a cut name would match nothing at the
        // remote, and could mix two files in one partial here.
        core::log_msg(core::LOG_ERROR, "name of %zu characters is too long: %.60s...", strlen(o.name),
                      log_wire(o.name).c_str());
        return skip_for_now(s, o);
    }
    if (std::string packed = undecodable_option(o.options); !packed.empty()) {
        // Its data could only be stored as it comes, packed, as if it were
        // the file: the remote keeps it for a session that can take it.
        core::log_msg(core::LOG_ERROR, "%s: data packed as %s cannot be taken", log_wire(o.name).c_str(),
                      packed.c_str());
        return skip_for_now(s, o);
    }
    if (!s->in.fp) start_in(s, o);
    if (o.nr_request) {
        note_nr_request(s, s);
        if (s->in.fp) return ask_offset(s, o);
    } else if (s->in.fp) {
        return resume_or_ask(s, o, cfg);
    }
    if (skipped_by_rules(s, o, cfg)) return 1;
    // An offer we will only answer with M_GET (NR, or an offset beyond what
    // a new pair holds) makes no partial: pairs are made for data coming.
    int have = -1;
    bool held = false;
    if (!s->skip_all && (o.nr_request || o.offset != 0)) {
        have = find_partial_file(s, &s->in.fp);
        held = have == -2;
    } else if (!s->skip_all) {
        s->in.fp = open_partial_file(s, &held);
        have = s->in.fp ? 1 : -1;
    }
    // Confirmed earlier and waiting for its move: offered again later, it
    // is found in the inbound.
    if (held) return skip_for_now(s, o);
    if (have < 0) {
        s->skip_all = 1;
        return skip_for_now(s, o);
    }
    s->in.pos = s->in.fp ? stream_length(s->in.fp.get()) : 0;
    return o.nr_request ? ask_offset(s, o) : resume_or_ask(s, o, cfg);
}

int handle_m_eob(session_state* s, char*, int, core::config_record*)
{
    eob_taken(s);
    transfer_file& f = s->in;
    if (f.fp && ((s->nr & NR_REMOTE_NR) || f.pos == 0)) {
        close_partial(s);
    } else if (f.fp) {
        f.fp.reset();  // before the partial is dropped
        std::string name = log_wire(f.netname);
        core::log_msg(core::LOG_ERROR, "receiving of %s interrupted", name.c_str());
        core::log_msg(core::LOG_WARN, "Remove partially received %s (%llu of %llu bytes) due to remote bug",
                      name.c_str(), (unsigned long long)f.pos, (unsigned long long)f.size);
        std::string who = s->fa.empty() ? std::string("?") : core::ftnaddr_text(s->fa[0]);
        core::log_msg(core::LOG_ERROR,
                      "Turn on the NR mode for node %s in config to prevent this error, please", who.c_str());
        drop_partial_file(s);
        transfer_clear(f);
    }
    if (!rename_kept_file(s)) return 0;
    // The remote ends its batch only when every file it sent was answered:
    // a request of ours still open now will not be answered any more.
    requests_drop(s);
    s->freq_count = 0;
    return 1;
}

}  // namespace mavex::protocol
