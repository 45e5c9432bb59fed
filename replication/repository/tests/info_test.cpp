/*
 * Drives StreamInfo over plain char buffers that serve as stream records, with real data, indirect
 * and queue files in a temporary directory behind them. The fixture builds one context over those
 * files, and the tests write, zero, truncate or copy streams through it, then compare the bytes
 * read back and the number of blocks in use. A changed stream only lists the blocks it gave up in
 * pending(), so a test calls settle() before it expects them to be gone from the counts. Block
 * counts are compared with a figure taken earlier in the same test, never with zero.
 */
#include "replication/repository/info.h"

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <barrier>
#include <random>
#include <thread>

namespace {

// The literal sizes, masks and offsets in the tests are worked out for a block of 4096 bytes and
// 8-byte entries, 512 to an indirect block. Another block size means working them out again.
constexpr unsigned BLOCK = StreamInfo::BLOCK_SIZE;
constexpr std::uint64_t MIB = 1u << 20;

// One tree context over its own files, with the releases a change leaves
// done at once, as the stream store does once the change is written.
class StreamInfoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(build(16)); }

    void TearDown() override
    {
        if (mpoData)
            mpoData->endThread();
    }

    // Can run again inside a test to replace the files SetUp made. Each run numbers its files
    // afresh, so a second build never opens those of the first in the same directory.
    bool build(unsigned dataBits)
    {
        // The thread's use of the old data file has to end while mpoData still points to it,
        // because the assignment below drops that object.
        if (mpoData)
            mpoData->endThread();
        mtContext = StreamInfo::Context();
        QDir const directory(moDirectory.path());
        QString const suffix = QString::number(++muiBuilds);
        mpoQueue = std::make_shared<Quarn::PagedQueue>(directory.filePath("cleanupqueue" + suffix), 1 << 20, 100);
        mpoData = std::make_shared<RawRefCountedBlocks>(64);
        mpoIndirect = std::make_shared<RefCountedBlocks>(64, 64);
        if (!*mpoQueue || !mpoData->create(directory.filePath("data" + suffix), BLOCK, dataBits, MIB, false) ||
            !mpoIndirect->create(directory.filePath("indirect" + suffix), BLOCK, 16))
            return false;
        // Pairs with the endThread() in TearDown or in the next build(), and covers the calling
        // thread alone. A test that writes from other threads must do the same in each of them.
        mpoData->beginThread(Quarn::RawFile::eReadWrite);
        return StreamInfo::initialise(mtContext, mpoQueue, mpoData, mpoIndirect, 200);
    }

    // Carries out the block releases a change left behind, then empties the list so that a second
    // call cannot release the same blocks twice. A tree queued as a whole record is only counted
    // here; its blocks are not released.
    void settle(StreamInfo& info)
    {
        for (StreamInfo::ReleaseS const& release : info.pending().mtBlocks)
            StreamInfo::release(mtContext, release.mulBlock, release.muiHeight);
        muiRecords += static_cast<unsigned>(info.pending().mtRecords.size());
        info.pending().clear();
    }

    std::uint64_t dataUsed() { return mpoData->usage(nullptr); }
    std::uint64_t indirectUsed() { return mpoIndirect->usage(nullptr); }

    // Returns only as many bytes as read() reports, so a read past the end gives a short or empty
    // array. The buffer starts as 'x' rather than zero, so a hole that read() skipped without
    // filling would show up as a mismatch.
    QByteArray readBack(StreamInfo& info, std::uint64_t offset, unsigned length)
    {
        QByteArray bytes(static_cast<qsizetype>(length), 'x');
        unsigned const done = info.read(offset, bytes.data(), length);
        return bytes.left(done);
    }

    // The same seed gives the same bytes on every run. Values run from 1 to 251 and are never
    // zero, so written data cannot be mistaken for a hole and no block of it can be left out as
    // all zeros.
    static QByteArray pattern(unsigned size, unsigned seed)
    {
        QByteArray bytes(static_cast<qsizetype>(size), '\0');
        std::mt19937 random(seed);
        for (unsigned i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(random() % 251 + 1);
        return bytes;
    }

    // Declared first and so destroyed last: the directory is removed only after the members below
    // have let go of the files in it.
    QTemporaryDir moDirectory;
    unsigned muiBuilds = 0;
    std::shared_ptr<Quarn::PagedQueue> mpoQueue;
    std::shared_ptr<RawRefCountedBlocks> mpoData;
    std::shared_ptr<RefCountedBlocks> mpoIndirect;
    StreamInfo::Context mtContext;
    unsigned muiRecords = 0;
};

