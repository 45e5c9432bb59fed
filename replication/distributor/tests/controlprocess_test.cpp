// Replication control of the distributor program itself, on a real hub with
// the real node manager, the stand-in node statistics and the stand-in
// repository: pause and resume reach its repository dispatcher and the node
// statistics, and a stop is taken from the test console of this node.

#include "replication/distributor/tests/distributortestnode.h"

#include <gtest/gtest.h>

namespace {

unsigned const RULE_SET = 6;

// Waits for the system-log entry; its level, 0 when it never came.
unsigned logged(DistributorTestNode& node, QString const& text)
{
    if (!node.waitForTrace(text))
        return 0;
    return node.systemLogLevel(text);
}

} // namespace

TEST(ControlProcessTest, PauseAndResumeReachTheDispatchersAndTheNodeStatistics)
{
    DistributorTestNode node;
    ASSERT_TRUE(node.prepare());
    // Projects (synchronous, rule 11) of this node to the stand-in repository.
    ASSERT_TRUE(DistributorTestNode::writeLocalRepositoryRuleSet(RULE_SET, QStringLiteral("Projects"), 11, 4));
    node.setActiveRules(RULE_SET);
    ASSERT_TRUE(node.start());
    ASSERT_TRUE(node.startRepository());
    ASSERT_TRUE(node.startDistributor());
    ASSERT_TRUE(node.waitDistributorReady());

    node.post(QStringLiteral("DistributorPauseReplication"));
    EXPECT_EQ(logged(node, QStringLiteral("Distribution stopped")), 2u);
    EXPECT_TRUE(node.waitForMetrics(QStringLiteral("got ReplicationPaused")));
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("IN::handlePauseReplication")));

    node.post(QStringLiteral("DistributorResumeReplication"));
    EXPECT_EQ(logged(node, QStringLiteral("Distribution started")), 2u);
    EXPECT_TRUE(node.waitForTrace(QStringLiteral("IN::handleResumeReplication")));

    node.post(QStringLiteral("DistributorStopReplication"));
    EXPECT_EQ(logged(node, QStringLiteral("User has requested to stop the data change agent")), 2u);
    EXPECT_TRUE(node.stop());
}
