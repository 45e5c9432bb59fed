/*
 * Drives a NodeWarden that is a plain node, not the master, by handing messages straight to its
 * handlers and reading the posts that reach a test hub. Rules sets are directories below the fixed
 * rules path, so a test creates one to make a set present. The handlers share state: an activation
 * request stays open until the distributor's answer settles it, and the distributor's question for
 * the rules id can bring an open one back. Each test calls makeNode first, since the handlers need
 * the warden it builds.
 */
#include "nodewarden/nodelist.h"
#include "nodewarden/nodewarden.h"

#include "wardentest.h"

#include <QHostAddress>

#include <memory>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;
using QuarnTest::TestHub;

namespace {

// Written into the node's profile by makeNode and used again as the sender's machine in activation
// requests, so both name the same master.
QString const MASTER = QStringLiteral("master@0001");

// mWarden is null until makeNode has run; a handler must not be called through it before then.
class NodeWardenRulesTest : public WardenHubTest {
protected:
    void TearDown() override
    {
        // The warden goes first, so that its destructor still runs with the base fixture in place.
        mWarden.reset();
        WardenHubTest::TearDown();
    }

    // Returns void because ASSERT_TRUE needs that; a failed assertion ends this function, not the
    // test that called it.
    void makeNode()
    {
        writeProfile(MASTER, true, {QStringLiteral("10.0.0.1")}, {QStringLiteral("10.1.2.3")});
        attach();
        mWarden.reset(new NodeWarden());
        mWarden->setInterfaceSource([] { return QList<QHostAddress>{QHostAddress(QStringLiteral("10.1.2.3"))}; });
        // The local machine needs its own entry in the node list: the activation tests read its
        // active rules set from there.
        ASSERT_TRUE(mWarden->nodeList().addMachine(MachineName(LOCAL), emptyList(), 0, false, {}));
    }

    // The test picks the sender and thereby who seems to ask; the destination is this process's
    // own context.
    static Msg message(MsgAddress const& from, QString const& name, XmlList const& body)
    {
        return Msg(Quarn::Authorization(), from, Quarn::Context::address(), name, body);
    }

    std::unique_ptr<NodeWarden> mWarden;
};

} // namespace

// A refusal is still answered: the reply goes back to the machine that asked, repeats its id 7 and
// carries a false result.
TEST_F(NodeWardenRulesTest, RulesOfferFromAnotherMachineIsRefusedAndWritesNothing)
{
    makeNode();
    XmlList body = emptyList();
    body.set(QStringLiteral("RulesId"), 7u, XmlList::eSetModify);
    mWarden->handleRulesUpdate(message(remoteContext(QStringLiteral("intruder@0666")), QStringLiteral("RulesUpdate"), body));
    TestHub::Received reply;
    ASSERT_TRUE(nextAtHub(QStringLiteral("RulesUpdateReply"), reply));
    // Starts as true, so that a value left untouched cannot pass for a refusal.
    bool result = true;
    EXPECT_TRUE(reply.body.get(result, QStringLiteral("RulesUpdateResult")));
    EXPECT_FALSE(result);
    unsigned id = 0;
    EXPECT_TRUE(reply.body.get(id, QStringLiteral("RulesId")));
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(reply.destination.machine(), MachineName(QStringLiteral("intruder@0666")));
    EXPECT_FALSE(QDir(Quarn::FixedPath::rules(7)).exists());
}

TEST_F(NodeWardenRulesTest, PreviousRulesSetsNewestNameFirst)
{
    makeNode();
    // Names sort as text, downwards: 9, 2, 10, 1, with 10 before 1 because it is the longer of the
    // two. The limit of 11 leaves out 12, while 0, 007 and x are skipped because they are not
    // plain positive numbers.
    for (char const* name : {"1", "2", "9", "10", "0", "007", "x", "12"})
        ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::rulesBase() + QLatin1Char('/') + QString::fromUtf8(name)));
    EXPECT_EQ(NodeWarden::previousRulesIds(11), (QList<unsigned>{9, 2, 10, 1}));
    EXPECT_TRUE(NodeWarden::previousRulesIds(0).isEmpty());
}

