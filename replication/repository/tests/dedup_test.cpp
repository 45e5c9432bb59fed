#include "replication/repository/dedup.h"
#include "replication/repository/tests/streamstest.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <vector>

using Quarn::PagedQueue;

namespace {

QByteArray take(PagedQueue& queue)
{
    Quarn::Extent record;
    if (queue.receive(record) != PagedQueue::eOk)
        return QByteArray();
    QByteArray const bytes(record.data(), static_cast<int>(record.size()));
    queue.release();
    return bytes;
}

std::uint64_t dedupQueueLength(Streams& streams)
{
    Quarn::XmlList body;
    streams.statistics(body);
    Quarn::XmlList figures;
    body.get(figures, QStringLiteral("Streams"));
    unsigned long long length = 0;
    figures.get(length, QStringLiteral("StreamsDedupQueueLength"));
    return length;
}

} // namespace

TEST(DedupRecordTest, EnqueuersWriteTheRecordsByteForByte)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    PagedQueue queue(directory.filePath(QStringLiteral("dedupqueue")), 65536, 0);
    ASSERT_TRUE(static_cast<bool>(queue));

    struct CaseS {
        PagedQueue::Result (*mpoSend)(PagedQueue&);
        char const* mszHex;
    };
    CaseS const cases[] = {
        {[](PagedQueue& q) { return Dedup::dedupSnapshot(q, 0x0102030405060708ull, 0x11223344u); },
         "01000000" "00000000" "0807060504030201" "44332211" "00000000"},
        {[](PagedQueue& q) { return Dedup::deleteSnapshot(q, 0x0102030405060708ull, 0xfffffffeu); },
         "02000000" "00000000" "0807060504030201" "feffffff" "00000000"},
        {[](PagedQueue& q) { return Dedup::dedupVersion(q, 0x0102030405060708ull, 0xa1a2a3a4b1b2b3b4ull); },
         "03000000" "00000000" "0807060504030201" "b4b3b2b1" "a4a3a2a1"},
    };
    for (CaseS const& c : cases)
        EXPECT_EQ(c.mpoSend(queue), PagedQueue::eOk);
    for (CaseS const& c : cases) {
        QByteArray const record = take(queue);
        EXPECT_EQ(static_cast<int>(Dedup::RECORD_SIZE), record.size());
        EXPECT_EQ(QByteArray(c.mszHex), record.toHex());
    }
    EXPECT_TRUE(take(queue).isEmpty());
}

TEST(DedupRecordTest, ReadTakesEveryFieldAndIgnoresPadding)
{
    // Padding words filled with ones are ignored.
    QByteArray const snapshot = QByteArray::fromHex("01000000" "ffffffff" "0807060504030201" "44332211" "ffffffff");
    Dedup::DedupRecord request;
    ASSERT_TRUE(Dedup::read(Quarn::Extent(snapshot.constData(), 24), request));
    EXPECT_EQ(1u, request.muiKind);
    EXPECT_EQ(0x0102030405060708ull, request.muiStoreId);
    EXPECT_EQ(0x11223344u, request.muiInstance);

    QByteArray const version = QByteArray::fromHex("03000000" "00000000" "0100000000000000" "b4b3b2b1" "a4a3a2a1");
    ASSERT_TRUE(Dedup::read(Quarn::Extent(version.constData(), 24), request));
    EXPECT_EQ(3u, request.muiKind);
    EXPECT_EQ(1u, request.muiStoreId);
    EXPECT_EQ(0xa1a2a3a4b1b2b3b4ull, request.muiVersion);

    // An unknown kind is read as it stands; a record of another length is no
    // request.
    QByteArray const unknown = QByteArray::fromHex("09000000" "00000000" "0200000000000000" "0500000000000000");
    ASSERT_TRUE(Dedup::read(Quarn::Extent(unknown.constData(), 24), request));
    EXPECT_EQ(9u, request.muiKind);
    for (unsigned size : {0u, 16u, 23u}) {
        EXPECT_FALSE(Dedup::read(Quarn::Extent(version.constData(), size), request)) << size;
        EXPECT_EQ(0u, request.muiKind);
    }
    QByteArray const longer = version + QByteArray(1, '\0');
    EXPECT_FALSE(Dedup::read(Quarn::Extent(longer.constData(), 25), request));
}

using DedupQueueTest = StreamsTest;

// The store's requests reach the deduplication thread's queue of the stream
// store, survive a restart, are taken in order and leave the queue once done;
// one whose job fails stays first.
TEST_F(DedupQueueTest, RequestsSurviveRestartAndAreTakenInOrder)
{
    {
        Streams& streams = open();
        Quarn::PagedQueue queue = streams.dedupQueue();
        ASSERT_EQ(PagedQueue::eOk, Dedup::dedupSnapshot(queue, 0x51, 7));
        ASSERT_EQ(PagedQueue::eOk, Dedup::deleteSnapshot(queue, 0x52, 8));
        ASSERT_EQ(PagedQueue::eOk, Dedup::dedupVersion(queue, 0x53, 0x100000009ull));
        EXPECT_EQ(3u, dedupQueueLength(streams));
    }
    Streams& streams = reopen();
    EXPECT_EQ(3u, dedupQueueLength(streams));

    std::vector<Dedup::DedupRecord> taken;
    auto failSecond = [&taken](Dedup::DedupRecord const& request) {
        taken.push_back(request);
        return request.muiKind != Dedup::eKindDeleteSnapshot;
    };
    EXPECT_EQ(1u, drainDedup(streams, failSecond));
    ASSERT_EQ(2u, taken.size());
    EXPECT_EQ(Dedup::eKindDedupSnapshot, taken[0].muiKind);
    EXPECT_EQ(0x51u, taken[0].muiStoreId);
    EXPECT_EQ(7u, taken[0].muiInstance);
    EXPECT_EQ(2u, dedupQueueLength(streams));

    Streams& again = reopen();
    taken.clear();
    EXPECT_EQ(2u, drainDedup(again, [&taken](Dedup::DedupRecord const& request) {
        taken.push_back(request);
        return true;
    }));
    ASSERT_EQ(2u, taken.size());
    EXPECT_EQ(Dedup::eKindDeleteSnapshot, taken[0].muiKind);
    EXPECT_EQ(0x52u, taken[0].muiStoreId);
    EXPECT_EQ(8u, taken[0].muiInstance);
    EXPECT_EQ(Dedup::eKindDedupVersion, taken[1].muiKind);
    EXPECT_EQ(0x53u, taken[1].muiStoreId);
    EXPECT_EQ(0x100000009ull, taken[1].muiVersion);
    EXPECT_EQ(0u, dedupQueueLength(again));
}
