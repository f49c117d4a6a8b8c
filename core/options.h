// options: the command-line options as one record, read-only once installed.
//
// parse_cmdline (core/cmdline) fills an `options` record; the start-up
// completes it (configuration name, copy of the environment, default run
// mode) and hands it to install_options before any thread of the daemon
// starts. Afterwards every reader takes it through opts(), which returns a
// const reference; before the first install opts() is a record of defaults.
// Installed records are never freed: a thread still reading one (also while
// exit() runs the static destructors) never meets released memory.
//
// options_for_test installs a record for the life of a scope and then puts
// the previous one back; it is the way tests choose options.
#pragma once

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

struct options {
    std::string config_path;              // empty: no configuration named
    std::vector<std::string> saved_envp;  // the environment at start, for scripts
    int checkcfg_flag = 0;                // -C
    int client_flag = 0;                  // -c, -p
    int server_flag = 0;                  // -s
    int poll_flag = 0;                    // -p
    std::vector<std::string> poll_list;   // -P, in command-line order
    int quiet_flag = 0;                   // -q
    int verbose_flag = 0;                 // one per -v
    int dumpcfg_flag = 0;                 // one per -d
    int no_md5 = 0;                       // -m
    int no_crypt = 0;                     // -r, -m
    int no_run_flag = 0;                  // -n, -?
    int tray_flag = 0;                    // -T
    service_cmd service_flag = SVC_NONE;  // -t, or SVC_RUNNING from the service layer
    std::string service_name;             // -S
    int inetd_flag = 0;                   // -i
    std::string protected_node;           // -f
    std::string assumed_addr;             // -a
};

const options& opts();
void install_options(options record);

class options_for_test {
public:
    explicit options_for_test(options record);
    ~options_for_test();
    options_for_test(const options_for_test&) = delete;
    options_for_test& operator=(const options_for_test&) = delete;

private:
    const options* previous_;
};

}  // namespace mavex::core
