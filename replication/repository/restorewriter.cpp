/*
 * Packs restored objects into records and writes them to a data channel. Each record begins with
 * the same head, which carries the sequence number current at that moment; small records are
 * packed and sent whole, while stream data is read from the node straight into the channel's free
 * buffer space. The setup step must run before stream data is sent, because the buffer layout is
 * computed from the sizes it stores. Any channel call that does not succeed ends in an exception,
 * so callers need no result check for the channel.
 */
#include "replication/repository/restorewriter.h"

#include "replication/repository/manager.h"
#include "replication/repository/repositorytrace.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"

#include <cstring>

using Quarn::Datachannel;
using Quarn::Extent;
using Quarn::PackBuffer;

namespace {

QString const DATA = QStringLiteral("Data");
QString const SECURITY = QStringLiteral("Security");

} // namespace

RestoreWriter::RestoreWriter(Datachannel& channel) : moChannel(channel) {}

// Packs a sample data header just to measure it. sendStreamData relies on that size, so a field
// added to the header there must be added here with the same type.
void RestoreWriter::setUp()
{
    muiBufferSize = moChannel.bufferSize();
    PackBuffer header;
    head(header, eRecordData);
    header.append(static_cast<unsigned long long>(0));
    header.append(0u);
    header.append(0u);
    muiHeaderSize = header.size();
}

std::uint32_t RestoreWriter::streamId(QString const& name)
{
    static struct {
        char const* name;
        std::uint32_t id;
    } const IDS[] = {{"Data", 1}, {"Ea", 2}, {"Security", 3}, {"Link", 5}, {"Property", 6}, {"Object", 7},
                     {"Reparse", 8}};
    // The comparison is case-sensitive, and a name outside the table, such as "data", gets 4, the
    // number the table leaves out.
    for (auto const& entry : IDS) {
        if (name == QLatin1String(entry.name))
            return entry.id;
    }
    return 4;
}

std::uint32_t RestoreWriter::streamAttributes(QString const& name) { return name == SECURITY ? 2 : 0; }

void RestoreWriter::head(PackBuffer& record, RecordE type) const
{
    record.append(static_cast<unsigned>(type));
    record.append(static_cast<unsigned long long>(mulSequence));
    record.append(static_cast<unsigned>(muiJobId));
    record.append(static_cast<unsigned>(muiRestoreId));
}

void RestoreWriter::sendError(std::uint32_t code, QString const& text, QString const& identifier)
{
    PackBuffer record;
    head(record, eRecordError);
    record.append(static_cast<unsigned>(code));
    record.append(text);
    record.append(identifier);
    send(record);
    // Errors and the final record are flushed at once; the other records leave that to the
    // channel.
    flush();
}

void RestoreWriter::sendStreamHeader(QString const& name, std::uint64_t size)
{
    REPOSITORY_TRACE(TraceVerbose, << "sendHeaderToCaller");
    PackBuffer record;
    head(record, eRecordStreamHeader);
    record.append(name);
    record.append(static_cast<unsigned>(streamId(name)));
    record.append(static_cast<unsigned>(streamAttributes(name)));
    record.append(static_cast<unsigned long long>(size));
    record.append(static_cast<unsigned long long>(0));
    send(record);
}

void RestoreWriter::sendMetadata(RepMetadata const& metadata, bool multiLink, bool withPath, QString const& path,
                                 QString const& identifier)
{
    REPOSITORY_TRACE(TraceVerbose, << "sendMetadataToCaller" << multiLink);
    PackBuffer record;
    // The type says whether a path is packed, so it and the append below must follow the same
    // flag; sendLink does likewise.
    head(record, withPath ? eRecordMetadataPath : eRecordMetadata);
    metadata.serialize(record);
    record.append(multiLink);
    if (withPath)
        record.append(path);
    record.append(identifier);
    send(record);
}

void RestoreWriter::sendLink(std::uint64_t firstSequence, bool withPath, QString const& path)
{
    REPOSITORY_TRACE(TraceVerbose, << "sendLinkToCaller");
    PackBuffer record;
    head(record, withPath ? eRecordLinkPath : eRecordLink);
    record.append(static_cast<unsigned long long>(firstSequence));
    if (withPath)
        record.append(path);
    send(record);
}

void RestoreWriter::sendFinished(std::uint32_t status, std::uint32_t errorCount)
{
    REPOSITORY_TRACE(TraceNormal, << "IN:" << "RestoreAgent::sendRestoreFinished");
    PackBuffer record;
    head(record, eRecordFinished);
    record.append(static_cast<unsigned>(status));
    record.append(static_cast<unsigned>(errorCount));
    send(record);
    flush();
}