// A 200-byte record has 16 bytes of header, which leaves 184 bytes for inline data or 184 / 8 = 23
// root entries. Depth 1 then reaches 23 * 4096 = 94208 bytes, and each further depth multiplies
// that by 512.
TEST_F(StreamInfoTest, GeometryOfBothRecordSizes)
{
    EXPECT_EQ(23u, mtContext.muiRootEntries);
    EXPECT_EQ(200u, mtContext.muiRecordSize);
    std::uint64_t const sizes[] = {184, 94208, 48234496, 24696061952ull, 12644383719424ull};
    for (unsigned d = 0; d <= 4; ++d)
        EXPECT_EQ(sizes[d], mtContext.matMaxSize[d]) << d;
    // Entry n masks the offset inside the range that one entry covers with n indirect levels below
    // it: 4 KiB for a data block, 2 MiB for one indirect block, then 512 times more per level. At
    // depth d a root entry therefore goes with mask d - 1.
    std::uint64_t const masks[] = {4095, (1u << 21) - 1, (1u << 30) - 1, (1ull << 39) - 1, (1ull << 48) - 1};
    for (unsigned n = 0; n <= 4; ++n)
        EXPECT_EQ(masks[n], mtContext.matOffsetMask[n]) << n;
    StreamInfo::Context large;
    ASSERT_TRUE(StreamInfo::initialise(large, mpoQueue, mpoData, mpoIndirect, 960));
    // (960 - 16) / 8 = 118.
    EXPECT_EQ(118u, large.muiRootEntries);
    EXPECT_EQ(944u, large.matMaxSize[0]);
    StreamInfo::Context refused;
    EXPECT_FALSE(StreamInfo::initialise(refused, mpoQueue, mpoData, mpoIndirect, 8 * 600));
}

TEST_F(StreamInfoTest, ShortStreamsLiveInTheRecordUntilTheirByteOneHundredEightyFive)
{
    char record[200] = {};
    StreamInfo info(&mtContext, record);
    QByteArray const bytes = pattern(185, 1);
    std::uint64_t const before = dataUsed();
    ASSERT_TRUE(info.write(0, bytes.constData(), 184, false));
    EXPECT_EQ(0u, info.depth());
    EXPECT_EQ(184u, info.length());
    EXPECT_EQ(0, std::memcmp(record + 16, bytes.constData(), 184));
    EXPECT_TRUE(info.changed());
    // One byte more than the 184 that fit inline. The inline bytes have to move to a data block
    // before root entries take over their space, which is why a single new block holds all 185.
    ASSERT_TRUE(info.write(184, bytes.constData() + 184, 1, false));
    EXPECT_EQ(1u, info.depth());
    EXPECT_EQ(before + 1, dataUsed());
    EXPECT_EQ(bytes, readBack(info, 0, 1000));
}

