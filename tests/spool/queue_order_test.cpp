// Queue order: the sort rules case by case, whole lists, and the entry
// operations a session uses (append, take, count).
#include <gtest/gtest.h>

#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "spool/queue.h"
#include "spool/queue_order.h"
#include "spool_fixture.h"

using namespace mavex::spool;
using mavex::core::ftn_addr;
using spool_test::addr;

namespace {

// Each table row gives one entry as plain values, which make() turns into a queue_entry. A type of
// 0 is a plain file, and sent counts how often the entry was taken.
struct entry_spec {
    const char* address;  // "" = no address
    char type;
    int sent;
    const char* path;
    int64_t time;
};

// The four numeric address parts become -1 when the address text is empty, and the rows about an
// empty address depend on that. snprintf copies the path, cutting it to the entry's buffer and
// always ending it with a terminator.
queue_entry make(const entry_spec& s)
{
    queue_entry e;
    if (s.address[0] != '\0')
        e.addr = addr(s.address);
    else
        e.addr.zone = e.addr.net = e.addr.node = e.addr.point = -1;
    e.type = s.type;
    e.sent = s.sent;
    std::snprintf(e.path, sizeof e.path, "%s", s.path);
    e.time = s.time;
    return e;
}

// Each row asks queue_precedes whether n goes before r, with the two remote addresses in fa. Most
// rules come as a pair with the entries swapped, so the relation is shown to be strict: when two
// entries are equal under every rule, neither one precedes the other.
TEST(QueueOrder, EachRuleDecidesCaseByCase)
{
    const ftn_addr fa[] = {addr("2:5020/1"), addr("2:5020/2")};
    struct row {
        const char* why;
        entry_spec n, r;
        bool precedes;
    };
    // The rows show the order in which the rules decide. A higher sent count wins first, and
    // between two equally taken entries nothing further is compared. Next comes the address's
    // position in fa, where an empty address beats everything and unlisted addresses beat no
    // listed one. Then the type rank decides: s, r, m, l, d, then plain. Within 'd', the class
    // decides (packet, then arcmail, then other, then tic) before the time does, so "older packet
    // first" wins with 100 against 200.
    const row rows[] = {
        {"taken goes first", {"2:5020/2", 'l', 1, "a", 0}, {"2:5020/1", 's', 0, "b", 0}, true},
        {"untaken stays behind", {"2:5020/1", 's', 0, "a", 0}, {"2:5020/2", 'l', 1, "b", 0}, false},
        {"taken later goes first", {"", 0, 2, "a", 0}, {"", 0, 1, "b", 0}, true},
        {"equally taken never passes", {"2:5020/1", 's', 1, "a", 0}, {"2:5020/1", 'l', 1, "b", 0}, false},
        {"first remote address first", {"2:5020/1", 'l', 0, "a", 0}, {"2:5020/2", 's', 0, "b", 0}, true},
        {"second remote address later", {"2:5020/2", 's', 0, "a", 0}, {"2:5020/1", 'l', 0, "b", 0}, false},
        {"listed before unlisted", {"2:5020/2", 'l', 0, "a", 0}, {"2:5020/9", 's', 0, "b", 0}, true},
        {"unlisted after listed", {"2:5020/9", 's', 0, "a", 0}, {"2:5020/2", 'l', 0, "b", 0}, false},
        {"two unlisted by type", {"2:5020/9", 'm', 0, "a", 0}, {"2:5020/8", 'l', 0, "b", 0}, true},
        {"empty address goes first", {"", 'l', 0, "a", 0}, {"2:5020/1", 's', 0, "b", 0}, true},
        {"nothing passes an empty address", {"2:5020/1", 's', 0, "a", 0}, {"", 'l', 0, "b", 0}, false},
        {"status before request", {"2:5020/1", 's', 0, "a", 0}, {"2:5020/1", 'r', 0, "b", 0}, true},
        {"request before netmail", {"2:5020/1", 'r', 0, "a", 0}, {"2:5020/1", 'm', 0, "b", 0}, true},
        {"netmail before flow list", {"2:5020/1", 'm', 0, "a", 0}, {"2:5020/1", 'l', 0, "b", 0}, true},
        {"flow list before d", {"2:5020/1", 'l', 0, "a", 0}, {"2:5020/1", 'd', 0, "b", 0}, true},
        {"flow list after netmail", {"2:5020/1", 'l', 0, "a", 0}, {"2:5020/1", 'm', 0, "b", 0}, false},
        {"d before a plain file", {"2:5020/1", 'd', 0, "a", 0}, {"2:5020/1", 0, 0, "b", 0}, true},
        {"plain file never wins", {"2:5020/1", 0, 0, "a", 0}, {"2:5020/1", 'd', 0, "b", 0}, false},
        {"two outside types never decide", {"2:5020/1", 'x', 0, "a", 0}, {"2:5020/1", 0, 0, "b", 0}, false},
        {"same type never decides", {"2:5020/1", 'm', 0, "a", 0}, {"2:5020/1", 'm', 0, "b", 9}, false},
        {"packet before arcmail",
         {"2:5020/1", 'd', 0, "0000abcd.pkt", 200},
         {"2:5020/1", 'd', 0, "0000abcd.su0", 100},
         true},
        {"arcmail after packet",
         {"2:5020/1", 'd', 0, "0000abcd.su0", 100},
         {"2:5020/1", 'd', 0, "0000abcd.pkt", 200},
         false},
        {"older packet first", {"2:5020/1", 'd', 0, "b.pkt", 100}, {"2:5020/1", 'd', 0, "a.pkt", 200}, true},
        {"newer packet later", {"2:5020/1", 'd', 0, "a.pkt", 200}, {"2:5020/1", 'd', 0, "b.pkt", 100}, false},
        {"arcmail in capitals", {"2:5020/1", 'd', 0, "X.FR7", 500}, {"2:5020/1", 'd', 0, "y.txt", 1}, true},
        {"other before tic", {"2:5020/1", 'd', 0, "y.txt", 500}, {"2:5020/1", 'd', 0, "a.tic", 1}, true},
        {"tic after anything", {"2:5020/1", 'd', 0, "a.TIC", 1}, {"2:5020/1", 'd', 0, "b.zip", 500}, false},
        {"same class same time", {"2:5020/1", 'd', 0, "a.zip", 5}, {"2:5020/1", 'd', 0, "b.zip", 5}, false},
    };
    for (const row& r : rows) {
        queue_entry n = make(r.n), rr = make(r.r);
        // Streaming why names the failing row, since every row runs through the same EXPECT.
        EXPECT_EQ(queue_precedes(n, rr, fa, 2), r.precedes) << r.why;
    }
}

// Builds a list in the given order (head first), sorts it, and returns the
// paths in the sorted order.
std::vector<std::string> sort_paths(const std::vector<entry_spec>& entries, const ftn_addr* fa, int n)
{
    // Entries go in head first, in the order given, so the result shows where the sort leaves
    // entries that tie.
    queue q;
    for (const entry_spec& spec : entries) q.entries.push_back(make(spec));
    queue_sort(q, fa, n);
    std::vector<std::string> out;
    for (const queue_entry& e : q.entries) out.push_back(e.path);
    // Building the list backwards from rbegin and inserting at the front must give the forward
    // order again. This checks that the sort leaves the list consistent in both directions.
    std::vector<std::string> backwards;
    for (auto e = q.entries.rbegin(); e != q.entries.rend(); ++e)
        backwards.insert(backwards.begin(), e->path);
    EXPECT_EQ(backwards, out);
    return out;
}

// box2 and box1 are both plain files of the same address and tie on every rule. They stay in their
// input order, so the sort is stable.
TEST(QueueSort, OneAkaGoesStatusRequestNetmailFlowThenBoxFilesInListOrder)
{
    const ftn_addr fa[] = {addr("2:5020/1")};
    const auto got = sort_paths({{"2:5020/1", 0, 0, "box2", 0},
                                 {"2:5020/1", 'l', 0, "flow", 0},
                                 {"2:5020/1", 0, 0, "box1", 0},
                                 {"2:5020/1", 'm', 0, "mail", 0},
                                 {"2:5020/1", 'r', 0, "req", 0},
                                 {"2:5020/1", 's', 0, "stc", 0}},
                                fa, 1);
    EXPECT_EQ(got, (std::vector<std::string>{"stc", "req", "mail", "flow", "box2", "box1"}));
}

// a-box comes right after a-flow because 2:5020/1 is first in fa, so its entries lead even against
// b-stc. x-mail's address is unlisted, so it comes last despite being netmail.
TEST(QueueSort, AddressesComeInTheRemotesOrderWhateverTheirTypes)
{
    const ftn_addr fa[] = {addr("2:5020/1"), addr("2:5020/2")};
    const auto got = sort_paths({{"2:5020/2", 's', 0, "b-stc", 0},
                                 {"2:5020/9", 'm', 0, "x-mail", 0},
                                 {"2:5020/1", 0, 0, "a-box", 0},
                                 {"2:5020/2", 'm', 0, "b-mail", 0},
                                 {"2:5020/1", 'l', 0, "a-flow", 0}},
                                fa, 2);
    EXPECT_EQ(got, (std::vector<std::string>{"a-flow", "a-box", "b-stc", "b-mail", "x-mail"}));
}

// The taken plain file passes the status record because the sent count is compared before the
// type.
TEST(QueueSort, TakenEntriesMoveInFront)
{
    const ftn_addr fa[] = {addr("2:5020/1")};
    const auto got = sort_paths(
        {{"2:5020/1", 's', 0, "stc", 0}, {"2:5020/1", 0, 1, "taken", 0}, {"2:5020/1", 'm', 0, "mail", 0}}, fa,
        1);
    EXPECT_EQ(got, (std::vector<std::string>{"taken", "stc", "mail"}));
}

TEST(QueueSort, EmptyAndSingleListsStayAsTheyAre)
{
    queue none;
    // An empty queue with no addresses at all (nullptr, 0) must pass through the sort unharmed.
    queue_sort(none, nullptr, 0);
    EXPECT_TRUE(none.empty());
    const ftn_addr fa[] = {addr("2:5020/1")};
    EXPECT_EQ(sort_paths({{"2:5020/1", 'm', 0, "only", 0}}, fa, 1), std::vector<std::string>{"only"});
}

// The SpoolTest fixture supplies cfg and at(), which queue_add_entry, queue_sizes and the file
// helpers use.
class QueueOps : public spool_test::SpoolTest {};

TEST_F(QueueOps, AppendedFilesGoToTheTailAndAreTakenInOrder)
{
    ftn_addr a = addr("2:5020/1");
    queue q;
    // queue_add_entry puts each new entry at the head, so "/x/second" ends up ahead of "/x/first".
    // queue_append_file puts its entry at the tail.
    queue_add_entry(q, "/x/first", &a, 'f', 'd', 'l', cfg.get());
    queue_add_entry(q, "/x/second", &a, 'h', 's', 'r', cfg.get());
    queue_append_file(q, "/x/appended", &a, 'h', 'a', 0, cfg.get());
    ASSERT_EQ(q.entries.size(), 3u);
    queue_entry* first = &q.entries.front();
    queue_entry* second = &*std::next(q.entries.begin());
    queue_entry* third = &q.entries.back();
    EXPECT_STREQ(first->path, "/x/second");
    EXPECT_STREQ(second->path, "/x/first");
    EXPECT_STREQ(third->path, "/x/appended");
    // Stepping back two from end() must reach the middle entry, so the links toward the tail hold
    // up after mixed head and tail inserts.
    EXPECT_EQ(&*std::prev(q.entries.end(), 2), second);
    // Only "/x/second" was added with type 'r', so it is the one request counted.
    EXPECT_EQ(queue_count_requests(q), 1);

    // queue_next_unsent hands out the first entry whose sent is 0, starting from the head, and
    // marks it taken by setting sent to 1.
    queue_entry* e = queue_next_unsent(q);
    EXPECT_EQ(e, first);
    EXPECT_EQ(e->sent, 1);
    EXPECT_EQ(queue_next_unsent(q), second);
    queue_add_entry(q, "/x/later", &a, 'f', 'd', 0, cfg.get());  // taken entries stay in place
    // The later entry was put at the head, so it comes out ahead of the still unsent third entry.
    EXPECT_EQ(queue_next_unsent(q), &q.entries.front());
    EXPECT_EQ(queue_next_unsent(q), third);
    // nullptr means every entry has been taken.
    EXPECT_EQ(queue_next_unsent(q), nullptr);
    q.clear();
    EXPECT_TRUE(q.empty());

    queue alone;
    // A null address is stored as -1 in each numeric part with an empty domain, the same form
    // make() uses for an empty address.
    queue_append_file(alone, "/x/a", nullptr, 'h', 0, 0, cfg.get());
    ASSERT_FALSE(alone.empty());
    EXPECT_EQ(alone.entries.front().addr.zone, -1);
    EXPECT_EQ(alone.entries.front().addr.point, -1);
    EXPECT_EQ(alone.entries.front().addr.domain[0], '\0');
}

TEST_F(QueueOps, PathsAreCutAt259Characters)
{
    const std::string longp(400, 'p');
    queue q;
    queue_add_entry(q, longp.c_str(), nullptr, 'f', 0, 0, cfg.get());
    ASSERT_FALSE(q.empty());
    // The path buffer holds 259 characters plus the terminator. A 400-character path is cut to 259
    // characters and still queued.
    EXPECT_EQ(std::string(q.entries.front().path), std::string(259, 'p'));
}

TEST_F(QueueOps, SizesFillPlainFilesAndSplitNetmailFromFiles)
{
    spool_test::write_file(at("a.pkt"), std::string(70, 'x'));
    spool_test::write_file(at("b.zip"), std::string(30, 'x'));
    queue q;
    // Type 'm' makes a.pkt count toward the netmail total. b.zip and the missing "gone" file have
    // type 0 and count toward files.
    queue_add_entry(q, at("a.pkt").c_str(), nullptr, 'c', 'd', 'm', cfg.get());
    queue_add_entry(q, at("b.zip").c_str(), nullptr, 'f', 'd', 0, cfg.get());
    queue_add_entry(q, at("gone").c_str(), nullptr, 'f', 'd', 0, cfg.get());
    int64_t mail = -1, files = -1;
    // Both totals start at -1, so 70 and 30 show that queue_sizes overwrites them rather than
    // adding to them. The missing file adds nothing.
    queue_sizes(q, &mail, &files);
    EXPECT_EQ(mail, 70);
    EXPECT_EQ(files, 30);
    const queue_entry& zip = *std::next(q.entries.begin());
    // queue_sizes also records the size and modification time of a plain entry from the file on
    // disk.
    EXPECT_EQ(zip.size, 30);
    EXPECT_GT(zip.time, 0);
}

TEST_F(QueueOps, AFlowListCountsItsLastLineWithoutALineFeedOnlyOnceTheListHasSettled)
{
    // "0000abcd" is a file of its own; the tosser is still writing the
    // line of "0000abcd.pkt".
    spool_test::write_file(at("a.zip"), std::string(30, 'x'));
    spool_test::write_file(at("0000abcd"), std::string(5, 'x'));
    const std::string list = at("list.flo");
    // Each case writes the list anew. want is both the files total and the list entry's own size,
    // since the list is the queue's only entry.
    const struct {
        const char* how;
        std::string text;
        int64_t age_seconds;  // 0: just written
        int64_t want;
    } cases[] = {
        {"just written", "^" + at("a.zip") + "\n^" + at("0000abcd"), 0, 30},
        {"settled", "^" + at("a.zip") + "\n^" + at("0000abcd"), 60, 35},
        {"every line ended", "^" + at("a.zip") + "\n^" + at("0000abcd") + "\n", 0, 35},
    };
    for (const auto& c : cases) {
        spool_test::write_file(list, c.text);
        // The modification time is moved back, and the content is left as it is.
        if (c.age_seconds > 0) spool_test::set_mtime(list, time(nullptr) - c.age_seconds);
        queue q;
        queue_add_entry(q, list.c_str(), nullptr, 'f', 0, 'l', cfg.get());
        int64_t mail = -1, files = -1;
        queue_sizes(q, &mail, &files);
        EXPECT_EQ(files, c.want) << c.how;
        EXPECT_EQ(q.entries.front().size, c.want) << c.how;
    }
}

}  // namespace
