// Confirmed files: the record a pair keeps of its file, and the moves
// that finish confirmed pairs without an offer.
#include "spool/confirmed.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/owners.h"
#include "spool/pair_record.h"
#include "spool/partial_index.h"
#include "spool/partial_pairs.h"
#include "spool_fixture.h"
#include "tests/spool/inbound_fixture.h"

using namespace spool_test;
using mavex::platform::fd_owner;
using mavex::platform::file_owner;
using mavex::spool::confirm_received;
using mavex::spool::description;
using mavex::spool::description_read;
using mavex::spool::finish_confirmed_pairs;
using mavex::spool::inbound_session;
using mavex::spool::incoming_file;
using mavex::spool::open_partial;
using mavex::spool::pair_paths;
using mavex::spool::read_description;

namespace fs = std::filesystem;

namespace {

// What the hooks of a move saw.
struct hook_seen {
    int after_recv = 0;
    std::vector<std::string> events;
};

std::string data_line(const struct stat& st)
{
    return "data " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n";
}

// The record of a confirmation, as a description holds it (in escaped).
std::string confirmed_lines(std::int64_t ns, bool secure, const std::string& in, const std::string& addrs)
{
    return "confirmed " + std::to_string(ns) + (secure ? " 1 " : " 0 ") + in + "\naddrs " + addrs + "\n";
}

struct stat stat_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class ConfirmedTest : public SpoolTest {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        inbound = at("in");
        temp = at("tmp");
        make_dirs(inbound);
        make_dirs(temp);
        std::snprintf(cfg->temp_inbound, sizeof cfg->temp_inbound, "%s", temp.c_str());
        remote = {addr("2:5020/1"), addr("2:5020/2")};
        cfg->kill_old_partial_files = 0;
        cfg->minfree = cfg->minfree_nonsecure = -1;
    }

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

    // Hooks that note each call in seen: the secure flag they are given,
    // and where the file went.
    static void watch_hooks(inbound_session* s, hook_seen* seen)
    {
        s->hooks.arg = seen;
        s->hooks.after_recv = [](void* arg, const incoming_file&, const char*, char*, std::size_t) {
            ++static_cast<hook_seen*>(arg)->after_recv;
            return 0;
        };
        s->hooks.check_packet = [](void* arg, bool secure, const char* netname, int, const char*, char*,
                                   std::size_t) {
            static_cast<hook_seen*>(arg)->events.push_back(std::string("packet ") + netname +
                                                           (secure ? " secure" : " not secure"));
        };
        s->hooks.run_events = [](void* arg, bool secure, const char* path) {
            static_cast<hook_seen*>(arg)->events.push_back(std::string("events ") + path +
                                                           (secure ? " secure" : " not secure"));
        };
    }

    // A pair written by hand in the partial directory: its data file, then
    // its description (the file's line, the data file's identity, record).
    pair_paths hand_pair(const std::string& stem, const std::string& line, const std::string& data,
                         const std::string& record)
    {
        pair_paths p{temp + "/" + stem + ".hr", temp + "/" + stem + ".dt"};
        write_file(p.dt, data);
        write_file(p.hr, line + "\n" + data_line(stat_of(p.dt)) + record);
        return p;
    }

    void empty_dirs()
    {
        for (const std::string& dir : {inbound, temp}) {
            fs::remove_all(dir);
            make_dirs(dir);
        }
    }

    std::string inbound, temp;
    std::vector<ftn_addr> remote;
    int freq_count = 1;
    int files_rcvd = 0;
    int64_t bytes_rcvd = 0;
};

// ---------------------------------------------------------------- confirming

// The record goes after the file's line, which stays as it was: the data
// file's identity, when and how it was confirmed (the inbound escaped), and
// the session's usable addresses. A later session finishes it into that
// inbound.
TEST_F(ConfirmedTest, ConfirmingRecordsTheDataFileTheSessionAndItsAddressesAfterTheFirstLine)
{
    inbound = at("in box");
    make_dirs(inbound);
    inbound_session s = session();
    incoming_file f = offer("a.zip", 4);
    file_owner fp = open_partial(f, s, cfg.get());
    ASSERT_TRUE(fp) << log_text();
    ASSERT_EQ(std::fputs("data", fp.get()), 1);
    ASSERT_EQ(std::fflush(fp.get()), 0);
    std::vector<std::string> names = names_in(temp);
    ASSERT_EQ(names.size(), 2u);
    pair_paths p{temp + "/" + names[1], temp + "/" + names[0]};
    const std::string first = "a.zip 4 1700000000 2:5020/1@fidonet\n";

    struct stat data {};
    ASSERT_EQ(::fstat(::fileno(fp.get()), &data), 0);
    ASSERT_EQ(read_file(p.hr), first + data_line(data));
    ASSERT_EQ(confirm_received(f, ::fileno(fp.get()), s, cfg.get()), 1) << log_text();
    description d;
    ASSERT_EQ(read_description(p, &d), description_read::ours);
    EXPECT_GT(d.record.confirmed_ns, 0);
    EXPECT_EQ(read_file(p.hr), first + data_line(data) +
                                   confirmed_lines(d.record.confirmed_ns, true, at("in\\x20box"),
                                                   "2:5020/1@fidonet 2:5020/2@fidonet"));
    fp.reset();

    EXPECT_EQ(finish_confirmed_pairs(session(), cfg.get()), 0) << log_text();
    EXPECT_EQ(read_file(inbound + "/a.zip"), "data");
    EXPECT_TRUE(names_in(temp).empty());
}

