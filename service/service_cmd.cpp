// The -t commands against the service store: install, uninstall, start,
// stop, restart and status, each ending the process.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/options.h"
#include "service/service.h"
#include "service/service_args.h"
#include "service/service_names.h"
#include "service/service_store.h"

namespace mavex::service {

namespace {

std::string key_text = "mavex-service";
std::string display_text;
unsigned long service_type = 0x10;
int installed_state = 0;
int last_error = 0;

constexpr unsigned long interactive_process = 0x100;
constexpr const char* description = "MaveX: Fidonet TCP/IP mailer uses binkp protocol";

// Console lines of a command process are level -1; errors level 1.
constexpr int say = core::LOG_PROGRESS;
constexpr int err_level = core::LOG_ERROR;

const char* name() { return display_text.c_str(); }
std::string text_of(int err) { return service_error_text(err); }

std::string own_executable()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, size_t(n));
}

// The store cannot be reached at all: that is "no service manager".
int service_installed()
{
    if (installed_state != 0) return installed_state;
    last_error = svc_exists(key_text);
    if (last_error == 0) return installed_state = 2;
    if (last_error == SVC_ERR_NOT_INSTALLED) return installed_state = 1;
    if (last_error == SVC_ERR_ACCESS_DENIED) {
        core::log_msg(is_service() ? err_level : say, "%s access to NT service controls is denied.",
                      is_service() ? "Any" : "R/W");
        return installed_state = -1;
    }
    return 0;
}

// The state the service reports to an interrogation, the recorded one when
// it cannot answer, -2 when nothing can be told. *seen gets the status
// the state came from, *answer the result of the interrogation.
long service_state(svc_status* seen = nullptr, int* answer = nullptr)
{
    svc_status st;
    const int err = svc_control(key_text, SVC_CONTROL_INTERROGATE, &st);
    if (answer) *answer = err;
    if (err != 0 && err != SVC_ERR_INVALID_CONTROL && err != SVC_ERR_CANNOT_ACCEPT &&
        err != SVC_ERR_NOT_ACTIVE) {
        const int query = svc_query(key_text, &st);
        // Gone meanwhile: a service marked for deletion went when it stopped.
        if (query == SVC_ERR_NOT_INSTALLED) return long(SVC_STOPPED);
        if (query != 0) return -2;
    }
    if (seen) *seen = st;
    return long(st.state);
}

