// The session's phase: one function changes it and logs each change.
#include <gtest/gtest.h>

#include <string>

#include "protocol/session/stage.h"
#include "tests/support/log_lines.h"

namespace mavex::protocol {
namespace {

// Each real change of phase writes one line at level 8, a repeat of the current phase writes none,
// and once the phase is done a later call leaves it done and logs nothing.
TEST(Phase, EachChangeIsLoggedOnceAndDoneIsFinal)
{
    session_state s;
    test_support::log_lines log;
    EXPECT_EQ(s.phase, session_phase::greeting);
    enter_phase(&s, session_phase::login);
    enter_phase(&s, session_phase::login);  // no change, no line
    enter_phase(&s, session_phase::transfer);
    enter_phase(&s, session_phase::batch_end);
    enter_phase(&s, session_phase::transfer);
    enter_phase(&s, session_phase::done);
    enter_phase(&s, session_phase::drain);  // over is over
    EXPECT_EQ(s.phase, session_phase::done);
    // Five lines for seven calls: the repeated login and the drain after done add none, and
    // batch_end prints as "batch end".
    const std::vector<test_support::log_lines::line> expected = {
        {8, "phase greeting -> login"},     {8, "phase login -> transfer"},
        {8, "phase transfer -> batch end"}, {8, "phase batch end -> transfer"},
        {8, "phase transfer -> done"},
    };
    EXPECT_EQ(log.all(), expected);
}

TEST(Phase, BothEndsCloseTheBatchAndTheNextTransferOpensANewOne)
{
    session_state s;
    enter_phase(&s, session_phase::login);
    eob_taken(&s);  // the remote may end its side before it has logged in
    EXPECT_EQ(s.batch, batch_step::theirs_ended);
    enter_phase(&s, session_phase::transfer);
    EXPECT_EQ(s.batch, batch_step::theirs_ended) << "the login opens no batch";
    // Our queued M_EOB on top of the remote's gives both_ended; entering transfer from login keeps
    // the batch state, but transfer after batch_end opens a new batch.
    eob_queued(&s);
    EXPECT_EQ(s.batch, batch_step::both_ended);
    enter_phase(&s, session_phase::batch_end);
    EXPECT_EQ(s.batch, batch_step::both_ended);
    enter_phase(&s, session_phase::transfer);
    EXPECT_EQ(s.batch, batch_step::open);
}

TEST(Phase, AnAnswerEndsOnlyTheWaitForThatAnswer)
{
    session_state s;
    await_answer(&s, awaited_answer::m_get);
    // An answer of another kind leaves the wait as it is; only the matching M_GET clears it.
    answer_taken(&s, awaited_answer::m_got);
    EXPECT_EQ(s.awaiting, awaited_answer::m_get);
    answer_taken(&s, awaited_answer::m_get);
    EXPECT_EQ(s.awaiting, awaited_answer::none);
}

}  // namespace
}  // namespace mavex::protocol
