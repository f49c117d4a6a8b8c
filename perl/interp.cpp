// interp: the interpreters' life cycle, the common hook call and error
// report, and the functions the daemon offers to scripts (Log, aeq, arm,
// msg_send, mavex_warn).
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/config_record.h"
#include "core/ftnaddr.h"
#include "core/log.h"
#include "core/options.h"
#include "core/script_hooks.h"
#include "core/words.h"
#include "perl/hook_caller.h"
#include "perl/perl_glue.h"
#include "platform/errors.h"
#include "platform/thread.h"
#include "protocol/session/frames.h"
#include "protocol/session/session_state.h"

// Registered by xs_init as DynaLoader::boot_DynaLoader, so a script's use of XS modules can
// bootstrap through DynaLoader.
EXTERN_C void boot_DynaLoader(pTHX_ CV* cv);

namespace mavex::core {
// What a configuration record holds of its script: its main interpreter.
struct script_interp {
    // Set by perl_init; perl_done deletes this holder and clears rec->perl_interp, while the box
    // itself stays reachable through boxes.
    perl::main_box* box;
};
}  // namespace mavex::core

namespace mavex::perl {

namespace {

using core::log_msg;

// Each thread's script state, handed out by this_thread(); perl_init, perl_done, perl_init_clone
// and perl_done_clone replace it whole with a fresh thread_script rather than patch single fields.
thread_local thread_script current_thread;

// The start-up program every interpreter first runs: perl -e 0.
char arg0[] = "";
char arg1[] = "-e";
char arg2[] = "0";
// The argv of both PERL_SYS_INIT3 and perl_parse: three entries and a null terminator, matching
// the argc of 3 both calls pass.
char* start_args[] = {arg0, arg1, arg2, nullptr};

// PERL_SYS_INIT3 runs once per process, in whichever thread reaches perl_init first.
std::once_flag sys_init_once;

// Every box made, reachable for the life of the process.
std::mutex boxes_lock;
// Only ever appended to here: a thread whose thread_script still names a box can lock it in
// script_use after perl_done has ended its interpreter, so the box's memory has to outlive that
// interpreter.
std::vector<main_box*>* boxes = new std::vector<main_box*>;

// Bit i of a mask stands for hook_table[i], as perl_init builds it; this tests the on_log bit.
bool defines_on_log(int mask) { return (mask & (1 << static_cast<int>(core::hook_id::on_log))) != 0; }

// The push happens under boxes_lock, so scripts loaded by several threads at once do not race on
// the vector.
main_box* new_box()
{
    std::lock_guard<std::mutex> g(boxes_lock);
    boxes->push_back(new main_box);
    return boxes->back();
}
// Kept for the life of the process, so the environment array handed to PERL_SYS_INIT3 stays valid
// after sys_init returns.
std::vector<char*> env_pointers;

void sys_init()
{
    std::call_once(sys_init_once, [] {
        for (const std::string& e : core::opts().saved_envp)
            env_pointers.push_back(const_cast<char*>(e.c_str()));
        env_pointers.push_back(nullptr);
        int argc = 3;
        char** argv = start_args;
        char** env = env_pointers.data();
        // argc, argv and env are local copies because the macro takes their addresses.
        PERL_SYS_INIT3(&argc, &argv, &env);
    });
}

// Makes the thread's interpreter the one Perl runs in, and gives the
// previous one back afterwards.
struct context_switch {
    // Saves whatever interpreter was current before switching, so the destructor can put it back.
    explicit context_switch(PerlInterpreter* p) : prev(static_cast<PerlInterpreter*>(PERL_GET_CONTEXT))
    {
        PERL_SET_CONTEXT(p);
    }
    ~context_switch() { PERL_SET_CONTEXT(prev); }
    // perl_init and perl_done overwrite prev: the first so the destructor leaves the new
    // interpreter current, the second so a just-freed interpreter is never made current again.
    PerlInterpreter* prev;
};

// The name do() is given: a relative name would be searched for in @INC,
// which holds no "." any more, so it is anchored at the working directory,
// where the access test found it.
std::string load_name(const char* path)
{
    // For example hooks.pl becomes ./hooks.pl, while /etc/hooks.pl stays as it is.
    return path[0] == '/' ? std::string(path) : std::string("./") + path;
}

// Escapes backslash and single quote so the path can sit inside the single-quoted do '...' that
// perl_init evaluates; it's.pl becomes it\'s.pl.
std::string quoted_path(const std::string& path)
{
    std::string out;
    for (const char* p = path.c_str(); *p; ++p) {
        if (*p == '\\' || *p == '\'') out += '\\';
        out += *p;
    }
    return out;
}

// my_perl is what the PL_ variable macros expand against; destruct level 1 is set before
// perl_destruct, then the interpreter's memory is freed.
void end_main(PerlInterpreter* p)
{
    PerlInterpreter* my_perl = p;
    PL_perl_destruct_level = 1;
    perl_destruct(p);
    perl_free(p);
}

XS(xs_Log);
XS(xs_aeq);
XS(xs_arm);
XS(xs_msg_send);
XS(xs_mavex_warn);

// Passed to perl_parse: registers DynaLoader's boot function and the daemon's five script
// functions in each main interpreter.
void xs_init(pTHX)
{
    static char file[] = "perlhooks";
    newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, file);
    newXS("Log", xs_Log, file);
    newXS("aeq", xs_aeq, file);
    newXS("arm", xs_arm, file);
    newXS("msg_send", xs_msg_send, file);
    newXS("mavex_warn", xs_mavex_warn, file);
}

}  // namespace

