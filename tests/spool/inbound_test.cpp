// Partial files of received files and their final names.
#include "spool/inbound.h"

#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/text.h"
#include "platform/owners.h"
#include "spool/partial_index.h"
#include "spool/partial_pairs.h"
#include "spool_fixture.h"
#include "tests/spool/inbound_fixture.h"

using namespace spool_test;
using mavex::platform::fd_owner;
using mavex::platform::file_owner;
using mavex::spool::clean_partials;
using mavex::spool::drop_partial;
using mavex::spool::find_tmp_name;
using mavex::spool::have_file_already;
using mavex::spool::inbound_session;
using mavex::spool::incoming_file;
using mavex::spool::name_cursor;
using mavex::spool::name_cursor_for;
using mavex::spool::next_free_name;
using mavex::spool::open_partial;
using mavex::spool::rename_received;

namespace fs = std::filesystem;

namespace {

std::uint32_t fake_free_kib = 0;
std::uint32_t fake_temp_free_kib = 0;
std::string fake_temp_dir;

std::uint32_t fake_free(const char* path)
{
    return !fake_temp_dir.empty() && fake_temp_dir == path ? fake_temp_free_kib : fake_free_kib;
}

std::uint32_t fixed_stem() { return 0xabcdef01u; }

std::int64_t mtime_of(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? std::int64_t(st.st_mtime) : -1;
}

class InboundTest : public SpoolTest {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        inbound = at("in");
        make_dirs(inbound);
        remote = {addr("2:5020/1"), addr("2:5020/2")};
        cfg->kill_old_partial_files = 0;
        cfg->minfree = cfg->minfree_nonsecure = -1;
        mavex::spool::set_free_space_fn(nullptr);
        mavex::spool::set_stem_source(nullptr);
    }
    void TearDown() override
    {
        mavex::spool::set_free_space_fn(nullptr);
        mavex::spool::set_stem_source(nullptr);
        fake_temp_dir.clear();
        SpoolTest::TearDown();
    }

    void use_temp_inbound()
    {
        temp = at("tmp");
        make_dirs(temp);
        std::snprintf(cfg->temp_inbound, sizeof cfg->temp_inbound, "%s", temp.c_str());
    }
    const std::string& partial_dir() const { return temp.empty() ? inbound : temp; }

    inbound_session session(int nfa = 2)
    {
        inbound_session s;
        s.fa = remote.data();
        s.nallfa = int(remote.size());
        s.nfa = nfa;
        s.secure = 1;
        s.inbound = inbound.c_str();
        s.freq_count = &freq_count;
        s.files_rcvd = &files_rcvd;
        s.bytes_rcvd = &bytes_rcvd;
        return s;
    }

    // Receives data into the partial of f (appending), leaving it closed.
    void write_partial(const incoming_file& f, const std::string& data, const inbound_session& s)
    {
        ASSERT_TRUE(partial_written(f, data, s, cfg.get())) << log_text();
    }

    // A whole reception: partial, data, move; the move's result.
    int receive(const char* netname, const std::string& data, std::int64_t mtime = 1700000000)
    {
        inbound_session s = session();
        incoming_file f = offer(netname, data.size(), mtime);
        write_partial(f, data, s);
        return move_received(f, s, cfg.get());
    }

    // open_partial bounded in time: a call still waiting after a few
    // seconds (an open of a FIFO waits for the other end) is let go by
    // opening the FIFO at path both ways (*reader keeps it open while the
    // call writes to it), and *waited tells.
    file_owner open_partial_bounded(const incoming_file& f, const inbound_session& s, const std::string& path,
                                    bool* waited, fd_owner* reader)
    {
        std::packaged_task<file_owner()> call([&] { return open_partial(f, s, cfg.get()); });
        std::future<file_owner> done = call.get_future();
        std::thread t(std::move(call));
        *waited = done.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
        if (*waited) {
            reader->reset(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            // A reader let in waits on for data, until this end is closed.
            if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) reader->reset();
        }
        t.join();
        return done.get();
    }

    std::string dt_path(const incoming_file& f, const inbound_session& s)
    {
        char buf[mavex::spool::INBOUND_PATH_SIZE];
        return find_tmp_name(buf, sizeof buf, &f, mavex::spool::TMP_FIND, s, cfg.get()) == 1 ? buf : "";
    }

    std::string inbound, temp;
    std::vector<ftn_addr> remote;
    int freq_count = 0;
    int files_rcvd = 0;
    int64_t bytes_rcvd = 0;
};

// ---------------------------------------------------------------- partials

TEST_F(InboundTest, NewOfferMakesPairWithDescriptionLineAndEmptyDataFile)
{
    use_temp_inbound();
    inbound_session s = session();
    incoming_file f = offer("file\\x20one.zip", 5000, 1234567);
    file_owner fp = open_partial(f, s, cfg.get());
    ASSERT_TRUE(fp);
    fp.reset();
    auto names = names_in(temp);
    ASSERT_EQ(names.size(), 2u);
    std::string stem = names[0].substr(0, 8);
    EXPECT_EQ(names[0], stem + ".dt");
    EXPECT_EQ(names[1], stem + ".hr");
    // The description's line, and the data file made with it.
    struct stat data;
    ASSERT_EQ(::stat((temp + "/" + stem + ".dt").c_str(), &data), 0);
    EXPECT_EQ(read_file(temp + "/" + stem + ".hr"), "file\\x20one.zip 5000 1234567 2:5020/1@fidonet\ndata " +
                                                        std::to_string(data.st_dev) + " " +
                                                        std::to_string(data.st_ino) + "\n");
    EXPECT_EQ(read_file(temp + "/" + stem + ".dt"), "");
    EXPECT_EQ(dt_path(f, s), temp + "/" + stem + ".dt");
    EXPECT_TRUE(names_in(inbound).empty()) << "nothing under a final name while receiving";
}

TEST_F(InboundTest, ResumedOfferAppendsToThePartialFromItsPresentSize)
{
    inbound_session s = session();
    write_partial(offer("big.zip", 1000), std::string(300, 'a'), s);
    file_owner fp = open_partial(offer("BIG.ZIP", 1000, 1700000001), s, cfg.get());
    ASSERT_TRUE(fp);
    EXPECT_EQ(std::ftell(fp.get()), 300);
    std::fputs("bbb", fp.get());
    fp.reset();
    EXPECT_EQ(names_in(inbound).size(), 2u) << "no second pair";
    EXPECT_EQ(read_file(dt_path(offer("big.zip", 1000), s)), std::string(300, 'a') + "bbb");
}

TEST_F(InboundTest, PartialTimesMatchWhenEqualOrDifferingOnlyInTheLowestBit)
{
    struct row {
        int64_t held, offered;
        bool match;
    } rows[] = {{100, 100, true}, {100, 101, true},  {101, 100, true}, {101, 102, false},
                {102, 103, true}, {100, 102, false}, {0, 1, true},     {1, 2, false}};
    for (const row& r : rows) {
        EXPECT_EQ(mavex::spool::file_times_match(r.held, r.offered), r.match) << r.held << " " << r.offered;
        inbound_session s = session();
        fs::remove_all(inbound);
        make_dirs(inbound);
        write_partial(offer("t.txt", 10, r.held), "12345", s);
        EXPECT_EQ(dt_path(offer("t.txt", 10, r.offered), s).empty(), !r.match) << r.held << " " << r.offered;
    }
}

