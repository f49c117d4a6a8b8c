// clientmgr: the client half of the daemon.
//
// clientmgr(arg) keeps the outbound scanned (`rescan-delay`), picks the next
// node that has mail and starts one call thread (net/call.h) per call, never
// more than `maxclients` at a time (otherwise it waits `call-delay`). A node
// whose session or call flag exists is skipped until the next scan. With -p
// the outbound is scanned once and the manager quits, "the queue is empty,
// quitting...", as soon as no call runs and nothing is left to call (also
// when `maxclients` is 0). Run in a thread of its own beside the server
// manager, it returns when the program is exiting; run alone in the main
// thread, its end ends the process with status 0. arg is unused (nullptr).
// It keeps core::pidcmgr set while it runs; n_clients (net/exit_handler.h)
// counts the running call threads.
#pragma once

namespace mavex::net {

void clientmgr(void* arg);

}  // namespace mavex::net
