// The start-up sequence, in the order the rest of the daemon relies on:
// command line, icon lock, service command, icons, locks and events, socket
// layer, configuration, start line, busy-flag lock and break handlers, hook
// script, polls, then one run mode. Every failure is a fatal log line.
#include "core/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/cmdline.h"
#include "core/config.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/ftnaddr.h"
#include "core/log.h"
#include "core/nodes.h"
#include "core/options.h"
#include "core/sync.h"
#include "core/text.h"
#include "core/winlayer.h"
#include "core/xalloc.h"
#include "platform/errors.h"
#include "platform/owners.h"

extern char** environ;

namespace mavex::core {
namespace {

const startup_services no_services{};
const startup_services* services = &no_services;

const startup_services& svc() { return *services; }

[[noreturn]] void fatal_exit()
{
    std::exit(1);  // log_msg at level 0 does not return; this is never reached
}

[[noreturn]] void not_built(const char* step)
{
    log_msg(LOG_FATAL, "%s: not built yet", step);
    fatal_exit();
}

const char* program_name(int argc, char** argv) { return base_name(argc > 0 && argv[0] ? argv[0] : "mavex"); }

[[noreturn]] void config_name_missing(const char* prog)
{
    log_msg(LOG_FATAL, "%s: invalid command line: config name must be specified", prog);
    fatal_exit();
}

// The record of the command line, completed with the configuration name,
// the environment for scripts and the default run mode, and checked before
// anything is created. Under a service manager the service layer has
// installed a record saying SVC_RUNNING before it called daemon_main; the
// command line is added to that mode.
options command_line_options(int argc, char** argv)
{
    options rec;
    if (opts().service_flag == SVC_RUNNING) {
        rec.service_flag = SVC_RUNNING;
        rec.service_name = opts().service_name;  // -S is not among the stored words
    }
    const char* name = parse_cmdline(argc, argv, &rec);
    rec.config_path = name ? name : "";
    rec.saved_envp = copy_strvec(-1, environ);
    if (rec.service_flag == SVC_INSTALL && name == nullptr) config_name_missing(program_name(argc, argv));
    if (rec.poll_flag && rec.server_flag) log_msg(LOG_FATAL, "-p and -s cannot be used together");
    // Neither -c nor -s: the daemon runs both managers.
    if (!rec.client_flag && !rec.server_flag) rec.client_flag = rec.server_flag = 1;
    return rec;
}

// A service command (install, uninstall, ...) ends the process in the
// service layer; only a running service goes on with the start-up.
void run_service_command(int argc, char** argv)
{
    if (opts().service_flag == SVC_NONE) return;
    if (svc().service_control == nullptr) not_built("service commands");
    if (svc().service_control(argc, argv, environ) != 0 && opts().service_flag != SVC_RUNNING)
        log_msg(LOG_FATAL, "Windows NT service error");
}

// The tray icon thread with -T, else the console icons where they exist.
void start_icons()
{
    if (opts().tray_flag) {
        if (svc().start_tray_thread == nullptr) not_built("tray icon");
        svc().start_tray_thread();
    } else if (svc().load_console_icons) {
        svc().load_console_icons();
    }
}

// With a configuration name the record becomes current (and -d
// prints it); without one, -v prints the version and a bare call the usage.
config_record* load_configuration(int argc, char** argv)
{
    const options& o = opts();
    if (o.config_path.empty()) {
        if (o.verbose_flag) {
            print_version(o.verbose_flag);
            std::exit(0);
        }
        if (argc <= 1) usage();
        config_name_missing(program_name(argc, argv));
    }
    if (svc().config_read == nullptr || svc().config_set_current == nullptr) not_built("configuration");
    config_record* cfg = svc().config_read(o.config_path.c_str());
    if (cfg == nullptr) log_msg(LOG_FATAL, "error in configuration, aborting");
    svc().config_set_current(cfg);
    if (o.dumpcfg_flag) {
        if (svc().dump_config == nullptr) not_built("configuration dump");
        svc().dump_config(cfg);
        std::exit(0);
    }
    log_setup(cfg->loglevel, cfg->conlog, cfg->log, cfg->nolog_masks);
    return cfg;
}

// The start line with the command line, cut to 127 characters.
void log_begin_line(int argc, char** argv)
{
    std::vector<const char*> words;
    for (int i = 1; i < argc; ++i) words.push_back(argv[i]);
    words.push_back(nullptr);
    char line[128];
    join_cmdline(line, sizeof line, words.data());
    if (opts().service_flag == SVC_RUNNING)
        log_msg(LOG_INFO, "BEGIN service '%s', mavex-zq/1.1a-117%s%s", opts().service_name.c_str(),
                os_name_suffix(), line);
    else
        log_msg(LOG_INFO, "BEGIN standalone, mavex-zq/1.1a-117%s%s", os_name_suffix(), line);
}

// Installed in place of a missing exit handler only as long as nothing has
// been started that it would sweep; every run mode that starts sessions or
// threads asks for the real one first (need_exit_handler).
void nothing_to_sweep() {}

void need_exit_handler()
{
    if (svc().exitfunc == nullptr) not_built("exit handler");
}

// What every run mode needs before it starts sessions: the busy lock, the
// random seed and the break handlers. File names are passed through as
// bytes here, so there is no code page for file functions to switch.
void prepare_run(int argc, char** argv)
{
    mutex_create(&bsy_lock);
    seeded_random();
    init_proctitle(argc, argv, environ);
    if (!set_break_handlers(svc().exitfunc ? svc().exitfunc : nothing_to_sweep))
        log_msg(LOG_FATAL, "cannot install break handlers");
}

// Without perl-strict a script that fails only costs its hooks.
void start_hook_script(config_record* cfg)
{
    if (cfg->perl_hooks[0] == '\0') return;
    if (svc().perl_start == nullptr) not_built("hook script");
    if (!svc().perl_start(cfg->perl_hooks, cfg) && cfg->perl_strict)
        log_msg(LOG_FATAL, "error parsing Perl script %s", cfg->perl_hooks);
}

// One poll per -P address, in command-line order.
void make_polls(config_record* cfg)
{
    for (const std::string& node : opts().poll_list) {
        if (svc().create_poll == nullptr) not_built("polls");
        svc().create_poll(node.c_str(), cfg);
    }
}

// The -f address of a single session, completed from the own addresses.
bool protected_address(const config_record* cfg, ftn_addr* addr)
{
    const std::string& node = opts().protected_node;
    if (node.empty()) return false;
    if (!ftnaddr_parse(node.c_str(), addr, cfg->domains)) {
        log_msg(LOG_ERROR, "`%s' cannot be parsed as a Fido-style address", node.c_str());
        return false;
    }
    ftnaddr_complete(addr, cfg->addrs, cfg->domains);
    char text[FTNADDR_TEXT_SIZE];
    ftnaddr_format(text, addr, false);
    log_msg(LOG_NOTE, "Session with %s", text);
    return true;
}

// The standard handles carry the session; after they are duplicated all
// three point at the null device, so that nothing written to standard
// output or standard error (by this process or a command it runs) can
// reach the binkp stream.
void detach_standard_handles()
{
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return;
    for (int fd = 0; fd <= 2; ++fd) dup2(null_fd, fd);
    if (null_fd > 2) close(null_fd);
}

// The client's address of SSH_CONNECTION. sshd on a dual-stack socket
// names an IPv4 client in its mapped form (::ffff:a.b.c.d): the IPv4
// address it carries is the one logged and checked.
std::string ssh_client_address(const char* ssh)
{
    std::string text(ssh, std::strcspn(ssh, " "));
    in6_addr six;
    if (inet_pton(AF_INET6, text.c_str(), &six) != 1 || !IN6_IS_ADDR_V4MAPPED(&six)) return text;
    char dotted[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &six.s6_addr[12], dotted, sizeof dotted) ? dotted : text;
}

// -i: one answering session on standard input and output.
[[noreturn]] void run_single_session(config_record* cfg)
{
    if (svc().inetd_session == nullptr) not_built("single session");
    need_exit_handler();
    ftn_addr remote;
    const bool have_remote = protected_address(cfg, &remote);
    std::string assumed_addr = opts().assumed_addr;
    if (assumed_addr.empty()) {
        const char* ssh = std::getenv("SSH_CONNECTION");
        if (ssh) assumed_addr = ssh_client_address(ssh);
    }
    {
        // Closed before the exit handler runs, so the remote sees the end at once.
        platform::fd_owner in(fcntl(0, F_DUPFD_CLOEXEC, 3));
        platform::fd_owner out(fcntl(1, F_DUPFD_CLOEXEC, 3));
        if (in.get() < 0 || out.get() < 0)
            log_msg(LOG_FATAL, "cannot duplicate the standard handles: %s",
                    platform::error_text(errno).c_str());
        detach_standard_handles();
        svc().inetd_session(in.get(), out.get(), have_remote ? &remote : nullptr,
                            assumed_addr.empty() ? nullptr : assumed_addr.c_str(), cfg);
    }
    std::exit(0);
}

// Client only (-c, -p): the client manager alone, in this thread, without
// a pid file.
[[noreturn]] void run_client_only()
{
    if (svc().clientmgr == nullptr) not_built("client manager");
    need_exit_handler();
    svc().clientmgr(nullptr);
    std::exit(0);
}

// A second daemon started by mistake on the same configuration stops here,
// before it calls out or binds: it must not take the running daemon's pid
// file away.
void refuse_running_pid_file(const config_record* cfg)
{
    const char* path = cfg->pid_file;
    if (path[0] == '\0') return;
    const long pid = pid_file_owner(path);
    if (pid != 0 && pid != long(getpid()))
        log_msg(LOG_FATAL, "pid file %s names running process %d", path, int(pid));
}

// A pid file left from an earlier run (its process is gone) is
// removed first. True when the file is ours, so the exit removes it.
bool write_pid_file(const config_record* cfg)
{
    const char* path = cfg->pid_file;
    if (path[0] == '\0') return false;
    if (unlink(path) == 0) {
        log_msg(LOG_ERROR, "unexpected pid_file: %s: unlinked", path);
    } else {
        const int err = errno;
        std::string text;
        if (!platform::errno_text(err, &text)) text = "error " + std::to_string(err);
        log_msg(err == ENOENT ? 8 : LOG_ERROR, "unlink_pid_file: %s: %s", path, text.c_str());
    }
    return create_pid_file(path, LOG_ERROR) != 0;
}

}  // namespace

void set_startup_services(const startup_services* table) { services = table ? table : &no_services; }

int daemon_main(int argc, char** argv)
{
    install_new_handler();
    // Installed before the icon thread or any other thread starts, and not
    // changed afterwards.
    install_options(command_line_options(argc, argv));
    mutex_create(&icon_lock);
    {
        // A service's dispatcher thread may already be logging local times.
        guard hold(&vars_lock);
        tzset();
    }
    run_service_command(argc, argv);
    start_icons();

    locks_create_all();
    nodes_lock_init();
    sock_init();
    config_record* cfg = load_configuration(argc, argv);
    log_begin_line(argc, argv);
    prepare_run(argc, argv);
    start_hook_script(cfg);
    make_polls(cfg);

    const options& o = opts();
    if (o.no_run_flag) log_msg(LOG_FATAL, "Exit on option '-n'");
    if (o.inetd_flag) run_single_session(cfg);
    if (o.client_flag && !o.server_flag) run_client_only();

    if (svc().servmgr == nullptr) not_built("server manager");
    if (o.client_flag && svc().clientmgr == nullptr) not_built("client manager");
    refuse_running_pid_file(cfg);
    need_exit_handler();
    pidsmgr = getpid();
    if (o.client_flag) {
        // Marked running before the thread starts: a client manager that ends
        // at once clears the mark, and the id stored below must not bring it back.
        pidcmgr = -1;
        const int id = branch(svc().clientmgr, nullptr, 0);
        if (id < 0) log_msg(LOG_FATAL, "cannot branch out");
        long running = -1;
        pidcmgr.compare_exchange_strong(running, id);
    }
    pidfile_written = write_pid_file(cfg) ? 1 : 0;
    svc().servmgr();
    return 0;
}

int program_entry(int argc, char** argv)
{
    // Made before a service dispatcher runs the daemon on a thread of its
    // own: the dispatcher's thread answers controls and logs from the first
    // moment, and a lock that does not exist yet guards nothing.
    locks_create_all();
    // Only a start without any argument word can come from a service manager.
    if (argc == 1 && svc().run_as_service && !svc().run_as_service()) return -1;
    const int status = daemon_main(argc, argv);
    wait_for_exit_elsewhere();
    return status;
}

}  // namespace mavex::core
