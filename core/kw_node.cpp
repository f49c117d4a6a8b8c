// kw_node: the `node`, `defnode` and `share` keywords.
#include "core/kw_node.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/kw_lists.h"
#include "core/log.h"
#include "core/nodes.h"

namespace mavex::core {

namespace {

// The slot order is the order of the positional words on a node line.
enum slot : int { S_ADDR, S_HOSTS, S_PWD, S_FLVR, S_OBOX, S_IBOX, N_SLOTS };

// The address a defnode line uses for its record in place of a first word.
constexpr const char* DEFNODE_ADDR = "0:0/0.0@defnode";
// Accepted first letters of the flavour word, in both cases; only the first character is checked.
constexpr const char* FLAVOURS = "IiCcDdOoFfHh";

// The values of one `node` or `defnode` line before they reach node_add.
struct node_line {
    // word and given are indexed by slot; given tells a word apart from one skipped with "-".
    std::string word[N_SLOTS];
    bool given[N_SLOTS] = {};
    // Counts positional words read so far, skipped ones included.
    int next_slot = 0;
    // Option values and, once kw_node fills them, pointers into this struct's strings.
    node_values v;
    std::string pipe;
    bool pipe_given = false;
};

bool is_option(const std::string& w, const char* name) { return strcasecmp(w.c_str(), name) == 0; }

// -bw send[/recv]: a part parse_rate cannot take is reported and gives 0.
int read_rate(const std::string& text)
{
    const char* err = nullptr;
    int rate = parse_rate(text.c_str(), &err);
    // On a syntax error the report is made and that direction gets 0; the line goes on.
    if (err == nullptr) return rate;
    config_error("syntax error near `%s'", err);
    return 0;
}

void read_rates(node_line& line, const std::string& word)
{
    // "10k/2k" gives send 10240 and receive 2048; "10k" gives 10240 both ways.
    size_t slash = word.find('/');
    if (slash == std::string::npos) {
        line.v.bw_send = line.v.bw_recv = read_rate(word);
        return;
    }
    line.v.bw_send = read_rate(word.substr(0, slash));
    line.v.bw_recv = read_rate(word.substr(slash + 1));
}

// Options that take the next word; *i moves past it. Always accepted.
void read_option_with_word(node_line& line, const config_args& args, size_t* i)
{
    const std::string& w = args[*i];
    bool is_bw = is_option(w, "-bw");
    // A trailing -bw or -pipe with no value is reported and ignored; the line is still accepted.
    if (*i + 1 >= args.size()) {
        config_error(is_bw ? "`-bw' option requires parameter" : "`-pipe' option requires parameter");
        return;
    }
    // The pre-increment makes the caller's loop step past the value word.
    const std::string& value = args[++*i];
    if (is_bw) {
        read_rates(line, value);
    } else {
        line.pipe = value;
        line.pipe_given = true;
    }
}

// Returns 0 when the line is refused.
int read_option(node_line& line, const config_args& args, size_t* i)
{
    // Option names match without case.
    const std::string& w = args[*i];
    node_values& v = line.v;
    // -nd also sets NR; -crypt and -6 are reported but the line goes on, since their config_error
    // result is not returned.
    if (is_option(w, "-md"))
        v.MD = 1;
    else if (is_option(w, "-nomd"))
        v.MD = -1;
    else if (is_option(w, "-nr"))
        v.NR = 1;
    else if (is_option(w, "-nd"))
        v.ND = v.NR = 1;
    else if (is_option(w, "-ip"))
        v.IP = IP_CHECK;
    else if (is_option(w, "-sip"))
        v.IP = IP_STRICT;
    else if (is_option(w, "-hc"))
        v.HC = 1;
    else if (is_option(w, "-nohc"))
        v.HC = -1;
    else if (is_option(w, "-noproxy"))
        v.NP = 1;
    else if (is_option(w, "-crypt"))
        config_error("obsolete %s option ignored", w.c_str());
    else if (is_option(w, "-6"))
        config_error("IPv6 not supported in your version of MaveX");
    else if (is_option(w, "-bw") || is_option(w, "-pipe"))
        read_option_with_word(line, args, i);
    else if (is_option(w, "-4")) {
        // A second -4 is reported, yet afamily is still set; -1 means no family chosen yet.
        if (v.afamily != -1) config_error("`-4' may only be used once and mutually exclusive with `-6'");
        v.afamily = 2;
    } else if (line.next_slot == S_PWD) {
        // Most likely a password that begins with '-': keep it out of the log.
        return config_error("unknown option for `node' keyword (not shown: it may be a password)");
    } else {
        // Any other unknown option is shown in the report, and the line is refused.
        return config_error("%s: unknown option for `node' keyword", w.c_str());
    }
    return 1;
}

int read_words(node_line& line, const config_args& args)
{
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& w = args[i];
        // A lone "-" is a positional skip, not an option; options may come anywhere among the
        // words.
        if (!w.empty() && w[0] == '-' && w != "-") {
            if (!read_option(line, args, &i)) return 0;
            continue;
        }
        // At most six positional words: address, hosts, password, flavour, outbox, inbox.
        if (line.next_slot >= N_SLOTS) return config_error("too many argumets for `node' keyword");
        // "-" advances the slot without marking it given.
        if (w != "-") {
            line.word[line.next_slot] = w;
            line.given[line.next_slot] = true;
        }
        line.next_slot++;
    }
    return 1;
}

// Checks the collected words and fills the rest of line.v; 0 when refused.
int check_words(node_line& line, ftn_addr* addr)
{
    if (!line.given[S_ADDR]) return config_error("missing node address");
    const char* text = line.word[S_ADDR].c_str();
    if (!ftnaddr_parse(text, addr, work_config->domains))
        return config_error("%s: the address cannot be parsed", text);
    // Parts the address leaves out are filled from the own addresses and domains.
    ftnaddr_complete(addr, work_config->addrs, work_config->domains);
    // A password word given but empty is refused; one skipped with "-" is not.
    if (line.given[S_PWD] && line.word[S_PWD].empty()) return config_error("empty password");
    if (line.given[S_FLVR]) {
        const std::string& f = line.word[S_FLVR];
        if (f.empty() || !std::strchr(FLAVOURS, f[0]))
            return config_error("%s: incorrect flavour", f.c_str());
        line.v.obox_flvr = f[0];
    }
    for (int s : {S_OBOX, S_IBOX}) {
        if (line.given[s]) {
            // Stripped in a NUL-terminated copy, since strip_trailing_slashes works on a char
            // buffer.
            std::vector<char> buf(line.word[s].begin(), line.word[s].end());
            buf.push_back('\0');
            strip_trailing_slashes(buf.data());
            line.word[s] = buf.data();
        }
    }
    return 1;
}

const char* given_or_null(const node_line& line, int s)
{
    // The pointer points into line.word, so it is valid only while line lives.
    return line.given[s] ? line.word[s].c_str() : nullptr;
}

// True when `to` is `from` or lies among the members that fan out from it.
bool share_reaches(const ftn_addr& from, const ftn_addr& to, const std::vector<share_entry>& shares,
                   std::vector<ftn_addr>* seen)
{
    // Equality is tested first, so a member equal to the target is caught at once.
    if (from == to) return true;
    // seen stops the walk at an address already visited, so the walk ends even when members
    // repeat.
    for (const ftn_addr& s : *seen) {
        if (s == from) return false;
    }
    seen->push_back(from);
    // Every share of `from` is followed through each of its members in turn, depth first.
    for (const share_entry& e : shares) {
        if (!(e.addr == from)) continue;
        for (const ftn_addr& m : e.members) {
            if (share_reaches(m, to, shares, seen)) return true;
        }
    }
    return false;
}

int parse_completed(const std::string& text, ftn_addr* addr)
{
    if (!ftnaddr_parse(text.c_str(), addr, work_config->domains))
        return config_error("%s: the address cannot be parsed", text.c_str());
    ftnaddr_complete(addr, work_config->addrs, work_config->domains);
    return 1;
}

}  // namespace

