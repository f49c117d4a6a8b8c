// The hook table and its slots; every slot is empty until the script layer
// (or a test) fills it.
#include "core/script_hooks.h"

#include "core/assert.h"

namespace mavex::core {

namespace {

// Constant-initialised and never destroyed in effect (trivial), so a late
// thread may still look a slot up while the process exits.
std::atomic<hook_entry> slots[HOOK_COUNT] = {};

}  // namespace

const hook_row hook_table[HOOK_COUNT] = {
    {hook_id::on_start, "on_start", "start-up, when the script is loaded", &slots[0]},
    {hook_id::on_exit, "on_exit", "the end of a configuration's interpreter", &slots[1]},
    {hook_id::on_call, "on_call", "net: a call thread before it dials", &slots[2]},
    {hook_id::on_error, "on_error", "spool: a failed call or session", &slots[3]},
    {hook_id::on_handshake, "on_handshake", "protocol: before the addresses", &slots[4]},
    {hook_id::after_handshake, "after_handshake", "protocol: after the login", &slots[5]},
    {hook_id::after_session, "after_session", "protocol: the session's end", &slots[6]},
    {hook_id::before_recv, "before_recv", "protocol: a file offered to us", &slots[7]},
    {hook_id::after_recv, "after_recv", "spool: a file received in full", &slots[8]},
    {hook_id::before_send, "before_send", "protocol: a file we offer", &slots[9]},
    {hook_id::after_sent, "after_sent", "protocol: a file the remote confirmed", &slots[10]},
    {hook_id::on_log, "on_log", "core: every log line", &slots[11]},
    {hook_id::on_send, "on_send", "protocol: a command we send", &slots[12]},
    {hook_id::on_recv, "on_recv", "protocol: a command we receive", &slots[13]},
    {hook_id::setup_rlimit, "setup_rlimit", "protocol: a file's rate limit", &slots[14]},
    {hook_id::need_reload, "need_reload", "core: the reload check", &slots[15]},
    {hook_id::config_loaded, "config_loaded", "core: a configuration put in force", &slots[16]},
};

namespace {

const hook_row& row_of(hook_id id)
{
    const int i = static_cast<int>(id);
    MAVEX_ASSERT(i >= 0 && i < HOOK_COUNT && hook_table[i].id == id,
                 "the hook table lists each hook at its own index");
    return hook_table[i];
}

}  // namespace

void hook_fill(hook_id id, hook_entry fn) { row_of(id).slot->store(fn); }

hook_entry hook_slot(hook_id id) { return row_of(id).slot->load(); }

}  // namespace mavex::core
