// The distributor program switching rule sets as the real node manager
// activates them: a kept dispatcher is told, a new one starts, an old one
// retires; a rule-set query during the switch is answered after it; rules
// that cannot be loaded, and a set that captures here without its filter
// rules file, leave the old set in force; rule set 0 switches
// replication off. Then the store requests end to end: the stand-in
// repository's receivers list their stores, one of them silently, and take
// validate and resync at their addresses.

#include "replication/distributor/tests/controllerprobe.h"
#include "replication/distributor/tests/distributortestnode.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QHash>

namespace {

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

unsigned const FIRST = 5;
unsigned const BOTH = 6;
unsigned const OTHER_ONLY = 7;
unsigned const MISSING = 8;
unsigned const NO_FILTER_RULES = 9;
QString const OTHER = QStringLiteral("hosta@0001");
QString const SILENT = QStringLiteral("hostb@0002");


bool startNode(DistributorTestNode& node, bool silent = false)
{
    if (!node.prepare())
        return false;
    QString const self = DistributorTestNode::MACHINE;
    if (!DistributorTestNode::writeLocalRepositoryRuleSet(FIRST, QStringLiteral("Documents"), 1, 1))
        return false;
    using ControllerTesting::replication;
    using ControllerTesting::repository;
    if (!ControllerTesting::writeRuleSet(BOTH, {}, {repository(41, self, self, true), repository(42, OTHER, self)}) ||
        !ControllerTesting::writeRuleSet(NO_FILTER_RULES, {replication(OTHER, 5, {QStringLiteral("Documents")}, QString())},
                                         {repository(42, OTHER, self)}) ||
        !ControllerTesting::writeRuleSet(OTHER_ONLY, {}, {repository(42, OTHER, self), repository(43, SILENT, self)}) ||
        !QDir().mkpath(Quarn::FixedPath::rules(MISSING)))
        return false;
    node.setActiveRules(FIRST);
    // The node manager takes activations once this node has been admitted.
    XmlList stanza = HubNode::emptyList();
    stanza.set(QStringLiteral("Master"), QStringLiteral("hostm@0009"), XmlList::eSetModify);
    stanza.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
    node.node().profile().set(QStringLiteral("Quarn"), stanza, XmlList::eSetModify);
    if (silent)
        qputenv("QUARN_HELPER_SILENT_LIST", SILENT.toUtf8());
    bool const started = node.start() && node.startRepository();
    qunsetenv("QUARN_HELPER_SILENT_LIST");
    return started && node.startDistributor() && node.waitDistributorReady();
}

// Asks the node manager to activate the rule set; the Status of its answer.
bool activate(unsigned id)
{
    XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("RulesId"), id, XmlList::eSetModify);
    Msg(MsgAddress(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")), QStringLiteral("ActivateRulesRequest"),
        body)
        .send(true);
    Msg const reply = Msg::wait(QStringLiteral("ActivateRulesReply"), 60);
    EXPECT_TRUE(reply.isValid()) << id;
    return reply.get(QStringLiteral("Status"), false);
}

unsigned ruleSet(DistributorTestNode& node)
{
    Msg const reply =
        node.ask(QStringLiteral("DistribGetRuleSetRequest"), HubNode::emptyList(), QStringLiteral("DistribGetRuleSetReply"));
    EXPECT_TRUE(reply.isValid());
    return reply.get(QStringLiteral("Value"), 999u);
}

bool helperSaid(DistributorTestNode& node, QString const& line, int timeoutMs = DistributorTestNode::WAIT_MS)
{
    QDeadlineTimer const deadline(timeoutMs);
    for (;;) {
        if (DistributorTestNode::readLines(node.home() + QStringLiteral("/repository_helper.log")).contains(line))
            return true;
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The level of the distributor's first system-log entry holding `text`, once
// its trace has it.
unsigned logLevel(DistributorTestNode& node, QString const& text)
{
    if (!node.waitForTrace(text))
        return 0;
    return node.systemLogLevel(text);
}

} // namespace

TEST(ControllerNewRulesTest, TheNodeManagersActivationsSwitchTheDispatchersAndRuleSetZeroEndsReplication)
{
    DistributorTestNode node;
    ASSERT_TRUE(startNode(node));
    ASSERT_TRUE(helperSaid(node, QStringLiteral("source data ") + DistributorTestNode::MACHINE));

    // The request comes from the local node manager only.
    XmlList direct = HubNode::emptyList();
    direct.set(QStringLiteral("RulesSetId"), 0u, XmlList::eSetModify);
    node.post(QStringLiteral("DistribNewRulesRequest"), direct);
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("Refused 'DistribNewRulesRequest'")));
    EXPECT_EQ(ruleSet(node), FIRST);

