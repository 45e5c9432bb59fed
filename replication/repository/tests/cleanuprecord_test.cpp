#include "replication/repository/cleanup.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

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

} // namespace

TEST(CleanupRecordTest, EnqueuersWriteTheRecordsByteForByte)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    PagedQueue queue(directory.filePath(QStringLiteral("cleanupqueue")), 65536, 0);
    ASSERT_TRUE(static_cast<bool>(queue));

    EXPECT_EQ(Cleanup::deleteStream(queue, 0x0102030405060708ull), PagedQueue::eOk);
    QByteArray const descriptor = QByteArray::fromHex("1122334455667788" "99aabbcc" "ddee");
    Cleanup::deleteInfo(queue, Quarn::Extent(descriptor));

    EXPECT_EQ(take(queue).toHex(), QByteArray("01000000" "00000000" "0807060504030201"));
    EXPECT_EQ(take(queue).toHex(), QByteArray("02000000" "00000000" "1122334455667788" "99aabbcc" "ddee"));
    EXPECT_TRUE(take(queue).isEmpty());
}
