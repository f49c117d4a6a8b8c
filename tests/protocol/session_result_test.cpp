// The session's result: what its end means for the node it called comes
// back to the caller, and only the caller's record_call_outcome writes the
// node's try file from it; the phases the session passed on its way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/ftnaddr.h"
#include "core/nodes.h"
#include "protocol/session/session.h"
#include "spool/hold_try.h"
#include "tests/support/command_frame.h"
#include "tests/support/fidonet_domain.h"
#include "tests/support/log_lines.h"

namespace mavex::protocol {
namespace {

namespace fs = std::filesystem;
using test_support::command_frame;

class SessionResult : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        char dir[] = "/tmp/mavex-result-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        fs::create_directories(root_ + "/outbound");
        mavex::test_support::add_fidonet_domain(&cfg_, root_);
        core::ftn_addr ours;
        ASSERT_EQ(core::ftnaddr_parse("2:5020/1@fidonet", &ours, cfg_.domains), 1);
        cfg_.addrs.push_back(ours);
        for (char* path : {cfg_.inbound, cfg_.inbound_nonsecure, cfg_.temp_inbound})
            snprintf(path, core::CFG_PATH_SIZE, "%s", root_.c_str());
        cfg_.try_ = 5;
        cfg_.timeout = 1;  // a silent peer is given up after a second
        ASSERT_EQ(core::ftnaddr_parse("2:5020/2@fidonet", &called_.addr, cfg_.domains), 1);
    }
    void TearDown() override
    {
        core::nodes_free(&cfg_);
        fs::remove_all(root_);
    }

    // A calling session whose peer has sent `input` and then, with
    // hang_up, closed its sending side, else gone silent.
    session_result call_peer_sending(const std::string& input, session_request* req, bool hang_up = true)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        EXPECT_EQ(write(fds[1], input.data(), input.size()), ssize_t(input.size()));
        if (hang_up) shutdown(fds[1], SHUT_WR);
        req->in_fd = req->out_fd = fds[0];
        req->called = &called_;
        req->config = &cfg_;
        session_result r = binkp_session(*req);
        close(fds[0]);
        close(fds[1]);
        return r;
    }

    std::string try_path() const { return root_ + "/outbound/139c0002.try"; }

    std::string root_;
    core::config_record cfg_;
    core::ftn_node called_;
};

TEST_F(SessionResult, FailuresComeBackInTheResultAndOnlyTheCallerRecordsThem)
{
    struct failure_case {
        const char* what;
        std::string input;
        const char* text;
        spool::fail_reason reason;
        std::vector<std::string> phases;  // the phase changes logged, in order
        bool hang_up = true;
    };
    const std::vector<std::string> orderly = {"greeting -> login", "login -> drain", "drain -> done"};
    const failure_case cases[] = {
        {"M_ERR", command_frame(M_ERR, "go away"), "go away", spool::BAD_MERR, orderly},
        {"M_BSY", command_frame(M_BSY, "too busy"), "too busy", spool::BAD_MBSY, orderly},
        // A close by the remote ends the session without the drain.
        {"close",
         "",
         "connection closed by foreign host",
         spool::BAD_IO,
         {"greeting -> login", "login -> done"}},
        // A peer silent for the whole timeout of its login is told so
        // (M_ERR "Login timeout") on the way out, through the drain.
        {"silence", "", "Timeout!", spool::BAD_IO, orderly, false},
    };
    for (const failure_case& c : cases) {
        fs::remove(try_path());
        session_request req;
        test_support::log_lines log;
        const session_result r = call_peer_sending(c.input, &req, c.hang_up);
        std::vector<std::string> phases;
        for (const auto& l : log.all())
            if (l.first == 8 && l.second.rfind("phase ", 0) == 0) phases.push_back(l.second.substr(6));
        EXPECT_EQ(phases, c.phases) << c.what;
        EXPECT_FALSE(r.ok) << c.what;
        ASSERT_EQ(r.failures.size(), 1u) << c.what;
        ASSERT_NE(r.end_reason(), nullptr) << c.what;
        EXPECT_EQ(r.end_reason()->text, c.text) << c.what;
        EXPECT_EQ(r.end_reason()->reason, c.reason) << c.what;
        EXPECT_EQ(r.files_sent + r.files_rcvd, 0) << c.what;
        EXPECT_EQ(r.restore_flavour, 0) << c.what;
        EXPECT_EQ(r.hold_until, 0) << c.what;
        EXPECT_FALSE(fs::exists(try_path())) << c.what << ": the session wrote the try file itself";

        record_call_outcome(req, r);
        uint16_t good = 9, failed = 9;
        spool::read_try_file(&called_.addr, &good, &failed, &cfg_);
        EXPECT_EQ(good, 0) << c.what;
        EXPECT_EQ(failed, 1) << c.what;
    }
}

TEST_F(SessionResult, AnAnsweringSessionLeavesNoRecordOfANode)
{
    session_request req;
    session_result r = call_peer_sending(command_frame(M_ERR, "go away"), &req);
    ASSERT_EQ(r.failures.size(), 1u);
    req.called = nullptr;
    record_call_outcome(req, r);
    EXPECT_TRUE(fs::is_empty(root_ + "/outbound"));
}

}  // namespace
}  // namespace mavex::protocol