    // Both sources: this node's dispatcher is kept and told, one starts for
    // the other node. A query while new dispatchers start waits for the end.
    XmlList body = HubNode::emptyList();
    body.set(QStringLiteral("RulesId"), BOTH, XmlList::eSetModify);
    Msg(MsgAddress(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")), QStringLiteral("ActivateRulesRequest"),
        body)
        .send(true);
    ASSERT_TRUE(node.waitForTrace(QStringLiteral("Start additional local dispatcher")));
    // The activation's reply may come before the query's: one wait takes
    // both, or the first would find no one waiting for it.
    node.post(QStringLiteral("DistribGetRuleSetRequest"), HubNode::emptyList());
    QHash<QString, Msg> const answers = DistributorTestNode::waitForEach(
        {QStringLiteral("ActivateRulesReply"), QStringLiteral("DistribGetRuleSetReply")});
    ASSERT_TRUE(answers.contains(QStringLiteral("ActivateRulesReply")));
    ASSERT_TRUE(answers.contains(QStringLiteral("DistribGetRuleSetReply")));
    EXPECT_EQ(answers.value(QStringLiteral("DistribGetRuleSetReply")).get(QStringLiteral("Value"), 999u), BOTH);
    EXPECT_TRUE(answers.value(QStringLiteral("ActivateRulesReply")).get(QStringLiteral("Status"), false));
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("No need to start additional local dispatcher")));
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("Got a handle new rules message")));
    EXPECT_TRUE(helperSaid(node, QStringLiteral("source data ") + OTHER));
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("System log 2 'Load new rule set %1i' '6'")));
    // The rule set's number travels as the number the text asks for, so the
    // entry is not left without it.
    EXPECT_TRUE(node.traceLines(QStringLiteral("distributor-"), QStringLiteral("not defined in formatting string"))
                    .isEmpty());

    // The same rule set again: every dispatcher is kept, none starts.
    QString const kept = QStringLiteral("No need to start additional local dispatcher");
    int const keptBefore = static_cast<int>(node.traceLines(QStringLiteral("distributor-"), kept).size());
    int const startedBefore = static_cast<int>(
        DistributorTestNode::readLines(node.home() + QStringLiteral("/repository_helper.log")).filter(QStringLiteral("source data")).size());
    EXPECT_TRUE(activate(BOTH));
    EXPECT_TRUE(node.waitForTrace(kept, keptBefore + 2));
    EXPECT_EQ(DistributorTestNode::readLines(node.home() + QStringLiteral("/repository_helper.log"))
                  .filter(QStringLiteral("source data"))
                  .size(),
              startedBefore);

    // Without this node's stream its dispatcher retires.
    EXPECT_TRUE(activate(OTHER_ONLY));
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("Retire dispatcher")));
    EXPECT_TRUE(helperSaid(node, QStringLiteral("retired")));
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("Found retired dispatcher, remove from list")));
    EXPECT_EQ(ruleSet(node), OTHER_ONLY);

    // Rules that cannot be loaded: false, and the old set stays.
    EXPECT_FALSE(activate(MISSING));
    EXPECT_EQ(logLevel(node, QStringLiteral("Failed to load new rules")), 4u);
    EXPECT_EQ(ruleSet(node), OTHER_ONLY);

    // A set that captures on this node without its filter rules file would
    // capture nothing: refused the same way, with a record saying why, and
    // the run script's notice; the next set put in force takes the notice
    // away.
    QString const notice = node.home() + QStringLiteral("/runtime/dis-rules-not-in-force");
    EXPECT_FALSE(activate(NO_FILTER_RULES));
    EXPECT_EQ(logLevel(node, QStringLiteral("cannot be put in force: its filter rules file is missing")), 4u);
    EXPECT_EQ(ruleSet(node), OTHER_ONLY);
    EXPECT_TRUE(DistributorTestNode::readLines(notice).value(0).startsWith(
        QStringLiteral("Rule set %1 cannot be put in force").arg(NO_FILTER_RULES)))
        << notice.toStdString();
    EXPECT_TRUE(activate(OTHER_ONLY));
    EXPECT_FALSE(QFileInfo::exists(notice));

    // Rule set 0: everything retires and replication is off.
    EXPECT_TRUE(activate(0));
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("Asked to load rule set 0 so clear everything down")));
    EXPECT_EQ(logLevel(node, QStringLiteral("Replication deactivated")), 2u);
    EXPECT_EQ(ruleSet(node), 0u);
    EXPECT_TRUE(node.distributorRunning());
    EXPECT_TRUE(node.stop());
}