int kw_node(const config_keyword& kw, const config_args& args)
{
    node_line line;
    // opt1 1 is defnode: the address is fixed and the first word fills the hosts slot.
    if (kw.opt1 == 1) {
        line.word[S_ADDR] = DEFNODE_ADDR;
        line.given[S_ADDR] = true;
        line.next_slot = S_HOSTS;
        // Set before the words are checked, so a refused defnode line still marks it present.
        work_config->defnode_present = 1;
    }
    ftn_addr addr;
    if (!read_words(line, args) || !check_words(line, &addr)) return 0;
    std::vector<char> pwd;
    // The password is copied into a buffer split_passwords can cut in place; the three password
    // pointers of v point into pwd, which lives until kw_node returns.
    if (line.given[S_PWD]) {
        pwd.assign(line.word[S_PWD].begin(), line.word[S_PWD].end());
        pwd.push_back('\0');
        char* pkt = nullptr;
        char* out = nullptr;
        split_passwords(pwd.data(), &pkt, &out);
        line.v.pwd = pwd.data();
        line.v.pkt_pwd = pkt;
        line.v.out_pwd = out;
    }
    // Skipped slots reach node_add as nullptr.
    line.v.hosts = given_or_null(line, S_HOSTS);
    line.v.obox = given_or_null(line, S_OBOX);
    line.v.ibox = given_or_null(line, S_IBOX);
    line.v.pipe = line.pipe_given ? line.pipe.c_str() : nullptr;
    // Only a record node_add returns is marked; a null result still leaves the line accepted.
    if (ftn_node* n = node_add(addr, line.v, work_config)) n->listed = NODE_CONFIG;
    return 1;
}