TEST_F(InboundTest, SameNameWithOtherSizeMakesNewPairAndKillsTheOldOnlyWithKillDup)
{
    inbound_session s = session();
    for (int kill_dup : {0, 1}) {
        fs::remove_all(inbound);
        make_dirs(inbound);
        cfg->kill_dup_partial_files = kill_dup;
        write_partial(offer("a.zip", 1000), "old", s);
        write_partial(offer("a.zip", 2000), "new", s);
        EXPECT_EQ(names_in(inbound).size(), kill_dup ? 2u : 4u);
        EXPECT_EQ(logged_at(5, "dup partial file a.zip removed"), kill_dup == 1);
        EXPECT_EQ(read_file(dt_path(offer("a.zip", 2000), s)), "new");
    }
}

TEST_F(InboundTest, PartialOfAnAddressBusyInAnotherSessionIsNotResumed)
{
    write_partial(offer("a.zip", 1000), "x", session());
    // This session holds only the first address; the partial is of 2:5020/1,
    // so a session holding 2:5020/2 alone sees it as busy elsewhere.
    std::swap(remote[0], remote[1]);
    inbound_session s = session(1);
    EXPECT_FALSE(open_partial(offer("a.zip", 1000), s, cfg.get()));
    EXPECT_TRUE(logged_at(2, "Skip partial file a.zip: aka 2:5020/1@fidonet busy")) << log_text();
    EXPECT_EQ(names_in(inbound).size(), 2u);
}

TEST_F(InboundTest, PartialOfAnotherRemoteIsLeftAloneAndANewPairIsMade)
{
    write_partial(offer("a.zip", 1000), "theirs", session());
    remote = {addr("2:5020/7")};
    inbound_session s = session(1);
    write_partial(offer("a.zip", 1000), "mine", s);
    EXPECT_EQ(names_in(inbound).size(), 4u);
    EXPECT_EQ(read_file(dt_path(offer("a.zip", 1000), s)), "mine");
}

TEST_F(InboundTest, OldPartialsAreRemovedButCompleteOnesNever)
{
    cfg->kill_old_partial_files = 3600;
    int64_t old = int64_t(std::time(nullptr)) - 7200;
    auto pair = [&](const char* stem, const std::string& line, const char* data) {
        write_file(inbound + "/" + stem + ".hr", line);
        set_mtime(inbound + "/" + stem + ".hr", old);
        if (data != nullptr) {
            write_file(inbound + "/" + stem + ".dt", data);
            set_mtime(inbound + "/" + stem + ".dt", old);
        }
    };
    pair("00000001", "", nullptr);
    pair("00000002", "garbage line\n", "x");
    pair("00000003", "other.zip 10 5 2:5020/9@fidonet\n", "abc");
    pair("00000004", "done.zip 3 5 2:5020/9@fidonet\n", "abc");
    pair("00000005", "noaddr.zip 10 5 bad\n", "abc");
    mavex::spool::set_stem_source(fixed_stem);
    write_partial(offer("new.zip", 10), "1", session());
    auto left = names_in(inbound);
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](auto& n) { return n.rfind("0000000", 0) == 0; }), 2)
        << log_text();
    EXPECT_TRUE(exists(inbound + "/00000004.hr")) << "a complete pair is never old";
    EXPECT_TRUE(exists(inbound + "/00000004.dt"));
    EXPECT_TRUE(logged_at(5, "old empty partial file 00000001.hr is removed"));
    EXPECT_TRUE(logged_at(5, "old partial file 00000002.hr with garbage is removed"));
    EXPECT_TRUE(logged_at(5, "old partial file other.zip removed"));
    EXPECT_TRUE(logged_at(5, "old partial file noaddr.zip removed"));
}

TEST_F(InboundTest, PartialLongerThanTheOfferIsEmptiedAndReused)
{
    inbound_session s = session();
    // Same name, size and time, but the data grew past the size.
    write_partial(offer("b.zip", 1000), std::string(2000, 'z'), s);
    file_owner fp = open_partial(offer("b.zip", 1000), s, cfg.get());
    ASSERT_TRUE(fp);
    EXPECT_EQ(std::ftell(fp.get()), 0);
    fp.reset();
    EXPECT_TRUE(logged_at(1, "Partial size 2000 > 1000 (file size), delete partial")) << log_text();
    EXPECT_EQ(read_file(dt_path(offer("b.zip", 1000), s)), "");
}

// A data file planted in the partial directory as a hard link to another
// file, as a symbolic link, owned by another user, or as a FIFO (whose
// open would wait for a reader for good), is neither appended to nor cut
// back (the "too long" rule would empty the other file), nor made through
// a link to a missing file, and the open never waits. Its name is dropped
// and the pair given up: an offer of data goes on at once with a new pair
// whose data file is ours and empty, and the file is received whole; an
// offer that is only answered finds no partial.
TEST_F(InboundTest, APartialDataFileWithAnotherNameOrOwnerIsDroppedAndTheFileReceivedAfreshAtOnce)
{
    use_temp_inbound();
    enum class planted { hard_link, symbolic_link, other_owner, fifo };
    const struct {
        const char* how;
        planted kind;
        std::string other;  // the other file's contents ("" with a link: no such file)
        const char* shown;  // the refusal's text
    } cases[] = {
        {"hard link, shorter than the offer", planted::hard_link, "precious",
         "partial file has another name, dropped"},
        {"hard link, longer than the offer", planted::hard_link, std::string(3000, 'p'),
         "partial file has another name, dropped"},
        {"symbolic link, shorter than the offer", planted::symbolic_link, "precious",
         "partial file has another name, dropped"},
        {"symbolic link, longer than the offer", planted::symbolic_link, std::string(3000, 'p'),
         "partial file has another name, dropped"},
        {"symbolic link to a missing file", planted::symbolic_link, "",
         "partial file has another name, dropped"},
        {"another owner", planted::other_owner, "", "partial file belongs to another user, dropped"},
        {"FIFO", planted::fifo, "", "partial file is not a regular file, dropped"},
    };
    int row = 0;
    for (const auto& c : cases)
        for (bool answered_only : {false, true}) {
            if (c.kind == planted::other_owner && ::geteuid() != 0) continue;  // chown needs root
            const std::string how = std::string(c.how) + (answered_only ? ", offer only answered" : "");
            std::string name = "x" + std::to_string(row) + ".zip", other = at("other" + std::to_string(row));
            ++row;
            inbound_session s = session();
            incoming_file f = offer(name.c_str(), 1000);
            write_partial(f, "abc", s);
            std::string dt = dt_path(f, s);
            ASSERT_FALSE(dt.empty());
            if (c.kind == planted::other_owner) {
                ASSERT_EQ(::chown(dt.c_str(), 12345, 12345), 0);
            } else if (c.kind == planted::fifo) {
                ASSERT_EQ(::unlink(dt.c_str()), 0);
                ASSERT_EQ(::mkfifo(dt.c_str(), 0666), 0);
            } else {
                if (!c.other.empty()) write_file(other, c.other);
                ASSERT_EQ(::unlink(dt.c_str()), 0);
                ASSERT_EQ(c.kind == planted::hard_link ? ::link(other.c_str(), dt.c_str())
                                                       : ::symlink(other.c_str(), dt.c_str()),
                          0);
            }
            auto other_intact = [&] {
                struct stat st;
                return c.other.empty() ? ::lstat(other.c_str(), &st) != 0 : read_file(other) == c.other;
            };
            file_owner fp;
            if (answered_only) {
                EXPECT_EQ(mavex::spool::find_partial(f, s, cfg.get(), &fp), 0) << how << "\n" << log_text();
                EXPECT_FALSE(fp) << how;
                EXPECT_EQ(dt_path(f, s), "") << how << ": the pair is given up";
            } else {
                bool waited = false;
                fd_owner reader;  // a FIFO's, should the open wait for one
                fp = open_partial_bounded(f, s, dt, &waited, &reader);
                EXPECT_FALSE(waited) << how << ": the open waited for a reader";
                ASSERT_TRUE(fp) << how << ": refused\n" << log_text();
                EXPECT_EQ(std::ftell(fp.get()), 0) << how;
                struct stat st;
                ASSERT_EQ(::fstat(::fileno(fp.get()), &st), 0);
                EXPECT_EQ(st.st_uid, ::geteuid()) << how;
                EXPECT_EQ(st.st_nlink, 1u) << how;
                EXPECT_NE(dt_path(f, s), dt) << how << ": a new pair";
            }
            EXPECT_TRUE(logged_at(1, dt + ": " + c.shown)) << how << "\n" << log_text();
            struct stat st;
            EXPECT_NE(::lstat(dt.c_str(), &st), 0) << how << ": the name is still there";
            EXPECT_TRUE(other_intact()) << how << ": the other file was changed or made";
            const std::string data(1000, 'r');
            if (fp) {
                ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), fp.get()), data.size());
            }
            fp.reset();
            if (answered_only) write_partial(f, data, s);
            ASSERT_EQ(move_received(f, s, cfg.get()), 1) << how << "\n" << log_text();
            EXPECT_EQ(read_file(inbound + "/" + name), data) << how;
            EXPECT_TRUE(other_intact()) << how;
            lines.clear();
        }
}