// Sends size bytes as data records, each a header with offset and length followed by that much
// data. The caller sends the stream header with the same size first. All size bytes go out even
// when the stream does not open or reads short; the result is then false.
bool RestoreWriter::sendStreamData(RestoreSource::Node& node, QString const& name, std::uint64_t size)
{
    REPOSITORY_TRACE(TraceDebug, << "IN:" << "RestoreAgent::sendDataToCaller" << size);
    if (size == 0)
        return true;
    bool const opened = node.openStream(name);
    bool complete = opened;
    std::uint64_t remaining = size;
    std::uint64_t offset = 0;
    unsigned const h = muiHeaderSize;
    unsigned const s = muiBufferSize;
    while (remaining != 0) {
        Extent free;
        available(free);
        unsigned const a = free.available();
        REPOSITORY_TRACE(TraceDebug, << a << "byte(s) available");
        PackBuffer header;
        head(header, eRecordData);
        header.append(static_cast<unsigned long long>(offset));
        unsigned length = 0;
        char* target = nullptr;
        unsigned use = 0;
        // The header spans two buffers: a bytes of it fill this one and h - a begin the next,
        // leaving s - (h - a) for data. With s = 1000, h = 40 and a = 10 that is 970.
        if (h > a) {
            length = s - h + a;
            REPOSITORY_TRACE(TraceDebug, << "Not enough room, use the next buffer" << length);
            if (remaining < length)
                length = static_cast<unsigned>(remaining);
            header.append(length);
            header.append(0u);
            Extent const bytes = header.extent();
            Datachannel::Result const result = moChannel.sendPolled(bytes);
            if (result != Datachannel::eOk)
                fail("Failed to send data to client", "Failed to send data", "failed to get send data", result);
            // Sending the header used up the old space, so the free area is fetched again before
            // data is placed.
            available(free);
            target = free.at();
            use = length;
        } else if (h < a) {
            // Header and data share this buffer: a = 300 and h = 40 leave 260 bytes for data. The
            // header is copied in directly, so use counts it; in the other two cases sendPolled
            // has already taken it.
            length = a - h;
            if (remaining < length)
                length = static_cast<unsigned>(remaining);
            REPOSITORY_TRACE(TraceDebug, << "Room for header, use" << length);
            header.append(length);
            header.append(0u);
            Extent const bytes = header.extent();
            std::memcpy(free.at(), bytes.data(), h);
            target = free.at() + h;
            use = h + length;
        } else {
            // The header fills this buffer exactly, so the data may take the whole of the next
            // one.
            length = s;
            if (remaining < length)
                length = static_cast<unsigned>(remaining);
            REPOSITORY_TRACE(TraceDebug, << "Just room for header, use the next buffer for data" << length);
            header.append(length);
            header.append(0u);
            Extent const bytes = header.extent();
            Datachannel::Result const result = moChannel.sendPolled(bytes);
            if (result != Datachannel::eOk)
                fail("Failed to send data to client", "Failed to send data", "failed to get send data", result);
            available(free);
            target = free.at();
            use = length;
        }
        // Must come before the read, which writes directly into this area and would run past its
        // end if the channel offered less than planned.
        if (free.available() < use) {
            REPOSITORY_TRACE(TraceAlways, << "Failed check" << "oExtent.available() == uiSize");
            fail("Failed to get available data", "Failed to get available data", "failed to get available data",
                 Datachannel::eNoBuffer);
        }
        unsigned got = opened ? node.read(offset, target, length) : 0;
        // Without this cap, a count above length would make length - got wrap around in unsigned
        // arithmetic.
        if (got > length)
            got = length;
        if (got < length) {
            // The framing stays whole: the missing bytes go out as zeros.
            std::memset(target + got, 0, length - got);
            complete = false;
        }
        // Hands the filled bytes to the channel; until then they are merely written into its free
        // area.
        used(use);
        offset += length;
        remaining -= length;
    }
    if (opened)
        node.closeStream();
    REPOSITORY_TRACE(TraceDebug, << "OUT:" << "RestoreAgent::sendDataToCaller" << size);
    return complete;
}

void RestoreWriter::send(PackBuffer& record)
{
    Extent const bytes = record.extent();
    Datachannel::Result const result = moChannel.sendPolled(bytes);
    if (result != Datachannel::eOk)
        fail("Failed to send data to client", "Failed to send data", "failed to get send data", result);
}

// Fetches the channel's writable area. The extent describes it only until more is sent or marked
// used, so it is fetched anew for each record.
void RestoreWriter::available(Extent& extent)
{
    Datachannel::Result const result = moChannel.availablePolled(extent);
    if (result != Datachannel::eOk)
        fail("Failed to get available data", "Failed to get available data", "failed to get available data", result);
}

void RestoreWriter::used(unsigned count)
{
    REPOSITORY_TRACE(TraceDebug, << "IN:usedData" << count);
    Datachannel::Result const result = moChannel.usedPolled(count);
    if (result != Datachannel::eOk)
        fail("Failed to send data to client", "Failed to mark data used", "Failed to mark data used", result);
}

void RestoreWriter::flush()
{
    REPOSITORY_TRACE(TraceDebug, << "IN:flushData");
    Datachannel::Result const result = moChannel.flushPolled();
    if (result != Datachannel::eOk)
        fail("Failed to send data to client", "Failed to send data", "Failed to send data", result);
}

// Never returns, and the callers depend on that: they carry on after the call as if the channel
// had succeeded. Once mbAborted is set the trace and the log message are left out, but the
// exception is still thrown.
void RestoreWriter::fail(char const* log, char const* trace, char const* text, Datachannel::Result result) const
{
    if (!mbAborted) {
        REPOSITORY_TRACE(TraceAlways, << trace << static_cast<int>(result));
        if (Quarn::Log* const logging = Quarn::Context::logging()) {
            logging->initialiseMessage(Manager::NAME, eLogLevelFailure, Quarn::Log::Attributes()) << log;
            logging->sendMessage();
        }
    }
    throw ChannelError(text);
}