// Polls until the target state (see the command texts): 0 when reached.
int service_wait_state(long target)
{
    long state = 0;
    for (int n = 0;;) {
        state = service_state();
        if (state == 0) break;
        if (state == target) {
            if (n >= 3) break;
            std::fputs(".", stdout);
            std::fflush(stdout);
            ++n;
            usleep(100 * 1000);
            continue;
        }
        std::fputs(".", stdout);
        std::fflush(stdout);
        if (n < 3) {
            ++n;
            usleep(100 * 1000);
        } else {
            usleep(300 * 1000);
            if (++n >= 30) break;
        }
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return state == target ? 0 : 1;
}

int service_stop()
{
    const int open_err = svc_exists(key_text);
    if (open_err == SVC_ERR_ACCESS_DENIED) {
        core::log_msg(err_level, "Access to control service \"%s\" is denied!", name());
        return -1;
    }
    if (open_err == SVC_ERR_NOT_INSTALLED) {
        core::log_msg(say, "Service \"%s\" is not installed...", name());
        return -1;
    }
    if (open_err != 0) {
        core::log_msg(err_level, "Error at stopping service \"%s\": %s", name(), text_of(open_err).c_str());
        return -1;
    }
    int answer = 0;
    if (service_state(nullptr, &answer) == long(SVC_STOPPED)) {
        core::log_msg(say, "Service \"%s\" is not running...", name());
        return 0;
    }
    // A process that does not answer is not "not running": nothing is sent.
    if (answer == SVC_ERR_REQUEST_TIMEOUT) {
        core::log_msg(err_level, "Unable to stop service '%s': %s", name(), text_of(answer).c_str());
        return -1;
    }
    svc_status st;
    const int err = svc_control(key_text, SVC_CONTROL_STOP, &st);
    if (err == SVC_ERR_NOT_ACTIVE && st.state == SVC_STOPPED) {
        core::log_msg(say, "Service \"%s\" is not running...", name());
        return 0;
    }
    // A service that refuses the stop is still running: that is a failure.
    if (err != 0) {
        core::log_msg(err_level, "Unable to stop service '%s': %s", name(), text_of(err).c_str());
        return -1;
    }
    if (service_wait_state(long(SVC_STOPPED)) != 0) {
        core::log_msg(err_level, "Unable to service '%s'!", name());
        return -1;
    }
    core::log_msg(say, "Service '%s' stopped successfully.", name());
    return 0;
}

// A service that ended during its start had no console to say why: its
// messages went to the store's messages file.
void explain_failed_start()
{
    svc_status seen;
    if (svc_query(key_text, &seen) != 0 || seen.state != SVC_STOPPED) return;
    const std::string messages = service_store_dir() + "/messages";
    if (seen.exit_code != 0)
        core::log_msg(say, "Service '%s' ended during its start: %s; see %s", name(),
                      text_of(int(seen.exit_code)).c_str(), messages.c_str());
    else
        core::log_msg(say, "Service '%s' ended during its start; see %s", name(), messages.c_str());
}

int service_start()
{
    const int open_err = svc_exists(key_text);
    if (open_err == SVC_ERR_ACCESS_DENIED) {
        core::log_msg(err_level, "Access to starting service \"%s\" is denied...", name());
        return -1;
    }
    if (open_err == SVC_ERR_NOT_INSTALLED) {
        core::log_msg(say, "Service \"%s\" is not installed, can't start service.", name());
        return -1;
    }
    if (open_err != 0) {
        core::log_msg(err_level, "Error at starting service \"%s\": %s", name(), text_of(open_err).c_str());
        return -1;
    }
    int answer = 0;
    const long state = service_state(nullptr, &answer);
    // A process that does not answer holds the service: no second one starts.
    if (answer == SVC_ERR_REQUEST_TIMEOUT) {
        core::log_msg(err_level, "Unable to start service '%s': %s", name(), text_of(answer).c_str());
        return -1;
    }
    if (state == long(SVC_RUNNING_STATE)) {
        core::log_msg(say, "Service \"%s\" already started.", name());
        return 0;
    }
    if (const int err = svc_start(key_text)) {
        core::log_msg(err_level, "Error in StartService()=%s", text_of(err).c_str());
        return -1;
    }
    if (service_wait_state(long(SVC_RUNNING_STATE)) != 0) {
        core::log_msg(say, "Unable to start service '%s'.", name());
        explain_failed_start();
        return -1;
    }
    core::log_msg(say, "Service '%s' started successfully.", name());
    return 0;
}

int service_install(int argc, char** argv)
{
    const std::string exe = own_executable();
    if (exe.empty()) {
        core::log_msg(err_level, "Error in GetModuleFileName()=%s", text_of(-errno).c_str());
        return -1;
    }
    // Refused before anything is created: a command line the block cannot
    // hold word for word would start the service with other options.
    std::string block, why;
    if (!build_service_args(argc, argv, exe, &block, &why)) {
        core::log_msg(err_level, "Can't store the command line of service '%s': %s", name(), why.c_str());
        return -1;
    }
    svc_config config;
    config.key = key_text;
    config.display = display_text;
    config.description = description;
    config.binary_path = "\"" + exe + "\"";
    config.type = service_type;
    config.dependencies = std::string("Tcpip\0Afd\0\0", 11);
    if (const int err = svc_create(config)) {
        core::log_msg(err_level, "Error in CreateService()=%s", text_of(err).c_str());
        return -1;
    }
    if (svc_exists(key_text) != 0) {
        core::log_msg(err_level, "Unable to open registry key %s!",
                      ("SYSTEM\\CurrentControlSet\\Services\\" + key_text).c_str());
        return -1;
    }
    char cwd[261];
    const bool have_cwd = getcwd(cwd, sizeof cwd) != nullptr;
    if (svc_value_write(key_text, "args", bytes_type, block) != 0 || !have_cwd ||
        svc_value_write(key_text, "path", text_type, std::string(cwd, std::strlen(cwd) + 1)) != 0) {
        core::log_msg(err_level, "Unable to store data in registry for service '%s'", name());
        return -1;
    }
    return 0;
}

// 0 when the service is gone; a record only marked for deletion is not.
int service_uninstall()
{
    const int open_err = svc_exists(key_text);
    if (open_err == SVC_ERR_ACCESS_DENIED) {
        core::log_msg(err_level, "Access to uninstalling service \"%s\" is denied!", name());
        return -1;
    }
    if (open_err == SVC_ERR_NOT_INSTALLED) {
        // Gone meanwhile: what was asked for holds.
        core::log_msg(say, "Service \"%s\" is not installed...", name());
        return 0;
    }
    if (open_err != 0) {
        core::log_msg(err_level, "Error at uninstalling service \"%s\": %s", name(),
                      text_of(open_err).c_str());
        return -1;
    }
    service_stop();
    bool marked = false;
    if (const int err = svc_delete(key_text, &marked)) {
        core::log_msg(err_level, "Error in DeleteService()=%s", text_of(err).c_str());
        return -1;
    }
    if (marked) {
        core::log_msg(err_level,
                      "Service '%s' is still running: marked for deletion, it is removed when it stops.",
                      name());
        return -1;
    }
    core::log_msg(say, "Service '%s' uninstalled successfully.", name());
    return 0;
}

const char* state_text(long state, const svc_status& seen)
{
    switch (state) {
    case 1:
        // Told apart from a stop that was asked for.
        return seen.exit_code == SVC_ERR_PROCESS_ABORTED ? "but is stopped (it terminated unexpectedly)"
                                                         : "but is stopped";
    case 2:
        return "and start in progress";
    case 3:
        return "and stop in progress";
    case 4:
        return "and is running";
    case 5:
        return "and continue in progress from pause";
    case 6:
        return "and pause in progress";
    case 7:
        return "and is paused";
    case -2:
        return "but status is unknown (query status error)";
    case -1:
        return "and status is 'no change'";
    default:
        return "but status is unknown";
    }
}

// -t status: a report, a failure only when the state cannot be told or
// the service does not answer.
int service_status(int installed)
{
    if (installed == 1) {
        core::log_msg(say, "Service '%s' is not installed.", name());
        return 0;
    }
    svc_status seen;
    int answer = 0;
    const long state = service_state(&seen, &answer);
    // The recorded state, but the process behind it is stopped or hung.
    if (answer == SVC_ERR_REQUEST_TIMEOUT && state > 0) {
        core::log_msg(err_level, "Service '%s' is installed %s but does not answer.", name(),
                      state_text(state, seen));
        return -1;
    }
    core::log_msg(say, "Service '%s' is installed %s.", name(), state_text(state, seen));
    return state >= long(SVC_STOPPED) && state <= 7 ? 0 : -1;
}

// The key name of a display name: the store's, else one made of it.
std::string service_key_name(const std::string& display)
{
    std::string key;
    if (svc_key_for_display(display, &key) == 0) return key;
    return fallback_key_name(display);
}

}  // namespace