TEST(ControllerNewRulesTest, StoresAreListedThroughTheDispatchersAndValidateAndResyncReachTheStore)
{
    DistributorTestNode node;
    ASSERT_TRUE(startNode(node, true));
    ASSERT_TRUE(activate(OTHER_ONLY));
    ASSERT_TRUE(helperSaid(node, QStringLiteral("source data ") + OTHER));
    ASSERT_TRUE(helperSaid(node, QStringLiteral("source data ") + SILENT));
    ASSERT_TRUE(helperSaid(node, QStringLiteral("receiving ") + OTHER));
    ASSERT_TRUE(helperSaid(node, QStringLiteral("receiving ") + SILENT));
    // The first node's dispatcher has gone, so only the two of the rule set
    // are asked.
    ASSERT_TRUE(node.waitForTrace(QStringLiteral("Found retired dispatcher, remove from list")));

    auto const started = std::chrono::steady_clock::now();
    Msg const listed = node.ask(QStringLiteral("DistribListStores"), HubNode::emptyList(), QStringLiteral("DistribListStoresReply"));
    ASSERT_TRUE(listed.isValid());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    QStringList names;
    XmlList found;
    for (Quarn::XmlListIterator item = listed.body().first(QStringLiteral("StoreDetails")); !item.isNull();
         item.next(QStringLiteral("StoreDetails"))) {
        QString name;
        item.getXmlList().get(name, QStringLiteral("StoreName"));
        names.append(name);
        found = item.getXmlList();
    }
    EXPECT_EQ(names, QStringList{QStringLiteral("Repository ") + OTHER});
    EXPECT_TRUE(helperSaid(node, QStringLiteral("list stores %1 unanswered").arg(SILENT)));

    XmlList which = HubNode::emptyList();
    which.set(QStringLiteral("SourceNode"), QStringLiteral("hosta"), XmlList::eSetModify);
    which.set(QStringLiteral("StoreType"), QStringLiteral("Repository"), XmlList::eSetModify);
    which.set(QStringLiteral("StoreName"), QStringLiteral("Repository ") + OTHER, XmlList::eSetModify);
    node.post(QStringLiteral("DistribValidate"), which);
    EXPECT_TRUE(helperSaid(node, QStringLiteral("validate ") + OTHER));
    node.post(QStringLiteral("DistribResync"), which);
    EXPECT_TRUE(helperSaid(node, QStringLiteral("resync ") + OTHER));
    EXPECT_TRUE(node.stop());
}
