// The session hooks live in their rows of core's hook table; only the
// script's answer to "does it define on_handshake" is kept here. The
// handshake hooks' refusal is judged here once for its three callers.
#include "protocol/session/hooks.h"

#include <atomic>
#include <type_traits>

#include "core/log.h"
#include "core/script_hooks.h"
#include "protocol/session/frames.h"

namespace mavex::protocol {

namespace {

std::atomic<int (*)(const core::config_record*)> defines_on_handshake{nullptr};

// Every session hook with the row of the hook table it lives in.
template <typename Hooks, typename Visit>
void each_row(Hooks& h, Visit visit)
{
    visit(core::hook_id::on_send, h.on_send);
    visit(core::hook_id::on_recv, h.on_recv);
    visit(core::hook_id::on_handshake, h.on_handshake);
    visit(core::hook_id::after_handshake, h.after_handshake);
    visit(core::hook_id::after_session, h.after_session);
    visit(core::hook_id::before_send, h.before_send);
    visit(core::hook_id::after_sent, h.after_sent);
    visit(core::hook_id::before_recv, h.before_recv);
    visit(core::hook_id::after_recv, h.after_recv);
    visit(core::hook_id::setup_rlimit, h.setup_rlimit);
}

}  // namespace

void set_session_hooks(const session_hooks* hooks)
{
    const session_hooks none{};
    const session_hooks& h = hooks ? *hooks : none;
    each_row(h, [](core::hook_id id, auto fn) { core::hook_install(id, fn); });
    defines_on_handshake = h.defines_on_handshake;
}

session_hooks session_hooks_in_force()
{
    session_hooks h{};
    each_row(h, [](core::hook_id id, auto& fn) {
        fn = core::hook_find<std::remove_reference_t<decltype(fn)>>(id);
    });
    h.defines_on_handshake = defines_on_handshake.load();
    return h;
}

bool handshake_refused(session_state* s, std::string (*hook)(session_state*), const char* name)
{
    const std::string refusal = hook ? hook(s) : std::string();
    if (refusal.empty()) return false;
    core::log_msg(core::LOG_ERROR, "aborted by Perl %s(): %s", name, log_safe(refusal.c_str()).c_str());
    msg_put(s, M_ERR, refusal.c_str(), nullptr);
    return true;
}

}  // namespace mavex::protocol