// A new pair's data file exists, ours, before its description does: a
// watcher that puts a file of its own at the data file's name as each
// description appears finds the name taken.
TEST_F(InboundTest, ANewPairsDataFileIsMadeBeforeItsDescription)
{
    use_temp_inbound();
    fd_owner watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), temp.c_str(), IN_CREATE), 0);
    file_owner fp = open_partial(offer("order.zip", 10), session(), cfg.get());
    ASSERT_TRUE(fp) << log_text();
    fp.reset();
    std::vector<std::string> made;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(watch.get(), buf, sizeof buf)) > 0;)
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += ssize_t(sizeof(inotify_event) + e->len);
            std::string n = e->len != 0 ? e->name : "";
            if (n.size() == 11 && (n.substr(8) == ".dt" || n.substr(8) == ".hr")) made.push_back(n);
        }
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].substr(8), ".dt");
    EXPECT_EQ(made[1], made[0].substr(0, 8) + ".hr");
}

// A FIFO named as a description is no description: the look-up passes it
// over without waiting for a writer, and the offer gets a pair of its own.
TEST_F(InboundTest, AFifoNamedAsADescriptionIsPassedOverWithoutWaiting)
{
    use_temp_inbound();
    const std::string fifo = temp + "/12345678.hr";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    bool waited = false;
    fd_owner writer;
    file_owner fp = open_partial_bounded(offer("f.zip", 10), session(), fifo, &waited, &writer);
    EXPECT_FALSE(waited) << "the look-up waited for a writer";
    EXPECT_TRUE(fp) << log_text();
    fp.reset();
    EXPECT_TRUE(logged_at(1, "find_tmp_name: 12345678.hr: not a regular file")) << log_text();
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it is";
}

// What stands at a pair's data file name, or at the name that tells the
// owner our files get there, and cannot be dropped (a directory) would
// refuse the file in every session: the pair is given up, what stands
// there is left as it is and named in the log, and the file is received
// under a new pair.
TEST_F(InboundTest, ADirectoryInAPairsWayGivesThePairUpAndTheFileIsStillReceived)
{
    use_temp_inbound();
    const struct {
        const char* how;
        const char* ext;
        bool other_owner;  // the data file shows another owner, as on an owner-mapped file system
    } cases[] = {
        {"directory at the data file", ".dt", false},
        {"directory at the owner probe", ".own", true},
    };
    for (const auto& c : cases) {
        if (c.other_owner && ::geteuid() != 0) continue;  // chown needs root
        std::string name = "w" + std::to_string(&c - cases) + ".zip";
        inbound_session s = session();
        incoming_file f = offer(name.c_str(), 6);
        write_partial(f, "abc", s);
        const std::string dt = dt_path(f, s);
        ASSERT_FALSE(dt.empty());
        const std::string blocked = dt.substr(0, dt.size() - 3) + c.ext;
        if (c.other_owner) {
            ASSERT_EQ(::chown(dt.c_str(), 12345, 12345), 0);
        }
        if (std::string(c.ext) == ".dt") {
            ASSERT_EQ(::unlink(dt.c_str()), 0);
        }
        make_dirs(blocked);
        write_file(blocked + "/kept", "kept");
        for (int offer_no = 1; offer_no <= 2; ++offer_no) {
            file_owner fp = open_partial(f, s, cfg.get());
            if (fp) break;
            ADD_FAILURE() << c.how << ": offer " << offer_no << " refused\n" << log_text();
        }
        EXPECT_TRUE(logged_at(1, blocked + ": a directory is in the way, the partial pair is given up"))
            << c.how << "\n"
            << log_text();
        EXPECT_EQ(read_file(blocked + "/kept"), "kept") << c.how;
        std::string now = dt_path(f, s);
        EXPECT_NE(now, dt) << c.how << ": another pair";
        write_partial(f, "abcdef", s);
        ASSERT_EQ(move_received(f, s, cfg.get()), 1) << c.how << "\n" << log_text();
        EXPECT_EQ(read_file(inbound + "/" + name), "abcdef") << c.how;
    }
}

