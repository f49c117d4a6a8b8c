// Deferred events and flag files.
#include "spool/events.h"

#include <cerrno>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/runcmd.h"
#include "platform/errors.h"

namespace mavex::spool {

// The scan is linear over the whole list, so a repeated command or flag of one session is kept
// once, wherever it already sits.
void event_add(deferred_events& list, char type, const std::string& text)
{
    for (const deferred_event& e : list)
        if (e.type == type && e.text == text) return;
    list.push_front({type, text});
}

void touch_flag(const char* path)
{
    // An existing flag makes the exclusive create fail; its times are then set to now instead, and
    // only when both fail is the error logged.
    if (core::create_file_excl(path)) return;
    if (core::touch(path, core::current_time()) != 0)
        core::log_msg(core::LOG_ERROR, "cannot create flag %s: %s", path,
                      platform::error_text(errno).c_str());
}

void event_run_delayed(deferred_events& list)
{
    while (!list.empty()) {
        // Each item leaves the list before it runs, so the loop always ends with the list empty.
        deferred_event e = std::move(list.front());
        list.pop_front();
        if (e.type == 'e') {
            core::log_msg(core::LOG_INFO, "Running %s", e.text.c_str());
            core::run_cmd(e.text.c_str());
        } else {
            core::log_msg(core::LOG_INFO, "Creating %s", e.text.c_str());
            touch_flag(e.text.c_str());
        }
    }
}

}  // namespace mavex::spool
