// Busy flags: exclusive creation, release, refreshing, stale removal and
// the removal of all flags at exit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <csignal>

#include "core/sync.h"
#include "spool/busy.h"
#include "spool/scan.h"
#include "spool_fixture.h"

using namespace mavex::spool;
using mavex::core::ftn_addr;
using spool_test::addr;
using spool_test::exists;
using spool_test::read_file;
using spool_test::write_file;

namespace {

int64_t fake_now = 1800000000;
int64_t fake_clock() { return fake_now; }

int open_fd_count()
{
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* de = ::readdir(d))
        n += de->d_name[0] != '.';
    ::closedir(d);
    return n;
}

class Busy : public spool_test::SpoolTest {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        fake_now = 1800000000;
        bsy_set_clock(fake_clock);
        bsy_lock_init();
    }
    void TearDown() override
    {
        bsy_remove_all(cfg.get());
        bsy_set_clock(nullptr);
        SpoolTest::TearDown();
    }
    const std::string bsy = "outbound/139c0001.bsy";
    const std::string csy = "outbound/139c0001.csy";
};

TEST_F(Busy, FlagIsCreatedWithThePidAndLineFeed)
{
    ftn_addr a = addr("2:5020/1");
    ASSERT_EQ(bsy_add(&a, BSY_SESSION, cfg.get()), 1);
    EXPECT_EQ(read_file(at(bsy)), std::to_string(::getpid()) + "\n");
    EXPECT_TRUE(logged_at(5, "created " + at(bsy))) << log_text();
}

TEST_F(Busy, ExistingFlagRefusesAndIsLeftUntouched)
{
    write_file(at(bsy), "12345\n");
    ftn_addr a = addr("2:5020/1");
    EXPECT_EQ(bsy_add(&a, BSY_SESSION, cfg.get()), 0);
    EXPECT_EQ(read_file(at(bsy)), "12345\n");
    EXPECT_NE(log_text().find("5: Can't create " + at(bsy) + ": File exists"), std::string::npos)
        << log_text();
    bsy_remove(&a, BSY_SESSION, cfg.get());  // not ours: nothing happens
    EXPECT_TRUE(exists(at(bsy)));
}

TEST_F(Busy, TestTellsWhetherAFlagExists)
{
    ftn_addr a = addr("2:5020/1");
    EXPECT_EQ(bsy_test(&a, BSY_SESSION, cfg.get()), 1);
    EXPECT_EQ(bsy_test(&a, BSY_CALLING, cfg.get()), 1);
    ASSERT_EQ(bsy_add(&a, BSY_CALLING, cfg.get()), 1);
    EXPECT_EQ(bsy_test(&a, BSY_SESSION, cfg.get()), 1);
    EXPECT_EQ(bsy_test(&a, BSY_CALLING, cfg.get()), 0);
}

TEST_F(Busy, SessionAndCallFlagsAreIndependent)
{
    ftn_addr a = addr("2:5020/1");
    ASSERT_EQ(bsy_add(&a, BSY_SESSION, cfg.get()), 1);
    ASSERT_EQ(bsy_add(&a, BSY_CALLING, cfg.get()), 1);
    bsy_remove(&a, BSY_CALLING, cfg.get());
    EXPECT_FALSE(exists(at(csy)));
    EXPECT_TRUE(exists(at(bsy)));
    bsy_remove(&a, BSY_SESSION, cfg.get());
    EXPECT_FALSE(exists(at(bsy)));
    ASSERT_EQ(bsy_add(&a, BSY_SESSION, cfg.get()), 1);  // the slot is reused
}

TEST_F(Busy, UnknownDomainHasNoFlags)
{
    ftn_addr a = addr("1:2/3@othernet");
    EXPECT_EQ(bsy_add(&a, BSY_SESSION, cfg.get()), 0);
    EXPECT_EQ(bsy_test(&a, BSY_SESSION, cfg.get()), 0);
    bsy_remove(&a, BSY_SESSION, cfg.get());
    EXPECT_EQ(spool_test::tree(root).size(), 0u);
}

TEST_F(Busy, DeletedirsRemovesEmptiedPointAndZoneDirectories)
{
    cfg->deletedirs = 1;
    ftn_addr p = addr("3:633/267.7");
    ASSERT_EQ(bsy_add(&p, BSY_SESSION, cfg.get()), 1);
    ASSERT_TRUE(exists(at("outbound.003/0279010b.pnt/00000007.bsy")));
    bsy_remove(&p, BSY_SESSION, cfg.get());
    EXPECT_FALSE(exists(at("outbound.003/0279010b.pnt")));
    EXPECT_FALSE(exists(at("outbound.003")));
}

TEST_F(Busy, DeletedirsKeepsDirectoriesThatStillHoldFiles)
{
    cfg->deletedirs = 1;
    ftn_addr p = addr("2:5020/1.7");
    ASSERT_EQ(bsy_add(&p, BSY_SESSION, cfg.get()), 1);
    write_file(at("outbound/139c0001.pnt/00000007.flo"), "");
    bsy_remove(&p, BSY_SESSION, cfg.get());
    EXPECT_TRUE(exists(at("outbound/139c0001.pnt/00000007.flo")));
    EXPECT_TRUE(exists(at("outbound")));
}

TEST_F(Busy, WithoutDeletedirsEmptyDirectoriesStay)
{
    ftn_addr p = addr("2:5020/1.7");
    ASSERT_EQ(bsy_add(&p, BSY_SESSION, cfg.get()), 1);
    bsy_remove(&p, BSY_SESSION, cfg.get());
    EXPECT_TRUE(spool_test::is_dir(at("outbound/139c0001.pnt")));
}