// The final move delivers the file the data was written through, or
// nothing. When the partial's name leads to another file (ours renamed
// away and another of the same size put there, or a symbolic link to a
// file only root may read), whether before the move is called (with or
// without an after_recv hook, which did not put it there) or while it runs
// (a link from its after_recv hook: a regular file it puts there is its
// rewrite, see the test after this one), nothing is delivered, counted or
// followed, what stands at the name is left alone and the received data is
// untouched; with or without a temp-inbound. Nor is that pair resumed:
// its description is given up and the next offer starts a new pair at 0.
TEST_F(InboundTest, AFileSwappedInAtThePartialsNameIsNeverDeliveredInItsPlace)
{
    enum class swapped { before, before_a_hook, in_the_hook };
    struct swap_job {
        std::string dt, away, target;
        bool by_link = false;
        void run() const
        {
            ASSERT_EQ(::rename(dt.c_str(), away.c_str()), 0);
            if (by_link) {
                ASSERT_EQ(::symlink(target.c_str(), dt.c_str()), 0);
            } else {
                write_file(dt, "imposter");
            }
        }
    };
    int row = 0;
    for (bool temp_inbound : {true, false})
        for (bool by_link : {false, true})
            for (swapped when : {swapped::before, swapped::before_a_hook, swapped::in_the_hook}) {
                const bool in_hook = when == swapped::in_the_hook;
                if (in_hook && !by_link) continue;
                const std::string how = std::string(by_link ? "symbolic link" : "same-size file") +
                                        (in_hook                          ? " during the move"
                                         : when == swapped::before_a_hook ? " before the move and its hook"
                                                                          : " before the move") +
                                        (temp_inbound ? ", temp-inbound" : ", inbound");
                fs::remove_all(inbound);
                make_dirs(inbound);
                cfg->temp_inbound[0] = '\0';
                temp.clear();
                if (temp_inbound) {
                    fs::remove_all(at("tmp"));
                    use_temp_inbound();
                }
                files_rcvd = 0;
                const std::string name = "s" + std::to_string(row++) + ".zip";
                swap_job job;
                job.by_link = by_link;
                job.target = at("secret");
                write_file(job.target, "secret!!");
                ::chmod(job.target.c_str(), 0600);
                set_mtime(job.target, 1000);
                inbound_session s = session();
                if (in_hook) {
                    s.hooks.arg = &job;
                    s.hooks.after_recv = [](void* arg, const mavex::spool::incoming_file&, const char*, char*,
                                            std::size_t) {
                        static_cast<swap_job*>(arg)->run();
                        return 0;
                    };
                } else if (when == swapped::before_a_hook) {
                    s.hooks.after_recv = [](void*, const mavex::spool::incoming_file&, const char*, char*,
                                            std::size_t) { return 0; };
                }
                incoming_file f = offer(name.c_str(), 8, 1600000000);
                file_owner fp = open_partial(f, s, cfg.get());
                ASSERT_TRUE(fp) << how;
                ASSERT_EQ(std::fputs("received", fp.get()), 1) << how;
                ASSERT_EQ(std::fflush(fp.get()), 0);
                job.dt = dt_path(f, s);
                job.away = job.dt + ".away";
                if (!in_hook) job.run();
                EXPECT_EQ(rename_received(f, ::fileno(fp.get()), s, cfg.get()), 0) << how << "\n"
                                                                                   << log_text();
                fp.reset();
                struct stat st;
                EXPECT_NE(::lstat((inbound + "/" + name).c_str(), &st), 0) << how << ": delivered";
                EXPECT_EQ(files_rcvd, 0) << how;
                EXPECT_EQ(read_file(job.away), "received") << how;
                const bool left = ::lstat(job.dt.c_str(), &st) == 0;
                EXPECT_TRUE(left && (by_link ? S_ISLNK(st.st_mode) : read_file(job.dt) == "imposter"))
                    << how << ": what was put at the partial's name is not left as it was";
                EXPECT_EQ(read_file(job.target), "secret!!") << how;
                EXPECT_EQ(mtime_of(job.target), 1000) << how << ": the link was followed";
                EXPECT_TRUE(logged_at(1, job.dt + ": partial file of " + name +
                                             " was replaced or moved, left as it is and not taken"))
                    << how << "\n"
                    << log_text();
                const std::string hr = job.dt.substr(0, job.dt.size() - 3) + ".hr";
                EXPECT_FALSE(mavex::spool::path_exists(hr)) << how << ": the description was kept";
                fp = open_partial(f, s, cfg.get());
                ASSERT_TRUE(fp) << how << "\n" << log_text();
                EXPECT_EQ(std::ftell(fp.get()), 0) << how << ": resumed from what was put there";
                fp.reset();
                EXPECT_NE(dt_path(f, s), job.dt) << how << ": the pair given up was taken again";
                EXPECT_TRUE(::lstat(job.dt.c_str(), &st) == 0 &&
                            (by_link ? S_ISLNK(st.st_mode) : read_file(job.dt) == "imposter"))
                    << how << ": what was put at the partial's name is not left as it was";
                lines.clear();
            }
}

// An after_recv hook may rewrite the partial as sed -i and perl -i do: a
// new file written beside it and renamed over its name. A regular file of
// ours with one name that the hook put there while it ran is delivered in
// the received file's place, with the announced time, and the pair is
// gone. Anything else the hook leaves at the name (a symbolic link, a file
// with a second name, a FIFO, another owner's file, nothing) is refused
// as a swap is: nothing delivered or followed, what is there left as it
// is, the description given up, and the next offer starts a new pair at 0
// (through an index that no watch tells, so the index is told too). A
// change made after the hook (here by the packet check) is not its doing.
TEST_F(InboundTest, WhatTheAfterRecvHookPutsAtThePartialsNameIsTakenOnlyAsItsRewrite)
{
    use_temp_inbound();
    enum class put {
        rewrite,
        rewrite_in_place,
        symbolic_link,
        second_name,
        fifo,
        other_owner,
        nothing,
        swap_after
    };
    const struct row {
        const char* how;
        put what;
        const char* delivered;  // nullptr: refused
    } rows[] = {
        {"a rewrite renamed over the partial", put::rewrite, "REWRITTEN"},
        {"a rewrite in place", put::rewrite_in_place, "in place"},
        {"a symbolic link to a file of ours", put::symbolic_link, nullptr},
        {"a file with a second name", put::second_name, nullptr},
        {"a FIFO", put::fifo, nullptr},
        {"a rewrite of another owner", put::other_owner, nullptr},
        {"nothing", put::nothing, nullptr},
        {"a rewrite, then a swap in the packet check", put::swap_after, nullptr},
    };
    struct hook_job {
        const row* r = nullptr;
        std::string other;    // a file of ours elsewhere
        std::string dt;       // the partial's name the hook was given
        struct stat left {};  // what the hooks left at the partial's name
        bool left_any = false;
        static void note(hook_job* j, const char* dt) { j->left_any = ::lstat(dt, &j->left) == 0; }
    };
    struct watch_again {
        ~watch_again() { mavex::spool::set_partial_watch(true); }
    } restore;
    mavex::spool::set_partial_watch(false);
    auto index = mavex::spool::new_partial_index();
    for (const row& r : rows) {
        if (r.what == put::other_owner && ::geteuid() != 0) continue;  // chown needs root
        const std::string name = "0000000" + std::to_string(&r - rows) + ".pkt";
        hook_job job;
        job.r = &r;
        job.other = at("other" + std::to_string(&r - rows));
        write_file(job.other, "other!");
        inbound_session s = session();
        s.index = index.get();
        s.hooks.arg = &job;
        s.hooks.after_recv = [](void* arg, const mavex::spool::incoming_file&, const char* dt, char*,
                                std::size_t) {
            auto* j = static_cast<hook_job*>(arg);
            j->dt = dt;
            const std::string tmp = std::string(dt) + ".new";
            switch (j->r->what) {
            case put::rewrite:
            case put::swap_after:
            case put::other_owner:
                write_file(tmp, "REWRITTEN");
                if (j->r->what == put::other_owner) {
                    EXPECT_EQ(::chown(tmp.c_str(), 12345, 12345), 0);
                }
                EXPECT_EQ(::rename(tmp.c_str(), dt), 0);
                break;
            case put::rewrite_in_place:
                write_file(dt, "in place");
                break;
            case put::symbolic_link:
            case put::second_name:
            case put::fifo:
            case put::nothing:
                EXPECT_EQ(::unlink(dt), 0);
                if (j->r->what == put::symbolic_link) {
                    EXPECT_EQ(::symlink(j->other.c_str(), dt), 0);
                } else if (j->r->what == put::second_name) {
                    EXPECT_EQ(::link(j->other.c_str(), dt), 0);
                } else if (j->r->what == put::fifo) {
                    EXPECT_EQ(::mkfifo(dt, 0666), 0);
                }
                break;
            }
            hook_job::note(j, dt);
            return 0;
        };
        // The check reads the data through its descriptor; the swap is made
        // at the partial's name.
        s.hooks.check_packet = [](void* arg, bool, const char*, int, const char*, char*, std::size_t) {
            auto* j = static_cast<hook_job*>(arg);
            if (j->r->what != put::swap_after) return;
            EXPECT_EQ(::rename(j->dt.c_str(), (j->dt + ".away").c_str()), 0);
            write_file(j->dt, "swapped after the hook");
            hook_job::note(j, j->dt.c_str());
        };
        incoming_file f = offer(name.c_str(), 8, 1600000000);
        write_partial(f, "received", s);
        const std::string dt = dt_path(f, s);
        files_rcvd = 0;
        EXPECT_EQ(move_received(f, s, cfg.get()), r.delivered != nullptr ? 1 : 0) << r.how << "\n"
                                                                                  << log_text();
        struct stat st;
        const std::string delivered = inbound + "/" + name;
        EXPECT_EQ(files_rcvd, r.delivered != nullptr ? 1 : 0) << r.how;
        EXPECT_EQ(read_file(job.other), "other!") << r.how;
        if (r.delivered != nullptr) {
            EXPECT_EQ(read_file(delivered), r.delivered) << r.how;
            EXPECT_EQ(mtime_of(delivered), 1600000000) << r.how;
            EXPECT_FALSE(mavex::spool::path_exists(dt)) << r.how << ": the partial's name is left";
            EXPECT_FALSE(mavex::spool::path_exists(dt.substr(0, dt.size() - 3) + ".hr")) << r.how;
            continue;
        }
        EXPECT_NE(::lstat(delivered.c_str(), &st), 0) << r.how << ": delivered";
        EXPECT_TRUE(logged_at(
            1, dt + ": partial file of " + name + " was replaced or moved, left as it is and not taken"))
            << r.how << "\n"
            << log_text();
        const bool left = ::lstat(dt.c_str(), &st) == 0;
        EXPECT_TRUE(left == job.left_any &&
                    (!left || (st.st_ino == job.left.st_ino && st.st_mode == job.left.st_mode &&
                               st.st_uid == job.left.st_uid)))
            << r.how << ": what the hook left at the partial's name is not left as it was";
        EXPECT_FALSE(mavex::spool::path_exists(dt.substr(0, dt.size() - 3) + ".hr")) << r.how;
        file_owner fp = open_partial(f, s, cfg.get());
        ASSERT_TRUE(fp) << r.how << "\n" << log_text();
        EXPECT_EQ(std::ftell(fp.get()), 0) << r.how << ": resumed from what is at the partial's name";
        fp.reset();
        EXPECT_NE(dt_path(f, s), dt) << r.how << ": the pair given up was taken again";
        lines.clear();
    }
}

