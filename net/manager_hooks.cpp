/*
 * Keeps the script layer's hook table behind an atomic pointer, falling back to an all-null table.
 * Each read copies the table and takes on_call from core's hook table, and script_clone uses
 * clone_begin and clone_end through such a read.
 */
#include "net/manager_hooks.h"

#include <atomic>

#include "core/script_hooks.h"

namespace mavex::net {

namespace {

const manager_hooks no_hooks = {nullptr, nullptr, nullptr};
std::atomic<const manager_hooks*> hooks_in_force{&no_hooks};

}  // namespace

void set_manager_hooks(const manager_hooks* hooks)
{
    const manager_hooks* h = hooks ? hooks : &no_hooks;
    hooks_in_force = h;
    core::hook_install(core::hook_id::on_call, h->on_call);
}

manager_hooks manager_hooks_in_force()
{
    manager_hooks h = *hooks_in_force.load();
    // The stored table's on_call is replaced by the row in core's hook table, so whatever is
    // installed there is what callers get.
    h.on_call = core::hook_find<decltype(h.on_call)>(core::hook_id::on_call);
    return h;
}

script_clone::script_clone(core::config_record* cfg)
{
    const manager_hooks& hooks = manager_hooks_in_force();
    if (cfg && hooks.clone_begin) clone_ = hooks.clone_begin(cfg);
}

void script_clone::reset()
{
    if (clone_ == nullptr) return;
    const manager_hooks& hooks = manager_hooks_in_force();
    if (hooks.clone_end) hooks.clone_end(clone_);
    clone_ = nullptr;
}

}  // namespace mavex::net