thread_script& this_thread() { return current_thread; }

// Only the low 16 bits of the thread id, so the value ranges from 0 to 65535; it forms the names
// __config_N and __state_N.
unsigned thread_number() { return static_cast<unsigned>(platform::thread_id() & 0xFFFFu); }

// Null for a null record or one that has no loaded script.
main_box* box_of(const core::config_record* rec)
{
    return rec && rec->perl_interp ? rec->perl_interp->box : nullptr;
}

// A clone belongs to its own thread and is entered without locking; a main interpreter is entered
// under its box's recursive lock, and only after rechecking that the box still holds the thread's
// interpreter.
script_use::script_use()
{
    thread_script& t = current_thread;
    if (t.perl == nullptr) return;
    if (!t.clone) {
        held_ = t.box;
        if (!held_) return;
        held_->lock.lock();
        if (held_->perl != t.perl) {  // ended by the thread that released it last
            held_->lock.unlock();
            held_ = nullptr;
            return;
        }
    }
    perl_ = t.perl;
    prev_ = PERL_GET_CONTEXT;
    PERL_SET_CONTEXT(perl_);
    // calls tells perl_done that a script call of this interpreter is on the stack, so it must not
    // destruct the interpreter.
    if (held_) ++held_->calls;
}

// Undoes the constructor: restores the previous context, then drops the call count and releases
// the box lock.
script_use::~script_use()
{
    if (perl_) PERL_SET_CONTEXT(static_cast<PerlInterpreter*>(prev_));
    if (held_) {
        --held_->calls;
        held_->lock.unlock();
    }
}

// The version of the libperl this program was built with.
const char* perl_version() { return PERL_VERSION_STRING; }

