/*
 * Exercises a file of reference-counted blocks in a temporary directory, from creation to
 * reopening. A block comes from newBlock or getBlock and goes back through returnBlock or
 * freeBlock; increment and dropBlock work on its number alone. Only the call that takes the last
 * reference frees the block, and the old number is then no longer valid.
 */
#include "replication/repository/refcountedblocks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

namespace {

class RefCountedBlocksTest : public ::testing::Test {
protected:
    // gtest builds a new fixture, and so a new directory, for each test. msPath is a base name:
    // the counts lie beside it under ".refs".
    void SetUp() override
    {
        ASSERT_TRUE(moDirectory.isValid());
        msPath = QDir(moDirectory.path()).filePath(QStringLiteral("indirectdata"));
    }

    QTemporaryDir moDirectory;
    QString msPath;
};

TEST_F(RefCountedBlocksTest, ABlockGoesWithItsLastReference)
{
    RefCountedBlocks blocks(8, 8);
    ASSERT_TRUE(blocks.create(msPath, 4096, 16));
    // The low 48 bits name the block; the 16 above them tell its lives apart, so the reuse below
    // compares under this mask.
    EXPECT_EQ((std::uint64_t(1) << 48) - 1, blocks.blockMask());
    std::uint64_t number = 0;
    char* block = static_cast<char*>(blocks.newBlock(number));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(1u, number);
    EXPECT_TRUE(blocks.unique(number));
    std::memset(block, 0x5a, 4096);
    ASSERT_TRUE(blocks.returnBlock(block, true));
    unsigned count = 0;
    ASSERT_TRUE(blocks.increment(count, number));
    EXPECT_EQ(2u, count);
    EXPECT_FALSE(blocks.unique(number));

    // Two references exist here: the first freeBlock leaves one and returns false, the second
    // returns true. The block is fetched again in between, since freeBlock takes the pointer as
    // returnBlock does.
    block = static_cast<char*>(blocks.getBlock(number));
    ASSERT_NE(nullptr, block);
    EXPECT_FALSE(blocks.freeBlock(block));
    EXPECT_TRUE(blocks.count(count, number));
    EXPECT_EQ(1u, count);
    block = static_cast<char*>(blocks.getBlock(number));
    EXPECT_EQ(0x5a, block[100]);
    std::uint64_t total = 0;
    std::uint64_t const used = blocks.usage(&total);
    EXPECT_TRUE(blocks.freeBlock(block));
    EXPECT_EQ(used - 1, blocks.usage(&total));
    // unique wants a count of exactly one: it was false at two and is false again at none.
    EXPECT_FALSE(blocks.unique(number));
    // The number comes back in its next life.
    std::uint64_t again = 0;
    void* reused = blocks.newBlock(again);
    ASSERT_NE(nullptr, reused);
    EXPECT_EQ(number, again & blocks.blockMask());
    EXPECT_NE(number, again);
    blocks.returnBlock(reused, false);
    EXPECT_FALSE(blocks.unique(12345));
    EXPECT_TRUE(blocks.close());
}

TEST_F(RefCountedBlocksTest, DroppingTheLastReferenceHandsBackTheContents)
{
    RefCountedBlocks blocks(8, 8);
    ASSERT_TRUE(blocks.create(msPath, 4096, 16));
    std::uint64_t number = 0;
    char* block = static_cast<char*>(blocks.newBlock(number));
    ASSERT_NE(nullptr, block);
    block[8] = 7;
    blocks.returnBlock(block, true);
    unsigned count = 0;
    ASSERT_TRUE(blocks.increment(count, number));
    // Must hold a whole block. It is filled only by the drop that frees the block, so offset 8 is
    // still 0 after the first.
    char contents[4096] = {};
    EXPECT_EQ(RefCountedBlocks::eDropReferenced, blocks.dropBlock(number, contents));
    EXPECT_EQ(0, contents[8]);
    EXPECT_EQ(RefCountedBlocks::eDropFreed, blocks.dropBlock(number, contents));
    EXPECT_EQ(7, contents[8]);
    EXPECT_EQ(RefCountedBlocks::eDropFailed, blocks.dropBlock(number, contents));
    EXPECT_EQ(RefCountedBlocks::eDropFailed, blocks.dropBlock(0, contents));
}

TEST_F(RefCountedBlocksTest, BlocksAndCountsSurviveAReopen)
{
    std::uint64_t number = 0;
    {
        RefCountedBlocks blocks(8, 8);
        ASSERT_TRUE(blocks.create(msPath, 4096, 16));
        char* block = static_cast<char*>(blocks.newBlock(number));
        block[0] = 9;
        blocks.returnBlock(block, true);
        ASSERT_TRUE(blocks.close());
    }
    RefCountedBlocks blocks(8, 8);
    ASSERT_TRUE(blocks.open(msPath));
    EXPECT_TRUE(blocks.unique(number));
    char* block = static_cast<char*>(blocks.getBlock(number));
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(9, block[0]);
    blocks.returnBlock(block, false);
}

TEST_F(RefCountedBlocksTest, AFailedOpeningOfTheCountsLeavesTheBlockFileClosed)
{
    {
        RefCountedBlocks blocks(8, 8);
        ASSERT_TRUE(blocks.create(msPath, 4096, 16));
        ASSERT_TRUE(blocks.close());
    }
    ASSERT_TRUE(QFile::remove(msPath + QStringLiteral(".refs")));
    // The blocks themselves are intact; the missing counts alone must make the object test false
    // and hand out null.
    RefCountedBlocks blocks(8, 8);
    EXPECT_FALSE(blocks.open(msPath));
    EXPECT_FALSE(blocks);
    std::uint64_t number = 0;
    EXPECT_EQ(nullptr, blocks.newBlock(number));
    EXPECT_EQ(nullptr, blocks.getBlock(1));
}

} // namespace
