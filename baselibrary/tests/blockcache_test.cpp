/*
 * Exercises the block cache against real files in a temporary directory. A typical test writes a
 * file whose blocks have recognisable contents, opens a cache on it, sets the block size, takes
 * blocks by number, changes them through the returned pointers and gives them back. What reached
 * the file is then read through a separate file object, so that data still held in the cache's
 * memory cannot pass for written data. The two constructor arguments steer most cases: how many
 * blocks to keep, where 0 turns caching off, and whether changes are written through at once or
 * kept until a flush or an eviction.
 */
#include "baselibrary/blockcache.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <vector>

using Quarn::BlockCache;
using Quarn::RawFile;

namespace {

constexpr unsigned BLOCK = 64;

// The test framework builds a new fixture for each test, so each one gets its own directory and
// the file names need to be unique only within a test.
class BlockCacheTest : public ::testing::Test {
protected:
    QString file(char const* name) const { return moDir.filePath(QString::fromLatin1(name)); }

    // Opens the file anew on every call and so shows its state at that moment. A file that cannot
    // be opened gives an empty array, which then fails the comparison in the test.
    static QByteArray contents(QString const& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // A file of `blocks` blocks, block n filled with the byte 'a' + n.
    static void writeBlocks(QString const& path, unsigned blocks)
    {
        // The file object closes at the end of this function, which flushes its buffer; the cache
        // opened afterwards sees all the blocks.
        QFile f(path);
        // A fatal failure leaves this helper but not the test that called it.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        for (unsigned n = 0; n < blocks; ++n)
            f.write(QByteArray(BLOCK, static_cast<char>('a' + n)));
    }

    // Removes the directory and its files when the fixture is destroyed.
    QTemporaryDir moDir;
};

} // namespace

TEST_F(BlockCacheTest, BlockNLiesAtNTimesTheBlockSizeUnderTheIdMask)
{
    QString const path = file("cache");
    writeBlocks(path, 4);
    BlockCache cache(8, true);
    ASSERT_TRUE(cache.open(path, RawFile::eReadWrite));
    // Opening alone is not enough: without a block size no position can be computed, so the cache
    // reports itself unusable and hands out nothing.
    EXPECT_FALSE(cache) << "no block size yet";
    EXPECT_EQ(cache.getBlock(1), nullptr);
    ASSERT_TRUE(cache.setBlockSize(BLOCK, 0xFF));
    EXPECT_FALSE(cache.setBlockSize(BLOCK * 2, 0xFF)) << "the block size is set once";
    ASSERT_TRUE(cache);

    char const* two = static_cast<char const*>(cache.getBlock(2));
    ASSERT_NE(two, nullptr);
    // Block 2 starts at byte 2 * 64 = 128, where the fill is 'a' + 2.
    EXPECT_EQ(two[0], 'c');
    EXPECT_EQ(cache.number(two), 2u);
    // The bits above the mask are part of the number but not of the position.
    char const* reused = static_cast<char const*>(cache.getBlock(0x300));
    ASSERT_NE(reused, nullptr);
    // 0x300 & 0xFF is 0, so the data comes from the start of the file, while number() below still
    // gives the full 0x300.
    EXPECT_EQ(reused[BLOCK - 1], 'a');
    EXPECT_EQ(cache.number(reused), 0x300u);
    // Blocks 2 and 0x300 were read from the file. The request made before the block size was set
    // is not counted.
    EXPECT_EQ(cache.misses(), 2u);
    EXPECT_TRUE(cache.returnBlock(two, false));
    EXPECT_TRUE(cache.returnBlock(reused, false));

    // A block beyond the end of the file is null and still a miss.
    EXPECT_EQ(cache.getBlock(4), nullptr);
    EXPECT_EQ(cache.misses(), 3u);
    // The two blocks given back are still cached, and the failed request for block 4 left no slot
    // behind.
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.number(nullptr), 0u);
}

