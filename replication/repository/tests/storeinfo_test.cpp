/*
 * Checks how StoreInfo values sort, how a machine key is cut from a source name, and how
 * CollectorThread makes up its thread names. The tests work on plain values and static functions,
 * so they open no store and start no thread.
 */
#include "replication/repository/collectorthread.h"
#include "replication/repository/storeinfo.h"

#include <gtest/gtest.h>

#include <algorithm>

TEST(StoreInfoTest, ListsSortByMachineNameTypeAndReplayId)
{
    // Store ids run against the wanted order, so a sort by id would fail. Machine alpha@1 puts 2
    // to 5 before 1, name "a" puts 3 to 5 before 2, type Exchange puts 4 and 5 before 3, and
    // replay id 2 puts 5 before 4.
    QList<StoreInfo> infos{StoreInfo(1, 9, QStringLiteral("beta@2"), QStringLiteral("a"), QStringLiteral("Filesystem")),
                           StoreInfo(2, 7, QStringLiteral("alpha@1"), QStringLiteral("b"), QStringLiteral("Filesystem")),
                           StoreInfo(3, 5, QStringLiteral("alpha@1"), QStringLiteral("a"), QStringLiteral("Filesystem")),
                           StoreInfo(4, 3, QStringLiteral("alpha@1"), QStringLiteral("a"), QStringLiteral("Exchange")),
                           StoreInfo(5, 2, QStringLiteral("alpha@1"), QStringLiteral("a"), QStringLiteral("Exchange"))};
    std::sort(infos.begin(), infos.end());
    QList<std::uint64_t> order;
    for (StoreInfo const& info : infos)
        order.append(info.storeId());
    EXPECT_EQ(order, (QList<std::uint64_t>{5, 4, 3, 2, 1}));
}

TEST(StoreInfoTest, MachineKeyIsTheNameBeforeTheFirstAtSign)
{
    EXPECT_EQ(StoreInfo::machineKey(QStringLiteral("node@12@x")), QStringLiteral("node"));
    EXPECT_EQ(StoreInfo::machineKey(QStringLiteral("node")), QStringLiteral("node"));
    EXPECT_EQ(StoreInfo::machineKey(QStringLiteral("@12")), QString());
}

TEST(CollectorThreadTest, NameHoldsTheSourceBeforeItsAtSignAndAFreshId)
{
    QString const first = CollectorThread::threadName(QStringLiteral("alpha@0102"));
    QString const second = CollectorThread::threadName(QStringLiteral("alpha@0102"));
    QString const whole = CollectorThread::threadName(QStringLiteral("beta"));
    EXPECT_TRUE(first.startsWith(QStringLiteral("Repository Collector alpha "))) << qPrintable(first);
    EXPECT_TRUE(whole.startsWith(QStringLiteral("Repository Collector beta "))) << qPrintable(whole);
    bool ok = false;
    // Split at spaces, the fields are 0 "Repository", 1 "Collector", 2 "alpha" and 3 the id. This
    // holds only while the source name has no space.
    unsigned const a = first.section(QLatin1Char(' '), 3).toUInt(&ok);
    EXPECT_TRUE(ok);
    unsigned const b = second.section(QLatin1Char(' '), 3).toUInt(&ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(a, b);
}
