/*
 * Drives a DispatcherLogList by hand through memory mode and disk cache mode, with each test
 * playing sender, disk writer and disk reader itself. In memory mode an entry goes from add to
 * nextSend to ack. After startMoveToFile a new entry passes through nextFile, sentToFile and
 * addToReaderQueue before nextSend hands it out. Ack counts on the entries and byte totals on the
 * list show what is still held at a given step, so the order of calls within a test matters.
 */
#include "replication/distributor/dispatcherloglist.h"

#include "replication/distributor/tests/testentries.h"

#include "baselibrary/rawfile.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Has to equal the source that testEntry gives its entries: the read-back loop compares it with
// the stored source, and ack takes it together with a sequence and policy id 1.
Quarn::MachineName const NODE1(QStringLiteral("node1@m1"));

} // namespace

TEST(DispatcherLogList, MemoryModeSendsAndSkipsWhatIsAlreadyAcknowledged)
{
    DisLogEntryPtr a = testEntry(5), b = testEntry(3);
    std::uint64_t const size = a->size();
    // For entries of equal size s the limit is 1.5 s: the first add brings the total to s and
    // fits, the second would make it 2 s and sets tooBig. The second entry is queued all the same,
    // as the later skip shows.
    DispatcherLogList list(size + size / 2, size, 20);
    boost::condition_variable reader;
    bool tooBig = false;
    EXPECT_TRUE(list.add(tooBig, a, {1}));
    EXPECT_FALSE(tooBig);
    EXPECT_FALSE(list.add(tooBig, b, {1}));
    EXPECT_TRUE(tooBig);
    EXPECT_TRUE(list.startDiskCache());
    LogListItem item;
    EXPECT_EQ(list.nextSend(item, reader), DispatcherLogList::eNextSend);
    EXPECT_EQ(item.mpoEntry, a);
    list.ack(5, NODE1, 1);
    EXPECT_EQ(a->ackCount(), 0u);
    // Gives the skip something to release: the count must fall from 1 to 0 although b is never
    // sent.
    b->setAckCount(1);
    EXPECT_EQ(list.nextSend(item, reader), DispatcherLogList::eNextSkip) << "sequence 3 is below the ack of 5";
    EXPECT_EQ(b->ackCount(), 0u);
    EXPECT_EQ(list.nextSend(item, reader), DispatcherLogList::eNextNone);
    bool inCache = false;
    EXPECT_EQ(list.totalBytes(inCache), 0u);
    EXPECT_FALSE(inCache);
}

TEST(DispatcherLogList, LimitsOfFourGibibytesAndMoreDoNotWrap)
{
    // Cut to 32 bits this limit would be 1 byte and send every dispatcher
    // to its disk cache at the first entry.
    std::uint64_t const limit = (std::uint64_t(1) << 32) + 1;
    // The second threshold is 3 * 2^30 = 3221225472, which does not fit a signed 32-bit integer
    // either.
    DispatcherLogList list(limit, 3 * (limit / 4), 20);
    bool tooBig = false;
    list.add(tooBig, testEntry(1), {1});
    list.add(tooBig, testEntry(2), {1});
    EXPECT_FALSE(tooBig);
    EXPECT_FALSE(list.startDiskCache());
}

