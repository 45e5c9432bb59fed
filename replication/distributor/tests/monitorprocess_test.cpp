// The distributor program's feeds to a monitor: a "NetOut" request gets a
// "StatFeed" through the node statistics every second until it is
// cancelled.

#include "replication/distributor/tests/distributortestnode.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

using Quarn::XmlList;

unsigned const RULE_SET = 5;

XmlList request(QString const& id, QString const& kind = QStringLiteral("NetOut"))
{
    XmlList body;
    body.clear();
    body.set(QStringLiteral("MonitorStatRequestNodeNameItem"), DistributorTestNode::MACHINE, XmlList::eSetModify);
    body.set(QStringLiteral("MonitorRequestStringItem"), kind, XmlList::eSetModify);
    body.set(QStringLiteral("MonitorStatRequestIdItem"), id, XmlList::eSetModify);
    return body;
}

// The feeds the node statistics got for the request id.
int feeds(DistributorTestNode& node, QString const& id)
{
    QString const text = QStringLiteral("%1%%2%Min:0|Max:1000000000|Val:").arg(id, DistributorTestNode::MACHINE);
    int count = 0;
    for (QString const& line : node.metricsLines()) {
        if (line.startsWith(QStringLiteral("got StatFeed")) && line.contains(text) && line.contains(QLatin1Char(';')))
            ++count;
    }
    return count;
}

bool waitForFeeds(DistributorTestNode& node, QString const& id, int count)
{
    QDeadlineTimer const deadline(120000);
    while (feeds(node, id) < count) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

TEST(MonitorProcessTest, NetworkOutFeedComesEverySecondUntilCancelled)
{
    DistributorTestNode node;
    ASSERT_TRUE(node.prepare());
    ASSERT_TRUE(DistributorTestNode::writeLocalRepositoryRuleSet(RULE_SET, QStringLiteral("Documents"), 1, 1));
    node.setActiveRules(RULE_SET);
    ASSERT_TRUE(node.start());
    ASSERT_TRUE(node.startDistributor());
    ASSERT_TRUE(node.waitDistributorReady());

    node.post(QStringLiteral("MonitorStatRequest"), request(QStringLiteral("7")));
    ASSERT_TRUE(waitForFeeds(node, QStringLiteral("7"), 1)) << node.metricsLines().join(QLatin1Char('|')).toStdString();
    // One per heartbeat: three more take at least two seconds.
    QElapsedTimer clock;
    clock.start();
    int const seen = feeds(node, QStringLiteral("7"));
    ASSERT_TRUE(waitForFeeds(node, QStringLiteral("7"), seen + 3));
    EXPECT_GE(clock.elapsed(), 1800);
    for (QString const& line : node.metricsLines()) {
        if (line.contains(QStringLiteral("StatFeedValue")))
            EXPECT_TRUE(line.endsWith(QLatin1Char(';'))) << line.toStdString();
    }

    // Cancelled: no more for 7 while another request goes on being fed
    // (one already on its way may still arrive).
    node.post(QStringLiteral("MonitorStatCancelRequest"), request(QStringLiteral("7")));
    node.post(QStringLiteral("MonitorStatRequest"), request(QStringLiteral("8")));
    ASSERT_TRUE(waitForFeeds(node, QStringLiteral("8"), 1));
    int const atCancel = feeds(node, QStringLiteral("7"));
    ASSERT_TRUE(waitForFeeds(node, QStringLiteral("8"), 3));
    EXPECT_EQ(feeds(node, QStringLiteral("7")), atCancel);
    EXPECT_TRUE(node.stop());
}
