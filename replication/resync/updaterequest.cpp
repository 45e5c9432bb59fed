#include "replication/resync/updaterequest.h"

#include "replication/resync/fileio.h"
#include "replication/resync/resyncchannel.h"
#include "replication/resync/resynctrace.h"

#include "baselibrary/buffer.h"
#include "baselibrary/pagedlist.h"

#include <QtEndian>

namespace {

// The fewest bytes of a packed stream entry and of a range.
constexpr unsigned ENTRY_SIZE = 4 + 4;
constexpr unsigned EXTENT_SIZE = 8 + 8;

void sendWord64(ResyncChannel& channel, quint64 value)
{
    char bytes[8];
    qToLittleEndian<quint64>(value, bytes);
    channel.send(bytes, sizeof bytes);
}

quint64 readWord64(ResyncChannel& channel)
{
    char bytes[8];
    channel.read(bytes, sizeof bytes);
    return qFromLittleEndian<quint64>(bytes);
}

} // namespace

UpdateRequest::UpdateRequest(Qt::CaseSensitivity caseSensitivity)
    : meCaseSensitivity(caseSensitivity), muiId(0), muiDataSize(0), muiAction(0), mbValid(true)
{
}

UpdateRequest::UpdateRequest(Quarn::UnpackBuffer& in, Qt::CaseSensitivity caseSensitivity)
    : meCaseSensitivity(caseSensitivity), muiId(0), muiDataSize(0), muiAction(0), mbValid(false)
{
    unsigned long long value = 0;
    unsigned count = 0;
    if (!in.take(value))
        return;
    muiId = value;
    if (!in.take(value))
        return;
    muiDataSize = value;
    if (!in.take(muiAction) || !in.take(count))
        return;
    if (!ResyncRecordReader::countFits(in, count, ENTRY_SIZE))
        return;
    for (unsigned i = 0; i < count; ++i) {
        Entry entry;
        unsigned extents = 0;
        if (!in.take(entry.msName) || !in.take(extents) || !ResyncRecordReader::countFits(in, extents, EXTENT_SIZE))
            return;
        for (unsigned j = 0; j < extents; ++j) {
            Extent extent;
            extent.muiOffset = in.takeUint64();
            extent.muiLength = in.takeUint64();
            entry.mtExtents.append(extent);
        }
        mtEntries.append(entry);
    }
    mbValid = true;
}

void UpdateRequest::setDataSize(DirEntry const& entry)
{
    muiId = entry.muiId;
    if (entry.muiDecision != eResyncSendAll && entry.muiDecision != eResyncSendAllAndChecksum) {
        muiDataSize = 0;
    } else if (entry.mtStreams.isEmpty()) {
        muiDataSize = entry.moLink.muiDataSize;
        RESYNC_TRACE(TraceVerbose, << "No streams set data size to" << muiDataSize);
    } else {
        muiDataSize = 0;
        for (StreamDetails const& stream : entry.mtStreams) {
            if (stream.mtSparse.isEmpty()) {
                muiDataSize += stream.moChecksum.moWhole.muiLength;
            } else {
                for (ChecksumList const& segment : stream.mtSparse)
                    muiDataSize += segment.moWhole.muiLength;
            }
        }
        RESYNC_TRACE(TraceVerbose, << static_cast<unsigned>(entry.mtStreams.size()) << "stream(s) set data size to"
                                   << muiDataSize);
    }
    muiAction = 0;
    mtEntries.clear();
}

UpdateRequest::Entry& UpdateRequest::entry(QString const& streamName)
{
    for (Entry& entry : mtEntries)
        if (entry.msName.compare(streamName, meCaseSensitivity) == 0)
            return entry;
    mtEntries.append(Entry{streamName, {}});
    return mtEntries.last();
}

void UpdateRequest::add(QString const& streamName, Extent const& extent)
{
    Entry& stream = entry(streamName);
    muiDataSize += extent.muiLength;
    if (!stream.mtExtents.isEmpty() &&
        stream.mtExtents.last().muiOffset + stream.mtExtents.last().muiLength == extent.muiOffset)
        stream.mtExtents.last().muiLength += extent.muiLength;
    else
        stream.mtExtents.append(extent);
}

void UpdateRequest::addStream(QString const& streamName)
{
    entry(streamName);
}

bool UpdateRequest::pack(Quarn::PackBuffer& out) const
{
    if (!out.append(static_cast<unsigned long long>(muiId)) ||
        !out.append(static_cast<unsigned long long>(muiDataSize)) || !out.append(muiAction) ||
        !out.append(static_cast<unsigned>(mtEntries.size())))
        return false;
    for (Entry const& entry : mtEntries) {
        if (!out.append(entry.msName) || !out.append(static_cast<unsigned>(entry.mtExtents.size())))
            return false;
        for (Extent const& extent : entry.mtExtents)
            if (!out.append(static_cast<unsigned long long>(extent.muiOffset)) ||
                !out.append(static_cast<unsigned long long>(extent.muiLength)))
                return false;
    }
    return true;
}

