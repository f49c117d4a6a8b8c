// service: the daemon as a service of the service store (service_store):
// the -t commands, the start under the store, the status reports, the stop
// control and the exit order.
//
// service_control(argc, argv, envp) carries out the options' service_flag
// (install, uninstall, start, stop, restart, status) and ends the process
// with status 0, or 1 when the command failed (a status that cannot be told
// or a service that does not answer included; a stopped service's status is
// a report); it returns 0 at once without a command and in the service
// itself, and -1 when installing or the start after it failed (the start-up
// then ends with "Windows NT service error"). run_as_service() is called by
// a start without argument words: 1 for an ordinary start, 0 when the
// process ran as the service (or its control socket listener failed; main
// returns -1). is_service() says whether the process is the service.
// service_exitfunc is the exit handler the start-up registers: the
// service's "stop pending" report, then the daemon's exit handler.
#pragma once

namespace mavex::service {

int service_control(int argc, char** argv, char** envp);
int run_as_service();
int is_service();
void service_exitfunc();

// The display name the messages and the console title use.
const char* service_display_name();

}  // namespace mavex::service
