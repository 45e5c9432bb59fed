/*
 * Exercises a file of fixed-size blocks through its public calls and, beside them, through the
 * bytes and sizes found on disk. Blocks come from newBlock or getBlock, are changed in memory and
 * go back through returnBlock, with true after a change. The checks read the file by its path
 * while the Blocks object is still open, so they rely on a returned block having reached the file.
 * Each test gets its own temporary directory from the fixture and shares no files with the others.
 */
#include "baselibrary/blocks.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdint>
#include <cstring>

using Quarn::Blocks;
using Quarn::RawFile;

namespace {

class BlocksTest : public ::testing::Test {
protected:
    QString file(char const* name) const { return moDir.filePath(QString::fromLatin1(name)); }

    // A file that cannot be opened gives an empty array, just as an empty file does.
    static QByteArray contents(QString const& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static std::uint64_t fileSize(QString const& path) { return static_cast<std::uint64_t>(QFile(path).size()); }

    // Removed with its contents when the fixture goes, which is after the Blocks objects local to
    // the test body have been destroyed.
    QTemporaryDir moDir;
};

} // namespace

TEST_F(BlocksTest, TheBlockSizeMustHoldTheControlRecord)
{
    Blocks small;
    // The control record takes 8 + 4 + 4 + 8 = 24 bytes, so 23 is one byte short and 24 just fits.
    EXPECT_FALSE(small.create(file("23"), 23, 0, 23, RawFile::eReadWrite));
    EXPECT_FALSE(small);
    Blocks enough;
    EXPECT_TRUE(enough.create(file("24"), 24, 0, 24, RawFile::eReadWrite));
    EXPECT_TRUE(enough);
}

TEST_F(BlocksTest, ControlRecordLayout)
{
    QString const path = file("layout");
    Blocks blocks;
    ASSERT_TRUE(blocks.create(path, 1024, 24, 1024, RawFile::eReadWrite));
    // Total 1, block size 1024, zero, id mask 2^40 - 1; nothing else in a file without growth.
    EXPECT_EQ(contents(path), QByteArray::fromHex("0100000000000000"
                                                  "00040000"
                                                  "00000000"
                                                  "ffffffffff000000"));
    EXPECT_EQ(blocks.usedBlockCount(), 1u);
    EXPECT_EQ(blocks.idMask(), (1ull << 40) - 1);
    EXPECT_EQ(blocks.firstBlock(), 1u);

    // Without growth each new block is added at the end.
    std::uint64_t number = 0;
    // The only block so far holds the control record, so this call must grow the file: 1024 to
    // 2048 bytes, already before the block is returned.
    void* one = blocks.newBlock(number);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(fileSize(path), 2048u);
    std::memset(one, 0x11, 1024);
    EXPECT_TRUE(blocks.returnBlock(one, true));
    EXPECT_EQ(contents(path).mid(1024), QByteArray(1024, 0x11));
    EXPECT_EQ(contents(path).left(8), QByteArray::fromHex("0200000000000000"));
    EXPECT_EQ(blocks.usedBlockCount(), 2u);
    EXPECT_TRUE(blocks.close());
    EXPECT_FALSE(blocks.close());
}

TEST_F(BlocksTest, DefaultGrowthMakesTenThousandBlocksAndHandsOutTheLowestFirst)
{
    QString const path = file("grown");
    Blocks blocks;
    // Zero growth bytes select the default growth: 10240 blocks of 4096 bytes, 40 MiB.
    ASSERT_TRUE(blocks.create(path, 4096, 0, 0, RawFile::eReadWrite));
    EXPECT_EQ(fileSize(path), 10240u * 4096);
    EXPECT_EQ(blocks.totalBlockCount(), 10240u);
    EXPECT_EQ(blocks.usedBlockCount(), 1u);
    // At 8 bytes an entry a block takes 512 of them, so 10239 entries need 20 blocks, and the
    // count has one to itself.
    EXPECT_EQ(fileSize(path + ".free"), 21u * 4096) << "10239 entries in 20 blocks after the count";

    std::uint64_t first = 0, second = 0;
    void* a = blocks.newBlock(first);
    void* b = blocks.newBlock(second);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(blocks.usedBlockCount(), 3u);
    blocks.returnBlock(a, false);
    blocks.returnBlock(b, false);
}

TEST_F(BlocksTest, AFreedBlockIsZeroedAndComesBackWithAHigherReuseCount)
{
    QString const path = file("reuse");
    Blocks blocks;
    // Eight blocks: the control record and seven free ones, so the five taken below need no
    // growth.
    ASSERT_TRUE(blocks.create(path, 256, 24, 256 * 8, RawFile::eReadWrite));
    std::uint64_t number = 0;
    for (unsigned i = 1; i <= 5; ++i) {
        void* block = blocks.newBlock(number);
        ASSERT_EQ(number, i);
        std::memset(block, 'a' + static_cast<int>(i), 256);
        blocks.returnBlock(block, true);
    }
    void* five = blocks.getBlock(5);
    ASSERT_NE(five, nullptr);
    EXPECT_TRUE(blocks.freeBlock(five));
    EXPECT_EQ(contents(path).mid(5 * 256, 256), QByteArray(256, '\0'));
    // The number 5 carries a reuse count of 0, which no longer matches the block once it has been
    // freed.
    EXPECT_EQ(blocks.getBlock(5), nullptr) << "its old number no longer gives it";

    char* again = static_cast<char*>(blocks.newBlock(number));
    ASSERT_NE(again, nullptr);
    // The low 40 bits hold the position and the bits above them the reuse count, so position 5 at
    // its second use is 5 + 1 * 2^40. Masking with idMask gives 5 again.
    EXPECT_EQ(number, 5u + (1ull << 40));
    EXPECT_EQ(blocks.number(again), number);
    again[0] = 'R';
    blocks.returnBlock(again, true);
    EXPECT_EQ(contents(path).at(5 * 256), 'R') << "same position as block 5";
    EXPECT_TRUE(blocks.close());

    // The whole number, reuse count included, must still find the block after a reopening, so the
    // count has to outlive the object that raised it.
    Blocks reopened;
    ASSERT_TRUE(reopened.open(path, 0, RawFile::eReadOnly));
    char const* kept = static_cast<char const*>(reopened.getBlock(number));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept[0], 'R');
    EXPECT_TRUE(reopened.returnBlock(kept));
}

