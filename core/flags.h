// flags: the run state every thread shares: the exit flag that every loop
// tests, the manager ids and the pid-file mark.
//
// The command-line options are not here: they are one read-only record
// (core/options). exit_flag is atomic: the signal thread, the exit handler
// and the workers share it.
#pragma once

#include <atomic>

namespace mavex::core {

extern std::atomic<long> pidsmgr;
extern std::atomic<long> pidcmgr;
// Set once the server manager was started here and wrote the pid file,
// so the exit handler removes only a pid file of its own process.
extern std::atomic<int> pidfile_written;

extern std::atomic<int> exit_flag;

}  // namespace mavex::core
