// The shared run state: one definition each, set by the start-up and the
// exit path, read everywhere.
#include "core/flags.h"

namespace mavex::core {

std::atomic<long> pidsmgr{0};
std::atomic<long> pidcmgr{0};
std::atomic<int> pidfile_written{0};

std::atomic<int> exit_flag{0};

}  // namespace mavex::core