TEST_F(StreamInfoTest, ZerosNeverWrittenTakeNoBlock)
{
    char record[200] = {};
    StreamInfo info(&mtContext, record);
    QByteArray const zeros(184, '\0');
    std::uint64_t const before = dataUsed();
    ASSERT_TRUE(info.write(0, zeros.constData(), 184, false));
    // Offset 5000 lies in the second block, so raising the depth has only zeros to move into the
    // first one. That block is left out, its root entry stays 0, and a zero entry reads back as
    // zeros.
    ASSERT_TRUE(info.write(5000, "z", 1, false));
    EXPECT_EQ(1u, info.depth());
    EXPECT_EQ(before + 1, dataUsed());
    EXPECT_EQ(0u, StreamInfo::rootEntry(record, 0));
    EXPECT_EQ(QByteArray(5000, '\0') + "z", readBack(info, 0, 6000));
}

TEST_F(StreamInfoTest, OneByteFarOutGivesDepthTwoWithOneBlockOfEachKind)
{
    char record[200] = {};
    StreamInfo info(&mtContext, record);
    std::uint64_t const data = dataUsed();
    std::uint64_t const indirect = indirectUsed();
    // Depth 1 ends at 94208, so this offset needs depth 2. It falls under root entry 0, in data
    // entry 100000 / 4096 = 24 of the one indirect block; the 24 entries before it stay zero.
    ASSERT_TRUE(info.write(100000, "b", 1, false));
    EXPECT_EQ(2u, info.depth());
    EXPECT_EQ(100001u, info.length());
    EXPECT_EQ(data + 1, dataUsed());
    EXPECT_EQ(indirect + 1, indirectUsed());
    EXPECT_EQ(QByteArray(100000, '\0'), readBack(info, 0, 100000));
    EXPECT_EQ(QByteArray("b"), readBack(info, 100000, 10));
    EXPECT_EQ(QByteArray(), readBack(info, 100001, 10));
}

TEST_F(StreamInfoTest, AWriteToASharedTreeCopiesThePathAndLeavesTheOtherStreamAlone)
{
    std::uint64_t const emptyData = dataUsed();
    std::uint64_t const emptyIndirect = indirectUsed();
    char original[200] = {};
    char copy[200] = {};
    StreamInfo info(&mtContext, original);
    QByteArray const bytes = pattern(300000, 2);
    ASSERT_TRUE(info.write(0, bytes.constData(), bytes.size(), false));
    ASSERT_EQ(2u, info.depth());
    // The destination comes before the source. Both records now hold the same root entry, and no
    // block is duplicated until one of the streams writes.
    ASSERT_TRUE(StreamInfo::takeCopy(mtContext, copy, original));
    std::uint64_t const data = dataUsed();
    std::uint64_t const indirect = indirectUsed();
    std::uint64_t const sharedRoot = StreamInfo::rootEntry(original, 0);
    // The ten bytes lie in the second data block. Only that block and the indirect block above it
    // are copied; the other data blocks are now reached from both indirect blocks.
    ASSERT_TRUE(info.write(5000, "0123456789", 10, false));
    EXPECT_NE(sharedRoot, StreamInfo::rootEntry(original, 0));
    EXPECT_EQ(sharedRoot, StreamInfo::rootEntry(copy, 0));
    EXPECT_EQ(data + 1, dataUsed());
    EXPECT_EQ(indirect + 1, indirectUsed());
    QByteArray changed = bytes;
    changed.replace(5000, 10, "0123456789");
    EXPECT_EQ(changed, readBack(info, 0, bytes.size()));
    StreamInfo other(&mtContext, copy);
    EXPECT_EQ(bytes, readBack(other, 0, bytes.size()));
    // Once the releases are done, the copy owns what it shared.
    settle(info);
    // Until settle() the old indirect block still counted the reference that the writing stream
    // had given up.
    EXPECT_TRUE(mpoIndirect->unique(sharedRoot));
    // The tree's blocks are let go directly here, with no settle() needed before the counts are
    // compared.
    info.releaseTree();
    other.releaseTree();
    EXPECT_EQ(emptyData, dataUsed());
    EXPECT_EQ(emptyIndirect, indirectUsed());
}

