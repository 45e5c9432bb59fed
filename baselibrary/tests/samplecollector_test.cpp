#include "baselibrary/samplecollector.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using Quarn::SampleCollector;
using Quarn::XmlList;
using Quarn::XmlListIterator;

namespace {

// A collector whose clock the test sets.
struct ClockedCollector {
    ClockedCollector(int slotLength, int slotCount)
        : miNow(0), moCollector(slotLength, slotCount, [this] { return miNow; })
    {
    }
    qint64 miNow;
    SampleCollector moCollector;
};

} // namespace

TEST(SampleCollector, SlotLivesUntilTheWindowHasPassedItsStart)
{
    ClockedCollector c(10, 6);
    c.miNow = 1000;
    c.moCollector.addSample(42);
    c.miNow = 1060;
    EXPECT_TRUE(c.moCollector.isActive());
    EXPECT_EQ(c.moCollector.sumSamples(), 42);
    c.miNow = 1061;
    EXPECT_FALSE(c.moCollector.isActive());
    EXPECT_EQ(c.moCollector.sumSamples(), 0);
    EXPECT_EQ(c.moCollector.averageSamples(), 0);
}

TEST(SampleCollector, AverageIsPerSlotNotPerSample)
{
    ClockedCollector c(10, 6);
    c.miNow = 1000;
    c.moCollector.addSample(5);
    c.miNow = 1009;
    c.moCollector.addSample(7);
    EXPECT_EQ(c.moCollector.sumSamples(), 12);
    EXPECT_EQ(c.moCollector.averageSamples(), 12);

    c.miNow = 1010;
    c.moCollector.addSample(20);
    EXPECT_EQ(c.moCollector.sumSamples(), 32);
    EXPECT_EQ(c.moCollector.averageSamples(), 16);

    // Truncation toward zero.
    c.moCollector.addSample(-35);
    EXPECT_EQ(c.moCollector.sumSamples(), -3);
    EXPECT_EQ(c.moCollector.averageSamples(), -1);
}

TEST(SampleCollector, TenAndTwentyInTwoSlots)
{
    ClockedCollector c(10, 6);
    c.miNow = 2000;
    c.moCollector.addSample(10);
    c.miNow = 2030;
    c.moCollector.addSample(20);
    EXPECT_EQ(c.moCollector.sumSamples(), 30);
    EXPECT_EQ(c.moCollector.averageSamples(), 15);
    // Only the older slot expires.
    c.miNow = 2061;
    EXPECT_EQ(c.moCollector.sumSamples(), 20);
    EXPECT_EQ(c.moCollector.averageSamples(), 20);
}

TEST(SampleCollector, ClockGoingBackOpensANewestSlot)
{
    ClockedCollector c(10, 6);
    c.miNow = 1050;
    c.moCollector.addSample(1);
    c.miNow = 1020;
    c.moCollector.addSample(2);
    c.moCollector.addSample(3);
    EXPECT_EQ(c.moCollector.sumSamples(), 6);
    EXPECT_EQ(c.moCollector.averageSamples(), 3);
}

TEST(SampleCollector, NothingReceivedIsInactive)
{
    ClockedCollector c(5, 3);
    c.miNow = 100;
    EXPECT_FALSE(c.moCollector.isActive());
    EXPECT_EQ(c.moCollector.sumSamples(), 0);
    EXPECT_EQ(c.moCollector.averageSamples(), 0);
}

TEST(SampleCollector, SystemClockAndConcurrentFeeders)
{
    SampleCollector collector(3600, 2);
    std::vector<std::thread> feeders;
    for (int t = 0; t < 4; ++t)
        feeders.emplace_back([&collector] {
            for (int i = 0; i < 1000; ++i)
                collector.addSample(1);
        });
    for (std::thread& feeder : feeders)
        feeder.join();
    EXPECT_TRUE(collector.isActive());
    // The hour may turn during the test, splitting the samples over two slots.
    EXPECT_EQ(collector.sumSamples(), 4000);
}

TEST(SampleCollector, ZeroSlotLengthIsTakenAsOneSecond)
{
    ClockedCollector c(0, 3);
    EXPECT_EQ(c.moCollector.slotLength(), 1);
    c.miNow = 50;
    c.moCollector.addSample(4);
    c.miNow = 53;
    EXPECT_EQ(c.moCollector.sumSamples(), 4);
    c.miNow = 54;
    EXPECT_EQ(c.moCollector.sumSamples(), 0);
}

TEST(SampleCollector, DumpListsLiveSlotsOldestFirst)
{
    ClockedCollector c(10, 6);
    c.miNow = 1000;
    XmlList empty = c.moCollector.getSamples();
    QStringList names;
    for (XmlListIterator it = empty.first(); !it.isNull(); it.next())
        names.append(it.name());
    EXPECT_EQ(names, (QStringList{QStringLiteral("Time"), QStringLiteral("Current Slot"), QStringLiteral("Slot Count")}));

    c.moCollector.addSample(5);
    c.moCollector.addSample(7);
    c.miNow = 1025;
    c.moCollector.addSample(3000000000LL);
    c.miNow = 1031;
    XmlList const dump = c.moCollector.getSamples();
    int time = 0;
    int slot = 0;
    int count = 0;
    EXPECT_TRUE(dump.get(time, QStringLiteral("Time")));
    EXPECT_TRUE(dump.get(slot, QStringLiteral("Current Slot")));
    EXPECT_TRUE(dump.get(count, QStringLiteral("Slot Count")));
    EXPECT_EQ(time, 1031);
    EXPECT_EQ(slot, 103);
    EXPECT_EQ(count, 6);

    struct Expected {
        int number;
        long long total;
        long long count;
    } const expected[] = {{100, 12, 2}, {102, 3000000000LL, 1}};
    int index = 0;
    for (XmlListIterator it = dump.first(QStringLiteral("Sample")); !it.isNull(); it.next(QStringLiteral("Sample"))) {
        ASSERT_LT(index, 2);
        XmlList const sample = it.getXmlList();
        int number = 0;
        long long total = 0;
        long long samples = 0;
        EXPECT_TRUE(sample.get(number, QStringLiteral("Number")));
        EXPECT_TRUE(sample.get(total, QStringLiteral("Total")));
        EXPECT_TRUE(sample.get(samples, QStringLiteral("Count")));
        EXPECT_EQ(number, expected[index].number);
        EXPECT_EQ(total, expected[index].total);
        EXPECT_EQ(samples, expected[index].count);
        ++index;
    }
    EXPECT_EQ(index, 2);
}
