// hook_caller: the mask test and the two trace lines of every hook call.
// The lines keep the texts the callers wrote when each had its own: most
// name the interpreter ("perl_on_call(), perl=%p"); on_start,
// config_loaded and on_exit do not; need_reload's end line shows its
// result; on_log, on_send, on_recv and setup_rlimit, which run for every
// line, command or file, trace at the step level, and setup_rlimit's entry
// line says "perl_set_rlimit()".
#include "perl/hook_caller.h"

#include <iterator>

#include "core/log.h"

namespace mavex::perl {

namespace {

using core::hook_id;
using core::log_msg;

struct hook_trace {
    hook_id id;
    int level;
    const char* enter;  // followed by ", perl=%p" when shows_perl
    bool shows_perl;
    const char* leave;  // followed by ", returns %i" when shows_result
    bool shows_result;
};

constexpr int T = core::LOG_TRACE;
constexpr int S = core::LOG_STEP;

// One row per hook, in the order of hook_id.
constexpr hook_trace traces[] = {
    {hook_id::on_start, T, "perl_on_start()", false, "perl_on_start() end", false},
    {hook_id::on_exit, T, "perl_on_exit(), perl", false, "perl_on_exit() end", false},
    {hook_id::on_call, T, "perl_on_call()", true, "perl_on_call() end", false},
    {hook_id::on_error, T, "perl_on_error()", true, "perl_on_error() end", false},
    {hook_id::on_handshake, T, "perl_on_handshake()", true, "perl_on_handshake() end", false},
    {hook_id::after_handshake, T, "perl_after_handshake()", true, "perl_after_handshake() end", false},
    {hook_id::after_session, T, "perl_after_session()", true, "perl_after_session() end", false},
    {hook_id::before_recv, T, "perl_before_recv()", true, "perl_before_recv() end", false},
    {hook_id::after_recv, T, "perl_after_recv()", true, "perl_after_recv() end", false},
    {hook_id::before_send, T, "perl_before_send()", true, "perl_before_send() end", false},
    {hook_id::after_sent, T, "perl_after_sent()", true, "perl_after_sent() end", false},
    {hook_id::on_log, S, "perl_on_log()", true, "perl_on_log() end", false},
    {hook_id::on_send, S, "perl_on_send()", true, "perl_on_send() end", false},
    {hook_id::on_recv, S, "perl_on_recv()", true, "perl_on_recv() end", false},
    {hook_id::setup_rlimit, S, "perl_set_rlimit()", true, "perl_setup_rlimit() end", false},
    {hook_id::need_reload, T, "perl_need_reload()", true, "perl_need_reload() end", true},
    {hook_id::config_loaded, T, "perl_config_loaded()", false, "perl_config_loaded() end", false},
};
static_assert(std::size(traces) == core::HOOK_COUNT);

constexpr bool rows_in_hook_order()
{
    for (int i = 0; i < core::HOOK_COUNT; ++i)
        if (static_cast<int>(traces[i].id) != i) return false;
    return true;
}
static_assert(rows_in_hook_order());

const hook_trace& trace_of(hook_id id) { return traces[static_cast<int>(id)]; }

}  // namespace

bool defines(hook_id id)
{
    const thread_script& t = this_thread();
    return t.perl && t.box && (t.box->mask & (1 << static_cast<int>(id)));
}

void hook_trace_enter(hook_id id)
{
    const hook_trace& t = trace_of(id);
    if (t.shows_perl) {
        log_msg(t.level, "%s, perl=%p", t.enter, static_cast<void*>(this_thread().perl));
    } else {
        log_msg(t.level, "%s", t.enter);
    }
}

void hook_trace_leave(hook_id id, int result)
{
    const hook_trace& t = trace_of(id);
    if (t.shows_result) {
        log_msg(t.level, "%s, returns %i", t.leave, result);
    } else {
        log_msg(t.level, "%s", t.leave);
    }
}

void hook_trace_leave(hook_id id, const std::string&)
{
    log_msg(trace_of(id).level, "%s", trace_of(id).leave);
}

}  // namespace mavex::perl
