/*
 * Exercises RawRefCountedBlocks through its public calls and, where the stored form matters,
 * through the files it leaves beside msPath. Every test creates its stores in a temporary
 * directory of its own; the bytes of blocks move between beginThread and endThread, while numbers
 * and counts need no such bracket. Tests of what persists close one object in an inner scope
 * before another opens the same path. A block number holds its place in the low bits under the
 * store's mask, and the bits above change when a place is reused, so places are compared under the
 * mask.
 */
#include "replication/repository/rawrefcountedblocks.h"

#include "baselibrary/freelist.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

namespace {

constexpr unsigned BLOCK = 4096;
// The low 48 bits, which is the mask create() arrives at from its argument 16 (64 - 16 = 48).
constexpr std::uint64_t MASK48 = (std::uint64_t(1) << 48) - 1;

class RawRefCountedBlocksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test starts
        // with an empty path.
        ASSERT_TRUE(moDirectory.isValid());
        msPath = QDir(moDirectory.path()).filePath(QStringLiteral("data"));
    }

    // Byte i is seed + 7 * i cut to a char, so neighbouring bytes differ and a read that is off by
    // a few bytes shows. The sequence repeats after 256 bytes, and seeds that are 256 apart give
    // the same block.
    QByteArray pattern(unsigned size, char seed)
    {
        QByteArray bytes(static_cast<qsizetype>(size), '\0');
        for (unsigned i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(seed + i * 7);
        return bytes;
    }

    // Built anew with the fixture for each test and removed with its contents after the body, when
    // the body's local stores are already destroyed.
    QTemporaryDir moDirectory;
    // A prefix and not a file: the store adds endings to it, and the tests reach for ".blocks" and
    // ".free".
    QString msPath;
};

TEST_F(RawRefCountedBlocksTest, BlockSizeBelowThirtyTwoIsRefused)
{
    RawRefCountedBlocks blocks(16);
    EXPECT_FALSE(blocks.create(msPath, 16, 16, BLOCK, false));
    EXPECT_FALSE(blocks);
    // The object that was just refused is used again: a failed create leaves it false but able to
    // create with the smallest size allowed, 32.
    EXPECT_TRUE(blocks.create(msPath, 32, 16, 32, false));
    EXPECT_EQ(32u, blocks.blockSize());
    EXPECT_TRUE(blocks.close());
}

TEST_F(RawRefCountedBlocksTest, WithoutPreExtensionNumbersComeOneByOne)
{
    RawRefCountedBlocks blocks(16);
    // A growth of one block is no growth at all.
    ASSERT_TRUE(blocks.create(msPath, BLOCK, 16, BLOCK, false));
    std::uint64_t total = 0;
    // Block 0 counts as in use from the start, so usage is 1 before the first newBlock and 3 after
    // numbers 1 and 2. Without room ahead the total grows in step with it.
    EXPECT_EQ(1u, blocks.usage(&total));
    EXPECT_EQ(1u, total);
    EXPECT_EQ(1u, blocks.newBlock());
    EXPECT_EQ(2u, blocks.newBlock());
    EXPECT_EQ(3u, blocks.usage(&total));
    EXPECT_EQ(3u, total);
    EXPECT_EQ(MASK48, blocks.blockMask());
}

TEST_F(RawRefCountedBlocksTest, DefaultGrowthPreExtendsTheFile)
{
    RawRefCountedBlocks blocks(16);
    // A growth of 0 selects the default, unlike a growth of one block, which turns growing ahead
    // off.
    ASSERT_TRUE(blocks.create(msPath, BLOCK, 16, 0, true));
    EXPECT_EQ(1u, blocks.newBlock());
    std::uint64_t total = 0;
    EXPECT_EQ(2u, blocks.usage(&total));
    // 20480 blocks of 4096 bytes are 83886080 bytes. The file has that length after a single
    // newBlock, while usage counts just block 0 and block 1.
    EXPECT_EQ(20480u, total);
    EXPECT_EQ(20480ull * BLOCK, static_cast<unsigned long long>(QFile(msPath + ".blocks").size()));
    EXPECT_TRUE(blocks.close());
}

