// The session's phase, the transfer's sub-phases, and the stage check of
// every frame the remote sends.
#include "protocol/session/stage.h"

#include "core/log.h"
#include "protocol/session/frames.h"

namespace mavex::protocol {

namespace {

// Each predicate returns true when its frame comes too early or too late for the handshake as it
// now stands.
bool adr_taken(const session_handshake* h) { return h->adr_seen != 0; }
// M_PWD is refused only on the answering side, and only until the remote's M_ADR was taken.
bool answering_before_adr(const session_handshake* h) { return !h->calling() && !h->adr_seen; }
bool calling_before_adr(const session_handshake* h) { return h->calling() && !h->adr_seen; }
bool before_login(const session_handshake* h) { return h->state == AUTH_PENDING; }

// One row per frame that some stage refuses; frames without a row are
// taken at any stage.
struct stage_rule {
    int cmd;
    bool (*out_of_order)(const session_handshake* h);
    const char* reason;  // sent with M_ERR and logged
};

// The first matching row whose predicate refuses the frame ends the check.
const stage_rule stage_rules[] = {
    {M_ADR, adr_taken, "M_ADR received twice"},
    {M_PWD, answering_before_adr, "M_PWD before M_ADR"},
    {M_OK, calling_before_adr, "M_OK before M_ADR"},
    {M_FILE, before_login, "M_FILE before login"},
    {DATA_FRAME, before_login, "data frame before login"},
};

// Indexed by session_phase.
const char* const phase_names[] = {"greeting", "login", "transfer", "batch end", "drain", "done"};

}  // namespace

const char* phase_name(session_phase phase) { return phase_names[int(phase)]; }

void enter_phase(session_state* s, session_phase to)
{
    // done is final, so no phase is entered from it; entering the current phase again logs
    // nothing.
    if (s->phase == to || s->phase == session_phase::done) return;
    core::log_msg(core::LOG_LOOP, "phase %s -> %s", phase_name(s->phase), phase_name(to));
    // Only the move from batch_end back to transfer reopens the batch, clearing both sides' M_EOB
    // marks.
    if (s->phase == session_phase::batch_end && to == session_phase::transfer) s->batch = batch_step::open;
    s->phase = to;
}

void eob_queued(session_transfer* t)
{
    // From theirs_ended, our M_EOB completes the pair (both_ended); from open it gives ours_ended.
    t->batch = t->eob_rcvd() ? batch_step::both_ended : batch_step::ours_ended;
}

void eob_taken(session_transfer* t)
{
    t->batch = t->eob_sent() ? batch_step::both_ended : batch_step::theirs_ended;
}

void await_answer(session_transfer* t, awaited_answer answer) { t->awaiting = answer; }

void answer_taken(session_transfer* t, awaited_answer answer)
{
    // An answer other than the awaited one leaves the wait in place.
    if (t->awaiting == answer) t->awaiting = awaited_answer::none;
}

bool frame_admitted(session_state* s, int cmd)
{
    for (const stage_rule& r : stage_rules)
        if (r.cmd == cmd && r.out_of_order(s)) {
            core::log_msg(core::LOG_ERROR, "frame out of order (%s), session ended", r.reason);
            msg_put(s, M_ERR, r.reason, nullptr);
            return false;
        }
    // This is set only after the rows pass, so the first M_ADR is admitted and a later one meets
    // adr_taken.
    if (cmd == M_ADR) s->adr_seen = 1;
    return true;
}

}  // namespace mavex::protocol
