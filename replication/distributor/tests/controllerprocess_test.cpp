// The distributor program on a real hub with the real node manager, the
// stand-in node statistics and the stand-in repository: start-up, its
// failures, the small requests, who may send what, shut-down and the run
// marker.

#include "replication/distributor/tests/distributortestnode.h"

#include <gtest/gtest.h>

#include <QProcess>

namespace {

using Quarn::Msg;
using Quarn::XmlList;

unsigned const RULE_SET = 5;


// A node whose active rule set stores this machine's `policy` entries in the
// stand-in repository.
bool startNode(DistributorTestNode& node, QString const& policy = QStringLiteral("Documents"),
               unsigned firstRule = 1, bool withRepository = true)
{
    if (!node.prepare())
        return false;
    if (!DistributorTestNode::writeLocalRepositoryRuleSet(RULE_SET, policy, firstRule, firstRule == 1 ? 1u : 4u))
        return false;
    node.setActiveRules(RULE_SET);
    if (!node.start())
        return false;
    return !withRepository || node.startRepository();
}

} // namespace

TEST(ControllerProcessTest, AnswersHelpAndRefusesUnknownArguments)
{
    QProcess help;
    help.start(QStringLiteral(QUARN_DISTRIBUTOR_PROGRAM), {QStringLiteral("--help")});
    ASSERT_TRUE(help.waitForFinished(30000));
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_TRUE(help.readAllStandardOutput().startsWith("usage: distributor"));
    QProcess bad;
    bad.start(QStringLiteral(QUARN_DISTRIBUTOR_PROGRAM), {QStringLiteral("--bogus")});
    ASSERT_TRUE(bad.waitForFinished(30000));
    EXPECT_EQ(bad.exitCode(), 2);
    QByteArray const error = bad.readAllStandardError();
    EXPECT_TRUE(error.startsWith("error: unrecognised option '--bogus'\n")) << error.constData();
    EXPECT_TRUE(error.contains("usage: distributor"));
}

TEST(ControllerProcessTest, StartsTheRuleSetsDispatcherAnswersAndStopsInOrder)
{
    DistributorTestNode node;
    ASSERT_TRUE(startNode(node));
    ASSERT_TRUE(node.startDistributor());
    ASSERT_TRUE(node.waitDistributorReady());
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("All threads initialized successfully")));
    for (char const* ready : {"Logger is ready", "cleanup is ready", "Sync Collector is ready",
                              "Async Collector is ready", "Log Collector is ready", "Net Collector is ready"})
        EXPECT_FALSE(node.traceLines(QStringLiteral("distributor-"), QString::fromLatin1(ready)).isEmpty()) << ready;
    EXPECT_EQ(node.systemLogLevel(QStringLiteral("Will reposit data for source node %1m ") +
                                  DistributorTestNode::MACHINE),
              2u);
    // The run marker is there while it runs; journaled policies only.
    QFile marker(node.runtime() + QStringLiteral("/dis-running"));
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    EXPECT_EQ(marker.readAll().trimmed(), QByteArray("0"));
    marker.close();

    // Small requests.
    quint64 const before = Quarn::Context::systemTime() / 1000;
    Msg const pong = node.ask(QStringLiteral("DistribPingPost"), HubNode::emptyList(), QStringLiteral("DistribPongPost"));
    ASSERT_TRUE(pong.isValid());
    unsigned const when = pong.get(QStringLiteral("When"), 0u);
    EXPECT_GE(when, before);
    EXPECT_LE(when, Quarn::Context::systemTime() / 1000);
    Msg const ruleSet =
        node.ask(QStringLiteral("DistribGetRuleSetRequest"), HubNode::emptyList(), QStringLiteral("DistribGetRuleSetReply"));
    ASSERT_TRUE(ruleSet.isValid());
    EXPECT_EQ(ruleSet.get(QStringLiteral("Value"), 0u), RULE_SET);

    // A scheduled event without its operation id is dropped; with every key
    // (and no trigger data) it goes to the driver.
    XmlList event = HubNode::emptyList();
    event.set(QStringLiteral("Policy"), QStringLiteral("Documents"), XmlList::eSetModify);
    event.set(QStringLiteral("Operation"), QStringLiteral("Replicate"), XmlList::eSetModify);
    event.set(QStringLiteral("RuleId"), 1u, XmlList::eSetModify);
    event.set(QStringLiteral("CommsMode"), QStringLiteral("journaled"), XmlList::eSetModify);
    node.post(QStringLiteral("SchedulerEventPost"), event);
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("Unable to decode SchedEvent")));
    event.set(QStringLiteral("OperationId"), 2u, XmlList::eSetModify);
    node.post(QStringLiteral("SchedulerEventPost"), event);
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("Inject policy event for")));

    // Posts that only the process's own threads or the local node manager may
    // send are refused from the test console; the process goes on.
    for (char const* name : {"DiskSpaceCriticalPost", "InternalResyncNeeded", "DispatcherRetired", "CollectorGotLogs",
                             "CollectorGotStartSync", "ControllerHeartbeat"}) {
        node.post(QString::fromLatin1(name));
        EXPECT_TRUE(node.waitForTrace(QStringLiteral("Refused '%1'").arg(QString::fromLatin1(name)))) << name;
    }
    Msg const still =
        node.ask(QStringLiteral("DistribPingPost"), HubNode::emptyList(), QStringLiteral("DistribPongPost"));
    EXPECT_TRUE(still.isValid());
    EXPECT_TRUE(node.distributorRunning());

    // The hub's stop ends it in order: final state, every thread joined, no
    // run marker left.
    EXPECT_TRUE(node.stop());
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("Final state file is")));
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("All threads gone, bye")));
    EXPECT_FALSE(QFile::exists(node.runtime() + QStringLiteral("/dis-running")));
    EXPECT_TRUE(QFile::exists(node.runtime() + QStringLiteral("/dis-state")));
}

