// The session's buffer pools, kill list and received-request list.
#include "protocol/session/session_state.h"

#include <algorithm>

#include "core/files.h"
#include "core/log.h"
#include "core/sync.h"
#include "core/text.h"

namespace mavex::protocol {

// Both pools share core::pages_lock, and constinit makes them ready before any dynamic
// initialisation runs.
constinit core::page_pool read_ahead_pages(RBUF_SIZE, &core::pages_lock);
constinit core::page_pool batch_pages(DBUF_SIZE, &core::pages_lock);

int trim_session_pages()
{
    const int read_ahead = read_ahead_pages.trim();
    const int batch = batch_pages.trim();
    // A negative result means that pool holds no idle buffer, so the other pool decides: 200 and
    // -1 give 200, and both -1 give -1. Otherwise the sooner wins, so 200 and 50 give 50.
    if (read_ahead < 0 || batch < 0) return std::max(read_ahead, batch);
    return std::min(read_ahead, batch);
}

void note_failed_call(session_state* s, const char* text, spool::fail_reason reason)
{
    s->failures.push_back(session_failure{text, reason});
}

int killlist_add(std::vector<kill_entry>& list, const char* path, char action)
{
    kill_entry& e = list.emplace_back();
    core::copy_bounded(e.path, path, PATH_SIZE - 1);
    e.action = action;
    // This is the count after adding, so the first entry returns 1.
    return static_cast<int>(list.size());
}

void killlist_process(std::vector<kill_entry>& list, char mode)
{
    core::log_msg(core::LOG_DETAIL, "processing kill list");
    // Entries marked 's' are unlinked only when mode is 's'; entries with any other action are
    // unlinked in every mode.
    for (const kill_entry& e : list)
        if (e.action != 's' || mode == 's') core::unlink_logged(e.path);
}

void killlist_free(std::vector<kill_entry>& list) { list = {}; }

int rcvdlist_add(std::vector<rcvd_entry>& list, const char* path)
{
    rcvd_entry& e = list.emplace_back();
    core::copy_bounded(e.path, path, PATH_SIZE - 1);
    return static_cast<int>(list.size());
}

void rcvdlist_free(std::vector<rcvd_entry>& list) { list = {}; }

}  // namespace mavex::protocol