bool UpdateRequest::save(Quarn::PagedList& list)
{
    moBuffer.reset();
    return pack(moBuffer) && list.write(moBuffer.extent());
}

void UpdateRequest::print() const
{
    RESYNC_TRACE(TraceVerbose, << "UpdateRequest Start");
    RESYNC_TRACE(TraceVerbose, << "Id" << muiId);
    RESYNC_TRACE(TraceVerbose, << "DataSize" << muiDataSize);
    RESYNC_TRACE(TraceVerbose, << "Action" << resyncDecisionName(muiAction));
    RESYNC_TRACE(TraceVerbose, << "Entry Count" << static_cast<unsigned>(mtEntries.size()));
    for (Entry const& entry : mtEntries) {
        RESYNC_TRACE(TraceVerbose, << "Entry Start");
        RESYNC_TRACE(TraceVerbose, << "Name" << entry.msName);
        RESYNC_TRACE(TraceVerbose, << "ExtentCount" << static_cast<unsigned>(entry.mtExtents.size()));
        for (Extent const& extent : entry.mtExtents) {
            RESYNC_TRACE(TraceVerbose, << "Extent Start");
            RESYNC_TRACE(TraceVerbose, << "Offset" << extent.muiOffset);
            RESYNC_TRACE(TraceVerbose, << "Length" << extent.muiLength);
            RESYNC_TRACE(TraceVerbose, << "Extent End");
        }
        RESYNC_TRACE(TraceVerbose, << "Entry End");
    }
    RESYNC_TRACE(TraceVerbose, << "UpdateRequest End");
}

// ---------------------------------------------------------------- UpdateRequestList

void UpdateRequestList::send(ResyncChannel& channel, Quarn::PagedList& list, quint64 count,
                             Qt::CaseSensitivity caseSensitivity)
{
    RESYNC_TRACE(TraceVerbose, << "Need to send" << count << "request ids");
    sendWord64(channel, count);
    channel.flush();
    if (count != 0) {
        quint64 sent = 0;
        bool more = list.setPositionStart();
        Quarn::Extent element;
        while (more && sent < count && list.read(element)) {
            Quarn::UnpackBuffer body;
            if (element.size() >= 4)
                body.fromRawData(Quarn::Extent(element.data() + 4, element.size() - 4));
            UpdateRequest(body, caseSensitivity).print();
            channel.send(element.data(), element.size());
            ++sent;
        }
        // One more stored request than the count is a mismatch too.
        if (sent == count && list.read(element))
            ++sent;
        if (sent != count) {
            RESYNC_TRACE(TraceAlways, << "Update request mismatch expected" << count << "got" << sent);
            throw ResyncAbort(QStringLiteral("Failed to send update request list"));
        }
    }
    sendWord64(channel, count);
    channel.flush();
}

quint64 UpdateRequestList::receive(ResyncChannel& channel, Quarn::PagedList& list, unsigned lengthCap,
                                   std::function<void()> const& badCheck, Qt::CaseSensitivity caseSensitivity)
{
    RESYNC_TRACE(TraceVerbose, << "Sent count set to zero");
    quint64 const count = readWord64(channel);
    RESYNC_TRACE(TraceVerbose, << "Get the" << count << "Update request(s)");
    quint64 total = 0;
    Quarn::Buffer bytes;
    for (quint64 i = 0; i < count; ++i) {
        char lengthWord[4];
        channel.read(lengthWord, sizeof lengthWord);
        unsigned const length = qFromLittleEndian<quint32>(lengthWord);
        if (length > lengthCap) {
            RESYNC_TRACE(TraceAlways, << "### Update request of" << length << "bytes above the cap of" << lengthCap);
            throw ResyncAbort(QStringLiteral("Received invalid update request length"));
        }
        bytes.size(length);
        channel.read(bytes.data(), length);
        RESYNC_TRACE(TraceVerbose, << "Got" << length << "byte record");
        Quarn::UnpackBuffer body;
        body.fromRawData(Quarn::Extent(bytes.data(), length));
        UpdateRequest const request(body, caseSensitivity);
        if (!request.isValid()) {
            RESYNC_TRACE(TraceAlways, << "### Failed to decode update request" << i + 1);
            throw ResyncAbort(QStringLiteral("Failed to decode update request"));
        }
        request.print();
        total += request.dataSize();
        if (!list.write(bytes.data(), length)) {
            RESYNC_TRACE(TraceAlways, << "### Failed tp write update record");
            throw ResyncAbort(QStringLiteral("Failed to write update record"));
        }
    }
    RESYNC_TRACE(TraceVerbose, << "Got the" << count << "Update request(s)");
    quint64 const check = readWord64(channel);
    if (check != count) {
        if (badCheck)
            badCheck();
        RESYNC_TRACE(TraceAlways, << "### Check value" << check << "not equal to" << count);
        throw ResyncAbort(QStringLiteral("Invalid check value"));
    }
    RESYNC_TRACE(TraceVerbose, << "Read" << count << "entries");
    list.setPositionStart();
    RESYNC_TRACE(TraceVerbose, << "Got the" << count << "Check");
    return total;
}
