// Namesakes, links and the session's index of partial pairs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/text.h"
#include "platform/owners.h"
#include "spool/inbound.h"
#include "spool/partial_index.h"
#include "spool_fixture.h"
#include "tests/spool/inbound_fixture.h"

using namespace spool_test;
using mavex::platform::file_owner;
using mavex::spool::find_partial;
using mavex::spool::have_file_already;
using mavex::spool::inbound_session;
using mavex::spool::incoming_file;
using mavex::spool::name_cursor;
using mavex::spool::name_cursor_for;
using mavex::spool::next_absent_name;
using mavex::spool::next_free_name;
using mavex::spool::open_partial;
using mavex::spool::partial_index;

namespace fs = std::filesystem;

namespace {

// Collects the names shaped like a partial pair: an 8-character stem, a dot and a 2-letter
// extension, such as "0badf00d.hr". The order is whatever the directory gives, so callers compare
// only against an empty list or a count.
std::vector<std::string> partial_files(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.size() == 11 && (n.ends_with(".hr") || n.ends_with(".dt"))) out.push_back(n);
    }
    return out;
}

// Fixture for one remote address and an inbound directory "in". All sessions it builds share the
// fixture's partial index and its counters.
class NamesakeTest : public SpoolTest {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        inbound = at("in");
        make_dirs(inbound);
        remote = {addr("2:5020/1")};
        // Age-based killing is off and minfree is -1, so no pair is removed or refused except
        // where a case sets these itself.
        cfg->kill_old_partial_files = 0;
        cfg->minfree = cfg->minfree_nonsecure = -1;
        index = mavex::spool::new_partial_index();
    }

    // The session points into the fixture's remote vector, inbound string and counters, so it must
    // not outlive the fixture or see `remote` reallocated. With indexed false, s.index is left as
    // inbound_session has it.
    inbound_session session(bool indexed = true)
    {
        inbound_session s;
        s.fa = remote.data();
        // nallfa and nfa are equal, so every presented address counts as held by the session.
        s.nallfa = s.nfa = int(remote.size());
        s.secure = 1;
        s.inbound = inbound.c_str();
        s.bytes_rcvd = &bytes_rcvd;
        s.files_rcvd = &files_rcvd;
        if (indexed) s.index = index.get();
        return s;
    }

    void write_partial(const incoming_file& f, const std::string& data, const inbound_session& s)
    {
        ASSERT_TRUE(partial_written(f, data, s, cfg.get())) << log_text();
    }

    // bytes_rcvd and files_rcvd are bumped through the session's pointers. ManyNamesakes reads
    // files_rcvd to count the 300 moves.
    std::string inbound;
    std::vector<ftn_addr> remote;
    std::shared_ptr<partial_index> index;
    std::int64_t bytes_rcvd = 0;
    int files_rcvd = 0;
};

// Where next_absent_name moves path when the given names exist in dir.
std::string absent_after(const std::string& dir, const std::string& name, int style, bool mail = false)
{
    // The path is built in a buffer of the size the spool code uses, so candidates meet the same
    // length limit as real receptions.
    char path[mavex::spool::INBOUND_PATH_SIZE];
    mavex::core::copy_bounded(path, (dir + "/" + name).c_str(), sizeof path);
    name_cursor c = name_cursor_for(path, mail);
    // An empty result means no absent candidate was left. For example, all 36 one-character
    // extensions being taken.
    if (!next_absent_name(path, sizeof path, &c, style)) return "";
    // Drops the directory and its slash: ".../in/a.txt.1" gives "a.txt.1".
    return std::string(path).substr(dir.size() + 1);
}

}  // namespace

// ---------------------------------------------------------------- candidates

