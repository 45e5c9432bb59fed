/*
 * Pins the exact bytes of stream nodes, deduplication keys and clean-up records by building them
 * through the store's own calls and comparing them with hand-written hex. Numbers are stored low
 * byte first. The node tests close the store before they read its file, while the clean-up test
 * takes records from the queue of an open store. Stream and block numbers are expected literally,
 * so the order of calls in a test is part of its result.
 */
#include "streamstest.h"

#include <QFile>

namespace {

class StreamsGoldenTest : public StreamsTest {
protected:
    QByteArray nodeBytes(std::uint64_t id)
    {
        QFile file(QDir(msStreams).filePath(QStringLiteral("nodes")));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        // The low 40 bits of an id number the node, so id 2 is read from byte 2 * 256 = 512.
        file.seek(static_cast<qint64>((id & ((std::uint64_t(1) << 40) - 1)) * StreamHandle::NODE_SIZE));
        return file.read(StreamHandle::NODE_SIZE);
    }

    static QByteArray next(Streams& streams)
    {
        Quarn::PagedQueue queue = streams.cleanupQueue();
        std::uint64_t waiting = 0;
        Quarn::Extent record;
        if (queue.available(waiting) != Quarn::PagedQueue::eOk || queue.receive(record) != Quarn::PagedQueue::eOk)
            return QByteArray();
        // Copied before release() lets the record go. An empty result stands for an empty queue as
        // well as for a failed read.
        QByteArray const bytes(record.data(), static_cast<qsizetype>(record.size()));
        queue.release();
        return bytes;
    }