TEST_F(RawRefCountedBlocksTest, ControlBlockBytes)
{
    {
        RawRefCountedBlocks blocks(16);
        ASSERT_TRUE(blocks.create(msPath, BLOCK, 16, 8 * BLOCK, false));
        ASSERT_TRUE(blocks.close());
    }
    QFile file(msPath + ".blocks");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray const control = file.read(32);
    // Little-endian fields: the number of blocks in the file at 0 (8, from a growth of 8 blocks),
    // the mask at 16 and the block size at 24 (0x1000 = 4096). The test with damaged control
    // blocks relies on the same offsets.
    QByteArray const expected = QByteArray::fromHex("0800000000000000"
                                                    "0000000000000000"
                                                    "ffffffffffff0000"
                                                    "00100000"
                                                    "00000000");
    EXPECT_EQ(expected.toHex(), control.toHex());
}

TEST_F(RawRefCountedBlocksTest, CountsFreeAndReuse)
{
    RawRefCountedBlocks blocks(16);
    ASSERT_TRUE(blocks.create(msPath, BLOCK, 16, 4 * BLOCK, false));
    // 0 is what newBlock returns when it fails, so it must never pass as a block that can be
    // freed.
    EXPECT_FALSE(blocks.freeBlock(0));
    std::uint64_t const block = blocks.newBlock();
    ASSERT_NE(0u, block);
    EXPECT_TRUE(blocks.unique(block));
    unsigned count = 0;
    EXPECT_TRUE(blocks.increment(count, block));
    EXPECT_EQ(2u, count);
    EXPECT_FALSE(blocks.unique(block));
    // The result tells whether this call dropped the last reference. Going from 2 to 1 lowers the
    // count yet returns false; going from 1 to 0 returns true.
    EXPECT_FALSE(blocks.freeBlock(block));
    EXPECT_TRUE(blocks.count(count, block));
    EXPECT_EQ(1u, count);
    EXPECT_TRUE(blocks.freeBlock(block));
    // Once the count is gone, the old number is refused by count() and is not unique either.
    EXPECT_FALSE(blocks.count(count, block));
    EXPECT_FALSE(blocks.unique(block));
    // The same place comes back, in its next life.
    std::uint64_t const again = blocks.newBlock();
    // The low 48 bits match because the place is the same, while the whole numbers differ, so a
    // holder of the old number can be told from a holder of the new one.
    EXPECT_EQ(block & MASK48, again & MASK48);
    EXPECT_NE(block, again);
    EXPECT_TRUE(blocks.unique(again));
    EXPECT_FALSE(blocks.unique(12345));
}

