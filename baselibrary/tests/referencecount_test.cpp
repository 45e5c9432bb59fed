#include "baselibrary/indirectblock.h"
#include "baselibrary/referencecount.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cstdint>

using Quarn::IndirectBlock;
using Quarn::ReferenceCount;

namespace {

constexpr std::uint64_t MASK40 = (1ull << 40) - 1;

class ReferenceCountTest : public ::testing::Test {
protected:
    QString file(char const* name) const { return moDir.filePath(QString::fromLatin1(name)); }

    static QByteArray contents(QString const& path, qint64 limit = 1 << 20)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.read(limit) : QByteArray();
    }


    QTemporaryDir moDir;
};

} // namespace

TEST_F(ReferenceCountTest, EntryLayoutAndGrowth)
{
    QString const path = file("counts");
    ReferenceCount table;
    ASSERT_TRUE(table.create(path, MASK40, 0));
    EXPECT_EQ(QFile(path).size(), 0) << "create writes nothing";
    ASSERT_TRUE(table.newId(7));
    EXPECT_EQ(QFile(path).size(), 5242880ll * 16) << "lengthened by the default growth step";
    EXPECT_FALSE(table.newId(7));

    std::uint64_t const high = 300 + (3ull << 40); // block 1, entry 44
    ASSERT_TRUE(table.newId(high));
    unsigned count = 0;
    ASSERT_TRUE(table.increment(count, high));
    EXPECT_EQ(count, 2u);
    ASSERT_TRUE(table.close());

    QByteArray const bytes = contents(path);
    EXPECT_EQ(bytes.mid(7 * 16, 16), QByteArray::fromHex("0700000000000000"
                                                         "01000000"
                                                         "00000000"));
    EXPECT_EQ(bytes.mid(4096 + 44 * 16, 16), QByteArray::fromHex("2c01000000030000"
                                                                 "02000000"
                                                                 "00000000"));
    EXPECT_EQ(bytes.mid(6 * 16, 16), QByteArray(16, '\0'));

    ReferenceCount reopened;
    ASSERT_TRUE(reopened.open(path, MASK40, 0));
    ASSERT_TRUE(reopened.count(count, high));
    EXPECT_EQ(count, 2u);
}

TEST_F(ReferenceCountTest, ALaterLifeOfAPositionWaitsForTheEarlierToBeReleased)
{
    ReferenceCount table;
    ASSERT_TRUE(table.create(file("lives"), MASK40, 0));
    std::uint64_t const later = 7 + (1ull << 40);
    ASSERT_TRUE(table.newId(7));
    EXPECT_FALSE(table.newId(later)) << "inuse";
    unsigned count = 9;
    EXPECT_FALSE(table.count(count, later));
    EXPECT_EQ(count, 9u);
    EXPECT_FALSE(table.increment(count, later));
    EXPECT_FALSE(table.decrement(count, later));
    EXPECT_FALSE(table.releaseId(later));

    EXPECT_FALSE(table.releaseId(7)) << "count is still 1";
    ASSERT_TRUE(table.decrement(count, 7));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(table.decrement(count, 7)) << "a count of 0 does not go lower";
    ASSERT_TRUE(table.count(count, 7));
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(table.releaseId(7));
    EXPECT_FALSE(table.count(count, 7));
    ASSERT_TRUE(table.newId(later));
    ASSERT_TRUE(table.count(count, later));
    EXPECT_EQ(count, 1u);
}

TEST_F(ReferenceCountTest, ASaturatedCountNoLongerChanges)
{
    QString const path = file("saturated");
    {
        ReferenceCount table;
        ASSERT_TRUE(table.create(path, MASK40, 0));
        ASSERT_TRUE(table.newId(3));
    }
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(3 * 16 + 8);
        f.write(QByteArray::fromHex("feffffff"));
    }
    ReferenceCount table;
    ASSERT_TRUE(table.open(path, MASK40, 0));
    unsigned count = 0;
    ASSERT_TRUE(table.increment(count, 3));
    EXPECT_EQ(count, 0xFFFFFFFFu);
    ASSERT_TRUE(table.increment(count, 3));
    EXPECT_EQ(count, 0xFFFFFFFFu);
    ASSERT_TRUE(table.decrement(count, 3));
    EXPECT_EQ(count, 0xFFFFFFFFu);
    EXPECT_FALSE(table.releaseId(3));
}

TEST_F(ReferenceCountTest, IdentifiersBeyondTheFileAreUnknown)
{
    ReferenceCount table;
    ASSERT_TRUE(table.create(file("beyond"), MASK40, 0));
    unsigned count = 5;
    EXPECT_FALSE(table.count(count, 100000));
    EXPECT_FALSE(table.increment(count, 100000));
    EXPECT_FALSE(table.releaseId(100000));
    EXPECT_EQ(count, 5u);
    EXPECT_FALSE(table.newId(0)) << "0 marks a free entry";

    ReferenceCount closed;
    EXPECT_FALSE(closed.newId(1));
    EXPECT_FALSE(closed.close());
}

TEST_F(ReferenceCountTest, IndirectValuesAreSparseAndSnapshotsCopyThem)
{
    QString const path = file("indirect");
    IndirectBlock table;
    ASSERT_TRUE(table.create(path, MASK40));
    std::uint64_t value = 77;
    EXPECT_FALSE(table.get(value, 1000));
    EXPECT_EQ(value, 77u);
    ASSERT_TRUE(table.set(1000, 5));
    ASSERT_TRUE(table.get(value, 1001));
    EXPECT_EQ(value, 0u);
    ASSERT_TRUE(table.get(value, 1000 + (1ull << 40)));
    EXPECT_EQ(value, 5u) << "indices are masked";
    ASSERT_TRUE(table.set(3, 0x1122334455667788ull));

    QByteArray const bytes = contents(path);
    ASSERT_EQ(bytes.size(), 2 * 4096);
    EXPECT_EQ(bytes.mid(3 * 8, 8), QByteArray::fromHex("8877665544332211"));
    EXPECT_EQ(bytes.mid(4096 + 488 * 8, 8), QByteArray::fromHex("0500000000000000"));

    QString const copy = file("indirect.snapshot");
    ASSERT_TRUE(table.snapshot(copy));
    EXPECT_EQ(contents(copy), bytes);
    ASSERT_TRUE(table.close());

    IndirectBlock reopened;
    ASSERT_TRUE(reopened.open(copy, MASK40));
    ASSERT_TRUE(reopened.get(value, 1000));
    EXPECT_EQ(value, 5u);
}
