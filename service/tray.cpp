/*
 * Runs the console's icons and the notification-area icon. load_tray_icon picks the icons once,
 * under icon_lock, and saves the window's old icons so restore_console_icons can put them back at
 * exit. tray_thread polls the console: it handles Shift+arrow keys, turns each icon click into
 * icon_clicked, and hides a minimised console behind a tray icon. tray_state links the two sides:
 * 1 means the icon is shown and the window hidden, and 2 means a click brought the console back,
 * so a later minimise hides it again.
 */
#include "service/tray.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/log.h"
#include "core/sync.h"
#include "core/xalloc.h"
#include "service/console.h"
#include "service/service.h"

namespace mavex::service {

namespace {

constexpr unsigned icon_id = 1111;
constexpr unsigned callback_message = 1111;
// The tip is cut to this many characters: "mavex-zq: " plus a 60-character display name makes 70,
// of which 63 are kept.
constexpr size_t tip_max = 63;
constexpr const char* icon_file = "mavex.ico";

// Set once under icon_lock by the first load; read afterwards.
bool icons_loaded = false;
bool console_seen = false;
std::string saved_small, saved_big;
std::string tray_icon;
int tray_state = 0;

std::string load_tray_icon()
{
    core::guard hold(&core::icon_lock);
    if (icons_loaded) return tray_icon;
    // With no console nothing is marked loaded, so a later call tries again; each such call
    // returns an empty icon name.
    console_seen = console_present();
    if (!console_seen) return {};
    icons_loaded = true;
    saved_small = window_icon(false);
    saved_big = window_icon(true);
    if (icon_file_loadable(icon_file)) {
        tray_icon = icon_file;
        core::log_msg(12, "Icon for systray is loaded from %s", icon_file);
    }
    // Falls back to the program's own icon when mavex.ico is missing or not an icon file.
    if (tray_icon.empty()) tray_icon = "resource:1";
    const std::string window_icon = "resource:2";
    window_set_icon(false, window_icon);
    window_set_icon(true, window_icon);
    return tray_icon;
}

extern "C" void restore_console_icons()
{
    core::guard hold(&core::icon_lock);
    // Only icons actually saved are put back: an empty saved name leaves that size as it is now.
    if (!console_seen) return;
    if (!saved_small.empty()) window_set_icon(false, saved_small);
    if (!saved_big.empty()) window_set_icon(true, saved_big);
}

extern "C" void tray_icon_remove()
{
    tray_icon_delete(icon_id);
    // Registered with atexit, so a program ending while minimised to the tray does not leave its
    // console window hidden.
    console_window_set(window_show::shown);
}

// A click on the icon, double or right, brings the console back.
void icon_clicked()
{
    console_window_set(window_show::shown);
    tray_icon_delete(icon_id);
    tray_state = 2;
}

// Shift with an arrow changes the screen buffer by 10; a size the console
// refuses is simply not set.
void handle_keys()
{
    console_key key;
    while (console_next_key(&key)) {
        // Keys without Shift, or that are no arrow, are read and dropped, so the queue still
        // empties.
        if (!key.shift || key.arrow == console_arrow::none) continue;
        int columns = 0, rows = 0;
        if (!console_buffer_size(&columns, &rows)) continue;
        switch (key.arrow) {
        case console_arrow::right:
            columns += 10;
            break;
        case console_arrow::left:
            columns -= 10;
            break;
        case console_arrow::down:
            rows += 10;
            break;
        case console_arrow::up:
            rows -= 10;
            break;
        case console_arrow::none:
            break;
        }
        console_set_buffer_size(columns, rows);
    }
}

std::string tip_text()
{
    std::string tip = "mavex-zq";
    if (is_service()) tip += std::string(": ") + service_display_name();
    return tip.substr(0, tip_max);
}

void tray_thread(void*)
{
    if (is_service()) {
        if (!console_create()) {
            core::log_msg(core::LOG_PROGRESS, "unable to allocate console");
            return;
        }
        console_reopen_std();
    }
    const bool console = console_present();
    const std::string icon = load_tray_icon();
    if (is_service()) console_set_title(service_display_name());
    const std::string tip = tip_text();
    // Registered only after the icon and tip exist, so the exit handler deletes the same icon id
    // that may have been added.
    std::atexit(tray_icon_remove);

    // The console is looked at once at the start, then after every tenth
    // pause of 50 ms.
    for (int counter = 10;;) {
        handle_keys();
        icon_click click;
        while (console_next_click(&click)) icon_clicked();
        if (counter > 9) {
            // Checking tray_state keeps the icon from being added again on every check while the
            // window stays minimised.
            if (console && tray_state != 1 && console_window_state() == window_show::minimized) {
                tray_state = 1;
                tray_icon_add(icon_id, callback_message, icon, tip);
                console_window_set(window_show::hidden);
            }
            counter = 0;
            // Skips the pause, so the count restarts and the next check comes after ten more 50 ms
            // sleeps.
            continue;
        }
        usleep(50 * 1000);
        ++counter;
    }
}

}  // namespace

void load_console_icons()
{
    std::atexit(restore_console_icons);
    load_tray_icon();
}

void start_tray_thread()
{
    if (core::branch(tray_thread, nullptr, 0) < 0)
        core::log_msg(core::LOG_ERROR, "cannot start the tray thread");
}

}  // namespace mavex::service
