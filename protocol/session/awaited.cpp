// What a timed-out session was waiting for.
#include "protocol/session/awaited.h"

#include <cstdio>

#include "protocol/session/frames.h"

namespace mavex::protocol {

namespace {

std::string more(size_t n) { return n > 1 ? " (and " + std::to_string(n - 1) + " more)" : std::string(); }

std::string receiving(const transfer_file& f)
{
    char counts[64];
    snprintf(counts, sizeof counts, " (%lld of %lld bytes)", (long long)f.pos, (long long)f.size);
    return "data of " + log_wire(f.netname) + counts;
}

}  // namespace

std::string awaited_text(const session_state* s, bool write_blocked)
{
    if (s->phase == session_phase::login) return "the remote's login";
    if (write_blocked) return "the remote to read our data";
    if (!s->get_requests.empty())
        return "data of " + log_wire(s->get_requests.front().name.c_str()) + " after our M_GET" +
               more(s->get_requests.size());
    if (s->in.fp) return receiving(s->in);
    if (!s->sent.empty()) return "M_GOT for " + log_wire(s->sent.front().netname) + more(s->sent.size());
    if (s->awaiting == awaited_answer::m_get) return "M_GET for " + log_wire(s->out.netname);
    if (s->awaiting == awaited_answer::m_got) return "M_GOT for " + log_wire(s->out.netname);
    if (s->batch == batch_step::ours_ended) return "the remote's M_EOB";
    return "a frame from the remote";
}

}  // namespace mavex::protocol
