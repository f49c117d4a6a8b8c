/*
 * Tests the RAII owners fd_owner, file_owner and dir_owner. A typed suite runs the same cases on
 * each kind through a row type that says how to open, inspect and close its handle. A close is
 * detected from outside by whether the underlying descriptor is still valid. Further tests cover
 * what reset returns when the close itself fails, and write_all through a pipe.
 */
#include "platform/owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

namespace mavex::platform {
namespace {

// fcntl with F_GETFD fails with -1 on a descriptor that is not open, so this detects a close
// without changing the descriptor.
bool descriptor_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// One row per kind of owner: how to open a handle of that kind and which
// descriptor lies under it, so that a close can be seen from outside.
struct fd_row {
    using owner = fd_owner;
    static int open() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
    static int descriptor(int fd) { return fd; }
    static int close(int fd) { return ::close(fd); }
};

struct file_row {
    using owner = file_owner;
    static std::FILE* open() { return std::fopen("/dev/null", "re"); }
    static int descriptor(std::FILE* f) { return ::fileno(f); }
    static int close(std::FILE* f) { return std::fclose(f); }
};

struct dir_row {
    using owner = dir_owner;
    static DIR* open() { return ::opendir("/"); }
    static int descriptor(DIR* d) { return ::dirfd(d); }
    static int close(DIR* d) { return ::closedir(d); }
};

// The fixture is empty: the row type arrives as TypeParam, and each TYPED_TEST runs once per row
// in owner_rows.
template <typename Row>
class OwnerKinds : public ::testing::Test {
};

using owner_rows = ::testing::Types<fd_row, file_row, dir_row>;
TYPED_TEST_SUITE(OwnerKinds, owner_rows);

TYPED_TEST(OwnerKinds, AnEmptyOwnerHoldsNothingAndClosesNothing)
{
    typename TypeParam::owner empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.reset(), 0);
    EXPECT_FALSE(empty);
}

TYPED_TEST(OwnerKinds, TheHandleIsClosedWhenTheOwnerGoesOutOfScope)
{
    int fd = -1;
    {
        typename TypeParam::owner held(TypeParam::open());
        ASSERT_TRUE(held);
        fd = TypeParam::descriptor(held.get());
        EXPECT_TRUE(descriptor_open(fd));
    }
    EXPECT_FALSE(descriptor_open(fd));
}

TYPED_TEST(OwnerKinds, ReleaseHandsTheHandleBackOpen)
{
    typename TypeParam::owner held(TypeParam::open());
    ASSERT_TRUE(held);
    auto h = held.release();
    EXPECT_FALSE(held);
    EXPECT_EQ(held.reset(), 0) << "a released handle is not closed again";
    int fd = TypeParam::descriptor(h);
    EXPECT_TRUE(descriptor_open(fd));
    EXPECT_EQ(TypeParam::close(h), 0);
}

TYPED_TEST(OwnerKinds, ResetClosesTheOldHandleAndHoldsTheNewOne)
{
    typename TypeParam::owner held(TypeParam::open());
    ASSERT_TRUE(held);
    int first = TypeParam::descriptor(held.get());
    // The second handle is opened before the reset while the first is still open, so it cannot
    // reuse the first's number and mask the check that the first was closed.
    auto second = TypeParam::open();
    int second_fd = TypeParam::descriptor(second);
    EXPECT_EQ(held.reset(second), 0);
    EXPECT_FALSE(descriptor_open(first));
    EXPECT_EQ(held.get(), second);
    EXPECT_EQ(held.reset(second), 0) << "holding the same handle again";
    EXPECT_TRUE(descriptor_open(second_fd));
    EXPECT_EQ(held.reset(), 0);
    EXPECT_FALSE(held);
    EXPECT_FALSE(descriptor_open(second_fd));
}

TYPED_TEST(OwnerKinds, MovingPassesTheHandleOnAndLeavesTheSourceEmpty)
{
    typename TypeParam::owner source(TypeParam::open());
    ASSERT_TRUE(source);
    auto h = source.get();
    int fd = TypeParam::descriptor(h);

    typename TypeParam::owner built(std::move(source));
    EXPECT_FALSE(source);
    EXPECT_EQ(built.get(), h);

    // Assigning over a held handle closes that one, not the moved one.
    typename TypeParam::owner target(TypeParam::open());
    int target_fd = TypeParam::descriptor(target.get());
    target = std::move(built);
    EXPECT_FALSE(built);
    EXPECT_EQ(target.get(), h);
    EXPECT_FALSE(descriptor_open(target_fd));
    EXPECT_TRUE(descriptor_open(fd));

    // Going through a reference makes this a self-move assignment, which must keep the handle open
    // rather than close it.
    auto& alias = target;
    target = std::move(alias);
    EXPECT_EQ(target.get(), h) << "a move onto itself keeps the handle";
    EXPECT_TRUE(descriptor_open(fd));
}

TEST(FdOwner, ResetGivesTheResultOfClose)
{
    fd_owner held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::close(held.get()), 0);  // closed behind the owner's back
    errno = 0;
    // reset passes on close's own result of -1, with errno set to EBADF by that close.
    EXPECT_EQ(held.reset(), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(FileOwner, ResetReportsDataTheCloseCouldNotWrite)
{
    // /dev/full can be opened, but writing data to it fails with ENOSPC; the glibc mode flag 'e'
    // sets close-on-exec.
    file_owner held(std::fopen("/dev/full", "we"));
    if (!held) GTEST_SKIP() << "no /dev/full here";
    ASSERT_EQ(std::fputc('x', held.get()), 'x');  // buffered until the close
    errno = 0;
    // The byte is only flushed inside fclose, so the failure surfaces as EOF from reset. The owner
    // is empty afterwards even though the close failed.
    EXPECT_EQ(held.reset(), EOF);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(held);
}

TEST(FdOwner, NegativeNumbersOtherThanTheEmptyValueHoldNothing)
{
    // -2 is not the empty value but is still negative, so the owner must treat it as nothing held
    // and close nothing.
    fd_owner failed(-2);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.reset(), 0);
}

TEST(WriteAll, PassesEveryByteThroughAPipeSmallerThanTheTextAndNamesTheErrorOfAFailedWrite)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    fd_owner reader(ends[0]), writer(ends[1]);
    const std::string text(1 << 20, 'x');  // larger than a pipe holds: the writer waits for the reader
    std::string got;
    // The reader runs on its own thread because write_all blocks once the pipe is full. It stops
    // when read returns 0, which happens only after the write end is closed.
    std::thread drain([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    });
    EXPECT_EQ(write_all(writer.get(), text), 0);
    // The write end must be closed before the join; otherwise the reader never sees end of file
    // and the join waits forever.
    writer.reset();
    drain.join();
    EXPECT_EQ(got, text);
    EXPECT_EQ(write_all(-1, "x"), EBADF);
    // An empty text returns 0 even for an invalid descriptor, so no write is attempted when there
    // is nothing to write.
    EXPECT_EQ(write_all(-1, ""), 0);
}

}  // namespace
}  // namespace mavex::platform
