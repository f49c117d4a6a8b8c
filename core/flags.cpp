// The option flags and the exit flag: one definition each, set once by
// parse_cmdline (exit_flag by whoever starts the exit) and read everywhere.
// The texts and lists are allocated once and never freed (see flags.h).
#include "core/flags.h"

namespace mavex::core {

std::string& config_path = *new std::string;
std::vector<std::string>& saved_envp = *new std::vector<std::string>;
int checkcfg_flag = 0;
int client_flag = 0;
int server_flag = 0;
int poll_flag = 0;
std::vector<std::string>& poll_list = *new std::vector<std::string>;
int quiet_flag = 0;
int verbose_flag = 0;
int dumpcfg_flag = 0;
int no_md5 = 0;
int no_crypt = 0;
int no_run_flag = 0;
int tray_flag = 0;
service_cmd service_flag = SVC_NONE;
std::string& service_name = *new std::string;
int inetd_flag = 0;
std::string& protected_node = *new std::string;
std::string& assumed_addr = *new std::string;
std::atomic<long> pidsmgr{0};
std::atomic<long> pidcmgr{0};
std::atomic<int> pidfile_written{0};

std::atomic<int> exit_flag{0};

}  // namespace mavex::core
