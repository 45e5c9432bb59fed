#include "replication/common/logheader.h"

#include "baselibrary/datachannel.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/rawfile.h"
#include "baselibrary/trace.h"

#include <QIODevice>

#include <cstring>

#define LOGHEADER_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

LogHeader::LogHeader()
    : muiType(eLogTypeEntry), mulSequence(0), muiRemainderLength(0), muiBodySize(0), muiTotalSize(0)
{
}

bool LogHeader::encode(Quarn::Extent& extent)
{
    moPack.reset();
    bool packed = moPack.append(LOG_HEADER_START_MAGIC) && moPack.append(muiType);
    switch (muiType) {
    case eLogTypeEntry:
        packed = packed && moPack.append(static_cast<unsigned>(mtPolicyIds.size()));
        for (unsigned id : std::as_const(mtPolicyIds))
            packed = packed && moPack.append(id);
        packed = packed && moPack.append(static_cast<unsigned long long>(mulSequence)) &&
                 moPack.append(moSourceMachine.string()) && moPack.append(muiBodySize);
        break;
    case eLogTypeContinuation:
        packed = packed && moPack.append(msNextFile);
        break;
    default:
        LOGHEADER_TRACE(TraceAlways, << "Unknown type" << muiType);
        return false;
    }
    packed = packed && moPack.append(LOG_HEADER_END_MAGIC);
    extent = moPack.extent();
    // Nothing is written that a reader would refuse.
    if (!packed || extent.size() - prefixLength() > REMAINDER_MAX || muiBodySize > Quarn::IpcPacket::sizeCap()) {
        LOGHEADER_TRACE(TraceAlways, << "Header of" << extent.size() << "bytes for a body of" << muiBodySize
                                     << "bytes is over the limits");
        return false;
    }
    return true;
}

bool LogHeader::send(Quarn::Datachannel& channel)
{
    Quarn::Extent extent;
    if (!encode(extent))
        return false;
    Quarn::Datachannel::Result const result = channel.sendPolled(extent);
    if (result != Quarn::Datachannel::eOk) {
        LOGHEADER_TRACE(TraceAlways, << "Failed to send header" << result);
        return false;
    }
    muiTotalSize = muiBodySize + extent.size();
    return true;
}

bool LogHeader::writeToFile(QIODevice& file)
{
    Quarn::Extent extent;
    if (!encode(extent))
        return false;
    if (file.write(extent.data(), extent.size()) != static_cast<qint64>(extent.size())) {
        LOGHEADER_TRACE(TraceAlways, << "Failed to write header to file");
        return false;
    }
    muiTotalSize = muiBodySize + extent.size();
    return true;
}

bool LogHeader::writeToFile(Quarn::RawFile& file)
{
    Quarn::Extent extent;
    if (!encode(extent))
        return false;
    if (!file.write(extent)) {
        LOGHEADER_TRACE(TraceAlways, << "Failed to write header to file");
        return false;
    }
    muiTotalSize = muiBodySize + extent.size();
    return true;
}

bool LogHeader::toBuffer(Quarn::Buffer& buffer)
{
    Quarn::Extent extent;
    if (!encode(extent))
        return false;
    buffer.size(extent.size() + muiBodySize);
    buffer.offset(0);
    buffer.put(extent.data(), extent.size());
    muiTotalSize = muiBodySize + extent.size();
    return true;
}

bool LogHeader::receive(Quarn::Datachannel& channel) { return receive(logIoRead(channel)); }

bool LogHeader::receive(QIODevice& file) { return receive(logIoRead(file)); }

bool LogHeader::receive(Quarn::RawFile& file) { return receive(logIoRead(file)); }

bool LogHeader::receive(LogIoRead const& reader)
{
    moReceive.size(prefixLength());
    if (reader.read(reader.context, moReceive.data(), prefixLength()) != static_cast<int>(prefixLength())) {
        LOGHEADER_TRACE(TraceAlways, << "Failed to read log header size");
        return false;
    }
    if (!decodePrefix())
        return false;
    moReceive.size(muiRemainderLength);
    if (reader.read(reader.context, moReceive.data(), muiRemainderLength) != static_cast<int>(muiRemainderLength)) {
        LOGHEADER_TRACE(TraceAlways, << "Failed to receive log header");
        return false;
    }
    return decodeRemainder();
}

