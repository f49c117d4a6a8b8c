/*
 * Calls the node, defnode and share keyword handlers directly, without a config file, and checks
 * the nodes and shares they leave in a config record. The fixture installs that record as
 * work_config with one zone-2 domain and one own address, so short addresses complete to 2:5020.
 * It also captures error-level log lines, which tests compare to the exact messages expected. A
 * handler returns 1 when it accepts a line, even one it logged a warning for, and 0 when it
 * refuses it.
 */
#include "core/kw_node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/nodes.h"

namespace mavex::core {
namespace {

// node and defnode share one handler and differ only in the fourth field, which is 1 for defnode.
const config_keyword node_kw = {"node", kw_node, nullptr, 0, 0};
const config_keyword defnode_kw = {"defnode", kw_node, nullptr, 1, 0};
const config_keyword share_kw = {"share", kw_share, nullptr, 0, 0};

class NodeKeywords : public testing::Test {
protected:
    void SetUp() override
    {
        nodes_lock_init();
        // Handlers read and write the global work_config, so the previous value is kept here and
        // restored in TearDown.
        saved = work_config;
        work_config = &rec;
        ftn_domain d;
        std::snprintf(d.name, sizeof d.name, "fidonet");
        d.defzone = 2;
        d.path = "/var/spool";
        d.dir = "out";
        rec.domains.push_back(d);
        ftn_addr own;
        ASSERT_EQ(ftnaddr_parse("2:5020/1@fidonet", &own, rec.domains), 1);
        rec.addrs.push_back(own);
        // Every change to errors is made under mutex, both here and when run() clears it; only
        // error-level lines are kept.
        log_capture([this](int level, const std::string& text) {
            std::lock_guard<std::mutex> g(mutex);
            if (level == LOG_ERROR) errors.push_back(text);
        });
    }
    void TearDown() override
    {
        log_capture(nullptr);
        work_config = saved;
    }

    // Clears the messages of any earlier call, so each check sees only this line's errors, then
    // calls the handler with the word list as the config reader would.
    int run(const config_keyword& kw, std::vector<std::string> args)
    {
        {
            std::lock_guard<std::mutex> g(mutex);
            errors.clear();
        }
        return kw.handler(kw, args);
    }

    // Finds a node the way the handler stores it: parse, complete from the own address, then
    // compare with ==, which ignores domain case. Returns null when no node matches.
    ftn_node* node(const char* text)
    {
        ftn_addr a;
        EXPECT_EQ(ftnaddr_parse(text, &a, rec.domains), 1);
        ftnaddr_complete(&a, rec.addrs, rec.domains);
        for (const auto& n : rec.nodes) {
            if (n->addr == a) return n.get();
        }
        return nullptr;
    }

