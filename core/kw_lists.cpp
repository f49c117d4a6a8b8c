// kw_lists: handlers of the list keywords, rates, masks and host items.
#include "core/kw_lists.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "core/kw_scalar.h"
#include "core/log.h"
#include "core/nodes.h"
#include "core/resolver.h"
#include "core/text.h"
#include "core/words.h"

namespace mavex::core {

namespace {

// Returns config_error's result, so a handler can return it directly as its 0.
int syntax_error(const config_keyword& kw)
{
    return config_error("the syntax is incorrect for '%s'", kw.keyword);
}

// Both slash kinds count, so outbound paths written with either separator split the same way.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Removes every trailing separator, so "out//" becomes "out" and a text of only separators becomes
// empty.
void strip_separators(std::string& text)
{
    while (!text.empty() && is_separator(text.back())) text.pop_back();
}

// The cast keeps isalpha defined for bytes above 127; an empty word never counts as starting with
// a letter.
bool starts_with_letter(const std::string& word)
{
    return !word.empty() && isalpha(static_cast<unsigned char>(word[0]));
}

// The leading address-type word of skip and limit-rate: sets *type and
// returns the index of the next word, or -1 after reporting a bad word.
int leading_addr_type(const config_args& args, int* type)
{
    *type = AT_ALL;
    // A first word that does not begin with a letter, such as a size "100" or "!0", is no type:
    // the type stays AT_ALL and reading starts at word 0.
    if (!starts_with_letter(args[0])) return 0;
    *type = parse_addr_type(args[0].c_str());
    // parse_addr_type gives 0 for any unknown word, so "skip foo 100 *" is refused here rather
    // than read further.
    if (*type == 0) {
        config_error("incorrect address type '%s'", args[0].c_str());
        return -1;
    }
    return 1;
}

// Completion without own addresses would end the process; during a reload
// that must be a configuration error instead.
int complete_own(ftn_addr* addr)
{
    // work_config is the record being built by the current reading, not the one in force.
    config_record& rec = *work_config;
    if (rec.addrs.empty()) return config_error("you should define your address right after domains");
    // Fills the parts the parsed address left out from the own addresses and domains.
    ftnaddr_complete(addr, rec.addrs, rec.domains);
    return 1;
}

int add_one_address(const std::string& word)
{
    config_record& rec = *work_config;
    ftn_addr addr;
    // Parsing uses the domains defined so far, so domain lines must come before addresses that
    // name them.
    if (!ftnaddr_parse(word.c_str(), &addr, rec.domains))
        return config_error("%s: the address cannot be parsed", word.c_str());
    // A negative field is one the text did not give; an own address is refused unless zone, net,
    // node and point are all present.
    if (addr.zone < 0 || addr.net < 0 || addr.node < 0 || addr.point < 0)
        return config_error("%s: must be at least a 4D address", word.c_str());
    // An address with no domain gets the one its zone maps to among the known domains; with no
    // match the domain stays empty.
    if (addr.domain[0] == '\0') {
        if (rec.domains.empty()) return config_error("at least one domain must be defined first");
        const char* name = domain_name_by_zone(addr.zone, rec.addrs, rec.domains);
        copy_bounded(addr.domain, name ? name : "", sizeof addr.domain);
    }
    // Compared against addresses added by earlier words and lines; a duplicate is dropped without
    // failing the line.
    for (const ftn_addr& own : rec.addrs) {
        if (ftnaddr_compare(&own, &addr) == 0) {
            // Level 1: address lines come before log and conlog, whose
            // thresholds a level-2 line would not pass yet.
            log_msg(LOG_ERROR, "Duplicate address %s in config ignored", word.c_str());
            return 1;
        }
    }
    rec.addrs.push_back(addr);
    return 1;
}

// The default zone: digits ending the word or followed by white space, > 0.
bool parse_zone(const char* text, int* zone)
{
    int64_t value = 0;
    const char* p = text;
    // Accumulating in int64_t and stopping past INT32_MAX keeps a long digit run from wrapping:
    // "99999999999" is refused at once.
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX) return false;
    }
    // Examples: "2" gives 2 and "2 x" gives 2, while "2x", "" and "0" are refused.
    if (p == text || (*p && !isspace(static_cast<unsigned char>(*p))) || value <= 0) return false;
    *zone = static_cast<int>(value);
    return true;
}

