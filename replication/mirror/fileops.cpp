/*
 * Carries out log records on one mirrored file by packing each into a message that ends in the
 * file's handle and sending it over the mirror port. doOperation sends a record whole, or through
 * sendPieces when its write data are too long; both ways end in exchange, which judges the reply
 * and keeps the handle and last status. serialize writes the handle, create words, names and
 * flags, and the restoring constructor reads them back in the same order and can open the file
 * again through reopen. The handle links the steps: a successful exchange sets it and the next
 * message carries it.
 */
#include "replication/mirror/fileops.h"

#include "replication/mirror/mirrorport.h"
#include "replication/mirror/mirrortrace.h"

#include "replication/common/logentry.h"

#include "platform/filenames.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// A write's data go to the port in pieces of at most 64 KiB: the kernel
// copies a local datagram into one buffer, and one much longer needs a
// block of memory of its size in one piece, which a machine whose memory is
// fragmented does not have (the send fails with ENOBUFS; seen from 256 KiB
// on). A piece the connection's limit makes smaller is a multiple of a
// page. The fixed part of a WRITE message is its record and the handle.
constexpr std::size_t WRITE_PIECE = 64 * 1024;
constexpr std::size_t PIECE_ALIGNMENT = 4096;
// The sum is 256, the bytes a message needs besides its data; doOperation takes them off the
// connection's limit before it rounds to pages.
constexpr std::size_t MESSAGE_AROUND_DATA = 240 + 8 + 8;

// Numbers go out in little-endian order on every machine, as Reader::u32 expects: 1 becomes the
// bytes 01 00 00 00.
void put32(QByteArray& buffer, std::uint32_t value)
{
    char bytes[4];
    qToLittleEndian<quint32>(value, bytes);
    buffer.append(bytes, 4);
}

// The length counts bytes, not characters, so "ab" is the number 4 followed by four bytes.
// Reader::text and Mirror::loadState both refuse an odd length.
void putText(QByteArray& buffer, QString const& text)
{
    put32(buffer, static_cast<std::uint32_t>(text.size() * 2));
    for (QChar const c : text) {
        char bytes[2];
        qToLittleEndian<quint16>(c.unicode(), bytes);
        buffer.append(bytes, 2);
    }
}

// A cursor over serialised bytes that refuses to read past them.
struct Reader {
    // Held by reference, so the bytes must outlive the reader.
    QByteArray const& mqBytes;
    qsizetype miAt = 0;

    bool u32(std::uint32_t& value)
    {
        // Looks at what is left before it reads, so on a short rest value and miAt stay as they
        // were.
        if (mqBytes.size() - miAt < 4)
            return false;
        value = qFromLittleEndian<quint32>(mqBytes.constData() + miAt);
        miAt += 4;
        return true;
    }
    bool u8(std::uint8_t& value)
    {
        if (mqBytes.size() - miAt < 1)
            return false;
        value = static_cast<std::uint8_t>(mqBytes.at(miAt));
        miAt += 1;
        return true;
    }
    // A byte length, even and within what is left, then the characters.
    bool text(QString& value)
    {
        // The length is compared in 64 bits with the bytes left, so a huge one from a damaged
        // record is refused before reserve asks for memory. On refusal miAt may already stand past
        // the length; the caller stops at the first false, so nothing reads on from there.
        std::uint32_t length = 0;
        if (!u32(length) || (length & 1) != 0 || static_cast<std::uint64_t>(length) >
                                                      static_cast<std::uint64_t>(mqBytes.size() - miAt))
            return false;
        value.clear();
        value.reserve(static_cast<qsizetype>(length / 2));
        for (std::uint32_t i = 0; i < length; i += 2)
            value.append(QChar(qFromLittleEndian<quint16>(mqBytes.constData() + miAt + i)));
        miAt += length;
        return true;
    }
};

} // namespace

// Without a handle serialize refuses the object, until an exchange or setOpenId gives it one.
FileOps::FileOps(MirrorPort* port)
    : mpoPort(port), mulOpenId(NO_HANDLE), mbDeleted(false), mbSecurityOverridden(false), muiCreate{0, 0, 0, 0},
      muiLastStatus(0), mbNotMirrored(false)
{
}

