#ifndef REPLICATION_REPOSITORY_TESTS_RESTORETEST_H
#define REPLICATION_REPOSITORY_TESTS_RESTORETEST_H

// What the restore tests share: the receiver's reading of the restore
// records, and synthetic stores and nodes for the restore source's hook.

#include "replication/repository/restoresource.h"
#include "replication/repository/restorewriter.h"

#include "replication/common/repmetadata.h"

#include "baselibrary/packbuffer.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QtEndian>

#include <boost/make_shared.hpp>

#include <cstring>
#include <functional>
#include <mutex>

namespace RestoreTest {

// One record as the receiver reads it.
struct RecordS {
    std::uint32_t muiType = 0;
    std::uint64_t mulSequence = 0;
    std::uint32_t muiJobId = 0;
    std::uint32_t muiRestoreId = 0;
    // Error: code, path text, identifier. Header: name, id, attributes,
    // size. Data: offset, length, bytes. Metadata: multi-link, path,
    // identifier. Finished: status, error count. Link: first sequence, path.
    std::uint32_t muiCode = 0;
    QString msText;
    QString msIdentifier;
    QString msName;
    std::uint32_t muiStreamId = 0;
    std::uint32_t muiAttributes = 0;
    std::uint64_t mulSize = 0;
    std::uint64_t mulOffset = 0;
    QByteArray mqData;
    bool mbMultiLink = false;
    RepMetadata moMetadata;
    std::uint32_t muiStatus = 0;
    std::uint32_t muiErrorCount = 0;
    std::uint64_t mulFirst = 0;
    // Where a data record's bytes start in the bytes read.
    int miDataPosition = -1;
};

// Reads records from the start of bytes; false when a record is cut or
// malformed (consumed tells how far whole records went).
inline bool parseRecords(QByteArray const& bytes, QList<RecordS>& records, int* consumed = nullptr)
{
    int position = 0;
    while (position < bytes.size()) {
        if (bytes.size() - position < 4)
            break;
        std::uint32_t const length = qFromLittleEndian<quint32>(bytes.constData() + position);
        if (length > static_cast<std::uint32_t>(bytes.size() - position - 4))
            break;
        QByteArray const body = bytes.mid(position + 4, static_cast<qsizetype>(length));
        Quarn::UnpackBuffer in;
        in.fromRawData(body);
        bool ok = true;
        RecordS record;
        record.muiType = in.takeUint32(&ok);
        record.mulSequence = in.takeUint64(&ok);
        record.muiJobId = in.takeUint32(&ok);
        record.muiRestoreId = in.takeUint32(&ok);
        int next = position + 4 + static_cast<int>(length);
        switch (record.muiType) {
        case RestoreWriter::eRecordError:
            record.muiCode = in.takeUint32(&ok);
            record.msText = in.takeQString(&ok);
            record.msIdentifier = in.takeQString(&ok);
            break;
        case RestoreWriter::eRecordStreamHeader:
            record.msName = in.takeQString(&ok);
            record.muiStreamId = in.takeUint32(&ok);
            record.muiAttributes = in.takeUint32(&ok);
            record.mulSize = in.takeUint64(&ok);
            ok = ok && in.takeUint64() == 0;
            break;
        case RestoreWriter::eRecordData: {
            record.mulOffset = in.takeUint64(&ok);
            std::uint32_t const chunk = in.takeUint32(&ok);
            ok = ok && in.takeUint32() == 0 && length == 36;
            if (!ok || chunk > static_cast<std::uint32_t>(bytes.size() - next))
                return false;
            record.mqData = bytes.mid(next, static_cast<qsizetype>(chunk));
            record.miDataPosition = next;
            next += static_cast<int>(chunk);
            break;
        }
        case RestoreWriter::eRecordMetadata:
        case RestoreWriter::eRecordMetadataPath:
            ok = ok && record.moMetadata.deserialize(in);
            record.mbMultiLink = in.takeBool(&ok);
            if (record.muiType == RestoreWriter::eRecordMetadataPath)
                record.msText = in.takeQString(&ok);
            record.msIdentifier = in.takeQString(&ok);
            break;
        case RestoreWriter::eRecordFinished:
            record.muiStatus = in.takeUint32(&ok);
            record.muiErrorCount = in.takeUint32(&ok);
            break;
        case RestoreWriter::eRecordLink:
        case RestoreWriter::eRecordLinkPath:
            record.mulFirst = in.takeUint64(&ok);
            if (record.muiType == RestoreWriter::eRecordLinkPath)
                record.msText = in.takeQString(&ok);
            break;
        default:
            ok = false;
        }
        if (!ok)
            return false;
        records.append(record);
        position = next;
        if (consumed != nullptr)
            *consumed = position;
    }
    return true;
}

// A stream of a synthetic node: its bytes, and how many a read may give at
// most from where (a short read), or that it does not open.
struct StreamDataS {
    QByteArray mqBytes;
    std::int64_t mlReadableUpTo = -1;
    bool mbOpens = true;
    std::uint64_t mulListedSize = 0;
    bool mbSizeSet = false;
    // A stream of this many generated bytes (byte i is i % 251) instead.
    std::uint64_t mulGenerated = 0;
    // Called with the offset before each read, on the reading thread.
    std::function<void(std::uint64_t)> mfBeforeRead;
};

inline char generatedByte(std::uint64_t offset) { return static_cast<char>(offset % 251); }

// A stored object made up by a test.
class SyntheticNode : public RestoreSource::Node {
public:
    std::uint64_t mulNode = 0;
    std::uint32_t muiType = 1;
    std::uint32_t muiLinks = 1;
    bool mbPlaceHolder = false;
    QList<QPair<QString, StreamDataS>> mtStreams;

