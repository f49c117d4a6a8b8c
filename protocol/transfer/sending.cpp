// Choosing, naming and announcing the files we send.
#include "protocol/transfer/sending.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/words.h"
#include "platform/errors.h"
#include "protocol/codec/data_codec.h"
#include "protocol/session/frames.h"
#include "protocol/session/hooks.h"
#include "protocol/session/rate_limit.h"
#include "protocol/session/stage.h"
#include "protocol/transfer/spool_link.h"
#include "spool/flow_list.h"
#include "spool/outbound_names.h"

namespace mavex::protocol {

namespace {

constexpr int64_t empty_packet_max = 60;  // a packet header and no message

struct opened_file {
    platform::file_owner fp;
    int64_t size = 0;
    int64_t mtime = 0;
    int error = 0;  // errno of a failed open
};

// Opens a file to send; false with the error text for a file that cannot
// be opened or read, or a directory.
bool open_to_send(const char* path, bool flow_list, opened_file* o, std::string* error)
{
    platform::file_owner f(fopen(path, flow_list ? "r+be" : "rbe"));
    if (!f) {
        o->error = errno;
        *error = platform::error_text(o->error);
        return false;
    }
    struct stat st;
    bool stat_ok = fstat(fileno(f.get()), &st) == 0;
    if (!stat_ok || S_ISDIR(st.st_mode)) {
        o->error = stat_ok ? EISDIR : errno;
        *error = platform::error_text(o->error);
        return false;
    }
    o->fp = std::move(f);
    o->size = st.st_size;
    o->mtime = st.st_mtime;
    return true;
}

const std::array<uint32_t, 256>& crc32_table()
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// The eight hex digits an arcmail name zone.net.node.point.ext gets under aso.
uint32_t aso_hash(uint32_t zone, uint32_t net, uint32_t node, uint32_t point, uint32_t size)
{
    const std::array<uint32_t, 256>& t = crc32_table();
    uint32_t c1 = t[zone & 0xff] ^ (zone >> 8) ^ net;
    uint32_t c2 = t[c1 & 0xff] ^ (net >> 8) ^ node;
    uint32_t c3 = t[c2 & 0xff] ^ (node >> 8) ^ point;
    uint32_t c4 = t[c3 & 0xff] ^ (point >> 8) ^ size;
    return t[c4 & 0xff] ^ (size >> 8);
}

uint32_t fresh_number()
{
    uint32_t v;
    if (core::random_bytes(&v, sizeof v) != 0) v = core::seeded_random();
    return v;
}

void spell_day(std::string& name)
{
    static const char* const days[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot - 1 != 3) return;
    char* ext = &name[dot + 1];
    if (ext[0] >= '0' && ext[0] <= '6' && ext[1] == '#') {
        const char* day = days[ext[0] - '0'];
        ext[0] = day[0];
        ext[1] = day[1];
    }
}

void hash_aso_name(std::string& name, int64_t size)
{
    unsigned long z, n, f, p;
    char ext[4];
    int used = 0;
    if (sscanf(name.c_str(), "%lu.%lu.%lu.%lu.%3s%n", &z, &n, &f, &p, ext, &used) != 5 ||
        size_t(used) != name.size())
        return;
    uint32_t v = aso_hash(uint32_t(z), uint32_t(n), uint32_t(f), uint32_t(p), uint32_t(uint64_t(size)));
    char buf[NETNAME_SIZE];
    snprintf(buf, sizeof buf, "%08lx.%s", (unsigned long)v, ext);
    name = buf;
}

// Cuts an escaped name at max characters without splitting an escape.
void cut_escaped(std::string& name, size_t max)
{
    if (name.size() <= max) return;
    size_t cut = max;
    size_t esc = name.rfind("\\x", max);
    if (esc != std::string::npos && esc + 4 > max) cut = esc;
    name.resize(cut);
}

void take_flavour(session_transfer* t, char flavour)
{
    if (spool::flavour_rank(flavour) <= spool::flavour_rank(char(t->flavour))) t->flavour = flavour;
}

// Not sent at all: the file is closed and leaves the spool like a sent one.
bool skip_file(session_state* s, core::config_record* cfg)
{
    s->out.fp.reset();  // closed before the spool may delete it
    remove_from_spool(s, s->out.flo_path, s->out.path, s->out.action, cfg);
    transfer_clear(s->out);
    return false;
}

bool skipped_as_empty(const session_transfer* t, const core::config_record* cfg)
{
    const transfer_file& f = t->out;
    bool pkt = core::wildcard_match("*.pkt", f.netname, true);
    if ((f.type == 'm' || (pkt && cfg->dont_send_empty)) && f.size <= empty_packet_max) {
        core::log_msg(core::LOG_NOTE, "skip empty pkt %s, %llu bytes", f.path, (unsigned long long)f.size);
        return true;
    }
    if (!cfg->dont_send_empty || f.size != 0) return false;
    if (core::is_arcmail_name(f.netname)) {
        core::log_msg(core::LOG_NOTE, "skip empty arcmail %s", f.path);
        return true;
    }
    if (cfg->dont_send_empty == 2) {
        core::log_msg(core::LOG_NOTE, "skip empty attach %s", f.path);
        return true;
    }
    return false;
}

void announce(session_state* s, const char* option)
{
    transfer_file& f = s->out;
    auto size = (unsigned long long)f.size;
    auto mtime = (unsigned long long)f.mtime;
    if (s->nr & NR_ON) {
        msg_putf(s, M_FILE, "%s %llu %llu -1%s", f.netname, size, mtime, option);
        await_answer(s, awaited_answer::m_get);
    } else if (f.fp) {
        msg_putf(s, M_FILE, "%s %llu %llu 0%s", f.netname, size, mtime, option);
    } else {
        msg_putf(s, M_FILE, "%s %llu %llu %llu%s", f.netname, size, mtime, size, option);
    }
}

// Starts s->out (path, action, type, link and stream set): true when it was
// announced, false when it was skipped.
bool start_file(session_state* s, core::config_record* cfg)
{
    transfer_file& f = s->out;
    f.pos = 0;
    answer_taken(s, awaited_answer::m_got);
    core::log_msg(core::LOG_STEP, "Dont waiting for M_GOT");
    f.start = core::current_time();
    send_name(f.netname, f, cfg->aso);
    if (skipped_as_empty(s, cfg)) return skip_file(s, cfg);
    const session_hooks& hooks = session_hooks_in_force();
    if (hooks.before_send && hooks.before_send(s) > 0) {
        core::log_msg(core::LOG_NOTE, "sending %s aborted by Perl before_send()", f.path);
        // A vetoed file stays in the spool as it is: not deleted, truncated
        // or marked sent.
        f.fp.reset();
        transfer_clear(f);
        return false;
    }
    core::log_msg(core::LOG_WARN, "sending %s as %s (%llu)", f.path, f.netname, (unsigned long long)f.size);
    rate_setup(s, cfg->rate_rules, &s->send_limit, f.netname);
    char option[8] = "";
    if ((s->remote_gz & 1) && s->remote_extcmd && f.size >= cfg->zminsize)
        start_compression(s, s, cfg, option, sizeof option);
    announce(s, option);
    return true;
}

// Step through the open flow list: true when a file was started, false when
// the list is at its end (then closed, and deleted when all is sent).
bool next_flo_file(session_state* s, core::config_record* cfg)
{
    for (;;) {
        transfer_clear(s->out);
        core::copy_bounded(s->out.flo_path, s->flo.path, PATH_SIZE);
        char line[PATH_SIZE];
        char action = 0;
        int64_t start = 0;
        bool held = false;
        int got = spool::read_flo_line(line, &action, s->flo.fp.get(), &start, &held);
        if (got == spool::FLO_END) {
            // Without this a run that sent nothing else (-p) looks as if the
            // queue were empty.
            if (held)
                core::log_msg(core::LOG_NOTE,
                              "%s: its last line has no line feed yet and waits until the list settles",
                              s->flo.path);
            s->flo.fp.reset();  // closed before the spool may delete the list
            remove_from_spool(s, s->flo.path, nullptr, 0, cfg);
            transfer_clear(s->flo);
            transfer_clear(s->out);
            return false;
        }
        if (got == spool::FLO_TOO_LONG) {
            // No file has such a name: the line is dropped like a missing file.
            core::log_msg(core::LOG_ERROR, "start_file_transfer: %.40s...: %s",
                          core::escape_chars(line, core::ESC_CTRL).c_str(),
                          platform::error_text(ENAMETOOLONG).c_str());
            spool::mark_flo_line_at(s->flo.fp.get(), s->flo.path, start);
            continue;
        }
        std::optional<std::string> mapped = spool::ftrans_map(line, cfg->ftrans_pairs);
        if (mapped) core::log_msg(core::LOG_DEBUG, "%s mapped to %s", line, mapped->c_str());
        const char* used = mapped ? mapped->c_str() : line;
        if (spool::on_nosend_list(s->nosend_list, used)) {
            remove_from_spool(s, s->flo.path, line, 0, cfg);
            continue;
        }
        opened_file o;
        std::string error;
        if (!open_to_send(used, false, &o, &error)) {
            core::log_msg(core::LOG_ERROR, "start_file_transfer: %s: %s", used, error.c_str());
            if (!spool::open_error_passes(o.error)) remove_from_spool(s, s->flo.path, line, 0, cfg);
            continue;
        }
        core::copy_bounded(s->out.path, line, PATH_SIZE);
        s->out.action = action;
        s->out.link = s->flo.link;
        s->out.fp = std::move(o.fp);
        s->out.size = o.size;
        s->out.mtime = o.mtime;
        if (start_file(s, cfg)) return true;
    }
}

// One queue entry: true when a file was started.
bool take_entry(session_state* s, spool::queue_entry* e, core::config_record* cfg)
{
    // A status record answers an ND session's last confirmation: offered to
    // a remote not in ND mode it would ask for data the record does not have.
    if (e->type == 's' && !(s->nd & ND_WE_IN_ND_MODE)) {
        core::log_msg(core::LOG_DEBUG, "not in ND mode: link status '%s' of %u:%u/%u.%u not offered", e->path,
                      unsigned(e->addr.zone), unsigned(e->addr.net), unsigned(e->addr.node),
                      unsigned(e->addr.point));
        return false;
    }
    transfer_clear(s->out);
    take_flavour(s, e->flavour);
    opened_file o;
    if (e->type == 's') {
        o.size = e->size;
        o.mtime = e->time;
    } else {
        if (spool::on_nosend_list(s->nosend_list, e->path)) return false;
        std::string error;
        if (!open_to_send(e->path, e->type == 'l', &o, &error)) {
            core::log_msg(core::LOG_ERROR, "%s: cannot open: %s", e->path, error.c_str());
            return false;
        }
    }
    s->out.link = e->addr;
    if (!(s->nd & ND_WE_IN_ND_MODE)) s->nd_addr = e->addr;
    core::log_msg(core::LOG_LOOP, "cur remote addr is %u:%u/%u.%u", unsigned(e->addr.zone),
                  unsigned(e->addr.net), unsigned(e->addr.node), unsigned(e->addr.point));
    if (e->type == 'l') {
        transfer_clear(s->flo);
        core::copy_bounded(s->flo.path, e->path, PATH_SIZE);
        s->flo.action = e->action;
        s->flo.link = e->addr;
        s->flo.fp = std::move(o.fp);
        return false;
    }
    core::copy_bounded(s->out.path, e->path, PATH_SIZE);
    s->out.action = e->action;
    s->out.type = e->type;
    s->out.fp = std::move(o.fp);
    s->out.size = o.size;
    s->out.mtime = o.mtime;
    return start_file(s, cfg);
}

}  // namespace

void select_next_file(session_state* s, core::config_record* cfg)
{
    for (;;) {
        if (s->flo.fp) {
            if (next_flo_file(s, cfg)) return;
            continue;
        }
        spool::queue_entry* e = take_next_entry(s);
        if (!e) {
            free_queue(s);
            return;
        }
        if (take_entry(s, e, cfg)) return;
    }
}

void send_name(char* name, const transfer_file& f, int aso)
{
    if (f.type == 'm' || f.type == 'r') {
        snprintf(name, NETNAME_SIZE, "%08lx.%s", (unsigned long)fresh_number(),
                 f.type == 'm' ? "pkt" : "req");
        return;
    }
    if (f.type == 's') {
        // A status record keeps the name the remote confirmed, already in
        // its wire form: escaping it again would make a name it never knew.
        core::copy_bounded(name, f.path, NETNAME_MAX + 1);
        return;
    }
    std::string base = core::base_name(f.path);
    if (base.size() > size_t(NETNAME_MAX)) base.resize(NETNAME_MAX);
    spell_day(base);
    if (aso && core::is_arcmail_name(base.c_str())) hash_aso_name(base, f.size);
    std::string escaped = core::escape_chars(base.c_str(), core::ESC_CTRL | core::ESC_SPACE);
    cut_escaped(escaped, NETNAME_MAX);
    core::copy_bounded(name, escaped.c_str(), NETNAME_SIZE);
}

int start_compression(const session_transfer* t, session_codec* codecs, core::config_record* cfg,
                      char* option, size_t size)
{
    const core::zrule* rule = nullptr;
    for (const core::zrule& r : cfg->zrules)
        if (core::wildcard_match(r.mask.c_str(), t->out.netname, true)) {
            rule = &r;
            break;
        }
    if (!rule || rule->deny) return 0;
    int method = codecs->send_coding.method();
    if (method == COMP_NONE && (codecs->remote_gz & 1)) {
        core::copy_bounded(option, " GZ", size);
        method = COMP_GZ;
        core::log_msg(core::LOG_INFO, "gzip mode is on for %s", t->out.netname);
    }
    // A method without a row in the data codec table cannot start, and the
    // file goes out as it is.
    if (method != COMP_NONE) {
        int rc = start_send_coding(codecs, method, cfg->zlevel);
        if (rc != 0) {
            core::log_msg(core::LOG_ERROR, "compress_init failed (rc=%d), send uncompressed file %s", rc,
                          t->out.netname);
            core::copy_bounded(option, "", size);
        }
    }
    return codecs->send_coding.method() == COMP_GZ ? 1 : 0;
}

int file_cmp(const transfer_file& f, const char* name, int64_t size, int64_t time)
{
    std::string mine = core::unescape_chars(f.netname), theirs = core::unescape_chars(name);
    int c = mine.compare(theirs);
    if (c != 0) return c < 0 ? -1 : 1;
    if (f.size != size) return f.size > size ? 1 : -1;
    if (f.mtime != time) return f.mtime > time ? 1 : -1;
    return 0;
}

std::string open_path(const core::config_record* cfg, const transfer_file& f)
{
    if (f.flo_path[0]) {
        std::optional<std::string> mapped = spool::ftrans_map(f.path, cfg->ftrans_pairs);
        if (mapped) return *mapped;
    }
    return f.path;
}

}  // namespace mavex::protocol
