/*
 * Tests the node table: domain look-up by name and by zone, merging of repeated node_add calls,
 * password sharing, and the defnode template, which fills unknown addresses and refreshes expired
 * records after an hour on a fake clock. It also covers the order and locking of node_foreach,
 * node_poll with a pluggable poll creator, and that nothing is logged while node_lock is held. The
 * fixture installs fake_clock and one fidonet domain in zone 2 with own address 2:5020/1, so
 * partial addresses such as "1042" are completed as 2:5020/1042@fidonet. The clock hook and poll
 * creator are global to the node code, so TearDown removes both.
 */
#include "core/nodes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/sync.h"
#include "tests/support/ftn_address.h"
#include "tests/support/log_lines.h"

namespace mavex::core {
namespace {

using test_support::addr_of;

// The fake time is moved only by the test thread, adding seconds to fake_now.
int64_t fake_now = 1000000;
int64_t fake_clock() { return fake_now; }

// The default empty alias means the domain stands for itself.
ftn_domain make_domain(const char* name, int zone, const char* alias = "")
{
    ftn_domain d;
    std::snprintf(d.name, sizeof d.name, "%s", name);
    d.defzone = zone;
    d.alias_for = alias;
    return d;
}

// True when another thread can take node_lock within two seconds, i.e. the
// caller does not hold it. A blocked probe finishes on its own later.
bool node_lock_free_elsewhere()
{
    // The flag lives in a shared_ptr, so it outlives this function if the detached thread is still
    // blocked on the lock after the wait.
    auto got = std::make_shared<std::atomic<bool>>(false);
    std::thread([got] {
        mutex_lock(&node_lock);
        got->store(true);
        mutex_unlock(&node_lock);
    }).detach();
    // Polls up to 200 times at 10 ms each, two seconds in all.
    for (int i = 0; i < 200 && !got->load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return got->load();
}

class NodeTable : public testing::Test {
protected:
    void SetUp() override
    {
        nodes_lock_init();
        fake_now = 1000000;
        nodes_set_clock(fake_clock);
        cfg.domains.push_back(make_domain("fidonet", 2));
        cfg.addrs.push_back(addr_of("2:5020/1@fidonet"));
    }
    void TearDown() override
    {
        nodes_set_clock(nullptr);
        node_set_poll_creator(nullptr);
    }

    // Adds the `defnode` template the way a `defnode` line does.
    ftn_node* add_template(const char* hosts, int ip)
    {
        node_values v;
        v.hosts = hosts;
        v.IP = ip;
        v.MD = 1;
        v.obox = "/tmpl/out";
        v.bw_send = 1000;
        v.bw_recv = 2000;
        // The template lives at defnode_addr(). It is marked NODE_CONFIG and defnode_present is
        // set so look-ups of unknown addresses copy from it.
        ftn_node* t = node_add(defnode_addr(), v, &cfg);
        t->listed = NODE_CONFIG;
        cfg.defnode_present = 1;
        return t;
    }

    bool was_logged(int level, const std::string& text) { return log_.has(level, text); }

    config_record cfg;
    test_support::log_lines log_;
};

// Lower-case "othernet" finds "OtherNet", and an empty name finds nothing.
TEST_F(NodeTable, DomainByNameIgnoresCase)
{
    cfg.domains.push_back(make_domain("OtherNet", 1));
    ASSERT_NE(domain_by_name("othernet", cfg.domains), nullptr);
    EXPECT_STREQ(domain_by_name("othernet", cfg.domains)->name, "OtherNet");
    EXPECT_EQ(domain_by_name("nonet", cfg.domains), nullptr);
    EXPECT_EQ(domain_by_name("", cfg.domains), nullptr);
}

// Rules in order: a domain whose defzone matches, then the domain of the first own address in that
// zone, then the first own address overall, with an error. Aliases are skipped throughout.
TEST_F(NodeTable, DomainForAZoneFollowsTheRulesInOrder)
{
    domain_list domains = {make_domain("fido", 0, "fidonet"), make_domain("fidonet", 2),
                           make_domain("othernet", 1)};
    std::vector<ftn_addr> own = {addr_of("2:5020/1@fidonet"), addr_of("4:1/1@fournet"),
                                 addr_of("4:2/2@second")};
    EXPECT_STREQ(domain_name_by_zone(2, own, domains), "fidonet");
    EXPECT_STREQ(domain_name_by_zone(1, own, domains), "othernet");
    // Two own addresses are in zone 4; "fournet" wins because it comes first.
    EXPECT_STREQ(domain_name_by_zone(4, own, domains), "fournet");  // first own in zone
    EXPECT_TRUE(log_.all().empty());
    // An alias never stands for a zone, even with defzone 0.
    EXPECT_STREQ(domain_name_by_zone(0, own, domains), "fidonet");
    // No non-alias domain has defzone 0 and no own address is in zone 0, so the first own
    // address's domain is assumed.
    EXPECT_TRUE(was_logged(LOG_ERROR, "Cannot find domain for zone 0, assuming 'fidonet'"));
}

TEST_F(NodeTable, DomainForAnUnknownZoneIsThatOfTheFirstOwnAddressWithAMessage)
{
    domain_list domains = {make_domain("zone5net", 5)};
    std::vector<ftn_addr> own = {addr_of("2:5020/1@fidonet")};
    EXPECT_STREQ(domain_name_by_zone(3, own, domains), "fidonet");
    EXPECT_TRUE(was_logged(LOG_ERROR, "Cannot find domain for zone 3, assuming 'fidonet'"));
    // With no own addresses the fallback is the first domain in the list.
    EXPECT_STREQ(domain_name_by_zone(3, std::vector<ftn_addr>{}, domains), "zone5net");
    EXPECT_TRUE(was_logged(LOG_ERROR, "Cannot find domain for zone 3, assuming 'zone5net'"));
}

// A fresh record gets pwd "-", flavour 'f', an unset receive rate, and an expiry one hour (3600 s)
// from now. Fields given in the values are kept, as bw_send = 300 shows.
TEST_F(NodeTable, NewRecordStartsFromTheDefaults)
{
    node_values v;
    v.bw_send = 300;
    ftn_node* n = node_add(addr_of("2:5020/1042@fidonet"), v, &cfg);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->listed, NODE_AUTO);
    EXPECT_EQ(n->hosts, nullptr);
    EXPECT_STREQ(n->pwd, "-");
    EXPECT_EQ(n->pkt_pwd, nullptr);
    EXPECT_EQ(n->out_pwd, nullptr);
    EXPECT_EQ(n->obox_flvr, 'f');
    EXPECT_EQ(n->obox, nullptr);
    EXPECT_EQ(n->pipe, nullptr);
    EXPECT_EQ(n->NR + n->ND + n->MD + n->HC + n->IP + n->NP + n->afamily, 0);
    EXPECT_EQ(n->bw_send, 300);
    EXPECT_EQ(n->bw_recv, NODE_RATE_UNSET);
    EXPECT_EQ(n->expires, fake_now + 3600);
    EXPECT_EQ(cfg.n_nodes(), 1);
}

// A repeated definition overwrites settings. The first pwd stays, the requested pkt_pwd "pkt" is
// ignored so pkt_pwd still shares pwd, and both rates keep 100.
TEST_F(NodeTable, SecondDefinitionUpdatesSettingsButNotPasswordsOrRates)
{
    ftn_addr a = addr_of("2:5020/1042@fidonet");
    node_values first;
    first.hosts = "old.example";
    first.pwd = "first";
    first.obox = "/out1";
    first.bw_send = first.bw_recv = 100;
    ftn_node* n = node_add(a, first, &cfg);

    node_values second;
    second.hosts = "new.example";
    second.pwd = "second";
    second.pkt_pwd = "pkt";
    second.obox = "/out2";
    second.ibox = "/in2";
    second.MD = -1;
    second.NR = 1;
    second.obox_flvr = 'h';
    second.bw_send = second.bw_recv = 999;
    EXPECT_EQ(node_add(a, second, &cfg), n);
    EXPECT_EQ(cfg.n_nodes(), 1);
    EXPECT_STREQ(n->hosts, "new.example");
    EXPECT_STREQ(n->obox, "/out2");
    EXPECT_STREQ(n->ibox, "/in2");
    EXPECT_EQ(n->MD, -1);
    EXPECT_EQ(n->NR, 1);
    EXPECT_EQ(n->obox_flvr, 'h');
    EXPECT_STREQ(n->pwd, "first");
    EXPECT_EQ(n->pkt_pwd, n->pwd);
    EXPECT_EQ(n->bw_send, 100);
    EXPECT_EQ(n->bw_recv, 100);
}

// Null strings, zero flags and an empty host list all count as not given, so the second call
// changes nothing.
TEST_F(NodeTable, ValuesLeftUnsetKeepWhatTheRecordHolds)
{
    ftn_addr a = addr_of("2:5020/1042@fidonet");
    node_values v;
    v.hosts = "h.example";
    v.pipe = "nc %s";
    v.obox = "/o";
    v.MD = 1;
    v.HC = -1;
    v.NR = v.ND = v.NP = 1;
    v.IP = IP_STRICT;
    v.afamily = 2;
    v.obox_flvr = 'c';
    ftn_node* n = node_add(a, v, &cfg);
    node_values keep;
    keep.hosts = "";  // an empty host list keeps the old one
    node_add(a, keep, &cfg);
    EXPECT_STREQ(n->hosts, "h.example");
    EXPECT_STREQ(n->pipe, "nc %s");
    EXPECT_STREQ(n->obox, "/o");
    EXPECT_EQ(n->MD, 1);
    EXPECT_EQ(n->HC, -1);
    EXPECT_EQ(n->NR + n->ND + n->NP, 3);
    EXPECT_EQ(n->IP, IP_STRICT);
    EXPECT_EQ(n->afamily, 2);
    EXPECT_EQ(n->obox_flvr, 'c');
}

// A null packet or outbound password shares the session password's pointer, "-" leaves it null,
// and any other text is used as given.
TEST_F(NodeTable, PasswordsShareTheSessionPasswordUnlessGivenOrDashed)
{
    struct {
        const char *pwd, *pkt, *out;
        const char *want_pkt, *want_out;  // "=" means the session password itself
    } cases[] = {
        {"s", nullptr, nullptr, "=", "="}, {"s", "p", nullptr, "p", "="}, {"s", nullptr, "o", "=", "o"},
        {"s", "-", "-", nullptr, nullptr}, {"s", "p", "o", "p", "o"},
    };
    // Each case uses a new node number, so every call makes a fresh record instead of hitting the
    // rule that keeps the first password.
    int node = 100;
    for (const auto& c : cases) {
        node_values v;
        v.pwd = c.pwd;
        v.pkt_pwd = c.pkt;
        v.out_pwd = c.out;
        ftn_node* n = node_add(addr_of(("2:5020/" + std::to_string(node++)).c_str()), v, &cfg);
        for (auto [got, want] : {std::pair{n->pkt_pwd, c.want_pkt}, std::pair{n->out_pwd, c.want_out}}) {
            if (want == nullptr)
                EXPECT_EQ(got, nullptr);
            else if (std::strcmp(want, "=") == 0)
                EXPECT_EQ(got, n->pwd);
            else
                EXPECT_STREQ(got, want);
        }
    }
}

// 60 characters given, 40 kept.
TEST_F(NodeTable, SessionPasswordIsCutTo40Characters)
{
    node_values v;
    std::string longpwd(60, 'x');
    v.pwd = longpwd.c_str();
    ftn_node* n = node_add(addr_of("2:5020/1042"), v, &cfg);
    EXPECT_EQ(std::string(n->pwd), std::string(40, 'x'));
}

TEST_F(NodeTable, PacketPasswordAloneCountsAsAPasswordAlreadyGiven)
{
    ftn_addr a = addr_of("2:5020/1042");
    ftn_node* n = node_add(a, node_values{}, &cfg);
    // Setting only pkt_pwd is enough for the later pwd "late" to be ignored, leaving pwd at its
    // default "-".
    n->pkt_pwd = "pkt";  // as a record that holds only a packet password
    node_values v;
    v.pwd = "late";
    node_add(a, v, &cfg);
    EXPECT_STREQ(n->pwd, "-");
}

TEST_F(NodeTable, LookUpWithoutRecordOrDefnodeFindsNothing)
{
    EXPECT_EQ(node_get(addr_of("2:5020/1042@fidonet"), &cfg), nullptr);
    EXPECT_EQ(cfg.n_nodes(), 0);
}

// A NODE_PASSWORDS record has no host list, so the look-up fills in "-".
TEST_F(NodeTable, PasswordOnlyNodeGetsTheDashHostListAtLookUp)
{
    node_values v;
    v.pwd = "secret";
    ftn_node* n = node_add(addr_of("2:5020/1042@fidonet"), v, &cfg);
    n->listed = NODE_PASSWORDS;
    fake_now += 10;
    ftn_node* got = node_get(addr_of("2:5020/1042@fidonet"), &cfg);
    ASSERT_EQ(got, n);
    EXPECT_STREQ(got->hosts, "-");
}

// The zones i % 7 run from 0 to 6; node 51 was never added, so 559 finds nothing.
TEST_F(NodeTable, LookUpFindsEveryRecordAmongMany)
{
    std::vector<ftn_node*> made;
    for (int i = 50; i > 0; i--)  // added out of order
        made.push_back(
            node_add(addr_of(("2:" + std::to_string(i % 7) + "/" + std::to_string(i) + "@fidonet").c_str()),
                     node_values{}, &cfg));
    for (ftn_node* n : made) EXPECT_EQ(node_get(n->addr, &cfg), n);
    EXPECT_EQ(node_get(addr_of("2:5/51@fidonet"), &cfg), nullptr);
}

// An unknown address gets its own new record copied from the template, but not the template's
// password. The table then holds two records, the template and the new one.
TEST_F(NodeTable, UnknownAddressGetsTheTemplateSettingsForAnHour)
{
    ftn_node* t = add_template("tmpl.example", IP_CHECK);
    ftn_addr a = addr_of("2:5020/1042@fidonet");
    ftn_node* n = node_get(a, &cfg);
    ASSERT_NE(n, nullptr);
    EXPECT_NE(n, t);
    EXPECT_EQ(n->listed, NODE_AUTO);
    EXPECT_STREQ(n->hosts, "tmpl.example");
    EXPECT_STREQ(n->obox, "/tmpl/out");
    EXPECT_EQ(n->IP, IP_CHECK);
    EXPECT_EQ(n->MD, 1);
    EXPECT_EQ(n->bw_send, 1000);
    EXPECT_EQ(n->bw_recv, 2000);
    EXPECT_STREQ(n->pwd, "-");
    EXPECT_EQ(n->pkt_pwd, nullptr);

    // Within the hour (its last second included) a changed template is not seen.
    node_values change;
    change.hosts = "changed.example";
    node_add(defnode_addr(), change, &cfg);
    // Exactly one hour later the record has not yet expired (expires = creation time + 3600).
    fake_now += 3600;
    EXPECT_EQ(node_get(a, &cfg), n);
    EXPECT_STREQ(n->hosts, "tmpl.example");
    EXPECT_EQ(cfg.n_nodes(), 2);
}

// A refresh takes hosts, pipe, flags and rates from the template. The session password, ibox,
// flavour and listed state remain the record's own, and so does the null obox: the template's
// "/tmpl/out" is not copied.
TEST_F(NodeTable, ExpiredRecordIsRefreshedFromTheTemplateButKeepsPasswordAndBoxes)
{
    add_template("tmpl.example", IP_NOCHECK);
    ftn_addr a = addr_of("2:5020/1042@fidonet");
    node_values pw;
    pw.pwd = "secret";
    pw.ibox = "/mine/in";
    pw.obox_flvr = 'h';
    ftn_node* n = node_add(a, pw, &cfg);
    n->listed = NODE_PASSWORDS;
    EXPECT_STREQ(node_get(a, &cfg)->hosts, "-");  // within the hour: as it is

    node_values change;
    change.hosts = "changed.example";
    change.pipe = "pipe-cmd";
    change.IP = IP_STRICT;
    change.NP = 1;
    node_add(defnode_addr(), change, &cfg);
    // Kept to show that the refresh does not free the text it replaces.
    const char* old_hosts = n->hosts;
    fake_now += 3601;
    ASSERT_EQ(node_get(a, &cfg), n);
    EXPECT_STREQ(n->hosts, "changed.example");
    EXPECT_STREQ(n->pipe, "pipe-cmd");
    EXPECT_EQ(n->IP, IP_STRICT);
    EXPECT_EQ(n->NP, 1);
    EXPECT_EQ(n->bw_send, 1000);
    EXPECT_STREQ(n->pwd, "secret");
    EXPECT_STREQ(n->ibox, "/mine/in");
    EXPECT_EQ(n->obox, nullptr);
    EXPECT_EQ(n->obox_flvr, 'h');
    EXPECT_EQ(n->listed, NODE_PASSWORDS);
    // The new expiry counts from the refresh time.
    EXPECT_EQ(n->expires, fake_now + 3600);
    EXPECT_STREQ(old_hosts, "-");  // still readable by a thread that held it
}

TEST_F(NodeTable, TextReplacedByARefreshStaysReadable)
{
    add_template("first.example", IP_NOCHECK);
    ftn_addr a = addr_of("2:5020/1042@fidonet");
    ftn_node* n = node_get(a, &cfg);
    const char* held = n->hosts;
    node_values change;
    change.hosts = "second.example";
    node_add(defnode_addr(), change, &cfg);
    fake_now += 3601;
    node_get(a, &cfg);
    EXPECT_STREQ(n->hosts, "second.example");
    EXPECT_STREQ(held, "first.example");
}

// Even ten hours on, a NODE_CONFIG record keeps its own hosts and IP rather than the template's
// IP_STRICT.
TEST_F(NodeTable, ListedNodeIsNeverRefreshed)
{
    add_template("tmpl.example", IP_STRICT);
    ftn_addr a = addr_of("2:5020/1042@fidonet");
    node_values v;
    v.hosts = "own.example";
    ftn_node* n = node_add(a, v, &cfg);
    n->listed = NODE_CONFIG;
    fake_now += 10 * 3600;
    ASSERT_EQ(node_get(a, &cfg), n);
    EXPECT_STREQ(n->hosts, "own.example");
    EXPECT_EQ(n->IP, IP_NOCHECK);
}

// The flag is set but no template record exists. Unknown look-ups find nothing, and an expired
// record only gets the "-" host list.
TEST_F(NodeTable, MissingTemplateLeavesTheLookUpAlone)
{
    cfg.defnode_present = 1;  // the mark without a template record
    EXPECT_EQ(node_get(addr_of("2:5020/1042@fidonet"), &cfg), nullptr);
    ftn_node* n = node_add(addr_of("2:5020/7@fidonet"), node_values{}, &cfg);
    fake_now += 7200;
    EXPECT_EQ(node_get(n->addr, &cfg), n);
    EXPECT_STREQ(n->hosts, "-");
}

struct walk_log {
    std::vector<std::string> seen;
    std::vector<std::string> hosts;
    int stop_at = 0;
    bool lock_free = true;
    config_record* cfg = nullptr;
};

// Stops the walk by returning 1 when the count reaches stop_at. With stop_at 0 the walk never
// stops, since the count is at least 1 at the first check.
int record_visit(const node_snapshot* n, void* arg)
{
    auto* w = static_cast<walk_log*>(arg);
    w->seen.push_back(ftnaddr_text(n->addr));
    w->hosts.push_back(n->hosts ? n->hosts : "(none)");
    return static_cast<int>(w->seen.size()) == w->stop_at ? 1 : 0;
}

// Address order compares numbers, so 2:5020/10 comes after 2:5020/3, and zone 1 comes first.
// node_foreach returns the callback's non-zero value, or 0.
TEST_F(NodeTable, WalkVisitsInAddressOrderAndStopsAtTheFirstNonZero)
{
    for (const char* text :
         {"2:5020/3@fidonet", "1:1/1@fidonet", "2:5020/1@fidonet", "2:5020/2@fidonet", "2:5020/10@fidonet"})
        node_add(addr_of(text), node_values{}, &cfg);
    walk_log all;
    EXPECT_EQ(node_foreach(record_visit, &all, &cfg), 0);
    EXPECT_EQ(all.seen, (std::vector<std::string>{"1:1/1@fidonet", "2:5020/1@fidonet", "2:5020/2@fidonet",
                                                  "2:5020/3@fidonet", "2:5020/10@fidonet"}));
    // Records without a host list were completed before the function saw them.
    EXPECT_EQ(all.hosts, std::vector<std::string>(5, "-"));

    walk_log three;
    three.stop_at = 3;
    EXPECT_EQ(node_foreach(record_visit, &three, &cfg), 1);
    EXPECT_EQ(three.seen.size(), 3u);
}

// Runs inside the walk. It checks from another thread that node_lock is free, then adds a record
// to the table being walked.
int visit_unlocked(const node_snapshot* n, void* arg)
{
    auto* w = static_cast<walk_log*>(arg);
    w->lock_free = w->lock_free && node_lock_free_elsewhere();
    w->seen.push_back(ftnaddr_text(n->addr));
    // A record added now is not visited by this walk.
    node_add(addr_of("3:1/1@fidonet"), node_values{}, w->cfg);
    return 0;
}

TEST_F(NodeTable, WalkHoldsTheLockOnlyWhileCopying)
{
    node_add(addr_of("2:5020/1@fidonet"), node_values{}, &cfg);
    node_add(addr_of("2:5020/2@fidonet"), node_values{}, &cfg);
    walk_log w;
    w.cfg = &cfg;
    EXPECT_EQ(node_foreach(visit_unlocked, &w, &cfg), 0);
    EXPECT_TRUE(w.lock_free);
    EXPECT_EQ(w.seen.size(), 2u);
    // The two walked records plus the one added during the walk.
    EXPECT_EQ(cfg.n_nodes(), 3);
}

TEST_F(NodeTable, PollOfAnUnparsableTextIsLoggedAndSkipped)
{
    // "2:5020" has no node number, so it cannot be parsed. node_poll returns 0 and makes no
    // record.
    EXPECT_EQ(node_poll("2:5020", &cfg), 0);
    EXPECT_TRUE(was_logged(LOG_ERROR, "`2:5020' cannot be parsed as a Fido-style address"));
    EXPECT_EQ(cfg.n_nodes(), 0);
}

// These keep the last arguments the fake creator saw. It returns 7 so tests can check that
// node_poll passes the creator's result through.
ftn_addr polled_addr;
char polled_flavour;
int fake_create_poll(const ftn_addr* addr, char flavour, config_record*)
{
    polled_addr = *addr;
    polled_flavour = flavour;
    return 7;
}

TEST_F(NodeTable, PollOfAnUnknownNodeMakesARecordThatCallsItsDnsName)
{
    node_set_poll_creator(fake_create_poll);
    EXPECT_EQ(node_poll("1042", &cfg), 7);
    // "1042" is completed from the own address's zone and net; the poll uses flavour 'd'.
    EXPECT_EQ(ftnaddr_text(polled_addr, true), "2:5020/1042.0@fidonet");
    EXPECT_EQ(polled_flavour, 'd');
    EXPECT_TRUE(was_logged(LOG_INFO, "creating a poll for 2:5020/1042@fidonet (`d' flavour)"));
    ftn_node* n = node_get(addr_of("2:5020/1042@fidonet"), &cfg);
    ASSERT_NE(n, nullptr);
    // "*" is the host list given to a record made by a poll.
    EXPECT_STREQ(n->hosts, "*");
    EXPECT_STREQ(n->pwd, "-");
    EXPECT_EQ(n->bw_send, NODE_RATE_UNSET);
}

// A polled NODE_CONFIG record is left unchanged, and no second record is made.
TEST_F(NodeTable, PollKeepsAListedNodeAsItIs)
{
    node_set_poll_creator(fake_create_poll);
    node_values v;
    v.hosts = "own.example";
    v.pwd = "pw";
    ftn_node* n = node_add(addr_of("2:5020/1042@fidonet"), v, &cfg);
    n->listed = NODE_CONFIG;
    EXPECT_EQ(node_poll("2:5020/1042", &cfg), 7);
    EXPECT_EQ(cfg.n_nodes(), 1);
    EXPECT_STREQ(n->hosts, "own.example");
}

TEST_F(NodeTable, PollWithDefnodeTakesTheTemplate)
{
    node_set_poll_creator(fake_create_poll);
    add_template("tmpl.example", IP_NOCHECK);
    EXPECT_EQ(node_poll("2:5020/1042", &cfg), 7);
    EXPECT_STREQ(node_get(addr_of("2:5020/1042@fidonet"), &cfg)->hosts, "tmpl.example");
}

TEST_F(NodeTable, PollWithoutTheSpoolSaysSoAndFails)
{
    EXPECT_EQ(node_poll("2:5020/1042", &cfg), 0);
    EXPECT_TRUE(
        was_logged(LOG_ERROR, "cannot create a poll for 2:5020/1042@fidonet: polls are not built yet"));
    // With no creator installed the poll fails, but the record has still been made.
    EXPECT_NE(node_get(addr_of("2:5020/1042@fidonet"), &cfg), nullptr);
}

TEST_F(NodeTable, NothingIsLoggedWhileTheNodeLockIsHeld)
{
    std::atomic<bool> all_free{true};
    log_capture([&](int, const std::string&) {
        // Each logged line probes the lock from another thread; a held lock flips the flag.
        if (!node_lock_free_elsewhere()) all_free = false;
    });
    node_set_poll_creator(fake_create_poll);
    cfg.domains.clear();  // the zone's domain is then guessed, with a message
    add_template("tmpl.example", IP_NOCHECK);
    node_poll("3:1/2", &cfg);
    node_poll("bad address", &cfg);
    node_get(addr_of("3:1/3@x"), &cfg);
    EXPECT_TRUE(all_free);
}

// After nodes_free the table is empty and look-ups find nothing.
TEST_F(NodeTable, FreeEmptiesTheTable)
{
    node_add(addr_of("2:5020/1@fidonet"), node_values{}, &cfg);
    nodes_free(&cfg);
    EXPECT_EQ(cfg.n_nodes(), 0);
    EXPECT_EQ(node_get(addr_of("2:5020/1@fidonet"), &cfg), nullptr);
}

}  // namespace
}  // namespace mavex::core