TEST(DispatcherLogList, DiskCacheModeWritesReadsBackAndLeaves)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::uint64_t const limit = 1u << 20;
    DispatcherLogList list(limit, limit, 2);
    boost::condition_variable reader;
    bool tooBig = false;

    // Sent and unacknowledged before the cache starts: moved first, in
    // entry order.
    DisLogEntryPtr sentEarlier = testEntry(1), sentLater = testEntry(2), unsent = testEntry(3);
    for (auto const& e : {sentEarlier, sentLater, unsent})
        e->setAckCount(1);
    list.add(tooBig, sentEarlier, {1});
    list.add(tooBig, sentLater, {1});
    LogListItem item;
    ASSERT_EQ(list.nextSend(item, reader), DispatcherLogList::eNextSend);
    ASSERT_EQ(list.nextSend(item, reader), DispatcherLogList::eNextSend);
    // Added after both nextSend calls, so it is the one entry left for moveUnsentToFile; the other
    // two belong to moveAckPendingToFile.
    list.add(tooBig, unsent, {1});

    list.startMoveToFile();
    // A repeated call must change nothing: the three entries are still moved once each.
    list.startMoveToFile();
    EXPECT_TRUE(list.inDiskCache());
    QString const first = dir.filePath(QStringLiteral("0001"));
    Quarn::RawFile file;
    ASSERT_TRUE(file.create(first, Quarn::RawFile::eReadWrite));
    list.writerFileName(first);
    // Both moves advance this same counter, from 1 to 4, one past the last sequence written.
    std::uint64_t expected = 1;
    QList<LogListItem> written;
    ASSERT_TRUE(list.moveAckPendingToFile(expected, file, written));
    // Boundary between the sent records and the unsent one. The unread bytes must later equal the
    // file size minus this value, which is the record of entry 3 alone.
    std::uint64_t const afterPending = file.size();
    EXPECT_EQ(list.unreadBytes(), 0u) << "already sent: the reader starts after them";
    ASSERT_TRUE(list.moveUnsentToFile(expected, file, written));
    EXPECT_EQ(expected, 4u);
    ASSERT_EQ(written.size(), 3);
    for (auto const& e : {sentEarlier, sentLater, unsent})
        EXPECT_EQ(e->ackCount(), 1u) << "held until the file is synced";
    DispatcherLogList::releaseWritten(written);
    EXPECT_TRUE(written.isEmpty());
    EXPECT_EQ(list.unreadBytes(), file.size() - afterPending);
    EXPECT_EQ(list.diskCacheSize(), file.size());
    for (auto const& e : {sentEarlier, sentLater, unsent})
        EXPECT_EQ(e->ackCount(), 0u) << "a cached entry no longer holds back its input list";

    // The records read back as entry records with rule and source.
    ASSERT_TRUE(file.setPosition(0, Quarn::RawFile::eStart));
    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
        LogHeader header;
        ASSERT_TRUE(header.receive(file)) << sequence;
        EXPECT_EQ(header.type(), unsigned(LogHeader::eLogTypeEntry));
        EXPECT_EQ(header.sequence(), sequence);
        EXPECT_EQ(header.policyIds(), (QList<unsigned>{1}));
        EXPECT_EQ(header.sourceMachine().string(), NODE1.fullName());
        // Receiving a header leaves the position at its body, which must be skipped to reach the
        // next header.
        ASSERT_TRUE(file.setPosition(header.bodySize(), Quarn::RawFile::eCurrent));
    }

    // In the cache the sender takes only from the reader queue; new entries
    // wait for the writer.
    DisLogEntryPtr later = testEntry(4);
    list.add(tooBig, later, {1});
    EXPECT_EQ(list.nextSend(item, reader), DispatcherLogList::eNextNone);
    ASSERT_EQ(list.nextFile(item), DispatcherLogList::eNextSend);
    EXPECT_EQ(item.mpoEntry, later);
    EXPECT_TRUE(list.writePending());
    EXPECT_EQ(list.canLeaveDiskCache(), DispatcherLogList::eLeaveNo) << "a write is pending";
    std::uint64_t const size = later->size();
    // No record is written for this entry. Reporting a byte count is enough to end the pending
    // write and to tie entry 4 to the current writer file, 0001.
    list.sentToFile(size + 40, reader);
    EXPECT_FALSE(list.writePending());

    list.readerFileName(first);
    LogHeader header;
    header.setPolicyIds({1});
    header.setSequence(3);
    EXPECT_TRUE(list.addToReaderQueue(unsent, header));
    EXPECT_EQ(list.nextSend(item, reader), DispatcherLogList::eNextSend);
    EXPECT_TRUE(list.sendInFlight());
    list.sent();
    EXPECT_FALSE(list.sendInFlight());
    list.sent(); // Only traced.

    // Files: never the only one, never the reader's.
    QString path;
    EXPECT_FALSE(list.fileAllAcked(path));
    QString const second = dir.filePath(QStringLiteral("0002"));
    list.writerFileSize(file.size());
    list.writerFileName(second);
    EXPECT_EQ(list.fileCount(), 2u);
    // With a second file present, the remaining holds on 0001 are lifted one at a time: first the
    // acks up to 4, then the reader. The call that succeeds also takes the file off the list, so
    // the count falls from 2 to 1.
    list.ack(3, NODE1, 1);
    EXPECT_FALSE(list.fileAllAcked(path)) << "4 is still pending in it";
    list.ack(4, NODE1, 1);
    EXPECT_FALSE(list.fileAllAcked(path)) << "the reader is in it";
    list.readerFileName(second);
    ASSERT_TRUE(list.fileAllAcked(path));
    EXPECT_EQ(path, first);
    EXPECT_EQ(list.fileCount(), 1u);

    list.firstFile();
    EXPECT_EQ(list.readerDataAvailable(), list.unreadBytes() != 0);
    list.leaveDiskCache();
    EXPECT_FALSE(list.inDiskCache());
    EXPECT_EQ(list.fileCount(), 0u);
}