int kw_share(const config_keyword& kw, const config_args& args)
{
    if (args.size() < 2) return config_error("the syntax is incorrect for '%s'", kw.keyword);
    share_entry entry;
    if (!parse_completed(args[0], &entry.addr)) return 0;
    const config_keyword* node_kw = config_find_keyword("node");
    // The shared address is first declared through the node handler with only its address, so it
    // gets a node record like a node line.
    if (node_kw == nullptr || !node_kw->handler(*node_kw, config_args{args[0]})) return 0;
    for (size_t i = 1; i < args.size(); i++) {
        ftn_addr member;
        if (!parse_completed(args[i], &member)) return 0;  // the members built so far go with `entry`
        std::vector<ftn_addr> seen;
        // Refused when this member already leads back to the shared address: with shares A: B and
        // B: C, "share C A" is refused, since A leads to B and B to C.
        if (share_reaches(member, entry.addr, work_config->shares, &seen))
            return config_error("%s: share of %s would lead back to itself", args[i].c_str(),
                                args[0].c_str());
        entry.members.push_back(member);
    }
    // Added only after every member passed, so a refused line adds no share.
    work_config->shares.push_back(std::move(entry));
    return 1;
}

void split_passwords(char* text, char** pkt_pwd, char** out_pwd)
{
    *pkt_pwd = nullptr;
    *out_pwd = nullptr;
    // "s,p,o" keeps "s" in text with pkt "p" and out "o"; "s,,o" gives pkt nullptr and out "o"; no
    // comma leaves both nullptr.
    char* comma = text ? std::strchr(text, ',') : nullptr;
    if (comma == nullptr) return;
    *comma = '\0';
    char* pkt = comma + 1;
    char* out = std::strchr(pkt, ',');
    // Only the second comma is cut, so any later comma stays in the outbound password.
    if (out) *out++ = '\0';
    if (*pkt) *pkt_pwd = pkt;
    if (out && *out) *out_pwd = out;
}

void strip_trailing_slashes(char* text)
{
    // "in//" becomes "in"; a text of only slashes becomes empty.
    if (text == nullptr) return;
    size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '/' || text[len - 1] == '\\')) text[--len] = '\0';
}

}  // namespace mavex::core