int add_listen(const std::string& word)
{
    listen_entry entry;
    // Without a colon the whole word is the address and the port stays empty.
    std::string addr = word, port;
    // A bracketed address keeps its brackets: "[::1]:24554" gives addr "[::1]" and port "24554". A
    // bracket with no "]:" after it leaves the whole word as the address.
    if (word[0] == '[') {
        size_t close = word.find(']');
        if (close != std::string::npos && close + 1 < word.size() && word[close + 1] == ':') {
            port = word.substr(close + 2);
            addr = word.substr(0, close + 1);
        }
    } else if (size_t colon = word.find(':'); colon != std::string::npos) {
        port = word.substr(colon + 1);
        addr = word.substr(0, colon);
    }
    copy_bounded(entry.port, port.c_str(), sizeof entry.port);
    // The port is checked after being cut to the field size, so the check sees the text that is
    // stored.
    if (find_port(entry.port) == nullptr) return config_error("%s: bad port number", entry.port);
    // "*" is stored as an empty address.
    copy_bounded(entry.addr, addr == "*" ? "" : addr.c_str(), sizeof entry.addr);
    work_config->listens.push_back(entry);
    return 1;
}

// The size word of skip: -1 exempt, else kilobytes as bytes (destr set by
// a leading '!'). 0 after reporting.
int parse_skip_size(const std::string& word, int64_t* size, int* destr)
{
    // "-" sets size -1 and leaves destr untouched.
    if (word == "-") {
        *size = -1;
        return 1;
    }
    const char* p = word.c_str();
    if (*p == '!') {
        *destr = 1;
        ++p;
    }
    // After an optional '!' a digit must follow, so "!" alone or "!x" is refused.
    if (!isdigit(static_cast<unsigned char>(*p))) return config_error("%s: expecting a number", p);
    int64_t kbytes = 0;
    for (const char* q = p; isdigit(static_cast<unsigned char>(*q)); ++q) {
        kbytes = kbytes * 10 + (*q - '0');
        // Refusing above INT64_MAX/10240 keeps both the next digit step and the final
        // multiplication by 1024 inside int64_t. Example: "100" gives 102400 bytes.
        if (kbytes > INT64_MAX / 1024 / 10) return config_error("%s: incorrect value", p);
    }
    *size = kbytes * 1024;
    return 1;
}

}  // namespace

// Each word is one address; the first bad one stops the line, leaving the addresses before it
// already added.
int kw_address(const config_keyword& kw, const config_args& args)
{
    if (args.empty()) return syntax_error(kw);
    for (const std::string& word : args)
        if (!add_one_address(word)) return 0;
    return 1;
}

int kw_domain(const config_keyword&, const config_args& args)
{
    config_record& rec = *work_config;
    // Three words are name, outbound and zone, a fourth gives the root domain; "name alias-for
    // other" is the alias form.
    if (args.size() != 3 && args.size() != 4) return config_error("3 or 4 arguments required");
    // Names are unique across domains and aliases alike, since both are kept in the same list.
    if (domain_by_name(args[0].c_str(), rec.domains))
        return config_error("%s: duplicate domain", args[0].c_str());
    ftn_domain dom;
    copy_bounded(dom.name, args[0].c_str(), sizeof dom.name);
    // The alias target must already be defined, and it is checked before the argument count, so a
    // four-word alias to an unknown domain reports the unknown domain.
    if (text_icmp(args[1].c_str(), "alias-for") == 0) {
        const ftn_domain* target = domain_by_name(args[2].c_str(), rec.domains);
        if (target == nullptr) return config_error("%s: undefined domain", args[2].c_str());
        if (args.size() != 3) return config_error("%d argument(s) required", 3);
        dom.alias_for = target->name;
        rec.domains.push_back(std::move(dom));
        return 1;
    }
    // In the plain form the third word is the default zone; see parse_zone.
    if (!parse_zone(args[2].c_str(), &dom.defzone)) return config_error("%s: invalid zone", args[2].c_str());
    std::string outbound = args[1];
    strip_separators(outbound);
    // Split at the last separator after trimming: "/var/spool/out/" gives path "/var/spool" and
    // dir "out"; a bare "out" gives path "." and dir "out".
    size_t sep = outbound.find_last_of("/\\");
    if (sep == std::string::npos) {
        dom.path.emplace(1, '.');  // assigning a literal trips a false -Wrestrict in g++ 12
        dom.dir = outbound;
    } else {
        std::string path = outbound.substr(0, sep);
        // Trailing separators of the path go too, so "a//b" gives path "a" and dir "b".
        strip_separators(path);
        dom.path = path;
        dom.dir = outbound.substr(sep + 1);
    }
    // An outbound of only separators would put the spool at the path's root.
    if (dom.dir->empty()) return config_error("%s: incorrect directory", args[1].c_str());
    // A dot anywhere in the base name is refused, as in "out.1".
    if (dom.dir->find('.') != std::string::npos)
        return config_error("there should be no extension for the base outbound name");
    if (args.size() == 4) dom.root_domain = args[3];
    rec.domains.push_back(std::move(dom));
    return 1;
}