// Follows one entry through the answers of canLeaveDiskCache: no while it is unwritten or unread,
// after acks once it is sent, now once it is acknowledged. An empty list may leave at once.
TEST(DispatcherLogList, LeavingWaitsForTheUnsentBytesAndAcknowledgements)
{
    DisLogEntryPtr e = testEntry(9);
    std::uint64_t const size = e->size();
    DispatcherLogList list(4 * size, size / 2, 20);
    list.startMoveToFile();
    EXPECT_EQ(list.canLeaveDiskCache(), DispatcherLogList::eLeaveNow);
    bool tooBig = false;
    list.add(tooBig, e, {1});
    EXPECT_FALSE(tooBig) << "no longer measured in the cache";
    EXPECT_EQ(list.canLeaveDiskCache(), DispatcherLogList::eLeaveNo);
    QTemporaryDir dir;
    QString const path = dir.filePath(QStringLiteral("1"));
    list.writerFileName(path);
    LogListItem item;
    ASSERT_EQ(list.nextFile(item), DispatcherLogList::eNextSend);
    Quarn::RawFile file;
    ASSERT_TRUE(file.create(path, Quarn::RawFile::eReadWrite));
    LogHeader header;
    header.setPolicyIds({1});
    header.setSourceMachine(Quarn::HashedString(NODE1.fullName()));
    ASSERT_TRUE(e->logEntry().writeToFile(file, header));
    boost::condition_variable reader;
    // Must follow writeToFile, which completes the header. The file holds just this record, so the
    // header's total size equals the file size.
    list.sentToFile(header.totalSize(), reader);
    EXPECT_EQ(list.diskCacheSize(), file.size());
    EXPECT_EQ(list.firstFile(), path);
    // Unread bytes remain until the reader queues them.
    EXPECT_EQ(list.canLeaveDiskCache(), DispatcherLogList::eLeaveNo);
    // The header from the write serves in place of one read back from the file.
    list.addToReaderQueue(e, header);
    ASSERT_EQ(list.nextSend(item, reader), DispatcherLogList::eNextSend);
    list.sent();
    EXPECT_EQ(list.canLeaveDiskCache(), DispatcherLogList::eLeaveAfterAcks);
    list.ack(9, NODE1, 1);
    EXPECT_EQ(list.canLeaveDiskCache(), DispatcherLogList::eLeaveNow);
}