// These calls take no position: the read finds what the write just put there, so both work from
// the start of the file.
TEST_F(BlockCacheTest, ControlBytesAtTheStartBypassTheBlocks)
{
    QString const path = file("control");
    BlockCache cache(4, true);
    ASSERT_TRUE(cache.create(path, BLOCK, ~0ull, RawFile::eReadWrite));
    EXPECT_TRUE(cache.write("header", 6));
    char back[6] = {};
    EXPECT_TRUE(cache.read(back, 6));
    EXPECT_EQ(std::memcmp(back, "header", 6), 0);
    char more[7];
    EXPECT_FALSE(cache.read(more, 7)) << "the file holds only 6 bytes";
    EXPECT_TRUE(cache.close());
    // A second close has nothing left to close and says so.
    EXPECT_FALSE(cache.close());
    // The file holds exactly the six bytes; control data is not padded to a block.
    EXPECT_EQ(contents(path), QByteArray("header"));
}

// Traces the list of released blocks, least recently released first. A hit removes a block from
// it, and a return puts the block at the end.
TEST_F(BlockCacheTest, ReleasedBlocksStayCachedAndTheHeadOfTheListIsTheVictim)
{
    QString const path = file("lru");
    writeBlocks(path, 5);
    BlockCache cache(2, true);
    ASSERT_TRUE(cache.open(path, RawFile::eReadWrite));
    ASSERT_TRUE(cache.setBlockSize(BLOCK, ~0ull));

    void* one = cache.getBlock(1);
    void* two = cache.getBlock(2);
    void* three = cache.getBlock(3);
    ASSERT_TRUE(one && two && three);
    EXPECT_EQ(cache.size(), 3u) << "all held: the cache grows beyond its size";
    // The order of the returns sets the order of reuse: the list is now 1, 2, 3. Giving blocks
    // back does not shrink the cache to its size of 2.
    cache.returnBlock(one, false);
    cache.returnBlock(two, false);
    cache.returnBlock(three, false);
    EXPECT_EQ(cache.size(), 3u);

    // A hit takes a block off the list without reading it again.
    void* again = cache.getBlock(2);
    // The same pointer shows that the slot was reused as it stood. After the return below, the
    // list is 1, 3, 2.
    EXPECT_EQ(again, two);
    EXPECT_EQ(cache.hits(), 1u);
    cache.returnBlock(again, false);

    // The next miss reuses the least recently released slot (block 1).
    void* four = cache.getBlock(4);
    ASSERT_NE(four, nullptr);
    // Block 4 took over the slot of block 1, so the count stays at 3; once returned, the list is
    // 3, 2, 4.
    EXPECT_EQ(cache.size(), 3u);
    cache.returnBlock(four, false);
    // Later checks compare against this count, so they do not depend on how many misses came
    // before.
    std::uint64_t misses = cache.misses();
    void* three2 = cache.getBlock(3);
    EXPECT_EQ(cache.misses(), misses) << "block 3 is still cached";
    cache.returnBlock(three2, false);
    void* one2 = cache.getBlock(1);
    EXPECT_EQ(cache.misses(), misses + 1) << "block 1 was the victim";
    cache.returnBlock(one2, false);
}

TEST_F(BlockCacheTest, WithoutCachingABlockLeavesMemoryWithItsLastReference)
{
    QString const path = file("nocache");
    writeBlocks(path, 3);
    BlockCache cache(0, false);
    ASSERT_TRUE(cache.open(path, RawFile::eReadWrite));
    ASSERT_TRUE(cache.setBlockSize(BLOCK, ~0ull));
    char* block = static_cast<char*>(cache.getBlock(1));
    ASSERT_NE(block, nullptr);
    // Each get adds a reference to the same memory, so this block needs two returns before it can
    // go.
    EXPECT_EQ(cache.getBlock(1), block) << "a held block is shared";
    cache.returnBlock(block, false);
    block[0] = 'X';
    // The cache was built to write back, but with no caching there is no later moment for it: the
    // last return has to write the change before the memory is released.
    EXPECT_TRUE(cache.returnBlock(block, true));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(contents(path).at(BLOCK), 'X');
    EXPECT_EQ(cache.hits() + cache.misses(), 0u) << "nothing is counted without caching";
}

