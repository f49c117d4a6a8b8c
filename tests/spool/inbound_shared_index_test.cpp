// The partial pairs of many sessions in one index: sessions of different
// addresses never share a pair, a description that vanishes under a look-up
// or a clean-up is no error, and the clean-up through the index keeps the
// rules of the directory scan.
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "platform/owners.h"
#include "spool/inbound.h"
#include "spool/partial_index.h"
#include "spool_fixture.h"
#include "tests/spool/inbound_fixture.h"

using namespace spool_test;
using mavex::platform::file_owner;
using mavex::spool::clean_partials;
using mavex::spool::find_partial;
using mavex::spool::inbound_session;
using mavex::spool::incoming_file;
using mavex::spool::open_partial;
using mavex::spool::partial_index;
using mavex::spool::rename_received;

namespace fs = std::filesystem;

namespace {

class SharedIndexTest : public SpoolTest {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        inbound = at("in");
        make_dirs(inbound);
        cfg->kill_old_partial_files = 0;
        cfg->minfree = cfg->minfree_nonsecure = -1;
        index = mavex::spool::new_partial_index();
    }

    inbound_session session(const std::vector<ftn_addr>& fa, int nfa, partial_index* in)
    {
        inbound_session s;
        s.fa = fa.data();
        s.nallfa = int(fa.size());
        s.nfa = nfa;
        s.secure = 1;
        s.inbound = inbound.c_str();
        s.index = in;
        return s;
    }

    // Writes "67890" after the 5 bytes of the resumed partial fp and moves
    // it through the descriptor the data went through, as a reception does.
    void finish_resume(file_owner* fp, const incoming_file& f, const std::vector<ftn_addr>& fa)
    {
        ASSERT_TRUE(*fp);
        EXPECT_EQ(std::ftell(fp->get()), 5);
        std::fwrite("67890", 1, 5, fp->get());
        ASSERT_EQ(std::fflush(fp->get()), 0);
        ASSERT_EQ(rename_received(f, ::fileno(fp->get()), session(fa, 1, index.get()), cfg.get()), 1)
            << log_text();
        fp->reset();
        EXPECT_EQ(read_file(inbound + "/resume.zip"), "1234567890");
    }

    bool logged_at_level_1() const
    {
        for (const auto& [level, text] : lines)
            if (level <= 1) return true;
        return false;
    }

    std::string inbound;
    std::shared_ptr<partial_index> index;
};

}  // namespace

