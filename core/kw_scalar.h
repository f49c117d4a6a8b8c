// kw_scalar: handlers of the keywords that set one value of the record.
//
// Each handler stores into its table entry's field of work_config and
// returns 1, or returns config_error's 0 after reporting the problem:
// flags, bounded integers (opt1..opt2), log levels, intervals ("1h30m"),
// texts and paths (opt1 'f' file, 'd' existing directory, else opt2 is the
// field size; 'w' a text kept whole), ports, the three small enumerations
// and check-pkthdr. Numbers that do not fit the field are errors, never
// wrapped; a path over 259 characters or a 'w' text that does not fit its
// field is an error, never cut (other texts are cut silently).
//
// parse_addr_type(word): the addr_type of "all", "secure", "unsecure",
// "listed" or "unlisted" (without case), 0 for any other word.
// parse_interval(text, &seconds): 1 on success, 0 for a syntax error, -1 when
// the value leaves the 32-bit range. Port texts are checked by find_port
// (core/resolver.h), which reads them as the resolver does.
#pragma once

#include <string>

#include "core/config_read.h"

namespace mavex::core {

int kw_flag(const config_keyword& kw, const config_args& args);
int kw_int(const config_keyword& kw, const config_args& args);
int kw_loglevel(const config_keyword& kw, const config_args& args);
int kw_interval(const config_keyword& kw, const config_args& args);
int kw_string(const config_keyword& kw, const config_args& args);
int kw_log(const config_keyword& kw, const config_args& args);
int kw_passwords(const config_keyword& kw, const config_args& args);
int kw_port(const config_keyword& kw, const config_args& args);
int kw_rename_style(const config_keyword& kw, const config_args& args);
int kw_dont_send_empty(const config_keyword& kw, const config_args& args);
int kw_inboundcase(const config_keyword& kw, const config_args& args);
int kw_check_pkthdr(const config_keyword& kw, const config_args& args);

int parse_addr_type(const char* word);
int parse_interval(const char* text, int* seconds);
// Decimal integer of the configuration ("-" first allowed); 1 ok, 0 not a
// number, -1 out of the 32-bit range.
int parse_config_int(const char* text, int* value);

}  // namespace mavex::core