TEST_F(StreamInfoTest, AppendsAndWritesWithinTheLength)
{
    char record[200] = {};
    StreamInfo info(&mtContext, record);
    ASSERT_TRUE(info.write(0, "abc", 3, false));
    // The highest offset value stands for the current end of the stream, so this lands at offset
    // 3.
    ASSERT_TRUE(info.write(~std::uint64_t(0), "def", 3, false));
    EXPECT_EQ(QByteArray("abcdef"), readBack(info, 0, 100));
    // With the last argument true a write never lengthens the stream. Of the four bytes at offset
    // 4 only two fit below length 6, and the two writes below, which start at or past the end,
    // succeed without storing a byte.
    ASSERT_TRUE(info.write(4, "XYZW", 4, true));
    EXPECT_EQ(QByteArray("abcdXY"), readBack(info, 0, 100));
    ASSERT_TRUE(info.write(6, "more", 4, true));
    ASSERT_TRUE(info.write(60, "more", 4, true));
    EXPECT_EQ(6u, info.length());
}

TEST_F(StreamInfoTest, ReadsAcrossBlockBoundariesAndMissingIndirectBlocks)
{
    char record[200] = {};
    StreamInfo info(&mtContext, record);
    // Depth 3: the first root entry covers 1 GiB, its indirect blocks 2 MiB.
    std::uint64_t const far = 50ull * MIB;
    QByteArray const head = pattern(3 * MIB, 3);
    QByteArray const tail = pattern(10000, 4);
    ASSERT_TRUE(info.write(0, head.constData(), head.size(), false));
    // 50 MiB is more than the 48234496 bytes of depth 2, so this write puts a level above the tree
    // that already holds the head.
    ASSERT_TRUE(info.write(far, tail.constData(), tail.size(), false));
    ASSERT_EQ(3u, info.depth());
    // Across the end of the first indirect block of data entries (2 MiB).
    EXPECT_EQ(head.mid(2 * MIB - 5000, 10000), readBack(info, 2 * MIB - 5000, 10000));
    // From written data over a range with no indirect block at all.
    QByteArray const across = readBack(info, 3 * MIB - 100, 8 * MIB);
    // The range runs from 3 MiB - 100 to 11 MiB - 100. Up to 4 MiB an indirect block exists but
    // its data entries are zero; from there on the indirect blocks are missing too. Both kinds of
    // gap must fill the buffer and count as read.
    ASSERT_EQ(8 * MIB, static_cast<std::uint64_t>(across.size()));
    EXPECT_EQ(head.right(100), across.left(100));
    EXPECT_EQ(QByteArray(8 * MIB - 100, '\0'), across.mid(100));
    EXPECT_EQ(QByteArray(100, '\0') + tail, readBack(info, far - 100, 20000));
}

TEST_F(StreamInfoTest, ZeroingPartOfABlockAndWholeBlocks)
{
    char record[200] = {};
    StreamInfo info(&mtContext, record);
    QByteArray const bytes = pattern(100000, 5);
    ASSERT_TRUE(info.write(0, bytes.constData(), bytes.size(), false));
    ASSERT_EQ(2u, info.depth());
    // The second argument is the end of the range, not its length, so this clears bytes 100 to
    // 199.
    ASSERT_TRUE(info.zeroData(100, 200));
    QByteArray expected = bytes;
    expected.replace(100, 100, QByteArray(100, '\0'));
    EXPECT_EQ(expected, readBack(info, 0, bytes.size()));
    std::uint64_t const data = dataUsed();
    // Two whole blocks, so their entries are cleared instead of zeros being written, and the
    // blocks are free once settled.
    ASSERT_TRUE(info.zeroData(0, 8192));
    settle(info);
    EXPECT_EQ(data - 2, dataUsed());
    expected.replace(0, 8192, QByteArray(8192, '\0'));
    EXPECT_EQ(expected, readBack(info, 0, bytes.size()));
    // Zeroing the head of the last block keeps the block.
    ASSERT_TRUE(info.zeroData(0, bytes.size()));
    settle(info);
    EXPECT_EQ(100000u, info.length());
    EXPECT_EQ(QByteArray(100000, '\0'), readBack(info, 0, 100000));
    // Zeroing past the end extends the stream.
    ASSERT_TRUE(info.zeroData(99000, 120000));
    EXPECT_EQ(120000u, info.length());
}