TEST_F(SharedIndexTest, SessionsOfOtherAddressesReceivingOneNameAtOnceNeverShareAPair)
{
    constexpr int sessions = 8;
    std::vector<std::vector<ftn_addr>> fa;
    for (int i = 0; i < sessions; ++i) fa.push_back({addr(("2:5020/" + std::to_string(100 + i)).c_str())});
    // Each session offers the same name and size, writes its own bytes in
    // several steps, looking its partial up again before each step.
    std::vector<std::thread> threads;
    std::vector<int> failures(sessions, 0);
    for (int i = 0; i < sessions; ++i)
        threads.emplace_back([&, i] {
            inbound_session s = session(fa[size_t(i)], 1, index.get());
            incoming_file f = offer("same.pkt", 40);
            for (int step = 0; step < 4; ++step) {
                file_owner fp;
                if (step == 0)
                    fp = open_partial(f, s, cfg.get());
                else if (find_partial(f, s, cfg.get(), &fp) != 1)
                    fp.reset();
                if (!fp || std::ftell(fp.get()) != step * 10) {
                    ++failures[size_t(i)];
                    fp.reset();
                    return;
                }
                std::string part(10, char('a' + i));
                std::fwrite(part.data(), 1, part.size(), fp.get());
                fp.reset();
            }
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < sessions; ++i)
        EXPECT_EQ(failures[size_t(i)], 0) << "session " << i << "\n" << log_text();
    // One pair per session, each holding only that session's bytes.
    std::set<std::string> contents;
    int pairs = 0;
    for (const std::string& n : names_in(inbound)) {
        if (!n.ends_with(".dt")) continue;
        ++pairs;
        std::string data = read_file(inbound + "/" + n);
        ASSERT_EQ(data.size(), 40u) << n;
        EXPECT_EQ(std::count(data.begin(), data.end(), data[0]), 40) << n;
        contents.insert(data);
    }
    EXPECT_EQ(pairs, sessions);
    EXPECT_EQ(contents.size(), size_t(sessions));
    EXPECT_FALSE(logged_at_level_1()) << log_text();
}

TEST_F(SharedIndexTest, APairMadeByOneSessionIsResumedByTheNextOfThatAddress)
{
    std::vector<ftn_addr> fa = {addr("2:5020/1")};
    incoming_file f = offer("resume.zip", 10);
    {
        inbound_session first = session(fa, 1, index.get());
        file_owner fp = open_partial(f, first, cfg.get());
        ASSERT_TRUE(fp) << log_text();
        std::fwrite("12345", 1, 5, fp.get());
        fp.reset();
    }
    // The pair is known to the shared index: the next session finds it,
    // and a session of another address does not.
    std::vector<ftn_addr> other = {addr("2:5020/2")};
    file_owner fp;
    EXPECT_EQ(find_partial(f, session(other, 1, index.get()), cfg.get(), &fp), 0);
    EXPECT_FALSE(fp);
    ASSERT_EQ(find_partial(f, session(fa, 1, index.get()), cfg.get(), &fp), 1) << log_text();
    finish_resume(&fp, f, fa);
    EXPECT_EQ(find_partial(f, session(fa, 1, index.get()), cfg.get(), &fp), 0);
}

// A description listed by the directory but gone when opened (another
// session finished its file in between; a dangling link stands in for that
// moment here) is skipped without an error line, by the look-up and by the
// clean-up, indexed or not; and a pair known to the index that another
// process removed is forgotten quietly.
TEST_F(SharedIndexTest, VanishedDescriptionIsNoError)
{
    std::vector<ftn_addr> fa = {addr("2:5020/1")};
    for (bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "indexed" : "directory scan");
        lines.clear();
        std::shared_ptr<partial_index> own = mavex::spool::new_partial_index();
        inbound_session s = session(fa, 1, indexed ? own.get() : nullptr);
        ASSERT_EQ(::symlink((inbound + "/gone.hr").c_str(), (inbound + "/0000dead.hr").c_str()), 0);
        file_owner fp;
        EXPECT_EQ(find_partial(offer("x.zip", 5), s, cfg.get(), &fp), 0);
        fp = open_partial(offer("y.zip", 5), s, cfg.get());
        ASSERT_TRUE(fp) << log_text();
        fp.reset();
        // The pair is removed behind the index's back.
        for (const std::string& n : names_in(inbound))
            if (n != "0000dead.hr") fs::remove(inbound + "/" + n);
        EXPECT_EQ(find_partial(offer("y.zip", 5), s, cfg.get(), &fp), 0);
        clean_partials(s, cfg.get());
        EXPECT_FALSE(logged_at_level_1()) << log_text();
        fs::remove(inbound + "/0000dead.hr");
    }
}

