// servmgr: the server half of the daemon.
//
// servmgr() answers on the configuration's `listen` entries: it opens a
// listening socket for every address of every entry (at most 16), accepts
// connections and runs one answering binkp session per connection on a
// session thread (net/session_threads: a thread is reused for the next
// session), on the configuration in force when the session starts. While
// `maxservers` sessions run, a new caller gets our greeting lines and M_BSY
// "Too many servers" from the manager itself, with no thread and a log line
// per interval (net/busy_refusals). On a reload (-C, checked whenever the wait for connections
// times out after `rescan-delay` seconds) the sockets are closed and opened
// again from the new record; running sessions keep their own record. It
// returns when the program is exiting; when it cannot listen (or accept) it
// ends the process with status 1, since a daemon that cannot answer must
// not look like one that ended well.
// servmgr_open_listeners(cfg) -> number of sockets opened, or -1 after the
// failure was logged (sockets opened before stay in the table).
// servmgr_listen_loop(cfg, refusals) -> 0 after a reload (sockets closed),
// -1 on an error or when exiting; the callers it refuses are kept in
// `refusals`, which the manager keeps across reloads and lets go at its
// end. protocol::servers_running counts the sessions that run or are being
// started.
#pragma once

#include "core/config.h"
#include "net/busy_refusals.h"

namespace mavex::net {

void servmgr();
int servmgr_open_listeners(core::config_record* cfg);
int servmgr_listen_loop(core::config_record* cfg, busy_refusals* refusals);

}  // namespace mavex::net
