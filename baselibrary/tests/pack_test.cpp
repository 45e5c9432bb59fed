#include "baselibrary/packbuffer.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

using Quarn::Buffer;
using Quarn::Extent;
using Quarn::PackBuffer;
using Quarn::UnpackBuffer;

namespace {

QByteArray bytesOf(Extent const& e)
{
    return QByteArray(e.data(), static_cast<qsizetype>(e.size()));
}

QByteArray bytesOf(PackBuffer& pack)
{
    return bytesOf(pack.extent());
}

} // namespace

TEST(Pack, ExampleIsByteExact)
{
    PackBuffer pack;
    pack.append(true);
    pack.append(1u);
    pack.append(QStringLiteral("abc"));
    EXPECT_EQ(pack.size(), 16u);
    EXPECT_EQ(QByteArray(pack.data(), 16), QByteArray::fromHex("0C000000" "01" "01000000" "03000000616263"));
    EXPECT_EQ(bytesOf(pack.extentWithoutSize()), QByteArray::fromHex("01" "01000000" "03000000616263"));
}

TEST(Pack, EachTypeHasItsEncoding)
{
    struct Case {
        char const* name;
        void (*append)(PackBuffer&);
        char const* hex;
    };
    Case const cases[] = {
        {"false", [](PackBuffer& p) { p.append(false); }, "00"},
        {"int -2", [](PackBuffer& p) { p.append(-2); }, "feffffff"},
        {"unsigned", [](PackBuffer& p) { p.append(0x01020304u); }, "04030201"},
        {"long long -2", [](PackBuffer& p) { p.append(-2LL); }, "feffffffffffffff"},
        {"unsigned long long", [](PackBuffer& p) { p.append(0x0102030405060708ULL); }, "0807060504030201"},
        {"byte array", [](PackBuffer& p) { p.append(QByteArray("\x00\xff", 2)); }, "0200000000ff"},
        {"string in UTF-8", [](PackBuffer& p) { p.append(QString::fromUtf8("\xc3\xa9")); }, "02000000c3a9"},
        {"null string", [](PackBuffer& p) { p.append(QString()); }, "00000000"},
        {"empty string", [](PackBuffer& p) { p.append(QStringLiteral("")); }, "00000000"},
        {"pointer and length", [](PackBuffer& p) { p.append("xyz", 2u); }, "020000007879"},
        {"packed run", [](PackBuffer& p) { p.appendPacked(Extent("xyz", 3)); }, "78797a"},
        {"empty packed run", [](PackBuffer& p) { p.appendPacked(Extent()); }, ""},
    };
    for (Case const& c : cases) {
        PackBuffer pack;
        c.append(pack);
        QByteArray const values = QByteArray::fromHex(c.hex);
        QByteArray expected(4, 0);
        qToLittleEndian<quint32>(static_cast<quint32>(values.size()), expected.data());
        expected += values;
        EXPECT_EQ(bytesOf(pack).toHex(), expected.toHex()) << c.name;
    }
}