TEST_F(SharedIndexTest, IndexedCleanupRemovesOnlyIdlePairsOfTheAddressesThisSessionHolds)
{
    auto pair = [&](const char* stem, const char* name, const char* addr_text) {
        write_file(inbound + "/" + stem + ".hr", std::string(name) + " 10 5 " + addr_text + "@fidonet\n");
        write_file(inbound + "/" + stem + ".dt", "x");
    };
    pair("00000001", "f.zip", "2:5020/1");  // held by this session
    pair("00000002", "f.zip", "2:5020/2");  // presented, busy elsewhere (index >= nfa)
    pair("00000003", "f.zip", "2:5020/7");  // another remote
    pair("00000004", "g.zip", "2:5020/1");  // held, but being written right now
    pair("00000005", "h.zip", "2:5020/1");  // held
    std::FILE* writer = std::fopen((inbound + "/00000004.dt").c_str(), "ab");
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(::flock(::fileno(writer), LOCK_EX | LOCK_NB), 0);

    std::vector<ftn_addr> fa = {addr("2:5020/1"), addr("2:5020/2")};
    inbound_session s = session(fa, 1, index.get());
    s.skip_all = 1;
    clean_partials(s, cfg.get());
    EXPECT_EQ(names_in(inbound).size(), 10u) << "skip_all keeps every partial";

    s.skip_all = 0;
    clean_partials(s, cfg.get());
    EXPECT_EQ(names_in(inbound), (std::vector<std::string>{"00000002.dt", "00000002.hr", "00000003.dt",
                                                           "00000003.hr", "00000004.dt", "00000004.hr"}));
    EXPECT_TRUE(logged_at(5, "partial file f.zip removed"));
    EXPECT_TRUE(logged_at(5, "partial file h.zip removed"));
    std::fclose(writer);
    // The pair left while it was written is still known and goes now.
    clean_partials(s, cfg.get());
    EXPECT_FALSE(exists(inbound + "/00000004.hr"));
    EXPECT_EQ(names_in(inbound).size(), 4u);
    // The other remote's address cleans its own.
    std::vector<ftn_addr> seventh = {addr("2:5020/7")};
    clean_partials(session(seventh, 1, index.get()), cfg.get());
    EXPECT_EQ(names_in(inbound), (std::vector<std::string>{"00000002.dt", "00000002.hr"}));
}

// A pair another process made after this index read the directory (a poll
// or an inetd session beside the daemon, with an index of its own, or a
// mailer that writes the files itself) is resumed by the next offer of that
// file at its size, not received again from 0 beside it; the pair another
// remote left under the same name at the same time stays its own. So too
// where the system gives no watch on the directory.
TEST_F(SharedIndexTest, APairAnotherProcessMadeAfterTheReadingIsResumed)
{
    const std::string line = "resume.zip 10 1700000000 2:5020/1@fidonet\n";
    const std::string other_remote = "resume.zip 10 1700000000 2:5020/9@fidonet\n";
    std::vector<ftn_addr> fa = {addr("2:5020/1")};
    auto plain_files = [&] {
        write_file(inbound + "/0badcafe.hr", line);
        write_file(inbound + "/0badcafe.dt", "12345");
    };
    struct maker {
        const char* how;
        std::function<void()> before, after;  // the index reads the directory in between
    };
    const maker makers[] = {
        {"through its own index", nullptr,
         [&] {
             std::shared_ptr<partial_index> own = mavex::spool::new_partial_index();
             ASSERT_TRUE(
                 partial_written(offer("resume.zip", 10), "12345", session(fa, 1, own.get()), cfg.get()));
         }},
        {"as plain files", nullptr, plain_files},
        {"its description made empty before the reading and written after",
         [&] { write_file(inbound + "/0badcafe.hr", ""); }, plain_files},
        {"its description moved into place", nullptr,
         [&] {
             write_file(inbound + "/0badcafe.dt", "12345");
             write_file(inbound + "/description.tmp", line);
             fs::rename(inbound + "/description.tmp", inbound + "/0badcafe.hr");
         }},
    };
    struct watch_again {
        ~watch_again() { mavex::spool::set_partial_watch(true); }
    } restore;  // for the suite's other cases, however this one ends
    for (bool watched : {true, false})
        for (const maker& m : makers) {
            SCOPED_TRACE(std::string(m.how) + (watched ? ", watched" : ", not watched"));
            mavex::spool::set_partial_watch(watched);
            fs::remove_all(inbound);
            make_dirs(inbound);
            lines.clear();
            index = mavex::spool::new_partial_index();
            if (m.before) m.before();
            // The index reads the directory for an offer of another file.
            file_owner fp;
            ASSERT_EQ(find_partial(offer("first.zip", 5), session(fa, 1, index.get()), cfg.get(), &fp), 0);
            m.after();
            write_file(inbound + "/0000beef.hr", other_remote);
            write_file(inbound + "/0000beef.dt", "abcde");

            incoming_file f = offer("resume.zip", 10);
            EXPECT_EQ(find_partial(f, session(fa, 1, index.get()), cfg.get(), &fp), 1) << log_text();
            if (!fp) continue;
            EXPECT_EQ(std::ftell(fp.get()), 5);
            fp.reset();
            fp = open_partial(f, session(fa, 1, index.get()), cfg.get());
            finish_resume(&fp, f, fa);
            if (HasFatalFailure()) return;
            EXPECT_EQ(names_in(inbound),
                      (std::vector<std::string>{"0000beef.dt", "0000beef.hr", "resume.zip"}));
            EXPECT_EQ(read_file(inbound + "/0000beef.dt"), "abcde");
            EXPECT_FALSE(logged_at_level_1()) << log_text();
        }
}

