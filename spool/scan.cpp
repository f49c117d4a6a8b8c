// The outbound scan: name recognition in both layouts, point directories,
// busy flags, hold files and the classification of spool files.
#include "spool/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/files.h"
#include "core/log.h"
#include "core/nodes.h"
#include "core/text.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "spool/boxes.h"
#include "spool/busy.h"
#include "spool/dir_listing.h"
#include "spool/hold_try.h"
#include "spool/node_state.h"

namespace mavex::spool {

using core::ftn_addr;

namespace {

// What scan_name does with a name: skip ignores it, queue hands it to queue_add_entry, hold passes
// it to read_hold_file.
enum class file_kind { skip, queue, hold };

struct file_class {
    file_kind kind;
    char flavour;
    char action;
    char type;
};

bool lower_is(char c, char want) { return std::tolower(static_cast<unsigned char>(c)) == want; }

// The c != 0 test is needed because strchr also finds the terminating null, so '\0' would match
// every set.
bool in_set(char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

// The extension table; the flavour letter keeps the case found.
file_class classify(const char* ext)
{
    // Netmail: "cut" gives flavour 'c', action 'd', type 'm', and "OUT" keeps 'O'. This set has
    // 'o' where the flow-list set below has 'f'.
    if (in_set(ext[0], "icdohICDOH") && lower_is(ext[1], 'u') && lower_is(ext[2], 't'))
        return {file_kind::queue, ext[0], 'd', 'm'};
    if (core::text_icmp(ext, "req") == 0) return {file_kind::queue, 'h', 's', 'r'};
    if (core::text_icmp(ext, "hld") == 0) return {file_kind::hold, 0, 0, 0};
    if (in_set(ext[0], "icdfhICDFH") && lower_is(ext[1], 'l') && lower_is(ext[2], 'o'))
        return {file_kind::queue, ext[0], 'd', 'l'};
    if (core::text_icmp(ext, "stc") == 0) return {file_kind::queue, 'h', 0, 's'};
    return {file_kind::skip, 0, 0, 0};
}

// Reads a run of decimal digits as a non-negative int32; advances p.
bool read_decimal(const char*& p, int32_t* out)
{
    // At least one digit is required, so an empty number such as "2..1.0.out" fails.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    int64_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + (*p - '0');
        // The check runs after each digit, so v stays at most INT32_MAX before the next multiply
        // and cannot overflow int64.
        if (v > INT32_MAX) return false;
    }
    *out = int32_t(v);
    return true;
}

bool read_hex(const char* p, int digits, int32_t* out)
{
    int64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        const int digit = core::hex_value(p[i]);
        if (digit < 0) return false;
        v = v * 16 + digit;
    }
    // Eight hex digits can reach 0xFFFFFFFF, which is rejected here; four digits top out at
    // 0xFFFF.
    if (v > INT32_MAX) return false;
    *out = int32_t(v);
    return true;
}

// A -1 in the scan address matches any number read from the name.
bool given_matches(int32_t scan, int32_t read) { return scan == -1 || scan == read; }

// zone.net.node.point.ext, all decimal, the extension exactly three characters.
bool read_aso_name(const char* name, const ftn_addr& scan, ftn_addr* out, char* ext)
{
    // Any space or control character rejects the name.
    for (const char* c = name; *c; ++c) {
        if (!std::isgraph(static_cast<unsigned char>(*c))) return false;
    }
    // The copy starts from scan so the domain carries over to the result.
    ftn_addr a = scan;
    const char* p = name;
    int32_t* parts[4] = {&a.zone, &a.net, &a.node, &a.point};
    for (int32_t* part : parts) {
        // Each number must be followed by a dot, which p++ consumes. For "2.5020.1.0.out" this
        // reads 2, 5020, 1 and 0, leaving p at "out".
        if (!read_decimal(p, part) || *p++ != '.') return false;
    }
    if (std::strlen(p) != 3) return false;
    if (!given_matches(scan.zone, a.zone) || !given_matches(scan.net, a.net) ||
        !given_matches(scan.node, a.node) || !given_matches(scan.point, a.point))
        return false;
    std::memcpy(ext, p, 4);
    *out = a;
    return true;
}

// Eight hex digits, a dot, three characters without a dot.
bool read_bso_name(const char* name, const ftn_addr& scan, ftn_addr* out, char* ext)
{
    // The name must be 12 characters, such as "01f4000a.flo", with no dot in the extension.
    if (std::strlen(name) != 12 || name[8] != '.' || std::strchr(name + 9, '.') != nullptr) return false;
    ftn_addr a = scan;
    // When the node is known and the point is not 0 (a point directory scanned with point -1, or a
    // complete point address), the eight digits are the point: "00000003.out" gives point 3.
    // Otherwise the first four digits are the net and the last four the node.
    if (scan.node != -1 && scan.point != 0) {
        if (!read_hex(name, 8, &a.point)) return false;
    } else if (!read_hex(name, 4, &a.net) || !read_hex(name + 4, 4, &a.node)) {
        return false;
    }
    // The whole address must equal scan only when both node and point are known.
    if (scan.node != -1 && scan.point != -1 && core::ftnaddr_compare(&a, &scan) != 0) return false;
    // The copy takes the three extension characters and the terminator.
    std::memcpy(ext, name + 9, 4);
    *out = a;
    return true;
}

bool is_directory(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool ends_with_icase(const char* text, const char* tail)
{
    const size_t n = std::strlen(text), m = std::strlen(tail);
    return n >= m && core::text_icmp(text + n - m, tail) == 0;
}

// The index keys of a shared reading. Every name read_bso_name takes has
// eight hex digits, a dot and three more characters; its key is the value
// of the digits, which is net and node, or the point in a point directory.
// A key only narrows the names scan_name then judges in full.
bool bso_name_key(const char* name, uint64_t* key)
{
    // This omits read_bso_name's check for a dot in the extension, so it keys a superset of the
    // names that function takes.
    if (std::strlen(name) != 12 || name[8] != '.') return false;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        const int digit = core::hex_value(name[i]);
        if (digit < 0) return false;
        v = v * 16 + uint64_t(digit);
    }
    *key = v;
    return true;
}

uint64_t bso_addr_key(const ftn_addr& a)
{
    // Same digits as the name: net 500 node 10 gives 0x01F4000A, the value of "01f4000a". A point
    // address keys by its point, matching names in a point directory.
    if (a.point != 0) return uint64_t(uint32_t(a.point));
    return (uint64_t(uint32_t(a.net) & 0xFFFFu) << 16) | (uint32_t(a.node) & 0xFFFFu);
}

// Every name read_aso_name takes for some address: zone.net.node.point.ext.
bool aso_name_key(const char* name, uint64_t* key)
{
    ftn_addr any;
    // All four numbers are -1, so every well-formed name passes given_matches and is keyed by what
    // it carries.
    any.zone = any.net = any.node = any.point = -1;
    ftn_addr a;
    char ext[4];
    if (!read_aso_name(name, any, &a, ext)) return false;
    *key = core::ftnaddr_numbers_key(a);
    return true;
}

// One recognised name of a directory scan.
void scan_name(scan_sink& sink, const char* dir, const char* name, const ftn_addr& scan,
               core::config_record* cfg)
{
    ftn_addr addr;
    char ext[4];
    // The layout comes from cfg->aso; any name that does not parse is dropped here.
    if (cfg->aso ? !read_aso_name(name, scan, &addr, ext) : !read_bso_name(name, scan, &addr, ext)) return;
    char path[SPOOL_PATH_SIZE];
    std::snprintf(path, sizeof path, "%s/%s", dir, name);
    if (!cfg->aso) {
        // In BSO, a ".pnt" name read without a point is a point directory. The recursion keeps
        // point -1, so its names are read as points. A ".pnt" that is not a directory is ignored.
        if (core::text_icmp(ext, "pnt") == 0 && addr.point == -1) {
            if (is_directory(path)) scan_outbound_dir(sink, path, addr, cfg);
            return;
        }
        // Outside a point directory a BSO name is the node itself, point 0.
        if (addr.point == -1) addr.point = 0;
    }
    // Busy flags are handled before the node check, so check_busy_file can still remove a stale
    // flag of an unknown node.
    if (core::text_icmp(ext, "bsy") == 0 || core::text_icmp(ext, "csy") == 0) {
        check_busy_file(&addr, path, cfg);
        return;
    }
    // Files of nodes that are not configured are queued only when the scan names one complete
    // address.
    if (core::node_get(addr, cfg) == nullptr && !scan_addr_complete(scan)) return;
    const file_class c = classify(ext);
    if (c.kind == file_kind::hold)
        read_hold_file(&addr, path, cfg);
    else if (c.kind == file_kind::queue)
        queue_add_entry(sink, path, &addr, c.flavour, c.action, c.type, cfg);
}

// Zone directories of a domain: the base name alone, or a dot and a hex digit.
bool zone_dir_name(const char* name, const std::string& base, int32_t* zone, bool* has_ext)
{
    // The prefix match ignores case. With base "out", "out" is the default zone and "out.01f"
    // gives zone 0x1f = 31; "outbound" fails because the character after the base is 'b'.
    const size_t n = base.size();
    if (core::text_nicmp(name, base.c_str(), n) != 0) return false;
    if (name[n] == '\0') {
        *has_ext = false;
        return true;
    }
    if (name[n] != '.' || core::hex_value(name[n + 1]) < 0) return false;
    *has_ext = true;
    *zone = int32_t(std::strtoul(name + n + 1, nullptr, 16));
    return true;
}

void scan_domain(scan_sink& sink, const core::ftn_domain& d, core::config_record* cfg)
{
    std::string top = *d.path;
    // A path ending in ':' gets a '/' before it is opened.
    if (!top.empty() && top.back() == ':') top += '/';
    platform::dir_owner dir(::opendir(top.c_str()));
    if (!dir) {
        core::log_msg(core::LOG_ERROR, "cannot opendir %s: %s", top.c_str(),
                      platform::error_text(errno).c_str());
        return;
    }
    while (const dirent* de = ::readdir(dir.get())) {
        ftn_addr scan;
        scan.point = -1;
        core::copy_bounded(scan.domain, d.name, sizeof scan.domain);
        bool has_ext = false;
        // A directory without an extension keeps the domain's default zone.
        int32_t zone = d.defzone;
        if (!zone_dir_name(de->d_name, *d.dir, &zone, &has_ext)) continue;
        // ASO leaves the zone as -1, because its file names carry the zone and read_aso_name reads
        // it from them.
        scan.zone = cfg->aso ? -1 : zone;
        if (has_ext && scan.zone == d.defzone) continue;  // the default zone lives in the base directory
        char path[SPOOL_PATH_SIZE];
        std::snprintf(path, sizeof path, "%s/%s", d.path->c_str(), de->d_name);
        scan_outbound_dir(sink, path, scan, cfg);
    }
}

}  // namespace

