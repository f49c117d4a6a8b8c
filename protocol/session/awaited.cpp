// What a timed-out session was waiting for.
#include "protocol/session/awaited.h"

#include <cstdio>

#include "protocol/session/frames.h"

namespace mavex::protocol {

namespace {

// Suffix for a queue whose first entry is already named: n = 3 gives " (and 2 more)", while 0 or 1
// give nothing.
std::string more(size_t n) { return n > 1 ? " (and " + std::to_string(n - 1) + " more)" : std::string(); }

std::string receiving(const transfer_file& f)
{
    char counts[64];
    snprintf(counts, sizeof counts, " (%lld of %lld bytes)", (long long)f.pos, (long long)f.size);
    return "data of " + log_wire(f.netname) + counts;
}

}  // namespace

// The first matching case wins: a blocked write is named before any transfer state, and pending
// M_GET requests before the file being received.
std::string awaited_text(const session_transfer* t, session_phase phase, bool write_blocked)
{
    if (phase == session_phase::login) return "the remote's login";
    if (write_blocked) return "the remote to read our data";
    if (!t->get_requests.empty())
        return "data of " + log_wire(t->get_requests.front().name.c_str()) + " after our M_GET" +
               more(t->get_requests.size());
    // An open in.fp means a file is being received, so its position and announced size show how
    // far it got.
    if (t->in.fp) return receiving(t->in);
    if (!t->sent.empty()) return "M_GOT for " + log_wire(t->sent.front().netname) + more(t->sent.size());
    if (t->awaiting == awaited_answer::m_get) return "M_GET for " + log_wire(t->out.netname);
    if (t->awaiting == awaited_answer::m_got) return "M_GOT for " + log_wire(t->out.netname);
    if (t->batch == batch_step::ours_ended) return "the remote's M_EOB";
    return "a frame from the remote";
}

}  // namespace mavex::protocol
