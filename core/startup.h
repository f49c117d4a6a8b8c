// startup: the program's start-up sequence and its run modes.
//
// daemon_main(argc, argv) parses the command line into the options record
// and installs it (core/options; under a service manager the service layer
// first installs a record whose service_flag is SVC_RUNNING), creates the
// locks, reads the configuration, sets up the logger, installs the break handlers,
// loads the hook script, makes the -P polls and then takes exactly one path:
// stop after the polls (-n), one session on the standard handles (-i), the
// client manager alone, or the client manager thread plus the server
// manager in this thread. It returns 0 when the server manager returns;
// every other path ends the process (status 0 or a fatal line, status 1).
// program_entry(argc, argv) is main's body: under a service manager the
// service layer runs the daemon, otherwise daemon_main does.
//
// The steps that belong to upper layers (service, icon, script, session,
// managers, exit handler) and the configuration (so that tests can stand in
// for it) are reached through one const table of function pointers that
// main fills before the start. A step whose entry is null ends with the fatal line
// "<step>: not built yet"; nothing is skipped silently.
#pragma once

#include "core/xalloc.h"

namespace mavex::core {

struct config_record;
struct ftn_addr;

struct startup_services {
    // Service layer. 1: go on with the ordinary start; 0: the process ran as
    // a service, or its control socket could not be served (main returns -1).
    // Null: there is no service manager to ask, so the start is ordinary.
    int (*run_as_service)();
    // Carries out the options' service_flag and ends the process; 0 when the process is
    // the service itself, non-zero when installing failed.
    int (*service_control)(int argc, char** argv, char** envp);

    // Icon layer: the notification-area thread (-T); the console icons and
    // their restore at exit. Null console icons: a terminal has none.
    void (*start_tray_thread)();
    void (*load_console_icons)();

    // Configuration: reads and checks the file; the record (one use, held
    // by the current-configuration pointer) or nullptr after the error was
    // reported. config_set_current installs it; dump_config prints it.
    config_record* (*config_read)(const char* path);
    void (*config_set_current)(config_record* cfg);
    void (*dump_config)(const config_record* cfg);

    // Script layer: starts the record's interpreter on the script and runs
    // its on_start and config_loaded hooks; 1 on success, 0 when the script
    // could not be used.
    int (*perl_start)(const char* script, config_record* cfg);

    // Makes the poll of one -P address (node record and poll file).
    int (*create_poll)(const char* node, config_record* cfg);

    // One answering binkp session on the two descriptors (-i); remote is the
    // -f address or nullptr, assumed_addr the remote IP text or nullptr.
    void (*inetd_session)(int in_fd, int out_fd, const ftn_addr* remote, const char* assumed_addr,
                          config_record* cfg);

    // Managers and the exit handler (run once from the at-exit list).
    thread_fn clientmgr;
    void (*servmgr)();
    void (*exitfunc)();
};

// The table daemon_main works with; main sets it before the start.
void set_startup_services(const startup_services* services);

int daemon_main(int argc, char** argv);
int program_entry(int argc, char** argv);

}  // namespace mavex::core
