#include "baselibrary/samplecollector.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using Quarn::SampleCollector;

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