int kw_listen(const config_keyword& kw, const config_args& args)
{
    // Each word adds one listen entry; a bad port stops the line after earlier words were added.
    if (args.empty()) return syntax_error(kw);
    for (const std::string& word : args)
        if (!add_listen(word)) return 0;
    return 1;
}

int kw_zallow(const config_keyword& kw, const config_args& args)
{
    if (args.empty()) return config_error("at least one mask expected");
    // kw.opt1 tells zallow from zdeny and is stored with each mask, in file order, the order
    // zmask_lookup walks.
    for (const std::string& mask : args) work_config->zrules.push_back({mask, kw.opt1});
    return 1;
}

int kw_masklist(const config_keyword& kw, const config_args& args)
{
    if (args.empty()) return syntax_error(kw);
    config_record& rec = *work_config;
    // Only nolog builds the shared list; any other keyword this handler serves goes to
    // overwrite_masks.
    if (text_icmp(kw.keyword, "nolog") == 0) {
        // The list may already be shared with the logger: never change it in
        // place, replace it by a longer copy.
        auto masks =
            rec.nolog_masks ? std::make_shared<mask_list>(*rec.nolog_masks) : std::make_shared<mask_list>();
        for (const std::string& mask : args) masks->push_back({mask});
        rec.nolog_masks = std::move(masks);
    } else {
        for (const std::string& mask : args) rec.overwrite_masks.push_back({mask});
    }
    return 1;
}

int kw_flag_exec(const config_keyword& kw, const config_args& args)
{
    if (args.size() < 2) return syntax_error(kw);
    // One leading '!' marks the rule immediate and is dropped from the flag or command text.
    std::string what = args[0];
    int immediate = 0;
    if (!what.empty() && what[0] == '!') {
        immediate = 1;
        what.erase(0, 1);
    }
    // Each mask after the first word gets its own rule with the same text: "exec !cmd *.pkt *.zip"
    // adds two rules.
    for (size_t i = 1; i < args.size(); ++i) {
        event_rule rule;
        // opt1 'f' means the flag keyword; any other value fills the command.
        if (kw.opt1 == 'f')
            rule.flag = what;
        else
            rule.command = what;
        rule.mask = args[i];
        rule.immediate = immediate;
        work_config->events.push_back(std::move(rule));
    }
    return 1;
}

int kw_skip(const config_keyword& kw, const config_args& args)
{
    config_record& rec = *work_config;
    // opt1 1 is the skipmask form: every word is a mask, with address type AT_ALL, size 0 and
    // destr 1.
    if (kw.opt1 == 1) {
        log_msg(LOG_ERROR, "%s: line %d: warning: option skipmask is obsolete, use skip instead",
                config_file_name.c_str(), config_line_no);
        if (args.empty()) return config_error("expecting at least one filemask");
        for (const std::string& mask : args) rec.skip_rules.push_back({mask, AT_ALL, 0, 1});
        return 1;
    }
    if (args.empty()) return config_error("expecting at least one filemask");
    int type;
    // Layout is [type] size mask...: "skip secure !100 *.zip" gives AT_SECURE, 102400 bytes and
    // destr 1; "skip - *.pkt" gives size -1.
    int i = leading_addr_type(args, &type);
    if (i < 0) return 0;
    if (static_cast<size_t>(i) >= args.size()) return config_error("expecting at least one filemask");
    int64_t size = 0;
    int destr = 0;
    if (!parse_skip_size(args[i], &size, &destr)) return 0;
    // A size with no mask after it is refused.
    if (static_cast<size_t>(i) + 1 >= args.size()) return config_error("expecting at least one filemask");
    // One rule per mask, all sharing type, size and destr.
    for (size_t m = i + 1; m < args.size(); ++m) rec.skip_rules.push_back({args[m], type, size, destr});
    return 1;
}

int kw_ftrans(const config_keyword&, const config_args& args)
{
    if (args.size() != 2) return config_error("%d argument(s) required", 2);
    work_config->ftrans_pairs.push_back({args[0], args[1]});
    return 1;
}

int kw_perl_var(const config_keyword& kw, const config_args& args)
{
    if (args.size() != 2) return syntax_error(kw);
    work_config->perl_vars.push_back({args[0], args[1]});
    return 1;
}

int kw_aka_mask(const config_keyword& kw, const config_args& args)
{
    config_record& rec = *work_config;
    if (args.size() != 2) return config_error("%d argument(s) required", 2);
    aka_rule rule;
    if (!ftnaddr_parse(args[0].c_str(), &rule.addr, rec.domains))
        return config_error("%s: the address cannot be parsed", args[0].c_str());
    // Fails with a configuration error when no own address is defined yet.
    if (!complete_own(&rule.addr)) return 0;
    rule.kind = kw.opt1;
    rule.mask = args[1];
    // A leading '!' negates: it is dropped from the mask and AKA_NEGATED is added to the kind
    // taken from opt1.
    if (!rule.mask.empty() && rule.mask[0] == '!') {
        rule.mask.erase(0, 1);
        rule.kind += AKA_NEGATED;
    }
    rec.aka_rules.push_back(std::move(rule));
    return 1;
}

