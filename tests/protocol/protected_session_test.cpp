// Whether a session protects what it receives, as each of its readers sees
// it: the login's log line and inbound, the *P macro of exec rules, the
// SRIF's RemoteStatus, check-pkthdr secure|unsecure, minfree against
// minfree-nonsecure, and the secure/unsecure link class of limit-rate and
// skip rules. A caller the answerer called "non-secure" keeps its own view
// of the password (state SECURE), yet it receives as an unsecure session.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "protocol/handshake/login.h"
#include "protocol/received/events.h"
#include "protocol/received/packet_check.h"
#include "protocol/session/rate_limit.h"
#include "protocol/transfer/receive.h"
#include "spool/partial_pairs.h"
#include "tests/protocol/transfer_fixture.h"

using namespace mavex;
using namespace mavex::protocol;
using mavex::testing::read_file;
namespace fs = std::filesystem;

namespace {

// How the calling session logged in: its out password for the node and
// the answerer's M_OK text.
struct session_kind {
    const char* what;
    const char* out_pwd;
    const char* m_ok;
    bool protects;  // what it receives counts as protected
};

const session_kind kinds[] = {
    {"secure", "pw", "secure", true},
    {"told non-secure", "pw", "non-secure", false},
    {"unsecure", "-", "non-secure", false},
};

std::uint32_t little_free(const char*) { return 10; }

struct ProtectedSession : mavex::testing::TransferFixture {
    core::ftn_node called;

    void SetUp() override
    {
        TransferFixture::SetUp();
        fs::create_directories(at("inbound-nonsecure"));
        std::snprintf(cfg.inbound_nonsecure, sizeof cfg.inbound_nonsecure, "%s",
                      at("inbound-nonsecure").c_str());
        called.addr = addr("2:5020/2@fidonet");
    }

    void TearDown() override
    {
        spool::set_free_space_fn(nullptr);
        TransferFixture::TearDown();
    }

    // A calling session of that kind, logged in by the answerer's M_OK.
    void log_in(const session_kind& k)
    {
        s.state = AUTH_PENDING;
        s.state_ext = SECURE_EXT_NONE;
        s.md = 0;
        s.called_node = &called;
        called.out_pwd = k.out_pwd;
        lines.clear();
        std::string ok = k.m_ok;
        ASSERT_EQ(handle_m_ok(&s, ok.data(), int(ok.size()), &cfg), 1) << k.what;
    }
};

TEST_F(ProtectedSession, OnlyAProtectedSessionIsLoggedAsOneAndUsesTheSecureInbound)
{
    for (const session_kind& k : kinds) {
        SCOPED_TRACE(k.what);
        log_in(k);
        EXPECT_EQ(logged("pwd protected session"), k.protects);
        EXPECT_STREQ(s.inbound, k.protects ? cfg.inbound : cfg.inbound_nonsecure);
    }
}

TEST_F(ProtectedSession, TheExecMacroPSaysWhetherTheFileCameProtected)
{
    for (const session_kind& k : kinds) {
        SCOPED_TRACE(k.what);
        log_in(k);
        s.events.clear();
        ASSERT_EQ(event_command(&s, &s.events, "protected=*P", "", false), 2);
        EXPECT_EQ(s.events.front().text, k.protects ? "protected=1" : "protected=0");
    }
}

TEST_F(ProtectedSession, TheSrifRemoteStatus)
{
    std::string request, response;
    ASSERT_TRUE(srif_paths(&s, &cfg, &request, &response));
    for (const session_kind& k : kinds) {
        SCOPED_TRACE(k.what);
        log_in(k);
        ASSERT_TRUE(write_srif_request(&s, request.c_str(), "/in/files.req", response.c_str()));
        std::string status = k.protects ? "\nRemoteStatus PROTECTED\n" : "\nRemoteStatus UNPROTECTED\n";
        EXPECT_NE(read_file(request).find(status), std::string::npos) << read_file(request);
    }
}

TEST_F(ProtectedSession, CheckPkthdrSecureOrUnsecureChecksTheSessionsItNames)
{
    cfg.pkthdr_badext = "bad";
    for (const session_kind& k : kinds) {
        SCOPED_TRACE(k.what);
        log_in(k);
        // A packet that cannot be read fails every check it meets.
        for (int type : {core::AT_SECURE, core::AT_UNSECURE}) {
            cfg.check_pkthdr = type;
            char final_path[64] = "/in/0badf00d.pkt";
            const bool checked = (type == core::AT_SECURE) == k.protects;
            EXPECT_EQ(
                pkthdr_check(&s, "0badf00d.pkt", at("missing").c_str(), final_path, sizeof final_path, &cfg),
                checked ? 0 : 1)
                << (type == core::AT_SECURE ? "secure" : "unsecure");
        }
    }
}

TEST_F(ProtectedSession, TheFreeSpaceMinimumIsMinfreeOnlyForAProtectedSession)
{
    spool::set_free_space_fn(little_free);
    cfg.minfree = 1000;
    cfg.minfree_nonsecure = -1;
    int n = 0;
    for (const session_kind& k : kinds) {
        SCOPED_TRACE(k.what);
        log_in(k);
        std::snprintf(s.in.netname, sizeof s.in.netname, "f%d.bin", ++n);
        s.in.size = 100;
        s.in.mtime = 1600000000;
        platform::file_owner fp = open_partial_file(&s);
        EXPECT_EQ(bool(fp), !k.protects);
        EXPECT_EQ(logged("no enough free space"), k.protects);
    }
}

TEST_F(ProtectedSession, TheLinkClassOfRateLimitsAndSkipRules)
{
    const std::vector<core::rate_rule> rates = {{"*", core::AT_SECURE, 1000}, {"*", core::AT_UNSECURE, 2000}};
    cfg.skip_rules.push_back({"*.uns", core::AT_UNSECURE, 0, 0});
    transfer_file offered;
    std::snprintf(offered.netname, sizeof offered.netname, "a.uns");
    offered.size = 10;
    for (const session_kind& k : kinds) {
        SCOPED_TRACE(k.what);
        log_in(k);
        EXPECT_EQ(session_link_class(&s) & (core::AT_SECURE | core::AT_UNSECURE),
                  k.protects ? core::AT_SECURE : core::AT_UNSECURE);
        rate_setup(&s, rates, &s.recv_limit, "f.bin");
        EXPECT_EQ(s.recv_limit.limit, k.protects ? 1000u : 2000u);
        EXPECT_EQ(skip_mask_test(&s, offered, &cfg) != nullptr, !k.protects);
    }
}

}  // namespace