TEST_F(BlockCacheTest, WriteBackKeepsChangesUntilFlushOrEviction)
{
    QString const path = file("writeback");
    writeBlocks(path, 3);
    BlockCache cache(1, false);
    ASSERT_TRUE(cache.open(path, RawFile::eReadWrite));
    ASSERT_TRUE(cache.setBlockSize(BLOCK, ~0ull));

    char* one = static_cast<char*>(cache.getBlock(1));
    one[0] = 'X';
    cache.returnBlock(one, true);
    // The return marked the block dirty without writing it, so the file still has the original
    // 'b'.
    EXPECT_EQ(contents(path).at(BLOCK), 'b');
    // With room for one block, fetching block 2 needs the slot of block 1, and its change must be
    // on file before the slot is overwritten.
    cache.returnBlock(cache.getBlock(2), false); // evicts block 1, writing it
    EXPECT_EQ(contents(path).at(BLOCK), 'X');

    char* two = static_cast<char*>(cache.getBlock(2));
    two[1] = 'Y';
    EXPECT_TRUE(cache.updateBlock(two));
    EXPECT_EQ(contents(path).at(2 * BLOCK + 1), 'c') << "update only marks a write-back block dirty";
    cache.returnBlock(two, false);
    // The block was given back as unchanged, yet the flush writes it: the mark set by the update
    // outlives the return.
    EXPECT_TRUE(cache.flush());
    EXPECT_EQ(contents(path).at(2 * BLOCK + 1), 'Y');
}

TEST_F(BlockCacheTest, ARangeWriteTakesTheRangeAloneThroughAndTheWholeBlockElsewhere)
{
    QString const path = file("range");
    writeBlocks(path, 3);
    BlockCache through(4, true);
    ASSERT_TRUE(through.open(path, RawFile::eReadWrite));
    ASSERT_TRUE(through.setBlockSize(BLOCK, ~0ull));
    char* one = static_cast<char*>(through.getBlock(1));
    ASSERT_NE(one, nullptr);
    one[3] = 'R';
    one[4] = 'S';
    one[40] = 'Q'; // changed in memory, outside the range written
    // Offset 3 and length 2 cover bytes 3 and 4.
    EXPECT_TRUE(through.updateRange(one, 3, 2));
    QByteArray expected(BLOCK, 'b');
    expected[3] = 'R';
    expected[4] = 'S';
    EXPECT_EQ(contents(path).mid(BLOCK, BLOCK), expected);
    // An empty range succeeds and writes nothing.
    EXPECT_TRUE(through.updateRange(one, 0, 0));
    // 63 + 2 = 65 runs one byte past the 64-byte block. The whole call is refused, not cut to fit.
    EXPECT_FALSE(through.updateRange(one, BLOCK - 1, 2)) << "a range past the block is refused";
    EXPECT_FALSE(through.updateRange(nullptr, 0, 1));
    EXPECT_EQ(contents(path).mid(BLOCK, BLOCK), expected);
    through.returnBlock(one, false);
    EXPECT_TRUE(through.flush());
    // The change at byte 40 does not reach the file even now. A range write through does not mark
    // the block, so the caller must name every byte it changed.
    EXPECT_EQ(contents(path).mid(BLOCK, BLOCK), expected) << "the block was not left dirty";

    // A cache that writes back marks the block dirty; the flush writes it whole.
    BlockCache back(4, false);
    ASSERT_TRUE(back.open(path, RawFile::eReadWrite));
    ASSERT_TRUE(back.setBlockSize(BLOCK, ~0ull));
    char* two = static_cast<char*>(back.getBlock(2));
    ASSERT_NE(two, nullptr);
    two[0] = 'T';
    two[9] = 'U';
    // The range names just byte 0, but byte 9 also arrives with the flush below, because the dirty
    // mark covers the whole block.
    EXPECT_TRUE(back.updateRange(two, 0, 1));
    EXPECT_EQ(contents(path).mid(2 * BLOCK, BLOCK), QByteArray(BLOCK, 'c'));
    back.returnBlock(two, false);
    EXPECT_TRUE(back.flush());
    QByteArray whole(BLOCK, 'c');
    whole[0] = 'T';
    whole[9] = 'U';
    EXPECT_EQ(contents(path).mid(2 * BLOCK, BLOCK), whole);

    // A range write that fails leaves the block dirty, as a whole write does.
    BlockCache refused(4, true);
    // Opening read-only lets blocks be fetched while every write fails, which gives a write error
    // without a damaged file.
    ASSERT_TRUE(refused.open(path, RawFile::eReadOnly));
    ASSERT_TRUE(refused.setBlockSize(BLOCK, ~0ull));
    char* kept = static_cast<char*>(refused.getBlock(1));
    ASSERT_NE(kept, nullptr);
    kept[0] = 'V';
    EXPECT_FALSE(refused.updateRange(kept, 0, 1));
    refused.returnBlock(kept, false);
    EXPECT_FALSE(refused.flush()) << "the block is still dirty";
}

