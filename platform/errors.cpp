#include "platform/errors.h"

#include <cstring>

namespace mavex::platform {

bool errno_text(int err, std::string* text)
{
    // strerror invents "Unknown error N" for numbers it does not know; the
    // name table tells the known ones apart.
    if (strerrorname_np(err) == nullptr) return false;
    char buf[256];
    *text = strerror_r(err, buf, sizeof buf);
    return true;
}

std::string error_text(int err)
{
    char buf[256];
    return strerror_r(err, buf, sizeof buf);  // GNU form: may return a constant text
}

std::string socket_error_text(int err) { return error_text(err); }

}  // namespace mavex::platform
