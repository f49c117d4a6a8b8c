// ftnaddr: parsing, formatting, completion and order of FTN addresses.
#include "core/ftnaddr.h"

#include <strings.h>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/nodes.h"
#include "core/words.h"

namespace mavex::core {

namespace {

// The longest valid text, Z:N/F.P@D, is nine tokens and the end.
constexpr int MAX_TOKENS = 10;
// Longest domain name a token keeps, without the terminator.
constexpr int DOMAIN_CHARS = FTN_DOMAIN_SIZE - 1;

enum token_kind { TK_END, TK_DELIM, TK_NUMBER, TK_NAME };

struct token {
    token_kind kind = TK_END;
    char delim = 0;
    int32_t number = 0;
    char name[DOMAIN_CHARS + 1] = {};
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; }

// Cuts the text into tokens; false when a character belongs to no token, a
// number does not fit in 32 signed bits, or there are too many tokens.
bool tokenize(const char* s, token* tokens)
{
    // Slots beyond the end stay end tokens, so read_shape may look one token past the last one it
    // uses.
    for (int n = 0; n < MAX_TOKENS; n++) {
        token& t = tokens[n];
        t = token{};
        if (*s == '\0') return true;  // this and every later slot stay end tokens
        if (std::strchr(":/.@", *s)) {
            t.kind = TK_DELIM;
            t.delim = *s++;
        } else if (is_digit(*s)) {
            int64_t value = 0;
            for (; is_digit(*s); s++) {
                value = value * 10 + (*s - '0');
                if (value > INT32_MAX) return false;  // a peer's huge number must not wrap
            }
            t.kind = TK_NUMBER;
            t.number = static_cast<int32_t>(value);
        } else if (is_letter(*s)) {
            int len = 0;
            while (len < DOMAIN_CHARS && is_name_char(*s)) t.name[len++] = *s++;
            t.kind = TK_NAME;
        } else {
            return false;
        }
    }
    // Text left after ten tokens means too many tokens.
    return *s == '\0';
}

bool is_delim(const token& t, char c) { return t.kind == TK_DELIM && t.delim == c; }

// Matches the token list against the accepted shapes; fills numbers and
// returns the domain token (or nullptr) through *domain.
bool read_shape(const token* t, ftn_addr* out, const token** domain)
{
    // Accepted shapes are "Z:N/F", "N/F", "F", "/F" or none, then an optional ".P" and "@D". For
    // "2:5020/1.3@fidonet" i goes 5, 7, 9, and t[9] is the end.
    int i = 0;
    if (t[0].kind == TK_NUMBER) {
        if (is_delim(t[1], ':')) {
            if (t[2].kind != TK_NUMBER || !is_delim(t[3], '/') || t[4].kind != TK_NUMBER) return false;
            out->zone = t[0].number;
            out->net = t[2].number;
            out->node = t[4].number;
            i = 5;
        } else if (is_delim(t[1], '/')) {
            if (t[2].kind != TK_NUMBER) return false;
            out->net = t[0].number;
            out->node = t[2].number;
            i = 3;
        } else {
            out->node = t[0].number;
            i = 1;
        }
    } else if (is_delim(t[0], '/')) {
        if (t[1].kind != TK_NUMBER) return false;
        out->node = t[1].number;
        i = 2;
    }
    if (is_delim(t[i], '.')) {
        if (t[i + 1].kind != TK_NUMBER) return false;
        out->point = t[i + 1].number;
        i += 2;
    }
    *domain = nullptr;
    // Keeps i + 1 inside the token slots.
    if (i < MAX_TOKENS - 1 && is_delim(t[i], '@')) {
        if (t[i + 1].kind != TK_NAME) return false;
        *domain = &t[i + 1];
        i += 2;
    }
    return i < MAX_TOKENS && t[i].kind == TK_END;
}

void copy_domain(char* dst, const char* src) { std::snprintf(dst, FTN_DOMAIN_SIZE, "%s", src); }

void store_domain(ftn_addr* out, const char* written, const domain_list& domains)
{
    const char* name = written;
    // When the lookup finds a domain its stored name replaces the written one; an unknown domain
    // is kept as written.
    if (const ftn_domain* d = domain_target(domain_by_name(written, domains), domains)) name = d->name;
    copy_domain(out->domain, name);
}

}  // namespace

int ftnaddr_parse(const char* text, ftn_addr* out, const domain_list& domains)
{
    *out = ftn_addr{};
    // -1 marks "no point written" while parsing, so a text with neither node nor point can be
    // refused; it becomes 0 before success.
    out->point = -1;
    token tokens[MAX_TOKENS + 1];  // one spare end token after the last slot
    const token* domain = nullptr;
    if (text == nullptr || !tokenize(text, tokens) || !read_shape(tokens, out, &domain)) return 0;
    if (domain) store_domain(out, domain->name, domains);
    if (out->node == -1 && out->point == -1) return 0;
    // A domain needs a zone, a zone a net, a net a node: "5020/1@fidonet" and "2:1" are refused.
    if ((out->domain[0] && out->zone == -1) || (out->zone != -1 && out->net == -1) ||
        (out->net != -1 && out->node == -1))
        return 0;
    if (out->point == -1) out->point = 0;
    return 1;
}

void ftnaddr_format(char* buf, const ftn_addr* a, bool force_point)
{
    size_t size = FTNADDR_TEXT_SIZE;
    size_t len = 0;
    auto put = [&](const char* fmt, auto value) {
        // snprintf returns the length it wanted, so once len reaches the size every later part is
        // skipped and a long text is cut, never overrun.
        if (len < size) len += std::snprintf(buf + len, size - len, fmt, value);
    };
    buf[0] = '\0';
    if (a->zone != -1) put("%i:", a->zone);
    if (a->net != -1) put("%i", a->net);
    // Without a node only the point form ".P" is written.
    if (a->node == -1) {
        put(".%i", a->point);
    } else {
        put("/%i", a->node);
        if (a->point != 0 || force_point) put(".%i", a->point);
    }
    if (a->domain[0]) put("@%s", a->domain);
}

std::string ftnaddr_text(const ftn_addr& addr, bool force_point)
{
    char buf[FTNADDR_TEXT_SIZE];
    ftnaddr_format(buf, &addr, force_point);
    return buf;
}

void ftnaddr_complete(ftn_addr* addr, std::span<const ftn_addr> own, const domain_list& domains)
{
    // The address is left unchanged after the fatal message.
    if (own.empty()) {
        log_msg(LOG_FATAL, "you should define your address right after domains");
        return;
    }
    if (addr->zone == -1) {
        const ftn_domain* d = domain_target(domain_by_name(addr->domain, domains), domains);
        // The zone comes from the domain's defzone when the domain is known, else from the first
        // own address.
        addr->zone = d ? d->defzone : own[0].zone;
    }
    if (addr->net == -1) addr->net = own[0].net;
    if (addr->node == -1) addr->node = own[0].node;
    if (addr->domain[0] == '\0') copy_domain(addr->domain, domain_name_by_zone(addr->zone, own, domains));
}

uint64_t ftnaddr_numbers_key(const ftn_addr& a)
{
    // Each part is mixed in as one 32-bit word, not byte by byte; -1 enters as 0xFFFFFFFF.
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (const int32_t part : {a.zone, a.net, a.node, a.point}) h = (h ^ uint32_t(part)) * 1099511628211ull;
    return h;
}

int ftnaddr_compare(const ftn_addr* a, const ftn_addr* b)
{
    // A null address sorts before any other; two nulls are equal.
    if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
    int d = strcasecmp(a->domain, b->domain);
    if (d != 0) return d < 0 ? -1 : 1;
    // Signs only: the difference of two int32 values may not fit in an int.
    for (auto [x, y] : {std::pair{a->zone, b->zone}, std::pair{a->net, b->net}, std::pair{a->node, b->node},
                        std::pair{a->point, b->point}}) {
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

int ftnaddr_list_match(const char* mask, std::span<const ftn_addr> addrs)
{
    for (const ftn_addr& a : addrs) {
        char text[FTNADDR_TEXT_SIZE];
        ftnaddr_format(text, &a, true);
        // The first matching address ends the search.
        if (wildcard_match(mask, text, true)) return 0;
    }
    return -1;
}

void ftnaddr_dns_name(char* buf, const ftn_addr* a, const domain_list& domains, const char* default_root)
{
    // The root is the domain's root_domain when set, else default_root, else empty; 2:5020/1.3
    // gives "p3.f1.n5020.z2." followed by the root.
    const char* root = default_root ? default_root : "";
    const ftn_domain* d = domain_target(domain_by_name(a->domain, domains), domains);
    if (d && d->root_domain) root = d->root_domain->c_str();
    if (a->point != 0)
        std::snprintf(buf, FTN_DNS_NAME_SIZE, "p%i.f%i.n%i.z%i.%s", a->point, a->node, a->net, a->zone, root);
    else
        std::snprintf(buf, FTN_DNS_NAME_SIZE, "f%i.n%i.z%i.%s", a->node, a->net, a->zone, root);
}

}  // namespace mavex::core