TEST_F(StreamInfoTest, AnIndirectBlockWhoseEntriesAllGoGoesToo)
{
    char record[200] = {};
    StreamInfo info(&mtContext, record);
    QByteArray const bytes = pattern(8192, 12);
    std::uint64_t const data = dataUsed();
    std::uint64_t const indirect = indirectUsed();
    ASSERT_TRUE(info.write(0, bytes.constData(), bytes.size(), false));
    // Lengthening to 200000 passes the limit of depth 1, so the two data entries move from the
    // root into a new indirect block without any data being written.
    ASSERT_TRUE(info.truncate(200000));
    ASSERT_EQ(2u, info.depth());
    EXPECT_EQ(data + 2, dataUsed());
    EXPECT_EQ(indirect + 1, indirectUsed());
    // Clears the only two entries in that indirect block. An empty one is released and its root
    // entry set to 0, while the length stays as it was.
    ASSERT_TRUE(info.zeroData(0, 8192));
    settle(info);
    EXPECT_EQ(0u, StreamInfo::rootEntry(record, 0));
    EXPECT_EQ(data, dataUsed());
    EXPECT_EQ(indirect, indirectUsed());
    EXPECT_EQ(QByteArray(200000, '\0'), readBack(info, 0, 200000));
}

// The tree is not walked during the call. The old record goes to pending() as one entry, so the
// work does not grow with the stream, and mtBlocks stays empty.
TEST_F(StreamInfoTest, ATruncationToZeroQueuesTheWholeTree)
{
    char record[200] = {};
    StreamInfo info(&mtContext, record);
    QByteArray const bytes = pattern(2 * MIB, 6);
    ASSERT_TRUE(info.write(0, bytes.constData(), bytes.size(), false));
    char const before[200] = {};
    std::memcpy(const_cast<char*>(before), record, 200);
    ASSERT_TRUE(info.truncate(0));
    EXPECT_EQ(0u, info.length());
    EXPECT_EQ(0u, info.depth());
    ASSERT_EQ(1u, info.pending().mtRecords.size());
    EXPECT_TRUE(info.pending().mtBlocks.empty());
    // The entry is 8 leading bytes followed by the record as it was before the truncation, 208 in
    // all.
    EXPECT_EQ(QByteArray(before, 200), info.pending().mtRecords.front().mid(8));
    EXPECT_EQ(208, info.pending().mtRecords.front().size());
}

TEST_F(StreamInfoTest, TruncatingBackToDepthZeroKeepsTheFirstBytesInline)
{
    char record[200] = {};
    StreamInfo info(&mtContext, record);
    std::uint64_t const data = dataUsed();
    QByteArray const bytes = pattern(50000, 7);
    ASSERT_TRUE(info.write(0, bytes.constData(), bytes.size(), false));
    ASSERT_EQ(1u, info.depth());
    // The first 100 bytes must be fetched from their data block before they overwrite the root
    // entries that lead to it.
    ASSERT_TRUE(info.truncate(100));
    settle(info);
    EXPECT_EQ(0u, info.depth());
    EXPECT_EQ(100u, info.length());
    EXPECT_EQ(bytes.left(100), readBack(info, 0, 1000));
    // The thirteen root entries of the longer stream had filled 104 bytes of this area. What lies
    // past the new length has to be cleared, or remains of an entry would sit behind the inline
    // data.
    EXPECT_EQ(QByteArray(84, '\0'), QByteArray(record + 16 + 100, 84));
    EXPECT_EQ(data, dataUsed());
}