// Runs in a fixed order: file access test, one-time system init, construction, perl_parse of "-e
// 0", constants and setup, die and warn handlers, do() of the script, then the hook mask and box.
// Any failure ends the half-built interpreter and returns 0.
int perl_init(const char* path, core::config_record* rec, int first)
{
    (void)first;  // the process-wide set-up happens before the first interpreter, whichever call that is
    log_msg(core::LOG_TRACE, "perl_init(): %s", path);
    // do() reports an unreadable file only through $!, so the access test gives a plain "Cannot
    // open" before any interpreter is made.
    if (access(path, R_OK) != 0) {
        int err = errno;
        log_msg(core::LOG_ERROR, "Cannot open %s: %s", path, platform::error_text(err).c_str());
        return 0;
    }
    sys_init();
    PerlInterpreter* p = perl_alloc();
    if (p == nullptr) return 0;
    context_switch ctx(p);
    PerlInterpreter* my_perl = p;
    PL_perl_destruct_level = 1;
    perl_construct(p);
    // With this flag the script's END blocks run inside perl_destruct, that is when end_main ends
    // the interpreter.
    PL_exit_flags |= PERL_EXIT_DESTRUCT_END;
    // Parses only "-e 0"; the script itself is loaded later by do(), so its errors arrive as $@
    // text.
    int rc = perl_parse(p, xs_init, 3, start_args, nullptr);
    log_msg(core::LOG_TRACE, "perl_init(): parse rc=%d", rc);
    if (rc != 0) {
        end_main(p);
        log_msg(core::LOG_ERROR, "Can't parse %s, perl filtering disabled", path);
        return 0;
    }
    perl_set_constants(aTHX);
    perl_setup(aTHX_ rec);
    if (PL_diehook) SvREFCNT_dec(PL_diehook);
    if (PL_warnhook) SvREFCNT_dec(PL_warnhook);
    CV* warn_cv = get_cv("mavex_warn", GV_ADD);
    PL_diehook = newRV_inc(reinterpret_cast<SV*>(warn_cv));
    // Both handlers point at mavex_warn, so every warn and die message, even one an eval later
    // catches, is logged line by line through log_error_lines.
    PL_warnhook = newRV_inc(reinterpret_cast<SV*>(warn_cv));

    // The script runs as the thread that loads it: its Log calls and
    // warnings reach the daemon's log, not another interpreter's on_log.
    thread_script saved = current_thread;
    current_thread = thread_script{};
    current_thread.config = rec;
    // With in_log set, on_log passes the lines logged while the script loads straight through,
    // just as it does inside a running on_log.
    current_thread.in_log = true;
    log_msg(core::LOG_TRACE, "perl_init(): running body");
    const std::string name = load_name(path);
    // For hooks.pl the expression is: do './hooks.pl'; $@ ? $@ : ''; it yields an empty string on
    // success and the error text otherwise.
    std::string expr = "do '" + quoted_path(name) + "'; $@ ? $@ : '';";
    // Cleared so that an errno left over from earlier calls is not taken as a failed read by do().
    errno = 0;
    SV* result = eval_pv(expr.c_str(), FALSE);
    const int load_errno = errno;  // $! of a do() that could not read the file
    bool ok = true;
    // The expression always yields a string, so a missing or non-string result means the
    // expression itself failed.
    if (result == nullptr || !SvPOK(result)) {
        log_msg(core::LOG_ERROR, "Syntax error in internal perl expression: %s", expr.c_str());
        ok = false;
    } else if (SvTRUE(result)) {
        log_error_lines(aTHX_ result);
        ok = false;
    } else if (load_errno != 0 && !hv_exists(GvHVn(PL_incgv), name.c_str(), static_cast<I32>(name.size()))) {
        // do() could not read the file (a directory, say): it leaves no
        // error text, only $!, and no entry in %INC.
        log_msg(core::LOG_ERROR, "Cannot open %s: %s", path, platform::error_text(load_errno).c_str());
        ok = false;
    }
    current_thread = saved;
    if (!ok) {
        end_main(p);
        return 0;
    }
    int mask = 0;
    for (int i = 0; i < core::HOOK_COUNT; ++i)
        if (get_cv(core::hook_table[i].name, 0)) mask |= 1 << i;
    main_box* box = new_box();
    box->perl = p;
    box->mask = mask;
    box->config = rec;
    rec->perl_interp = new core::script_interp{box};
    rec->hook_mask = mask;
    // log_row_script counts loaded scripts that define on_log; the first one installs on_log as
    // the logger's hook.
    if (defines_on_log(mask)) log_row_script(true);
    // The loading thread goes on with the new interpreter as its own.
    current_thread = thread_script{};
    current_thread.perl = p;
    current_thread.box = box;
    current_thread.config = rec;
    // Makes the context_switch destructor leave p current, so the loading thread keeps running in
    // its new interpreter.
    ctx.prev = p;
    log_msg(core::LOG_TRACE, "perl_init(): end");
    return 1;
}

void perl_done(core::config_record* rec, int exiting)
{
    main_box* box = box_of(rec);
    log_msg(core::LOG_TRACE, "perl_done(): perl=%p", box ? static_cast<void*>(box->perl) : nullptr);
    if (!box) return;
    {
        std::lock_guard<std::recursive_mutex> g(box->lock);
        context_switch ctx(box->perl);
        PerlInterpreter* my_perl = box->perl;
        // on_exit runs only when the process is exiting and the script defines it, under a thread
        // state that names this interpreter.
        if (exiting && (box->mask & (1 << static_cast<int>(core::hook_id::on_exit)))) {
            hook_trace_enter(core::hook_id::on_exit);
            thread_script saved = current_thread;
            current_thread = thread_script{};
            current_thread.perl = box->perl;
            current_thread.box = box;
            current_thread.config = rec;
            // Inside a running on_log its lines still go out unchanged.
            current_thread.in_log = saved.in_log && saved.perl == box->perl;
            call_hook(aTHX_ core::hook_id::on_exit, true);
            current_thread = saved;
            hook_trace_leave(core::hook_id::on_exit, 0);
        }
        if (box->calls > 0) {
            // This thread is inside a script call of this interpreter: a
            // fatal line or an exit from a hook ends the process from there.
            // Ending the interpreter would pull the stack from under that
            // call; the process ends with it instead.
            log_msg(core::LOG_TRACE, "perl_done(): perl %p runs a hook, left to the end of the process",
                    static_cast<void*>(box->perl));
            // Returns with the holder and rec->perl_interp left in place.
            return;
        }
        log_msg(core::LOG_TRACE, "perl_done(): destructing perl %p", static_cast<void*>(box->perl));
        PerlInterpreter* p = box->perl;
        // Cleared under the box lock before the interpreter ends, so a script_use in another
        // thread sees the mismatch and backs out.
        box->perl = nullptr;
        end_main(p);
        // Pairs with perl_init's log_row_script(true); the last such script to go removes the
        // logger hook.
        if (defines_on_log(box->mask)) log_row_script(false);
        if (ctx.prev == p) ctx.prev = nullptr;
    }
    delete rec->perl_interp;
    rec->perl_interp = nullptr;
    // No thread keeps an ended interpreter as its own.
    if (current_thread.box == box) current_thread = thread_script{};
    log_msg(core::LOG_TRACE, "perl_done(): end");
}

