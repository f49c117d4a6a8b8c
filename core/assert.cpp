#include "core/assert.h"

#include <cstdlib>

#include "core/log.h"

namespace mavex::core {

void assert_failed(const char* file, int line, const char* what, const char* cond)
{
    log_msg(LOG_FATAL, "assertion failed at %s:%d: %s (%s)", file, line, what, cond);
    std::exit(1);  // log_msg at level 0 does not return; this is never reached
}

}  // namespace mavex::core