// Goes from depth 2 to 1 to 0, once with the tree held by this stream alone and once with a copy
// sharing it. Both passes must end at the starting counts.
TEST_F(StreamInfoTest, LoweringTheDepthReleasesWhatItDisplacesAndCountsWhatItMoves)
{
    for (bool const shared : {false, true}) {
        std::uint64_t const data = dataUsed();
        std::uint64_t const indirect = indirectUsed();
        char record[200] = {};
        char copy[200] = {};
        StreamInfo info(&mtContext, record);
        QByteArray const head = pattern(30000, 8);
        // The old end lies inside a block under the second root entry.
        ASSERT_TRUE(info.write(0, head.constData(), head.size(), false));
        ASSERT_TRUE(info.write(2 * MIB + 100, "end", 3, false));
        ASSERT_EQ(2u, info.depth());
        if (shared)
            ASSERT_TRUE(StreamInfo::takeCopy(mtContext, copy, record));
        // 20000 bytes fit depth 1, so the entries of the first five data blocks move up into the
        // root. When shared, the indirect block lives on in the copy, so those data blocks gain a
        // second holder and need counting; otherwise the copy could lose them at the next
        // truncation.
        ASSERT_TRUE(info.truncate(20000));
        settle(info);
        EXPECT_EQ(1u, info.depth());
        EXPECT_EQ(head.left(20000), readBack(info, 0, 30000));
        ASSERT_TRUE(info.truncate(50));
        settle(info);
        EXPECT_EQ(0u, info.depth());
        EXPECT_EQ(head.left(50), readBack(info, 0, 100));
        if (shared) {
            StreamInfo other(&mtContext, copy);
            EXPECT_EQ(head, readBack(other, 0, 30000));
            EXPECT_EQ(QByteArray("end"), readBack(other, 2 * MIB + 100, 10));
            other.releaseTree();
        }
        EXPECT_EQ(data, dataUsed()) << shared;
        EXPECT_EQ(indirect, indirectUsed()) << shared;
    }
}

TEST_F(StreamInfoTest, NothingPastTheLargestStream)
{
    char record[200] = {};
    StreamInfo info(&mtContext, record);
    // Depth 4 is the deepest, so this is the limit for any stream with this record size. The three
    // refused calls leave the length at 0.
    std::uint64_t const largest = mtContext.matMaxSize[4];
    EXPECT_FALSE(info.write(largest, "x", 1, false));
    EXPECT_FALSE(info.zeroData(largest - 1, largest + 1));
    EXPECT_FALSE(info.truncate(largest + 1));
    EXPECT_EQ(0u, info.length());
    ASSERT_TRUE(info.write(largest - 1, "x", 1, false));
    EXPECT_EQ(4u, info.depth());
    EXPECT_EQ(largest, info.length());
    EXPECT_EQ(QByteArray("x"), readBack(info, largest - 1, 10));
    ASSERT_TRUE(info.truncate(0));
}

TEST_F(StreamInfoTest, WritesReportBlocksThatCannotBeHad)
{
    // A data file of fifteen blocks.
    ASSERT_TRUE(build(60));
    char record[200] = {};
    StreamInfo info(&mtContext, record);
    QByteArray const bytes = pattern(20 * BLOCK, 9);
    // Twenty blocks are asked of fifteen. The blocks this write did get are still taken
    // afterwards, which is why the second stream below finds none.
    EXPECT_FALSE(info.write(0, bytes.constData(), bytes.size(), false));
    char other[200] = {};
    StreamInfo second(&mtContext, other);
    // 1000 bytes do not fit the 184 inline ones, so even this short write needs a block.
    EXPECT_FALSE(second.write(0, bytes.constData(), 1000, false));
    EXPECT_FALSE(second.truncate(1000) && second.write(0, bytes.constData(), 1000, false));
}

