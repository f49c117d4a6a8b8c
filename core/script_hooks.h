// script_hooks: the one table of the hook script's seventeen entry points.
//
// `hook_table` has one row per hook, in the order of the hook mask (row i
// is bit i of `hook_mask` and the number a hook error is reported under):
// the script's subroutine name, the layer that calls it, and the slot the
// script layer fills. A slot holds the caller's typed function, stored
// untyped because core cannot name the types of the layers above it (a
// session, a transfer). hook_install(id, fn) fills a slot (nullptr empties
// it); hook_find<Fn>(id) returns what it holds, cast back to the type the
// caller installed, or nullptr: no script, the caller's default applies.
// Slots may be filled and read from any thread; whoever fills them keeps
// the functions alive for the life of the process.
// The layers' own registration calls (log_set_hook, set_on_error_hook,
// set_session_hooks, set_manager_hooks, config_set_script_ops) write their
// rows here; their callers read them back from here.
#pragma once

#include <atomic>

namespace mavex::core {

enum class hook_id : int {
    on_start,
    on_exit,
    on_call,
    on_error,
    on_handshake,
    after_handshake,
    after_session,
    before_recv,
    after_recv,
    before_send,
    after_sent,
    on_log,
    on_send,
    on_recv,
    setup_rlimit,
    need_reload,
    config_loaded,
};
constexpr int HOOK_COUNT = 17;

// A slot's function with its type taken off; only hook_find puts it back.
using hook_entry = void (*)();

struct hook_row {
    hook_id id;
    const char* name;    // the script's subroutine
    const char* caller;  // where the daemon calls it
    std::atomic<hook_entry>* slot;
};

extern const hook_row hook_table[HOOK_COUNT];

void hook_fill(hook_id id, hook_entry fn);
hook_entry hook_slot(hook_id id);

template <typename Fn>
void hook_install(hook_id id, Fn fn)
{
    hook_fill(id, reinterpret_cast<hook_entry>(fn));
}

template <typename Fn>
Fn hook_find(hook_id id)
{
    return reinterpret_cast<Fn>(hook_slot(id));
}

}  // namespace mavex::core
