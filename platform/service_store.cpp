// The service store: records, values and status files. The process side
// (start, controls, dispatcher) is in service_run.cpp.
#include "platform/service_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/owners.h"
#include "platform/service_files.h"

namespace mavex::platform {

namespace {

// Names longer than this many bytes are refused by service_name_ok.
constexpr size_t max_name = 256;
// read_file refuses files larger than this, 1 MiB, with -EFBIG.
constexpr size_t max_file = 1 << 20;

// Lowers only ASCII A–Z; every other byte is unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool same_text_nocase(std::string_view a, std::string_view b)
{
    // Compares ASCII case-insensitively, so "Foo" and "fOO" match; strings of different lengths
    // fail at once.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A value of the config file on one line: '\\', newline and NUL escaped.
std::string escape_value(std::string_view v)
{
    // Keeps every value on one line, so parse_config's split at '\n' holds. '=' needs no escape,
    // since parse_config splits each line at its first '='. For example, a, newline, b becomes
    // a\nb.
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

std::string unescape_value(std::string_view v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        const char c = v[++i];
        out += c == 'n' ? '\n' : c == '0' ? '\0' : c;
    }
    return out;
}

}  // namespace

// ---- shared with service_run.cpp ------------------------------------------

int sys_error(int err) { return (err == EACCES || err == EPERM) ? SVC_ERR_ACCESS_DENIED : -err; }

int make_dirs(const std::string& path)
{
    // Creates every prefix that ends before a '/', then the whole path. For "/a/b" that is mkdir
    // "/a", then "/a/b". pos starts at 1, so the root "/" is never tried. Existing folders are
    // accepted, and an empty path does nothing. New folders get mode 0700.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return sys_error(errno);
    }
    return 0;
}

int write_file(const std::string& path, std::string_view bytes)
{
    // The data goes to path + ".new" and is then renamed over path, so a reader sees either the
    // whole old file or the whole new one. Short writes continue, and EINTR is retried.
    const std::string tmp = path + ".new";
    {
        fd_owner fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (fd.get() < 0) return sys_error(errno);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return sys_error(errno);
            done += size_t(n);
        }
        // A nonzero result from reset fails the call before the rename, so the old file stays in
        // place.
        if (fd.reset() != 0) return sys_error(errno);
    }
    return rename(tmp.c_str(), path.c_str()) == 0 ? 0 : sys_error(errno);
}

int append_file(const std::string& path, std::string_view bytes)
{
    // O_APPEND puts each write at the current end, even with several writers. A short write is
    // reported as -EIO.
    fd_owner fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd.get() < 0) return sys_error(errno);
    // One write per line: lines of several writers never interleave.
    const ssize_t n = write(fd.get(), bytes.data(), bytes.size());
    return n == ssize_t(bytes.size()) ? 0 : sys_error(n < 0 ? errno : EIO);
}

int read_file(const std::string& path, std::string* bytes)
{
    fd_owner fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return sys_error(errno);
    // Cleared only after open succeeds, so a missing file leaves the caller's string as it was.
    // After -EFBIG or a read error, it holds what was read so far. Exactly 1 MiB is still
    // accepted.
    bytes->clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sys_error(errno);
        if (n == 0) return 0;
        if (bytes->size() + size_t(n) > max_file) return sys_error(EFBIG);
        bytes->append(buf, size_t(n));
    }
}

std::string record_dir(std::string_view key)
{
    // The key is lowered, and each byte other than a–z, 0–9, '_' and '-' becomes %XX in upper-case
    // hex. So "My Svc" gives "my%20svc", and keys that differ only in ASCII case share one folder.
    // '.' and '%' are encoded too, so no folder name is "." or "..", and the encoding stays
    // unambiguous.
    if (!service_name_ok(key)) return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string dir = service_store_dir() + "/";
    for (char ch : key) {
        const char c = lower(ch);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            dir += c;
        } else {
            const unsigned char b = static_cast<unsigned char>(c);
            dir += '%';
            dir += hex[b >> 4];
            dir += hex[b & 15];
        }
    }
    return dir;
}

std::string status_line(const svc_status& s)
{
    // Writes the seven fields, space-separated, in the order parse_status reads them, with no
    // newline. Seven numbers of at most 20 digits each fit in the buffer.
    char line[160];
    std::snprintf(line, sizeof line, "%lu %lu %lu %lu %lu %lu %lu", s.type, s.state, s.accepted, s.exit_code,
                  s.specific_exit_code, s.check_point, s.wait_hint);
    return line;
}

bool parse_status(const char* text, svc_status* s)
{
    // True only when all seven numbers are read. Leading spaces are skipped and trailing text is
    // ignored, so svc_control can pass the text after the verdict and a file line may end in a
    // newline.
    return std::sscanf(text, "%lu %lu %lu %lu %lu %lu %lu", &s->type, &s->state, &s->accepted, &s->exit_code,
                       &s->specific_exit_code, &s->check_point, &s->wait_hint) == 7;
}

