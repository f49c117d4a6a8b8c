// log: the one logger of the daemon.
//
// log_msg(level, fmt, ...) formats one line (cut to 1023 characters), offers
// it to the script's on_log hook, drops it when a nolog mask matches, then
// writes the console line (standard error, not in -i mode) and the file line
// (configured log path, else $MAVEX_LOG) under their own thresholds. Level 0
// is fatal: the process ends with status 1 even when the line was dropped.
// Returns the level in force after the hook.
//
// log_setup replaces the settings as a whole; the logger keeps a shared
// reference to the nolog list so a late line never reads freed masks.
// log_close_console(true) says the standard handles carry a session (-i):
// from then on no console line is written, whatever the settings say.
// log_capture lets tests see every line that passed the filters. The log
// file stays open between lines and is opened anew when the name no longer
// leads to it (moved or removed) or the path changed. After a write to it
// failed or fell short (a full disk), the next line written to that file
// starts with a line feed, on a line of its own.
#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>

#include "core/masks.h"

namespace mavex::core {

enum log_level : int {
    LOG_PROGRESS = -1,
    LOG_FATAL = 0,
    LOG_ERROR = 1,
    LOG_WARN = 2,
    LOG_NOTE = 3,
    LOG_INFO = 4,
    LOG_DEBUG = 5,
    LOG_DETAIL = 6,  // set-up and tear-down of a session, batch bookkeeping
    LOG_TRACE = 7,   // function entries, packet addresses, ignored blocks
    LOG_LOOP = 8,    // each turn of a wait loop
    LOG_STEP = 9,    // each step inside a turn
    LOG_BLOCK = 10,  // each data block
};

int log_msg(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int log_vmsg(int level, const char* fmt, va_list ap);

// Whether a line of this level may be written anywhere: false only when no
// on_log hook and no capture is set and the level is above both thresholds
// (such a line is dropped before it is formatted or any lock is taken).
bool log_wanted(int level);

void log_setup(int file_level, int console_level, const char* path, std::shared_ptr<const mask_list> nolog);
void log_close_console(bool closed);

// The on_log hook: may rewrite the text (buffer of `size` bytes) and the
// level; returns 0 to drop the line. Installed by the script layer into
// its row of the hook table (core/script_hooks).
using log_hook_fn = int (*)(char* text, size_t size, int* level);
void log_set_hook(log_hook_fn hook);

// The service process has no console: the service layer installs here what
// shows a fatal line, or a progress line no console showed, in its stead (a
// line of the service store's messages file). Called only while the options
// say SVC_RUNNING.
using log_alert_fn = void (*)(const char* text);
void log_set_alert(log_alert_fn alert);

// log_hold_begin() keeps the calling thread's lines back from then on,
// each with the time it was made, instead of writing them; log_hold_end
// ends the hold and writes what was kept (true) or drops it (false);
// log_holding() says whether the thread holds. The hook, the masks and the
// thresholds judge a line when it is made; a test capture sees it only
// when it is written. A fatal line, or 200 lines kept, writes what was
// kept and ends the hold; a progress line is never kept.
void log_hold_begin();
void log_hold_end(bool write);
bool log_holding();

// Tests: receives (level, text) of every line that survived hook and masks.
void log_capture(std::function<void(int, const std::string&)> sink);

}  // namespace mavex::core