    static QByteArray hex(char const* text) { return QByteArray::fromHex(text); }
};

TEST_F(StreamsGoldenTest, StreamNodeWithAnInlineRecord)
{
    std::uint64_t id = 0;
    {
        Streams& streams = open();
        id = streams.newStream();
        auto handle = streams.handle(id, false);
        ASSERT_TRUE(handle->write(0, "hello", 5, false));
        ASSERT_TRUE(handle->addReference());
        DigestInfoS information;
        information.muiKind = StreamHandle::eRepDigestSha1;
        for (unsigned i = 0; i < 20; ++i)
            information.macDigest[i] = static_cast<unsigned char>(0xa0 + i);
        handle->setDigestInfo(information);
    }
    close();
    ASSERT_EQ(2u, id);
    // The fields before the length take 8 + 4 + 4 + 32 + 1 + 1 + 6 = 56 bytes, which is where the
    // record starts. At depth 0 the record holds the stream's own bytes after its 16-byte head.
    QByteArray expected = hex("0200000000000000" // stream id
                              "02000000"         // users
                              "01000000"         // digest kind
                              "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3000000000000000000000000"
                              "00"             // indexed
                              "00"             // sealed
                              "000000000000"   // reserved
                              "0500000000000000" // length
                              "00000000"         // depth
                              "00000000"         // reserved
                              "68656c6c6f");     // the stream's bytes
    expected.append(QByteArray(256 - expected.size(), '\0'));
    EXPECT_EQ(expected.toHex(), nodeBytes(id).toHex());
}

TEST_F(StreamsGoldenTest, RecordOfDepthOne)
{
    std::uint64_t id = 0;
    {
        Streams& streams = open();
        id = streams.newStream();
        auto handle = streams.handle(id, false);
        ASSERT_TRUE(handle->write(0, QByteArray(5000, 'd').constData(), 5000, false));
    }
    close();
    // 5000 is 0x1388, hence 88 13. It needs two blocks of 4096 bytes, so at depth 1 the record
    // lists block numbers in place of content.
    QByteArray expected = hex("8813000000000000" // length 5000
                              "01000000"         // depth
                              "00000000"         // reserved
                              "0100000000000000" // data block 1
                              "0200000000000000"); // data block 2
    expected.append(QByteArray(200 - expected.size(), '\0'));
    EXPECT_EQ(expected.toHex(), nodeBytes(id).mid(StreamHandle::NODE_RECORD).toHex());
}

TEST_F(StreamsGoldenTest, DedupKeyAndItsHash)
{
    unsigned char digest[32] = {};
    for (unsigned i = 0; i < 20; ++i)
        digest[i] = static_cast<unsigned char>(i + 1);
    // Bytes after the twentieth do not belong to a SHA-1 digest.
    digest[25] = 0x77;
    // A length above 32 bits shows that the upper half of the field is stored too.
    Streams::DedupKey key(0x123456789ull, StreamHandle::eRepDigestSha1, digest);
    key.setCount(2);
    key.record()[0] = 0x42;
    QByteArray stored(Streams::DedupKey::SIZE, '\0');
    ASSERT_TRUE(key.save(Quarn::BPlusTree::KeyData{stored.data(), static_cast<unsigned>(stored.size())}));
    // The fields up to the second zero take 64 bytes and the record the other 200, which makes
    // 264. The hash 0x20d169ab stands as ab 69 d1 20.
    QByteArray expected = hex("8967452301000000"                                                 // length
                              "01000000"                                                         // kind
                              "0102030405060708090a0b0c0d0e0f1011121314000000000000000000000000" // digest
                              "00000000"                                                         // zero
                              "ab69d120"                                                         // key hash
                              "00000000"                                                         // sequence
                              "02000000"                                                         // count
                              "00000000"                                                         // zero
                              "42");                                                             // record
    expected.append(QByteArray(264 - expected.size(), '\0'));
    EXPECT_EQ(expected.toHex(), stored.toHex());
    EXPECT_EQ(0x20d169abu, key.hash().hash);

    // Restoring takes only records of its own size; equality is the first
    // 48 bytes.
    Streams::DedupKey back;
    EXPECT_TRUE(back.restore(Quarn::BPlusTree::KeyData{stored.data(), 264}));
    EXPECT_TRUE(back.equal(Quarn::BPlusTree::KeyData{stored.data(), 264}));
    EXPECT_EQ(2u, back.count());
    EXPECT_FALSE(back.restore(Quarn::BPlusTree::KeyData{stored.data(), 263}));
    // A refused restore also empties the key: the length from the good restore is gone.
    EXPECT_EQ(0u, back.length());
    QByteArray other = stored;
    // Byte 60 is in the last zero field and byte 100 in the record, both past the 48 compared
    // bytes; byte 47, set below, is the last one compared.
    other[60] = 1;
    other[100] = 1;
    EXPECT_TRUE(key.equal(Quarn::BPlusTree::KeyData{other.data(), 264}));
    other[47] = 1;
    EXPECT_FALSE(key.equal(Quarn::BPlusTree::KeyData{other.data(), 264}));
    // A key of no digest kind keeps no digest.
    Streams::DedupKey none(10, StreamHandle::eRepDigestInvalid, digest);
    QByteArray noDigest(264, '\0');
    none.save(Quarn::BPlusTree::KeyData{noDigest.data(), 264});
    EXPECT_EQ(QByteArray(32, '\0'), noDigest.mid(12, 32));
    EXPECT_EQ(10u, none.hash().hash);
}

TEST_F(StreamsGoldenTest, CleanupRecordsOfBothKinds)
{
    Streams& streams = open();
    std::uint64_t const idle = streams.newStream();
    ASSERT_EQ(2u, idle);
    {
        auto handle = streams.handle(idle, false);
        ASSERT_TRUE(handle->write(0, QByteArray(5000, 'c').constData(), 5000, false));
        ASSERT_TRUE(handle->dropReference());
    }
    streams.flush();
    // Dropping the last reference queues just the kind and the stream id, 16 bytes in all.
    EXPECT_EQ(hex("01000000" "00000000" "0200000000000000").toHex(), next(streams).toHex());

    std::uint64_t const cut = streams.newStream();
    auto handle = streams.handle(cut, false);
    ASSERT_TRUE(handle->write(0, QByteArray(5000, 'c').constData(), 5000, false));
    // The stream lives on, so the queued record carries the tree it had, with the old length, and
    // not its id.
    ASSERT_TRUE(handle->truncate(0, 0));
    streams.flush();
    // The blocks are 3 and 4 because 1 and 2 still belong to the idle stream: next() took its
    // record off the queue without deleting anything.
    QByteArray expected = hex("02000000" "00000000"   // kind, reserved
                              "8813000000000000"      // length
                              "01000000" "00000000"   // depth, reserved
                              "0300000000000000" "0400000000000000");
    expected.append(QByteArray(208 - expected.size(), '\0'));
    EXPECT_EQ(expected.toHex(), next(streams).toHex());

    // A store's tree of 960-byte records.
    StreamInfo::Context large;
    ASSERT_TRUE(StreamInfo::initialise(large, std::make_shared<Quarn::PagedQueue>(streams.cleanupQueue()),
                                       streams.context().mpoData, streams.context().mpoIndirect, 960));
    QByteArray record(960, '\0');
    // Sets the low bytes of a length of 16, a depth of 1 and a first block number of 0x55.
    record[0] = 0x10;
    record[8] = 1;
    record[16] = 0x55;
    ASSERT_TRUE(StreamInfo::decrementEntry(large, record.constData()));
    QByteArray const queued = next(streams);
    // The queued size follows the context: 8 bytes in front of a 960-byte record make 968, as 8 +
    // 200 made 208 above.
    ASSERT_EQ(968, queued.size());
    EXPECT_EQ(hex("0200000000000000").toHex(), queued.left(8).toHex());
    EXPECT_EQ(record.toHex(), queued.mid(8).toHex());
}

} // namespace