// A crash in the final move from the temp-inbound, between the hard link
// and the unlink, leaves the pair beside the received file, its data file
// with two names. The offer of that file again is answered "already have"
// (checked before any partial is opened) and the session's clean-up takes
// the pair; an offer that still reaches the pair (an overwrite mask does
// not set the time, so "already have" may not know the file) gets the
// file again from its start. Nothing received is lost.
TEST_F(InboundTest, APairLeftBesideItsReceivedFileByACrashedMoveIsAlreadyHadOrReceivedAgain)
{
    use_temp_inbound();
    inbound_session s = session();
    incoming_file f = offer("crash.zip", 10, 1600000000);
    write_partial(f, "1234567890", s);
    std::string dt = dt_path(f, s), final_name = inbound + "/crash.zip";
    set_mtime(dt, f.mtime);                                // the move sets the time before the link
    ASSERT_EQ(::link(dt.c_str(), final_name.c_str()), 0);  // ...and crashed before the unlink

    char found[mavex::spool::INBOUND_PATH_SIZE];
    EXPECT_EQ(have_file_already("crash.zip", 10, f.mtime, inbound.c_str(), found, sizeof found, 0, 0), 1);
    EXPECT_EQ(std::string(found), final_name);
    clean_partials(s, cfg.get());
    EXPECT_TRUE(names_in(temp).empty()) << "the session's clean-up takes the pair";
    EXPECT_EQ(read_file(final_name), "1234567890");

    // The same state, offered where "already have" does not answer.
    write_partial(f, "1234567890", s);
    dt = dt_path(f, s);
    ASSERT_EQ(::unlink(final_name.c_str()), 0);
    ASSERT_EQ(::link(dt.c_str(), final_name.c_str()), 0);
    file_owner fp = open_partial(f, s, cfg.get());
    ASSERT_TRUE(fp) << log_text();
    EXPECT_EQ(std::ftell(fp.get()), 0) << "never appended to while it has another name";
    ASSERT_EQ(std::fputs("1234567890", fp.get()), 1);  // received again
    fp.reset();
    EXPECT_EQ(read_file(final_name), "1234567890");
    ASSERT_EQ(move_received(f, s, cfg.get()), 1) << log_text();
    EXPECT_EQ(read_file(final_name), "1234567890");
    EXPECT_EQ(read_file(final_name + ".1"), "1234567890") << "a namesake beside it, never replacing it";
    EXPECT_TRUE(names_in(temp).empty());
}

TEST_F(InboundTest, FreeSpaceCheckCountsTheRestOfTheFileAndTheMinimum)
{
    mavex::spool::set_free_space_fn(fake_free);
    struct row {
        int minfree, nonsecure, secure;
        uint32_t free_kib;
        uint64_t size;
        bool ok;
        const char* line;
    } rows[] = {
        {1000, -1, 1, 900, 0, false, "no enough free space in %s (900K, req-d 1000K)"},
        {1000, -1, 1, 900, 1000, false, "no enough free space in %s (900K, req-d 1001K)"},
        {1000, -1, 1, 1001, 1000, true, nullptr},
        {1000, -1, 1, 1001, 1025, false, "no enough free space in %s (1001K, req-d 1002K)"},
        {1000, -1, 0, 0, 1 << 20, true, nullptr},  // non-secure: no check
        {-1, 50, 0, 49, 0, false, "no enough free space in %s (49K, req-d 50K)"},
        {0, -1, 1, 4000000, UINT64_MAX, false,
         "no enough free space in %s (4000000K, req-d 18014398509481984K)"},
    };
    for (const row& r : rows) {
        cfg->minfree = r.minfree;
        cfg->minfree_nonsecure = r.nonsecure;
        fake_free_kib = r.free_kib;
        lines.clear();
        inbound_session s = session();
        s.secure = r.secure;
        file_owner fp = open_partial(offer("f.bin", r.size), s, cfg.get());
        EXPECT_EQ(bool(fp), r.ok) << r.free_kib << " " << r.size;
        fp.reset();
        if (r.line != nullptr) {
            char want[300];
            std::snprintf(want, sizeof want, r.line, inbound.c_str());
            EXPECT_TRUE(logged_at(1, want)) << log_text();
        }
    }
}

TEST_F(InboundTest, FreeSpaceOfTheTempInboundCountsWhenSmaller)
{
    use_temp_inbound();
    mavex::spool::set_free_space_fn(fake_free);
    fake_temp_dir = temp;
    cfg->minfree = 10;
    fake_free_kib = 100000;
    fake_temp_free_kib = 5;
    EXPECT_FALSE(open_partial(offer("f.bin", 100), session(), cfg.get()));
    EXPECT_TRUE(logged_at(1, "no enough free space in " + temp + " (5K, req-d 11K)")) << log_text();
    fake_temp_free_kib = 11;
    file_owner fp = open_partial(offer("f.bin", 100), session(), cfg.get());
    EXPECT_TRUE(fp);
    fp.reset();
}

