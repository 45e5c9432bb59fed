#include "logkeeper/tests/logkeepernode.h"

#include "baselibrary/results.h"
#include "logkeeper/logkeepermessages.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QSet>

#include <thread>

namespace {

int const WAIT_SECONDS = LogKeeperNode::WAIT_MS / 1000;

// The records holding `text` are `count` in all.
std::function<bool(QList<IndexRecord> const&)> holdingCount(QString const& text, qsizetype count)
{
    return [text, count](QList<IndexRecord> const& all) { return LogKeeperNode::holding(all, text).size() >= count; };
}

// The sequence numbers of the index are 1 to the highest, each once.
::testing::AssertionResult numberedOnce(QList<IndexRecord> const& all)
{
    QSet<unsigned long long> seen;
    unsigned long long highest = 0;
    for (IndexRecord const& record : all) {
        unsigned long long const number = record.value(LogFields::SEQUENCE_NUMBER).toULongLong();
        if (seen.contains(number))
            return ::testing::AssertionFailure() << "number " << number << " twice";
        seen.insert(number);
        highest = std::max(highest, number);
    }
    if (static_cast<unsigned long long>(seen.size()) != highest)
        return ::testing::AssertionFailure() << seen.size() << " records up to " << highest;
    return ::testing::AssertionSuccess();
}

class LogKeeperTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(moNode.start()); }

    LogKeeperNode moNode;
};

TEST_F(LogKeeperTest, NumbersRecordsInOrderAndGoesOnAfterARestart)
{
    for (int i = 1; i <= 41; ++i)
        moNode.log(QStringLiteral("Numbering"), eLogLevelInformation, QStringLiteral("numbered %1s"),
                   {QString::number(i)});
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("numbered"), 41)));
    QList<IndexRecord> const first = LogKeeperNode::holding(moNode.records(), QStringLiteral("numbered"));
    for (int i = 1; i < first.size(); ++i) {
        // Received in order, numbered in order.
        EXPECT_LT(first[i - 1].value(LogFields::SEQUENCE_NUMBER).toULongLong(),
                  first[i].value(LogFields::SEQUENCE_NUMBER).toULongLong());
        EXPECT_EQ(first[i].value(LogFields::LOG), QStringLiteral("numbered %1").arg(i + 1));
    }
    unsigned long long const highest = moNode.records().last().value(LogFields::SEQUENCE_NUMBER).toULongLong();

    moNode.killKeeper();
    // Sent while no log keeper runs: the hub keeps them and hands them on later.
    for (int i = 1; i <= 3; ++i)
        moNode.log(QStringLiteral("Numbering"), eLogLevelInformation, QStringLiteral("while stopped %1s"),
                   {QString::number(i)});
    ASSERT_TRUE(moNode.startKeeper());
    moNode.log(QStringLiteral("Numbering"), eLogLevelInformation, QStringLiteral("after the restart"));
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("after the restart"), 1)));
    ASSERT_TRUE(moNode.waitForRecords(holdingCount(QStringLiteral("while stopped"), 3)));
    QList<IndexRecord> const all = moNode.records();
    EXPECT_TRUE(numberedOnce(all));
    QList<IndexRecord> const stopped = LogKeeperNode::holding(all, QStringLiteral("while stopped"));
    for (int i = 0; i < stopped.size(); ++i) {
        EXPECT_GT(stopped[i].value(LogFields::SEQUENCE_NUMBER).toULongLong(), highest);
        EXPECT_EQ(stopped[i].value(LogFields::LOG), QStringLiteral("while stopped %1").arg(i + 1));
        EXPECT_EQ(stopped[i].value(LogFields::HISTORICAL), QStringLiteral("1"));
    }
    // Nothing numbered before the restart is given out again.
    EXPECT_EQ(LogKeeperNode::holding(all, QStringLiteral("numbered")).size(), 41);
}

} // namespace