TEST(NextFreeNamePastTheOldLimit, PostfixGoesOnPastDotTenThousandAndOne)
{
    char buf[64] = "/in/name.10001";
    // 8 is the length of "/in/name", the part before the numeric postfix.
    name_cursor c{8, 8};
    ASSERT_EQ(next_free_name(buf, sizeof buf, &c, 0), 1);
    EXPECT_STREQ(buf, "/in/name.10002");
    // .99999 steps to .100000: the postfix grows a sixth digit instead of stopping or wrapping.
    std::strcpy(buf, "/in/name.99999");
    ASSERT_EQ(next_free_name(buf, sizeof buf, &c, 0), 1);
    EXPECT_STREQ(buf, "/in/name.100000");
    // Every name of a long walk is distinct and keeps the name's stem.
    char walk[64] = "/in/name";
    // The cursor is made from the bare name, so the walk yields .1, .2, … and the 120000th call
    // gives .120000.
    name_cursor w = name_cursor_for(walk, false);
    std::set<std::string> seen;
    for (int i = 0; i < 120000; ++i) {
        ASSERT_EQ(next_free_name(walk, sizeof walk, &w, 0), 1) << i;
        ASSERT_TRUE(seen.insert(walk).second) << walk;
    }
    EXPECT_STREQ(walk, "/in/name.120000");
}

TEST(NextFreeNamePastTheOldLimit, LongNameGivesUpCharactersToALongerNumber)
{
    // 4 + 249 + 6 = 259 characters. The six-digit successor would need 260, so one 'n' is dropped:
    // 4 + 248 + 7 = 259. The check at the end holds that bound.
    std::string at_limit = "/in/" + std::string(249, 'n') + ".99999";
    char buf[mavex::spool::INBOUND_PATH_SIZE];
    mavex::core::copy_bounded(buf, at_limit.c_str(), sizeof buf);
    name_cursor c{4 + 249, 4 + 249};
    ASSERT_EQ(next_free_name(buf, sizeof buf, &c, 0), 1);
    EXPECT_EQ(std::string(buf), "/in/" + std::string(248, 'n') + ".100000");
    ASSERT_EQ(next_free_name(buf, sizeof buf, &c, 0), 1);
    EXPECT_EQ(std::string(buf), "/in/" + std::string(248, 'n') + ".100001");
    EXPECT_LE(std::strlen(buf), 259u);
}

TEST_F(NamesakeTest, NextAbsentNameJumpsOverTakenNamesPastTheOldLimit)
{
    write_file(inbound + "/same.txt", "x");
    // The bare name plus .1 to .10050 are all taken, so the first absent one is .10051.
    for (int i = 1; i <= 10050; ++i) write_file(inbound + "/same.txt." + std::to_string(i), "x");
    EXPECT_EQ(absent_after(inbound, "same.txt", 0), "same.txt.10051");
}

TEST_F(NamesakeTest, NextAbsentNameTakesNoLinkDirectoryOrPartialShape)
{
    // Style 0 adds a numeric postfix. Style 1 replaces the extension's last character, 0 to 9
    // first, then letters (r.txz taken still gives r.tx0). Style 2 with mail set changes the last
    // character of the 8-character stem.
    struct row {
        int style;
        bool mail;
        const char* name;
        std::vector<const char*> taken;
        const char* expect;
    } rows[] = {
        {0, false, "a.txt", {}, "a.txt.1"},
        {0, false, "a.txt", {"a.txt.1", "a.txt.2", "a.txt.3"}, "a.txt.4"},
        {1, false, "r.txt", {"r.tx0", "r.tx1"}, "r.tx2"},
        {1, false, "r.txt", {"r.txz"}, "r.tx0"},
        {2, true, "0000abcd.pkt", {"0000abc0.pkt", "0000abc1.pkt"}, "0000abc2.pkt"},
    };
    for (const row& r : rows) {
        fs::remove_all(inbound);
        make_dirs(inbound);
        for (const char* t : r.taken) write_file(inbound + "/" + t, "x");
        EXPECT_EQ(absent_after(inbound, r.name, r.style, r.mail), r.expect) << r.name;
    }
    // A name shaped like a partial is passed over: deadbeef.hr is never used.
    fs::remove_all(inbound);
    make_dirs(inbound);
    // Takes deadbeef.h0 to .h9 and .ha to .hq. From "hz" the next absent candidate would be "hr",
    // but that is a partial's shape, so "hs" comes back.
    for (const char* d = "0123456789abcdefghijklmnopq"; *d != '\0'; ++d)
        write_file(inbound + "/deadbeef.h" + *d, "x");
    EXPECT_EQ(absent_after(inbound, "deadbeef.hz", 1), "deadbeef.hs");
    // A dangling link and a directory are taken names too.
    fs::remove_all(inbound);
    make_dirs(inbound);
    // The link's target does not exist, yet b.txt.1 counts as taken, so the check sees the link
    // itself.
    ASSERT_EQ(::symlink("/nonexistent/target", (inbound + "/b.txt.1").c_str()), 0);
    make_dirs(inbound + "/b.txt.2");
    EXPECT_EQ(absent_after(inbound, "b.txt", 0), "b.txt.3");
    // Every extension candidate taken: used up (the caller falls back to postfix).
    for (const char* d = "0123456789abcdefghijklmnopqrstuvwxyz"; *d != '\0'; ++d)
        write_file(inbound + "/c." + *d, "x");
    EXPECT_EQ(absent_after(inbound, "c.b", 1), "");
}