bool scan_addr_complete(const ftn_addr& a)
{
    return a.zone != -1 && a.net != -1 && a.node != -1 && a.point != -1 && a.domain[0] != '\0';
}

void scan_outbound_dir(scan_sink& sink, const char* dir, const ftn_addr& scan, core::config_record* cfg)
{
    // An incomplete address can match any name, so every name must be read.
    if (!scan_addr_complete(scan)) {
        scan_outbound_dir_walk(sink, dir, scan, cfg);
        return;
    }
    // One address: of a shared reading only the names that may be its own
    // (its key); scan_name judges each of them as the walk would.
    const std::shared_ptr<const dir_names> names =
        dir_listing_read(dir, cfg->aso ? aso_name_key : bso_name_key);
    // A failed shared reading reports its errno in the listing and is logged as the walk logs a
    // failed opendir.
    if (names->error != 0) {
        core::log_msg(core::LOG_ERROR, "cannot opendir %s: %s", dir,
                      platform::error_text(names->error).c_str());
        return;
    }
    // The lookup key must be computed as the name key function computes it, or the address's files
    // would be missed.
    for (const uint32_t i : names->with_key(cfg->aso ? core::ftnaddr_numbers_key(scan) : bso_addr_key(scan)))
        scan_name(sink, dir, names->name(i), scan, cfg);
}