// Freed blocks give their disk space back once their frees are on disk: a
// commit past GIVE_BACK_BYTES of them, a close for what is left. A place
// handed out again before that keeps what is written into it, and every block
// in use reads what was written, before and after a reopen.
TEST_F(RawRefCountedBlocksTest, FreedBlocksGiveTheirSpaceBackAndBlocksInUseKeepTheirBytes)
{
    // Measures the disk space in use, not the length, which a hole in the file does not change.
    // st_blocks counts units of 512 bytes whatever the file system's own block size; -1 stands for
    // a failed stat.
    auto const allocated = [this] {
        struct stat status = {};
        return ::stat(QFile::encodeName(msPath + ".blocks").constData(), &status) == 0
                   ? static_cast<qint64>(status.st_blocks) * 512
                   : qint64(-1);
    };
    {
        Quarn::RawFile probe;
        ASSERT_TRUE(probe.create(msPath + ".probe", Quarn::RawFile::eReadWrite));
        QByteArray const bytes(BLOCK, 'p');
        ASSERT_TRUE(probe.writeAt(bytes.constData(), BLOCK, 0));
        // Skips just when the platform reports the operation as unsupported. With any other error
        // the test goes on and its later checks decide.
        if (!probe.releaseSpace(0, BLOCK) && probe.lastError() == Quarn::Platform::errorNotSupported())
            GTEST_SKIP() << "the file system cannot give space back";
    }
    // 2048 blocks of 4096 bytes are 8 MiB. Freeing three quarters gives 6 MiB and freeing 64
    // blocks gives 256 KiB; GIVE_BACK_BYTES must lie between the two, which the assertions on
    // giveBack check.
    constexpr unsigned COUNT = 2048;
    std::uint64_t const giveBack = RawRefCountedBlocks::GIVE_BACK_BYTES;
    std::vector<std::uint64_t> numbers;
    std::uint64_t reused = 0;
    QByteArray const fresh = pattern(BLOCK, 'r');
    {
        RawRefCountedBlocks blocks(64);
        // No room ahead: the file has the blocks written and nothing more.
        ASSERT_TRUE(blocks.create(msPath, BLOCK, 16, BLOCK, false));
        blocks.beginThread(Quarn::RawFile::eReadWrite);
        for (unsigned i = 0; i < COUNT; ++i) {
            numbers.push_back(blocks.newBlock());
            ASSERT_NE(0u, numbers.back());
            ASSERT_TRUE(blocks.write(numbers.back(), pattern(BLOCK, static_cast<char>(i)).constData(), 0, BLOCK));
        }
        // Brings the writes to disk before the first measurement, as a file system may put off
        // allocating space until then.
        ASSERT_TRUE(blocks.commit());
        qint64 const full = allocated();
        ASSERT_GE(full, qint64(COUNT) * BLOCK);
        // Three of four freed: past the threshold.
        unsigned freed = 0;
        for (unsigned i = 0; i < COUNT; ++i) {
            // Keeps indexes 0, 4, 8 and so on, 512 blocks in all, and frees the other 1536.
            if (i % 4 != 0) {
                ASSERT_TRUE(blocks.freeBlock(numbers[i]));
                ++freed;
            }
        }
        ASSERT_GT(std::uint64_t(freed) * BLOCK, giveBack);
        // Taken between the frees and the commit, so this number may sit on a place already due to
        // be given back. The commit must leave that place alone or the bytes written next are
        // lost.
        reused = blocks.newBlock();
        ASSERT_NE(0u, reused);
        ASSERT_TRUE(blocks.write(reused, fresh.constData(), 0, BLOCK));
        EXPECT_EQ(full, allocated()) << "space given back before the frees were on disk";
        ASSERT_TRUE(blocks.commit());
        // The file system's own records of the holes take a little.
        qint64 const after = allocated();
        // The reused place is not given back, hence freed - 1 = 1535 blocks, or 6287360 bytes.
        // Nine tenths of that, 5658624 bytes, must be gone at least.
        EXPECT_LE(after, full - qint64(freed - 1) * BLOCK * 9 / 10) << full << " " << after;

        // Below the threshold a commit keeps the space; the close gives it.
        constexpr unsigned BELOW = 64;
        // Walks indexes 0 to 252 in steps of 4, which are 64 of the blocks kept above, so each is
        // still in use and freed once.
        for (unsigned i = 0; i < 4 * BELOW; i += 4)
            ASSERT_TRUE(blocks.freeBlock(numbers[i]));
        ASSERT_LT(std::uint64_t(BELOW) * BLOCK, giveBack);
        ASSERT_TRUE(blocks.commit());
        EXPECT_EQ(after, allocated());
        blocks.endThread();
        ASSERT_TRUE(blocks.close());
        EXPECT_LE(allocated(), after - qint64(BELOW) * BLOCK * 9 / 10);
    }
    RawRefCountedBlocks blocks(64);
    ASSERT_TRUE(blocks.open(msPath, BLOCK, false));
    blocks.beginThread(Quarn::RawFile::eReadWrite);
    QByteArray back(BLOCK, '\0');
    // Starts at 256 because the kept blocks below that index were freed before the close.
    for (unsigned i = 4 * 64; i < COUNT; i += 4) {
        ASSERT_TRUE(blocks.read(numbers[i], back.data(), 0, BLOCK));
        ASSERT_EQ(pattern(BLOCK, static_cast<char>(i)), back) << i;
    }
    ASSERT_TRUE(blocks.read(reused, back.data(), 0, BLOCK));
    EXPECT_EQ(fresh, back);
    // A place whose space went back reads as zeros and takes new bytes.
    std::uint64_t const again = blocks.newBlock();
    ASSERT_NE(0u, again);
    // The read comes before any write on purpose: the place is a hole in the file now, and a hole
    // reads as zeros.
    ASSERT_TRUE(blocks.read(again, back.data(), 0, BLOCK));
    EXPECT_EQ(QByteArray(BLOCK, '\0'), back);
    ASSERT_TRUE(blocks.write(again, fresh.constData(), 0, BLOCK));
    ASSERT_TRUE(blocks.read(again, back.data(), 0, BLOCK));
    EXPECT_EQ(fresh, back);
    blocks.endThread();
}

