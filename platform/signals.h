// signals (platform): console control events from POSIX signals.
//
// signals_start(handler) ignores SIGPIPE, blocks SIGINT, SIGQUIT, SIGHUP and
// SIGTERM in the calling thread (and so in every thread it starts later)
// and starts one detached signal thread that turns each of them into a call
// handler(event) with the console event number: SIGINT 0 (keyboard), SIGQUIT
// 1 (break), SIGHUP 2 (close), SIGTERM 6 (shutdown). The handler runs in the
// signal thread and may end the process. Call it early, from the first
// thread; a second call changes nothing. Returns 0 or an error number.
// signals_ignore_pipe() makes writes to closed pipes and sockets fail with
// EPIPE instead of ending the process.
// signals_reset_for_child() restores default dispositions and an empty mask;
// a forked child calls it before exec, as both survive exec.
#pragma once

namespace mavex::platform {

using console_event_handler = int (*)(unsigned long event);

enum console_event : unsigned long {
    CONSOLE_KEYBOARD = 0,
    CONSOLE_BREAK = 1,
    CONSOLE_CLOSE = 2,
    CONSOLE_LOGOFF = 5,
    CONSOLE_SHUTDOWN = 6,
};

int signals_start(console_event_handler handler);
void signals_ignore_pipe();
void signals_reset_for_child();

}  // namespace mavex::platform
