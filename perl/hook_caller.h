// hook_caller: what every caller of a script hook does, done once.
//
// run_hook(id, fallback, body) returns fallback at once when the script of
// the thread's interpreter does not define the hook (one bit test of its
// mask). Otherwise it logs the hook's entry line, holds the thread's
// interpreter (script_use) and, when the thread has one, runs
// body(my_perl), which sets the hook's variables, calls it and reads back
// what it may change, and returns the caller's result; then it logs the
// hook's end line and returns that result (fallback when nothing ran). The
// void form is for hooks that return nothing. call_hook(my_perl, id, void)
// is the common call sequence for the hook id. hook_trace_enter and
// hook_trace_leave log a hook's two lines, for the one caller that holds
// its interpreter another way (on_exit, as the interpreter ends). The
// texts and levels of these lines are one row per hook in hook_caller.cpp.
#pragma once

#include <string>

#include "core/script_hooks.h"
#include "perl/perl_glue.h"

namespace mavex::perl {

// 1 when the script of the thread's interpreter defines the hook.
bool defines(core::hook_id id);

// The common call sequence (perl_glue's call_hook) for the hook id.
inline hook_result call_hook(pTHX_ core::hook_id id, bool void_context)
{
    return call_hook(aTHX_ static_cast<int>(id), void_context);
}

void hook_trace_enter(core::hook_id id);
void hook_trace_leave(core::hook_id id, int result);
void hook_trace_leave(core::hook_id id, const std::string& result);

template <typename Result, typename Body>
Result run_hook(core::hook_id id, Result fallback, Body&& body)
{
    if (!defines(id)) return fallback;
    hook_trace_enter(id);
    Result result = fallback;
    {
        script_use use;
        if (use.ok()) result = body(use.perl());
    }
    hook_trace_leave(id, result);
    return result;
}

template <typename Body>
void run_hook(core::hook_id id, Body&& body)
{
    run_hook(id, 0, [&body](PerlInterpreter* my_perl) {
        body(my_perl);
        return 0;
    });
}

}  // namespace mavex::perl