void* perl_init_clone(core::config_record* rec)
{
    main_box* box = box_of(rec);
    if (!box) {
        log_msg(core::LOG_TRACE, "perl_init_clone(): new clone %p", nullptr);
        return nullptr;
    }
    PerlInterpreter* c = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(box->lock);
        // perl_done has already ended the main interpreter.
        if (box->perl == nullptr) return nullptr;
        log_msg(core::LOG_STEP, "perl_init_clone(), parent perl=%p, context=%p",
                static_cast<void*>(box->perl), PERL_GET_CONTEXT);
        PERL_SET_CONTEXT(box->perl);
        // The main interpreter must be current while it is cloned; the box lock keeps other
        // threads out of it meanwhile.
        c = perl_clone(box->perl, CLONEf_KEEP_PTR_TABLE | CLONEf_CLONE_HOST);
        if (c) {
            PerlInterpreter* my_perl = c;
            if (PL_ptr_table) {
                ptr_table_free(PL_ptr_table);
                PL_ptr_table = nullptr;
            }
        }
        // Leaves no interpreter current once the lock is released, so this thread never runs in
        // the main interpreter unlocked.
        PERL_SET_CONTEXT(nullptr);
    }
    if (c == nullptr) {
        log_msg(core::LOG_TRACE, "perl_init_clone(): new clone %p", nullptr);
        return nullptr;
    }
    PERL_SET_CONTEXT(c);
    PerlInterpreter* my_perl = c;
    if (PL_scopestack_ix == 0) ENTER;
    // The script's END blocks belong to the main interpreter: they run once,
    // when it ends, not as each session's clone goes.
    PL_exit_flags &= ~PERL_EXIT_DESTRUCT_END;
    perl_setup(aTHX_ rec);
    char name[32];
    std::snprintf(name, sizeof name, "__config_%u", thread_number());
    // Stores the bytes of the record pointer itself, not the record, under the thread's __config_N
    // name.
    set_pvn(aTHX_ name, reinterpret_cast<const char*>(&rec), sizeof rec, true);
    current_thread = thread_script{};
    current_thread.perl = c;
    current_thread.clone = true;
    current_thread.box = box;
    current_thread.config = rec;
    log_msg(core::LOG_TRACE, "perl_init_clone(): new clone %p", static_cast<void*>(c));
    return c;
}

// Clears the thread state before destructing, so nothing in this thread still names the clone;
// destruct level 2 is used here, unlike the level 1 of end_main.
void perl_done_clone(void* clone)
{
    log_msg(core::LOG_TRACE, "perl_done_clone(): destructing clone %p", clone);
    if (clone == nullptr) return;
    auto* c = static_cast<PerlInterpreter*>(clone);
    current_thread = thread_script{};
    PERL_SET_CONTEXT(c);
    PerlInterpreter* my_perl = c;
    PL_perl_destruct_level = 2;
    perl_destruct(c);
    perl_free(c);
    PERL_SET_CONTEXT(nullptr);
}