void scan_outbound_dir_walk(scan_sink& sink, const char* dir, const ftn_addr& scan, core::config_record* cfg)
{
    platform::dir_owner d(::opendir(dir));
    if (!d) {
        core::log_msg(core::LOG_ERROR, "cannot opendir %s: %s", dir, platform::error_text(errno).c_str());
        return;
    }
    while (const dirent* de = ::readdir(d.get())) scan_name(sink, dir, de->d_name, scan, cfg);
}

void scan_outbound(scan_sink& sink, core::config_record* cfg)
{
    for (const core::ftn_domain& d : cfg->domains) {
        // Alias domains and domains without a path or directory are not scanned.
        if (d.is_alias() || !d.path || !d.dir) continue;
        scan_domain(sink, d, cfg);
    }
    // Fileboxes are scanned after every domain directory, through a callback run for each node.
    box_scan_arg arg{&sink, cfg};
    core::node_foreach(scan_fileboxes_cb, &arg, cfg);
}

void check_busy_file(const ftn_addr* addr, const char* path, core::config_record* cfg)
{
    // A removed stale flag marks nothing, and neither does a flag of an unknown node.
    if (bsy_remove_stale(addr, path, cfg)) return;
    core::ftn_node* node = core::node_get(*addr, cfg);
    if (node == nullptr) return;
    // The extension picks the busy kind: 'b' for ".bsy", 'c' for ".csy".
    if (ends_with_icase(path, ".bsy"))
        node_mark_busy(node, 'b');
    else if (ends_with_icase(path, ".csy"))
        node_mark_busy(node, 'c');
}

}  // namespace mavex::spool