const char* state_name(unsigned long state)
{
    static const char* const names[] = {"UNKNOWN", "STOPPED",          "START_PENDING", "STOP_PENDING",
                                        "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    // States 0–7 index the table, and any larger value reads as UNKNOWN.
    return state < sizeof names / sizeof names[0] ? names[state] : "UNKNOWN";
}

int write_status(std::string_view key, const svc_status& s)
{
    const std::string dir = record_dir(key);
    if (dir.empty()) return SVC_ERR_INVALID_NAME;
    // The status file is replaced first; if that fails, no history line is added. The history line
    // names the state and its numbers: state 4 gives "RUNNING state=4 …".
    if (int err = write_file(dir + "/status", status_line(s) + "\n")) return err;
    char line[200];
    std::snprintf(line, sizeof line, "%s state=%lu accepted=%lu exit=%lu checkpoint=%lu wait=%lu\n",
                  state_name(s.state), s.state, s.accepted, s.exit_code, s.check_point, s.wait_hint);
    return append_file(dir + "/history", line);
}

// ---- names and texts -------------------------------------------------------

std::string service_store_dir()
{
    // Checked in this order: a non-empty MAVEX_SERVICE_DIR as given, even if relative;
    // XDG_STATE_HOME only when absolute; then HOME, or /tmp when HOME is unset or empty. For
    // example, HOME=/home/u gives /home/u/.local/state/mavex/services.
    if (const char* dir = std::getenv("MAVEX_SERVICE_DIR"); dir && dir[0]) return dir;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return std::string(state) + "/mavex/services";
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] ? home : "/tmp") + "/.local/state/mavex/services";
}

bool service_name_ok(std::string_view name)
{
    // Refuses empty or over-long names, any "..", slashes of either kind, control bytes and DEL.
    // Spaces, single dots and bytes from 0x80 up pass, so "a.b" is accepted but "a..b" is not.
    if (name.empty() || name.size() > max_name) return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

std::string service_error_text(int code)
{
    // Negative codes are negated errno values, as sys_error makes them, and error_text describes
    // them.
    if (code < 0) return error_text(-code);
    switch (code) {
    case 0:
        return "Success";
    case SVC_ERR_ACCESS_DENIED:
        return "Access to the service store is denied";
    case SVC_ERR_INVALID_NAME:
        return "The service name is not valid";
    case SVC_ERR_INVALID_CONTROL:
        return "The service does not know this control";
    case SVC_ERR_ALREADY_RUNNING:
        return "The service is already running";
    case SVC_ERR_NOT_INSTALLED:
        return "The service is not installed";
    case SVC_ERR_CANNOT_ACCEPT:
        return "The service cannot accept this control now";
    case SVC_ERR_NOT_ACTIVE:
        return "The service is not running";
    case SVC_ERR_NOT_FROM_MANAGER:
        return "The process was not started as a service";
    case SVC_ERR_EXISTS:
        return "The service already exists";
    case SVC_ERR_DUPLICATE_NAME:
        return "Another service has this display name";
    case SVC_ERR_BAD_RECORD:
        return "The service record is damaged";
    default:
        return "Service error " + std::to_string(code);
    }
}

// ---- records ---------------------------------------------------------------

int svc_exists(std::string_view key)
{
    const std::string dir = record_dir(key);
    if (dir.empty()) return SVC_ERR_INVALID_NAME;
    struct stat st;
    // A record counts as installed only while its config file exists. ENOTDIR covers a path part
    // that is a file.
    if (stat((dir + "/config").c_str(), &st) == 0) return 0;
    return errno == ENOENT || errno == ENOTDIR ? SVC_ERR_NOT_INSTALLED : sys_error(errno);
}

int svc_create(const svc_config& c)
{
    const std::string dir = record_dir(c.key);
    // The display name must pass the same rules as a key.
    if (dir.empty() || !service_name_ok(c.display)) return SVC_ERR_INVALID_NAME;
    if (int err = make_dirs(service_store_dir())) return err;
    std::string other;
    // A display name already used by a record with another key (ignoring ASCII case) is refused.
    // Re-creating the same key falls through to mkdir, which gives SVC_ERR_EXISTS.
    if (svc_key_for_display(c.display, &other) == 0 && !same_text_nocase(other, c.key))
        return SVC_ERR_DUPLICATE_NAME;
    if (mkdir(dir.c_str(), 0700) != 0) return errno == EEXIST ? SVC_ERR_EXISTS : sys_error(errno);
    char type[32];
    // Written as hex with a 0x prefix; parse_config reads it with base 0, which recognises the
    // prefix. The fixed start, error and account lines are written but never read back by
    // parse_config.
    std::snprintf(type, sizeof type, "0x%lx", c.type);
    const std::string text =
        "key=" + escape_value(c.key) + "\ndisplay=" + escape_value(c.display) +
        "\ndescription=" + escape_value(c.description) + "\nbinary=" + escape_value(c.binary_path) +
        "\ntype=" + type +
        "\nstart=auto\nerror=normal\naccount=LocalSystem\ndependencies=" + escape_value(c.dependencies) +
        "\n";
    if (int err = write_file(dir + "/config", text)) return err;
    svc_status stopped;
    stopped.type = c.type;
    // The new record starts with a status that holds its type, with every other field at its
    // default.
    return write_file(dir + "/status", status_line(stopped) + "\n");
}

namespace {

int parse_config(const std::string& text, svc_config* c)
{
    *c = svc_config{};
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, eq);
        const std::string value = unescape_value(line.substr(eq + 1));
        if (name == "key")
            c->key = value;
        else if (name == "display")
            c->display = value;
        else if (name == "description")
            c->description = value;
        else if (name == "binary")
            c->binary_path = value;
        else if (name == "dependencies")
            c->dependencies = value;
        else if (name == "type")
            c->type = std::strtoul(value.c_str(), nullptr, 0);
    }
    return c->key.empty() ? SVC_ERR_BAD_RECORD : 0;
}

}  // namespace

