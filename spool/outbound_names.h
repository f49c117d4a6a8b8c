// outbound_names: every name of the outbound tree and the flavour order.
//
// outbound_path writes the base path of a complete address (BSO, or ASO when
// the aso flag is set) into a SPOOL_PATH_SIZE buffer, cut at 259 characters;
// it writes "" when no domain record carries the address's domain or the
// address is incomplete, and callers then do nothing. Callers append one of
// the extensions (".flo", ".hld", ".bsy" ...).
// flavour_rank gives a letter's place in "IiCcDdOoFfHh" (0 and unknown
// letters rank last); flavour_more_urgent(a, b) is true when a ranks
// strictly ahead of b.
// The box names: brakebox_dir builds one brakebox directory of an address
// (brakebox_kinds lists the five in scan order), filebox_short_name the
// ten-character base-32 name, filebox_dirs the four filebox directories in
// scan order with their flavours.
#pragma once

#include <array>
#include <string>

#include "core/config.h"
#include "core/ftnaddr.h"

namespace mavex::spool {

constexpr int SPOOL_PATH_SIZE = 260;  // every spool path: at most 259 characters
constexpr char FLAVOUR_ORDER[] = "IiCcDdOoFfHh";

int flavour_rank(char flavour);
bool flavour_more_urgent(char a, char b);

void outbound_path(char* buf, const core::ftn_addr* addr, const core::domain_list& domains, int aso);
// The same for a configuration, as a string ("" for no path).
std::string outbound_base(const core::ftn_addr& addr, const core::config_record& cfg);

// Cuts a path at its last separator in place; false when it has none.
bool cut_at_last_separator(char* path);

struct box_kind {
    char flavour;
    const char* word;  // brakebox directory suffix
};

// Immediate, Crash, Direct, Normal, Hold: the brakebox scan order.
extern const std::array<box_kind, 5> brakebox_kinds;

void brakebox_dir(char* buf, const char* root, const core::ftn_addr* addr, const box_kind& kind);

constexpr int FILEBOX_SHORT_SIZE = 12;  // ten characters, a dot, the terminator
void filebox_short_name(char* buf, const core::ftn_addr* addr);

struct box_dir {
    std::string path;
    char flavour;
};

// Long form, long form with ".H", short form, short form with "H".
std::array<box_dir, 4> filebox_dirs(const char* root, const core::ftn_addr* addr);

}  // namespace mavex::spool
