// perlhooks: the hook script, run by the embedded Perl interpreter.
//
// perl_install() puts the script layer into the daemon's seams: the
// interpreter's start and end for configuration records, a clone per worker
// thread, and the callers of the script's seventeen hooks in their rows of
// the hook table. Without a `perl-hooks` line no interpreter is made and
// every hook costs one bit test. perl_start(script, cfg) starts the first
// configuration's interpreter at start-up and runs on_start and
// config_loaded; 1 on success, 0 when the script could not be used (the
// reason is logged). perl_version_text() is the interpreter's version text.
#pragma once

#include "core/config.h"

namespace mavex::perl {

void perl_install();
int perl_start(const char* script, core::config_record* cfg);
const char* perl_version_text();

}  // namespace mavex::perl