int svc_read_config(std::string_view key, svc_config* c)
{
    const std::string dir = record_dir(key);
    if (dir.empty()) return SVC_ERR_INVALID_NAME;
    std::string text;
    // A missing config file means the service is not installed.
    if (int err = read_file(dir + "/config", &text)) return err == -ENOENT ? SVC_ERR_NOT_INSTALLED : err;
    return parse_config(text, c);
}

int svc_key_for_display(std::string_view display, std::string* key)
{
    // Scans every record folder in readdir order, skipping names that start with '.' and any
    // config that cannot be read or parsed. The first display name that matches ignoring ASCII
    // case wins. A missing store folder gives SVC_ERR_NOT_INSTALLED, which svc_create takes as no
    // conflict.
    const std::string store = service_store_dir();
    dir_owner dir(opendir(store.c_str()));
    if (dir.get() == nullptr) return errno == ENOENT ? SVC_ERR_NOT_INSTALLED : sys_error(errno);
    while (const dirent* e = readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;
        std::string text;
        svc_config c;
        if (read_file(store + "/" + e->d_name + "/config", &text) != 0 || parse_config(text, &c) != 0)
            continue;
        if (same_text_nocase(c.display, display)) {
            *key = c.key;
            return 0;
        }
    }
    return SVC_ERR_NOT_INSTALLED;
}

int svc_delete(std::string_view key)
{
    if (int err = svc_exists(key)) return err;
    const std::string dir = record_dir(key);
    const std::string params = dir + "/Parameters";
    // Empties Parameters one level deep. Errors here, and from the later unlink and rmdir calls,
    // are ignored.
    if (dir_owner d(opendir(params.c_str())); d.get()) {
        while (const dirent* e = readdir(d.get()))
            if (e->d_name[0] != '.') unlink((params + "/" + e->d_name).c_str());
    }
    rmdir(params.c_str());
    // The config goes first: from then on the service is not installed.
    if (unlink((dir + "/config").c_str()) != 0) return sys_error(errno);
    for (const char* name : {"status", "history", "pid", "control", "status.new"})
        unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
    return 0;
}

// ---- Parameters values -----------------------------------------------------

int svc_value_write(std::string_view key, std::string_view name, std::string_view type,
                    std::string_view bytes)
{
    // Names containing '.' are refused, so no value can be named like another value's ".type"
    // file. Each value is two files: name.type holds the type and a newline, and name holds the
    // raw bytes.
    if (!service_name_ok(name) || name.find('.') != std::string_view::npos) return SVC_ERR_INVALID_NAME;
    if (int err = svc_exists(key)) return err;
    const std::string params = record_dir(key) + "/Parameters";
    if (mkdir(params.c_str(), 0700) != 0 && errno != EEXIST) return sys_error(errno);
    const std::string file = params + "/" + std::string(name);
    if (int err = write_file(file + ".type", std::string(type) + "\n")) return err;
    return write_file(file, bytes);
}

int svc_value_read(std::string_view key, std::string_view name, std::string* type, std::string* bytes)
{
    if (!service_name_ok(name) || name.find('.') != std::string_view::npos) return SVC_ERR_INVALID_NAME;
    if (int err = svc_exists(key)) return err;
    const std::string file = record_dir(key) + "/Parameters/" + std::string(name);
    if (int err = read_file(file + ".type", type)) return err;
    while (!type->empty() && type->back() == '\n') type->pop_back();
    return read_file(file, bytes);
}

// ---- message boxes ---------------------------------------------------------

void message_box(const char* caption, const char* text)
{
    const std::string dir = service_store_dir();
    if (make_dirs(dir) != 0) return;
    // The caption and text go as one line to the messages file in the store folder, and failures
    // are ignored.
    append_file(dir + "/messages", std::string(caption) + ": " + text + "\n");
}

}  // namespace mavex::platform
