// hooks: the script hooks a session calls, as a table the script layer
// fills in at start-up (the script layer sits above the protocol).
//
// Every entry may be nullptr, meaning "no script": on_send then lets every
// command through, on_handshake and after_handshake refuse nothing,
// before_send and before_recv let every file through, after_recv keeps
// every file, and the others do nothing. set_session_hooks writes each
// hook into its row of core's hook table (core/script_hooks; nullptr
// empties them all), before sessions start; session_hooks_in_force reads
// the rows back into a table of the session's own types.
// handshake_refused(s, hook, name) asks on_handshake or after_handshake
// (hook, named name; nullptr refuses nothing) whether the session may go
// on: a refusal is logged ("aborted by Perl <name>(): <text>") and sent to
// the remote as M_ERR, and the answer is true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mavex::core {
struct config_record;
}

namespace mavex::protocol {

struct session_state;
struct transfer_file;

// The received file an after_recv hook is called for, as announced.
struct hooked_file {
    const char* name = nullptr;
    int64_t size = 0;
    int64_t mtime = 0;
};

struct session_hooks {
    // 0 vetoes the command (nothing is queued).
    int (*on_send)(session_state* s, int cmd, const char* text1, const char* text2);
    // Sees every received command frame (command byte and text).
    void (*on_recv)(session_state* s, const char* block, int len);
    // A non-empty text refuses the session with that text.
    std::string (*on_handshake)(session_state* s);
    std::string (*after_handshake)(session_state* s);
    void (*after_session)(session_state* s, int ok);
    // 1 when the script defines on_handshake (an answerer then sends its
    // addresses only after the remote's).
    int (*defines_on_handshake)(const core::config_record* config);
    // Sees s->out before it is announced; above 0 skips the file.
    int (*before_send)(session_state* s);
    // Sees a file the remote confirmed; may change its action.
    void (*after_sent)(session_state* s, transfer_file* file);
    // Sees s->in before it is received (offset -1 for an NR request): 2
    // skips it destructively, another value above 0 non-destructively.
    int (*before_recv)(session_state* s, long long offset);
    // Sees a received file (its name, size and time) before its final
    // move; may rewrite final_path (size bytes); non-zero drops the file.
    int (*after_recv)(session_state* s, const hooked_file& file, const char* partial_path, char* final_path,
                      size_t size);
    // Sees the rate limit chosen for a file and may replace it.
    void (*setup_rlimit)(session_state* s, const char* name, unsigned* limit);
};

void set_session_hooks(const session_hooks* hooks);
session_hooks session_hooks_in_force();
bool handshake_refused(session_state* s, std::string (*hook)(session_state*), const char* name);

}  // namespace mavex::protocol
