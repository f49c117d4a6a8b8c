// The stream of a transfer record belongs to the record: clearing the
// record closes it, and the received file's own close still reports a
// failure before the file could get its name.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/session/session_state.h"
#include "protocol/transfer/data_blocks.h"
#include "tests/protocol/transfer_fixture.h"

using namespace mavex;
using namespace mavex::protocol;

namespace {

bool descriptor_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(TransferRecord, ClearingARecordClosesItsStreamForEveryDirection)
{
    session_state s{};
    for (transfer_file* f : {&s.in, &s.out, &s.flo}) {
        f->fp.reset(std::fopen("/dev/null", "rbe"));
        ASSERT_TRUE(f->fp);
        int fd = fileno(f->fp.get());
        std::strcpy(f->netname, "a.bin");
        transfer_clear(*f);
        EXPECT_FALSE(f->fp);
        EXPECT_EQ(f->netname[0], '\0');
        EXPECT_FALSE(descriptor_open(fd)) << "the cleared record left its stream open";
    }
}

struct ReceivedFileClose : mavex::testing::TransferFixture {};

TEST_F(ReceivedFileClose, AFailedCloseIsLoggedAndTheFileIsNeitherNamedNorConfirmed)
{
    transfer_file& f = s.in;
    f.fp.reset(std::fopen("/dev/full", "we"));
    if (!f.fp) GTEST_SKIP() << "no /dev/full here";
    std::strcpy(f.netname, "lost.bin");
    f.size = f.pos = 1;
    ASSERT_EQ(std::fputc('x', f.fp.get()), 'x');  // left in the buffer for the close to write
    EXPECT_EQ(finish_received_file(&s), READ_DRAIN);
    EXPECT_TRUE(logged("Cannot fclose(lost.bin): " + std::string(std::strerror(ENOSPC)) + "!"));
    EXPECT_FALSE(f.fp);
    EXPECT_TRUE(queued(M_GOT).empty()) << "a file not stored was confirmed";
}

}  // namespace
