// tray: the console's icon and, with -T, the notification-area icon.
//
// load_console_icons() (without -T) puts the program's icon on the console
// window for as long as the program runs and its old icons back at exit.
// start_tray_thread() (-T) starts the thread that hides the minimised
// console behind an icon in the notification area and brings it back on a
// double or right click on the icon; Shift with an arrow key grows or
// shrinks the console's screen buffer by 10. The tray icon is "mavex.ico"
// of the working folder when it is an icon file, else the program's own
// (resource 1); the window gets resource 2. All of it goes through the
// console layer of service/console.
#pragma once

namespace mavex::service {

void load_console_icons();
void start_tray_thread();

}  // namespace mavex::service
