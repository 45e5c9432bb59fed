// The eight restore data records decoded from the bytes the repository's
// RestoreWriter writes (its own packing, field by field), and the records
// that must end a batch.

#include "restoreclient/restoreacceptor/restorerecord.h"

#include "replication/repository/restorewriter.h"

#include "baselibrary/packbuffer.h"

#include <QByteArray>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

// One record as written: the head of every type, then the fields.
Quarn::PackBuffer head(std::uint32_t type)
{
    Quarn::PackBuffer record;
    record.append(type);
    record.append(0x1122334455667788ull);
    record.append(7u);
    record.append(9u);
    return record;
}

bool decode(Quarn::PackBuffer& record, RestoreRecord& out, QString& error)
{
    Quarn::Extent const values = record.extentWithoutSize();
    QByteArray const bytes(values.data(), static_cast<qsizetype>(values.size()));
    Quarn::UnpackBuffer in;
    in.fromRawData(bytes);
    return out.decode(in, error);
}

} // namespace

TEST(RestoreRecordTest, EveryTypeDecodesFieldForField)
{
    QString error;
    {
        Quarn::PackBuffer record = head(RestoreWriter::eRecordError);
        record.append(5u);
        record.append(QStringLiteral("Access denied: /data/x"));
        record.append(QStringLiteral("id"));
        RestoreRecord out;
        ASSERT_TRUE(decode(record, out, error)) << error.toStdString();
        EXPECT_EQ(out.mulObjectId, 0x1122334455667788ull);
        EXPECT_EQ(out.muiJobId, 7u);
        EXPECT_EQ(out.muiRestoreId, 9u);
        EXPECT_EQ(out.muiCode, 5u);
        EXPECT_EQ(out.msText, QStringLiteral("Access denied: /data/x"));
    }
    {
        Quarn::PackBuffer record = head(RestoreWriter::eRecordStreamHeader);
        record.append(QStringLiteral("Security"));
        record.append(RestoreWriter::streamId(QStringLiteral("Security")));
        record.append(RestoreWriter::streamAttributes(QStringLiteral("Security")));
        record.append(1234ull);
        record.append(0ull);
        RestoreRecord out;
        ASSERT_TRUE(decode(record, out, error));
        EXPECT_EQ(out.msStreamName, QStringLiteral("Security"));
        EXPECT_EQ(out.muiStreamId, 3u);
        EXPECT_EQ(out.muiStreamAttributes, 2u);
        EXPECT_EQ(out.mulStreamSize, 1234u);
    }
    {
        Quarn::PackBuffer record = head(RestoreWriter::eRecordData);
        record.append(4096ull);
        record.append(100u);
        record.append(0u);
        // The whole form: the length word (36, the fields alone), then them.
        Quarn::Extent const whole = record.extent();
        ASSERT_EQ(whole.size(), 40u);
        EXPECT_EQ(qFromLittleEndian<quint32>(whole.data()), 36u);
        RestoreRecord out;
        ASSERT_TRUE(decode(record, out, error));
        EXPECT_EQ(out.mulOffset, 4096u);
        EXPECT_EQ(out.muiSize, 100u);
    }
    for (std::uint32_t type : {4u, 5u}) {
        RepMetadata metadata;
        metadata.setType(RepMetadata::eBackup);
        metadata.setObjectType(2);
        metadata.setAttributes(0x10);
        metadata.setModTime(1700000000);
        RepMetadata::Stream data;
        data.msName = QStringLiteral("Data");
        data.mulSize = 77;
        metadata.setStreams({data});
        Quarn::PackBuffer record = head(type);
        metadata.serialize(record);
        record.append(true);
        if (type == 5)
            record.append(QStringLiteral("data/dir"));
        record.append(QStringLiteral("ident"));
        RestoreRecord out;
        ASSERT_TRUE(decode(record, out, error)) << error.toStdString();
        EXPECT_EQ(out.moMetadata.objectType(), 2u);
        EXPECT_EQ(out.moMetadata.modTime(), 1700000000u);
        EXPECT_EQ(out.moMetadata.dataSize(), 77u);
        EXPECT_TRUE(out.mbLinked);
        EXPECT_EQ(out.msPath, type == 5 ? QStringLiteral("data/dir") : QString());
        EXPECT_EQ(out.msIdentifier, QStringLiteral("ident"));
    }
    {
        Quarn::PackBuffer record = head(RestoreWriter::eRecordFinished);
        record.append(1u);
        record.append(2u);
        RestoreRecord out;
        ASSERT_TRUE(decode(record, out, error));
        EXPECT_EQ(out.muiStatus, 1u);
        EXPECT_EQ(out.muiCount, 2u);
    }
    for (std::uint32_t type : {7u, 8u}) {
        Quarn::PackBuffer record = head(type);
        record.append(55ull);
        if (type == 8)
            record.append(QStringLiteral("data/link"));
        RestoreRecord out;
        ASSERT_TRUE(decode(record, out, error));
        EXPECT_EQ(out.mulLinkedId, 55u);
        EXPECT_EQ(out.msPath, type == 8 ? QStringLiteral("data/link") : QString());
    }
}

TEST(RestoreRecordTest, MalformedRecordsAreRefused)
{
    QString error;
    for (std::uint32_t type : {0u, 9u}) {
        Quarn::PackBuffer record = head(type);
        RestoreRecord out;
        EXPECT_FALSE(decode(record, out, error)) << type;
    }
    {
        // Bytes left over after every field decoded.
        Quarn::PackBuffer record = head(RestoreWriter::eRecordFinished);
        record.append(1u);
        record.append(2u);
        record.append(true);
        RestoreRecord out;
        EXPECT_FALSE(decode(record, out, error));
        EXPECT_TRUE(error.contains(QStringLiteral("left over")));
    }
    {
        // A string longer than the record.
        Quarn::PackBuffer record = head(RestoreWriter::eRecordLinkPath);
        record.append(1ull);
        record.append(1000u);
        RestoreRecord out;
        EXPECT_FALSE(decode(record, out, error));
    }
    {
        Quarn::PackBuffer record = head(RestoreWriter::eRecordData);
        record.append(0ull);
        record.append(4096u);
        record.append(1u);
        RestoreRecord out;
        EXPECT_FALSE(decode(record, out, error));
    }
    {
        Quarn::PackBuffer record = head(RestoreWriter::eRecordData);
        record.append((1ull << 63) - 10);
        record.append(11u);
        record.append(0u);
        RestoreRecord out;
        EXPECT_FALSE(decode(record, out, error));
    }
}