    config_record rec;
    config_record* saved = nullptr;
    std::mutex mutex;
    std::vector<std::string> errors;
};

TEST_F(NodeKeywords, FullNodeLineFillsEveryField)
{
    // The positional words are address, hosts, passwords, flavour, outbound and inbound; the rest
    // are options, and -bw and -pipe take the word after them.
    ASSERT_EQ(run(node_kw, {"2:5020/1042", "host.example:24555", "s,p,o", "Crash", "/out//", "/in\\", "-nd",
                            "-md", "-sip", "-hc", "-noproxy", "-4", "-bw", "10k/20k", "-pipe", "nc %s"}),
              1);
    EXPECT_TRUE(errors.empty());
    ftn_node* n = node("2:5020/1042");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->listed, NODE_CONFIG);
    EXPECT_STREQ(n->hosts, "host.example:24555");
    EXPECT_STREQ(n->pwd, "s");
    EXPECT_STREQ(n->pkt_pwd, "p");
    EXPECT_STREQ(n->out_pwd, "o");
    // The flavour is stored as its first letter, so "Crash" gives 'C'. Trailing slashes and
    // backslashes are cut from both boxes.
    EXPECT_EQ(n->obox_flvr, 'C');
    EXPECT_STREQ(n->obox, "/out");
    EXPECT_STREQ(n->ibox, "/in");
    EXPECT_EQ(n->NR, 1);  // -nd implies -nr
    EXPECT_EQ(n->ND, 1);
    EXPECT_EQ(n->MD, 1);
    EXPECT_EQ(n->IP, IP_STRICT);
    EXPECT_EQ(n->HC, 1);
    EXPECT_EQ(n->NP, 1);
    EXPECT_EQ(n->afamily, 2);
    // "10k/20k" gives send 10 * 1024 = 10240 and receive 20 * 1024 = 20480.
    EXPECT_EQ(n->bw_send, 10240);
    EXPECT_EQ(n->bw_recv, 20480);
    EXPECT_STREQ(n->pipe, "nc %s");
}

TEST_F(NodeKeywords, DashSkipsASlotAndOptionsMayComeFirst)
{
    // Options are read wherever they appear and in either case of letters, so -MD before the
    // address still counts.
    ASSERT_EQ(run(node_kw, {"-MD", "2:5020/1042", "-", "secret"}), 1);
    ftn_node* n = node("2:5020/1042");
    ASSERT_NE(n, nullptr);
    // A "-" in the hosts slot leaves hosts null. With no packet password given, pkt_pwd points at
    // the same string as pwd. The flavour defaults to 'f'.
    EXPECT_EQ(n->hosts, nullptr);
    EXPECT_STREQ(n->pwd, "secret");
    EXPECT_EQ(n->pkt_pwd, n->pwd);
    EXPECT_EQ(n->MD, 1);
    EXPECT_EQ(n->obox_flvr, 'f');
    EXPECT_EQ(n->bw_send, NODE_RATE_UNSET);
    EXPECT_EQ(n->pipe, nullptr);
}

TEST_F(NodeKeywords, AddressIsCompletedFromTheOwnAddress)
{
    ASSERT_EQ(run(node_kw, {"1042"}), 1);
    ASSERT_EQ(rec.n_nodes(), 1);
    EXPECT_EQ(ftnaddr_text(rec.nodes[0]->addr, true), "2:5020/1042.0@fidonet");
}

TEST_F(NodeKeywords, SplitPasswordsCutsAtTheFirstTwoCommas)
{
    // Only the first two commas split. An empty part after a comma gives null rather than "",
    // while an empty session stays "".
    struct {
        const char* text;
        const char *session, *pkt, *out;
    } cases[] = {
        {"s,p,o", "s", "p", "o"},     {"s,,o", "s", nullptr, "o"}, {"s,p,o,x", "s", "p", "o,x"},
        {"s", "s", nullptr, nullptr}, {",p", "", "p", nullptr},    {"s,", "s", nullptr, nullptr},
        {"s,p,", "s", "p", nullptr},  {"", "", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<char> buf(c.text, c.text + std::strlen(c.text) + 1);
        // Both outputs start as a non-null dummy, so the test sees whether split_passwords writes
        // null into them.
        char* pkt = reinterpret_cast<char*>(1);
        char* out = reinterpret_cast<char*>(1);
        split_passwords(buf.data(), &pkt, &out);
        EXPECT_STREQ(buf.data(), c.session) << c.text;
        if (c.pkt)
            EXPECT_STREQ(pkt, c.pkt) << c.text;
        else
            EXPECT_EQ(pkt, nullptr) << c.text;
        if (c.out)
            EXPECT_STREQ(out, c.out) << c.text;
        else
            EXPECT_EQ(out, nullptr) << c.text;
    }
    char* pkt = nullptr;
    char* out = nullptr;
    split_passwords(nullptr, &pkt, &out);
    EXPECT_EQ(pkt, nullptr);
    EXPECT_EQ(out, nullptr);
}

TEST_F(NodeKeywords, StripTrailingSlashesCutsBothKinds)
{
    struct {
        const char *in, *out;
    } cases[] = {{"/a/b//", "/a/b"}, {"c:\\x\\/\\", "c:\\x"}, {"/", ""}, {"a", "a"}, {"", ""}};
    for (const auto& c : cases) {
        std::vector<char> buf(c.in, c.in + std::strlen(c.in) + 1);
        strip_trailing_slashes(buf.data());
        EXPECT_STREQ(buf.data(), c.out) << c.in;
    }
    // A null string must be accepted.
    strip_trailing_slashes(nullptr);
}

struct refused_case {
    std::vector<std::string> args;
    const char* message;
};

TEST_F(NodeKeywords, RefusedLinesSayWhy)
{
    // A "-" in the seventh slot still counts as an extra positional word. Each refused line logs
    // exactly one message.
    const refused_case cases[] = {
        {{"2:5020/1042", "h", "p", "f", "/o", "/i", "extra"}, "too many argumets for `node' keyword"},
        {{"2:5020/1042", "h", "p", "f", "/o", "/i", "-"}, "too many argumets for `node' keyword"},
        {{"2:5020/1042", "-frobnicate"}, "-frobnicate: unknown option for `node' keyword"},
        {{"-md"}, "missing node address"},
        {{}, "missing node address"},
        {{"2:5020"}, "2:5020: the address cannot be parsed"},
        {{"2:5020/4294968338"}, "2:5020/4294968338: the address cannot be parsed"},
        {{"2:5020/1042", "h", ""}, "empty password"},
        {{"2:5020/1042", "h", "p", "x"}, "x: incorrect flavour"},
        {{"2:5020/1042", "h", "p", ""}, ": incorrect flavour"},
    };
    for (const refused_case& c : cases) {
        EXPECT_EQ(run(node_kw, c.args), 0) << c.message;
        EXPECT_EQ(errors, std::vector<std::string>{c.message});
    }
    // No refused line may leave a node behind.
    EXPECT_EQ(rec.n_nodes(), 0);
}

TEST_F(NodeKeywords, PasswordReadAsAnUnknownOptionIsNotEchoed)
{
    // The third word is the password slot, but its leading '-' makes it read as an option. The
    // error must not repeat the word, so the password never reaches the log.
    EXPECT_EQ(run(node_kw, {"2:5020/1042", "host.example", "-Secret42"}), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].find("Secret42"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("unknown option for `node' keyword"), std::string::npos);
}

struct accepted_case {
    std::vector<std::string> args;
    std::vector<std::string> messages;
};

TEST_F(NodeKeywords, ReportedOptionsStillAcceptTheLine)
{
    // Each of these logs one message, yet the line is accepted and the node is made.
    const accepted_case cases[] = {
        {{"2:5020/1", "-crypt"}, {"obsolete -crypt option ignored"}},
        {{"2:5020/2", "-6"}, {"IPv6 not supported in your version of MaveX"}},
        {{"2:5020/3", "-4", "-4"}, {"`-4' may only be used once and mutually exclusive with `-6'"}},
        {{"2:5020/4", "-bw"}, {"`-bw' option requires parameter"}},
        {{"2:5020/5", "-pipe"}, {"`-pipe' option requires parameter"}},
        {{"2:5020/6", "-bw", "10x"}, {"syntax error near `x'"}},
        {{"2:5020/7", "-bw", "5k/7q"}, {"syntax error near `q'"}},
    };
    for (const accepted_case& c : cases) {
        EXPECT_EQ(run(node_kw, c.args), 1) << c.args[0];
        EXPECT_EQ(errors, c.messages) << c.args[0];
        EXPECT_NE(node(c.args[0].c_str()), nullptr) << c.args[0];
    }
    // A second -4 is reported, but the first still applies. A -bw or -pipe without a value leaves
    // the field unset. "10x" gives 0 in both directions, while "5k/7q" keeps send at 5 * 1024 =
    // 5120 and sets receive to 0.
    EXPECT_EQ(node("2:5020/3")->afamily, 2);
    EXPECT_EQ(node("2:5020/4")->bw_send, NODE_RATE_UNSET);
    EXPECT_EQ(node("2:5020/5")->pipe, nullptr);
    EXPECT_EQ(node("2:5020/6")->bw_send, 0);
    EXPECT_EQ(node("2:5020/6")->bw_recv, 0);
    EXPECT_EQ(node("2:5020/7")->bw_send, 5120);
    EXPECT_EQ(node("2:5020/7")->bw_recv, 0);
}

TEST_F(NodeKeywords, PercentRateSetsBothDirections)
{
    // A percentage with no slash applies to both directions.
    ASSERT_EQ(run(node_kw, {"2:5020/1042", "-bw", "50%"}), 1);
    EXPECT_EQ(node("2:5020/1042")->bw_send, -50);
    EXPECT_EQ(node("2:5020/1042")->bw_recv, -50);
}

TEST_F(NodeKeywords, SecondNodeLineKeepsTheFirstPassword)
{
    ASSERT_EQ(run(node_kw, {"2:5020/1042", "a.example", "first"}), 1);
    // A repeated node line updates hosts and flavour but keeps the existing password, and it adds
    // no second node.
    ASSERT_EQ(run(node_kw, {"2:5020/1042", "b.example", "second", "h"}), 1);
    ftn_node* n = node("2:5020/1042");
    EXPECT_STREQ(n->pwd, "first");
    EXPECT_STREQ(n->hosts, "b.example");
    EXPECT_EQ(n->obox_flvr, 'h');
    EXPECT_EQ(rec.n_nodes(), 1);
}

TEST_F(NodeKeywords, DefnodeMakesTheTemplateAndTakesFivePositionalWords)
{
    // defnode has no address, so its five positional words are hosts, password, flavour, outbound
    // and inbound. The node goes in under defnode_addr() and defnode_present is set. -ip gives
    // IP_CHECK, where -sip gave IP_STRICT.
    ASSERT_EQ(run(defnode_kw, {"*", "-", "d", "/o", "/i", "-ip"}), 1);
    EXPECT_EQ(rec.defnode_present, 1);
    ftn_addr t = defnode_addr();
    ASSERT_EQ(rec.n_nodes(), 1);
    ftn_node* n = rec.nodes[0].get();
    EXPECT_TRUE(n->addr == t);
    EXPECT_EQ(n->listed, NODE_CONFIG);
    EXPECT_STREQ(n->hosts, "*");
    EXPECT_EQ(n->obox_flvr, 'd');
    EXPECT_EQ(n->IP, IP_CHECK);

    // A sixth positional word is refused with the same message as for node.
    EXPECT_EQ(run(defnode_kw, {"*", "-", "d", "/o", "/i", "sixth"}), 0);
    EXPECT_EQ(errors, std::vector<std::string>{"too many argumets for `node' keyword"});
}

TEST_F(NodeKeywords, ShareAddsTheEntryAndANodeForTheSharedAddress)
{
    // The first address is the shared one and the rest are its members. Members are completed from
    // the own address, so 5020/2 becomes 2:5020/2@fidonet, and a node is also made for the shared
    // address.
    ASSERT_EQ(run(share_kw, {"2:5020/100", "2:5020/1", "5020/2"}), 1);
    ASSERT_EQ(rec.shares.size(), 1u);
    const share_entry& e = rec.shares[0];
    EXPECT_EQ(ftnaddr_text(e.addr), "2:5020/100@fidonet");
    ASSERT_EQ(e.members.size(), 2u);
    EXPECT_EQ(ftnaddr_text(e.members[0]), "2:5020/1@fidonet");
    EXPECT_EQ(ftnaddr_text(e.members[1]), "2:5020/2@fidonet");
    ASSERT_NE(node("2:5020/100"), nullptr);
    EXPECT_EQ(node("2:5020/100")->listed, NODE_CONFIG);
}

TEST_F(NodeKeywords, ShareNeedsTwoArgumentsAndParsableAddresses)
{
    // Any address that fails to parse refuses the whole line, and no share is stored.
    EXPECT_EQ(run(share_kw, {"2:5020/100"}), 0);
    EXPECT_EQ(errors, std::vector<std::string>{"the syntax is incorrect for 'share'"});
    EXPECT_EQ(run(share_kw, {"bad", "2:5020/1"}), 0);
    EXPECT_EQ(errors, std::vector<std::string>{"bad: the address cannot be parsed"});
    EXPECT_EQ(run(share_kw, {"2:5020/100", "2:5020/1", "2:5020"}), 0);
    EXPECT_EQ(errors, std::vector<std::string>{"2:5020: the address cannot be parsed"});
    EXPECT_TRUE(rec.shares.empty());
}

TEST_F(NodeKeywords, ShareThatLeadsBackToItselfIsRefused)
{
    // A member equal to the shared address is refused at once.
    EXPECT_EQ(run(share_kw, {"2:5020/100", "2:5020/1", "2:5020/100"}), 0);
    EXPECT_EQ(errors.size(), 1u);
    // These two shares make the chain 100 to 200 to 300, so the next line, which gives 300 the
    // member 100, would close a loop. It is refused whole, and its other member 5 is not stored
    // either.
    ASSERT_EQ(run(share_kw, {"2:5020/100", "2:5020/200"}), 1);
    ASSERT_EQ(run(share_kw, {"2:5020/200", "2:5020/300"}), 1);
    EXPECT_EQ(run(share_kw, {"2:5020/300", "2:5020/5", "2:5020/100"}), 0);  // 300->100->200->300
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(rec.shares.size(), 2u);
    // Two paths to one member are no cycle.
    ASSERT_EQ(run(share_kw, {"2:5020/100", "2:5020/300"}), 1);
    EXPECT_EQ(rec.shares.size(), 3u);
}

}  // namespace
}  // namespace mavex::core
