// console: the console window, its icons and the notification area, as a
// folder of files a test (or a desktop helper) can read and write.
//
// The folder is named by the environment variable MAVEX_UI_DIR; without it
// there is no console window at all (console_present() is false,
// console_create fails). A service process (svc_is_listening) has no
// console until console_create gives it one; any other process has one from
// the start.
// State, each a file of the folder, rewritten whole on every change:
//   "window"  shown | minimized | hidden
//   "title"   the console title
//   "buffer"  "<columns> <rows>" of the screen buffer (80 25 at first)
//   "icons"   "small=<icon>\nbig=<icon>\n" of the console window ("console")
//   "tray"    present while an icon is in the notification area:
//             "id=<n>\ncallback=<n>\nicon=<icon>\ntip=<tip>\n"
//   "console" what the process writes to its console after console_reopen_std
// Events come in as lines appended to "events": "minimize" and "restore"
// (the user acts on the window), "dblclick" and "rclick" (on the icon; they
// arrive as the icon_click values of console_next_click), "key [shift]
// left|right|up|down|other" (console input, console_next_key). The events
// are read when either function asks. Icons are named: a file name, or
// "resource:<n>", or "system:information".
#pragma once

#include <string>

namespace mavex::service {

enum class window_show { shown, minimized, hidden };
enum class console_arrow { none, left, right, up, down };

// A click of the user on the notification-area icon.
enum class icon_click { double_click, right_click };

struct console_key {
    bool shift = false;
    console_arrow arrow = console_arrow::none;
};

bool console_create();
bool console_reopen_std();
bool console_present();
window_show console_window_state();
void console_window_set(window_show show);

void console_set_title(const std::string& title);
// The size the console accepts: 80..9999 columns, 25..9999 rows.
bool console_buffer_size(int* columns, int* rows);
bool console_set_buffer_size(int columns, int rows);

bool console_next_key(console_key* key);
bool console_next_click(icon_click* click);

std::string window_icon(bool big);
void window_set_icon(bool big, const std::string& icon);
bool icon_file_loadable(const std::string& path);

bool tray_icon_add(unsigned id, unsigned callback, const std::string& icon, const std::string& tip);
bool tray_icon_delete(unsigned id);

}  // namespace mavex::service
