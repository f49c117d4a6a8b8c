// Names and layouts of the outbound tree: base paths, box directories and
// the flavour order.
#include "spool/outbound_names.h"

#include <cstdio>
#include <cstring>

#include "core/files.h"
#include "core/nodes.h"

namespace mavex::spool {

using core::ftn_addr;

namespace {

// snprintf into a SPOOL_PATH_SIZE buffer cuts at 259 characters by itself;
// the format warnings about that cut are what we want here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"

bool complete(const ftn_addr* a) { return a->zone >= 0 && a->net >= 0 && a->node >= 0 && a->point >= 0; }

// The domain record that holds the outbound of an address's domain.
const core::ftn_domain* outbound_domain(const ftn_addr* addr, const core::domain_list& domains)
{
    // The record the name resolves to must carry both a path and a dir. Otherwise callers get
    // nullptr and build no path.
    const core::ftn_domain* d = core::domain_target(core::domain_by_name(addr->domain, domains), domains);
    if (d == nullptr || !d->path || !d->dir) return nullptr;
    return d;
}

// For zone 2 with defzone 2, net 5020, node 1 and point 0, this builds "<path>/<dir>/139c0001".
// For zone 1 and point 3 it builds "<path>/<dir>.001/139c0001.pnt/00000003".
void bso_path(char* buf, const ftn_addr* a, const core::ftn_domain& d)
{
    char zone_ext[16] = "";
    if (a->zone != d.defzone) std::snprintf(zone_ext, sizeof zone_ext, ".%03x", unsigned(a->zone));
    char point_dir[24] = "";
    if (a->point != 0) std::snprintf(point_dir, sizeof point_dir, ".pnt/%08x", unsigned(a->point));
    std::snprintf(buf, SPOOL_PATH_SIZE, "%s/%s%s/%04x%04x%s", d.path->c_str(), d.dir->c_str(), zone_ext,
                  unsigned(a->net), unsigned(a->node), point_dir);
}

// Plain decimal, dot-separated: "<path>/<dir>/2.5020.1.0".
void aso_path(char* buf, const ftn_addr* a, const core::ftn_domain& d)
{
    std::snprintf(buf, SPOOL_PATH_SIZE, "%s/%s/%u.%u.%u.%u", d.path->c_str(), d.dir->c_str(),
                  unsigned(a->zone), unsigned(a->net), unsigned(a->node), unsigned(a->point));
}

char base32_digit(int value)
{
    // Out-of-range values give 'Z', which lies beyond 'V', the digit for 31.
    if (value < 0 || value > 31) return 'Z';
    return value < 10 ? char('0' + value) : char('A' + value - 10);
}

}  // namespace

int flavour_rank(char flavour)
{
    // last is 12, one place past 'h' (11), so unknown letters rank after every known one.
    const int last = int(sizeof FLAVOUR_ORDER) - 1;  // the terminator's place
    if (flavour == 0) return last;
    const char* at = std::strchr(FLAVOUR_ORDER, flavour);
    // For example, 'd' is found at index 5.
    return at != nullptr ? int(at - FLAVOUR_ORDER) : last;
}

// Strict comparison: equal ranks, such as two unknown letters, are never more urgent than each
// other.
bool flavour_more_urgent(char a, char b) { return flavour_rank(a) < flavour_rank(b); }

void outbound_path(char* buf, const ftn_addr* addr, const core::domain_list& domains, int aso)
{
    // The buffer is emptied first, so every early return leaves "".
    buf[0] = '\0';
    // All four parts must be non-negative; a zone of -1 yields no path.
    if (!complete(addr)) return;
    const core::ftn_domain* d = outbound_domain(addr, domains);
    if (d == nullptr) return;
    if (aso)
        aso_path(buf, addr, *d);
    else
        bso_path(buf, addr, *d);
}

std::string outbound_base(const ftn_addr& addr, const core::config_record& cfg)
{
    char buf[SPOOL_PATH_SIZE];
    outbound_path(buf, &addr, cfg.domains, cfg.aso);
    // Yields "" when outbound_path wrote nothing.
    return buf;
}

bool cut_at_last_separator(char* path)
{
    char* sep = core::last_separator(path);
    if (sep == nullptr) return false;
    *sep = '\0';
    return true;
}

// Listed in ascending flavour_rank (i 1, c 3, d 5, f 9, h 11), so the most urgent box is scanned
// first.
const std::array<box_kind, 5> brakebox_kinds = {{
    {'i', "Immediate"},
    {'c', "Crash"},
    {'d', "Direct"},
    {'f', "Normal"},
    {'h', "Hold"},
}};

void brakebox_dir(char* buf, const char* root, const ftn_addr* a, const box_kind& kind)
{
    // For example, "<root>/<domain>.2.5020.1.0.Crash".
    std::snprintf(buf, SPOOL_PATH_SIZE, "%s/%s.%u.%u.%u.%u.%s", root, a->domain, unsigned(a->zone),
                  unsigned(a->net), unsigned(a->node), unsigned(a->point), kind.word);
}

void filebox_short_name(char* buf, const ftn_addr* a)
{
    // Two base-32 digits for the zone, three each for net and node, two for the point. Zone 2, net
    // 5020, node 1, point 0 gives "024SS001.00". A net of 40000 has a top digit of 39 and so gets
    // 'Z'.
    const int z = a->zone, n = a->net, f = a->node, p = a->point;
    std::snprintf(buf, FILEBOX_SHORT_SIZE, "%c%c%c%c%c%c%c%c.%c%c", base32_digit(z / 32),
                  base32_digit(z % 32), base32_digit(n / 1024), base32_digit((n / 32) % 32),
                  base32_digit(n % 32), base32_digit(f / 1024), base32_digit((f / 32) % 32),
                  base32_digit(f % 32), base32_digit(p / 32), base32_digit(p % 32));
}

std::array<box_dir, 4> filebox_dirs(const char* root, const ftn_addr* a)
{
    char buf[SPOOL_PATH_SIZE];
    std::snprintf(buf, sizeof buf, "%s/%u.%u.%u.%u", root, unsigned(a->zone), unsigned(a->net),
                  unsigned(a->node), unsigned(a->point));
    std::string long_form = buf;
    char short_name[FILEBOX_SHORT_SIZE];
    filebox_short_name(short_name, a);
    std::snprintf(buf, sizeof buf, "%s/%s", root, short_name);
    std::string short_form = buf;
    // Each path is cut to 259 characters, the same limit snprintf applies above.
    auto cut = [](std::string s) {
        if (s.size() > SPOOL_PATH_SIZE - 1) s.resize(SPOOL_PATH_SIZE - 1);
        return s;
    };
    // Long form before short form, each as normal ('f') and then as hold ('h').
    return {{
        {cut(long_form), 'f'},
        {cut(long_form + ".H"), 'h'},
        {cut(short_form), 'f'},
        {cut(short_form + "H"), 'h'},
    }};
}

#pragma GCC diagnostic pop

}  // namespace mavex::spool
