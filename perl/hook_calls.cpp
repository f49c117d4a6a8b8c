// hook_calls: one caller per hook of the script, and perl_install, which
// puts them into the daemon's hook rows. Each caller tests the hook's bit in
// the mask of the interpreter its thread runs (so a hook is only called
// where the script that defines it runs), sets the script's variables,
// calls, and reads back what the hook may change.
#include "perl/perlhooks.h"

#include <cstring>
#include <string>

#include "core/config_record.h"
#include "core/ftnaddr.h"
#include "core/log.h"
#include "core/script_hooks.h"
#include "core/text.h"
#include "net/manager_hooks.h"
#include "perl/perl_glue.h"
#include "protocol/session/hooks.h"
#include "protocol/session/session_state.h"
#include "spool/boxes.h"
#include "spool/hold_try.h"
#include "spool/queue.h"
#include "spool/queue_order.h"

namespace mavex::perl {

namespace {

using core::hook_id;
using core::log_msg;

int index_of(hook_id id) { return static_cast<int>(id); }

bool defines(hook_id id)
{
    const thread_script& t = this_thread();
    return t.perl && t.box && (t.box->mask & (1 << index_of(id)));
}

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
    if (!defines(hook_id::on_start)) return;
    log_msg(core::LOG_TRACE, "perl_on_start()");
    script_use use;
    if (use.ok()) call_hook(use.perl(), index_of(hook_id::on_start), true);
    log_msg(core::LOG_TRACE, "perl_on_start() end");
}

void config_loaded(core::config_record* rec)
{
    if (!defines(hook_id::config_loaded) || !rec->perl_interp) return;
    log_msg(core::LOG_TRACE, "perl_config_loaded()");
    script_use use;
    if (use.ok()) call_hook(use.perl(), index_of(hook_id::config_loaded), false);
    log_msg(core::LOG_TRACE, "perl_config_loaded() end");
}

int need_reload(core::config_record* rec, const core::config_file_entry*, int changed)
{
    if (!defines(hook_id::need_reload)) return 0;
    log_msg(core::LOG_TRACE, "perl_need_reload(), perl=%p", static_cast<void*>(this_thread().perl));
    int result = 0;
    script_use use;
    if (use.ok()) {
        PerlInterpreter* my_perl = use.perl();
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
        hook_result r = call_hook(aTHX_ index_of(hook_id::need_reload), false);
        if (!r.died && r.defined) result = static_cast<int>(r.iv);
        LEAVE;
    }
    log_msg(core::LOG_TRACE, "perl_need_reload() end, returns %i", result);
    return result;
}

int on_log(char* text, size_t size, int* level)
{
    thread_script& t = this_thread();
    // A line logged while the hook runs in this thread (its own Log calls,
    // traces, error reports) is written unchanged, never offered again.
    if (t.in_log || !defines(hook_id::on_log)) return 1;
    t.in_log = true;
    int keep = 1;
    log_msg(core::LOG_STEP, "perl_on_log(), perl=%p", static_cast<void*>(t.perl));
    {
        script_use use;
        if (use.ok()) {
            PerlInterpreter* my_perl = use.perl();
            // $_ is the hook's own for this call: a line logged from inside
            // a loop of the script must not overwrite the loop's $_.
            ENTER;
            SV* line_sv = save_scalar(PL_defgv);
            sv_setpv(line_sv, text);
            set_iv(aTHX_ "lvl", *level, false);
            hook_result r = call_hook(aTHX_ index_of(hook_id::on_log), false);
            if (!r.died && r.defined && r.iv != 0) {
                std::string line;
                if (!read_text(aTHX_ "_", &line) || line.empty()) {
                    keep = 0;
                } else {
                    core::copy_bounded(text, line.c_str(), size);
                    std::string lvl;
                    if (read_text(aTHX_ "lvl", &lvl)) *level = static_cast<int>(SvIV(get_sv("lvl", 0)));
                }
            }
            LEAVE;
        }
    }
    log_msg(core::LOG_STEP, "perl_on_log() end");
    t.in_log = false;
    return keep;
}

int on_error(core::config_record*, const core::ftn_addr* addr, const char* text, int reason)
{
    if (!defines(hook_id::on_error)) return 1;
    log_msg(core::LOG_TRACE, "perl_on_error(), perl=%p", static_cast<void*>(this_thread().perl));
    int result = 1;
    script_use use;
    if (use.ok()) {
        PerlInterpreter* my_perl = use.perl();
        set_pv(aTHX_ "addr", addr_text(*addr).c_str(), true);
        set_pv(aTHX_ "error", text, true);
        set_iv(aTHX_ "where", reason, true);
        hook_result r = call_hook(aTHX_ index_of(hook_id::on_error), false);
        if (!r.died && r.defined) result = static_cast<int>(r.iv);
    }
    log_msg(core::LOG_TRACE, "perl_on_error() end");
    return result;
}

int on_call(core::ftn_node* node, core::config_record* cfg, std::string* hosts, std::string* proxy,
            std::string* socks)
{
    if (!defines(hook_id::on_call)) return 1;
    log_msg(core::LOG_TRACE, "perl_on_call(), perl=%p", static_cast<void*>(this_thread().perl));
    int result = 1;
    script_use use;
    if (use.ok()) {
        PerlInterpreter* my_perl = use.perl();
        spool::queue q;
        spool::queue_scan_addrs(q, &node->addr, 1, 1, cfg);
        export_traffic(aTHX_ q);
        this_thread().traffic_from_call = true;
        set_pv(aTHX_ "addr", addr_text(node->addr).c_str(), true);
        set_pv(aTHX_ "hosts", hosts->c_str(), false);
        set_pv(aTHX_ "proxy", proxy->c_str(), false);
        set_pv(aTHX_ "socks", socks->c_str(), false);
        hook_result r = call_hook(aTHX_ index_of(hook_id::on_call), false);
        if (!r.died && r.defined) result = static_cast<int>(r.iv);
        if (!r.died && r.defined && result != 0) {
            std::string v;
            if (read_text(aTHX_ "hosts", &v) && v != *hosts) *hosts = v;
            if (read_text(aTHX_ "proxy", &v) && v != *proxy) *proxy = v;
            if (read_text(aTHX_ "socks", &v) && v != *socks) *socks = v;
        }
    }
    log_msg(core::LOG_TRACE, "perl_on_call() end");
    return result;
}

std::string on_handshake(protocol::session_state* s)
{
    thread_script& t = this_thread();
    if (defines_any()) t.session = s;
    if (!defines(hook_id::on_handshake)) return {};
    log_msg(core::LOG_TRACE, "perl_on_handshake(), perl=%p", static_cast<void*>(t.perl));
    std::string refusal;
    script_use use;
    if (use.ok()) {
        PerlInterpreter* my_perl = use.perl();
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
        // The traffic of this session: the call's figures in a call thread,
        // otherwise the queue the session would send.
        if (!(s->calling() && t.traffic_from_call)) {
            if (s->calling()) {
                spool::queue q;
                spool::queue_scan_addrs(q, &s->called_node->addr, 1, 1, s->config);
                export_traffic(aTHX_ q);
            } else {
                if (s->queue.empty() && (!s->config->send_if_pwd || s->state == protocol::SECURE) &&
                    !s->remote_skipped)
                    spool::queue_scan_addrs(s->queue, s->fa.data(), s->nfa, 0, s->config);
                export_traffic(aTHX_ s->queue);
            }
            t.traffic_session = s;
        }
        perl_setup_session(aTHX_ s, 1);
        hook_result r = call_hook(aTHX_ index_of(hook_id::on_handshake), false);
        if (!r.died && r.truth) {
            refusal = r.text;
        } else if (!r.died) {
            if (AV* me = get_av("me", 0)) {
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
                if (list.empty())
                    log_msg(core::LOG_WARN, "Perl on_handshake(): @me contains no valid addresses");
            }
            std::string pwd;
            if (read_text(aTHX_ "passwd", &pwd)) {
                core::copy_bounded(s->password, pwd.empty() ? "-" : pwd.c_str(), protocol::SESSION_PWD_SIZE);
            }
        }
    }
    log_msg(core::LOG_TRACE, "perl_on_handshake() end");
    return refusal;
}

std::string after_handshake(protocol::session_state* s)
{
    if (!defines(hook_id::after_handshake)) return {};
    log_msg(core::LOG_TRACE, "perl_after_handshake(), perl=%p", static_cast<void*>(this_thread().perl));
    std::string refusal;
    script_use use;
    if (use.ok()) {
        PerlInterpreter* my_perl = use.perl();
        session_vars(aTHX_ s, true);
        hook_result r = call_hook(aTHX_ index_of(hook_id::after_handshake), false);
        if (!r.died) {
            perl_refresh_queue(aTHX_ s);
            if (r.truth) refusal = r.text;
        }
    }
    log_msg(core::LOG_TRACE, "perl_after_handshake() end");
    return refusal;
}

void after_session(protocol::session_state* s, int ok)
{
    thread_script& t = this_thread();
    t.session = nullptr;
    if (t.traffic_session == s) t.traffic_session = nullptr;
    if (!defines(hook_id::after_session)) return;
    log_msg(core::LOG_TRACE, "perl_after_session(), perl=%p", static_cast<void*>(t.perl));
    script_use use;
    if (use.ok()) {
        PerlInterpreter* my_perl = use.perl();
        // The totals of an answering session too: its traffic was never
        // exported when the script defines no earlier hook.
        perl_setup_session(aTHX_ s, 3);
        set_iv(aTHX_ "rc", ok ? 1 : 0, true);
        call_hook(aTHX_ index_of(hook_id::after_session), true);
    }
    log_msg(core::LOG_TRACE, "perl_after_session() end");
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
    if (!defines(hook_id::before_recv)) return 0;
    log_msg(core::LOG_TRACE, "perl_before_recv(), perl=%p", static_cast<void*>(this_thread().perl));
    int result = 0;
    script_use use;
    if (use.ok()) {
        PerlInterpreter* my_perl = use.perl();
        session_vars(aTHX_ s, true);
        file_vars(aTHX_ s->in);
        set_iv(aTHX_ "offs", offset, true);
        hook_result r = call_hook(aTHX_ index_of(hook_id::before_recv), false);
        if (!r.died && r.defined) result = static_cast<int>(r.iv);
    }
    log_msg(core::LOG_TRACE, "perl_before_recv() end");
    return result;
}

int after_recv(protocol::session_state* s, const char* partial_path, char* final_path, size_t size)
{
    if (!defines(hook_id::after_recv)) return 0;
    log_msg(core::LOG_TRACE, "perl_after_recv(), perl=%p", static_cast<void*>(this_thread().perl));
    int result = 0;
    script_use use;
    if (use.ok()) {
        PerlInterpreter* my_perl = use.perl();
        session_vars(aTHX_ s, true);
        file_vars(aTHX_ s->in);
        set_pv(aTHX_ "tmpfile", partial_path, true);
        set_pv(aTHX_ "file", final_path, false);
        hook_result r = call_hook(aTHX_ index_of(hook_id::after_recv), false);
        if (!r.died) {
            perl_refresh_queue(aTHX_ s);
            if (r.defined) result = static_cast<int>(r.iv);
            if (result == 1) {
                std::string path;
                if (read_text(aTHX_ "file", &path) && !path.empty()) {
                    core::copy_bounded(final_path, path.c_str(),
                                       size < protocol::PATH_SIZE ? size : protocol::PATH_SIZE - 1);
                    result = 0;
                } else {
                    result = 2;
                }
            }
        }
    }
    log_msg(core::LOG_TRACE, "perl_after_recv() end");
    return result;
}

int before_send(protocol::session_state* s)
{
    if (!defines(hook_id::before_send)) return 0;
    log_msg(core::LOG_TRACE, "perl_before_send(), perl=%p", static_cast<void*>(this_thread().perl));
    int result = 0;
    script_use use;
    if (use.ok()) {
        PerlInterpreter* my_perl = use.perl();
        session_vars(aTHX_ s, true);
        set_pv(aTHX_ "file", s->out.path, true);
        set_pv(aTHX_ "name", s->out.netname, false);
        set_iv(aTHX_ "size", s->out.size, true);
        set_iv(aTHX_ "time", s->out.mtime, true);
        hook_result r = call_hook(aTHX_ index_of(hook_id::before_send), false);
        if (!r.died) {
            perl_refresh_queue(aTHX_ s);
            if (r.defined) result = static_cast<int>(r.iv);
            if (result == 0) {
                std::string name;
                if (read_text(aTHX_ "name", &name)) {
                    core::copy_bounded(s->out.netname, name.c_str(), protocol::NETNAME_MAX + 1);
                } else {
                    result = 1;
                }
            }
        }
    }
    log_msg(core::LOG_TRACE, "perl_before_send() end");
    return result;
}

void after_sent(protocol::session_state* s, protocol::transfer_file* f)
{
    if (!defines(hook_id::after_sent)) return;
    log_msg(core::LOG_TRACE, "perl_after_sent(), perl=%p", static_cast<void*>(this_thread().perl));
    script_use use;
    if (use.ok()) {
        PerlInterpreter* my_perl = use.perl();
        session_vars(aTHX_ s, true);
        set_pv(aTHX_ "file", f->path[0] ? f->path : nullptr, true);
        file_vars(aTHX_ * f);
        set_iv(aTHX_ "start", f->start, true);
        char action[2] = {f->action, 0};
        set_pv(aTHX_ "action", action, false);
        hook_result r = call_hook(aTHX_ index_of(hook_id::after_sent), false);
        if (!r.died && r.defined && r.iv != 0) {
            std::string a;
            if (read_text(aTHX_ "action", &a)) f->action = a.empty() ? 0 : a[0];
        }
    }
    log_msg(core::LOG_TRACE, "perl_after_sent() end");
}

int on_send(protocol::session_state*, int cmd, const char* text1, const char* text2)
{
    if (!defines(hook_id::on_send)) return 1;
    log_msg(core::LOG_STEP, "perl_on_send(), perl=%p", static_cast<void*>(this_thread().perl));
    {
        script_use use;
        if (use.ok()) {
            PerlInterpreter* my_perl = use.perl();
            set_iv(aTHX_ "type", cmd, true);
            set_pv(aTHX_ "s1", text1, true);
            set_pv(aTHX_ "s2", text2, true);
            call_hook(aTHX_ index_of(hook_id::on_send), false);
        }
    }
    log_msg(core::LOG_STEP, "perl_on_send() end");
    return 1;
}

void on_recv(protocol::session_state*, const char* block, int len)
{
    if (!defines(hook_id::on_recv)) return;
    log_msg(core::LOG_STEP, "perl_on_recv(), perl=%p", static_cast<void*>(this_thread().perl));
    {
        script_use use;
        if (use.ok()) {
            PerlInterpreter* my_perl = use.perl();
            set_pvn(aTHX_ "s", block, len > 0 ? static_cast<size_t>(len) : 0, true);
            call_hook(aTHX_ index_of(hook_id::on_recv), false);
        }
    }
    log_msg(core::LOG_STEP, "perl_on_recv() end");
}

void setup_rlimit(protocol::session_state* s, const char* name, unsigned* limit)
{
    if (!defines(hook_id::setup_rlimit)) return;
    log_msg(core::LOG_STEP, "perl_set_rlimit(), perl=%p", static_cast<void*>(this_thread().perl));
    {
        script_use use;
        if (use.ok()) {
            PerlInterpreter* my_perl = use.perl();
            session_vars(aTHX_ s, true);
            set_pv(aTHX_ "file", name, true);
            set_iv(aTHX_ "rlimit", *limit, false);
            hook_result r = call_hook(aTHX_ index_of(hook_id::setup_rlimit), false);
            std::string v;
            if (!r.died && read_text(aTHX_ "rlimit", &v) && !v.empty())
                *limit = static_cast<unsigned>(SvIV(get_sv("rlimit", 0)));
        }
    }
    log_msg(core::LOG_STEP, "perl_setup_rlimit() end");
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

}  // namespace

void perl_install()
{
    core::config_set_script_ops(&script_ops);
    net::set_manager_hooks(&manager_rows);
    protocol::set_session_hooks(&session_rows);
    spool::set_on_error_hook(on_error);
    core::log_set_hook(on_log);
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
