// The scan of one address through a shared directory reading finds exactly
// what a walk over every name finds (mixed case, points, other zones and
// domains, flags of other nodes, both layouts), concurrent scans never use
// a reading that began before they asked, and the reading keeps readdir's
// order.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/nodes.h"
#include "spool/dir_listing.h"
#include "spool/hold_try.h"
#include "spool/node_state.h"
#include "spool/outbound_names.h"
#include "spool/queue.h"
#include "spool/scan.h"
#include "spool_fixture.h"

using namespace mavex::spool;
using mavex::core::ftn_addr;
using spool_test::addr;
using spool_test::write_file;

namespace {

constexpr int64_t now = spool_test::fixed_now;

char show(char c) { return c != 0 ? c : '-'; }

// Every item a scan hands over, in order: "<addr> <type><flavour><action>
// <path below root>", shared members marked.
class recording_sink final : public scan_sink {
public:
    explicit recording_sink(std::string root) : root_(std::move(root)) {}
    void take(const queue_item& it, const ftn_addr* a, mavex::core::config_record*) override
    {
        items.push_back(line(it, a));
    }
    void take_shared(const queue_item& it, const ftn_addr* member, mavex::core::config_record*) override
    {
        items.push_back("shared " + line(it, member));
    }
    std::vector<std::string> items;

private:
    std::string line(const queue_item& it, const ftn_addr* a) const
    {
        std::string path = it.path;
        if (path.rfind(root_ + "/", 0) == 0) path = path.substr(root_.size() + 1);
        return (a != nullptr ? mavex::core::ftnaddr_text(*a) : std::string("-")) + " " + show(it.type) +
               show(it.flavour) + show(it.action) + " " + path;
    }
    std::string root_;
};

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// The directory a session's scan reads for an address ("" when none).
std::string scan_dir_of(const ftn_addr& a, const mavex::core::config_record& cfg)
{
    char dir[SPOOL_PATH_SIZE];
    outbound_path(dir, &a, cfg.domains, cfg.aso);
    if (dir[0] == '\0' || !cut_at_last_separator(dir)) return {};
    return dir;
}

std::vector<std::string> plain_readdir(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
    ::closedir(d);
    return out;
}

bool hex_key(const char* name, uint64_t* key)
{
    unsigned v = 0;
    int used = 0;
    if (std::sscanf(name, "%2x%n", &v, &used) != 1 || used != 2) return false;
    *key = v;
    return true;
}

class SharedReading : public spool_test::FixedClockTest {
protected:
    struct outcome {
        std::vector<std::string> items;
        std::vector<char> busy;  // of every address asked, in order
    };

    // One scan of the address's directory, by the shared reading or by the
    // walk, with the busy marks it left on the nodes of `asked`.
    outcome scan_once(const char* address, bool walk, const std::vector<const char*>& asked)
    {
        clear_queue_states(cfg.get());
        const ftn_addr a = addr(address);
        const std::string dir = scan_dir_of(a, *cfg);
        recording_sink sink(root);
        if (walk)
            scan_outbound_dir_walk(sink, dir.c_str(), a, cfg.get());
        else
            scan_outbound_dir(sink, dir.c_str(), a, cfg.get());
        outcome out{sink.items, {}};
        for (const char* n : asked) out.busy.push_back(show(node(n)->busy));
        return out;
    }

