#include "replication/distributor/diskcacheacklist.h"
#include "replication/distributor/memoryacklist.h"
#include "replication/distributor/netconnectionloglist.h"

#include "replication/distributor/tests/testentries.h"

#include <gtest/gtest.h>

namespace {

Quarn::MachineName const NODE1(QStringLiteral("node1@m1"));
Quarn::MachineName const NODE2(QStringLiteral("node2@m2"));

} // namespace

TEST(MemoryAckList, AcknowledgementsReleaseUpToTheirSequence)
{
    MemoryAckList list;
    DisLogEntryPtr zero = testEntry(0);
    EXPECT_FALSE(list.add(zero, {1, 2}));
    EXPECT_EQ(zero->ackCount(), 0u) << "sequence 0 is acknowledged at once for every rule";
    zero->setAckCount(0);

    DisLogEntryPtr a = testEntry(5), b = testEntry(7), c = testEntry(9);
    for (auto const& e : {a, b, c}) {
        e->setAckCount(1);
        EXPECT_TRUE(list.add(e, {1}));
    }
    std::uint64_t const size = a->size();
    EXPECT_EQ(list.totalBytes(), 3 * size);
    list.ack(8, NODE1, 1);
    EXPECT_EQ(a->ackCount(), 0u);
    EXPECT_EQ(b->ackCount(), 0u);
    EXPECT_EQ(c->ackCount(), 1u);
    EXPECT_EQ(list.totalBytes(), size);
    // A lower acknowledgement lowers the mark: an entry between is held again.
    list.ack(3, NODE1, 1);
    DisLogEntryPtr between = testEntry(6);
    EXPECT_TRUE(list.add(between, {1}));
    EXPECT_EQ(between->ackCount(), 1u);
    // Already acknowledged for the rule: not held.
    DisLogEntryPtr old = testEntry(2);
    EXPECT_FALSE(list.add(old, {1}));
    EXPECT_TRUE(list.allAcked(testEntry(1), {1}));
    EXPECT_FALSE(list.allAcked(testEntry(4), {1}));
    // An unknown rule or source releases nothing.
    list.ack(100, NODE2, 1);
    list.ack(100, NODE1, 9);
    EXPECT_EQ(c->ackCount(), 1u);
}

namespace {

// An entry whose record was captured in the given comms mode (1 sync, 2
// async, 0 journaled).
DisLogEntryPtr capturedEntry(std::uint64_t sequence, std::uint32_t mode)
{
    LogRecordSamples::Sample sample(ePacketWrite, sequence, 1, 16);
    sample.record()->flags = (sample.record()->flags & ~LOG_FLAG_COMMS_MODE_MASK) | mode;
    std::vector<unsigned char> const bytes = LogRecordSamples::pack(sample.record());
    DisLogEntryPtr entry = boost::make_shared<DisLogEntry>(NODE1);
    Quarn::Extent cursor(reinterpret_cast<char const*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    return entry->logEntry().receive(cursor) ? entry : DisLogEntryPtr();
}

} // namespace

// An acknowledgement says whether it completed entries, which their input
// list may then let go, and whether one of them was captured synchronously.
TEST(MemoryAckList, TellsWhenASynchronousCaptureIsFullyAcknowledged)
{
    MemoryAckList list;
    DisLogEntryPtr const sync = capturedEntry(5, 1);
    DisLogEntryPtr const journaled = capturedEntry(6, 0);
    DisLogEntryPtr const async = capturedEntry(7, 2);
    ASSERT_TRUE(sync && journaled && async);
    sync->setAckCount(2);
    journaled->setAckCount(1);
    async->setAckCount(1);
    EXPECT_TRUE(list.add(sync, {1, 2}));
    EXPECT_TRUE(list.add(journaled, {1}));
    EXPECT_TRUE(list.add(async, {1}));
    // One of its two rules: still held.
    EXPECT_EQ(list.ack(5, NODE1, 1), MemoryAckList::eAckNone);
    // Other modes complete as released, not synchronous.
    EXPECT_EQ(list.ack(7, NODE1, 1), MemoryAckList::eAckReleased);
    EXPECT_TRUE(journaled->isAcked() && async->isAcked());
    EXPECT_EQ(list.ack(5, NODE1, 2), MemoryAckList::eAckSynchronous);
    EXPECT_TRUE(sync->isAcked());
    // Nothing left to complete.
    EXPECT_EQ(list.ack(5, NODE1, 2), MemoryAckList::eAckNone);
}

TEST(MemoryAckList, PruneStopsAtTheFirstUnacknowledgedEntryOfEachRecord)
{
    MemoryAckList list;
    DisLogEntryPtr a = testEntry(1), b = testEntry(2), c = testEntry(3);
    list.add(a, {1});
    list.add(b, {1});
    list.add(c, {1});
    a->setAckCount(1);
    b->setAckCount(0);
    c->setAckCount(0);
    QList<MemoryAckList::AckRecord> records;
    EXPECT_FALSE(list.prune(records));
    EXPECT_TRUE(records.isEmpty());
    a->setAckCount(0);
    EXPECT_TRUE(list.prune(records));
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().mpoEntry, c);
    EXPECT_EQ(records.first().muiRule, 1u);
    EXPECT_EQ(list.totalBytes(), 0u);
}

