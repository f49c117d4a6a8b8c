// The service process: the listener start, service_main and service_run,
// the status reports, the stop control and the at-exit reports. The -t
// commands are in service_cmd.cpp.
#include "service/service.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "core/startup.h"
#include "net/exit_handler.h"
#include "service/service_args.h"
#include "service/service_names.h"
#include "service/service_store.h"

namespace mavex::service {

namespace {

constexpr const char* caption = "mavex-zq";

svc_status status_record;
unsigned long check_point = 1;
std::atomic<int> running_cached{-1};

// The argument copy of the service, kept until the process ends.
std::vector<std::string>* service_words = nullptr;
std::vector<char*>* service_argv = nullptr;

// Logged, and added to the store's messages file: the service has no
// console to show it.
void show_message(const std::string& text)
{
    core::log_msg(core::LOG_ERROR, "%s", text.c_str());
    add_message(caption, text.c_str());
}

// The service thread and the control handler (the listener's thread)
// both report.
std::mutex report_lock;

int report_status(unsigned long state, unsigned long exit_code, unsigned long wait_hint)
{
    std::lock_guard<std::mutex> hold(report_lock);
    core::log_msg(12, "ReportStatusToSCMgr(%lu, %lu, %lu)", state, exit_code, wait_hint);
    status_record.state = state;
    status_record.exit_code = exit_code;
    status_record.wait_hint = wait_hint;
    status_record.accepted = state == SVC_START_PENDING ? 0UL : static_cast<unsigned long>(SVC_ACCEPT_STOP);
    if (state == SVC_RUNNING_STATE || state == SVC_STOPPED)
        status_record.check_point = 0;
    else
        status_record.check_point = check_point++;
    return svc_report(status_record) == 0 ? 1 : 0;
}

// What the logger shows in the service's stead of a console.
void alert_message(const char* text) { add_message(caption, text); }

// The options record a service runs with before its command line is read:
// it says SVC_RUNNING (so -t is ignored) and carries the display name. The
// logger's alerts reach the messages file from then on.
void install_service_options()
{
    core::log_set_alert(alert_message);
    core::options rec = core::opts();
    rec.service_flag = core::SVC_RUNNING;
    rec.service_name = service_name();
    core::install_options(std::move(rec));
}

// A value of the record's Parameters, of the expected type, always
// NUL-terminated in *out (the string's own terminator); its size, or 0
// after a message.
size_t read_parameter(const char* name, const char* type, std::string* out)
{
    std::string got_type;
    const int err = svc_value_read(key_name(), name, &got_type, out);
    if (err == 0 && got_type != type) {
        show_message(std::string("Incompatible type of registry value '") + (name[0] ? name : "Default") +
                     "'");
        return 0;
    }
    if (err != 0) {
        show_message(service_error_text(err));
        return 0;
    }
    return out->size();
}

extern "C" void report_stopped_at_exit()
{
    core::log_msg(core::LOG_BLOCK, "atServiceExitEnds()");
    if (!is_service()) return;
    report_status(SVC_STOPPED, 0, 0);
}

void service_exit_thread()
{
    core::log_msg(core::LOG_BLOCK, "serviceexitproc()");
    net::exitfunc();
}

void answer_control(unsigned long control)
{
    if (control != SVC_CONTROL_STOP) {
        unsigned long now;
        {
            std::lock_guard<std::mutex> hold(report_lock);
            now = status_record.state;
        }
        report_status(now, 0, 0);
        return;
    }
    report_status(SVC_STOP_PENDING, 0, 0);
    core::log_msg(core::LOG_ERROR, "Interrupted by service stop");
    try {
        std::thread(service_exit_thread).detach();
    } catch (...) {
        std::exit(0);
    }
}

void service_run()
{
    // How the messages have always named the record's Parameters.
    const std::string shown_path =
        ("SYSTEM\\CurrentControlSet\\Services\\" + key_name() + "\\Parameters").substr(0, 260);
    std::atexit(report_stopped_at_exit);
    if (svc_exists(key_name()) != 0) return;

    std::string path;
    if (read_parameter("path", text_type, &path) == 0) {
        show_message("Can't read value of \"path\" from registry key HKLM\\" + shown_path);
        return;
    }
    // Stored with its terminator; a failed change of folder is not fatal.
    if (chdir(path.c_str()) != 0) {
    }
    std::string block;
    if (read_parameter("args", bytes_type, &block) == 0) {
        show_message("Can't read value of \"args\" from registry key HKLM\\" + shown_path);
        return;
    }
    service_words = new std::vector<std::string>(split_service_args(block));
    service_argv = new std::vector<char*>;
    for (std::string& w : *service_words) service_argv->push_back(w.data());
    service_argv->push_back(nullptr);

    if (!report_status(SVC_RUNNING_STATE, 0, 0)) return;
    svc_config config;
    set_service_name(svc_read_config(key_name(), &config) == 0 ? config.display : key_name());
    install_service_options();
    core::daemon_main(int(service_words->size()), service_argv->data());
}

void service_main(int argc, char** argv)
{
    if (argc != 0 && argv[0]) set_key_name(argv[0]);
    running_cached = 1;
    install_service_options();
    if (svc_register_handler(key_name(), answer_control) != 0) std::exit(0);
    if (report_status(SVC_START_PENDING, 0, 3000)) service_run();
    std::exit(0);
}

}  // namespace

int is_service()
{
    if (running_cached < 0) {
        // The store marks the processes it starts; nothing else does.
        const char* key = std::getenv("MAVEX_SERVICE_KEY");
        running_cached = key && key[0] ? 1 : 0;
    }
    return running_cached == 1 || core::opts().service_flag == core::SVC_RUNNING;
}

int run_as_service()
{
    if (!is_service()) return 1;
    const int err = svc_listen(service_main);
    if (err == 0) return 0;
    if (err == SVC_ERR_NOT_FROM_MANAGER) return 1;
    std::string text;
    if (err == SVC_ERR_ALREADY_RUNNING)
        text = "Error " + std::to_string(err) + ": Double call of StartServiceCtrlDispatcher()";
    else
        text = "tell_start_ntservice(): " + service_error_text(err);
    core::log_msg(core::LOG_PROGRESS, "%s", text.c_str());
    // The console of a started service is the null device: the reason has
    // to reach the messages file too.
    add_message(caption, text.c_str());
    return 0;
}

void service_exitfunc()
{
    // Registered after the exit handler in the service only, so it runs first.
    if (is_service()) {
        core::log_msg(core::LOG_BLOCK, "atServiceExitBegins()");
        report_status(SVC_STOP_PENDING, 0, 0);
    }
    net::exitfunc();
}

}  // namespace mavex::service
