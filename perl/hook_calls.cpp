// hook_calls: one caller per hook of the script, and perl_install, which
// puts them into the daemon's hook rows. Each caller hands run_hook
// (perl/hook_caller) what is its own: the script's variables it sets before
// the call and what it reads back after it. run_hook tests the hook's bit
// in the mask of the interpreter its thread runs (so a hook is only called
// where the script that defines it runs), logs the trace lines and holds
// the interpreter. The queue whose traffic the first hooks show comes from
// the session (protocol/transfer/early_queue).
#include "perl/perlhooks.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/config_record.h"
#include "core/ftnaddr.h"
#include "core/log.h"
#include "core/script_hooks.h"
#include "core/text.h"
#include "net/manager_hooks.h"
#include "perl/hook_caller.h"
#include "perl/perl_glue.h"
#include "protocol/session/hooks.h"
#include "protocol/session/session_state.h"
#include "protocol/transfer/early_queue.h"
#include "spool/hold_try.h"
#include "spool/queue.h"
#include "spool/queue_order.h"

namespace mavex::perl {

namespace {

using core::hook_id;
using core::log_msg;

int index_of(hook_id id) { return static_cast<int>(id); }

bool defines_any()
{
    const thread_script& t = this_thread();
    return t.perl && t.box && t.box->mask != 0;
}

// The value of a variable the hook may have changed; false when it is
// missing or undefined.
bool read_text(pTHX_ const char* name, std::string* out)
{
    SV* sv = get_sv(name, 0);
    if (sv == nullptr) return false;
    SvGETMAGIC(sv);
    if (!SvOK(sv)) return false;
    STRLEN len = 0;
    const char* p = SvPV_nomg(sv, len);
    out->assign(p, len);
    return true;
}

void make_undef(pTHX_ const char* name)
{
    SV* sv = get_sv(name, 0);
    if (sv == nullptr) return;
    SvREADONLY_off(sv);
    sv_setsv(sv, &PL_sv_undef);
}

void export_traffic(pTHX_ spool::queue& q)
{
    int64_t mail = 0, files = 0;
    spool::queue_sizes(q, &mail, &files);
    set_iv(aTHX_ "traf_mail", mail, true);
    set_iv(aTHX_ "traf_file", files, true);
}

std::string addr_text(const core::ftn_addr& a) { return core::ftnaddr_text(a, false); }

// The session levels a hook after the handshake needs, and @queue.
void session_vars(pTHX_ protocol::session_state* s, bool queue)
{
    if (s->perl_level < 2) perl_setup_session(aTHX_ s, 2);
    if (queue) perl_setup_queue(aTHX_ s);
}

void on_start()
{
    run_hook(hook_id::on_start, [](PerlInterpreter* my_perl) { call_hook(aTHX_ hook_id::on_start, true); });
}

void config_loaded(core::config_record* rec)
{
    if (!rec->perl_interp) return;
    run_hook(hook_id::config_loaded,
             [](PerlInterpreter* my_perl) { call_hook(aTHX_ hook_id::config_loaded, false); });
}

int need_reload(core::config_record* rec, const core::config_file_entry*, int changed)
{
    return run_hook(hook_id::need_reload, 0, [rec, changed](PerlInterpreter* my_perl) {
        int result = 0;
        AV* av = get_av("conflist", GV_ADD);
        SvREADONLY_off(reinterpret_cast<SV*>(av));
        av_clear(av);
        for (const core::config_file_entry& f : rec->config_files) {
            SV* e = newSVpv(f.path.c_str(), 0);
            SvREADONLY_on(e);
            av_push(av, e);
        }
        log_msg(core::LOG_STEP, "perl_need_reload(): @conflist done");
        ENTER;
        sv_setiv(save_scalar(PL_defgv), changed ? 1 : 0);
        hook_result r = call_hook(aTHX_ hook_id::need_reload, false);
        if (!r.died && r.defined) result = static_cast<int>(r.iv);
        LEAVE;
        return result;
    });
}

int on_log(char* text, size_t size, int* level)
{
    thread_script& t = this_thread();
    // A line logged while the hook runs in this thread (its own Log calls,
    // traces, error reports) is written unchanged, never offered again.
    if (t.in_log) return 1;
    t.in_log = true;
    int keep = run_hook(hook_id::on_log, 1, [text, size, level](PerlInterpreter* my_perl) {
        int kept = 1;
        // $_ is the hook's own for this call: a line logged from inside
        // a loop of the script must not overwrite the loop's $_.
        ENTER;
        SV* line_sv = save_scalar(PL_defgv);
        sv_setpv(line_sv, text);
        set_iv(aTHX_ "lvl", *level, false);
        hook_result r = call_hook(aTHX_ hook_id::on_log, false);
        if (!r.died && r.defined && r.iv != 0) {
            std::string line;
            if (!read_text(aTHX_ "_", &line) || line.empty()) {
                kept = 0;
            } else {
                core::copy_bounded(text, line.c_str(), size);
                std::string lvl;
                if (read_text(aTHX_ "lvl", &lvl)) *level = static_cast<int>(SvIV(get_sv("lvl", 0)));
            }
        }
        LEAVE;
        return kept;
    });
    t.in_log = false;
    return keep;
}

int on_error(core::config_record*, const core::ftn_addr* addr, const char* text, int reason)
{
    return run_hook(hook_id::on_error, 1, [addr, text, reason](PerlInterpreter* my_perl) {
        set_pv(aTHX_ "addr", addr_text(*addr).c_str(), true);
        set_pv(aTHX_ "error", text, true);
        set_iv(aTHX_ "where", reason, true);
        hook_result r = call_hook(aTHX_ hook_id::on_error, false);
        return !r.died && r.defined ? static_cast<int>(r.iv) : 1;
    });
}

// A replaced setting only when the hook changed it.
void read_back(pTHX_ const char* name, std::string* value)
{
    std::string v;
    if (read_text(aTHX_ name, &v) && v != *value) *value = v;
}

int on_call(core::ftn_node* node, core::config_record* cfg, std::string* hosts, std::string* proxy,
            std::string* socks)
{
    return run_hook(hook_id::on_call, 1, [&](PerlInterpreter* my_perl) {
        spool::queue q = protocol::call_queue(node->addr, cfg);
        export_traffic(aTHX_ q);
        this_thread().traffic_from_call = true;
        set_pv(aTHX_ "addr", addr_text(node->addr).c_str(), true);
        set_pv(aTHX_ "hosts", hosts->c_str(), false);
        set_pv(aTHX_ "proxy", proxy->c_str(), false);
        set_pv(aTHX_ "socks", socks->c_str(), false);
        hook_result r = call_hook(aTHX_ hook_id::on_call, false);
        if (r.died || !r.defined) return 1;
        int result = static_cast<int>(r.iv);
        if (result != 0) {
            read_back(aTHX_ "hosts", hosts);
            read_back(aTHX_ "proxy", proxy);
            read_back(aTHX_ "socks", socks);
        }
        return result;
    });
}

// The traffic of a session for its first hook: the call's figures in a
// call thread, otherwise the queue the session would send.
void export_session_traffic(pTHX_ protocol::session_state* s)
{
    thread_script& t = this_thread();
    if (s->calling() && t.traffic_from_call) return;
    if (s->calling()) {
        spool::queue q = protocol::call_queue(s->called_node->addr, s->config);
        export_traffic(aTHX_ q);
    } else {
        export_traffic(aTHX_ protocol::answer_queue(s));
    }
    t.traffic_session = s;
}

// @me as the hook left it, when it left one: the addresses the session
// presents.
void read_back_me(pTHX_ protocol::session_state* s)
{
    AV* me = get_av("me", 0);
    if (me == nullptr) return;
    std::vector<core::ftn_addr> list;
    SSize_t last = av_len(me);
    for (SSize_t i = 0; i <= last; ++i) {
        SV** el = av_fetch(me, i, 0);
        core::ftn_addr a;
        if (el && *el && core::ftnaddr_parse(SvPV_nolen(*el), &a, s->config->domains)) {
            core::ftnaddr_complete(&a, s->config->addrs, s->config->domains);
            list.push_back(a);
        }
    }
    if (last >= 0) s->me = list;
    if (list.empty()) log_msg(core::LOG_WARN, "Perl on_handshake(): @me contains no valid addresses");
}

std::string on_handshake(protocol::session_state* s)
{
    if (defines_any()) this_thread().session = s;
    return run_hook(hook_id::on_handshake, std::string(), [s](PerlInterpreter* my_perl) {
        if (AV* me = get_av("me", 0)) {
            SvREADONLY_off(reinterpret_cast<SV*>(me));
            av_undef(me);
        }
        // A password an earlier session's hook left behind never becomes
        // this session's.
        make_undef(aTHX_ "passwd");
        if (s->calling()) {
            perl_setup_addr_array(aTHX_ "he", &s->called_node->addr, 1);
        } else {
            perl_setup_addr_array(aTHX_ "he", s->fa.data(), s->nfa);
        }
        export_session_traffic(aTHX_ s);
        perl_setup_session(aTHX_ s, 1);
        hook_result r = call_hook(aTHX_ hook_id::on_handshake, false);
        if (r.died) return std::string();
        if (r.truth) return r.text;
        read_back_me(aTHX_ s);
        std::string pwd;
        if (read_text(aTHX_ "passwd", &pwd))
            core::copy_bounded(s->password, pwd.empty() ? "-" : pwd.c_str(), protocol::SESSION_PWD_SIZE);
        return std::string();
    });
}

std::string after_handshake(protocol::session_state* s)
{
    return run_hook(hook_id::after_handshake, std::string(), [s](PerlInterpreter* my_perl) {
        session_vars(aTHX_ s, true);
        hook_result r = call_hook(aTHX_ hook_id::after_handshake, false);
        if (r.died) return std::string();
        perl_refresh_queue(aTHX_ s);
        return r.truth ? r.text : std::string();
    });
}

void after_session(protocol::session_state* s, int ok)
{
    thread_script& t = this_thread();
    t.session = nullptr;
    if (t.traffic_session == s) t.traffic_session = nullptr;
    run_hook(hook_id::after_session, [s, ok](PerlInterpreter* my_perl) {
        // The totals of an answering session too: its traffic was never
        // exported when the script defines no earlier hook.
        perl_setup_session(aTHX_ s, 3);
        set_iv(aTHX_ "rc", static_cast<int>(ok ? session_rc::OK : session_rc::FAILED), true);
        call_hook(aTHX_ hook_id::after_session, true);
    });
}

int defines_on_handshake(const core::config_record* cfg)
{
    return (cfg->hook_mask & (1 << index_of(hook_id::on_handshake))) ? 1 : 0;
}

void file_vars(pTHX_ const protocol::transfer_file& f)
{
    set_pv(aTHX_ "name", f.netname, true);
    set_iv(aTHX_ "size", f.size, true);
    set_iv(aTHX_ "time", f.mtime, true);
}

int before_recv(protocol::session_state* s, long long offset)
{
    return run_hook(hook_id::before_recv, 0, [s, offset](PerlInterpreter* my_perl) {
        session_vars(aTHX_ s, true);
        file_vars(aTHX_ s->in);
        set_iv(aTHX_ "offs", offset, true);
        hook_result r = call_hook(aTHX_ hook_id::before_recv, false);
        return !r.died && r.defined ? static_cast<int>(r.iv) : 0;
    });
}

int after_recv(protocol::session_state* s, const protocol::hooked_file& file, const char* partial_path,
               char* final_path, size_t size)
{
    return run_hook(hook_id::after_recv, 0, [=, &file](PerlInterpreter* my_perl) {
        session_vars(aTHX_ s, true);
        // The file being moved: in ND mode, or when a later session moves
        // it, it is not s->in.
        set_pv(aTHX_ "name", file.name, true);
        set_iv(aTHX_ "size", file.size, true);
        set_iv(aTHX_ "time", file.mtime, true);
        set_pv(aTHX_ "tmpfile", partial_path, true);
        set_pv(aTHX_ "file", final_path, false);
        hook_result r = call_hook(aTHX_ hook_id::after_recv, false);
        if (r.died) return 0;
        perl_refresh_queue(aTHX_ s);
        int result = r.defined ? static_cast<int>(r.iv) : 0;
        if (result != 1) return result;
        std::string path;
        if (!read_text(aTHX_ "file", &path) || path.empty()) return 2;
        core::copy_bounded(final_path, path.c_str(),
                           size < protocol::PATH_SIZE ? size : protocol::PATH_SIZE - 1);
        return 0;
    });
}

int before_send(protocol::session_state* s)
{
    return run_hook(hook_id::before_send, 0, [s](PerlInterpreter* my_perl) {
        session_vars(aTHX_ s, true);
        set_pv(aTHX_ "file", s->out.path, true);
        set_pv(aTHX_ "name", s->out.netname, false);
        set_iv(aTHX_ "size", s->out.size, true);
        set_iv(aTHX_ "time", s->out.mtime, true);
        hook_result r = call_hook(aTHX_ hook_id::before_send, false);
        if (r.died) return 0;
        perl_refresh_queue(aTHX_ s);
        int result = r.defined ? static_cast<int>(r.iv) : 0;
        if (result != 0) return result;
        std::string name;
        if (!read_text(aTHX_ "name", &name)) return 1;
        core::copy_bounded(s->out.netname, name.c_str(), protocol::NETNAME_MAX + 1);
        return 0;
    });
}

void after_sent(protocol::session_state* s, protocol::transfer_file* f)
{
    run_hook(hook_id::after_sent, [s, f](PerlInterpreter* my_perl) {
        session_vars(aTHX_ s, true);
        set_pv(aTHX_ "file", f->path[0] ? f->path : nullptr, true);
        file_vars(aTHX_ * f);
        set_iv(aTHX_ "start", f->start, true);
        char action[2] = {f->action, 0};
        set_pv(aTHX_ "action", action, false);
        hook_result r = call_hook(aTHX_ hook_id::after_sent, false);
        if (!r.died && r.defined && r.iv != 0) {
            std::string a;
            if (read_text(aTHX_ "action", &a)) f->action = a.empty() ? 0 : a[0];
        }
    });
}

int on_send(protocol::session_state*, int cmd, const char* text1, const char* text2)
{
    run_hook(hook_id::on_send, [cmd, text1, text2](PerlInterpreter* my_perl) {
        set_iv(aTHX_ "type", cmd, true);
        set_pv(aTHX_ "s1", text1, true);
        set_pv(aTHX_ "s2", text2, true);
        call_hook(aTHX_ hook_id::on_send, false);
    });
    return 1;
}

void on_recv(protocol::session_state*, const char* block, int len)
{
    run_hook(hook_id::on_recv, [block, len](PerlInterpreter* my_perl) {
        set_pvn(aTHX_ "s", block, len > 0 ? static_cast<size_t>(len) : 0, true);
        call_hook(aTHX_ hook_id::on_recv, false);
    });
}

void setup_rlimit(protocol::session_state* s, const char* name, unsigned* limit)
{
    run_hook(hook_id::setup_rlimit, [s, name, limit](PerlInterpreter* my_perl) {
        session_vars(aTHX_ s, true);
        set_pv(aTHX_ "file", name, true);
        set_iv(aTHX_ "rlimit", *limit, false);
        hook_result r = call_hook(aTHX_ hook_id::setup_rlimit, false);
        std::string v;
        if (!r.died && read_text(aTHX_ "rlimit", &v) && !v.empty())
            *limit = static_cast<unsigned>(SvIV(get_sv("rlimit", 0)));
    });
}

void* clone_begin(core::config_record* cfg) { return perl_init_clone(cfg); }

void clone_end(void* clone) { perl_done_clone(clone); }

const core::config_script_ops script_ops = {perl_init, perl_done};

const net::manager_hooks manager_rows = {clone_begin, clone_end, on_call};

const protocol::session_hooks session_rows = {
    .on_send = on_send,
    .on_recv = on_recv,
    .on_handshake = on_handshake,
    .after_handshake = after_handshake,
    .after_session = after_session,
    .defines_on_handshake = defines_on_handshake,
    .before_send = before_send,
    .after_sent = after_sent,
    .before_recv = before_recv,
    .after_recv = after_recv,
    .setup_rlimit = setup_rlimit,
};

// The logger formats every line, whatever its level, while a log row is
// installed; so the row is in only while a loaded script defines on_log.
std::mutex log_row_lock;
int log_row_scripts = 0;  // under log_row_lock

}  // namespace

void log_row_script(bool loaded)
{
    std::lock_guard<std::mutex> g(log_row_lock);
    log_row_scripts += loaded ? 1 : -1;
    if (log_row_scripts == (loaded ? 1 : 0)) core::log_set_hook(loaded ? on_log : nullptr);
}

void perl_install()
{
    core::config_set_script_ops(&script_ops);
    net::set_manager_hooks(&manager_rows);
    protocol::set_session_hooks(&session_rows);
    spool::set_on_error_hook(on_error);
    core::hook_install<core::need_reload_fn>(hook_id::need_reload, need_reload);
    core::hook_install<core::config_loaded_fn>(hook_id::config_loaded, config_loaded);
    core::hook_install(hook_id::on_start, &on_start);
}

int perl_start(const char* script, core::config_record* cfg)
{
    if (!perl_init(script, cfg, 1)) return 0;
    on_start();
    config_loaded(cfg);
    return 1;
}

const char* perl_version_text() { return perl_version(); }

}  // namespace mavex::perl