TEST_F(Busy, TouchRefreshesAtMostOnceAMinute)
{
    ftn_addr a = addr("2:5020/1");
    ASSERT_EQ(bsy_add(&a, BSY_SESSION, cfg.get()), 1);
    bsy_touch(cfg.get());
    struct stat st;
    ASSERT_EQ(::stat(at(bsy).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, fake_now);
    EXPECT_TRUE(logged_at(6, "touched " + at(bsy)));

    fake_now += 60;
    bsy_touch(cfg.get());
    ASSERT_EQ(::stat(at(bsy).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, fake_now - 60);

    fake_now += 1;
    bsy_touch(cfg.get());
    ASSERT_EQ(::stat(at(bsy).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, fake_now);
}

TEST_F(Busy, StaleFlagsAreRemovedOnlyPastKillOldBsy)
{
    struct row {
        int kill_old_bsy;
        int64_t age;
        bool removed;
        char busy;
    };
    const row rows[] = {
        {600, 601, true, 0},
        {600, 600, false, 'b'},
        {600, 10, false, 'b'},
        {0, 100000, false, 'b'},
    };
    mavex::core::ftn_node* n = add_node("2:5020/1");
    ftn_addr a = addr("2:5020/1");
    for (const row& r : rows) {
        cfg->kill_old_bsy = r.kill_old_bsy;
        n->busy = 0;
        lines.clear();
        write_file(at(bsy), "1\n");
        spool_test::set_mtime(at(bsy), fake_now - r.age);
        check_busy_file(&a, at(bsy).c_str(), cfg.get());
        EXPECT_EQ(!exists(at(bsy)), r.removed) << r.age;
        EXPECT_EQ(n->busy, r.busy) << r.age;
        EXPECT_EQ(logged_at(2, "found old .bsy file for 2:5020/1@fidonet"), r.removed) << log_text();
    }
}

TEST_F(Busy, CallFlagMarksTheNodeCalledUnlessASessionRuns)
{
    mavex::core::ftn_node* n = add_node("2:5020/1");
    ftn_addr a = addr("2:5020/1");
    write_file(at("outbound/139c0001.CSY"), "1\n");
    check_busy_file(&a, at("outbound/139c0001.CSY").c_str(), cfg.get());
    EXPECT_EQ(n->busy, 'c');
    n->busy = 'b';
    check_busy_file(&a, at("outbound/139c0001.CSY").c_str(), cfg.get());
    EXPECT_EQ(n->busy, 'b');
}

TEST_F(Busy, FlagHeldByThisProcessIsNeverRemovedAsStale)
{
    cfg->kill_old_bsy = 60;
    mavex::core::ftn_node* n = add_node("2:5020/1");
    ftn_addr a = addr("2:5020/1");
    ASSERT_EQ(bsy_add(&a, BSY_SESSION, cfg.get()), 1);
    ASSERT_EQ(bsy_add(&a, BSY_CALLING, cfg.get()), 1);
    spool_test::set_mtime(at(bsy), fake_now - 100000);
    spool_test::set_mtime(at(csy), fake_now - 100000);
    check_busy_file(&a, at(bsy).c_str(), cfg.get());
    check_busy_file(&a, at(csy).c_str(), cfg.get());
    EXPECT_TRUE(exists(at(bsy)));
    EXPECT_TRUE(exists(at(csy)));
    EXPECT_EQ(n->busy, 'b');
    EXPECT_TRUE(bsy_flag_in_use(at(bsy).c_str()));

    bsy_remove(&a, BSY_SESSION, cfg.get());
    write_file(at(bsy), "1\n");  // left behind by a dead mailer
    spool_test::set_mtime(at(bsy), fake_now - 100000);
    EXPECT_FALSE(bsy_flag_in_use(at(bsy).c_str()));
    check_busy_file(&a, at(bsy).c_str(), cfg.get());
    EXPECT_FALSE(exists(at(bsy)));
}

TEST_F(Busy, FlagHeldByAnotherLiveProcessIsNotStale)
{
    write_file(at(bsy), "1\n");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(at(bsy).c_str(), O_RDONLY);
        ::flock(fd, LOCK_SH);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_TRUE(bsy_flag_in_use(at(bsy).c_str()));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(bsy_flag_in_use(at(bsy).c_str()));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(Busy, RemoveAllReleasesEveryFlagOnceAndDestroysTheLock)
{
    cfg->deletedirs = 1;
    const int fds_before = open_fd_count();
    ftn_addr a = addr("2:5020/1"), p = addr("2:5020/1.7");
    ASSERT_EQ(bsy_add(&a, BSY_SESSION, cfg.get()), 1);
    ASSERT_EQ(bsy_add(&a, BSY_CALLING, cfg.get()), 1);
    ASSERT_EQ(bsy_add(&p, BSY_SESSION, cfg.get()), 1);
    EXPECT_EQ(open_fd_count(), fds_before + 3);
    bsy_remove_all(cfg.get());
    EXPECT_EQ(open_fd_count(), fds_before);
    EXPECT_FALSE(exists(at(bsy)));
    EXPECT_FALSE(exists(at(csy)));
    EXPECT_FALSE(exists(at("outbound/139c0001.pnt")));
    EXPECT_TRUE(logged_at(6, "bsy_remove_all: done"));
    EXPECT_EQ(mavex::core::bsy_lock, nullptr);

    // A second run (the exit handler runs once, but be safe) finds nothing.
    lines.clear();
    bsy_remove_all(cfg.get());
    EXPECT_EQ(open_fd_count(), fds_before);
    EXPECT_FALSE(logged_at(5, "unlinked `" + at(bsy) + "'"));
}

}  // namespace
