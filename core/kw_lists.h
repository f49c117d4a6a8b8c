// kw_lists: handlers of the keywords that build the record's lists, and the
// helpers that read those lists.
//
// Handlers (address, domain, listen, zallow/zdeny, overwrite/nolog,
// flag/exec, skip/skipmask, ftrans, perl-var, hide-aka/present-aka,
// limit-rate) append to work_config's lists in file order and return 1, or
// config_error's 0.
//
// parse_rate(text, &err): bytes per second ("10k", "2M", "50%" = -50, "-" =
// 0); on a syntax error 0 with *err at the first character not taken.
// zmask_lookup(kind, name, rules): the first matching rule when its deny
// value equals kind, else nullptr.
// parse_host_item(n, host, port, hosts, addr, cfg): item n (from 1) of a
// node's host list: -1 no such item, 0 bad port, 1 host/port filled ("*" is
// the address's DNS name, no port is cfg.oport).
#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "core/config_read.h"

namespace mavex::core {

int kw_address(const config_keyword& kw, const config_args& args);
int kw_domain(const config_keyword& kw, const config_args& args);
int kw_listen(const config_keyword& kw, const config_args& args);
int kw_zallow(const config_keyword& kw, const config_args& args);
int kw_masklist(const config_keyword& kw, const config_args& args);
int kw_flag_exec(const config_keyword& kw, const config_args& args);
int kw_skip(const config_keyword& kw, const config_args& args);
int kw_ftrans(const config_keyword& kw, const config_args& args);
int kw_perl_var(const config_keyword& kw, const config_args& args);
int kw_aka_mask(const config_keyword& kw, const config_args& args);
int kw_limit_rate(const config_keyword& kw, const config_args& args);

int parse_rate(const char* text, const char** err);
const zrule* zmask_lookup(int kind, const char* name, const std::vector<zrule>& rules);
int parse_host_item(int n, std::string* host, std::string* port, const char* hosts, const ftn_addr& addr,
                    const config_record& cfg);

}  // namespace mavex::core
