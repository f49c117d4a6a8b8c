// flags: the process-wide option flags set once from the command line, and
// the exit flag that every loop tests.
//
// Set by parse_cmdline (core/cmdline) before any thread starts, read
// everywhere afterwards. exit_flag is atomic: the signal thread, the exit
// handler and the workers share it. The texts and lists live in storage that
// is never destroyed: a thread still running while exit() runs the static
// destructors may read them.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace mavex::core {

enum service_cmd : int {
    SVC_NONE = 0,
    SVC_STATUS,
    SVC_START,
    SVC_STOP,
    SVC_RESTART,
    SVC_INSTALL,
    SVC_UNINSTALL,
    SVC_RUNNING,
};

extern std::string& config_path;       // empty: no configuration named
extern std::vector<std::string>& saved_envp;
extern int checkcfg_flag;
extern int client_flag;
extern int server_flag;
extern int poll_flag;
extern std::vector<std::string>& poll_list;  // -P, in command-line order
extern int quiet_flag;
extern int verbose_flag;
extern int dumpcfg_flag;
extern int no_md5;
extern int no_crypt;
extern int no_run_flag;
extern int tray_flag;
extern service_cmd service_flag;
extern std::string& service_name;
extern int inetd_flag;
extern std::string& protected_node;    // -f
extern std::string& assumed_addr;      // -a
extern std::atomic<long> pidsmgr;
extern std::atomic<long> pidcmgr;
// Set once the server manager was started here and wrote the pid file,
// so the exit handler removes only a pid file of its own process.
extern std::atomic<int> pidfile_written;

extern std::atomic<int> exit_flag;

}  // namespace mavex::core
