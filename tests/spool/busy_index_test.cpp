// The index of held busy flags: a release finds the flag of exactly its
// address and type (domain spelled in any case, points, other zones and
// domains, the other type left alone), and released slots are reused
// front first, so the held list keeps the order a walk from the front gave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spool/busy.h"
#include "spool_fixture.h"

using namespace mavex::spool;
using mavex::core::ftn_addr;
using spool_test::addr;

namespace {

class BusyIndex : public spool_test::SpoolTest {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        bsy_lock_init();
        spool_test::make_dirs(at("outbound"));
    }
    void TearDown() override
    {
        bsy_remove_all(cfg.get());
        SpoolTest::TearDown();
    }
    void take(const char* address, char type)
    {
        ftn_addr a = addr(address);
        ASSERT_EQ(bsy_add(&a, type, cfg.get()), 1) << address;
    }
    // The flags of net 5020 in the order bsy_remove_all releases them,
    // which is the order of the held list, paths below root.
    std::vector<std::string> release_order()
    {
        lines.clear();
        bsy_remove_all(cfg.get());
        bsy_lock_init();
        std::vector<std::string> out;
        const std::string head = "unlinked `" + root + "/outbound/139c";
        for (const auto& [level, text] : lines) {
            if (text.rfind(head, 0) == 0) out.push_back(text.substr(head.size() - 4, 12));
        }
        return out;
    }
};

TEST_F(BusyIndex, ReleaseFindsTheFlagOfExactlyItsAddressAndType)
{
    add_domain("othernet", "othernet", 1);
    for (const char* a : {"2:5020/1", "2:5020/1.7", "2:5020/1.70", "3:633/267", "2:633/267",
                          "2:5020/1@othernet", "1:5020/1@othernet"})
        take(a, BSY_SESSION);
    take("2:5020/1", BSY_CALLING);
    take("2:5020/1.7", BSY_CALLING);

    struct step {
        const char* address;
        char type;
        std::vector<std::string> left;  // flag files after the release
    };
    const std::vector<step> table = {
        {"2:5020/2",
         BSY_SESSION,
         {"othernet.002/", "othernet.002/139c0001.bsy", "othernet/", "othernet/139c0001.bsy", "outbound.003/",
          "outbound.003/0279010b.bsy", "outbound/", "outbound/0279010b.bsy", "outbound/139c0001.bsy",
          "outbound/139c0001.csy", "outbound/139c0001.pnt/", "outbound/139c0001.pnt/00000007.bsy",
          "outbound/139c0001.pnt/00000007.csy", "outbound/139c0001.pnt/00000046.bsy"}},
        {"2:5020/1@FIDONET",
         BSY_SESSION,
         {"othernet.002/", "othernet.002/139c0001.bsy", "othernet/", "othernet/139c0001.bsy", "outbound.003/",
          "outbound.003/0279010b.bsy", "outbound/", "outbound/0279010b.bsy", "outbound/139c0001.csy",
          "outbound/139c0001.pnt/", "outbound/139c0001.pnt/00000007.bsy",
          "outbound/139c0001.pnt/00000007.csy", "outbound/139c0001.pnt/00000046.bsy"}},
        {"2:5020/1",
         BSY_SESSION,  // already released: nothing more goes
         {"othernet.002/", "othernet.002/139c0001.bsy", "othernet/", "othernet/139c0001.bsy", "outbound.003/",
          "outbound.003/0279010b.bsy", "outbound/", "outbound/0279010b.bsy", "outbound/139c0001.csy",
          "outbound/139c0001.pnt/", "outbound/139c0001.pnt/00000007.bsy",
          "outbound/139c0001.pnt/00000007.csy", "outbound/139c0001.pnt/00000046.bsy"}},
        {"2:5020/1.7",
         BSY_CALLING,
         {"othernet.002/", "othernet.002/139c0001.bsy", "othernet/", "othernet/139c0001.bsy", "outbound.003/",
          "outbound.003/0279010b.bsy", "outbound/", "outbound/0279010b.bsy", "outbound/139c0001.csy",
          "outbound/139c0001.pnt/", "outbound/139c0001.pnt/00000007.bsy",
          "outbound/139c0001.pnt/00000046.bsy"}},
        {"3:633/267",
         BSY_SESSION,
         {"othernet.002/", "othernet.002/139c0001.bsy", "othernet/", "othernet/139c0001.bsy", "outbound/",
          "outbound/0279010b.bsy", "outbound/139c0001.csy", "outbound/139c0001.pnt/",
          "outbound/139c0001.pnt/00000007.bsy", "outbound/139c0001.pnt/00000046.bsy"}},
        {"2:5020/1@othernet",
         BSY_SESSION,
         {"othernet/", "othernet/139c0001.bsy", "outbound/", "outbound/0279010b.bsy", "outbound/139c0001.csy",
          "outbound/139c0001.pnt/", "outbound/139c0001.pnt/00000007.bsy",
          "outbound/139c0001.pnt/00000046.bsy"}},
        {"2:5020/1.70",
         BSY_SESSION,
         {"othernet/", "othernet/139c0001.bsy", "outbound/", "outbound/0279010b.bsy", "outbound/139c0001.csy",
          "outbound/139c0001.pnt/", "outbound/139c0001.pnt/00000007.bsy"}},
    };
    for (const step& s : table) {
        SCOPED_TRACE(std::string(s.address) + " " + s.type);
        ftn_addr a = addr(s.address);
        bsy_remove(&a, s.type, cfg.get());
        EXPECT_EQ(spool_test::tree(root), s.left);
    }
}

TEST_F(BusyIndex, ReleasedSlotsAreReusedFrontFirstSoTheHeldListKeepsItsOrder)
{
    // Once every flag is released, all slots are free: new flags then take
    // them from the front, whatever earlier tests of the process left.
    for (const char* a : {"2:5020/5", "2:5020/6", "2:5020/7", "2:5020/8"}) take(a, BSY_SESSION);
    release_order();
    for (const char* a : {"2:5020/1", "2:5020/2", "2:5020/3", "2:5020/4"}) take(a, BSY_SESSION);
    // Released in the order 2, 4, 3: the free slots nearest the front are
    // then those of 2, 3 and 4, and new flags fill them in that order.
    for (const char* a : {"2:5020/2", "2:5020/4", "2:5020/3"}) {
        ftn_addr f = addr(a);
        bsy_remove(&f, BSY_SESSION, cfg.get());
    }
    take("2:5020/10", BSY_SESSION);
    take("2:5020/11", BSY_CALLING);
    take("2:5020/12", BSY_SESSION);
    EXPECT_EQ(release_order(),
              (std::vector<std::string>{"139c0001.bsy", "139c000a.bsy", "139c000b.csy", "139c000c.bsy"}));
}

}  // namespace
