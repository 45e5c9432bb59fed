#include "replication/common/logheader.h"

#include "baselibrary/extent.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/trace.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using Quarn::Extent;

namespace {

QByteArray words(std::initializer_list<unsigned> values)
{
    QByteArray bytes;
    for (unsigned value : values)
        bytes.append(reinterpret_cast<char const*>(&value), 4);
    return bytes;
}

QByteArray encoded(LogHeader& header)
{
    Extent extent;
    if (!header.encode(extent))
        return QByteArray();
    return QByteArray(extent.data(), extent.size());
}

// Decodes bytes as a header read from memory.
bool decode(LogHeader& header, QByteArray const& bytes)
{
    Extent cursor(bytes.constData(), static_cast<unsigned>(bytes.size()));
    return header.receive(logIoRead(cursor));
}

// A trace file of the test's thread, every module at TraceDebug.
class LogHeaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mBase = mDir.filePath(QStringLiteral("trace"));
        mTrace.reset(new Quarn::Trace());
        ASSERT_TRUE(mTrace->file(mBase, 0, 0, Quarn::Trace::eTraceFileText));
        Quarn::Trace::setLevel(TraceDebug, 0u);
    }
    void TearDown() override { mTrace.reset(); }

    // The trace text written since the last call.
    QString newTrace()
    {
        QFile file(mBase + QStringLiteral(".tra"));
        QString const all = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        QString const fresh = all.mid(mSeen);
        mSeen = all.size();
        return fresh;
    }

    QTemporaryDir mDir;
    QString mBase;
    qsizetype mSeen = 0;
    std::unique_ptr<Quarn::Trace> mTrace;
};

} // namespace

TEST_F(LogHeaderTest, AnEmptyEntryHeaderIsThirtySixBytes)
{
    LogHeader header;
    header.setSequence(0x0102030405060708ull);
    QByteArray const bytes = encoded(header);
    QByteArray expected = words({32, 0xDEF345AD, 1001, 0});
    expected += QByteArray::fromHex("0807060504030201");
    expected += words({0, 0, 0x54DEAD3F});
    EXPECT_EQ(bytes.toHex(' '), expected.toHex(' '));

    LogHeader read;
    ASSERT_TRUE(decode(read, bytes));
    EXPECT_EQ(read.type(), 1001u);
    EXPECT_TRUE(read.policyIds().isEmpty());
    EXPECT_EQ(read.sequence(), 0x0102030405060708ull);
    EXPECT_TRUE(read.sourceMachine().isEmpty());
    EXPECT_EQ(read.bodySize(), 0u);
    EXPECT_EQ(read.remainderLength(), 28u);
    EXPECT_EQ(read.totalSize(), 36u);
    EXPECT_EQ(LogHeader::prefixLength(), 8u);
}

TEST_F(LogHeaderTest, AContinuationHeaderIsTwentyBytesAndItsPath)
{
    QString const path = QStringLiteral("/var/cache/dispatcher-cache/7/cache.0002");
    LogHeader header;
    header.setType(LogHeader::eLogTypeContinuation);
    header.setNextFile(path);
    QByteArray const bytes = encoded(header);
    ASSERT_EQ(bytes.size(), 20 + path.toUtf8().size());
    QByteArray expected = words({static_cast<unsigned>(bytes.size() - 4), 0xDEF345AD, 1002,
                                 static_cast<unsigned>(path.toUtf8().size())});
    expected += path.toUtf8() + words({0x54DEAD3F});
    EXPECT_EQ(bytes, expected);

    LogHeader read;
    ASSERT_TRUE(decode(read, bytes));
    EXPECT_EQ(read.type(), static_cast<unsigned>(LogHeader::eLogTypeContinuation));
    EXPECT_EQ(read.nextFile(), path);
    EXPECT_EQ(read.totalSize(), static_cast<unsigned>(bytes.size()));
}

TEST_F(LogHeaderTest, AnEntryHeaderCarriesPoliciesSourceAndBodySize)
{
    LogHeader header;
    header.setPolicyIds({1, 11, 30});
    header.setSequence(77);
    header.setSourceMachine(Quarn::HashedString(QStringLiteral("hosta@0001")));
    header.setBodySize(90);
    QByteArray const bytes = encoded(header);
    QByteArray expected = words({static_cast<unsigned>(bytes.size() - 4), 0xDEF345AD, 1001, 3, 1, 11, 30, 77, 0, 10});
    expected += QByteArrayLiteral("hosta@0001") + words({90, 0x54DEAD3F});
    EXPECT_EQ(bytes, expected);

    LogHeader read;
    ASSERT_TRUE(decode(read, bytes));
    EXPECT_EQ(read.policyIds(), (QList<unsigned>{1, 11, 30}));
    EXPECT_EQ(read.sequence(), 77u);
    EXPECT_EQ(read.sourceMachine().string(), QStringLiteral("hosta@0001"));
    EXPECT_EQ(read.sourceMachine().hash(), Quarn::HashedString(QStringLiteral("hosta@0001")).hash());
    EXPECT_EQ(read.bodySize(), 90u);
    EXPECT_EQ(read.totalSize(), 90u + bytes.size());
}