int kw_limit_rate(const config_keyword&, const config_args& args)
{
    if (args.empty()) return config_error("expecting at least one filemask");
    int type;
    // Same layout as skip without destr: "limit-rate listed 10k *.zip" gives AT_LISTED and 10240.
    int i = leading_addr_type(args, &type);
    if (i < 0) return 0;
    if (static_cast<size_t>(i) >= args.size()) return config_error("expecting at least one filemask");
    const char* err = nullptr;
    int rate = parse_rate(args[i].c_str(), &err);
    // err points into the word, so the message shows the text from the first character not taken.
    if (err) return config_error("syntax error near '%s'", err);
    if (static_cast<size_t>(i) + 1 >= args.size()) return config_error("expecting at least one filemask");
    for (size_t m = i + 1; m < args.size(); ++m) work_config->rate_rules.push_back({args[m], type, rate});
    return 1;
}

int parse_rate(const char* text, const char** err)
{
    *err = nullptr;
    // "-" gives 0 with no error; an empty text also gives 0 with no error, since the loop and the
    // end check fall through.
    if (strcmp(text, "-") == 0) return 0;
    int64_t value = 0;
    const char* p = text;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        // A rate that does not fit is refused as a whole, never wrapped.
        if (value > INT32_MAX) {
            *err = text;
            return 0;
        }
    }
    // Plain digits are bytes per second: "8000" gives 8000.
    if (*p == '\0') return static_cast<int>(value);
    switch (*p) {
    case 'k':
    case 'K':
        // "10k" gives 10240 and "2M" gives 2097152.
        value *= 1024;
        break;
    case 'm':
    case 'M':
        value *= 1048576;
        break;
    case '%':
        // A percentage is returned negative: "50%" gives -50.
        value = -value;
        break;
    default:
        *err = p;
        return 0;
    }
    // Only one suffix character is allowed: "10kb" is refused with err at "b".
    if (p[1] != '\0') {
        *err = p + 1;
        return 0;
    }
    // A suffix can push a fitting number past int: "3000M" is refused as a whole.
    if (value > INT32_MAX) {
        *err = text;
        return 0;
    }
    return static_cast<int>(value);
}

const zrule* zmask_lookup(int kind, const char* name, const std::vector<zrule>& rules)
{
    // The first matching mask decides: when its deny value differs from kind the result is nullptr
    // and later rules are not looked at.
    for (const zrule& rule : rules)
        if (wildcard_match(rule.mask.c_str(), name, true)) return rule.deny == kind ? &rule : nullptr;
    return nullptr;
}

int parse_host_item(int n, std::string* host, std::string* port, const char* hosts, const ftn_addr& addr,
                    const config_record& cfg)
{
    // Items are split at ',' or ';'; a missing item gives -1, as does a null host list.
    auto item = get_word(hosts ? hosts : "", n, 0, ",;", "");
    if (!item) return -1;
    std::string text = *item, port_text;
    bool has_port = false;
    size_t close;
    // "[::1]:24554" gives host "::1" and port "24554"; "[::1]" gives host "::1" with the default
    // port; a '[' with no ']' falls to the colon split below.
    if (!text.empty() && text[0] == '[' && (close = text.find(']')) != std::string::npos) {
        if (close + 1 < text.size() && text[close + 1] == ':') {
            port_text = text.substr(close + 2);
            has_port = true;
        }
        text = text.substr(1, close - 1);
    } else if (size_t colon = text.find(':'); colon != std::string::npos) {
        port_text = text.substr(colon + 1);
        has_port = true;
        text.resize(colon);
    }
    // "*" stands for the node's DNS name, built from its address, the domains and root_domain.
    if (text == "*") {
        char name[FTN_DNS_NAME_SIZE];
        ftnaddr_dns_name(name, &addr, cfg.domains, cfg.root_domain);
        *host = name;
    } else {
        *host = text.substr(0, FTN_DNS_NAME_SIZE - 1);
    }
    // A given port must be known to find_port, else 0; given and default ports alike are cut to 31
    // characters.
    if (has_port) {
        if (find_port(port_text.c_str()) == nullptr) return 0;
        *port = port_text.substr(0, 31);
    } else {
        *port = std::string(cfg.oport).substr(0, 31);
    }
    return 1;
}

}  // namespace mavex::core
