// The console window and notification area kept as files (see the header).
// One lock guards the state and the read position in the events file; the
// state files are rewritten under it, so a reader never sees half a change.
#include "service/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/owners.h"
#include "service/service_store.h"
#include "service/service_store_files.h"

namespace mavex::service {

using platform::fd_owner;

namespace {

// Bounds checked by console_set_buffer_size; a new console starts at the minimum of 80 columns by
// 25 rows.
constexpr int min_columns = 80, min_rows = 25, max_size = 9999;

struct console_state {
    std::mutex lock;
    bool ready = false;  // the files are written
    bool present = false;
    window_show show = window_show::shown;
    std::string title;
    int columns = min_columns, rows = min_rows;
    std::string small_icon = "console", big_icon = "console";
    // Byte offset in the events file up to which read_events has already consumed lines.
    off_t events_read = 0;
    // Held across calls until its newline arrives; read_events caps it at 256 characters.
    std::string partial;  // an event line not yet complete
    std::deque<console_key> keys;
    std::deque<icon_click> clicks;
};

console_state& state()
{
    // Never deleted, so the state stays valid during static destruction at process exit.
    static console_state* s = new console_state;  // used until the process ends
    return *s;
}

std::string console_dir()
{
    // An unset or empty MAVEX_UI_DIR gives "", which every public call treats as no console; the
    // variable is read again on each call.
    const char* dir = std::getenv("MAVEX_UI_DIR");
    return dir && dir[0] ? dir : "";
}

const char* show_text(window_show s)
{
    // Any value other than shown or minimized is written as "hidden".
    return s == window_show::shown ? "shown" : s == window_show::minimized ? "minimized" : "hidden";
}

void put(const char* name, const std::string& text) { write_file(console_dir() + "/" + name, text); }

void write_window(console_state& s) { put("window", std::string(show_text(s.show)) + "\n"); }
void write_buffer(console_state& s)
{
    put("buffer", std::to_string(s.columns) + " " + std::to_string(s.rows) + "\n");
}
void write_icons(console_state& s) { put("icons", "small=" + s.small_icon + "\nbig=" + s.big_icon + "\n"); }

// A new console: its folder and every state file, the title empty.
void write_new_console(console_state& s)
{
    make_dirs(console_dir());
    write_window(s);
    write_buffer(s);
    write_icons(s);
    put("title", "\n");
}

// The console of a process that is not a service exists from the start.
bool have_console(console_state& s)
{
    if (console_dir().empty()) return false;
    // The decision is made once, on the first call with a directory: ready stays set afterwards,
    // so a service process (svc_is_listening true) has no console until console_create sets
    // present.
    if (!s.present && !s.ready) {
        s.ready = true;
        s.present = !svc_is_listening();
        if (s.present) write_new_console(s);
    }
    return s.present;
}

void take_event(console_state& s, const std::string& line)
{
    // Unknown lines are ignored; minimize and restore also rewrite the window file so it matches
    // s.show.
    if (line == "minimize") {
        s.show = window_show::minimized;
        write_window(s);
    } else if (line == "restore") {
        s.show = window_show::shown;
        write_window(s);
    } else if (line == "dblclick") {
        s.clicks.push_back(icon_click::double_click);
    } else if (line == "rclick") {
        s.clicks.push_back(icon_click::right_click);
    } else if (line.rfind("key ", 0) == 0) {
        console_key k;
        std::string rest = line.substr(4);
        if (rest.rfind("shift ", 0) == 0) {
            k.shift = true;
            rest = rest.substr(6);
        }
        // Example: "key shift up" gives shift true and arrow up; an unknown key name is still
        // queued, with console_arrow::none.
        k.arrow = rest == "left"    ? console_arrow::left
                  : rest == "right" ? console_arrow::right
                  : rest == "up"    ? console_arrow::up
                  : rest == "down"  ? console_arrow::down
                                    : console_arrow::none;
        s.keys.push_back(k);
    }
}

// Reads the lines added to the events file since the last call.
void read_events(console_state& s)
{
    // The file is reopened on each call and read with pread from events_read, so no read position
    // is shared between calls; a missing file reads as no events.
    fd_owner fd(open((console_dir() + "/events").c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return;
    char buf[1024];
    for (;;) {
        const ssize_t n = pread(fd.get(), buf, sizeof buf, s.events_read);
        if (n <= 0) return;
        s.events_read += n;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                // Characters past the 256th of a line are dropped; the line is still handled when
                // its newline arrives.
                if (s.partial.size() < 256) s.partial += buf[i];
                continue;
            }
            take_event(s, s.partial);
            s.partial.clear();
        }
    }
}

}  // namespace

bool console_create()
{
    console_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Returns false when there is no directory or when a console already exists, including the one
    // a non-service process gets on its own.
    if (console_dir().empty() || have_console(s)) return false;
    s.present = true;
    write_new_console(s);
    return true;
}

bool console_reopen_std()
{
    const std::string path = console_dir() + "/console";
    if (console_dir().empty()) return false;
    // A new console starts empty; both streams then append, so neither
    // writes over what the other wrote.
    if (fd_owner(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)).get() < 0) return false;
    if (std::freopen(path.c_str(), "a", stdout) == nullptr) return false;
    if (std::freopen(path.c_str(), "a", stderr) == nullptr) return false;
    // Unbuffered streams put each write in the file at once, in the order the two streams wrote.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return true;
}