TEST_F(LogHeaderTest, BrokenHeadersFailWithTheirTraces)
{
    LogHeader good;
    good.setPolicyIds({5});
    good.setBodySize(12);
    QByteArray const valid = encoded(good);
    newTrace();

    QByteArray badEnd = valid;
    badEnd[badEnd.size() - 1] = 0;
    QByteArray unknownType = valid;
    unknownType[8] = 3;
    QByteArray manyPolicies = valid;
    manyPolicies.replace(12, 4, words({0x10000000}));
    QByteArray hugeBody = valid;
    hugeBody.replace(valid.size() - 8, 4, words({Quarn::IpcPacket::sizeCap() + 1}));

    struct Case {
        char const* what;
        QByteArray bytes;
        QString trace;
    };
    QList<Case> const cases = {
        {"size word 11", words({11, 0xDEF345AD, 1001}), QStringLiteral("Invalid buffer size")},
        {"size word 12, remainder without a header", words({12, 0xDEF345AD, 1001, 0, 0}),
         QStringLiteral("Failed to decode")},
        {"size word past the cap", words({0x7FFFFFFF, 0xDEF345AD}) + QByteArray(64, 0), QStringLiteral("Invalid buffer size")},
        {"start magic", words({28, 0xDEF345AE}) + valid.mid(8), QStringLiteral("Invalid header start magic")},
        {"end magic", badEnd, QStringLiteral("Failed to decode")},
        {"unknown type", unknownType, QStringLiteral("Unknown type")},
        {"policy count past the bytes", manyPolicies, QStringLiteral("Failed to decode")},
        {"body over the packet cap", hugeBody, QStringLiteral("Failed to decode")},
        {"no prefix", valid.left(5), QStringLiteral("Failed to read log header size")},
        {"short remainder", valid.left(valid.size() - 1), QStringLiteral("Failed to receive log header")},
    };
    for (Case const& c : cases) {
        LogHeader header;
        EXPECT_FALSE(decode(header, c.bytes)) << c.what;
        EXPECT_TRUE(newTrace().contains(c.trace)) << c.what;
    }
    // Every cut of a valid header fails.
    for (qsizetype cut = 0; cut < valid.size(); ++cut) {
        LogHeader header;
        EXPECT_FALSE(decode(header, valid.left(cut))) << cut;
    }
    LogHeader header;
    EXPECT_TRUE(decode(header, valid));
}

TEST_F(LogHeaderTest, HeadersNoReaderWouldTakeAreNotWritten)
{
    LogHeader unknown;
    unknown.setType(7);
    Extent extent;
    EXPECT_FALSE(unknown.encode(extent));
    EXPECT_TRUE(newTrace().contains(QStringLiteral("Unknown type")));

    LogHeader longPath;
    longPath.setType(LogHeader::eLogTypeContinuation);
    longPath.setNextFile(QString(LogHeader::REMAINDER_MAX, QLatin1Char('a')));
    EXPECT_FALSE(longPath.encode(extent));

    LogHeader bigBody;
    bigBody.setBodySize(Quarn::IpcPacket::sizeCap() + 1);
    EXPECT_FALSE(bigBody.encode(extent));
}

TEST_F(LogHeaderTest, HeadersGoToBuffersAndFiles)
{
    LogHeader header;
    header.setPolicyIds({2});
    header.setBodySize(5);
    Quarn::Buffer buffer;
    ASSERT_TRUE(header.toBuffer(buffer));
    EXPECT_EQ(buffer.size(), 36u + 4u + 5u);
    EXPECT_EQ(buffer.offset(), 40u);
    EXPECT_EQ(header.totalSize(), 45u);

    QString const path = mDir.filePath(QStringLiteral("headers"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(header.writeToFile(file));
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    LogHeader read;
    ASSERT_TRUE(read.receive(file));
    EXPECT_EQ(read.policyIds(), QList<unsigned>{2});
    EXPECT_EQ(read.bodySize(), 5u);
    EXPECT_FALSE(read.receive(file));
}