TEST(Pack, EveryTypeRoundTrips)
{
    char const raw[] = "raw bytes";
    char extentBytes[] = "extent";
    Extent extent(extentBytes, 6);
    PackBuffer inner;
    inner.append(77u);

    PackBuffer pack(8);
    pack.append(true);
    pack.append(false);
    pack.append(INT_MIN);
    pack.append(UINT_MAX);
    pack.append(LLONG_MIN);
    pack.append(ULLONG_MAX);
    pack.append(QByteArray("bytes\0in", 8));
    pack.append(QString::fromUtf8("gr\xc3\xbc\xc3\x9f dich"));
    pack.append(extent);
    pack.append(raw, 9u);
    pack.appendPacked(inner.extentWithoutSize());
    pack.append(QByteArray());

    UnpackBuffer unpack;
    unpack.reset(pack.extentWithoutSize());
    bool ok = false;
    EXPECT_TRUE(unpack.takeBool(&ok));
    EXPECT_TRUE(ok);
    bool b = true;
    EXPECT_TRUE(unpack.take(b));
    EXPECT_FALSE(b);
    EXPECT_EQ(unpack.takeInt32(), INT_MIN);
    unsigned int u = 0;
    EXPECT_TRUE(unpack.take(u));
    EXPECT_EQ(u, UINT_MAX);
    long long ll = 0;
    EXPECT_TRUE(unpack.take(ll));
    EXPECT_EQ(ll, LLONG_MIN);
    EXPECT_EQ(unpack.takeUint64(&ok), ULLONG_MAX);
    EXPECT_TRUE(ok);
    QByteArray array;
    EXPECT_TRUE(unpack.take(array));
    EXPECT_EQ(array, QByteArray("bytes\0in", 8));
    QString text;
    EXPECT_TRUE(unpack.take(text));
    EXPECT_EQ(text, QString::fromUtf8("gr\xc3\xbc\xc3\x9f dich"));
    Buffer buffer;
    EXPECT_TRUE(unpack.take(buffer));
    EXPECT_EQ(bytesOf(buffer), QByteArray("extent"));
    char target[16] = {};
    EXPECT_TRUE(unpack.take(target, sizeof target));
    EXPECT_STREQ(target, "raw bytes");
    EXPECT_EQ(unpack.takeUint32(), 77u);
    EXPECT_TRUE(unpack.takeQByteArray(&ok).isEmpty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(unpack.available(), 0u);
    EXPECT_EQ(unpack.takeInt64(&ok), 0);
    EXPECT_FALSE(ok);
}

TEST(Pack, NewAndResetPackHoldOnlyTheSizeWord)
{
    PackBuffer pack;
    EXPECT_EQ(pack.size(), 4u);
    EXPECT_EQ(bytesOf(pack), QByteArray(4, 0));
    EXPECT_FALSE(pack.messageBuffer());
    EXPECT_EQ(pack.extentWithoutSize().size(), 0u);

    pack.append(5);
    pack.append(QStringLiteral("text"));
    ASSERT_TRUE(pack.messageBuffer());
    pack.reset();
    EXPECT_EQ(pack.size(), 4u);
    EXPECT_EQ(bytesOf(pack), QByteArray(4, 0));
    EXPECT_FALSE(pack.messageBuffer());
}

TEST(Pack, MessageBufferIsACopyOfTheValues)
{
    PackBuffer pack;
    pack.append(0x0a0b0c0du);
    boost::shared_ptr<Buffer> message = pack.messageBuffer();
    ASSERT_TRUE(message);
    EXPECT_EQ(bytesOf(*message), QByteArray::fromHex("0d0c0b0a"));
    EXPECT_EQ(message->offset(), 0u);
    EXPECT_NE(message->data(), pack.data() + 4);
}

TEST(Pack, GrowsPastItsReserve)
{
    PackBuffer pack(2);
    for (unsigned int i = 0; i < 5000; ++i)
        pack.append(i);
    EXPECT_EQ(pack.size(), 4u + 5000u * 4u);
    UnpackBuffer unpack;
    unpack.fromRawData(pack.extentWithoutSize());
    for (unsigned int i = 0; i < 5000; ++i)
        ASSERT_EQ(unpack.takeUint32(), i);
}

TEST(Pack, ExtentPacksWholeFromItsStart)
{
    char bytes[] = "abcdef";
    Extent extent(bytes, 6);
    extent.offset(4);
    PackBuffer pack;
    pack.append(extent);
    EXPECT_EQ(bytesOf(pack.extentWithoutSize()), QByteArray::fromHex("06000000616263646566"));
}

TEST(Pack, CopyKeepsBytesAndPosition)
{
    PackBuffer pack;
    pack.append(1);
    PackBuffer copy(pack);
    copy.append(2);
    EXPECT_EQ(pack.size(), 8u);
    EXPECT_EQ(copy.size(), 12u);
    EXPECT_EQ(bytesOf(copy.extentWithoutSize()), QByteArray::fromHex("0100000002000000"));
}

TEST(Unpack, ShortFixedValueFailsAndConsumesNothing)
{
    UnpackBuffer unpack;
    unpack.reset(QByteArray("\x01\x02\x03", 3));
    bool ok = true;
    EXPECT_EQ(unpack.takeUint32(&ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(unpack.available(), 3u);
    long long value = 9;
    EXPECT_FALSE(unpack.take(value));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(unpack.available(), 3u);
}

TEST(Unpack, LengthPastTheEndExhaustsTheReader)
{
    UnpackBuffer unpack;
    unpack.reset(QByteArray::fromHex("0a000000") + QByteArray(6, 'x'));
    bool ok = true;
    EXPECT_TRUE(unpack.takeQByteArray(&ok).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(unpack.available(), 0u);
    EXPECT_FALSE(unpack.takeUint32(&ok) != 0 || ok);
}

TEST(Unpack, HugeLengthIsRefusedWithoutAllocating)
{
    UnpackBuffer unpack;
    unpack.reset(QByteArray::fromHex("ffffffff01020304"));
    Buffer buffer(QByteArray("keep"));
    EXPECT_FALSE(unpack.take(buffer));
    EXPECT_EQ(bytesOf(buffer), QByteArray("keep"));
    EXPECT_EQ(unpack.available(), 0u);
}

TEST(Unpack, RawCopyIsCappedAndSkipsTheRest)
{
    UnpackBuffer unpack;
    unpack.reset(QByteArray::fromHex("0a000000") + QByteArray("0123456789") + QByteArray::fromHex("2a000000"));
    char target[5] = {'-', '-', '-', '-', '-'};
    EXPECT_TRUE(unpack.take(target, 4));
    EXPECT_EQ(QByteArray(target, 5), QByteArray("0123-"));
    EXPECT_EQ(unpack.available(), 4u);
    EXPECT_EQ(unpack.takeUint32(), 42u);
}

TEST(Unpack, FailedTakesLeaveTargetsAsTheContractSays)
{
    UnpackBuffer unpack;
    unpack.reset(QByteArray("\x01", 1));
    int i = 5;
    EXPECT_FALSE(unpack.take(i));
    EXPECT_EQ(i, 0);
    QByteArray array("old");
    EXPECT_FALSE(unpack.take(array));
    EXPECT_EQ(array, QByteArray("old"));
    QString text = QStringLiteral("old");
    EXPECT_FALSE(unpack.take(text));
    EXPECT_TRUE(text.isEmpty());
    bool b = true;
    EXPECT_TRUE(unpack.take(b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(unpack.take(b));
    EXPECT_FALSE(b);
}

TEST(Unpack, AnyNonZeroByteIsTrue)
{
    UnpackBuffer unpack;
    unpack.reset(QByteArray("\x7f", 1));
    EXPECT_TRUE(unpack.takeBool());
}

TEST(Unpack, ExtentRewindsButConstExtentDoesNot)
{
    PackBuffer pack;
    pack.append(1u);
    pack.append(2u);
    UnpackBuffer unpack;
    unpack.reset(pack.extentWithoutSize());
    EXPECT_EQ(unpack.takeUint32(), 1u);

    UnpackBuffer const& view = unpack;
    Extent const whole = view.extent();
    EXPECT_EQ(whole.size(), 8u);
    EXPECT_EQ(unpack.available(), 4u);

    EXPECT_EQ(unpack.extent().size(), 8u);
    EXPECT_EQ(unpack.available(), 8u);
    EXPECT_EQ(unpack.takeUint32(), 1u);
}

TEST(Unpack, RawDataIsViewedInPlace)
{
    QByteArray const source = QByteArray::fromHex("03000000616263");
    UnpackBuffer unpack;
    unpack.fromRawData(source);
    QByteArray const view = unpack.takeQByteArray();
    EXPECT_EQ(view, QByteArray("abc"));
    EXPECT_EQ(view.constData(), source.constData() + 4);

    UnpackBuffer owned;
    owned.reset(source);
    EXPECT_NE(owned.extent().data(), source.constData());
    EXPECT_EQ(owned.takeQString(), QStringLiteral("abc"));
}

TEST(Unpack, CopyOwnsItsBytesAndKeepsThePosition)
{
    QByteArray source = QByteArray::fromHex("0100000002000000");
    UnpackBuffer unpack;
    unpack.fromRawData(source);
    EXPECT_EQ(unpack.takeUint32(), 1u);
    UnpackBuffer copy(unpack);
    source.fill(0);
    EXPECT_EQ(copy.available(), 4u);
    EXPECT_EQ(copy.takeUint32(), 2u);
}

TEST(Unpack, BytesWrittenStraightIntoStorage)
{
    UnpackBuffer unpack(16);
    EXPECT_EQ(unpack.available(), 0u);
    unpack.size(8);
    quint32 const words[2] = {7, 9};
    std::memcpy(unpack.data(), words, sizeof words);
    EXPECT_EQ(unpack.available(), 8u);
    EXPECT_EQ(unpack.takeUint32(), 7u);
    EXPECT_EQ(unpack.takeUint32(), 9u);
}

TEST(Unpack, EmptyReaderTakesNothing)
{
    UnpackBuffer unpack;
    bool ok = true;
    EXPECT_EQ(unpack.available(), 0u);
    EXPECT_TRUE(unpack.takeQString(&ok).isEmpty());
    EXPECT_FALSE(ok);
}