// The usual perlcall sequence. G_EVAL catches a die, and clearing ERRSV first keeps an earlier $@
// from being read as this call's error. Returning "1" gives defined, iv 1, truth and text "1";
// returning 0 gives defined and iv 0 with truth false; returning undef leaves defined false.
hook_result call_hook(pTHX_ int index, bool void_context)
{
    hook_result r;
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    PUTBACK;
    sv_setpvs(ERRSV, "");
    int n = call_pv(core::hook_table[index].name, G_EVAL | (void_context ? G_VOID : G_SCALAR));
    SPAGAIN;
    if (!void_context && n > 0) {
        SV* v = POPs;
        r.defined = SvOK(v);
        if (r.defined) {
            r.iv = static_cast<int>(SvIV(v));
            r.truth = SvTRUE(v);
            if (r.truth) r.text = SvPV_nolen(v);
        }
    }
    PUTBACK;
    FREETMPS;
    LEAVE;
    if (SvTRUE(ERRSV)) {
        r.died = true;
        report_error(aTHX_ index);
    }
    return r;
}

// A one-line error is logged on one line; otherwise a header comes first, then each line indented.
// "a\nb\n" logs the header, "  a" and "  b"; a lone trailing newline adds no blank line.
void report_error(pTHX_ int index)
{
    const char* name = core::hook_table[index].name;
    STRLEN len = 0;
    const char* p = SvPV(ERRSV, len);
    std::string text(p, len);
    if (text.empty()) text = "(empty error message)";
    if (text.find('\n') == std::string::npos) {
        log_msg(core::LOG_ERROR, "Perl %s error: %s", name, text.c_str());
        return;
    }
    log_msg(core::LOG_ERROR, "Perl %s error below:", name);
    size_t pos = 0;
    while (pos < text.size() && text.compare(pos, std::string::npos, "\n") != 0) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        log_msg(core::LOG_ERROR, "  %s", line.c_str());
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
}

// Each line gets the "Perl error:" prefix. "x\n\ny" logs "x", an empty line and "y"; a final
// newline adds nothing.
void log_error_lines(pTHX_ SV* value)
{
    STRLEN len = 0;
    const char* p = SvPV(value, len);
    std::string text(p, len);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            log_msg(core::LOG_ERROR, "Perl error: %s", text.c_str() + pos);
            break;
        }
        log_msg(core::LOG_ERROR, "Perl error: %s", text.substr(pos, nl - pos).c_str());
        pos = nl + 1;
    }
}

