// ftnaddr: FTN addresses (zone:net/node.point@domain) and the domain records.
//
// ftnaddr_parse(text, out, domains) is 1 for an address, 0 otherwise (never
// logs; out may hold partial results after a failure). A number above
// 2147483647 is refused, never wrapped. An alias domain is replaced by the
// domain it stands for, a configured one by its configured spelling.
// ftnaddr_format writes the text form into a caller's FTNADDR_TEXT_SIZE
// buffer; ftnaddr_text returns it as a string.
// ftnaddr_complete fills a missing zone, net, node and domain from the own
// addresses and the domains (fatal without own addresses).
// ftnaddr_compare orders by domain (no case), zone, net, node, point; its
// result is only negative, zero or positive. ftnaddr_list_match is 0 when the
// mask matches one of the addresses (point always written), else -1.
// ftnaddr_numbers_key hashes zone, net, node and point for an index: equal
// addresses give equal keys (the domain is left out, as its spellings
// compare without case), so a key only narrows what ftnaddr_compare decides.
// ftnaddr_dns_name writes the DNS host name (at most 254 characters).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mavex::core {

constexpr int FTN_DOMAIN_SIZE = 33;     // 32 characters and the terminator
constexpr int FTNADDR_TEXT_SIZE = 81;   // longest text form and terminator
constexpr int FTN_DNS_NAME_SIZE = 255;  // 254 characters and the terminator

struct ftn_addr {
    char domain[FTN_DOMAIN_SIZE] = {};  // empty: not given
    int32_t zone = -1;                  // -1: not given
    int32_t net = -1;
    int32_t node = -1;
    int32_t point = 0;  // 0: the node itself
};

// One `domain` line. An alias has no outbound (path and dir unset, defzone 0)
// and names the domain it stands for; the target is looked up by name so the
// list may be copied or grown freely.
struct ftn_domain {
    char name[FTN_DOMAIN_SIZE] = {};
    std::optional<std::string> path;  // outbound's parent, "." if none
    std::optional<std::string> dir;   // outbound's base name
    int defzone = 0;
    std::optional<std::string> root_domain;  // for DNS names
    std::string alias_for;                   // empty: not an alias

    bool is_alias() const { return !alias_for.empty(); }
};

using domain_list = std::vector<ftn_domain>;

int ftnaddr_parse(const char* text, ftn_addr* out, const domain_list& domains);
void ftnaddr_format(char* buf, const ftn_addr* addr, bool force_point);
std::string ftnaddr_text(const ftn_addr& addr, bool force_point = false);
void ftnaddr_complete(ftn_addr* addr, std::span<const ftn_addr> own, const domain_list& domains);
int ftnaddr_compare(const ftn_addr* a, const ftn_addr* b);
uint64_t ftnaddr_numbers_key(const ftn_addr& a);
int ftnaddr_list_match(const char* mask, std::span<const ftn_addr> addrs);
void ftnaddr_dns_name(char* buf, const ftn_addr* addr, const domain_list& domains, const char* default_root);

inline bool operator==(const ftn_addr& a, const ftn_addr& b) { return ftnaddr_compare(&a, &b) == 0; }

}  // namespace mavex::core
