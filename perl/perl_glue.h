// perl_glue: what the script layer's modules share. Only perl/ includes it:
// it brings in the interpreter's own headers.
//
// Each configuration with a script owns one main interpreter, held in a
// main_box with its hook mask and a lock. The lock is taken around every
// use of a main interpreter (loading, each hook call, cloning it, ending
// it), so a worker thread never clones it while another thread runs a hook
// in it. A clone belongs to the one worker thread that made it and needs no
// lock. thread_script is each thread's own view: its interpreter, the
// configuration it belongs to and the session it runs; script functions
// find their session and configuration there, never through a variable the
// script could rewrite. A box is kept for the life of the process (it is
// small, one per loaded script), so a thread that still names one after its
// interpreter ended finds it ended; and thread_script holds plain values
// only, so it stays readable by exit handlers after the thread's own
// destructors have run.
#pragma once

// Every Perl call names its interpreter (my_perl) instead of looking it up.
#define PERL_NO_GET_CONTEXT
#include <EXTERN.h>
#include <XSUB.h>
#include <perl.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/config.h"

namespace mavex::protocol {
struct session_state;
}

namespace mavex::perl {

struct main_box {
    std::recursive_mutex lock;
    PerlInterpreter* perl = nullptr;  // null once ended
    int mask = 0;
    int calls = 0;  // script calls under way in it (all by the lock's holder)
    core::config_record* config = nullptr;
};

struct thread_script {
    PerlInterpreter* perl = nullptr;  // the thread's current interpreter
    bool clone = false;
    main_box* box = nullptr;  // the configuration's main interpreter
    core::config_record* config = nullptr;
    protocol::session_state* session = nullptr;  // from on_handshake to after_session
    bool in_log = false;
    bool traffic_from_call = false;                      // on_call exported this call's traffic
    protocol::session_state* traffic_session = nullptr;  // the session whose traffic is exported
};

thread_script& this_thread();

// Holds the thread's interpreter for one script call: the main
// interpreter's lock when the thread uses a main interpreter. ok() is false
// when the thread has none (or it has been ended): nothing may be called.
class script_use {
public:
    script_use();
    ~script_use();
    script_use(const script_use&) = delete;
    script_use& operator=(const script_use&) = delete;
    bool ok() const { return perl_ != nullptr; }
    PerlInterpreter* perl() const { return perl_; }

private:
    main_box* held_ = nullptr;
    PerlInterpreter* perl_ = nullptr;
    void* prev_ = nullptr;
};

// The thread number in script variable names, as in log lines.
unsigned thread_number();

// Life cycle (interp.cpp).
int perl_init(const char* path, core::config_record* rec, int first);
void perl_done(core::config_record* rec, int exiting);
void* perl_init_clone(core::config_record* rec);
void perl_done_clone(void* clone);
const char* perl_version();
main_box* box_of(const core::config_record* rec);

// A loaded script that defines on_log began (true) or ended (false); the
// log row is installed while at least one is loaded (hook_calls.cpp).
void log_row_script(bool loaded);

// $rc of after_session: how the session ended.
enum class session_rc : int { FAILED = 0, OK = 1 };

// Calls (interp.cpp). The hook's result as the callers need it.
struct hook_result {
    bool died = false;
    bool defined = false;
    bool truth = false;
    long long iv = 0;
    std::string text;
};
hook_result call_hook(pTHX_ int index, bool void_context);
void report_error(pTHX_ int index);
void log_error_lines(pTHX_ SV* text);

// Variables (exports.cpp).
void set_iv(pTHX_ const char* name, long long value, bool ro);
void set_pv(pTHX_ const char* name, const char* text, bool ro);
void set_pvn(pTHX_ const char* name, const char* text, size_t len, bool ro);
void perl_setup(pTHX_ const core::config_record* rec);
void perl_set_constants(pTHX);
void perl_setup_addr_array(pTHX_ const char* name, const core::ftn_addr* addrs, int count);
void perl_setup_session(pTHX_ protocol::session_state* s, int level);
void perl_setup_queue(pTHX_ const protocol::session_state* s);
void perl_refresh_queue(pTHX_ protocol::session_state* s);

}  // namespace mavex::perl