TEST_F(InboundTest, LookingUpForRenameOrDropNeverMakesAPair)
{
    inbound_session s = session();
    incoming_file f = offer("a.zip", 10);
    char buf[mavex::spool::INBOUND_PATH_SIZE] = "junk";
    EXPECT_EQ(find_tmp_name(buf, sizeof buf, &f, mavex::spool::TMP_FIND, s, cfg.get()), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(drop_partial(f, s, cfg.get()), 0);
    EXPECT_EQ(rename_received(f, -1, s, cfg.get()), 0);
    EXPECT_TRUE(names_in(inbound).empty());
    EXPECT_TRUE(logged_at(1, "missing tmp file for a.zip!"));
    EXPECT_FALSE(logged("file not found, trying to create a tmpname"));
}

TEST_F(InboundTest, NewPairCreationGivesUpWithAClearErrorWhenEveryStemIsTaken)
{
    mavex::spool::set_stem_source(fixed_stem);
    inbound_session s = session();
    write_partial(offer("a.zip", 10), "x", s);
    EXPECT_FALSE(open_partial(offer("b.zip", 10), s, cfg.get()));
    EXPECT_TRUE(
        logged_at(1, "cannot create a partial file in " + inbound + ": 64 names drawn were all taken"))
        << log_text();
    EXPECT_EQ(names_in(inbound), (std::vector<std::string>{"abcdef01.dt", "abcdef01.hr"}));
}

TEST_F(InboundTest, NewPairIsNotMadeOverAStrayDataFile)
{
    mavex::spool::set_stem_source(fixed_stem);
    write_file(inbound + "/abcdef01.dt", "stale data");
    EXPECT_FALSE(open_partial(offer("a.zip", 10), session(), cfg.get()));
    EXPECT_EQ(read_file(inbound + "/abcdef01.dt"), "stale data");
    EXPECT_FALSE(exists(inbound + "/abcdef01.hr"));
}

TEST_F(InboundTest, PartialCannotBeOpenedTwiceWhileASessionWritesIt)
{
    inbound_session s = session();
    file_owner first = open_partial(offer("a.zip", 10), s, cfg.get());
    ASSERT_TRUE(first);
    EXPECT_FALSE(open_partial(offer("a.zip", 10), s, cfg.get()));
    first.reset();
    file_owner again = open_partial(offer("a.zip", 10), s, cfg.get());
    EXPECT_TRUE(again);
    again.reset();
}

TEST_F(InboundTest, CleanupRemovesOnlyIdlePairsOfTheAddressesThisSessionHolds)
{
    auto pair = [&](const char* stem, const char* addr_text) {
        write_file(inbound + "/" + stem + ".hr", std::string("f.zip 10 5 ") + addr_text + "@fidonet\n");
        write_file(inbound + "/" + stem + ".dt", "x");
    };
    pair("00000001", "2:5020/1");  // held by this session
    pair("00000002", "2:5020/2");  // presented, busy elsewhere (index >= nfa)
    pair("00000003", "2:5020/7");  // another remote
    pair("00000004", "2:5020/1");  // held, but being written right now
    std::FILE* writer = std::fopen((inbound + "/00000004.dt").c_str(), "ab");
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(::flock(::fileno(writer), LOCK_EX | LOCK_NB), 0);

    inbound_session s = session(1);
    s.skip_all = 1;
    clean_partials(s, cfg.get());
    EXPECT_EQ(names_in(inbound).size(), 8u) << "skip_all keeps every partial";

    s.skip_all = 0;
    clean_partials(s, cfg.get());
    EXPECT_EQ(names_in(inbound), (std::vector<std::string>{"00000002.dt", "00000002.hr", "00000003.dt",
                                                           "00000003.hr", "00000004.dt", "00000004.hr"}));
    EXPECT_TRUE(logged_at(5, "partial file f.zip removed"));
    std::fclose(writer);
    clean_partials(s, cfg.get());
    EXPECT_FALSE(exists(inbound + "/00000004.hr"));
}

// A pair whose description records its file as confirmed holds the only
// copy (its sender deleted its own on our M_GOT): neither the clean-up of a
// good session, read from the directory or through an index, nor the
// removal of a duplicate partial takes it away, whatever its data's length
// (an after_recv hook may have changed it). A pair that was never confirmed
// is an ordinary partial, whole or not, one an earlier build left too: its
// sender still has the file, and it goes.
TEST_F(InboundTest, NoCleanUpRemovesAConfirmedPairWhileAnUnconfirmedWholeOneGoes)
{
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "indexed" : "directory scan");
        lines.clear();
        std::shared_ptr<mavex::spool::partial_index> own = mavex::spool::new_partial_index();
        auto pair = [&](const char* stem, const char* name, const std::string& data, bool confirmed) {
            std::string record = confirmed ? "confirmed 1 1 " + inbound + "\naddrs 2:5020/1@fidonet\n" : "";
            write_file(inbound + "/" + stem + ".hr", std::string(name) + " 10 5 2:5020/1@fidonet\n" + record);
            write_file(inbound + "/" + stem + ".dt", data);
        };
        pair("00000001", "whole.zip", "0123456789", true);
        pair("00000002", "part.zip", "0123", false);
        pair("00000003", "unconfirmed.zip", "0123456789", false);
        pair("00000004", "hooked.zip", "01234", true);
        inbound_session s = session(1);
        s.index = indexed ? own.get() : nullptr;
        clean_partials(s, cfg.get());
        EXPECT_EQ(names_in(inbound),
                  (std::vector<std::string>{"00000001.dt", "00000001.hr", "00000004.dt", "00000004.hr"}))
            << log_text();
        EXPECT_EQ(read_file(inbound + "/00000001.dt"), "0123456789");
        EXPECT_TRUE(logged_at(2, "partial file " + inbound + "/00000001.dt holds a confirmed file, kept"))
            << log_text();
        EXPECT_TRUE(logged_at(5, "partial file unconfirmed.zip removed")) << log_text();

        cfg->kill_dup_partial_files = 1;  // another file of that name comes
        file_owner fp = open_partial(offer("whole.zip", 20, 9), s, cfg.get());
        ASSERT_TRUE(fp) << log_text();
        fp.reset();
        cfg->kill_dup_partial_files = 0;
        EXPECT_EQ(read_file(inbound + "/00000001.dt"), "0123456789") << "taken for a duplicate partial";
        EXPECT_EQ(names_in(inbound).size(), 6u);
        for (const std::string& n : names_in(inbound)) fs::remove(inbound + "/" + n);
    }
}

TEST_F(InboundTest, DropDeletesBothFilesOfThePair)
{
    inbound_session s = session();
    write_partial(offer("a.zip", 10), "half", s);
    EXPECT_EQ(drop_partial(offer("a.zip", 10), s, cfg.get()), 1);
    EXPECT_TRUE(names_in(inbound).empty());
}

// ---------------------------------------------------------------- final names

TEST_F(InboundTest, CompleteFileMovesToItsNameWithTheAnnouncedTimeAndIsCounted)
{
    use_temp_inbound();
    freq_count = 2;
    ASSERT_EQ(receive("files.req", "FILE\r\n", 1600000000), 1) << log_text();
    EXPECT_EQ(read_file(inbound + "/files.req"), "FILE\r\n");
    EXPECT_EQ(mtime_of(inbound + "/files.req"), 1600000000);
    EXPECT_TRUE(names_in(temp).empty()) << "description removed";
    EXPECT_EQ(files_rcvd, 1);
    EXPECT_EQ(bytes_rcvd, 6);
    EXPECT_EQ(freq_count, 1);
    EXPECT_TRUE(logged_at(2, "files.req -> " + inbound + "/files.req")) << log_text();
    EXPECT_TRUE(logged_at(2, "rcvd: files.req (6, 6.00 CPS, 2:5020/1@fidonet)")) << log_text();
}