const std::string& key_name() { return key_text; }
void set_key_name(const std::string& key) { key_text = key; }
const std::string& service_name() { return display_text; }
void set_service_name(const std::string& n) { display_text = n; }
const char* service_display_name() { return display_text.c_str(); }

int service_control(int argc, char** argv, char** /*envp*/)
{
    const core::options& o = core::opts();
    if (o.service_flag == core::SVC_NONE) return 0;
    if (is_service()) {
        // The service's names came from the store.
    } else if (!o.service_name.empty()) {
        display_text = o.service_name;
        key_text = service_key_name(display_text);
    } else {
        display_text = key_text;
    }
    if (o.tray_flag) service_type |= interactive_process;
    const int installed = service_installed();
    if (installed == 0)
        core::log_msg(core::LOG_FATAL, "Can't operate witn Windows NT services: %s",
                      text_of(last_error).c_str());
    if (installed == -1 && !is_service())
        core::log_msg(core::LOG_FATAL, "Can't operate witn Windows NT services...");
    if (o.service_flag == core::SVC_RUNNING || is_service()) return 0;

    // Every command that failed ends with status 1, as a fatal line does.
    int result = 0;
    switch (o.service_flag) {
    case core::SVC_INSTALL:
        if (installed == 2) {
            core::log_msg(say, "Service '%s' already installed...", name());
            break;
        }
        if (service_install(argc, argv) != 0) return -1;
        if (service_start() != 0) return -1;
        break;
    case core::SVC_UNINSTALL:
        if (installed == 1)
            core::log_msg(say, "Service '%s' already uninstalled...", name());
        else
            result = service_uninstall();
        break;
    case core::SVC_START:
        result = service_start();
        break;
    case core::SVC_STOP:
        result = service_stop();
        break;
    case core::SVC_RESTART:
        result = service_stop();
        if (result == 0) result = service_start();
        break;
    case core::SVC_STATUS:
        result = service_status(installed);
        break;
    default:
        return 0;
    }
    std::exit(result == 0 ? 0 : 1);
}

}  // namespace mavex::service