// Only the file the data went through is confirmed: when the partial's
// name leads elsewhere by now, nothing is confirmed and the description is
// not touched.
TEST_F(ConfirmedTest, ConfirmingWritesNothingWhenThePartialsNameNoLongerLeadsToTheFile)
{
    enum class change { renamed_away, replaced, symbolic_link };
    const struct {
        const char* how;
        change what;
    } cases[] = {
        {"renamed away", change::renamed_away},
        {"another file put in its place", change::replaced},
        {"a symbolic link to it put in its place", change::symbolic_link},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        empty_dirs();
        lines.clear();
        inbound_session s = session();
        incoming_file f = offer("a.zip", 4);
        file_owner fp = open_partial(f, s, cfg.get());
        ASSERT_TRUE(fp) << log_text();
        ASSERT_EQ(std::fputs("data", fp.get()), 1);
        ASSERT_EQ(std::fflush(fp.get()), 0);
        std::vector<std::string> names = names_in(temp);
        ASSERT_EQ(names.size(), 2u);
        const std::string dt = temp + "/" + names[0], hr = temp + "/" + names[1];
        const std::string away = at("away"), before = read_file(hr);
        fs::remove(away);
        ASSERT_EQ(::rename(dt.c_str(), away.c_str()), 0);
        if (c.what == change::replaced) write_file(dt, "evil");
        if (c.what == change::symbolic_link) {
            ASSERT_EQ(::symlink(away.c_str(), dt.c_str()), 0);
        }

        EXPECT_EQ(confirm_received(f, ::fileno(fp.get()), s, cfg.get()), 0);
        EXPECT_EQ(read_file(hr), before);
        EXPECT_TRUE(logged_at(1, dt + ": partial file of a.zip was replaced or moved, not confirmed"))
            << log_text();
    }
}

// ---------------------------------------------------------------- finishing

// Only confirmed pairs of the session's usable addresses move, each into
// the inbound its record names, judged as the confirming session was (here
// not protected, while this session is), and logged as received earlier;
// this session's counters are left as they were.
TEST_F(ConfirmedTest, FinishingMovesConfirmedPairsOfUsableAddressesIntoTheRecordedInbound)
{
    const std::string other = at("in-nonsecure");
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "indexed" : "directory scan");
        empty_dirs();
        fs::remove_all(other);
        make_dirs(other);
        lines.clear();
        const std::string line = " 4 1700000000 2:5020/1@fidonet";
        hand_pair("00000001", "0000abcd.pkt" + line, "pkt!",
                  confirmed_lines(5, false, other, "2:5020/1@fidonet"));
        hand_pair("00000002", "files.req" + line, "req!",
                  confirmed_lines(6, false, other, "2:5020/1@fidonet"));
        hand_pair("00000003", "whole.zip" + line, "zip!", "");
        hand_pair("00000004", "theirs.zip" + line, "zip!",
                  confirmed_lines(7, true, inbound, "2:5020/7@fidonet"));
        hand_pair("00000005", "busy.zip" + line, "zip!",
                  confirmed_lines(8, true, inbound, "2:5020/2@fidonet"));
        std::shared_ptr<mavex::spool::partial_index> own = mavex::spool::new_partial_index();
        inbound_session s = session(1);
        s.index = indexed ? own.get() : nullptr;
        hook_seen seen;
        watch_hooks(&s, &seen);

        EXPECT_EQ(finish_confirmed_pairs(s, cfg.get()), 0) << log_text();
        EXPECT_EQ(names_in(other), (std::vector<std::string>{"0000abcd.pkt", "files.req"}));
        EXPECT_EQ(read_file(other + "/0000abcd.pkt"), "pkt!");
        EXPECT_EQ(read_file(other + "/files.req"), "req!");
        EXPECT_TRUE(names_in(inbound).empty()) << "into this session's inbound";
        EXPECT_EQ(names_in(temp), (std::vector<std::string>{"00000003.dt", "00000003.hr", "00000004.dt",
                                                            "00000004.hr", "00000005.dt", "00000005.hr"}));
        EXPECT_EQ(seen.after_recv, 2);
        EXPECT_EQ(seen.events, (std::vector<std::string>{"packet 0000abcd.pkt not secure",
                                                         "events " + other + "/0000abcd.pkt not secure",
                                                         "events " + other + "/files.req not secure"}));
        EXPECT_TRUE(logged_at(2, "rcvd: 0000abcd.pkt (4, received earlier from 2:5020/1@fidonet)"))
            << log_text();
        EXPECT_TRUE(logged_at(2, "rcvd: files.req (4, received earlier from 2:5020/1@fidonet)"))
            << log_text();
        EXPECT_EQ(files_rcvd, 0);
        EXPECT_EQ(bytes_rcvd, 0);
        EXPECT_EQ(freq_count, 1);
    }
}