    void addStream(QString const& name, QByteArray const& bytes)
    {
        StreamDataS data;
        data.mqBytes = bytes;
        mtStreams.append(qMakePair(name, data));
    }

    std::uint64_t nodeNumber() const override { return mulNode; }
    std::uint32_t type() const override { return muiType; }
    std::uint32_t linkCount() override { return muiLinks; }
    bool placeHolder() const override { return mbPlaceHolder; }
    QList<RestoreSource::StreamS> streamList() override
    {
        QList<RestoreSource::StreamS> list;
        for (auto const& stream : mtStreams)
            list.append(RestoreSource::StreamS{stream.first,
                                               stream.second.mulGenerated != 0 ? stream.second.mulGenerated
                                               : stream.second.mbSizeSet
                                                   ? stream.second.mulListedSize
                                                   : static_cast<std::uint64_t>(stream.second.mqBytes.size())});
        return list;
    }
    std::uint64_t streamSize(QString const& name) override
    {
        for (RestoreSource::StreamS const& stream : streamList()) {
            if (stream.msName == name)
                return stream.mulSize;
        }
        return 0;
    }
    bool metadata(RepMetadata& metadata) override
    {
        metadata.setType(RepMetadata::eBackup);
        metadata.setObjectType(muiType);
        metadata.setOwner(QStringLiteral("owner"));
        return true;
    }
    bool openStream(QString const& name) override
    {
        mpoOpen = nullptr;
        for (auto& stream : mtStreams) {
            if (stream.first == name) {
                if (!stream.second.mbOpens)
                    return false;
                mpoOpen = &stream.second;
                return true;
            }
        }
        return false;
    }
    unsigned read(std::uint64_t offset, void* buffer, unsigned length) override
    {
        if (mpoOpen == nullptr)
            return 0;
        if (mpoOpen->mfBeforeRead)
            mpoOpen->mfBeforeRead(offset);
        if (mpoOpen->mulGenerated != 0) {
            std::uint64_t const end = std::min<std::uint64_t>(mpoOpen->mulGenerated, offset + length);
            char* out = static_cast<char*>(buffer);
            for (std::uint64_t at = offset; at < end; ++at)
                *out++ = generatedByte(at);
            return end > offset ? static_cast<unsigned>(end - offset) : 0;
        }
        std::int64_t end = mpoOpen->mqBytes.size();
        if (mpoOpen->mlReadableUpTo >= 0 && mpoOpen->mlReadableUpTo < end)
            end = mpoOpen->mlReadableUpTo;
        if (static_cast<std::int64_t>(offset) >= end)
            return 0;
        unsigned const n = static_cast<unsigned>(std::min<std::int64_t>(length, end - static_cast<std::int64_t>(offset)));
        std::memcpy(buffer, mpoOpen->mqBytes.constData() + offset, n);
        return n;
    }
    void closeStream() override { mpoOpen = nullptr; }

private:
    StreamDataS* mpoOpen = nullptr;
};

} // namespace RestoreTest

#endif