namespace {

struct FailureCase {
    char const* msName;
    // Breaks the node before the distributor starts.
    std::function<bool(DistributorTestNode&)> mtBreak;
    char const* msTrace;
    char const* msLog;
};

class ControllerStartupFailureTest : public ::testing::TestWithParam<int> {};

std::vector<FailureCase> const& failureCases()
{
    static std::vector<FailureCase> const cases{
        {"StateFile",
         [](DistributorTestNode& node) { return QDir().mkpath(node.runtime() + QStringLiteral("/dis-state")); },
         "Failed to open / create state file", "Distributor failed to start, failed to open state file"},
        {"ExchangeStateFile",
         [](DistributorTestNode& node) {
             return QDir().mkpath(node.runtime() + QStringLiteral("/dis-exchange-state"));
         },
         "Failed to open / create exchange state file",
         "Distributor failed to start, failed to open exchange state file"},
        {"Rules",
         [](DistributorTestNode&) {
             return DistributorTestNode::writeFile(Quarn::FixedPath::rules(RULE_SET) + QStringLiteral("/policyrules.cfg"),
                                                   "<quarnxmllist><broken");
         },
         "Failed to load rules", "Distributor failed to start, failed to load rules"},
    };
    return cases;
}

} // namespace

TEST_P(ControllerStartupFailureTest, EndsAfterTheFailedStepWithEveryThreadJoined)
{
    FailureCase const& failure = failureCases()[static_cast<std::size_t>(GetParam())];
    DistributorTestNode node;
    ASSERT_TRUE(startNode(node, QStringLiteral("Documents"), 1, false));
    ASSERT_TRUE(failure.mtBreak(node));
    ASSERT_TRUE(node.startDistributor());
    EXPECT_EQ(node.waitForDistributorExit(), 0);
    EXPECT_FALSE(node.traceLines(QStringLiteral("distributor-"), QString::fromLatin1(failure.msTrace)).isEmpty());
    EXPECT_EQ(node.systemLogLevel(QString::fromLatin1(failure.msLog)), 4u);
    EXPECT_FALSE(node.traceLines(QStringLiteral("distributor-"), QStringLiteral("All threads gone, bye")).isEmpty());
    EXPECT_TRUE(node.traceLines(QStringLiteral("distributor-"), QStringLiteral("All threads initialized")).isEmpty());
    // Nothing ran, so nothing is marked as running.
    EXPECT_FALSE(QFile::exists(node.runtime() + QStringLiteral("/dis-running")));
}

INSTANTIATE_TEST_SUITE_P(Steps, ControllerStartupFailureTest, ::testing::Range(0, 3),
                         [](::testing::TestParamInfo<int> const& info) {
                             return std::string(failureCases()[static_cast<std::size_t>(info.param)].msName);
                         });

TEST(ControllerProcessTest, NodeMetricsThatNeverGetsReadyEndsTheProcessWithoutAController)
{
    DistributorTestNode node;
    ASSERT_TRUE(node.prepare());
    qputenv("NODEMETRICS_HELPER_NOT_READY", "1");
    bool const started = node.start();
    qunsetenv("NODEMETRICS_HELPER_NOT_READY");
    ASSERT_TRUE(started);
    ASSERT_TRUE(node.startDistributor());
    ASSERT_TRUE(node.waitForTrace(QStringLiteral("Wait for the node stats to become ready")));
    Quarn::Msg(Quarn::MsgAddress(QStringLiteral("NodeMetrics"), QStringLiteral("Stats")),
               QStringLiteral("NodeMetricsHelperExit"), HubNode::emptyList())
        .send(true);
    EXPECT_EQ(node.waitForDistributorExit(), 0);
    EXPECT_EQ(node.systemLogLevel(QStringLiteral("Node Metrics failed to go ready in a timely manner")), 4u);
    EXPECT_TRUE(node.traceLines(QStringLiteral("distributor-"), QStringLiteral("create controller object")).isEmpty());
}

TEST(ControllerProcessTest, AnUncleanEndWithSynchronousPoliciesAsksForAResynchronisation)
{
    DistributorTestNode node;
    // "Projects" is the synchronous policy (rule 11).
    ASSERT_TRUE(startNode(node, QStringLiteral("Projects"), 11));
    ASSERT_TRUE(node.startDistributor());
    ASSERT_TRUE(node.waitDistributorReady());
    QFile marker(node.runtime() + QStringLiteral("/dis-running"));
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    EXPECT_EQ(marker.readAll().trimmed(), QByteArray("1"));
    marker.close();
    EXPECT_EQ(node.systemLogLevel(QStringLiteral("did not shut down cleanly")), 0u);

    node.killDistributor();
    ASSERT_TRUE(node.startDistributor());
    ASSERT_TRUE(node.waitDistributorReady());
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("Found the run marker of a previous run")));
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("did not shut down cleanly")));
    EXPECT_EQ(node.systemLogLevel(QStringLiteral("did not shut down cleanly")), 3u);
    // The request reaches the controller from its own context, not refused.
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("distributor ended uncleanly")));
    EXPECT_TRUE(node.traceLines(QStringLiteral("distributor-"), QStringLiteral("Refused 'InternalResyncNeeded'")).isEmpty());
    EXPECT_TRUE(node.stop());
}
