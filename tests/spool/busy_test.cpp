// Busy flags: exclusive creation, release, refreshing, stale removal and
// the removal of all flags at exit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "core/log.h"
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
    while (dirent* de = ::readdir(d)) n += de->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// A child process that waits until it is killed: a live holder of flags.
class live_child {
public:
    live_child()
    {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            char c = 1;
            (void)!::write(ready[1], &c, 1);
            ::pause();
            ::_exit(0);
        }
        char c;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~live_child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    live_child(const live_child&) = delete;
    live_child& operator=(const live_child&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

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

// Another mailer with deletedirs, between our steps of taking a point's
// flag: it removes the point directory we just made the moment it finds it
// empty (at the first hook call, before our creation), and makes it again
// for a flag of its own (at the second, after our creation failed).
std::string race_dir;
int race_steps = 0;
void other_mailer_step(const char*)
{
    if (++race_steps == 1) {
        ::rmdir(race_dir.c_str());
    } else if (race_steps == 2) {
        ::mkdir(race_dir.c_str(), 0777);
        write_file(race_dir + "/00000008.bsy", "1\n");
    }
}

TEST_F(Busy, AFlagIsTakenWhenAnotherMailerRemovesAndRemakesItsDirectoryMeanwhile)
{
    cfg->deletedirs = 1;
    ftn_addr p = addr("2:5020/1.7");
    race_dir = at("outbound/139c0001.pnt");
    race_steps = 0;
    bsy_set_step_hook(other_mailer_step);
    int taken = bsy_add(&p, BSY_SESSION, cfg.get());
    bsy_set_step_hook(nullptr);
    EXPECT_GE(race_steps, 2) << "the race was not run";
    EXPECT_EQ(taken, 1) << "refused as busy though nobody holds the flag";
    EXPECT_TRUE(exists(at("outbound/139c0001.pnt/00000007.bsy")));
    bsy_remove(&p, BSY_SESSION, cfg.get());
    EXPECT_FALSE(exists(at("outbound/139c0001.pnt/00000007.bsy")));
    EXPECT_TRUE(exists(at("outbound/139c0001.pnt/00000008.bsy"))) << "the other mailer's flag stays";
}

TEST_F(Busy, WithoutDeletedirsEmptyDirectoriesThatWereThereStay)
{
    spool_test::make_dirs(at("outbound/139c0001.pnt"));
    spool_test::make_dirs(at("outbound.003"));
    ftn_addr p = addr("2:5020/1.7"), z = addr("3:633/267");
    ASSERT_EQ(bsy_add(&p, BSY_SESSION, cfg.get()), 1);
    ASSERT_EQ(bsy_add(&z, BSY_SESSION, cfg.get()), 1);
    bsy_remove(&p, BSY_SESSION, cfg.get());
    bsy_remove(&z, BSY_SESSION, cfg.get());
    EXPECT_TRUE(spool_test::is_dir(at("outbound/139c0001.pnt")));
    EXPECT_TRUE(spool_test::is_dir(at("outbound.003")));
}

// An address with no mail has no outbound directory; holding its flag
// makes one, and releasing the flag must take it away again.
TEST_F(Busy, DirectoriesMadeForAFlagGoWithItUnlessMailArrived)
{
    struct row {
        const char* address;
        const char* flag;
        const char* mail;  // a file put beside the flag while it is held, or nullptr
        std::vector<std::string> left;
    };
    const row rows[] = {
        {"3:633/267", "outbound.003/0279010b.bsy", nullptr, {"outbound/"}},
        {"2:5020/1.7", "outbound/139c0001.pnt/00000007.bsy", nullptr, {"outbound/"}},
        {"3:633/267.7", "outbound.003/0279010b.pnt/00000007.bsy", nullptr, {"outbound/"}},
        {"3:633/267",
         "outbound.003/0279010b.bsy",
         "outbound.003/0279010b.out",
         {"outbound.003/", "outbound.003/0279010b.out", "outbound/"}},
        {"3:633/267.7",
         "outbound.003/0279010b.pnt/00000007.bsy",
         "outbound.003/0279010b.flo",
         {"outbound.003/", "outbound.003/0279010b.flo", "outbound/"}},
    };
    for (const row& r : rows) {
        std::filesystem::remove_all(at("outbound.003"));
        std::filesystem::remove_all(at("outbound"));
        spool_test::make_dirs(at("outbound"));
        ftn_addr a = addr(r.address);
        EXPECT_EQ(bsy_test(&a, BSY_SESSION, cfg.get()), 1);
        EXPECT_EQ(spool_test::tree(root), std::vector<std::string>{"outbound/"}) << r.address;
        ASSERT_EQ(bsy_add(&a, BSY_SESSION, cfg.get()), 1);
        ASSERT_TRUE(exists(at(r.flag))) << r.flag;  // where a tosser looks for it
        if (r.mail != nullptr) write_file(at(r.mail), "mail");
        bsy_remove(&a, BSY_SESSION, cfg.get());
        EXPECT_EQ(spool_test::tree(root), r.left) << r.address;
    }
}

TEST_F(Busy, ADirectoryOurFlagsShareGoesWithTheLastOfThem)
{
    ftn_addr a = addr("3:633/267"), b = addr("3:633/268"), p = addr("3:633/267.7");
    ASSERT_EQ(bsy_add(&a, BSY_SESSION, cfg.get()), 1);
    ASSERT_EQ(bsy_add(&b, BSY_SESSION, cfg.get()), 1);
    ASSERT_EQ(bsy_add(&p, BSY_SESSION, cfg.get()), 1);
    ASSERT_EQ(bsy_add(&a, BSY_CALLING, cfg.get()), 1);
    bsy_remove(&a, BSY_SESSION, cfg.get());
    bsy_remove(&p, BSY_SESSION, cfg.get());
    EXPECT_FALSE(exists(at("outbound.003/0279010b.pnt")));
    bsy_remove(&b, BSY_SESSION, cfg.get());
    EXPECT_TRUE(exists(at("outbound.003/0279010b.csy")));
    bsy_remove(&a, BSY_CALLING, cfg.get());
    EXPECT_FALSE(exists(at("outbound.003")));

    ASSERT_EQ(bsy_add(&p, BSY_SESSION, cfg.get()), 1);  // at exit as well
    bsy_remove_all(cfg.get());
    EXPECT_FALSE(exists(at("outbound.003")));
    bsy_lock_init();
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
        write_file(at(bsy), spool_test::dead_holder_text());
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
    // Left behind by a dead mailer, and by an earlier process with our id.
    for (const std::string& text : {spool_test::dead_holder_text(), std::to_string(::getpid()) + "\n"}) {
        write_file(at(bsy), text);
        spool_test::set_mtime(at(bsy), fake_now - 100000);
        EXPECT_FALSE(bsy_flag_in_use(at(bsy).c_str())) << text;
        check_busy_file(&a, at(bsy).c_str(), cfg.get());
        EXPECT_FALSE(exists(at(bsy))) << text;
    }
}

// The holder is known by the pid it wrote: a live process that may have
// written the file. One that started after the file last changed cannot
// be it (an id reused after the holder died, or after a reboot).
TEST_F(Busy, FlagHeldByAnotherLiveProcessIsNotStale)
{
    live_child child;
    ASSERT_GT(child.pid(), 0);
    write_file(at(bsy), std::to_string(child.pid()) + "\n");
    EXPECT_TRUE(bsy_flag_in_use(at(bsy).c_str()));

    spool_test::set_mtime(at(bsy), ::time(nullptr) - 3600);
    EXPECT_FALSE(bsy_flag_in_use(at(bsy).c_str()));

    write_file(at(bsy), std::to_string(child.pid()) + "\n");
    for (const char* other : {"", "abc\n", "12x\n", "1 2\n"}) {  // no pid of ours to judge by
        write_file(at(csy), other);
        EXPECT_FALSE(bsy_flag_in_use(at(csy).c_str())) << other;
    }
    ::kill(child.pid(), SIGKILL);
    siginfo_t info;
    ASSERT_EQ(::waitid(P_PID, id_t(child.pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(bsy_flag_in_use(at(bsy).c_str()));  // ended, not yet reaped
}

// Met where a flag is taken: the call and the address exchange of both
// sides go through bsy_add, and a dead holder must not keep them out.
TEST_F(Busy, TakingAFlagRemovesOneOlderThanKillOldBsyThatNoLiveHolderKeeps)
{
    struct row {
        int kill_old_bsy;
        int64_t age;
        bool live_holder;
        int taken;
    };
    const row rows[] = {
        {600, 601, false, 1},
        {600, 600, false, 0},
        {600, 601, true, 0},
        {0, 100000, false, 0},
    };
    ftn_addr a = addr("2:5020/1");
    live_child holder;
    ASSERT_GT(holder.pid(), 0);
    for (const row& r : rows) {
        cfg->kill_old_bsy = r.kill_old_bsy;
        lines.clear();
        const std::string text =
            r.live_holder ? std::to_string(holder.pid()) + "\n" : spool_test::dead_holder_text();
        write_file(at(bsy), text);
        spool_test::set_mtime(at(bsy), fake_now - r.age);
        EXPECT_EQ(bsy_add(&a, BSY_SESSION, cfg.get()), r.taken) << r.age;
        EXPECT_EQ(read_file(at(bsy)), r.taken ? std::to_string(::getpid()) + "\n" : text);
        EXPECT_EQ(logged_at(2, "found old .bsy file for 2:5020/1@fidonet"), r.taken == 1) << log_text();
        if (r.taken) bsy_remove(&a, BSY_SESSION, cfg.get());
    }
}

// A session naming many addresses holds many flags; none may cost a
// descriptor, or a connection could exhaust them.
TEST_F(Busy, ManyFlagsHoldNoDescriptors)
{
    spool_test::make_dirs(at("outbound"));
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = rlim_t(open_fd_count() + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    int taken = 0;
    std::vector<ftn_addr> addrs;
    for (int i = 1; i <= 300; ++i) addrs.push_back(addr(("2:5020/" + std::to_string(i)).c_str()));
    for (ftn_addr& a : addrs) taken += bsy_add(&a, BSY_SESSION, cfg.get());
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(taken, 300);
    for (ftn_addr& a : addrs) bsy_remove(&a, BSY_SESSION, cfg.get());
    EXPECT_EQ(spool_test::tree(root), std::vector<std::string>{"outbound/"});
}

TEST_F(Busy, RemoveAllReleasesEveryFlagOnceAndKeepsTheLock)
{
    cfg->deletedirs = 1;
    const int fds_before = open_fd_count();
    ftn_addr a = addr("2:5020/1"), p = addr("2:5020/1.7");
    ASSERT_EQ(bsy_add(&a, BSY_SESSION, cfg.get()), 1);
    ASSERT_EQ(bsy_add(&a, BSY_CALLING, cfg.get()), 1);
    ASSERT_EQ(bsy_add(&p, BSY_SESSION, cfg.get()), 1);
    EXPECT_EQ(open_fd_count(), fds_before);
    bsy_remove_all(cfg.get());
    EXPECT_EQ(open_fd_count(), fds_before);
    EXPECT_FALSE(exists(at(bsy)));
    EXPECT_FALSE(exists(at(csy)));
    EXPECT_FALSE(exists(at("outbound/139c0001.pnt")));
    EXPECT_TRUE(logged_at(6, "bsy_remove_all: done"));
    // A session may still end after the exit handler: the lock must live on.
    EXPECT_NE(mavex::core::bsy_lock, nullptr);

    // A second run (the exit handler runs once, but be safe) finds nothing.
    lines.clear();
    bsy_remove_all(cfg.get());
    EXPECT_EQ(open_fd_count(), fds_before);
    EXPECT_FALSE(logged_at(5, "unlinked `" + at(bsy) + "'"));
}

// The -i session in the main thread may end after the exit handler released
// every flag: its release finds nothing, and a flag it tries to take then is
// refused, so none is left behind once the process ends.
TEST_F(Busy, ASessionEndingAfterTheExitReleaseFindsNothingAndTakesNoFlag)
{
    ftn_addr a = addr("2:5020/1"), b = addr("2:5020/2.7");
    ASSERT_EQ(bsy_add(&a, BSY_SESSION, cfg.get()), 1);
    bsy_remove_all(cfg.get());
    lines.clear();
    bsy_remove(&a, BSY_SESSION, cfg.get());
    EXPECT_TRUE(lines.empty()) << log_text();
    EXPECT_EQ(bsy_add(&b, BSY_SESSION, cfg.get()), 0);
    EXPECT_EQ(bsy_add(&a, BSY_CALLING, cfg.get()), 0);
    EXPECT_TRUE(logged_at(5, at(csy) + " not taken: the busy flags were released at exit")) << log_text();
    EXPECT_EQ(spool_test::tree(root), std::vector<std::string>{});  // not even the outbound made for them
    EXPECT_EQ(mavex::core::mutex_lock(&mavex::core::bsy_lock), 0);
    mavex::core::mutex_unlock(&mavex::core::bsy_lock);
}

// A session that waits for the lock to release its flags while the exit
// handler holds it gets the lock once the handler is done. A lock destroyed
// under it never wakes it (or shows under ThreadSanitizer).
TEST_F(Busy, ASessionWaitingForTheLockWhileTheExitReleasesTheFlagsEndsSafely)
{
    ftn_addr a = addr("2:5020/1");
    ASSERT_EQ(bsy_add(&a, BSY_SESSION, cfg.get()), 1);
    std::promise<void> ended;
    std::future<void> session_ended = ended.get_future();
    std::thread session;
    // The last line of the release is logged under the lock.
    mavex::core::log_capture([&](int, const std::string& text) {
        if (text != "bsy_remove_all: done" || session.joinable()) return;
        session = std::thread([&] {
            bsy_remove(&a, BSY_SESSION, cfg.get());
            ended.set_value();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // it now waits for the lock
    });
    bsy_remove_all(cfg.get());
    mavex::core::log_capture(nullptr);
    ASSERT_TRUE(session.joinable());
    if (session_ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        session.detach();  // stuck for good on the destroyed lock
        FAIL() << "the session never got the lock";
    }
    session.join();
    EXPECT_FALSE(exists(at(bsy)));
    EXPECT_NE(mavex::core::bsy_lock, nullptr);
}

}  // namespace

// Sessions start and end at once: each flag has at most one holder at any
// moment, and once all are released no flag and no directory made for one
// is left, also where the flags of several points share a made directory
// and several sessions want the flag of one address.
TEST_F(Busy, FlagsTakenAndReleasedByManyThreadsAtOnceStayExclusiveAndLeaveNothing)
{
    const char* const addresses[] = {"2:5020/1",    "2:5020/2",    "3:633/267",  "3:633/267.1",
                                     "3:633/267.2", "3:633/267.3", "2:5020/1.7", "2:5020/1.8"};
    constexpr int count = sizeof addresses / sizeof addresses[0];
    std::vector<ftn_addr> addrs;
    for (const char* text : addresses) addrs.push_back(addr(text));
    std::atomic<int> holders[count] = {};
    std::atomic<int> shared_holders{0}, taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const int k = (t * 7 + i * 3) % count;
                if (bsy_add(&addrs[k], BSY_SESSION, cfg.get()) != 1) continue;
                ++taken;
                if (holders[k]++ != 0) ++shared_holders;
                std::this_thread::yield();
                --holders[k];
                bsy_remove(&addrs[k], BSY_SESSION, cfg.get());
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(shared_holders.load(), 0);
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(spool_test::tree(root), std::vector<std::string>{});
}
