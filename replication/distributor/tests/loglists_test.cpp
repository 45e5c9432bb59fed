#include "replication/distributor/inputwatermarks.h"
#include "replication/distributor/memoryloglist.h"

#include "replication/distributor/tests/testentries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

LogListEntry item(DisLogEntryPtr const& entry)
{
    LogListEntry element;
    element.mpoDisLogEntry = entry;
    element.mulPosition = entry->sequence() * 100;
    return element;
}

} // namespace

TEST(DisLogEntry, IdsRiseAndLiveEntriesAreCounted)
{
    int const before = DisLogEntry::liveCount();
    DisLogEntryPtr first = testEntry(1);
    DisLogEntryPtr second = testEntry(2);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->id(), first->id() + 1);
    EXPECT_EQ(DisLogEntry::liveCount(), before + 2);
    EXPECT_EQ(first->ackCount(), 1u);
    EXPECT_EQ(first->sequence(), 1u);
    EXPECT_TRUE(first->receivedFrom().fullName().isEmpty());
    first.reset();
    EXPECT_EQ(DisLogEntry::liveCount(), before + 1);
}

TEST(DisLogEntry, OverAcknowledgementLeavesZeroAndFails)
{
    struct {
        std::uint32_t count;
        std::uint32_t acks; // 0: one single ack()
        bool result;
        std::uint32_t left;
    } const cases[] = {
        {0, 0, false, 0}, {1, 0, true, 0}, {2, 3, false, 0}, {2, 2, true, 0}, {5, 2, true, 3},
    };
    for (auto const& c : cases) {
        DisLogEntryPtr entry = testEntry(7);
        entry->setAckCount(c.count);
        bool const result = c.acks == 0 ? entry->ack() : entry->ack(c.acks);
        EXPECT_EQ(result, c.result) << c.count << "/" << c.acks;
        EXPECT_EQ(entry->ackCount(), c.left) << c.count << "/" << c.acks;
        EXPECT_EQ(entry->isAcked(), c.left == 0);
    }
}

TEST(MemoryLogList, PruneRemovesOnlyTheLeadingAcknowledgedRun)
{
    MemoryLogList list;
    DisLogEntryPtr entries[] = {testEntry(10), testEntry(11), testEntry(12)};
    for (auto const& entry : entries)
        list.add(item(entry));
    std::uint64_t const size = entries[0]->size();
    entries[1]->setAckCount(1);
    entries[0]->setAckCount(0);
    entries[2]->setAckCount(0);
    bool stalled = true;
    EXPECT_TRUE(list.prune(stalled));
    EXPECT_FALSE(stalled);
    EXPECT_EQ(list.count(), 2);
    EXPECT_EQ(list.lastAck(), 10u);
    EXPECT_EQ(list.totalBytes(), 2 * size);
    // An unacknowledged head stops everything.
    EXPECT_FALSE(list.prune(stalled));
    EXPECT_FALSE(list.pruneOneItem(stalled));
    EXPECT_EQ(list.count(), 2);
    entries[1]->ack();
    EXPECT_TRUE(list.pruneOneItem(stalled));
    EXPECT_EQ(list.count(), 1);
    EXPECT_EQ(list.lastAck(), 11u);
    EXPECT_TRUE(list.pruneOneItem(stalled));
    EXPECT_FALSE(list.pruneOneItem(stalled));
    EXPECT_EQ(list.totalBytes(), 0u);
}

TEST(MemoryLogList, TakeIgnoresAcksAndTheReaderKeepsItsPlace)
{
    MemoryLogList list;
    EXPECT_TRUE(list.add(item(testEntry(1))));
    EXPECT_FALSE(list.add(item(testEntry(2))));
    LogListEntry out;
    ASSERT_TRUE(list.next(out));
    EXPECT_EQ(out.mpoDisLogEntry->sequence(), 1u);
    EXPECT_EQ(out.mulPosition, 100u);
    // Two removed, one read: the reader goes on with the new head.
    ASSERT_TRUE(list.take(out));
    EXPECT_EQ(out.mpoDisLogEntry->ackCount(), 1u);
    ASSERT_TRUE(list.take(out));
    EXPECT_EQ(list.lastAck(), 2u);
    EXPECT_FALSE(list.next(out));
    EXPECT_FALSE(list.take(out));
    EXPECT_TRUE(list.add(item(testEntry(3))));
    ASSERT_TRUE(list.next(out));
    EXPECT_EQ(out.mpoDisLogEntry->sequence(), 3u);
    // An element without an entry is refused.
    EXPECT_FALSE(list.add(LogListEntry()));
    EXPECT_EQ(list.count(), 1);
}

TEST(MemoryLogList, AProducerStallsAboveTheHighWatermarkUntilTheLowWatermark)
{
    DisLogEntryPtr entries[] = {testEntry(1), testEntry(2), testEntry(3)};
    std::uint64_t const size = entries[0]->size();
    // Two entries fit; the third passes the high watermark. One removal
    // leaves two (above the low watermark), the second releases.
    MemoryLogList list(2 * size + size / 2, size);
    list.add(item(entries[0]));
    list.add(item(entries[1]));
    for (auto const& entry : entries)
        entry->setAckCount(0);
    std::atomic<bool> returned{false};
    std::thread producer([&] {
        list.add(item(entries[2]));
        returned = true;
    });
    // The producer appends and stalls under one hold of the list's lock.
    while (list.count() < 3)
        std::this_thread::yield();
    bool stalled = false;
    EXPECT_TRUE(list.pruneOneItem(stalled));
    EXPECT_TRUE(stalled);
    EXPECT_FALSE(returned);
    EXPECT_TRUE(list.pruneOneItem(stalled));
    EXPECT_FALSE(stalled);
    producer.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(list.count(), 1);
}

TEST(MemoryLogList, WatermarksOfFourGibibytesAndMoreDoNotWrap)
{
    // Cut to 32 bits this high watermark would be 1 byte and stall the
    // first add for good.
    std::uint64_t const fourGiB = std::uint64_t(1) << 32;
    MemoryLogList list(fourGiB + 1, fourGiB / 2);
    EXPECT_TRUE(list.add(item(testEntry(1))));
    EXPECT_FALSE(list.add(item(testEntry(2))));
    EXPECT_EQ(list.count(), 2);
}

TEST(MemoryLogList, ResetReleasesEveryStalledProducer)
{
    DisLogEntryPtr first = testEntry(1);
    MemoryLogList list(1, 0);
    std::thread producer([&] { list.add(item(first)); });
    while (list.count() == 0)
        std::this_thread::yield();
    EXPECT_FALSE(list.resetTotal());
    producer.join();
    EXPECT_EQ(list.totalBytes(), 0u);
}

TEST(InputWatermarks, DerivedFromTheMemoryCacheIn64Bits)
{
    struct {
        std::uint64_t cache;
        std::uint64_t high;
        std::uint64_t low;
        std::uint64_t leave;
    } const cases[] = {
        {104857600, 115343360, 57671680, 78643200},
        {209715200, 230686720, 115343360, 157286400},
        {5ull << 30, 5905580032ull, 2952790016ull, 4026531840ull},
        {15, 16, 8, 9},
        {~0ull, ~0ull, ~0ull / 2, 3 * (~0ull / 4)},
    };
    for (auto const& c : cases) {
        InputWatermarks const marks = InputWatermarks::fromMemoryCache(c.cache);
        EXPECT_EQ(marks.mulHigh, c.high) << c.cache;
        EXPECT_EQ(marks.mulLow, c.low) << c.cache;
        EXPECT_EQ(diskCacheLeaveMark(c.cache), c.leave) << c.cache;
    }
}