// Both threads change the same indirect block, but under different data entries: offsets near 1000
// are in data block 0, those near 150000 in block 36. Each stream must end up with its own copy,
// and the shared block must be released exactly once by each.
TEST_F(StreamInfoTest, TwoStreamsCopyingOneSharedIndirectBlockAtOnce)
{
    std::uint64_t const data = dataUsed();
    std::uint64_t const indirect = indirectUsed();
    QByteArray const bytes = pattern(200000, 10);
    for (unsigned round = 0; round < 8; ++round) {
        char original[200] = {};
        char first[200] = {};
        char second[200] = {};
        StreamInfo source(&mtContext, original);
        ASSERT_TRUE(source.write(0, bytes.constData(), bytes.size(), false));
        ASSERT_TRUE(StreamInfo::takeCopy(mtContext, first, original));
        ASSERT_TRUE(StreamInfo::takeCopy(mtContext, second, original));
        // Leaves the two copies as the only holders of the tree.
        source.releaseTree();
        StreamInfo one(&mtContext, first);
        StreamInfo two(&mtContext, second);
        std::barrier start(2);
        auto change = [&](StreamInfo& info, char const* text, std::uint64_t offset) {
            mpoData->beginThread(Quarn::RawFile::eReadWrite);
            // Waiting comes after beginThread(), so that the time it takes does not keep the two
            // writes apart.
            start.arrive_and_wait();
            EXPECT_TRUE(info.write(offset, text, 4, false));
            mpoData->endThread();
        };
        std::thread a(change, std::ref(one), "AAAA", 1000 + round);
        std::thread b(change, std::ref(two), "BBBB", 150000 - round);
        a.join();
        b.join();
        // Runs after both joins, so the releases are carried out by one thread when neither stream
        // is being written.
        settle(one);
        settle(two);
        QByteArray expectOne = bytes;
        expectOne.replace(1000 + round, 4, "AAAA");
        QByteArray expectTwo = bytes;
        expectTwo.replace(150000 - round, 4, "BBBB");
        EXPECT_EQ(expectOne, readBack(one, 0, bytes.size()));
        EXPECT_EQ(expectTwo, readBack(two, 0, bytes.size()));
        one.releaseTree();
        two.releaseTree();
        EXPECT_EQ(data, dataUsed()) << round;
        EXPECT_EQ(indirect, indirectUsed()) << round;
    }
}

// With 118 root entries depth 1 reaches 483328 bytes, so 400000 bytes need no indirect block here,
// while a 200-byte record would be at depth 2.
TEST_F(StreamInfoTest, TheQueuedRecordOfAStoreTreeKeepsItsOwnSize)
{
    StreamInfo::Context large;
    ASSERT_TRUE(StreamInfo::initialise(large, mpoQueue, mpoData, mpoIndirect, 960));
    std::vector<char> record(960, '\0');
    StreamInfo info(&large, record.data());
    QByteArray const bytes = pattern(400000, 11);
    ASSERT_TRUE(info.write(0, bytes.constData(), bytes.size(), false));
    EXPECT_EQ(1u, info.depth());
    EXPECT_EQ(bytes, readBack(info, 0, bytes.size()));
    // Puts the entry straight on the queue instead of in pending(), and leaves the record itself
    // unchanged, so the two can be compared below.
    ASSERT_TRUE(StreamInfo::decrementEntry(large, record.data()));
    Quarn::Extent queued;
    std::uint64_t waiting = 0;
    ASSERT_EQ(Quarn::PagedQueue::eOk, mpoQueue->available(waiting));
    ASSERT_EQ(Quarn::PagedQueue::eOk, mpoQueue->receive(queued));
    // 8 leading bytes and the 960 of this context's record; with the fixture's own context it
    // would be 208.
    EXPECT_EQ(968u, queued.size());
    EXPECT_EQ(2u, qFromLittleEndian<quint32>(queued.data()));
    EXPECT_EQ(0, std::memcmp(queued.data() + 8, record.data(), 960));
    mpoQueue->release();
}

} // namespace