TEST_F(BlockCacheTest, NewBlocksAreZeroAndWrittenThrough)
{
    QString const path = file("new");
    BlockCache cache(4, true);
    ASSERT_TRUE(cache.create(path, BLOCK, ~0ull, RawFile::eReadWrite));
    char* two = static_cast<char*>(cache.newBlock(2));
    ASSERT_NE(two, nullptr);
    // Writing the zeros of block 2 at byte 128 extends the empty file to 3 * 64 = 192 bytes.
    EXPECT_EQ(cache.fileSize(), 3u * BLOCK);
    EXPECT_EQ(two[0], 0);
    std::memset(two, 'n', BLOCK);

    // A number that is held cannot be created again, and the held block is untouched.
    EXPECT_EQ(cache.newBlock(2), nullptr);
    EXPECT_EQ(two[BLOCK - 1], 'n');
    EXPECT_TRUE(cache.returnBlock(two, true));
    EXPECT_EQ(contents(path).mid(2 * BLOCK), QByteArray(BLOCK, 'n'));
}

TEST_F(BlockCacheTest, ANewBlockItsHolderWritesGoesToTheFileOnceAndWhole)
{
    QString const path = file("holder");
    writeBlocks(path, 4);
    BlockCache cache(4, true);
    ASSERT_TRUE(cache.open(path, RawFile::eReadWrite));
    ASSERT_TRUE(cache.setBlockSize(BLOCK, ~0ull));

    // No zeros go for it: the file keeps what it had there.
    char* two = static_cast<char*>(cache.newBlock(2, BlockCache::eHolderWrites));
    ASSERT_NE(two, nullptr);
    // The memory starts as zeros although the file still has 'c' there, so until the first write
    // the two differ over the whole block.
    EXPECT_EQ(two[0], 0);
    EXPECT_EQ(contents(path).mid(2 * BLOCK, BLOCK), QByteArray(BLOCK, 'c'));

    // Its first write, a range of it too, takes the whole block.
    std::memset(two, 'n', BLOCK);
    // Writing the 8 bytes alone would leave 56 old 'c' bytes in the file that memory no longer
    // has; that is why the first write widens to the full block.
    EXPECT_TRUE(cache.updateRange(two, 0, 8));
    EXPECT_EQ(contents(path).mid(2 * BLOCK, BLOCK), QByteArray(BLOCK, 'n'));
    // After it, ranges go alone again.
    std::memset(two, 'r', BLOCK);
    EXPECT_TRUE(cache.updateRange(two, 0, 8));
    // Memory is now all 'r', but just the 8 bytes named went out. The other 56 are the 'n' of the
    // first write.
    EXPECT_EQ(contents(path).mid(2 * BLOCK, BLOCK), QByteArray(8, 'r') + QByteArray(BLOCK - 8, 'n'));
    EXPECT_TRUE(cache.returnBlock(two, false));

    // One given back unwritten is dirty: flush writes it (zeros here).
    void* three = cache.newBlock(3, BlockCache::eHolderWrites);
    ASSERT_NE(three, nullptr);
    EXPECT_TRUE(cache.returnBlock(three, false));
    // The return wrote nothing, even in a cache that writes through, so the old 'd' is still in
    // the file.
    EXPECT_EQ(contents(path).mid(3 * BLOCK, BLOCK), QByteArray(BLOCK, 'd'));
    EXPECT_TRUE(cache.flush());
    EXPECT_EQ(contents(path).mid(3 * BLOCK, BLOCK), QByteArray(BLOCK, '\0'));

    // And without caching its last reference writes it.
    BlockCache uncached(0, true);
    ASSERT_TRUE(uncached.open(path, RawFile::eReadWrite));
    ASSERT_TRUE(uncached.setBlockSize(BLOCK, ~0ull));
    char* one = static_cast<char*>(uncached.newBlock(1, BlockCache::eHolderWrites));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(contents(path).mid(BLOCK, BLOCK), QByteArray(BLOCK, 'b'));
    one[0] = 'u';
    // The holder says the block is unchanged, but it has never been written, and this is its last
    // reference. The file gets the 'u' and 63 zeros instead of keeping its old 'b'.
    EXPECT_TRUE(uncached.returnBlock(one, false));
    EXPECT_EQ(uncached.size(), 0u);
    EXPECT_EQ(contents(path).mid(BLOCK, BLOCK), QByteArray(1, 'u') + QByteArray(BLOCK - 1, '\0'));
}