// 300 copies of one name, each with its own body and an mtime 2 seconds apart. Every move after
// the first lands on a new namesake.
TEST_F(NamesakeTest, ManyNamesakesAreSavedUnderDistinctNamesWithOneFailedRenameEach)
{
    inbound_session s = session();
    for (int i = 0; i < 300; ++i) {
        std::string body = "copy " + std::to_string(i);
        incoming_file f = offer("same.txt", body.size(), 1700000000 + 2 * i);
        write_partial(f, body, s);
        ASSERT_EQ(move_received(f, s, cfg.get()), 1) << log_text();
    }
    EXPECT_EQ(files_rcvd, 300);
    // No pair is left once each file has been moved to its final name.
    EXPECT_EQ(partial_files(inbound), std::vector<std::string>{});
    std::set<std::string> bodies;
    for (const auto& e : fs::directory_iterator(inbound)) {
        std::FILE* fp = std::fopen(e.path().c_str(), "rb");
        char buf[32] = {};
        ASSERT_NE(fp, nullptr);
        std::size_t n = std::fread(buf, 1, sizeof buf, fp);
        std::fclose(fp);
        bodies.insert(std::string(buf, n));
    }
    // 300 distinct bodies read back means no copy overwrote another. 32 bytes holds the longest
    // body, "copy 299".
    EXPECT_EQ(bodies.size(), 300u);
    std::string log = log_text();
    std::size_t failed = 0;
    // Each search starts one past the last hit, so every "error renaming" line is counted once.
    // 299 is one per copy after the first.
    for (std::size_t at = log.find("error renaming"); at != std::string::npos;
         at = log.find("error renaming", at + 1))
        ++failed;
    EXPECT_EQ(failed, 299u);
}

TEST_F(NamesakeTest, AlreadyHaveFindsEachOfManyNamesakesAndNoOtherFile)
{
    inbound_session s = session();
    constexpr int copies = 300;
    for (int i = 0; i < copies; ++i) {
        std::string body = "copy " + std::to_string(i);
        incoming_file f = offer("crowd.txt", body.size(), 1700000000 + 2 * i);
        write_partial(f, body, s);
        ASSERT_EQ(move_received(f, s, cfg.get()), 1) << log_text();
    }
    char found[mavex::spool::INBOUND_PATH_SIZE];
    // Checks copies 299, 292, … down to 5. Reading the file at `found` proves the match is the
    // right namesake, not just one of equal size.
    for (int i = copies - 1; i >= 0; i -= 7) {
        std::string body = "copy " + std::to_string(i);
        ASSERT_EQ(have_file_already("crowd.txt", body.size(), 1700000000 + 2 * i, inbound.c_str(), found,
                                    sizeof found, 0, 0),
                  1)
            << i;
        std::ifstream in(found, std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, body) << found;
    }
    // Size 6 fits copies 0 to 9, but mtime 1700000600 was given to none, so nothing is had.
    EXPECT_EQ(have_file_already("crowd.txt", 6, 1700000000 + 2 * copies, inbound.c_str(), found, sizeof found,
                                0, 0),
              0);
}