TEST(MemoryAckList, TakeAllHandsOverEachEntryOnceInEntryIdOrder)
{
    MemoryAckList list;
    DisLogEntryPtr first = testEntry(30), second = testEntry(10), third = testEntry(20, QStringLiteral("node2@m2"));
    first->setAckCount(3);
    second->setAckCount(1);
    third->setAckCount(1);
    list.add(second, {2});
    list.add(third, {1});
    list.add(first, {2, 1, 4});
    QMap<std::uint64_t, MemoryAckList::TakenEntry> taken;
    list.takeAll(taken, true);
    ASSERT_EQ(taken.size(), 3);
    QList<DisLogEntryPtr> order;
    for (auto const& t : taken)
        order.append(t.mpoEntry);
    EXPECT_EQ(order, (QList<DisLogEntryPtr>{first, second, third}));
    QList<unsigned> rules = taken.first().mtRules;
    std::sort(rules.begin(), rules.end());
    EXPECT_EQ(rules, (QList<unsigned>{1, 2, 4}));
    EXPECT_EQ(first->ackCount(), 0u);
    EXPECT_EQ(list.totalBytes(), 0u);
    // The acknowledged marks stay: a new entry is held.
    EXPECT_TRUE(list.add(testEntry(31), {2}));
}

TEST(MemoryAckList, AckAllAcknowledgesOncePerRule)
{
    MemoryAckList list;
    DisLogEntryPtr e = testEntry(4);
    e->setAckCount(3);
    list.add(e, {1, 2});
    list.ackAll();
    EXPECT_EQ(e->ackCount(), 1u);
    EXPECT_EQ(list.totalBytes(), 0u);
}

TEST(DiskCacheAckList, AcknowledgementsCrossFilesAndFilesLeaveInOrder)
{
    DiskCacheAckList list;
    EXPECT_FALSE(list.add(1, NODE1, {1})) << "no file yet";
    list.addFile(QStringLiteral("/c/0002"));
    list.addFile(QStringLiteral("/c/0001")); // does not sort after: ignored
    EXPECT_EQ(list.fileCount(), 1);
    EXPECT_TRUE(list.add(1, NODE1, {1}));
    EXPECT_TRUE(list.add(2, NODE1, {1, 2}));
    EXPECT_FALSE(list.add(2, NODE1, {1})) << "not above the last number";
    list.setLastFileSize(1000);
    list.addFile(QStringLiteral("/c/0003"));
    EXPECT_TRUE(list.add(3, NODE1, {1}));
    EXPECT_TRUE(list.add(5, NODE1, {1}));
    list.setLastFileSize(500);
    list.addFile(QStringLiteral("/c/0004"));
    EXPECT_EQ(list.pendingAcks(), 5);

    std::uint64_t bytes = 0;
    EXPECT_EQ(list.firstFile(bytes), QStringLiteral("/c/0002"));
    EXPECT_EQ(bytes, 0u);
    // Past every number of the first file for rule 1, into the second, up to 4.
    list.ack(4, NODE1, 1);
    EXPECT_EQ(list.pendingAcks(), 2);
    QString name;
    std::uint64_t size = 0;
    EXPECT_FALSE(list.takeRemovableFile(name, size, QString())) << "rule 2 still pending in the first";
    list.ack(2, NODE1, 2);
    EXPECT_FALSE(list.takeRemovableFile(name, size, QStringLiteral("/c/0002"))) << "the reader's file";
    EXPECT_EQ(list.firstFile(bytes), QStringLiteral("/c/0003"));
    EXPECT_EQ(bytes, 1000u);
    EXPECT_TRUE(list.takeRemovableFile(name, size, QString()));
    EXPECT_EQ(name, QStringLiteral("/c/0002"));
    EXPECT_EQ(size, 1000u);
    list.ack(9, NODE1, 1);
    EXPECT_EQ(list.pendingAcks(), 0);
    EXPECT_TRUE(list.takeRemovableFile(name, size, QString()));
    EXPECT_FALSE(list.takeRemovableFile(name, size, QString())) << "never the last file";
    EXPECT_EQ(list.fileCount(), 1);
}