TEST_F(InboundTest, CollisionsTakeTheNextFreeNameAndNeverReplaceAFile)
{
    struct row {
        int style;
        const char* name;
        std::vector<const char*> existing;
        const char* expect;
    } rows[] = {
        {0, "report.txt", {"report.txt"}, "report.txt.1"},
        {0, "report.txt", {"report.txt", "report.txt.1"}, "report.txt.2"},
        {1, "report.txt", {"report.txt"}, "report.tx0"},
        {1, "report.txt", {"report.txt", "report.tx0"}, "report.tx1"},
        {0, "0000abcd.pkt", {"0000abcd.pkt"}, "0000abc0.pkt"},
        {1, "0000abcd.pkt", {"0000abcd.pkt", "0000abc0.pkt"}, "0000abc1.pkt"},
        {0, "0000abcd.su0", {"0000abcd.su0"}, "0000abc0.su0"},
    };
    for (const row& r : rows) {
        fs::remove_all(inbound);
        make_dirs(inbound);
        cfg->rename_style = r.style;
        for (const char* e : r.existing) write_file(inbound + "/" + e, "old");
        ASSERT_EQ(receive(r.name, "new"), 1) << log_text();
        EXPECT_EQ(read_file(inbound + "/" + r.expect), "new") << r.name << " " << r.style;
        for (const char* e : r.existing) EXPECT_EQ(read_file(inbound + "/" + e), "old");
        EXPECT_TRUE(logged_at(2, std::string("error renaming `") + r.name + "' to `" + inbound + "/" +
                                     r.name + "': File exists"));
    }
}

TEST_F(InboundTest, ExtensionStyleFallsBackToPostfixWhenTheCounterIsUsedUp)
{
    cfg->rename_style = 1;
    write_file(inbound + "/a.b", "old");
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (const char* d = digits; *d != '\0'; ++d) write_file(inbound + "/a." + *d, "old");
    ASSERT_EQ(receive("a.b", "new"), 1) << log_text();
    EXPECT_EQ(read_file(inbound + "/a.b.1"), "new");
}

TEST_F(InboundTest, OverwriteMaskReplacesOnPurposeButNeverForPackets)
{
    cfg->overwrite_masks = {{"*.txt"}, {"*.pkt"}};
    write_file(inbound + "/news.txt", "old");
    ASSERT_EQ(receive("NEWS.TXT", "first"), 1);
    // Save case on a case-sensitive file system: another file, nothing deleted.
    EXPECT_EQ(read_file(inbound + "/NEWS.TXT"), "first");
    EXPECT_TRUE(logged_at(1, "NEWS.TXT -> " + inbound + "/NEWS.TXT")) << log_text();
    ASSERT_EQ(receive("news.txt", "fresh"), 1);
    EXPECT_EQ(read_file(inbound + "/news.txt"), "fresh");
    EXPECT_FALSE(exists(inbound + "/news.txt.1"));
    EXPECT_TRUE(logged_at(1, "news.txt -> " + inbound + "/news.txt (overwrited)")) << log_text();

    write_file(inbound + "/0000abcd.pkt", "old");
    ASSERT_EQ(receive("0000abcd.pkt", "pkt"), 1);
    EXPECT_EQ(read_file(inbound + "/0000abcd.pkt"), "old");
    EXPECT_EQ(read_file(inbound + "/0000abc0.pkt"), "pkt");
}

TEST_F(InboundTest, InboundcaseAndEscapesShapeTheFinalName)
{
    struct row {
        int inboundcase;
        const char* netname;
        const char* expect;
    } rows[] = {
        {1, "readme.txt", "README.TXT"}, {2, "ReadMe.TXT", "readme.txt"}, {3, "read_me.txt", "Read_Me.Txt"},
        {0, "a\\x2fb.txt", "a_b.txt"},   {0, "sp\\x20ace", "sp ace"},
    };
    for (const row& r : rows) {
        cfg->inboundcase = r.inboundcase;
        ASSERT_EQ(receive(r.netname, r.netname), 1) << log_text();
        EXPECT_EQ(read_file(inbound + "/" + r.expect), r.netname);
    }
}

TEST_F(InboundTest, HostileNamesStayInsideTheInbound)
{
    use_temp_inbound();
    std::string very_long(300, 'L');
    struct row {
        std::string netname;
        std::string expect;
    } rows[] = {
        {"../x", ".._x"},
        {"/etc/passwd", "_etc_passwd"},
        {"a\\x00b", "a_b"},
        {"..\\x2f..", ".._.."},
        {"\\x2e\\x2e", "__"},
        {".", "_"},
        {"..", "__"},
        {"C:\\x5cwin", "C__win"},
        {"deadbeef.hr", "deadbeef_hr"},
        {very_long, std::string(mavex::spool::INBOUND_PATH_MAX - inbound.size() - 1, 'L')},
    };
    for (const row& r : rows) {
        ASSERT_EQ(receive(r.netname.c_str(), "data"), 1) << r.netname << "\n" << log_text();
        EXPECT_EQ(read_file(inbound + "/" + r.expect), "data") << r.netname;
    }
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"in", "tmp"})) << "nothing outside the inbound";
    EXPECT_TRUE(names_in(temp).empty());
    EXPECT_EQ(names_in(inbound).size(), std::size(rows));
}

TEST_F(InboundTest, FinalPathIsCutToTheLimitAndNeedsRoomForAName)
{
    char buf[mavex::spool::INBOUND_PATH_SIZE];
    std::string dir = "/" + std::string(250, 'd');
    ASSERT_TRUE(
        mavex::spool::build_final_path(buf, sizeof buf, dir.c_str(), std::string(100, 'n').c_str(), 0));
    EXPECT_EQ(std::strlen(buf), 259u);
    EXPECT_EQ(std::string(buf), dir + "/" + std::string(259 - 252, 'n'));
    std::string full = "/" + std::string(258, 'd');
    EXPECT_FALSE(mavex::spool::build_final_path(buf, sizeof buf, full.c_str(), "x", 0));
    char small[12];
    ASSERT_TRUE(mavex::spool::build_final_path(small, sizeof small, "/in", "abcdefghijk", 0));
    EXPECT_STREQ(small, "/in/abcdefg");
}

TEST_F(InboundTest, MoveFailureKeepsTheDataInTheResumablePartial)
{
    use_temp_inbound();
    inbound_session s = session();
    incoming_file f = offer("a.zip", 4);
    write_partial(f, "data", s);
    fs::remove_all(inbound);
    EXPECT_EQ(move_received(f, s, cfg.get()), 0);
    std::string dt = dt_path(f, s);
    ASSERT_FALSE(dt.empty());
    EXPECT_EQ(read_file(dt), "data");
    EXPECT_TRUE(logged_at(
        1, "cannot rename a.zip to it's realname: No such file or directory! (data stored in " + dt + ")"))
        << log_text();
    EXPECT_EQ(files_rcvd, 0);
}

struct hook_log {
    std::vector<std::string> events;
    int drop = 0;
};

TEST_F(InboundTest, HooksMayDropTheFileChangeAPacketsNameAndSeeTheEvents)
{
    hook_log seen;
    inbound_session s = session();
    s.hooks.arg = &seen;
    s.hooks.after_recv = [](void* arg, const mavex::spool::incoming_file&, const char*, char*, std::size_t) {
        return static_cast<hook_log*>(arg)->drop;
    };
    s.hooks.check_packet = [](void* arg, bool, const char* netname, int data_fd, const char*, char* path,
                              std::size_t size) {
        // The hook sees the net name and the received data before the move.
        char data[64] = {};
        EXPECT_GE(::pread(data_fd, data, sizeof data - 1, 0), 0);
        static_cast<hook_log*>(arg)->events.push_back(std::string(netname) + " " + data);
        std::size_t len = std::strlen(path);
        if (len >= 4 && len < size) std::memcpy(path + len - 4, ".bad", 4);
    };
    s.hooks.run_events = [](void* arg, bool, const char* path) {
        static_cast<hook_log*>(arg)->events.push_back(path);
    };

    incoming_file pkt = offer("12345678.pkt", 3);
    write_partial(pkt, "pkt", s);
    ASSERT_EQ(move_received(pkt, s, cfg.get()), 1);
    EXPECT_EQ(read_file(inbound + "/12345678.bad"), "pkt");
    EXPECT_EQ(seen.events, (std::vector<std::string>{"12345678.pkt pkt", inbound + "/12345678.bad"}));

    seen.drop = 1;
    incoming_file dropped = offer("gone.txt", 4);
    write_partial(dropped, "gone", s);
    ASSERT_EQ(move_received(dropped, s, cfg.get()), 1);
    EXPECT_EQ(names_in(inbound), (std::vector<std::string>{"12345678.bad"}));
    EXPECT_EQ(files_rcvd, 1);
    EXPECT_FALSE(logged_at(2, "rcvd: gone.txt (4, 4.00 CPS, 2:5020/1@fidonet)"));
}