TEST_F(BlockCacheTest, FreedAndDiscardedBlocksAreNotHandedOutAgainByGet)
{
    QString const path = file("freed");
    writeBlocks(path, 4);
    BlockCache cache(4, true);
    ASSERT_TRUE(cache.open(path, RawFile::eReadWrite));
    ASSERT_TRUE(cache.setBlockSize(BLOCK, ~0ull));

    void* one = cache.getBlock(1);
    // The result is the number of the block freed, and 0 means refused. The call also ends the
    // hold, so no return follows it.
    EXPECT_EQ(cache.freeBlock(one), 1u);
    EXPECT_EQ(contents(path).mid(BLOCK, BLOCK), QByteArray(BLOCK, '\0')) << "a freed block is zeroed";
    // The file still has 64 readable bytes at this position; the refusal comes from the cache
    // remembering that the block was given up.
    EXPECT_EQ(cache.getBlock(1), nullptr) << "Attempt to get a discarded block";

    void* two = cache.getBlock(2);
    EXPECT_EQ(cache.discardBlock(two), 2u);
    EXPECT_EQ(cache.getBlock(2), nullptr);
    // This is the difference from freeing: the file keeps the old contents, though the cache no
    // longer hands them out.
    EXPECT_EQ(contents(path).mid(2 * BLOCK, BLOCK), QByteArray(BLOCK, 'c')) << "discarding writes nothing";

    // A discarded slot can be made new again under its number.
    char* fresh = static_cast<char*>(cache.newBlock(2));
    ASSERT_NE(fresh, nullptr);
    // The new block starts from zeros, not from the 'c' bytes still in the file.
    EXPECT_EQ(fresh[0], 0);
    cache.returnBlock(fresh, false);
}

TEST_F(BlockCacheTest, PointersWithoutBothMagicWordsAreRefused)
{
    QString const path = file("magic");
    writeBlocks(path, 2);
    BlockCache cache(4, true);
    ASSERT_TRUE(cache.open(path, RawFile::eReadWrite));
    ASSERT_TRUE(cache.setBlockSize(BLOCK, ~0ull));
    std::vector<char> foreign(4 * BLOCK, '\0');
    // The pointer lies in the middle, with 128 bytes before it and 128 from it onwards, so that
    // looking for the marks around a 64-byte block stays inside the buffer.
    void* inside = foreign.data() + 2 * BLOCK;
    EXPECT_FALSE(cache.returnBlock(inside, true));
    EXPECT_FALSE(cache.updateBlock(inside));
    EXPECT_EQ(cache.freeBlock(inside), 0u);
    EXPECT_EQ(cache.discardBlock(inside), 0u);
    EXPECT_EQ(cache.number(inside), 0u);
    // A refused pointer must not be written to either, even by the return that claimed a change.
    EXPECT_EQ(foreign, std::vector<char>(4 * BLOCK, '\0'));
}