TEST_F(BlocksTest, BlockZeroAndBlocksBeyondTheFileCannotBeGot)
{
    Blocks blocks;
    ASSERT_TRUE(blocks.create(file("bounds"), 64, 0, 64, RawFile::eReadWrite));
    EXPECT_EQ(blocks.getBlock(0), nullptr);
    // Taken after the refused block 0, so that the difference belongs to block 3 alone: a block
    // beyond the end still counts as a miss.
    std::uint64_t misses = blocks.cacheMisses();
    EXPECT_EQ(blocks.getBlock(3), nullptr);
    EXPECT_EQ(blocks.cacheMisses(), misses + 1);
    EXPECT_FALSE(blocks.returnBlock(nullptr, true));
    EXPECT_FALSE(blocks.updateBlock(nullptr));
    EXPECT_FALSE(blocks.freeBlock(nullptr));
    EXPECT_FALSE(blocks.discardBlock(nullptr));
}

TEST_F(BlocksTest, ReopenKeepsTotalsAndGrowsByTheOpenStep)
{
    QString const path = file("reopen");
    {
        Blocks blocks;
        ASSERT_TRUE(blocks.create(path, 64, 0, 64 * 4, RawFile::eReadWrite));
        EXPECT_EQ(blocks.totalBlockCount(), 4u);
        std::uint64_t number = 0;
        blocks.returnBlock(blocks.newBlock(number), false);
        EXPECT_EQ(number, 1u);
        EXPECT_TRUE(blocks.close());
    }
    Blocks blocks;
    // The growth step belongs to this opening and is not taken over from create, which had used
    // four blocks.
    ASSERT_TRUE(blocks.open(path, 0, RawFile::eReadWrite));
    EXPECT_EQ(blocks.blockSize(), 64u);
    EXPECT_EQ(blocks.totalBlockCount(), 4u);
    EXPECT_EQ(blocks.usedBlockCount(), 2u);
    std::uint64_t number = 0;
    blocks.returnBlock(blocks.newBlock(number), false);
    // Blocks 2 and 3 use up the four the file holds. The next call has to grow it, to 4 + 1024 =
    // 1028 blocks.
    blocks.returnBlock(blocks.newBlock(number), false);
    EXPECT_EQ(number, 3u);
    blocks.returnBlock(blocks.newBlock(number), false);
    EXPECT_EQ(number, 4u);
    EXPECT_EQ(blocks.totalBlockCount(), 4u + 1024) << "opened without growth bytes: steps of 1024";
    EXPECT_EQ(fileSize(path), (4u + 1024) * 64);
    EXPECT_EQ(blocks.usedBlockCount(), 5u);
}

TEST_F(BlocksTest, OpenRefusesADamagedControlRecord)
{
    QString const path = file("damaged");
    {
        Blocks blocks;
        ASSERT_TRUE(blocks.create(path, 64, 0, 64, RawFile::eReadWrite));
    }
    // Offset of a field in the control record and the bytes put there, lowest byte first. Every
    // patch is as long as its field, so the file keeps its length.
    struct Case {
        int offset;
        char const* hex;
    } const cases[] = {
        {8, "17000000"},         // block size 23
        {8, "00000010"},         // block size 256 MiB
        {12, "01000000"},        // reserved word not zero
        {16, "00ff000000000000"}, // id mask not a run of low bits
        {0, "0000000000000000"}, // no blocks at all
    };
    QByteArray const good = contents(path);
    for (Case const& c : cases) {
        // Starting from the good bytes each time leaves exactly one field wrong per case.
        QByteArray damaged = good;
        QByteArray patch = QByteArray::fromHex(c.hex);
        damaged.replace(c.offset, patch.size(), patch);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(damaged);
        f.close();
        Blocks blocks;
        EXPECT_FALSE(blocks.open(path, 0, RawFile::eReadWrite)) << c.hex;
    }
    // With the good bytes put back, only the removed .free file is left to make the opening fail.
    Blocks noList;
    QFile::remove(path + ".free");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(good);
    f.close();
    EXPECT_FALSE(noList.open(path, 0, RawFile::eReadWrite));
}