    // For each address: the same items in the same order and the same busy
    // marks by both ways; then the items against the expected set.
    void expect_same(const std::vector<std::pair<const char*, std::vector<std::string>>>& table,
                     const std::vector<const char*>& nodes)
    {
        for (const auto& [address, want] : table) {
            SCOPED_TRACE(address);
            const outcome shared = scan_once(address, false, nodes);
            const outcome walked = scan_once(address, true, nodes);
            EXPECT_EQ(shared.items, walked.items);
            EXPECT_EQ(shared.busy, walked.busy);
            EXPECT_EQ(sorted(shared.items), sorted(want));
        }
    }
};

TEST_F(SharedReading, BsoScanOfOneAddressFindsWhatTheWalkFinds)
{
    add_domain("othernet", "othernet", 1);
    const std::vector<const char*> nodes = {"2:5020/1",    "2:5020/2",  "2:5020/1000",    "2:5020/1.7",
                                            "2:5020/1.10", "3:633/267", "1:1/1@othernet", "2:5020/3",
                                            "2:5020/1.8",  "2:5020/4",  "2:5020/43981"};
    for (const char* n : nodes) add_node(n);
    for (const char* name : {"139c0001.out",
                             "139C0001.FLO",
                             "139c0001.Req",
                             "139c0001.CSY",
                             "139c0001.try",
                             "139c0001.ou",
                             "139c00010.out",
                             "x39c0001.out",
                             "139c0001.out.tmp",
                             "139c0002.cut",
                             "139c0002.bsy",
                             "139c03e8.out",
                             "139C03E8.Ilo",
                             "139c03E8.hUt",
                             "139c0004.hld",
                             "139c0004.flo",
                             "139cABCD.dut",
                             "139cabcd.bsy",
                             "139c0001.pnt/00000007.dlo",
                             "139c0001.pnt/00000007.OUT",
                             "139c0001.pnt/0000000A.hut",
                             "139c0001.pnt/0000000a.bsy",
                             "139c0001.pnt/00000008.txt",
                             "139C0001.PNT/00000008.clo"})
        write_file(at(std::string("outbound/") + name), "x");
    write_file(at("outbound/139c0004.hld"), std::to_string(now + 600));
    write_file(at("outbound.003/0279010b.cut"), "x");
    write_file(at("outbound.003/0279010B.FLO"), "x");
    write_file(at("outbound.003/139c0001.out"), "x");
    write_file(at("othernet/00010001.out"), "x");
    write_file(at("othernet/00010001.bsy"), "x");

    expect_same(
        {
            {"2:5020/1",
             {"2:5020/1@fidonet mod outbound/139c0001.out", "2:5020/1@fidonet lFd outbound/139C0001.FLO",
              "2:5020/1@fidonet rhs outbound/139c0001.Req"}},
            {"2:5020/2", {"2:5020/2@fidonet mcd outbound/139c0002.cut"}},
            {"2:5020/1000",
             {"2:5020/1000@fidonet mod outbound/139c03e8.out",
              "2:5020/1000@fidonet lId outbound/139C03E8.Ilo",
              "2:5020/1000@fidonet mhd outbound/139c03E8.hUt"}},
            {"2:5020/43981", {"2:5020/43981@fidonet mdd outbound/139cABCD.dut"}},
            {"2:5020/4", {"2:5020/4@fidonet lfd outbound/139c0004.flo"}},
            {"2:5020/1.7",
             {"2:5020/1.7@fidonet ldd outbound/139c0001.pnt/00000007.dlo",
              "2:5020/1.7@fidonet mOd outbound/139c0001.pnt/00000007.OUT"}},
            {"2:5020/1.10", {"2:5020/1.10@fidonet mhd outbound/139c0001.pnt/0000000A.hut"}},
            {"2:5020/1.8", {}},
            {"3:633/267",
             {"3:633/267@fidonet mcd outbound.003/0279010b.cut",
              "3:633/267@fidonet lFd outbound.003/0279010B.FLO"}},
            {"1:1/1@othernet", {"1:1/1@othernet mod othernet/00010001.out"}},
            {"2:5020/3", {}},
        },
        nodes);
    // The flags met mark their own node only.
    EXPECT_EQ(scan_once("2:5020/1", false, {"2:5020/1", "2:5020/2"}).busy, (std::vector<char>{'c', '-'}));
    EXPECT_EQ(scan_once("2:5020/1.10", false, {"2:5020/1.10", "2:5020/1"}).busy,
              (std::vector<char>{'b', '-'}));
    EXPECT_EQ(node("2:5020/4")->hold_until, 0);  // cleared by the last scan; the hold file stays
    EXPECT_TRUE(spool_test::exists(at("outbound/139c0004.hld")));
}

TEST_F(SharedReading, AsoScanOfOneAddressFindsWhatTheWalkFinds)
{
    cfg->aso = 1;
    const std::vector<const char*> nodes = {"2:5020/1", "2:5020/1.7", "3:633/267", "2:5020/2", "2:5020/10"};
    for (const char* n : nodes) add_node(n);
    for (const char* name :
         {"2.5020.1.0.hut", "02.5020.0001.0.Flo", "2.5020.1.0.hutt", "2.5020.1.0.hu", "2.5020.1.hut",
          "2.5020.1.7.dlo", "2.5020.1.7.BSY", "3.633.267.0.cut", "2.5020.2.0.bsy", "2.5020.2.0.ilo",
          "2.5020.10.0.out", "2.5020.1.0.txt", "2.5020.99999999999.0.out"})
        write_file(at(std::string("outbound/") + name), "x");

    expect_same(
        {
            {"2:5020/1",
             {"2:5020/1@fidonet mhd outbound/2.5020.1.0.hut",
              "2:5020/1@fidonet lFd outbound/02.5020.0001.0.Flo"}},
            {"2:5020/1.7", {"2:5020/1.7@fidonet ldd outbound/2.5020.1.7.dlo"}},
            {"3:633/267", {"3:633/267@fidonet mcd outbound/3.633.267.0.cut"}},
            {"2:5020/2", {"2:5020/2@fidonet lid outbound/2.5020.2.0.ilo"}},
            {"2:5020/10", {"2:5020/10@fidonet mod outbound/2.5020.10.0.out"}},
        },
        nodes);
    EXPECT_EQ(scan_once("2:5020/1.7", false, {"2:5020/1.7", "2:5020/1", "2:5020/2"}).busy,
              (std::vector<char>{'b', '-', '-'}));
}

TEST_F(SharedReading, ConcurrentScansEachFindTheFileMadeJustBeforeAndNotTheOneRemoved)
{
    constexpr int threads = 8, rounds = 40;
    std::atomic<int> misses{0};
    // The node table sorts itself on its first look-up, which the daemon
    // does under node_lock; this test creates no locks, so it looks once
    // before its threads do.
    mavex::core::node_get(addr("2:5020/100"), cfg.get());
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const ftn_addr a = addr(("2:5020/" + std::to_string(100 + t)).c_str());
            const std::string dir = scan_dir_of(a, *cfg);
            char name[32];
            for (int r = 0; r < rounds; ++r) {
                // A new name each round; the one before is gone by now.
                std::snprintf(name, sizeof name, "/139c%04x.%cut", 100 + t, "icdoh"[r % 5]);
                const std::string path = dir + name;
                write_file(path, "x");
                recording_sink sink(root);
                scan_outbound_dir(sink, dir.c_str(), a, cfg.get());
                if (sink.items.size() != 1 || sink.items[0].find(name + 1) == std::string::npos) ++misses;
                std::remove(path.c_str());
            }
        });
    }
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(misses.load(), 0);
}