// Delegating first gives every member its start value before a byte is read. A record that fails
// part-way leaves the handle at NO_HANDLE and the flags false, though create words and names may
// already be filled.
FileOps::FileOps(MirrorPort* port, QByteArray const& bytes, bool reopenFile, bool& ok) : FileOps(port)
{
    Reader reader{bytes};
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::uint32_t notMirrored = 0;
    std::uint8_t deletedFlag = 0;
    std::uint8_t overridden = 0;
    // The reads stand in the order serialize writes, and && stops at the first that fails. The
    // last test refuses bytes left over after the second flag.
    ok = reader.u32(low) && reader.u32(high) && reader.u32(muiCreate[0]) && reader.u32(muiCreate[1]) &&
         reader.u32(muiCreate[2]) && reader.u32(muiCreate[3]) && reader.u32(notMirrored) && reader.text(msName) &&
         reader.text(msStream) && reader.u8(deletedFlag) && reader.u8(overridden) && reader.miAt == bytes.size();
    if (!ok) {
        MIRROR_TRACE(TraceAlways, << "Open file record does not hold one file," << static_cast<int>(bytes.size())
                                  << "bytes");
        return;
    }
    mulOpenId = (static_cast<std::uint64_t>(high) << 32) | low;
    mbNotMirrored = notMirrored != 0;
    MIRROR_TRACE(TraceDebug, << "stream is" << msStream);
    mbDeleted = deletedFlag != 0;
    MIRROR_TRACE(TraceDebug, << "mbDeleted" << mbDeleted);
    mbSecurityOverridden = overridden != 0;
    MIRROR_TRACE(TraceDebug, << "mbSecurityOverridden" << mbSecurityOverridden);
    // Reopening discards the handle just read and replaces ok with its own outcome; without it the
    // stored handle is kept.
    if (reopenFile)
        ok = reopen();
}

void FileOps::setNames(QString const& target, QString const& streamName)
{
    msName = target + streamName;
}

// Both record types fill the same four words. A record of another type leaves the words alone but
// still clears the stream text.
void FileOps::setAttributes(LogRecord const& record)
{
    if (record.packetType == ePacketCreateWin) {
        LogItemCreateWin const& fields = record.item.createWin;
        setCreateWords(fields.desiredAccess, fields.attributes, fields.options, fields.shareAccess);
    } else if (record.packetType == ePacketReOpenWin) {
        LogItemReOpenWin const& fields = record.item.reOpenWin;
        setCreateWords(fields.desiredAccess, fields.attributes, fields.options, fields.shareAccess);
    }
    // Linux paths carry no stream: the text after the path is empty.
    msStream.clear();
    MIRROR_TRACE(TraceDebug, << "Out:setAttributes" << msStream);
}

// The positions matter: reopen puts the words back as access, attributes, options and shareAccess
// in this order, and serialize stores them by index.
void FileOps::setCreateWords(std::uint32_t access, std::uint32_t attributes, std::uint32_t options,
                             std::uint32_t disposition)
{
    muiCreate[0] = access;
    muiCreate[1] = attributes;
    muiCreate[2] = options;
    muiCreate[3] = disposition;
}

QByteArray FileOps::portMessage(LogRecord const* record, std::uint64_t handle)
{
    if (record == nullptr)
        return QByteArray();
    // The first call has no target and gives only the size, with the 8 bytes for the handle
    // counted in.
    int const size = logRecordUnpack(nullptr, record, 8);
    if (size <= 8)
        return QByteArray();
    // Whole 64-bit words give the record an aligned buffer: 250 bytes round up to 32 words, or 256
    // bytes, of which only the first 250 go into the message.
    std::vector<std::uint64_t> target((static_cast<std::size_t>(size) + 7) / 8);
    if (logRecordUnpack(target.data(), record, 8) != eLogRecordOk)
        return QByteArray();
    QByteArray message(reinterpret_cast<char const*>(target.data()), size);
    qToLittleEndian<quint64>(handle, message.data() + size - 8);
    return message;
}

