// config_dump: the -d dump of a configuration.
#include "core/config_dump.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "core/config_read.h"
#include "core/kw_lists.h"
#include "core/kw_node.h"
#include "core/kw_scalar.h"
#include "core/nodes.h"
#include "core/text.h"

namespace mavex::core {

namespace {

const char* addr_type_name(int type)
{
    static const char* const names[] = {"all",    "???", "listed", "unlisted", "???",
                                        "secure", "???", "???",    "???",      "unsecure"};
    if (type < -1 || type > 8) return "???";
    return names[type + 1];
}

std::string addr_text(const ftn_addr& addr) { return ftnaddr_text(addr, false); }

// A null password prints "-". The literal texts "-" and "!" print as they are, and any other
// password prints as SECRET_MASK.
const char* secret(const char* pwd)
{
    if (pwd == nullptr) return "-";
    if (strcmp(pwd, "-") == 0 || strcmp(pwd, "!") == 0) return pwd;
    return SECRET_MASK;
}

// proxy and socks: "host[:port][/credentials]"; the credentials are masked.
void print_tunnel(FILE* out, const char* text)
{
    const char* slash = strchr(text, '/');
    if (slash == nullptr || slash[1] == '\0') {
        fprintf(out, "\"%s\"", text);
        return;
    }
    // The precision is the length up to and including the slash, so host and port are kept and
    // everything after them is masked.
    fprintf(out, "\"%.*s%s\"", static_cast<int>(slash + 1 - text), text, SECRET_MASK);
}

void print_interval(FILE* out, int value)
{
    // The value is widened to 64 bits before it is negated, so the most negative int does not
    // overflow.
    int64_t rest = value;
    if (rest < 0) {
        fputc('-', out);
        rest = -rest;
    }
    // For example, 90061 prints "1d1h1m1s", 120 prints "2m", -90 prints "-1m30s" and 0 prints
    // "0s". whole is what lets zero still print "0s" while an exact multiple prints no trailing
    // "0s".
    const int64_t whole = rest;
    static const struct {
        int64_t seconds;
        char unit;
    } units[] = {{604800, 'w'}, {86400, 'd'}, {3600, 'h'}, {60, 'm'}};
    for (const auto& u : units) {
        if (rest >= u.seconds) {
            fprintf(out, "%ld%c", static_cast<long>(rest / u.seconds), u.unit);
            rest %= u.seconds;
        }
    }
    if (rest != 0 || whole == 0) fprintf(out, "%lds", static_cast<long>(rest));
}

void print_events(FILE* out, const config_record& rec, bool flags)
{
    for (const event_rule& e : rec.events) {
        // flag and exec rules share one list; the flag keyword shows the entries that have a flag,
        // and the exec keyword shows those that have a command.
        const std::optional<std::string>& what = flags ? e.flag : e.command;
        if (!what) continue;
        fprintf(out, "\n    %s\"%s\" on \"%s\"", e.immediate ? "[Imm] " : "", what->c_str(), e.mask.c_str());
    }
}

void print_skips(FILE* out, const config_record& rec)
{
    // The size prints in whole kilobytes, truncated, so 5000 prints 4; a negative size prints -1.
    // '!' marks a destructive skip.
    for (const skip_rule& s : rec.skip_rules)
        fprintf(out, "\n    %s %c%ld \"%s\"", addr_type_name(s.type), s.destr ? '!' : ' ',
                static_cast<long>(s.size < 0 ? -1 : s.size / 1024), s.mask.c_str());
}

void print_akas(FILE* out, const config_record& rec)
{
    // Both kinds live in one list. Clearing AKA_NEGATED tells hide from present, and the bit
    // itself prints as '!' before the mask.
    for (const aka_rule& a : rec.aka_rules)
        fprintf(out, "\n    %s %s %c%s", (a.kind & ~AKA_NEGATED) == AKA_HIDE ? "hide-aka" : "present-aka",
                addr_text(a.addr).c_str(), (a.kind & AKA_NEGATED) ? '!' : ' ', a.mask.c_str());
}

void print_shares(FILE* out, const config_record& rec)
{
    for (const share_entry& s : rec.shares) {
        fprintf(out, "\n    %s", addr_text(s.addr).c_str());
        for (const ftn_addr& m : s.members) fprintf(out, " %s", addr_text(m).c_str());
    }
}

void print_masks(FILE* out, const mask_list* masks)
{
    if (masks == nullptr) return;
    for (const mask_entry& m : *masks) fprintf(out, "\n    \"%s\"", m.mask.c_str());
}

void print_nodes(FILE* out, const config_keyword& kw, const config_record& rec)
{
    // The defnode entry (opt1 1) prints only a pointer, because its node already appears in the
    // list printed under "node".
    if (kw.opt1 == 1) {
        fputs(rec.defnode_present ? "[see 0:0/0@defnode]" : "<not defined>", out);
        return;
    }
    // dump_node_line runs once per node with out as its argument. The cast is needed only because
    // node_foreach takes a non-const record.
    node_foreach(dump_node_line, out, const_cast<config_record*>(&rec));
}

void print_enum(FILE* out, int value, const char* const* names, int count)
{
    fputs(value >= 0 && value < count ? names[value] : "???", out);
}

// Kinds whose handler serves one field: text, number, flag or interval.
bool print_field(FILE* out, const config_keyword& kw, const config_record& rec)
{
    // The target accessors take a non-const record; the field is only read here.
    auto& r = const_cast<config_record&>(rec);
    if (kw.handler == kw_log || kw.handler == kw_string || kw.handler == kw_port) {
        const char* text = static_cast<const char*>(kw.target(r));
        // The field is matched by address, so only the proxy and socks keywords have their
        // credentials masked.
        if (text == rec.proxy || text == rec.socks)
            print_tunnel(out, text);
        else
            fprintf(out, "\"%s\"", text);
    } else if (kw.handler == kw_loglevel || kw.handler == kw_int) {
        fprintf(out, "%d", *static_cast<const int*>(kw.target(r)));
    } else if (kw.handler == kw_flag) {
        fputs(*static_cast<const int*>(kw.target(r)) ? "[yes]" : "<not defined>", out);
    } else if (kw.handler == kw_interval) {
        print_interval(out, *static_cast<const int*>(kw.target(r)));
    } else {
        return false;
    }
    return true;
}

void print_value(FILE* out, const config_keyword& kw, const config_record& rec)
{
    static const char* const cases[] = {"save", "upper", "lower", "mixed"};
    static const char* const styles[] = {"postfix", "extenstion"};
    // Single-field kinds come first; the remaining kinds print lists, enums or pointers to another
    // keyword.
    if (print_field(out, kw, rec)) return;
    if (kw.handler == kw_include) {
        for (const config_file_entry& f : rec.config_files) fprintf(out, "\n    %s", f.path.c_str());
    } else if (kw.handler == kw_domain) {
        for (const ftn_domain& d : rec.domains) {
            if (d.is_alias())
                fprintf(out, "\n    %s alias-for %s", d.name, d.alias_for.c_str());
            else
                fprintf(out, "\n    %s %s/%s %d", d.name, d.path ? d.path->c_str() : "",
                        d.dir ? d.dir->c_str() : "", d.defzone);
        }
    } else if (kw.handler == kw_address) {
        for (const ftn_addr& a : rec.addrs) fprintf(out, "\n    %s", addr_text(a).c_str());
    } else if (kw.handler == kw_node) {
        print_nodes(out, kw, rec);
    } else if (kw.handler == kw_flag_exec) {
        // opt1 is 'f' for the flag keyword and 'e' for exec.
        print_events(out, rec, kw.opt1 == 'f');
    } else if (kw.handler == kw_ftrans) {
        for (const ftrans_pair& p : rec.ftrans_pairs)
            fprintf(out, "\n    \"%s\" => \"%s\"", p.from.c_str(), p.to.c_str());
    } else if (kw.handler == kw_inboundcase) {
        print_enum(out, rec.inboundcase, cases, 4);
    } else if (kw.handler == kw_rename_style) {
        print_enum(out, rec.rename_style, styles, 2);
    } else if (kw.handler == kw_skip) {
        print_skips(out, rec);
    } else if (kw.handler == kw_masklist) {
        // overwrite and nolog share a handler, so the keyword name picks the list. A null nolog
        // list prints nothing.
        bool nolog = text_icmp(kw.keyword, "nolog") == 0;
        print_masks(out, nolog ? rec.nolog_masks.get() : &rec.overwrite_masks);
    } else if (kw.handler == kw_aka_mask) {
        // Both hide and present rules are listed under the entry whose opt1 is not AKA_HIDE; the
        // other entry only points there.
        if (kw.opt1 == AKA_HIDE)
            fputs("\n    [see present-aka]", out);
        else
            print_akas(out, rec);
    } else if (kw.handler == kw_zallow) {
        // zdeny (opt1 1) points to zallow, which prints the shared list with each rule's own kind.
        if (kw.opt1 == 1) {
            fputs("\n    [see zallow]", out);
        } else {
            for (const zrule& z : rec.zrules)
                fprintf(out, "\n    %s %s", z.deny ? "zdeny" : "zallow", z.mask.c_str());
        }
    } else if (kw.handler == kw_limit_rate) {
        for (const rate_rule& r : rec.rate_rules)
            fprintf(out, "\n    %s %s \"%s\"", addr_type_name(r.type), rate_or_dash(r.rate), r.mask.c_str());
    } else if (kw.handler == kw_check_pkthdr) {
        // 0 means off; any other value is named through addr_type_name, with the bad-extension
        // text after it.
        if (rec.check_pkthdr)
            fprintf(out, "%s %s", addr_type_name(rec.check_pkthdr),
                    rec.pkthdr_badext ? rec.pkthdr_badext->c_str() : "");
        else
            fputs("<disabled>", out);
    } else if (kw.handler == kw_share) {
        print_shares(out, rec);
    } else {
        // passwords, listen, perl-var and dont-send-empty have no case above and print this line.
        fputs("[this item cannot be displayed]", out);
    }
}

// The password column: one mask when the packet and outbound passwords are
// the session password itself, else the three joined by commas.
std::string password_column(const node_config& node)
{
    // The comparison is by pointer, not by text: only when the packet and outbound passwords are
    // the very same string does one column print. A node with three distinct passwords prints
    // "********,-,********" when the packet one is null.
    if (node.pkt_pwd == node.pwd && node.out_pwd == node.pwd) return secret(node.pwd);
    std::string col = secret(node.pwd);
    col += ',';
    col += secret(node.pkt_pwd);
    col += ',';
    col += secret(node.out_pwd);
    return col;
}

}  // namespace

const char* rate_to_text(long rate)
{
    // The buffer is per thread and is overwritten by the next call, so two results must never be
    // passed to one printf.
    thread_local char buf[32];
    // A negative rate is a percentage: -50 gives "50%". 3145728 gives "3M", 1048576 gives "1M",
    // 2048 gives "2k", and 1536 stays "1536" because it is not a whole multiple of 1024.
    if (rate < 0)
        snprintf(buf, sizeof buf, "%ld%%", -rate);
    else if (rate > 1048575 && rate % 1048576 == 0)
        snprintf(buf, sizeof buf, "%ldM", rate / 1048576);
    else if (rate > 1023 && rate % 1024 == 0)
        snprintf(buf, sizeof buf, "%ldk", rate / 1024);
    else
        snprintf(buf, sizeof buf, "%ld", rate);
    return buf;
}

const char* rate_or_dash(long rate) { return rate == 0 ? "-" : rate_to_text(rate); }

int dump_node_line(const node_snapshot* node, void* arg)
{
    FILE* out = static_cast<FILE*>(arg);
    std::string pwd = password_column(*node);
    // %-20.20s pads the address to 20 columns and also cuts a longer address at 20. Each option
    // flag appears only for its exact value, for example MD 1 gives " -md" and MD -1 gives "
    // -nomd".
    fprintf(out, "\n    %-20.20s %s %s %c %s %s%s%s%s%s%s%s%s%s%s", addr_text(node->addr).c_str(),
            node->hosts ? node->hosts : "-", pwd.c_str(), node->obox_flvr, node->obox ? node->obox : "-",
            node->ibox ? node->ibox : "-", node->NR == 1 ? " -nr" : "", node->ND == 1 ? " -nd" : "",
            node->MD == 1 ? " -md" : "", node->MD == -1 ? " -nomd" : "", node->HC == 1 ? " -hc" : "",
            node->HC == -1 ? " -nohc" : "", node->NP == 1 ? " -noproxy" : "", node->IP == 1 ? " -ip" : "",
            node->IP == 2 ? " -sip" : "");
    // -bw appears when either direction is set; the side that is not set still prints through
    // rate_or_dash.
    if (node->bw_send != NODE_RATE_UNSET || node->bw_recv != NODE_RATE_UNSET) {
        // The two rates are printed by separate calls because rate_or_dash returns the shared
        // per-thread buffer.
        fprintf(out, " -bw %s", rate_or_dash(node->bw_send));
        fprintf(out, "/%s", rate_or_dash(node->bw_recv));
    }
    return 0;
}

void dump_config(const config_record& rec, FILE* out)
{
    // The walk stops at the entry whose keyword is null, so it covers every table row in table
    // order.
    for (const config_keyword* kw = config_keywords; kw->keyword; ++kw) {
        // List kinds start each item on a new line indented four spaces, so the keyword line
        // itself stays empty for them.
        fprintf(out, "%-24s ", kw->keyword);
        print_value(out, *kw, rec);
        fputc('\n', out);
    }
    fflush(out);
}

void dump_config_stdout(const config_record* rec)
{
    // A null record prints nothing.
    if (rec) dump_config(*rec, stdout);
}

}  // namespace mavex::core