// Two confirmed files of one name under an overwrite mask: the one
// confirmed last is the one left at the name, whatever the stems' order.
TEST_F(ConfirmedTest, FinishingMovesTheOldestConfirmationFirst)
{
    cfg->overwrite_masks = {{"*.txt"}};
    const char* const stems[][2] = {{"00000001", "00000002"}, {"00000002", "00000001"}};
    for (const auto& stem : stems) {
        SCOPED_TRACE(std::string("newer in ") + stem[0]);
        empty_dirs();
        const std::string line = "news.txt 5 1700000000 2:5020/1@fidonet";
        hand_pair(stem[0], line, "newer", confirmed_lines(2000, true, inbound, "2:5020/1@fidonet"));
        hand_pair(stem[1], line, "older", confirmed_lines(1000, true, inbound, "2:5020/1@fidonet"));
        EXPECT_EQ(finish_confirmed_pairs(session(), cfg.get()), 0) << log_text();
        EXPECT_EQ(names_in(inbound), std::vector<std::string>{"news.txt"});
        EXPECT_EQ(read_file(inbound + "/news.txt"), "newer");
        EXPECT_TRUE(names_in(temp).empty());
    }
}

// after_recv ran on a pair whose record says so: it is not run again, and
// the file goes to the final path the hook left.
TEST_F(ConfirmedTest, AHookedPairGoesToTheFinalPathItRecordsWithoutRunningAfterRecvAgain)
{
    hand_pair(
        "00000001", "a.zip 4 1700000000 2:5020/1@fidonet", "data",
        confirmed_lines(5, true, inbound, "2:5020/1@fidonet") + "hooked " + inbound + "/by\\x20hook.zip\n");
    inbound_session s = session();
    hook_seen seen;
    watch_hooks(&s, &seen);
    EXPECT_EQ(finish_confirmed_pairs(s, cfg.get()), 0) << log_text();
    EXPECT_EQ(seen.after_recv, 0);
    EXPECT_EQ(names_in(inbound), std::vector<std::string>{"by hook.zip"});
    EXPECT_EQ(read_file(inbound + "/by hook.zip"), "data");
    EXPECT_TRUE(names_in(temp).empty());
}