// ---------------------------------------------------------------- candidates

// Every candidate next_free_name gives for path, until it says used up.
std::vector<std::string> walk(const std::string& path, int style, bool mail, std::size_t size = 260)
{
    std::vector<char> buf(size);
    mavex::core::copy_bounded(buf.data(), path.c_str(), size);
    name_cursor c = name_cursor_for(buf.data(), mail);
    std::vector<std::string> out;
    while (next_free_name(buf.data(), size, &c, style) && out.size() < 200000) {
        out.push_back(buf.data());
        EXPECT_LT(std::strlen(buf.data()), size);
    }
    return out;
}

TEST(NextFreeName, PostfixRunsFromDotOneOnPastDotTenThousandAndOne)
{
    auto names = walk("/in/name", 0, false);
    ASSERT_EQ(names.size(), 200000u);  // the walk's own bound: the postfix has none
    EXPECT_EQ(names.front(), "/in/name.1");
    EXPECT_EQ(names[1], "/in/name.2");
    EXPECT_EQ(names[10000], "/in/name.10001");
    EXPECT_EQ(names[10001], "/in/name.10002");
    EXPECT_EQ(names.back(), "/in/name.200000");
}

TEST(NextFreeName, ExtensionStyleCountsThroughDigitsAndLettersUpToTheDot)
{
    auto names = walk("/in/file.txt", 1, false);
    ASSERT_EQ(names.size(), 36u + 36u * 36u + 36u * 36u * 36u);
    EXPECT_EQ(names[0], "/in/file.tx0");
    EXPECT_EQ(names[9], "/in/file.tx9");
    EXPECT_EQ(names[10], "/in/file.txa");
    EXPECT_EQ(names[35], "/in/file.txz");
    EXPECT_EQ(names[36], "/in/file.t00");
    EXPECT_EQ(names[37], "/in/file.t01");
    EXPECT_EQ(names.back(), "/in/file.zzz");
}

TEST(NextFreeName, MailStyleCountsTheStemInHexAndKeepsTheExtension)
{
    auto names = walk("/in/0000abcd.pkt", 2, true);
    EXPECT_EQ(names[0], "/in/0000abc0.pkt");
    EXPECT_EQ(names[15], "/in/0000abcf.pkt");
    EXPECT_EQ(names[16], "/in/0000ab00.pkt");
    EXPECT_EQ(walk("/in/ab.pkt", 2, true).back(), "/in/ff.pkt");
    EXPECT_EQ(walk("/in/ab.pkt", 2, true).size(), 16u + 256u);
    EXPECT_TRUE(walk("/in/.pkt", 2, true).empty());
}

TEST(NextFreeName, CandidatesNeverOverflowTheBufferOrTheNameLimit)
{
    // A path at the limit: the postfix cuts the name to make room.
    std::string at_limit = "/in/" + std::string(255, 'n');
    auto names = walk(at_limit, 0, false);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "/in/" + std::string(249, 'n') + ".1");
    EXPECT_EQ(names[10000], "/in/" + std::string(249, 'n') + ".10001");
    EXPECT_EQ(names[99999], "/in/" + std::string(248, 'n') + ".100000");
    // A small buffer: candidates stay inside it or are used up.
    EXPECT_EQ(walk("/in/abc", 0, false, 12).front(), "/in/a.1");
    EXPECT_TRUE(walk("/in/abc", 0, false, 11).empty());
    // A counter never walks into the directory.
    EXPECT_EQ(walk("/d/x", 1, false).size(), 36u);
    // A buffer too small for a longer number: used up, never overflowed.
    std::vector<std::string> small = walk("/in/abc", 0, false, 12);
    EXPECT_EQ(small.back(), "/in/a.99999");
    // A non-numeric postfix: used up.
    char buf[32] = "/in/a.x1";
    name_cursor c{5, 5};
    EXPECT_EQ(next_free_name(buf, sizeof buf, &c, 0), 0);
}

TEST(NextFreeName, CounterPassesOverNamesShapedLikePartials)
{
    auto names = walk("/in/deadbeef.hz", 1, false);
    for (const auto& n : names) {
        EXPECT_NE(n, "/in/deadbeef.hr");
    }
    EXPECT_EQ(names[27], "/in/deadbeef.hs");
}

// ---------------------------------------------------------------- already have

TEST_F(InboundTest, AlreadyHaveFindsTheFileUnderItsCandidateNames)
{
    char found[mavex::spool::INBOUND_PATH_SIZE];
    write_file(inbound + "/report.txt", "other size");
    write_file(inbound + "/report.txt.1", "12345");
    set_mtime(inbound + "/report.txt.1", 1000);
    EXPECT_EQ(have_file_already("report.txt", 5, 1001, inbound.c_str(), found, sizeof found, 0, 0), 1);
    EXPECT_EQ(std::string(found), inbound + "/report.txt.1");
    EXPECT_EQ(have_file_already("report.txt", 5, 1002, inbound.c_str(), found, sizeof found, 0, 0), 0);
    EXPECT_EQ(have_file_already("report.txt", 6, 1000, inbound.c_str(), found, sizeof found, 0, 0), 0);
    // The extension style looks at report.tx0..., not report.txt.1.
    EXPECT_EQ(have_file_already("report.txt", 5, 1000, inbound.c_str(), found, sizeof found, 1, 0), 0);

    write_file(inbound + "/0000abc0.pkt", "pkt");
    set_mtime(inbound + "/0000abc0.pkt", 2000);
    write_file(inbound + "/0000abcd.pkt", "another");
    EXPECT_EQ(have_file_already("0000abcd.pkt", 3, 2000, inbound.c_str(), found, sizeof found, 0, 0), 1);
    EXPECT_EQ(std::string(found), inbound + "/0000abc0.pkt");
}

TEST_F(InboundTest, AlreadyHaveComparesNamesAfterInboundcase)
{
    cfg->inboundcase = 1;
    ASSERT_EQ(receive("readme.txt", "text", 3000), 1);
    char found[mavex::spool::INBOUND_PATH_SIZE];
    EXPECT_EQ(have_file_already("readme.txt", 4, 3000, inbound.c_str(), found, sizeof found, 0, 1), 1);
    EXPECT_EQ(std::string(found), inbound + "/README.TXT");
}

TEST_F(InboundTest, AbortedReceiveLeavesAResumablePairAndNoFinalName)
{
    use_temp_inbound();
    inbound_session s = session();
    incoming_file f = offer("big.zip", 10);
    write_partial(f, "12345", s);  // the connection dropped here
    EXPECT_TRUE(names_in(inbound).empty());
    file_owner fp = open_partial(f, s, cfg.get());
    ASSERT_TRUE(fp);
    EXPECT_EQ(std::ftell(fp.get()), 5);
    std::fputs("67890", fp.get());
    fp.reset();
    ASSERT_EQ(move_received(f, s, cfg.get()), 1);
    EXPECT_EQ(read_file(inbound + "/big.zip"), "1234567890");
    EXPECT_TRUE(names_in(temp).empty());
}

}  // namespace