TEST_F(RawRefCountedBlocksTest, TransfersNeedTheThreadsOwnHandle)
{
    RawRefCountedBlocks blocks(16);
    ASSERT_TRUE(blocks.create(msPath, BLOCK, 16, 4 * BLOCK, false));
    // Taking a number works without beginThread; the two transfers that follow are refused until
    // the thread has its handle.
    std::uint64_t const block = blocks.newBlock();
    QByteArray const data = pattern(BLOCK, 1);
    QByteArray back(BLOCK, '\0');
    EXPECT_FALSE(blocks.write(block, data.constData(), 0, BLOCK));
    EXPECT_FALSE(blocks.read(block, back.data(), 0, BLOCK));
    blocks.beginThread(Quarn::RawFile::eReadWrite);
    EXPECT_TRUE(blocks.write(block, data.constData(), 0, BLOCK));
    EXPECT_TRUE(blocks.read(block, back.data(), 0, BLOCK));
    EXPECT_EQ(data, back);
    // Another thread has no handle until it asks for one.
    bool other = true;
    // Joining at once means the two threads never touch back and other at the same time.
    std::thread([&] { other = blocks.read(block, back.data(), 0, BLOCK); }).join();
    EXPECT_FALSE(other);
    std::thread([&] {
        blocks.beginThread(Quarn::RawFile::eReadWriteRandom);
        // The offset 100 applies to the block and not to the buffer, so the 50 bytes land at the
        // start of back.
        other = blocks.read(block, back.data(), 100, 50);
        blocks.endThread();
    }).join();
    EXPECT_TRUE(other);
    EXPECT_EQ(data.mid(100, 50), back.left(50));
    blocks.endThread();
    EXPECT_FALSE(blocks.read(block, back.data(), 0, BLOCK));
}