bool FileOps::doOperation(LogEntry const& entry)
{
    if (mpoPort == nullptr || !mpoPort->isUsable()) {
        MIRROR_TRACE(TraceAlways, << "Port is closed");
        return false;
    }
    if (mbNotMirrored) {
        MIRROR_TRACE(TraceDebug, << "Ignore operation, not mirroring this file");
        return true;
    }
    LogRecord const* const record = entry.record();
    // A null record counts as no data and so takes the whole-message path, where portMessage
    // returns nothing and the operation fails.
    std::uint64_t const data = record != nullptr ? dataLength(*record) : 0;
    std::size_t const limit = mpoPort->messageLimit();
    // Pieces of at most WRITE_PIECE bytes, fewer where the connection
    // carries less; the rest of a write's message is its fixed part.
    std::size_t piece = WRITE_PIECE;
    // A limit of 0 sets no bound. A limit of 65536 leaves 65280 bytes for data, which rounds down
    // to 15 pages, a piece of 61440 bytes. The subtraction is done only where the limit is large
    // enough, so it cannot wrap.
    if (limit != 0 && limit < MESSAGE_AROUND_DATA + piece)
        piece = limit > MESSAGE_AROUND_DATA + PIECE_ALIGNMENT
                    ? (limit - MESSAGE_AROUND_DATA) / PIECE_ALIGNMENT * PIECE_ALIGNMENT
                    : PIECE_ALIGNMENT;
    bool result = false;
    if (data > piece) {
        result = sendPieces(*record, piece);
    } else {
        QByteArray const message = portMessage(record, mulOpenId);
        if (message.isEmpty()) {
            MIRROR_TRACE(TraceAlways, << "Failed to pack the record for the filter");
            muiLastStatus = STATUS_PORT_FAILED;
            return false;
        }
        exchange(message, result);
    }
    MIRROR_TRACE(TraceDebug, << "OUT:doOperation ," << result);
    return result;
}

std::uint64_t FileOps::dataLength(LogRecord const& record)
{
    // The two lengths must agree. A record whose buffer is shorter or longer than its write is
    // sent as it stands and not split.
    if (record.packetType == ePacketWrite && record.item.write.data.length == record.item.write.length)
        return record.item.write.data.length;
    if (record.packetType == ePacketWritePathWin &&
        record.item.writePathWin.data.length == record.item.writePathWin.length)
        return record.item.writePathWin.data.length;
    return 0;
}

// Called only for the two write records, since dataLength gives 0 for others. 150000 bytes in
// pieces of 65536 go as 65536, 65536 and 18928 bytes, at 0, 65536 and 131072 past the record's
// offset.
bool FileOps::sendPieces(LogRecord const& record, std::size_t piece)
{
    bool const write = record.packetType == ePacketWrite;
    std::uint64_t const offset = write ? record.item.write.offset : record.item.writePathWin.offset;
    LogBuffer const whole = write ? record.item.write.data : record.item.writePathWin.data;
    MIRROR_TRACE(TraceDebug, << "Write of" << whole.length << "bytes in pieces of" << static_cast<qulonglong>(piece));
    for (std::uint32_t done = 0; done < whole.length;) {
        std::uint32_t const length = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece, whole.length - done));
        // The copy keeps the other fields of the record; offset, length and data must change
        // together to describe one piece.
        LogRecord copy = record;
        LogBuffer const part{length, 0, whole.data + done};
        if (write) {
            copy.item.write.offset = offset + done;
            copy.item.write.length = length;
            copy.item.write.data = part;
        } else {
            copy.item.writePathWin.offset = offset + done;
            copy.item.writePathWin.length = length;
            copy.item.writePathWin.data = part;
        }
        LogEntry entry;
        // mulOpenId is read afresh for each piece, because the exchange before it has set it from
        // the reply.
        QByteArray const message = entry.repack(copy) ? portMessage(entry.record(), mulOpenId) : QByteArray();
        if (message.isEmpty()) {
            MIRROR_TRACE(TraceAlways, << "Failed to pack a piece of the write for the filter");
            muiLastStatus = STATUS_PORT_FAILED;
            return false;
        }
        bool result = false;
        exchange(message, result);
        // Pieces already performed are not undone here.
        if (!result)
            return false;
        done += length;
    }
    return true;
}

