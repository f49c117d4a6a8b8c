// The queue a script's first hooks see: an answering session builds the
// queue it will send only when it may send at all, keeps a queue it has,
// and a call's queue is the called node's without a password check.
#include <gtest/gtest.h>

#include <string>

#include "protocol/transfer/early_queue.h"
#include "spool/queue.h"
#include "tests/protocol/transfer_fixture.h"

using namespace mavex;
using mavex::testing::write_file;

namespace {

struct EarlyQueue : mavex::testing::TransferFixture {
    std::string netmail;
    void SetUp() override
    {
        TransferFixture::SetUp();
        netmail = at("outbound/139c0002.out");
        write_file(netmail, std::string(60, 'p'));
    }
    static std::string only_path(const spool::queue& q)
    {
        return q.entries.size() == 1 ? q.entries.front().path : "";
    }
};

TEST_F(EarlyQueue, ASecureAnsweringSessionBuildsTheQueueItWillSend)
{
    spool::queue& q = protocol::answer_queue(&s);
    EXPECT_EQ(&q, &s.queue);
    EXPECT_EQ(only_path(s.queue), netmail);
}

TEST_F(EarlyQueue, ARemoteThatSkippedOurFilesGetsNoQueue)
{
    s.remote_skipped = 1;
    EXPECT_TRUE(protocol::answer_queue(&s).empty());
}

TEST_F(EarlyQueue, SendIfPwdHoldsTheQueueBackFromASessionThatIsNotSecure)
{
    cfg.send_if_pwd = 1;
    s.state = protocol::NONSECURE;
    EXPECT_TRUE(protocol::answer_queue(&s).empty());
    cfg.send_if_pwd = 0;
    EXPECT_EQ(only_path(protocol::answer_queue(&s)), netmail);
}

TEST_F(EarlyQueue, AQueueTheSessionHasIsKeptAsItIs)
{
    std::string other = at("files/other.txt");
    write_file(other, "x");
    core::ftn_addr remote = addr("2:5020/2@fidonet");
    spool::queue_add_entry(s.queue, other.c_str(), &remote, 'f', 0, 0, &cfg);
    EXPECT_EQ(only_path(protocol::answer_queue(&s)), other);
}

TEST_F(EarlyQueue, ACallsQueueIsTheCalledNodesWithoutAPasswordCheck)
{
    cfg.send_if_pwd = 1;
    spool::queue q = protocol::call_queue(addr("2:5020/2@fidonet"), &cfg);
    EXPECT_EQ(only_path(q), netmail);
    EXPECT_TRUE(s.queue.empty());
}

}  // namespace
