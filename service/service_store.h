// service_store: the service manager of this system, kept in a
// folder on disk: one record per service, its settings, its "Parameters"
// values, its status, and the control socket of the running service.
//
// The folder is named by the environment variable MAVEX_SERVICE_DIR, else
// $XDG_STATE_HOME/mavex/services, else ~/.local/state/mavex/services; with
// none of them ($HOME unset) there is no store (SVC_ERR_NO_STORE), never a
// shared folder. The store folder and every record must belong to the
// caller and be writable by nobody else, and the folders above the store
// must belong to root or the caller and be writable by nobody else (a
// sticky folder such as /tmp excepted); so must every file and folder in a
// record (svc_exists and svc_start check them all, every read checks its
// file); anything else is refused (SVC_ERR_UNSAFE_STORE), and no file of
// the store is opened through a link. A service's record is the sub-folder
// named by its key name in lower case with every byte outside [a-z0-9_-]
// written as %XX, so names compare without case and no name can lead out of
// the folder (a name too long for one folder name keeps its first part and
// a hash of the whole); key names with '/', '\', "..", control characters
// or more than 256 bytes are refused first. A display name may hold any
// byte but control characters (service_display_ok). In a record: "config"
// (settings, one "name=value" per line), the folder "Parameters" (each
// value one file holding its bytes as written, and "<value>.type" naming
// its type), "status" (the current status), "history" (one line per status
// report), "pid" (the running process), "control" (its unix socket, reached
// through the record's descriptor, so the length of the store's path does
// not matter) and "delete" (the service is marked for deletion).
// A "control" socket of the caller's own that others could write (an
// earlier build bound it under the user's umask) is the one file not
// refused for that: svc_exists, svc_start and svc_control make it the
// owner's alone, with a log line, and use it.
//
// Every function returns 0 or an error code: one of svc_error below, or a
// system errno negated (service_error_text gives the text of either).
// svc_start runs the stored program detached (own session, standard handles
// on the null device, no argument words) with MAVEX_SERVICE_KEY naming the
// key: svc_listen in that process finds it, answers the controls that
// svc_control sends over the record's control socket and runs the
// service's main function in a thread of its own. svc_report records the running service's status.
// A service whose process is gone (or a zombie) without its last report
// is recorded as stopped with exit code SVC_ERR_PROCESS_ABORTED, with its
// history line, by the next svc_query. svc_delete removes a stopped
// service's record at once; a running one's is marked for deletion and
// removed when the service stops (*marked tells which).
#pragma once

#include <string>
#include <string_view>

namespace mavex::service {

enum svc_error : int {
    SVC_ERR_ACCESS_DENIED = 5,
    SVC_ERR_INVALID_NAME = 123,
    SVC_ERR_INVALID_CONTROL = 1052,
    SVC_ERR_ALREADY_RUNNING = 1056,
    SVC_ERR_NOT_INSTALLED = 1060,
    SVC_ERR_CANNOT_ACCEPT = 1061,
    SVC_ERR_NOT_ACTIVE = 1062,
    SVC_ERR_NOT_FROM_MANAGER = 1063,
    SVC_ERR_EXISTS = 1073,
    SVC_ERR_DUPLICATE_NAME = 1078,
    SVC_ERR_BAD_RECORD = 1015,
    SVC_ERR_NO_STORE = 203,
    SVC_ERR_REQUEST_TIMEOUT = 1053,
    SVC_ERR_PROCESS_ABORTED = 1067,
    SVC_ERR_MARKED_FOR_DELETE = 1072,
    SVC_ERR_UNSAFE_STORE = 1307,
};

// States, controls and accepted controls as the service layer numbers them.
enum : unsigned long {
    SVC_STOPPED = 1,
    SVC_START_PENDING = 2,
    SVC_STOP_PENDING = 3,
    SVC_RUNNING_STATE = 4,
};
enum : unsigned long { SVC_CONTROL_STOP = 1, SVC_CONTROL_INTERROGATE = 4 };
enum : unsigned long { SVC_ACCEPT_STOP = 1 };

struct svc_status {
    unsigned long type = 0x10;
    unsigned long state = SVC_STOPPED;
    unsigned long accepted = 0;
    unsigned long exit_code = 0;
    unsigned long specific_exit_code = 0;
    unsigned long check_point = 0;
    unsigned long wait_hint = 0;
};

struct svc_config {
    std::string key;      // key name
    std::string display;  // display name
    std::string description;
    std::string binary_path;  // as given: the executable in double quotes
    unsigned long type = 0x10;
    std::string dependencies;  // names, each closed by NUL, closed by one more NUL
};

std::string service_store_dir();
bool service_name_ok(std::string_view name);
bool service_display_ok(std::string_view name);
std::string service_error_text(int code);

int svc_create(const svc_config& config);
int svc_exists(std::string_view key);
int svc_delete(std::string_view key, bool* marked = nullptr);
int svc_read_config(std::string_view key, svc_config* config);
// The key of the service whose display name is `display` (without case).
int svc_key_for_display(std::string_view display, std::string* key);

int svc_value_write(std::string_view key, std::string_view name, std::string_view type,
                    std::string_view bytes);
int svc_value_read(std::string_view key, std::string_view name, std::string* type, std::string* bytes);

int svc_query(std::string_view key, svc_status* status);
int svc_start(std::string_view key);
// Sends a control to the running service; *status is its answer (or the
// recorded status when it does not run: SVC_ERR_NOT_ACTIVE, or does not
// answer in time: SVC_ERR_REQUEST_TIMEOUT).
int svc_control(std::string_view key, unsigned long control, svc_status* status);

// In the service process.
using svc_main_fn = void (*)(int argc, char** argv);
using svc_handler_fn = void (*)(unsigned long control);
int svc_listen(svc_main_fn service_main);
// True once svc_listen runs: the process is the service. The marker is
// taken out of the environment then, so that programs the service starts
// are not taken for it.
bool svc_is_listening();
int svc_register_handler(std::string_view key, svc_handler_fn handler);
int svc_report(const svc_status& status);

// What a process without console has to tell the user: a line
// "<caption>: <text>" appended to "messages" in the store folder; never
// waits for anybody.
void add_message(const char* caption, const char* text);

}  // namespace mavex::service