TEST_F(NamesakeTest, AlreadyHaveLooksAgainAtWhatItKnewOfTheNamesakes)
{
    constexpr int taken = 40;
    // name(0) is the bare "same.bin"; name(i) appends ".i".
    auto name = [&](int i) { return inbound + "/same.bin" + (i ? "." + std::to_string(i) : std::string()); };
    for (int i = 0; i < taken; ++i) {
        // Copy i holds i+1 bytes at mtime 1000, so size alone picks the namesake: size 8 is
        // same.bin.7.
        write_file(name(i), std::string(size_t(i + 1), 'x'));
        set_mtime(name(i), 1000);
    }
    char found[mavex::spool::INBOUND_PATH_SIZE];
    auto have = [&](std::uint64_t size, std::int64_t mtime = 1000) {
        // Cleared first so a path left from an earlier call cannot pass for a fresh match.
        found[0] = '\0';
        return have_file_already("same.bin", size, mtime, inbound.c_str(), found, sizeof found, 0, 0);
    };
    ASSERT_EQ(have(8), 1);
    EXPECT_EQ(std::string(found), name(7));
    EXPECT_EQ(have(500), 0);
    // One added after the last is found.
    write_file(name(taken), std::string(100, 'z'));
    set_mtime(name(taken), 1000);
    ASSERT_EQ(have(100), 1);
    EXPECT_EQ(std::string(found), name(taken));
    // A namesake that went or changed is not taken for the file any more.
    fs::remove(name(7));
    EXPECT_EQ(have(8), 0);
    // same.bin.9 had 10 bytes and now holds 9, so size 10 matches nothing.
    write_file(name(9), std::string(9, 'y'));
    EXPECT_EQ(have(10), 0);
    // The tosser took the first one away, and a new namesake came under
    // its name: the same file offered again is had already.
    fs::remove(name(0));
    inbound_session s = session();
    incoming_file f = offer("same.bin", 3, 1700000000);
    write_partial(f, "new", s);
    ASSERT_EQ(move_received(f, s, cfg.get()), 1) << log_text();
    // same.bin.2 also has 3 bytes but mtime 1000, so only the new file at the bare name fits.
    ASSERT_EQ(have(3, 1700000000), 1);
    EXPECT_EQ(std::string(found), name(0));
}

// ---------------------------------------------------------------- cut names

TEST(FinalPathCut, TellsWhetherTheNameWasShortenedToEitherLimit)
{
    // "/i" leaves more than 255 characters of room, so the 255-character name limit cuts first.
    // The 251-character long_dir leaves 7, which puts the whole path at 259.
    const std::string short_dir = "/i";                        // the name limit (255) comes first
    const std::string long_dir = "/" + std::string(250, 'd');  // room for 7 characters
    struct row {
        std::string dir;
        std::string netname;
        bool ok;
        bool cut;
        std::size_t name_size;
    } rows[] = {
        {short_dir, std::string(254, 'n'), true, false, 254},
        {short_dir, std::string(255, 'n'), true, false, 255},
        {short_dir, std::string(256, 'n'), true, true, 255},
        {long_dir, std::string(6, 'n'), true, false, 6},
        {long_dir, std::string(7, 'n'), true, false, 7},
        {long_dir, std::string(8, 'n'), true, true, 7},
        // Escapes count as the characters they stand for.
        {long_dir, "\\x41\\x42\\x43\\x44\\x45\\x46\\x47", true, false, 7},
        {long_dir, "\\x41\\x42\\x43\\x44\\x45\\x46\\x47\\x48", true, true, 7},
        {long_dir, "", true, false, 1},
        {"/" + std::string(258, 'd'), "x", false, false, 0},
    };
    for (const row& r : rows) {
        char buf[mavex::spool::INBOUND_PATH_SIZE];
        // Starts opposite to the expected value, so the check proves the call wrote `cut`.
        bool cut = !r.cut;
        EXPECT_EQ(mavex::spool::build_final_path(buf, sizeof buf, r.dir.c_str(), r.netname.c_str(), 0, &cut),
                  r.ok)
            << r.netname;
        EXPECT_EQ(cut, r.cut) << r.dir.size() << " " << r.netname;
        if (r.ok) {
            EXPECT_EQ(std::strlen(buf), r.dir.size() + 1 + r.name_size) << r.netname;
        }
    }
}

