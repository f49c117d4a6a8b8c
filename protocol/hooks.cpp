// The hook table in force; empty until the script layer installs its own.
#include "protocol/hooks.h"

#include <atomic>

namespace mavex::protocol {

namespace {
const session_hooks no_hooks{};
std::atomic<const session_hooks*> installed{&no_hooks};
}  // namespace

void set_session_hooks(const session_hooks* hooks) { installed = hooks ? hooks : &no_hooks; }

const session_hooks& session_hooks_in_force() { return *installed.load(); }

}  // namespace mavex::protocol