// Returns the port's own code, while result also takes in the daemon's answer, so success must be
// read from result.
std::uint32_t FileOps::exchange(QByteArray const& message, bool& result)
{
    QByteArray reply;
    std::uint32_t const sent = mpoPort->exchange(message, reply);
    result = false;
    if (sent == FILTER_E_HANDLE) {
        MIRROR_TRACE(TraceAlways, << "'qfilter' has been unloaded.");
        muiLastStatus = STATUS_PORT_GONE;
    } else if (sent != FILTER_S_OK) {
        MIRROR_TRACE(TraceAlways, << "Could not communicate with QFilter:" << Quarn::hex << sent);
        muiLastStatus = STATUS_PORT_FAILED;
    } else {
        std::uint32_t const status =
            reply.size() >= 4 ? qFromLittleEndian<quint32>(reply.constData()) : STATUS_PORT_FAILED;
        // A status of 0 in a reply of the wrong size must not pass for success, so
        // STATUS_PORT_FAILED is recorded for it.
        if (status != 0 || reply.size() != static_cast<qsizetype>(MirrorPort::REPLY_SIZE)) {
            MIRROR_TRACE(TraceAlways, << "Command to filter failed" << Quarn::hex << status);
            muiLastStatus = status != 0 ? status : STATUS_PORT_FAILED;
        } else {
            // The handle is taken only from a complete, successful reply; a failure leaves the one
            // held before.
            mulOpenId = qFromLittleEndian<quint64>(reply.constData() + 8);
            muiLastStatus = 0;
            result = true;
        }
    }
    return sent;
}

bool FileOps::reopen()
{
    // The old handle goes first, so a failed reopen leaves none and serialize then refuses the
    // file.
    mulOpenId = NO_HANDLE;
    MIRROR_TRACE(TraceDebug, << "Construct a log message for filter");
    QByteArray const path = Quarn::Platform::fileNameToBytes(msName + msStream);
    // In /m/a/b.txt the last slash is at 4, so the final name starts at 5 and has 5 bytes. Without
    // a slash the result is -1 and the final name starts at 0.
    int const slash = path.lastIndexOf('/');
    std::uint32_t const finalAt = static_cast<std::uint32_t>(slash + 1);
    MIRROR_TRACE(TraceDebug, << "Path:" << msName + msStream << finalAt
                             << static_cast<unsigned>(path.size() - finalAt));
    // Keeps the lower 24 bits of the options and sets the top byte to 1: 0x05000060 becomes
    // 0x01000060. The change stays in muiCreate, so serialize saves it too.
    muiCreate[2] = (muiCreate[2] & 0x00FFFFFFu) | 0x01000000u;
    LogRecord record;
    std::memset(&record, 0, sizeof record);
    record.packetType = ePacketCreateWin;
    record.flags = LOG_FLAG_ALLOCATED;
    LogItemCreateWin& fields = record.item.createWin;
    fields.fileId = 0;
    // The record borrows the bytes of path, which must stay alive and unchanged while the record
    // is in use.
    fields.path = LogPath{1, const_cast<char*>(path.constData()), finalAt,
                          static_cast<std::uint32_t>(path.size()) - finalAt, const_cast<char*>(""), 0};
    fields.secondName = const_cast<char*>("");
    fields.exists = 1;
    fields.desiredAccess = muiCreate[0];
    fields.attributes = muiCreate[1];
    fields.options = muiCreate[2];
    fields.shareAccess = muiCreate[3];
    LogEntry entry;
    bool result = entry.repack(record) && doOperation(entry);
    if (!result)
        MIRROR_TRACE(TraceAlways, << "Failed to reopen file" << msName);
    return result;
}

// A name of 4 characters and an empty stream take 38 + 8 = 46 bytes. A change of order or width
// must also be made in the restoring constructor and in Mirror::loadState, which looks for the
// first name's length at byte 28.
bool FileOps::serialize(QByteArray& buffer) const
{
    if (mulOpenId == NO_HANDLE)
        return false;
    put32(buffer, static_cast<std::uint32_t>(mulOpenId));
    put32(buffer, static_cast<std::uint32_t>(mulOpenId >> 32));
    for (std::uint32_t const word : muiCreate)
        put32(buffer, word);
    put32(buffer, mbNotMirrored ? 1u : 0u);
    MIRROR_TRACE(TraceDebug, << "Serialize open file file " << msName);
    putText(buffer, msName);
    putText(buffer, msStream);
    buffer.append(static_cast<char>(mbDeleted ? 1 : 0));
    buffer.append(static_cast<char>(mbSecurityOverridden ? 1 : 0));
    return true;
}