TEST_F(RawRefCountedBlocksTest, RangedReadsGiveZerosForSparseEntriesAndMergeRuns)
{
    RawRefCountedBlocks blocks(16);
    ASSERT_TRUE(blocks.create(msPath, BLOCK, 16, 16 * BLOCK, false));
    blocks.beginThread(Quarn::RawFile::eReadWrite);
    std::vector<QByteArray> contents(16);
    for (unsigned i = 1; i <= 12; ++i) {
        // In a new store the numbers are exactly 1, 2, 3 and so on, which lets the entries below
        // be written as plain constants.
        ASSERT_EQ(i, blocks.newBlock());
        contents[i] = pattern(BLOCK, static_cast<char>(i));
        ASSERT_TRUE(blocks.write(i, contents[i].constData(), 0, BLOCK));
    }
    std::uint64_t const sparse[] = {0, 7};
    // Filled with 'x' so that the zeros found later must have been written by the read.
    QByteArray out(5000, 'x');
    // The offset runs over the entries laid end to end. From 100, the sparse entry 0 gives 4096 -
    // 100 = 3996 zeros, and block 7 gives the remaining 1004 bytes.
    ASSERT_TRUE(blocks.read(sparse, 2, out.data(), 100, 5000));
    EXPECT_EQ(QByteArray(3996, '\0'), out.left(3996));
    EXPECT_EQ(contents[7].left(1004), out.mid(3996));

    // 7 and 8 lie side by side in the file and 12 lies apart, so the range covers both a run and a
    // jump. It starts 10 bytes into block 7 and ends 10 bytes before the end of block 12.
    std::uint64_t const runs[] = {7, 8, 12};
    QByteArray all(3 * BLOCK - 10, '\0');
    ASSERT_TRUE(blocks.read(runs, 3, all.data(), 10, 3 * BLOCK - 20));
    EXPECT_EQ(contents[7].mid(10) + contents[8] + contents[12].left(BLOCK - 10), all.left(3 * BLOCK - 20));

    // A ranged write through the same entries lands in the same places.
    QByteArray const fresh = pattern(2 * BLOCK, 99);
    std::uint64_t const pair[] = {8, 12};
    ASSERT_TRUE(blocks.write(pair, 2, fresh.constData(), 0, 2 * BLOCK));
    QByteArray back(BLOCK, '\0');
    ASSERT_TRUE(blocks.read(12, back.data(), 0, BLOCK));
    EXPECT_EQ(fresh.mid(BLOCK), back);

    // A range longer than its entries is refused.
    EXPECT_FALSE(blocks.read(pair, 2, all.data(), 0, 2 * BLOCK + 1));
    blocks.endThread();
}

TEST_F(RawRefCountedBlocksTest, WritingThroughASparseEntryFails)
{
    RawRefCountedBlocks blocks(16);
    ASSERT_TRUE(blocks.create(msPath, BLOCK, 16, 4 * BLOCK, false));
    blocks.beginThread(Quarn::RawFile::eReadWrite);
    std::uint64_t const block = blocks.newBlock();
    QByteArray const before = pattern(BLOCK, 3);
    ASSERT_TRUE(blocks.write(block, before.constData(), 0, BLOCK));
    std::uint64_t const entries[] = {0, block};
    QByteArray const data = pattern(2 * BLOCK, 5);
    // The entry 0 comes first and the real block second. That the block still reads as before
    // shows that nothing was written past the sparse entry.
    EXPECT_FALSE(blocks.write(entries, 2, data.constData(), 0, 2 * BLOCK));
    QByteArray back(BLOCK, '\0');
    ASSERT_TRUE(blocks.read(block, back.data(), 0, BLOCK));
    EXPECT_EQ(before, back);
    // Nor may a single transfer leave its block.
    EXPECT_FALSE(blocks.write(block, data.constData(), 100, BLOCK));
    blocks.endThread();
}

TEST_F(RawRefCountedBlocksTest, NumbersEndAtTheMask)
{
    RawRefCountedBlocks blocks(16);
    // 60 bits leave a mask of 15: blocks 1 to 15.
    ASSERT_TRUE(blocks.create(msPath, 64, 60, 64, false));
    for (std::uint64_t i = 1; i <= 15; ++i)
        ASSERT_EQ(i, blocks.newBlock());
    // With all 15 places taken newBlock returns 0, and freeing one makes room for exactly one
    // more.
    EXPECT_EQ(0u, blocks.newBlock());
    EXPECT_TRUE(blocks.freeBlock(9));
    // Masked with 15 because place 9 comes back in its next life, with other bits above the mask.
    EXPECT_EQ(9u, blocks.newBlock() & 15);
    EXPECT_EQ(0u, blocks.newBlock());
}

