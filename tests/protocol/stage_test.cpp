// The stage check: which frames a peer may send before and after its login.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/nodes.h"
#include "protocol/session/stage.h"

using namespace mavex;
using namespace mavex::protocol;

namespace {

// called serves only as a non-null pointer that marks a session as the calling side.
struct Stage : ::testing::Test {
    session_state s;
    core::ftn_node called;
    std::vector<std::string> lines;

    void SetUp() override
    {
        core::log_capture([this](int, const std::string& text) { lines.push_back(text); });
    }
    void TearDown() override { core::log_capture(nullptr); }

    bool logged(const std::string& text) const
    {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // The reason of the M_ERR queued, "" when none was queued.
    std::string refusal() const
    {
        if (s.msgs.empty()) return "";
        const out_msg& m = s.msgs.back();
        EXPECT_EQ(m.cmd, M_ERR);
        return std::string(m.data.get() + 3, size_t(m.size - 3));
    }
};

// Rows give the side, whether M_ADR was seen, the login state and the frame; a refused frame must
// queue an M_ERR with the reason and log it.
TEST_F(Stage, FramesOutOfTheirStageAreRefusedWithTheirReason)
{
    struct stage_case {
        bool calling;
        bool adr_seen;
        int state;
        int cmd;
        const char* reason;  // nullptr: admitted
    };
    const stage_case cases[] = {
        // Nothing of the peer's yet.
        {false, false, AUTH_PENDING, M_NUL, nullptr},
        {false, false, AUTH_PENDING, M_ADR, nullptr},
        {false, false, AUTH_PENDING, M_PWD, "M_PWD before M_ADR"},
        {false, false, AUTH_PENDING, M_FILE, "M_FILE before login"},
        {false, false, AUTH_PENDING, DATA_FRAME, "data frame before login"},
        {true, false, AUTH_PENDING, M_OK, "M_OK before M_ADR"},
        {true, false, AUTH_PENDING, M_PWD, nullptr},  // the handler ignores it
        // Addresses taken, password not yet judged.
        {false, true, AUTH_PENDING, M_ADR, "M_ADR received twice"},
        {true, true, AUTH_PENDING, M_ADR, "M_ADR received twice"},
        {false, true, AUTH_PENDING, M_PWD, nullptr},
        {true, true, AUTH_PENDING, M_OK, nullptr},
        {false, true, AUTH_PENDING, M_FILE, "M_FILE before login"},
        {true, true, AUTH_PENDING, DATA_FRAME, "data frame before login"},
        // Logged in.
        {false, true, NONSECURE, M_ADR, "M_ADR received twice"},
        {false, true, SECURE, M_FILE, nullptr},
        {true, true, NONSECURE, M_FILE, nullptr},
        {true, true, SECURE, DATA_FRAME, nullptr},
        {false, true, SECURE, M_PWD, nullptr},  // the handler only warns
        {false, true, NONSECURE, M_EOB, nullptr},
    };
    for (const stage_case& c : cases) {
        // The state is reset per row so that adr_seen, set by an admitted M_ADR, does not carry
        // into the next row.
        s = session_state{};
        lines.clear();
        // A non-null called_node is what makes the session the calling one.
        s.called_node = c.calling ? &called : nullptr;
        s.adr_seen = c.adr_seen;
        s.state = c.state;
        std::string what = std::string(c.calling ? "calling" : "answering") + " cmd " +
                           std::to_string(c.cmd) + (c.adr_seen ? " after M_ADR" : "") + " state " +
                           std::to_string(c.state);
        EXPECT_EQ(frame_admitted(&s, c.cmd), c.reason == nullptr) << what;
        EXPECT_EQ(refusal(), c.reason ? c.reason : "") << what;
        if (c.reason) {
            EXPECT_TRUE(logged(std::string("frame out of order (") + c.reason + "), session ended")) << what;
        }
    }
}

// On the fixture's default answering state with no M_ADR yet, admitting M_ADR sets adr_seen to 1,
// and a second M_ADR is then refused.
TEST_F(Stage, TheFirstAdmittedAddressListIsRecordedSoASecondIsRefused)
{
    EXPECT_TRUE(frame_admitted(&s, M_ADR));
    EXPECT_EQ(s.adr_seen, 1);
    EXPECT_FALSE(frame_admitted(&s, M_ADR));
    EXPECT_EQ(refusal(), "M_ADR received twice");
}

}  // namespace