// A write that fails leaves the block dirty and is reported, so that a later
// flush can still write it and no caller is told that it reached the file.
TEST_F(BlockCacheTest, AFailedWriteKeepsTheBlockDirtyAndIsReported)
{
    QString const path = file("readonly");
    writeBlocks(path, 3);

    BlockCache through(4, true);
    ASSERT_TRUE(through.open(path, RawFile::eReadOnly));
    ASSERT_TRUE(through.setBlockSize(BLOCK, ~0ull));
    char* one = static_cast<char*>(through.getBlock(1));
    ASSERT_NE(one, nullptr);
    one[0] = 'X';
    // The cache writes through, so the failure shows in this very call.
    EXPECT_FALSE(through.returnBlock(one, true));
    EXPECT_FALSE(through.flush()) << "the block is still dirty";
    EXPECT_FALSE(through.flush()) << "and stays so while writes fail";

    BlockCache uncached(0, true);
    ASSERT_TRUE(uncached.open(path, RawFile::eReadOnly));
    ASSERT_TRUE(uncached.setBlockSize(BLOCK, ~0ull));
    char* two = static_cast<char*>(uncached.getBlock(2));
    two[0] = 'Y';
    EXPECT_FALSE(uncached.returnBlock(two, true));
    // Caching is off and the last reference is gone, but releasing the memory would lose the only
    // copy of the change.
    EXPECT_EQ(uncached.size(), 1u) << "an unwritten block is not released";
    char* kept = static_cast<char*>(uncached.getBlock(2));
    // The kept block is found again at the same address, with the change still in it.
    EXPECT_EQ(kept, two);
    EXPECT_EQ(kept[0], 'Y');
    uncached.returnBlock(kept, false);

    // Write-back: the victim cannot be written, so it is kept and another slot is used.
    BlockCache back(1, false);
    ASSERT_TRUE(back.open(path, RawFile::eReadOnly));
    ASSERT_TRUE(back.setBlockSize(BLOCK, ~0ull));
    char* first = static_cast<char*>(back.getBlock(1));
    first[0] = 'Z';
    // This succeeds because a cache that writes back only marks the block here; the failure comes
    // out when something tries to write it.
    EXPECT_TRUE(back.returnBlock(first, true));
    void* second = back.getBlock(2);
    ASSERT_NE(second, nullptr);
    back.returnBlock(second, false);
    // The cache was built for one block. It grows to two because dirty block 1 cannot give up its
    // slot.
    EXPECT_EQ(back.size(), 2u);
    char* firstAgain = static_cast<char*>(back.getBlock(1));
    EXPECT_EQ(firstAgain[0], 'Z') << "the change survived the failed eviction";
    back.returnBlock(firstAgain, false);
    EXPECT_FALSE(back.flush());
    EXPECT_FALSE(back.close()) << "closing drops a block that never reached the file";

    // None of the attempts above altered the file: block 1 still begins with its original fill.
    EXPECT_EQ(contents(path).mid(BLOCK, 1), QByteArray("b"));
}

TEST_F(BlockCacheTest, CopyDuplicatesTheFile)
{
    QString const path = file("source");
    writeBlocks(path, 3);
    BlockCache cache(4, true);
    ASSERT_TRUE(cache.open(path, RawFile::eReadWrite));
    ASSERT_TRUE(cache.setBlockSize(BLOCK, ~0ull));
    QString const target = file("target");
    {
        // The target already exists and is longer than the source, 640 bytes against 192. A copy
        // that overwrote it without cutting it would leave 's' bytes at the end. The inner scope
        // closes the file before the copy starts.
        QFile stale(target);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write(QByteArray(10 * BLOCK, 's'));
    }
    EXPECT_TRUE(cache.copy(target));
    EXPECT_EQ(contents(target), contents(path));
    BlockCache closed;
    // A cache that was never opened has no file to copy and reports failure.
    EXPECT_FALSE(closed.copy(target));
}