TEST_F(SharedReading, ReadingKeepsReaddirOrderAndListsEachKeyInIt)
{
    const std::string dir = at("outbound");
    for (const char* name : {"10a", "20b", "10c", "zz", "1", "10d", "ff"}) write_file(dir + "/" + name, "x");
    const auto names = dir_listing_read(dir, hex_key);
    ASSERT_EQ(names->error, 0);
    std::vector<std::string> listed;
    for (size_t i = 0; i < names->size(); ++i) listed.emplace_back(names->name(i));
    const std::vector<std::string> plain = plain_readdir(dir);
    EXPECT_EQ(listed, plain);

    std::vector<std::string> tens;
    for (const uint32_t i : names->with_key(0x10)) tens.emplace_back(names->name(i));
    std::vector<std::string> want;
    for (const std::string& n : plain) {
        if (n.rfind("10", 0) == 0) want.push_back(n);
    }
    EXPECT_EQ(tens, want);
    EXPECT_EQ(names->with_key(0xff).size(), 1u);
    EXPECT_TRUE(names->with_key(0x1).empty());  // "1" has no two-digit key
    EXPECT_TRUE(names->with_key(0x33).empty());

    const auto missing = dir_listing_read(at("nowhere"), hex_key);
    EXPECT_EQ(missing->error, ENOENT);
    EXPECT_EQ(missing->size(), 0u);
}