TEST_F(NodeWardenRulesTest, ActivationGoesThroughTheDistributor)
{
    makeNode();
    // The final reply is compared with this whole address, not just with its machine name.
    MsgAddress const master(MachineName(MASTER), 77u);
    XmlList missing = emptyList();
    missing.set(QStringLiteral("RulesId"), 5u, XmlList::eSetModify);
    // Directory 5 does not exist yet, so the request fails at once with a false status.
    mWarden->handleActivateRulesRequest(message(master, QStringLiteral("ActivateRulesRequest"), missing));
    TestHub::Received reply;
    ASSERT_TRUE(nextAtHub(QStringLiteral("ActivateRulesReply"), reply));
    bool status = true;
    EXPECT_TRUE(reply.body.get(status, QStringLiteral("Status")));
    EXPECT_FALSE(status);

    // With the directory made, the very same request gets further and a request to the distributor
    // comes out.
    ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::rules(5)));
    mWarden->handleActivateRulesRequest(message(master, QStringLiteral("ActivateRulesRequest"), missing));
    TestHub::Received restart;
    ASSERT_TRUE(nextAtHub(QStringLiteral("DistribNewRulesRequest"), restart));
    unsigned id = 0;
    EXPECT_TRUE(restart.body.get(id, QStringLiteral("RulesSetId")));
    EXPECT_EQ(id, 5u);

    // The test now plays the distributor. Its answer repeats set 5, and handling it both sends the
    // master's reply and makes 5 the active set in the node list.
    XmlList answer = emptyList();
    answer.set(QStringLiteral("DistribNewRulesResult"), true, XmlList::eSetModify);
    answer.set(QStringLiteral("RulesSetId"), 5u, XmlList::eSetModify);
    mWarden->handleDistribNewRulesReply(message(localContext(), QStringLiteral("DistribNewRulesReply"), answer));
    ASSERT_TRUE(nextAtHub(QStringLiteral("ActivateRulesReply"), reply));
    // The variable still holds false from the first reply, so true can only come from this one.
    EXPECT_TRUE(reply.body.get(status, QStringLiteral("Status")));
    EXPECT_TRUE(status);
    EXPECT_EQ(reply.destination, master);
    EXPECT_EQ(mWarden->nodeList().activeRulesRef(MachineName(LOCAL)), 5u);

    // A rules-file post from no known receiver changes nothing.
    XmlList received = emptyList();
    received.set(QStringLiteral("RulesId"), 5u, XmlList::eSetModify);
    received.set(QStringLiteral("RulesUpdateResult"), false, XmlList::eSetModify);
    // The post even reports a failed update, yet set 5 must stay on disk.
    mWarden->handleRulesFileReceived(message(localContext(), QStringLiteral("RulesFileReceived"), received));
    EXPECT_TRUE(QDir(Quarn::FixedPath::rules(5)).exists());
}

TEST_F(NodeWardenRulesTest, DistributionRequestsOnANodeAreRefused)
{
    makeNode();
    mWarden->handleDistributeRulesRequest(message(remoteContext(), QStringLiteral("DistributeRulesRequest"), emptyList()));
    mWarden->handleDistributeRulesRequest(message(localContext(), QStringLiteral("DistributeRulesRequest"), emptyList()));
    QStringList texts;
    TestHub::Received reply;
    // Ends after two replies or as soon as none arrives; a short list then fails the comparison
    // below.
    while (texts.size() < 2 && nextAtHub(QStringLiteral("DistributeRulesReply"), reply)) {
        QString text;
        reply.body.get(text, QStringLiteral("String"));
        texts.append(text);
    }
    // The texts follow the order of the requests: the remote caller is refused for asking from
    // elsewhere, the local one because this node is not the master.
    EXPECT_EQ(texts, (QStringList{QStringLiteral("Illegal request to initiate rules manager"),
                                  QStringLiteral("Cannot initiate rules manager; node is not the master")}));
}

