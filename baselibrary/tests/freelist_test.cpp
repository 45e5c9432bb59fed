#include "baselibrary/freelist.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdint>

using Quarn::FreeList;

namespace {

class FreeListTest : public ::testing::Test {
protected:
    QString file(char const* name) const { return moDir.filePath(QString::fromLatin1(name)); }

    static QByteArray contents(QString const& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static QByteArray le64(std::uint64_t value)
    {
        QByteArray bytes(8, '\0');
        qToLittleEndian<quint64>(value, bytes.data());
        return bytes;
    }

    QTemporaryDir moDir;
};

} // namespace

TEST_F(FreeListTest, LayoutIsTheCountThenOneBlockPer512Entries)
{
    QString const path = file("list.free");
    FreeList list;
    ASSERT_TRUE(list.create(path, (1ull << 40) - 1));
    EXPECT_EQ(contents(path), QByteArray(8, '\0'));
    ASSERT_TRUE(list.put(5));
    ASSERT_TRUE(list.put(0x0102030405ull));
    ASSERT_TRUE(list.close());

    QByteArray const bytes = contents(path);
    ASSERT_EQ(bytes.size(), 2 * 4096);
    // Count 2; entry 0 is 5 + 2^40, entry 1 is 0x0102030405 + 2^40.
    EXPECT_EQ(bytes.left(8), QByteArray::fromHex("0200000000000000"));
    EXPECT_EQ(bytes.mid(8, 4088), QByteArray(4088, '\0'));
    EXPECT_EQ(bytes.mid(4096, 16), QByteArray::fromHex("0500000000010000"
                                                       "0504030201010000"));
    EXPECT_EQ(bytes.mid(4096 + 16), QByteArray(4096 - 16, '\0'));
}

TEST_F(FreeListTest, ItIsAStackAndPutAddsTheReuseStep)
{
    FreeList list;
    ASSERT_TRUE(list.create(file("stack.free"), 0xFFFF));
    std::uint64_t id = 99;
    EXPECT_FALSE(list.get(id));
    EXPECT_EQ(id, 99u);
    ASSERT_TRUE(list.put(7));
    ASSERT_TRUE(list.put(8));
    ASSERT_TRUE(list.get(id));
    EXPECT_EQ(id, 8u + 0x10000);
    ASSERT_TRUE(list.get(id));
    EXPECT_EQ(id, 7u + 0x10000);
    EXPECT_EQ(list.entryCount(), 0u);

    FreeList plain;
    ASSERT_TRUE(plain.create(file("plain.free"), ~0ull));
    ASSERT_TRUE(plain.put(7));
    ASSERT_TRUE(plain.get(id));
    EXPECT_EQ(id, 7u) << "an all-ones mask wraps the step to 0";
}

TEST_F(FreeListTest, GrowHandsOutTheLowestNumberFirstAcrossBlocks)
{
    QString const path = file("grow.free");
    {
        FreeList list;
        ASSERT_TRUE(list.create(path, ~0ull));
        ASSERT_TRUE(list.put(1000));
        ASSERT_TRUE(list.grow(10, 1100));
        EXPECT_TRUE(list.grow(1, 0));
        EXPECT_EQ(list.entryCount(), 1101u);
        EXPECT_TRUE(list.close());
    }
    EXPECT_EQ(contents(path).size(), 4 * 4096) << "1101 entries fill three blocks";
    EXPECT_EQ(contents(path).mid(4096 + 8, 8), le64(1109)) << "grow appends from the highest down";

    FreeList list;
    ASSERT_TRUE(list.open(path, ~0ull));
    EXPECT_EQ(list.entryCount(), 1101u);
    std::uint64_t id = 0;
    for (std::uint64_t expected = 10; expected < 1110; ++expected) {
        ASSERT_TRUE(list.get(id));
        ASSERT_EQ(id, expected);
    }
    ASSERT_TRUE(list.get(id));
    EXPECT_EQ(id, 1000u);
    EXPECT_FALSE(list.get(id));
}

TEST_F(FreeListTest, OpenRefusesMissingFilesAndCountsBeyondTheFile)
{
    FreeList list;
    EXPECT_FALSE(list.open(file("absent.free"), ~0ull));
    EXPECT_FALSE(list);

    QString const path = file("damaged.free");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(le64(513));
        f.write(QByteArray(4096 - 8, '\0'));
        f.write(QByteArray(4096, '\0'));
    }
    EXPECT_FALSE(list.open(path, ~0ull)) << "one entry block holds 512 entries";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.write(le64(512));
    }
    EXPECT_TRUE(list.open(path, ~0ull));
    EXPECT_EQ(list.entryCount(), 512u);

    QString const shortFile = file("short.free");
    {
        QFile f(shortFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("abc");
    }
    FreeList truncated;
    EXPECT_FALSE(truncated.open(shortFile, ~0ull));
}
