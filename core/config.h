// config: the configuration record, one loaded configuration.
//
// config_record holds every keyword's value in a field named after the
// keyword (hyphens as underscores), the own addresses, the node table and the
// lists, in the order below. A record is built by config_read
// (core/config_record.h), shared by the managers and session threads through
// use counts, and never changes while in use except the file times of the
// reload check, queue_scanned, the node table (under node_lock) and the
// script fields set before the record is taken into use.
//
// Everything a record holds (addresses, nodes, list elements and texts) is
// owned by that record; lists keep the order of the configuration lines.
// Types from elsewhere: ftn_addr, ftn_domain, domain_list (core/ftnaddr.h),
// ftn_node, share_entry (core/nodes.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ftnaddr.h"
#include "core/masks.h"
#include "core/nodes.h"

namespace mavex::core {

// addr_type: a bit set of link classes (check-pkthdr, skip, limit-rate).
enum addr_type : int {
    AT_ALL = -1,
    AT_LISTED = 1,
    AT_UNLISTED = 2,
    AT_SECURE = 4,
    AT_UNSECURE = 8,
};

// Text sizes of the record's fixed fields (with the terminator).
constexpr int CFG_TEXT_SIZE = 121;  // sysname, sysop, location, nodeinfo
constexpr int CFG_BINDADDR_SIZE = 42;
constexpr int CFG_PROXY_SIZE = 295;  // proxy, socks
constexpr int CFG_ROOT_DOMAIN_SIZE = 256;
constexpr int CFG_PATH_SIZE = 261;  // every path: at most 259 characters
constexpr int CFG_PATH_MAX = 259;
constexpr int CFG_PORT_SIZE = 81;  // iport, oport, listen ports

struct config_file_entry {
    std::string path;
    int64_t mtime = 0;  // seconds; 0 = unknown
};

struct listen_entry {
    char addr[CFG_BINDADDR_SIZE] = {};  // "" = any address
    char port[CFG_PORT_SIZE] = {};
};

struct zrule {
    std::string mask;
    int deny = 0;  // 0 zallow, 1 zdeny
};

struct event_rule {
    std::optional<std::string> flag;     // flag file (flag only)
    std::optional<std::string> command;  // command (exec only)
    std::string mask;
    int immediate = 0;
};

struct skip_rule {
    std::string mask;
    int type = AT_ALL;  // addr_type bits
    int64_t size = 0;   // bytes; -1 = exempt
    int destr = 0;      // destructive skip
};

struct ftrans_pair {
    std::string from;
    std::string to;
};

struct perl_var {
    std::string name;
    std::string value;
};

constexpr int AKA_HIDE = 1;
constexpr int AKA_PRESENT = 2;
constexpr int AKA_NEGATED = 0x80;

struct aka_rule {
    ftn_addr addr;
    std::string mask;
    int kind = 0;  // AKA_HIDE or AKA_PRESENT, plus AKA_NEGATED
};

struct rate_rule {
    std::string mask;
    int type = AT_ALL;  // addr_type bits
    int rate = 0;       // bytes per second; negative = percent
};

// The record's main interpreter; only the script layer knows what it is.
struct script_interp;

struct config_record {
    config_record() = default;
    config_record(const config_record&) = delete;
    config_record& operator=(const config_record&) = delete;

    int use_count = 0;  // kept by the configuration registry, under config_lock

    std::vector<ftn_addr> addrs;  // own addresses (n_addrs = addrs.size())

    // The node table: records never move while the configuration lives.
    std::vector<std::unique_ptr<ftn_node>> nodes;
    int nodes_sorted = 0;
    // Every record by its address key (nodes.cpp), so that adding a line
    // to a table of tens of thousands does not search it from the start.
    std::unordered_map<std::string, ftn_node*> node_index;

    std::atomic<int> queue_scanned{0};

    char iport[CFG_PORT_SIZE] = {};
    char oport[CFG_PORT_SIZE] = {};

    int oblksize = 0, zminsize = 0, zlevel = 0, timeout = 0, connect_timeout = 0, rescan_delay = 0,
        call_delay = 0, maxservers = 0, maxclients = 0, kill_dup_partial_files = 0,
        kill_old_partial_files = 0, kill_old_bsy = 0, minfree = 0, minfree_nonsecure = 0, try_ = 0, hold = 0,
        hold_skipped = 0, backresolv = 0, send_if_pwd = 0, remove_try_files = 0;
    int loglevel = 0, conlog = 0, printq = 0, percents = 0, tzoff = 0, prescan = 0, inboundcase = 0,
        deletedirs = 0;
    int defnode_present = 0;
    int dont_send_empty = 0, rename_style = 0, aso = 0;
    int check_pkthdr = 0;  // addr_type bits, 0 = disabled
    std::optional<std::string> pkthdr_badext;

    std::vector<config_file_entry> config_files;
    domain_list domains;
    mask_list overwrite_masks;
    // Shared with the logger so a late log line never reads freed masks.
    std::shared_ptr<const mask_list> nolog_masks;
    std::vector<skip_rule> skip_rules;
    std::vector<ftrans_pair> ftrans_pairs;
    std::vector<event_rule> events;
    std::vector<aka_rule> aka_rules;
    std::vector<listen_entry> listens;
    std::vector<share_entry> shares;
    std::vector<zrule> zrules;
    std::vector<rate_rule> rate_rules;
    std::vector<perl_var> perl_vars;

    char proxy[CFG_PROXY_SIZE] = {};
    char socks[CFG_PROXY_SIZE] = {};
    char root_domain[CFG_ROOT_DOMAIN_SIZE] = {};
    char sysname[CFG_TEXT_SIZE] = {};
    char bindaddr[CFG_BINDADDR_SIZE] = {};
    char sysop[CFG_TEXT_SIZE] = {};
    char location[CFG_TEXT_SIZE] = {};
    char nodeinfo[CFG_TEXT_SIZE] = {};
    char inbound[CFG_PATH_SIZE] = {};
    char inbound_nonsecure[CFG_PATH_SIZE] = {};
    char temp_inbound[CFG_PATH_SIZE] = {};
    char log[CFG_PATH_SIZE] = {};
    char binlog[CFG_PATH_SIZE] = {};
    char fdinhist[CFG_PATH_SIZE] = {};
    char fdouthist[CFG_PATH_SIZE] = {};
    char pid_file[CFG_PATH_SIZE] = {};
    char passwords[CFG_PATH_SIZE] = {};
    char filebox[CFG_PATH_SIZE] = {};
    char brakebox[CFG_PATH_SIZE] = {};
    int deletebox = 0;
    char perl_hooks[CFG_PATH_SIZE] = {};
    char perl_dll[CFG_PATH_SIZE] = {};
    int perl_strict = 0;
    script_interp* perl_interp = nullptr;  // owned by the script layer
    int hook_mask = 0;

    int n_addrs() const { return static_cast<int>(addrs.size()); }
    int n_nodes() const { return static_cast<int>(nodes.size()); }
};

// The record being built by the reading in progress (nullptr between
// readings); keyword handlers store into it. Owned by config_read.
extern config_record* work_config;

}  // namespace mavex::core
