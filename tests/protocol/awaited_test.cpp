// What a timed-out session names as awaited, read from its state, and the
// login's own deadline beside the idle timeout.
#include "protocol/session/awaited.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/text.h"
#include "platform/owners.h"
#include "protocol/session/session_loop.h"

namespace mavex::protocol {
namespace {

// Builds a transfer_file with only its netname set; copy_bounded keeps the copy within the netname
// array.
transfer_file named(const char* netname)
{
    transfer_file f;
    core::copy_bounded(f.netname, netname, sizeof f.netname);
    return f;
}

// set_up changes a fresh session_state that is already in the transfer phase; write_blocked goes
// to awaited_text as its third argument, and text is the expected result.
struct awaited_case {
    const char* name;
    std::function<void(session_state*)> set_up;
    bool write_blocked;
    const char* text;
};

TEST(Awaited, EachStateNamesWhatTheRemoteOwed)
{
    const awaited_case cases[] = {
        {"login", [](session_state* s) { s->phase = session_phase::login; }, true, "the remote's login"},
        {"output blocked", [](session_state* s) { s->out = named("big.bin"); }, true,
         "the remote to read our data"},
        {"receiving",
         [](session_state* s) {
             s->in = named("part.bin");
             // An open stream makes the incoming file count as being received; pos 1000 and size
             // 3000 appear in the text as "1000 of 3000 bytes".
             s->in.fp.reset(tmpfile());
             s->in.size = 3000;
             s->in.pos = 1000;
         },
         false, "data of part.bin (1000 of 3000 bytes)"},
        {"after our M_GET",
         [](session_state* s) {
             s->get_requests.push_back({"res.bin", 10, 1});
             // One outstanding request; get_requests alone does not make the text name it.
             s->pending_gets = 1;
         },
         false, "data of res.bin after our M_GET"},
        {"one M_GOT", [](session_state* s) { s->sent.push_back(named("a.pkt")); }, false, "M_GOT for a.pkt"},
        {"several M_GOT",
         [](session_state* s) {
             // Three files wait for M_GOT: the text names the first and counts the rest, 3 − 1 =
             // "2 more".
             for (const char* n : {"a.pkt", "b.pkt", "c.pkt"}) s->sent.push_back(named(n));
         },
         false, "M_GOT for a.pkt (and 2 more)"},
        {"NR offer",
         [](session_state* s) {
             s->out = named("nr.bin");
             s->awaiting = awaited_answer::m_get;
         },
         false, "M_GET for nr.bin"},
        {"ND status",
         [](session_state* s) {
             s->out = named("nd.bin");
             s->awaiting = awaited_answer::m_got;
         },
         false, "M_GOT for nd.bin"},
        {"our M_EOB out", [](session_state* s) { s->batch = batch_step::ours_ended; }, false,
         "the remote's M_EOB"},
        {"both M_EOB", [](session_state* s) { s->batch = batch_step::both_ended; }, false,
         "a frame from the remote"},
        {"nothing", [](session_state*) {}, false, "a frame from the remote"},
        {"wire name escaped", [](session_state* s) { s->sent.push_back(named("a\nb")); }, false,
         "M_GOT for a\\x0ab"},
    };
    for (const awaited_case& c : cases) {
        // A new state for each case, so nothing set up for an earlier case leaks into this one;
        // the login case overwrites the phase set here.
        session_state s;
        s.phase = session_phase::transfer;
        c.set_up(&s);
        EXPECT_EQ(awaited_text(&s, s.phase, c.write_blocked), c.text) << c.name;
    }
}

TEST(Awaited, TheLoginHasAMinuteOrTheTimeoutWhenShorter)
{
    const struct {
        long timeout, limit;
    } cases[] = {{300, 60}, {61, 60}, {60, 60}, {59, 59}, {30, 30}, {2, 2}};
    // The limit is the smaller of the timeout and 60: 300 gives 60, 61 gives 60, 59 gives 59.
    for (const auto& c : cases) EXPECT_EQ(login_limit_seconds(c.timeout), c.limit) << c.timeout;
}

}  // namespace
}  // namespace mavex::protocol