// A pair a live session holds, or whose move fails, waits for a later
// call; one whose data file is not the one its record names is never
// moved, and what stands at its name is left as it is.
TEST_F(ConfirmedTest, APairHeldElsewhereOrWhoseMoveFailsWaitsAndAnotherDataFileIsNeverMoved)
{
    enum class obstacle { locked, move_fails, other_data };
    const struct {
        const char* how;
        obstacle what;
        int failed;       // what the first call returns
        bool moved_next;  // moved by a call once the obstacle is gone
    } cases[] = {
        {"data file locked by a live session", obstacle::locked, 0, true},
        {"inbound is a regular file", obstacle::move_fails, 1, true},
        {"another file at the data file's name", obstacle::other_data, 0, false},
    };
    const std::string target = at("target");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        empty_dirs();
        fs::remove_all(target);
        make_dirs(target);
        if (c.what == obstacle::move_fails) {
            fs::remove(target);
            write_file(target, "not a folder");
        }
        pair_paths p = hand_pair("00000001", "a.zip 4 1700000000 2:5020/1@fidonet", "data",
                                 confirmed_lines(5, true, target, "2:5020/1@fidonet"));
        fd_owner holder;
        if (c.what == obstacle::locked) {
            holder.reset(::open(p.dt.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
        }
        if (c.what == obstacle::other_data) {
            ASSERT_EQ(::rename(p.dt.c_str(), at("away").c_str()), 0);
            write_file(p.dt, "evil");
        }
        const std::string held = read_file(p.dt);
        const struct stat id = stat_of(p.dt);

        EXPECT_EQ(finish_confirmed_pairs(session(), cfg.get()), c.failed) << log_text();
        EXPECT_EQ(read_file(p.dt), held);
        EXPECT_EQ(stat_of(p.dt).st_ino, id.st_ino);
        if (c.what != obstacle::other_data) {
            description d;
            EXPECT_EQ(read_description(p, &d), description_read::ours);
            EXPECT_TRUE(d.record.confirmed);
        }
        if (c.what != obstacle::move_fails) {
            EXPECT_TRUE(names_in(target).empty());
        }

        holder.reset();
        if (c.what == obstacle::move_fails) {
            fs::remove(target);
            make_dirs(target);
        }
        EXPECT_EQ(finish_confirmed_pairs(session(), cfg.get()), 0) << log_text();
        EXPECT_EQ(exists(target + "/a.zip"), c.moved_next);
        if (!c.moved_next) {
            EXPECT_EQ(read_file(p.dt), held);
        }
    }
}

// ---------------------------------------------------------------- foreign and hooked pairs

// A description at a pair's name that is a symbolic link, a second name of
// a file, or another user's is no record of ours: an offer of its file
// gets a new pair, and the clean-up leaves it where it is.
TEST_F(ConfirmedTest, APlantedDescriptionIsNeitherResumedNorCleanedUp)
{
    enum class planted { symbolic_link, hard_link, other_owner };
    const struct {
        const char* how;
        planted kind;
    } cases[] = {
        {"symbolic link", planted::symbolic_link},
        {"second hard link", planted::hard_link},
        {"another owner", planted::other_owner},
    };
    const std::string text = "a.zip 10 1700000000 2:5020/1@fidonet\n", elsewhere = at("elsewhere.hr");
    for (const auto& c : cases)
        for (bool indexed : {false, true}) {
            if (c.kind == planted::other_owner && ::geteuid() != 0) continue;  // chown needs root
            SCOPED_TRACE(std::string(c.how) + (indexed ? ", indexed" : ", directory scan"));
            empty_dirs();
            fs::remove(elsewhere);
            const std::string hr = temp + "/00000001.hr", dt = temp + "/00000001.dt";
            write_file(dt, "abc");
            if (c.kind == planted::other_owner) {
                write_file(hr, text);
                ASSERT_EQ(::chown(hr.c_str(), 12345, 12345), 0);
            } else {
                write_file(elsewhere, text);
                ASSERT_EQ(c.kind == planted::symbolic_link ? ::symlink(elsewhere.c_str(), hr.c_str())
                                                           : ::link(elsewhere.c_str(), hr.c_str()),
                          0);
            }
            std::shared_ptr<mavex::spool::partial_index> own = mavex::spool::new_partial_index();
            inbound_session s = session();
            s.index = indexed ? own.get() : nullptr;

            file_owner fp = open_partial(offer("a.zip", 10), s, cfg.get());
            ASSERT_TRUE(fp) << log_text();
            EXPECT_EQ(std::ftell(fp.get()), 0);
            fp.reset();
            EXPECT_EQ(names_in(temp).size(), 4u) << "a new pair beside the planted one";
            mavex::spool::clean_partials(s, cfg.get());
            EXPECT_EQ(names_in(temp), (std::vector<std::string>{"00000001.dt", "00000001.hr"}));
            EXPECT_EQ(read_file(dt), "abc");
            EXPECT_EQ(read_file(hr), text);
        }
}

// Data after_recv changed is never resumed: an offer of the file drops the
// unconfirmed pair that holds it and receives the file again from 0.
TEST_F(ConfirmedTest, AnUnconfirmedHookedPairIsDroppedAndItsFileReceivedFromTheStart)
{
    pair_paths p = hand_pair("00000001", "a.zip 10 1700000000 2:5020/1@fidonet", "abc",
                             "hooked " + inbound + "/a.zip\n");
    file_owner fp = open_partial(offer("a.zip", 10), session(), cfg.get());
    ASSERT_TRUE(fp) << log_text();
    EXPECT_EQ(std::ftell(fp.get()), 0);
    fp.reset();
    EXPECT_FALSE(exists(p.dt));
    EXPECT_FALSE(exists(p.hr));
    EXPECT_EQ(names_in(temp).size(), 2u) << "a new pair";
    EXPECT_TRUE(logged_at(2, p.dt + ": after_recv changed the data of a.zip, it is received again"))
        << log_text();
}

}  // namespace