TEST_F(RawRefCountedBlocksTest, ANumberWhoseCountFailsGoesBackAndNewBlockGivesUp)
{
    {
        RawRefCountedBlocks blocks(16);
        ASSERT_TRUE(blocks.create(msPath, BLOCK, 16, BLOCK, false));
        ASSERT_EQ(1u, blocks.newBlock());
        ASSERT_TRUE(blocks.close());
    }
    {
        // Damage: the free list names block 1, which is in use.
        Quarn::FreeList list;
        // Works on the store's own free list file while no store has it open, with the mask the
        // store was created with.
        ASSERT_TRUE(list.open(msPath + ".free", MASK48));
        ASSERT_TRUE(list.put(1));
        ASSERT_TRUE(list.close());
    }
    RawRefCountedBlocks blocks(16);
    ASSERT_TRUE(blocks.open(msPath, BLOCK, false));
    std::uint64_t total = 0;
    // Taken after the damage, so it already reflects the extra entry and can be compared with the
    // usage after the failed call.
    std::uint64_t const used = blocks.usage(&total);
    EXPECT_EQ(0u, blocks.newBlock());
    // The number is still listed and block 1 keeps its count.
    EXPECT_EQ(used, blocks.usage(&total));
    EXPECT_TRUE(blocks.unique(1));
}

TEST_F(RawRefCountedBlocksTest, CountsAndDataSurviveAReopen)
{
    QByteArray const data = pattern(BLOCK, 11);
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    {
        RawRefCountedBlocks blocks(16);
        ASSERT_TRUE(blocks.create(msPath, BLOCK, 16, 8 * BLOCK, false));
        blocks.beginThread(Quarn::RawFile::eReadWrite);
        first = blocks.newBlock();
        second = blocks.newBlock();
        unsigned count = 0;
        ASSERT_TRUE(blocks.increment(count, second));
        ASSERT_TRUE(blocks.write(second, data.constData(), 0, BLOCK));
        blocks.endThread();
        ASSERT_TRUE(blocks.close());
    }
    RawRefCountedBlocks blocks(16);
    ASSERT_FALSE(blocks.open(msPath + "x", 0, false));
    // The failed open of a path that does not exist leaves the object usable for this one.
    ASSERT_TRUE(blocks.open(msPath, 8 * BLOCK, false));
    blocks.beginThread(Quarn::RawFile::eReadWrite);
    unsigned count = 0;
    EXPECT_TRUE(blocks.count(count, first));
    EXPECT_EQ(1u, count);
    EXPECT_TRUE(blocks.count(count, second));
    EXPECT_EQ(2u, count);
    QByteArray back(BLOCK, '\0');
    EXPECT_TRUE(blocks.read(second, back.data(), 0, BLOCK));
    EXPECT_EQ(data, back);
    // Numbers go on after first and second, 1 and 2, so the reopened store does not hand out a
    // block in use.
    EXPECT_EQ(3u, blocks.newBlock());
    blocks.endThread();
}

TEST_F(RawRefCountedBlocksTest, ADamagedControlBlockIsRefused)
{
    {
        RawRefCountedBlocks blocks(16);
        ASSERT_TRUE(blocks.create(msPath, BLOCK, 16, 8 * BLOCK, false));
        ASSERT_TRUE(blocks.close());
    }
    // One damage: bytes to lay over a valid control block, and where they start.
    struct CaseS {
        unsigned muiOffset;
        QByteArray mqBytes;
    };
    CaseS const cases[] = {
        {24, QByteArray::fromHex("10000000")},         // block size below 32
        {16, QByteArray::fromHex("ff00ff0000000000")}, // a mask with holes
        {0, QByteArray::fromHex("0000000000000000")},  // no blocks at all
    };
    QFile file(msPath + ".blocks");
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    QByteArray const good = file.read(32);
    for (CaseS const& damage : cases) {
        // Restores the whole control block first, so each case carries its own damage and not that
        // of the case before.
        file.seek(0);
        file.write(good);
        file.seek(damage.muiOffset);
        file.write(damage.mqBytes);
        // QFile buffers its writes; without the flush, open() could still find the previous bytes.
        file.flush();
        RawRefCountedBlocks blocks(16);
        EXPECT_FALSE(blocks.open(msPath, 0, false)) << damage.muiOffset;
    }
}

} // namespace
