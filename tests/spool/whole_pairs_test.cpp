// Whole files left in partial pairs by a failed final move.
#include "spool/whole_pairs.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/owners.h"
#include "spool/partial_index.h"
#include "spool/partial_pairs.h"
#include "spool_fixture.h"
#include "tests/spool/inbound_fixture.h"

using namespace spool_test;
using mavex::platform::fd_owner;
using mavex::spool::finish_whole_pairs;
using mavex::spool::inbound_session;
using mavex::spool::partial_index;

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t file_time = 1600000000;
// whole has 10 bytes, matching the size 10 that pair writes in every header; "0123" has only 4, so
// that pair holds a part of a file.
const std::string whole = "0123456789";

class WholePairsTest : public SpoolTest {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        inbound = at("in");
        temp = at("tmp");
        make_dirs(inbound);
        make_dirs(temp);
        std::snprintf(cfg->temp_inbound, sizeof cfg->temp_inbound, "%s", temp.c_str());
        cfg->kill_old_partial_files = 0;
        // These settings are fixed here so the tests do not rest on their default values.
        cfg->minfree = cfg->minfree_nonsecure = -1;
        // remote is the one address the session holds.
        remote = {addr("2:5020/1")};
    }

    inbound_session session(partial_index* index)
    {
        inbound_session s;
        s.fa = remote.data();
        // The session points its counters at the fixture's fields, so a test can read what it
        // counted after the call.
        s.nallfa = s.nfa = int(remote.size());
        s.secure = 1;
        s.inbound = inbound.c_str();
        s.files_rcvd = &files_rcvd;
        s.bytes_rcvd = &bytes_rcvd;
        s.index = index;
        return s;
    }

    // A pair as a reception leaves it; the path of its data file.
    std::string pair(const char* stem, const char* name, const std::string& data,
                     const char* address = "2:5020/1@fidonet")
    {
        // The header line gives name, size 10, file_time and address, ending in a line feed.
        write_file(temp + "/" + stem + ".hr",
                   std::string(name) + " 10 " + std::to_string(file_time) + " " + address + "\n");
        std::string dt = temp + "/" + stem + ".dt";
        write_file(dt, data);
        return dt;
    }

    std::string inbound, temp;
    std::vector<ftn_addr> remote;
    int files_rcvd = 0;
    std::int64_t bytes_rcvd = 0;
};

// The move fails (the inbound is missing): the pair stays, the log says
// where its data is, and a later try gives the file its name, with its
// time, without counting it for the session. A part of a file is not moved.
TEST_F(WholePairsTest, AWholeFileGetsItsNameOnceAMoveCanGiveIt)
{
    // Each round runs once with a partial index and once with a null index, where pairs are found
    // by scanning the temp directory.
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "indexed" : "directory scan");
        // Cleared so logged_at only sees this round's lines.
        lines.clear();
        std::shared_ptr<partial_index> own = mavex::spool::new_partial_index();
        inbound_session s = session(indexed ? own.get() : nullptr);
        std::string dt = pair("00000001", "whole.zip", whole);
        pair("00000002", "part.zip", "0123");

        std::string missing = at("missing");
        // An inbound that does not exist makes the move fail with "No such file or directory".
        s.inbound = missing.c_str();
        finish_whole_pairs(s, cfg.get());
        EXPECT_TRUE(logged_at(1,
                              "cannot rename whole.zip to it's realname: No such file or directory! (data "
                              "stored in " +
                                  dt + ")"))
            << log_text();
        EXPECT_EQ(read_file(dt), whole);

        s.inbound = inbound.c_str();
        finish_whole_pairs(s, cfg.get());
        EXPECT_EQ(read_file(inbound + "/whole.zip"), whole) << log_text();
        struct stat st {};
        EXPECT_EQ(::stat((inbound + "/whole.zip").c_str(), &st), 0);
        EXPECT_EQ(std::int64_t(st.st_mtime), file_time);
        // Only the part's pair is left in temp.
        EXPECT_EQ(names_in(temp), (std::vector<std::string>{"00000002.dt", "00000002.hr"}));
        EXPECT_EQ(files_rcvd, 0);
        EXPECT_EQ(bytes_rcvd, 0);
        // Both directories are emptied and made again, so the second round starts as the first.
        fs::remove_all(temp);
        fs::remove_all(inbound);
        make_dirs(temp);
        make_dirs(inbound);
    }
}

// Only a whole file of ours, in a pair of an address the session holds and
// not being written, is moved; anything else at a pair's name stays as it
// is (a link's target untouched).
TEST_F(WholePairsTest, WhatIsNotAWholeFileOfOursIsLeftAsItIs)
{
    // elsewhere lies outside temp: the target of the link in the symbolic link row and the second
    // name in the hard link row.
    const std::string elsewhere = at("elsewhere");
    struct row {
        const char* what;
        const char* address;
        int skip_all;
    };
    const row rows[] = {
        {"another owner", "2:5020/1@fidonet", 0},   {"a symbolic link", "2:5020/1@fidonet", 0},
        {"a second name", "2:5020/1@fidonet", 0},   {"being written", "2:5020/1@fidonet", 0},
        {"another address", "2:5020/7@fidonet", 0}, {"skip_all", "2:5020/1@fidonet", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string what(r.what);
        // Changing a file to another owner needs root, so that row is skipped for other users.
        if (what == "another owner" && ::geteuid() != 0) continue;  // chown needs root
        std::shared_ptr<partial_index> own = mavex::spool::new_partial_index();
        std::string dt = pair("00000001", "whole.zip", whole, r.address);
        fd_owner writer;
        if (what == "another owner") {
            ASSERT_EQ(::chown(dt.c_str(), 4321, 4321), 0);
        }
        if (what == "a symbolic link") {
            write_file(elsewhere, whole);
            fs::remove(dt);
            // dt becomes a symbolic link to elsewhere, so following it would reach a file outside
            // temp.
            ASSERT_EQ(::symlink(elsewhere.c_str(), dt.c_str()), 0);
        }
        if (what == "a second name") {
            // A hard link gives dt a second name, and a link count of 2.
            ASSERT_EQ(::link(dt.c_str(), elsewhere.c_str()), 0);
        }
        if (what == "being written") {
            writer.reset(::open(dt.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            // The writer holds an exclusive flock on the data file for the whole call.
            ASSERT_EQ(::flock(writer.get(), LOCK_EX | LOCK_NB), 0);
        }
        inbound_session s = session(own.get());
        // skip_all is set on an otherwise movable pair.
        s.skip_all = r.skip_all;
        finish_whole_pairs(s, cfg.get());
        // In every row nothing reaches the inbound, and the data and header stay in temp.
        EXPECT_TRUE(names_in(inbound).empty()) << log_text();
        EXPECT_EQ(read_file(dt), whole);
        EXPECT_TRUE(fs::exists(temp + "/00000001.hr"));
        if (what == "another owner") {
            EXPECT_TRUE(logged_at(1, dt + ": partial file belongs to another user, left as it is"));
        }
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(read_file(elsewhere), whole);
        }
        // The lock is released and the files are removed before the next row.
        writer.reset();
        fs::remove_all(temp);
        fs::remove(elsewhere);
        make_dirs(temp);
    }
}

}  // namespace
