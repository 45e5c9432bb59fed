#include "replication/common/alignedpackbuffer.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <cstring>

namespace {

QByteArray bytesOf(AlignedPackBuffer& buffer)
{
    Quarn::Extent const extent = buffer.extent();
    return QByteArray(extent.data(), extent.size());
}

} // namespace

TEST(AlignedPackBuffer, ValuesSitAtTheirNaturalAlignment)
{
    AlignedPackBuffer buffer;
    ASSERT_TRUE(buffer.append(1u));
    ASSERT_TRUE(buffer.append(true));
    ASSERT_TRUE(buffer.append(5ull));
    ASSERT_TRUE(buffer.append(QStringLiteral("ab")));
    EXPECT_EQ(bytesOf(buffer).toHex(' '),
              QByteArray("01 00 00 00 01 00 00 00 05 00 00 00 00 00 00 00 04 00 00 00 61 00 62 00"));
    EXPECT_EQ(buffer.available(), 0u);

    AlignedUnpackBuffer reader;
    QByteArray const bytes = bytesOf(buffer);
    reader.fromRawData(bytes);
    bool ok = false;
    EXPECT_EQ(reader.takeUint32(&ok), 1u);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(reader.takeBool(&ok));
    EXPECT_EQ(reader.takeUint64(&ok), 5u);
    EXPECT_EQ(reader.takeQString(&ok), QStringLiteral("ab"));
    EXPECT_TRUE(ok);
    EXPECT_EQ(reader.available(), 0u);
    EXPECT_FALSE(reader.takeBool(&ok));
    EXPECT_FALSE(ok);
}

TEST(AlignedPackBuffer, EmptyTextsArraysAndBlocksKeepTheirPadding)
{
    AlignedPackBuffer buffer;
    buffer.append(QString());
    EXPECT_EQ(bytesOf(buffer).toHex(' '), QByteArray("00 00 00 00"));
    buffer.reset();
    buffer.append(QByteArray());
    EXPECT_EQ(bytesOf(buffer).toHex(' '), QByteArray("00 00 00 00 00 00 00 00"));
    buffer.reset();
    buffer.append(true);
    buffer.append(nullptr, 0);
    EXPECT_EQ(bytesOf(buffer).size(), 8);

    // A byte array at cursor 0 and at cursor 4 both start their bytes at 8.
    buffer.reset();
    buffer.append(QByteArrayLiteral("xyz"));
    EXPECT_EQ(bytesOf(buffer).toHex(' '), QByteArray("03 00 00 00 00 00 00 00 78 79 7a"));
    buffer.reset();
    buffer.append(9u);
    buffer.append(QByteArrayLiteral("xyz"));
    EXPECT_EQ(bytesOf(buffer).toHex(' '), QByteArray("09 00 00 00 03 00 00 00 78 79 7a"));
    EXPECT_EQ(buffer.paddedExtent().size(), 16u);

    AlignedUnpackBuffer reader;
    QByteArray const bytes = bytesOf(buffer);
    reader.fromRawData(bytes);
    EXPECT_EQ(reader.takeUint32(), 9u);
    QByteArray array;
    ASSERT_TRUE(reader.take(array));
    EXPECT_EQ(array, QByteArrayLiteral("xyz"));
    EXPECT_TRUE(reader.align8());
    EXPECT_EQ(reader.available(), 0u);
}

TEST(AlignedPackBuffer, ReadsThatDoNotFitLeaveTheCursor)
{
    // A 32-bit value with 6 bytes left: at cursor 2 the padding is 2, at
    // cursor 1 it is 3, one byte too many.
    QByteArray const eight(8, '\x01');
    AlignedUnpackBuffer reader;
    reader.fromRawData(eight);
    ASSERT_TRUE(reader.takeBool());
    ASSERT_TRUE(reader.takeBool());
    unsigned value = 7;
    EXPECT_TRUE(reader.take(value));
    EXPECT_EQ(reader.available(), 0u);

    QByteArray const seven(7, '\x01');
    reader.fromRawData(seven);
    reader.takeBool();
    EXPECT_EQ(reader.available(), 6u);
    EXPECT_FALSE(reader.take(value));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(reader.available(), 6u);
    long long wide = 3;
    EXPECT_FALSE(reader.take(wide));
    EXPECT_EQ(wide, 0);
    EXPECT_EQ(reader.takeData(8), nullptr);
    EXPECT_EQ(reader.available(), 6u);

    // A text whose count is read but whose bytes are missing: the cursor
    // stays behind the count.
    AlignedPackBuffer buffer;
    buffer.append(20u);
    buffer.append(QByteArrayLiteral("ab").constData(), 0);
    QByteArray const shortText = bytesOf(buffer).left(6);
    reader.fromRawData(shortText);
    QString text = QStringLiteral("kept");
    EXPECT_FALSE(reader.take(text));
    EXPECT_EQ(text, QStringLiteral("kept"));
    EXPECT_EQ(reader.available(), 2u);
    bool ok = true;
    EXPECT_TRUE(reader.takeQString(&ok).isEmpty());
    EXPECT_FALSE(ok);

    // An odd count gives count / 2 units and consumes the whole count.
    QByteArray odd = QByteArray::fromHex("03000000610062");
    odd.append('!');
    reader.fromRawData(odd);
    EXPECT_EQ(reader.takeQString(), QStringLiteral("a"));
    EXPECT_EQ(reader.available(), 1u);
}

TEST(AlignedPackBuffer, RawBlocksAndExtents)
{
    AlignedPackBuffer buffer(64);
    EXPECT_EQ(buffer.extent().size(), 0u);
    buffer.append(1u);
    unsigned char const block[5] = {1, 2, 3, 4, 5};
    buffer.append(block, 5);
    buffer.append(-2);
    buffer.append(-3ll);
    QByteArray const bytes = bytesOf(buffer);
    EXPECT_EQ(bytes.size(), 32);
    AlignedUnpackBuffer reader;
    reader.fromRawData(Quarn::Extent(bytes.constData(), static_cast<unsigned>(bytes.size())));
    EXPECT_EQ(reader.takeUint32(), 1u);
    unsigned char copy[5] = {};
    ASSERT_TRUE(reader.take(copy, 5));
    EXPECT_EQ(std::memcmp(copy, block, 5), 0);
    EXPECT_EQ(reader.takeInt32(), -2);
    EXPECT_EQ(reader.takeInt64(), -3);
    EXPECT_FALSE(reader.take(copy, 1));
}