bool LogHeader::receivePrefix(Quarn::Extent const& prefix)
{
    moReceive.size(prefix.size());
    if (prefix.size() != 0)
        std::memcpy(moReceive.data(), prefix.data(), prefix.size());
    return decodePrefix();
}

bool LogHeader::receiveRemainder(Quarn::Extent const& remainder)
{
    moReceive.size(remainder.size());
    if (remainder.size() != 0)
        std::memcpy(moReceive.data(), remainder.data(), remainder.size());
    return decodeRemainder();
}

bool LogHeader::decodePrefix()
{
    moUnpack.fromRawData(Quarn::Extent(moReceive.data(), moReceive.size()));
    if (moUnpack.available() != prefixLength()) {
        LOGHEADER_TRACE(TraceAlways, << "Invalid setup data size");
        return false;
    }
    unsigned const size = moUnpack.takeUint32();
    unsigned const magic = moUnpack.takeUint32();
    if (size < 12 || size - 4 > REMAINDER_MAX) {
        LOGHEADER_TRACE(TraceAlways, << "Invalid buffer size" << size);
        return false;
    }
    if (magic != LOG_HEADER_START_MAGIC) {
        LOGHEADER_TRACE(TraceAlways, << "Invalid header start magic" << Quarn::hex << magic);
        return false;
    }
    muiRemainderLength = size - 4;
    return true;
}

bool LogHeader::decodeRemainder()
{
    moUnpack.fromRawData(Quarn::Extent(moReceive.data(), moReceive.size()));
    unsigned const received = moUnpack.available();
    LOGHEADER_TRACE(TraceDebug, << "Read a" << received << "byte header");
    if (received != muiRemainderLength) {
        LOGHEADER_TRACE(TraceAlways, << "Invalid header expected" << muiRemainderLength << "bytes, got" << received);
        return false;
    }
    bool ok = false;
    muiType = moUnpack.takeUint32(&ok);
    if (ok && muiType == eLogTypeEntry) {
        mtPolicyIds.clear();
        unsigned const count = moUnpack.takeUint32(&ok);
        // Every id takes 4 bytes: a count the bytes cannot hold is refused
        // before any id is read.
        ok = ok && count <= moUnpack.available() / 4;
        for (unsigned i = 0; ok && i < count; ++i) {
            bool taken = false;
            unsigned const id = moUnpack.takeUint32(&taken);
            if (!taken)
                break;
            mtPolicyIds.append(id);
        }
        bool sequenceOk = false;
        bool sourceOk = false;
        bool sizeOk = false;
        bool magicOk = false;
        quint64 const sequence = ok ? moUnpack.takeUint64(&sequenceOk) : 0;
        QString const source = ok ? moUnpack.takeQString(&sourceOk) : QString();
        unsigned const bodySize = ok ? moUnpack.takeUint32(&sizeOk) : 0;
        unsigned const magic = ok ? moUnpack.takeUint32(&magicOk) : 0;
        ok = ok && sequenceOk && sourceOk && sizeOk && magicOk && magic == LOG_HEADER_END_MAGIC &&
             bodySize <= Quarn::IpcPacket::sizeCap();
        if (ok) {
            mulSequence = sequence;
            muiBodySize = bodySize;
            LOGHEADER_TRACE(TraceDebug, << bodySize << "byte log");
            moSourceMachine = Quarn::HashedString(QString(source.constData(), source.size()));
            muiTotalSize = muiBodySize + muiRemainderLength + prefixLength();
        }
    } else if (ok && muiType == eLogTypeContinuation) {
        bool pathOk = false;
        bool magicOk = false;
        QString const path = moUnpack.takeQString(&pathOk);
        unsigned const magic = moUnpack.takeUint32(&magicOk);
        ok = pathOk && magicOk && magic == LOG_HEADER_END_MAGIC;
        if (ok) {
            msNextFile = QString(path.constData(), path.size());
            muiTotalSize = muiRemainderLength + prefixLength();
        }
    } else if (ok) {
        LOGHEADER_TRACE(TraceAlways, << "Unknown type" << muiType);
        ok = false;
    }
    if (!ok)
        LOGHEADER_TRACE(TraceAlways, << "Failed to decode" << received << "byte header");
    return ok;
}