// An activation the distributor never answered (it was down, or still
// starting and not yet listening) is sent again when the distributor asks for
// its rules at start, behind the reply; once answered, it is not sent again,
// and only the distributor's own question brings it back.
TEST_F(NodeWardenRulesTest, ActivationTheDistributorMissedIsRedoneWhenItStarts)
{
    makeNode();
    MsgAddress const master(MachineName(MASTER), 77u);
    // Differs from localContext by its name, which is what lets the warden tell the distributor's
    // question from another local process's.
    MsgAddress const distributor(MachineName(LOCAL), QStringLiteral("Distributor"), QStringLiteral("Distributor"));
    ASSERT_TRUE(QDir().mkpath(Quarn::FixedPath::rules(6)));
    XmlList activate = emptyList();
    activate.set(QStringLiteral("RulesId"), 6u, XmlList::eSetModify);
    mWarden->handleActivateRulesRequest(message(master, QStringLiteral("ActivateRulesRequest"), activate));
    // No answer is handed in after this, so the activation of set 6 stays open.
    ASSERT_TRUE(nextAtHub(QStringLiteral("DistribNewRulesRequest")));

    // Returns the names of the posts that the question brought to the hub, in order, so a test can
    // see both what was sent and that nothing else was.
    auto const askRules = [&](MsgAddress const& from) {
        mWarden->handleGetRulesIdRequest(message(from, QStringLiteral("NodeMgrGetRulesIdRequest"), emptyList()));
        return atHub();
    };
    // Another process's question changes nothing.
    EXPECT_EQ(askRules(localContext()), QStringList{QStringLiteral("NodeMgrGetRulesIdReply")});
    // The distributor starts with the rules in force, then gets the missed set.
    EXPECT_EQ(askRules(distributor),
              (QStringList{QStringLiteral("NodeMgrGetRulesIdReply"), QStringLiteral("DistribNewRulesRequest")}));
    // The posts were already collected by askRules, so the repeated request is read from mtSeen,
    // where it is the last one.
    TestHub::Received const& restart = mtSeen.last();
    unsigned id = 0;
    EXPECT_TRUE(restart.body.get(id, QStringLiteral("RulesSetId")));
    EXPECT_EQ(id, 6u);
    EXPECT_EQ(restart.destination.name(), QStringLiteral("Distributor"));

    XmlList answer = emptyList();
    answer.set(QStringLiteral("DistribNewRulesResult"), true, XmlList::eSetModify);
    answer.set(QStringLiteral("RulesSetId"), 6u, XmlList::eSetModify);
    // Closes the open activation: the master gets its reply, the node list holds 6, and the next
    // question has nothing left to repeat.
    mWarden->handleDistribNewRulesReply(message(distributor, QStringLiteral("DistribNewRulesReply"), answer));
    TestHub::Received reply;
    ASSERT_TRUE(nextAtHub(QStringLiteral("ActivateRulesReply"), reply));
    EXPECT_EQ(reply.destination, master);
    EXPECT_EQ(mWarden->nodeList().activeRulesRef(MachineName(LOCAL)), 6u);
    // A distributor started again takes the active set from the reply alone.
    EXPECT_EQ(askRules(distributor), QStringList{QStringLiteral("NodeMgrGetRulesIdReply")});

    // A deactivation the distributor missed (the rules manager sends one at
    // its start while the network has no rules) is not sent again: the
    // distributor keeps the set the node's list holds.
    XmlList deactivate = emptyList();
    // Id 0 stands for no rules; the request reaches the distributor although this test makes no
    // directory for it.
    deactivate.set(QStringLiteral("RulesId"), 0u, XmlList::eSetModify);
    mWarden->handleActivateRulesRequest(message(master, QStringLiteral("ActivateRulesRequest"), deactivate));
    ASSERT_TRUE(nextAtHub(QStringLiteral("DistribNewRulesRequest")));
    EXPECT_EQ(askRules(distributor), QStringList{QStringLiteral("NodeMgrGetRulesIdReply")});
}