// A look-up that finds a pair the index holds (a session's final move)
// leaves what the watch reported for later, and the report of a pair this
// process made is passed over unread, even once the pair is gone; neither
// may hide a pair another process made meanwhile from the next offer of
// it: whether that pair has a name of its own, or the name of the pair
// just received (its report alike to the one passed over).
TEST_F(SharedIndexTest, APairAnotherProcessMadeWhileOneOfOursWasReceivedIsResumed)
{
    const std::string temp = at("tmp");
    std::snprintf(cfg->temp_inbound, sizeof cfg->temp_inbound, "%s", temp.c_str());
    std::vector<ftn_addr> fa = {addr("2:5020/1")};
    auto other_process_pair = [&](const char* stem) {
        write_file(temp + "/" + stem + ".hr", "resume.zip 10 1700000000 2:5020/1@fidonet\n");
        write_file(temp + "/" + stem + ".dt", "12345");
    };
    struct stems_again {
        ~stems_again() { mavex::spool::set_stem_source(nullptr); }
    } restore;
    mavex::spool::set_stem_source([] { return std::uint32_t(0x0badcafe); });
    for (bool same_name : {false, true}) {
        SCOPED_TRACE(same_name ? "under the name of the pair just received" : "under a name of its own");
        fs::remove_all(temp);
        fs::remove_all(inbound);
        make_dirs(temp);
        make_dirs(inbound);
        lines.clear();
        index = mavex::spool::new_partial_index();
        inbound_session s = session(fa, 1, index.get());
        incoming_file own = offer("own.pkt", 3);
        file_owner fp = open_partial(own, s, cfg.get());
        ASSERT_TRUE(fp) << log_text();
        ASSERT_TRUE(exists(temp + "/0badcafe.hr"));
        if (!same_name) other_process_pair("0000beef");
        std::fwrite("abc", 1, 3, fp.get());
        ASSERT_EQ(std::fflush(fp.get()), 0);
        ASSERT_EQ(rename_received(own, ::fileno(fp.get()), s, cfg.get()), 1) << log_text();
        if (same_name) other_process_pair("0badcafe");
        fp.reset();

        incoming_file f = offer("resume.zip", 10);
        EXPECT_EQ(find_partial(f, s, cfg.get(), &fp), 1) << log_text();
        if (!fp) continue;
        EXPECT_EQ(std::ftell(fp.get()), 5);
        fp.reset();
        fp = open_partial(f, s, cfg.get());
        finish_resume(&fp, f, fa);
        if (HasFatalFailure()) return;
        EXPECT_EQ(names_in(inbound), (std::vector<std::string>{"own.pkt", "resume.zip"}));
        EXPECT_TRUE(names_in(temp).empty());
        EXPECT_FALSE(logged_at_level_1()) << log_text();
    }
}
