// config_dump: the -d dump of a configuration, and the rate formatters.
//
// dump_config(rec, out) prints one block per keyword, in the order of the
// keyword table: "%-24s " with the keyword, then the value as its handler
// kind asks, then a line end. Secrets never appear: node passwords and the
// credentials of proxy and socks (what follows host and port) print as a
// mask. dump_config_stdout(rec) is the -d step of the start-up: it prints
// rec to standard output.
// dump_node_line is the node_foreach callback (arg is the FILE*); it always
// returns 0. rate_to_text(rate) gives "50%", "3M", "2k" or "1536" in a
// per-thread buffer valid until the next call; rate_or_dash gives "-" for 0.
#pragma once

#include <cstdio>

#include "core/config.h"

namespace mavex::core {

void dump_config(const config_record& rec, FILE* out);
void dump_config_stdout(const config_record* rec);
int dump_node_line(const node_snapshot* node, void* out);

const char* rate_to_text(long rate);
const char* rate_or_dash(long rate);

// The mask printed in place of every secret.
constexpr const char* SECRET_MASK = "********";

}  // namespace mavex::core
