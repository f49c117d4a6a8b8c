// errors (platform): the one place that turns an error number into words.
//
// error_text(err) is the system's text of an errno value ("Unknown error N"
// for a number it does not know), made without shared state, so any thread
// may call it. errno_text(err, &text) stores the system's text for an errno
// value and returns true; false (text untouched) when the system does not
// know it.
// socket_error_text(err) is the log text of a failed socket call: the
// system's own words for errno value err, as every other error is logged
// ("Connection refused", never a Windows code or text).
#pragma once

#include <string>

namespace mavex::platform {

bool errno_text(int err, std::string* text);
std::string error_text(int err);

std::string socket_error_text(int err);

}  // namespace mavex::platform