TEST(DiskCacheAckList, PendingSourcesListEachSourceOnceWithItsRules)
{
    DiskCacheAckList list;
    list.addFile(QStringLiteral("/c/1"));
    list.add(1, NODE1, {1, 2});
    list.addFile(QStringLiteral("/c/2"));
    list.add(2, NODE1, {2, 3});
    list.add(2, NODE2, {7});
    Quarn::XmlList const body = list.pendingSources();
    QList<QString> names;
    QList<unsigned> node1Rules;
    for (Quarn::XmlListIterator it = body.first(QStringLiteral("Machine")); !it.isNull();
         it = it.next(QStringLiteral("Machine")) ? it : Quarn::XmlListIterator()) {
        Quarn::XmlList machine;
        ASSERT_TRUE(body.get(machine, it));
        QString name;
        machine.get(name, QStringLiteral("Name"));
        names.append(name);
        if (name == NODE1.fullName())
            for (Quarn::XmlListIterator p = machine.first(QStringLiteral("Policy")); !p.isNull();
                 p = p.next(QStringLiteral("Policy")) ? p : Quarn::XmlListIterator()) {
                unsigned rule = 0;
                machine.get(rule, p);
                node1Rules.append(rule);
            }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (QList<QString>{NODE1.fullName(), NODE2.fullName()}));
    std::sort(node1Rules.begin(), node1Rules.end());
    EXPECT_EQ(node1Rules, (QList<unsigned>{1, 2, 3}));
    list.ackAndRemoveAll();
    EXPECT_EQ(list.pendingAcks(), 0);
    EXPECT_TRUE(list.pendingSources().first(QStringLiteral("Machine")).isNull());
}

TEST(NetConnectionLogList, QueuesForTheControllerAndCollectsAcknowledgements)
{
    NetConnectionLogList list;
    DisLogEntryPtr a = testEntry(1), b = testEntry(2);
    EXPECT_TRUE(list.add(a, {1}));
    EXPECT_FALSE(list.add(b, {1}));
    std::uint64_t const size = a->size();
    EXPECT_EQ(list.unsentBytes(), 2 * size);
    EXPECT_EQ(list.totalBytes(), 2 * size);
    LogListItem item;
    ASSERT_TRUE(list.nextSend(item));
    EXPECT_EQ(item.mpoEntry, a);
    list.requeueSend(item);
    ASSERT_TRUE(list.nextSend(item));
    EXPECT_EQ(item.mpoEntry, a);
    ASSERT_TRUE(list.nextSend(item));
    EXPECT_FALSE(list.nextSend(item));
    EXPECT_EQ(list.unsentBytes(), 0u);
    a->setAckCount(0);
    QList<MemoryAckList::AckRecord> records;
    EXPECT_TRUE(list.prune(records));
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().mpoEntry, a);
    EXPECT_EQ(list.totalBytes(), size);
}