bool console_present()
{
    console_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return have_console(s);
}

window_show console_window_state()
{
    console_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Pending events are read first, so a minimize or restore made outside is already reflected in
    // the state returned.
    if (have_console(s)) read_events(s);
    return s.show;
}

void console_window_set(window_show show)
{
    console_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!have_console(s)) return;
    s.show = show;
    write_window(s);
}

void console_set_title(const std::string& title)
{
    console_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!have_console(s)) return;
    s.title = title;
    put("title", title + "\n");
}

bool console_buffer_size(int* columns, int* rows)
{
    console_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!have_console(s)) return false;
    *columns = s.columns;
    *rows = s.rows;
    return true;
}

bool console_set_buffer_size(int columns, int rows)
{
    console_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!have_console(s)) return false;
    // Example: 79 by 25 is refused, 80 by 9999 accepted; when refused, neither the state nor the
    // buffer file changes.
    if (columns < min_columns || rows < min_rows || columns > max_size || rows > max_size) return false;
    s.columns = columns;
    s.rows = rows;
    write_buffer(s);
    return true;
}

bool console_next_key(console_key* key)
{
    console_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!have_console(s)) return false;
    // Keys are handed out one per call in the order their lines appear in the events file.
    read_events(s);
    if (s.keys.empty()) return false;
    *key = s.keys.front();
    s.keys.pop_front();
    return true;
}

bool console_next_click(icon_click* click)
{
    console_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!have_console(s)) return false;
    read_events(s);
    if (s.clicks.empty()) return false;
    *click = s.clicks.front();
    s.clicks.pop_front();
    return true;
}

std::string window_icon(bool big)
{
    console_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!have_console(s)) return "";
    return big ? s.big_icon : s.small_icon;
}

void window_set_icon(bool big, const std::string& icon)
{
    console_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!have_console(s)) return;
    (big ? s.big_icon : s.small_icon) = icon;
    write_icons(s);
}

// An icon file starts with the reserved word 0 and the type 1.
bool icon_file_loadable(const std::string& path)
{
    fd_owner fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char head[4];
    // An unopenable file or one shorter than four bytes is refused; the check needs no console.
    if (fd.get() < 0 || read(fd.get(), head, sizeof head) != ssize_t(sizeof head)) return false;
    return head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0;
}

bool tray_icon_add(unsigned id, unsigned callback, const std::string& icon, const std::string& tip)
{
    console_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (console_dir().empty()) return false;
    // A single tray file is kept, so a later add replaces the earlier icon whatever its id; only
    // the directory is required, not a console.
    put("tray", "id=" + std::to_string(id) + "\ncallback=" + std::to_string(callback) + "\nicon=" + icon +
                    "\ntip=" + tip + "\n");
    return true;
}

bool tray_icon_delete(unsigned id)
{
    console_state& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (console_dir().empty()) return false;
    std::string text;
    // The file is removed only when its first line is the id= line for this id, as tray_icon_add
    // writes it; otherwise false, and the file is left as it is.
    if (read_file(console_dir() + "/tray", &text) != 0 ||
        text.rfind("id=" + std::to_string(id) + "\n", 0) != 0)
        return false;
    return unlink((console_dir() + "/tray").c_str()) == 0;
}

}  // namespace mavex::service