TEST_F(SharedReading, CrowdedDirectoryIsReadWholeTwice)
{
    // Enough names that the buffers of a reading come from their own pages;
    // the second reading is sized by the first.
    const std::string dir = at("outbound");
    spool_test::make_dirs(dir);
    for (int i = 0; i < 6000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%02x%06d", i % 256, i);
        write_file(dir + "/" + name, "");
    }
    for (int round = 0; round < 2; ++round) {
        const auto names = dir_listing_read(dir, hex_key);
        ASSERT_EQ(names->error, 0);
        std::vector<std::string> listed;
        for (size_t i = 0; i < names->size(); ++i) listed.emplace_back(names->name(i));
        const std::vector<std::string> plain = plain_readdir(dir);
        EXPECT_EQ(listed, plain);
        std::vector<std::string> want, got;
        for (const std::string& n : plain) {
            if (n.rfind("2a", 0) == 0) want.push_back(n);
        }
        for (const uint32_t i : names->with_key(0x2a)) got.emplace_back(names->name(i));
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.size(), 24u);
    }
}

TEST_F(SharedReading, ReadingsOfAnOutboundWhoseFlagsComeAndGoUseAFewBufferSizesNoThreadCacheKeeps)
{
    // Each reading is sized by the last one. A buffer of a new size at every
    // reading, or one small enough for glibc to keep in the cache of the
    // thread that frees it (up to about 1 KiB), would leave chunks of every
    // size in the malloc caches of the session threads that let go of them.
    const std::string dir = at("outbound");
    spool_test::make_dirs(dir);
    auto name = [&](int i, const char* ext) {
        char text[16];
        std::snprintf(text, sizeof text, "%08x.%s", 0x139c0000 + i, ext);
        return dir + "/" + text;
    };
    for (int i = 0; i < 50; ++i) write_file(name(i, "out"), "");
    std::set<size_t> text, starts, keyed;
    for (int round = 0; round <= 60; ++round) {
        // 0 to 49 flags, more or fewer than at the reading before.
        const int flags = round * 37 % 50;
        for (int i = 0; i < 50; ++i) {
            if (i < flags)
                write_file(name(i, "bsy"), "");
            else
                std::remove(name(i, "bsy").c_str());
        }
        const auto names = dir_listing_read(dir, hex_key);
        ASSERT_EQ(names->size(), size_t(52 + flags));  // with "." and ".."
        EXPECT_GE(names->text.capacity() + 1, 2048u);
        EXPECT_GE(names->starts.capacity() * sizeof names->starts[0], 2048u);
        EXPECT_GE(names->keyed.capacity() * sizeof names->keyed[0], 2048u);
        // The first reading has none before it to be sized by.
        if (round == 0) continue;
        text.insert(names->text.capacity());
        starts.insert(names->starts.capacity());
        keyed.insert(names->keyed.capacity());
    }
    EXPECT_LE(text.size(), 3u);
    EXPECT_LE(starts.size(), 3u);
    EXPECT_LE(keyed.size(), 3u);
}

TEST_F(SharedReading, MissingDirectoryIsLoggedAsBefore)
{
    cfg->domains[0].dir = "absent";
    recording_sink sink(root);
    const ftn_addr a = addr("2:5020/1");
    const std::string dir = scan_dir_of(a, *cfg);
    scan_outbound_dir(sink, dir.c_str(), a, cfg.get());
    EXPECT_TRUE(sink.items.empty());
    EXPECT_NE(log_text().find("1: cannot opendir " + dir + ": "), std::string::npos) << log_text();
}

}  // namespace
