// winlayer: the daemon's view of the operating system: exit and console
// control handlers, free disk space, socket layer start and the platform
// tests.
//
// set_break_handlers(exit_handler) registers exit_handler with the at-exit
// list, so that it runs exactly once at every process exit (also when
// several threads end the process at once), and starts the console control
// events (SigHandlerNT); 1 on success, 0 when that cannot be done.
// wait_for_exit_elsewhere() never returns while another thread runs the
// at-exit list (it has begun the exit handler): a thread whose work ended
// because of that exit (the server manager's return to main) must not run
// the list a second time beside it once the gate is passed.
// SigHandlerNT(event) logs the event and ends the process with status 0
// (the exit handler runs); only a log-off under the service manager is
// ignored (returns 1).
// getfree(path): KiB available to the caller on path's file system;
// 4294967295 on error or when too large (logged).
// sock_init/sock_deinit: 0.
#pragma once

#include <cstdint>

namespace mavex::core {

int set_break_handlers(void (*exit_handler)());
int SigHandlerNT(unsigned long event);
void wait_for_exit_elsewhere();

std::uint32_t getfree(const char* path);
// The clamp getfree applies to a byte count (4 TiB or more reads as
// 4294967295, with a level-6 line).
std::uint32_t free_kib(std::uint64_t bytes);

int sock_init();
int sock_deinit();

}  // namespace mavex::core