// Long names that differ only past the length limit are cut to one final
// path. Each is another file: neither is had already, and neither replaces
// the other, whatever the overwrite masks say.
TEST_F(NamesakeTest, NamesCutToOnePathAreNeverHadAlreadyAndNeverReplaceEachOther)
{
    const std::string stem(240, 'n');
    const std::string first = stem + "_one.bin", second = stem + "_two.bin";
    // Guards the premise: the first name does not fit whole. `cut` is the path it is shortened to.
    ASSERT_GT(inbound.size() + 1 + first.size(), std::size_t(mavex::spool::INBOUND_PATH_MAX)) << inbound;
    const std::string cut =
        inbound + "/" + first.substr(0, mavex::spool::INBOUND_PATH_MAX - inbound.size() - 1);
    struct row {
        const char* what;
        mavex::core::mask_list overwrite;
    } rows[] = {
        {"no overwrite mask", {}},
        {"an overwrite mask matching both", {{"*.bin"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(inbound);
        make_dirs(inbound);
        cfg->overwrite_masks = r.overwrite;
        inbound_session s = session();
        incoming_file a = offer(first.c_str(), 5), b = offer(second.c_str(), 5);
        write_partial(a, "first", s);
        ASSERT_EQ(move_received(a, s, cfg.get()), 1) << log_text();
        ASSERT_EQ(read_file(cut), "first");
        // A 5-byte file with a.mtime sits at the cut path, yet neither long name is taken as
        // already had.
        for (const std::string& name : {first, second}) {
            char found[mavex::spool::INBOUND_PATH_SIZE] = {};
            EXPECT_EQ(have_file_already(name.c_str(), 5, a.mtime, inbound.c_str(), found, sizeof found, 0, 0),
                      0)
                << name.substr(stem.size()) << " had as " << found;
        }
        write_partial(b, "other", s);
        ASSERT_EQ(move_received(b, s, cfg.get()), 1) << log_text();
        std::vector<std::string> names = names_in(inbound);
        ASSERT_EQ(names.size(), 2u) << log_text();
        EXPECT_EQ(read_file(cut), "first");
        // `+` binds before `==`, so this picks whichever of the two names is not the cut path.
        const std::string other = inbound + "/" + names[0] == cut ? names[1] : names[0];
        EXPECT_EQ(read_file(inbound + "/" + other), "other");
        // No overwrite took place even with a mask matching both names.
        EXPECT_EQ(log_text().find("(overwrited)"), std::string::npos) << log_text();
    }
}

// ---------------------------------------------------------------- links

TEST_F(NamesakeTest, LinkToAFileOfTheOfferedSizeAndTimeIsNotTheFile)
{
    std::string target = at("elsewhere.bin");
    write_file(target, "12345");
    set_mtime(target, 1000);
    // The link has the offered size and time through its target, but it is not counted as the
    // file.
    ASSERT_EQ(::symlink(target.c_str(), (inbound + "/f.bin").c_str()), 0);
    char found[mavex::spool::INBOUND_PATH_SIZE] = {};
    EXPECT_EQ(have_file_already("f.bin", 5, 1000, inbound.c_str(), found, sizeof found, 0, 0), 0);
    // A regular copy after the link is still found.
    write_file(inbound + "/f.bin.1", "12345");
    set_mtime(inbound + "/f.bin.1", 1000);
    EXPECT_EQ(have_file_already("f.bin", 5, 1000, inbound.c_str(), found, sizeof found, 0, 0), 1);
    EXPECT_EQ(std::string(found), inbound + "/f.bin.1");
}

// ---------------------------------------------------------------- the index

TEST_F(NamesakeTest, FindPartialNeverMakesAPair)
{
    // Runs with and without the index. Either way an unknown file yields 0 and no pair is created.
    for (bool indexed : {true, false}) {
        inbound_session s = session(indexed);
        file_owner fp(std::fopen("/dev/null", "rbe"));  // cleared by the call
        EXPECT_EQ(find_partial(offer("new.bin", 100), s, cfg.get(), &fp), 0);
        EXPECT_FALSE(fp);
        EXPECT_EQ(partial_files(inbound), std::vector<std::string>{});
    }
    // No room for the file: it cannot be received now.
    cfg->minfree = 1;
    mavex::spool::set_free_space_fn([](const char*) { return std::uint32_t(0); });
    file_owner fp;
    EXPECT_EQ(find_partial(offer("new.bin", 100), session(), cfg.get(), &fp), -1);
    mavex::spool::set_free_space_fn(nullptr);
}

TEST_F(NamesakeTest, IndexFindsPairsMadeBeforeItAndFollowsTheSessionsOwnChanges)
{
    // A pair left by an earlier process, under any stem.
    write_file(inbound + "/0badf00d.hr", "old.bin 10 1700000000 2:5020/1@fidonet\n");
    write_file(inbound + "/0badf00d.dt", "12345");
    inbound_session s = session();
    file_owner fp;
    // "OLD.BIN" matches the described "old.bin". The handle comes back positioned at 5, the end of
    // the data already held, ready to resume.
    ASSERT_EQ(find_partial(offer("OLD.BIN", 10), s, cfg.get(), &fp), 1) << log_text();
    ASSERT_TRUE(fp);
    EXPECT_EQ(std::ftell(fp.get()), 5);
    fp.reset();
    // A pair this session makes is found by the next look-up; once the
    // file has its name, it is gone from the index too.
    incoming_file f = offer("mine.bin", 3);
    write_partial(f, "abc", s);
    ASSERT_EQ(find_partial(f, s, cfg.get(), &fp), 1);
    fp.reset();
    ASSERT_EQ(move_received(f, s, cfg.get()), 1) << log_text();
    // After the final move the pair is no longer found, indexed or not.
    EXPECT_EQ(find_partial(f, s, cfg.get(), &fp), 0);
    // A pair deleted behind the session's back is not offered any more.
    fs::remove(inbound + "/0badf00d.hr");
    fs::remove(inbound + "/0badf00d.dt");
    EXPECT_EQ(find_partial(offer("old.bin", 10), s, cfg.get(), &fp), 0);
    EXPECT_FALSE(fp);
}

// With duplicate killing on, a new pair for dup.bin at size 20 removes the old size-10 pair. That
// is logged at level 5, and the count of pair files stays at 2.
TEST_F(NamesakeTest, IndexedLookUpsKeepTheDuplicateRule)
{
    cfg->kill_dup_partial_files = 1;
    inbound_session s = session();
    write_partial(offer("dup.bin", 10), "12345", s);
    ASSERT_EQ(partial_files(inbound).size(), 2u);
    file_owner fp = open_partial(offer("dup.bin", 20), s, cfg.get());
    ASSERT_TRUE(fp);
    fp.reset();
    EXPECT_TRUE(logged_at(5, "dup partial file dup.bin removed")) << log_text();
    EXPECT_EQ(partial_files(inbound).size(), 2u);
}
