// Runs one calling binkp session for the end-to-end tests, which start this
// program with MAVEX_TEST_SESSION=call, the configuration, the address to
// call and the connection's descriptor (MAVEX_TEST_FD). Without those it is
// skipped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "core/config_record.h"
#include "core/ftnaddr.h"
#include "core/nodes.h"
#include "core/options.h"
#include "core/sync.h"
#include "protocol/session/session.h"
#include "spool/busy.h"

using namespace mavex;

TEST(SessionRunner, RunsOneCallingSessionOnTheGivenDescriptorWhenAsked)
{
    const char* role = getenv("MAVEX_TEST_SESSION");
    if (!role) GTEST_SKIP() << "only run by the end-to-end tests";
    signal(SIGPIPE, SIG_IGN);
    core::options opts;
    if (getenv("MAVEX_TEST_NO_MD5")) opts.no_md5 = 1;
    if (getenv("MAVEX_TEST_NO_CRYPT")) opts.no_crypt = 1;
    core::install_options(std::move(opts));
    core::locks_create_all();
    core::nodes_lock_init();
    spool::bsy_lock_init();
    core::config_record* cfg = core::config_read(getenv("MAVEX_TEST_CONFIG"));
    ASSERT_NE(cfg, nullptr);
    core::config_set_current(cfg);
    core::config_apply_logger(*cfg);
    core::ftn_addr addr;
    ASSERT_EQ(core::ftnaddr_parse(getenv("MAVEX_TEST_CALLED"), &addr, cfg->domains), 1);
    core::ftnaddr_complete(&addr, cfg->addrs, cfg->domains);
    core::ftn_node* node = core::node_get(addr, cfg);
    ASSERT_NE(node, nullptr) << "the called node needs a node line";
    int fd = atoi(getenv("MAVEX_TEST_FD"));
    protocol::session_request req;
    req.in_fd = req.out_fd = fd;
    req.called = node;
    req.config = cfg;
    const protocol::session_result result = protocol::binkp_session(req);
    protocol::record_call_outcome(req, result);
    const bool ok = result.ok;
    spool::bsy_remove_all(cfg);
    // The exit status carries the outcome: 0 for a successful session.
    fflush(nullptr);
    _exit(ok ? 0 : 1);
}