namespace {

// The configuration script functions work with: the calling thread's own.
struct function_config {
    // Uses the calling thread's configuration; only when it has none does it take the current one,
    // which the destructor releases.
    function_config()
    {
        cfg = current_thread.config;
        if (cfg == nullptr) cfg = held = core::config_get_current();
    }
    ~function_config() { core::config_release(held, 0); }
    function_config(const function_config&) = delete;
    function_config& operator=(const function_config&) = delete;
    core::config_record* cfg = nullptr;
    core::config_record* held = nullptr;
};

// An argument as an address: false when it is empty or does not parse.
bool parse_completed(const char* text, core::ftn_addr* out, const core::config_record* cfg)
{
    if (text[0] == '\0' || cfg == nullptr || !core::ftnaddr_parse(text, out, cfg->domains)) return false;
    core::ftnaddr_complete(out, cfg->addrs, cfg->domains);
    return true;
}

// Formats the address as text and matches the mask against that text with wildcard_match.
bool mask_matches(const char* mask, const core::ftn_addr& a)
{
    char text[core::FTNADDR_TEXT_SIZE];
    core::ftnaddr_format(text, &a, true);
    return core::wildcard_match(mask, text, true) != 0;
}

// Log(text) logs at LOG_NOTE; Log(level, text) uses the first argument as the level; any other
// count logs an error and returns nothing.
XS(xs_Log)
{
    dXSARGS;
    (void)cv;
    if (items == 1) {
        core::log_msg(core::LOG_NOTE, "%s", SvPV_nolen(ST(0)));
    } else if (items == 2) {
        int level = static_cast<int>(static_cast<uint32_t>(SvUV(ST(0))));
        core::log_msg(level, "%s", SvPV_nolen(ST(1)));
    } else {
        core::log_msg(core::LOG_ERROR, "wrong params number to Log (need 1 or 2, exist %d)",
                      static_cast<int>(items));
    }
    XSRETURN_EMPTY;
}

// The first argument is a mask when it contains '*', otherwise an address. The result is 1 as soon
// as a later argument equals or matches it, and 0 when none does; later arguments that do not
// parse are skipped. Too few arguments or an empty or unparsable first one give undef.
XS(xs_aeq)
{
    dXSARGS;
    (void)cv;
    if (items < 2) {
        core::log_msg(core::LOG_ERROR, "aeq() requires 2 or more parameters, %d exist",
                      static_cast<int>(items));
        XSRETURN_UNDEF;
    }
    function_config fc;
    const char* first = SvPV_nolen(ST(0));
    if (first[0] == '\0') XSRETURN_UNDEF;
    bool is_mask = std::strchr(first, '*') != nullptr;
    core::ftn_addr base;
    if (!is_mask && !parse_completed(first, &base, fc.cfg)) XSRETURN_UNDEF;
    for (int i = 1; i < items; ++i) {
        core::ftn_addr a;
        if (!parse_completed(SvPV_nolen(ST(i)), &a, fc.cfg)) continue;
        if (is_mask ? mask_matches(first, a) : core::ftnaddr_compare(&a, &base) == 0) XSRETURN_IV(1);
    }
    XSRETURN_IV(0);
}

// Removes from the referenced array every element that equals an address argument or matches a
// mask argument, and returns how many it removed. Elements that do not parse are kept.
XS(xs_arm)
{
    dXSARGS;
    (void)cv;
    if (items < 2) {
        core::log_msg(core::LOG_ERROR, "arm() requires 2 or more parameters, %d exist",
                      static_cast<int>(items));
        XSRETURN_UNDEF;
    }
    if (!SvROK(ST(0)) || SvTYPE(SvRV(ST(0))) != SVt_PVAV) {
        core::log_msg(core::LOG_ERROR, "first parameter to arm() should be array reference");
        XSRETURN_UNDEF;
    }
    function_config fc;
    std::vector<std::string> masks;
    std::vector<core::ftn_addr> addrs;
    for (int i = 1; i < items; ++i) {
        const char* t = SvPV_nolen(ST(i));
        if (t[0] == '\0') continue;
        if (std::strchr(t, '*')) {
            masks.emplace_back(t);
        } else {
            core::ftn_addr a;
            if (parse_completed(t, &a, fc.cfg)) addrs.push_back(a);
        }
    }
    AV* av = reinterpret_cast<AV*>(SvRV(ST(0)));
    SSize_t last = av_len(av);
    SSize_t kept = 0;
    IV removed = 0;
    for (SSize_t i = 0; i <= last; ++i) {
        SV** el = av_fetch(av, i, 0);
        bool drop = false;
        core::ftn_addr a;
        if (el && *el && parse_completed(SvPV_nolen(*el), &a, fc.cfg)) {
            for (const core::ftn_addr& b : addrs) drop = drop || core::ftnaddr_compare(&a, &b) == 0;
            for (const std::string& m : masks) drop = drop || mask_matches(m.c_str(), a);
        }
        if (drop) {
            ++removed;
            continue;
        }
        // Compacts in place: for [a, b, c] with b dropped, c is copied to index 1, and av_fill
        // below cuts the array to two elements.
        if (kept != i) {
            SV* moved = (el && *el) ? newSVsv(*el) : nullptr;
            if (moved) {
                av_store(av, kept, moved);
            } else {
                // An empty slot stays empty at its new index.
                av_delete(av, kept, G_DISCARD);
            }
        }
        ++kept;
    }
    av_fill(av, kept - 1);
    XSRETURN_IV(removed);
}

// msg_send(cmd, text): only the low 8 bits of cmd are used, so 0x107 sends command 7. The session
// comes from the thread state that on_handshake sets; the __state_N name only appears in the error
// message.
XS(xs_msg_send)
{
    dXSARGS;
    (void)cv;
    if (items != 2) {
        core::log_msg(core::LOG_ERROR, "wrong params number to msg_send (needs 2, exist %d)",
                      static_cast<int>(items));
        XSRETURN_EMPTY;
    }
    char name[32];
    std::snprintf(name, sizeof name, "__state_%u", thread_number());
    // The session is the calling thread's own; a script variable cannot
    // point this anywhere else.
    protocol::session_state* s = current_thread.session;
    if (s == nullptr) {
        core::log_msg(core::LOG_ERROR, "can't find $%s pointer", name);
        XSRETURN_EMPTY;
    }
    int cmd = static_cast<int>(SvIV(ST(0)) & 0xFF);
    protocol::msg_put(s, cmd, SvPV_nolen(ST(1)), nullptr);
    XSRETURN_EMPTY;
}

// The die and warn handler perl_init installs; it logs the message only when called with exactly
// one argument.
XS(xs_mavex_warn)
{
    dXSARGS;
    (void)cv;
    if (items == 1) log_error_lines(aTHX_ ST(0));
    XSRETURN_EMPTY;
}

}  // namespace

}  // namespace mavex::perl
