/*
 * Keeps one log record as a single packed buffer, with an offset at which the bytes to send begin,
 * and reads, frames, edits and queries it. The receive overloads all end in the LogIoRead one,
 * which fills the buffer and indexes the record. mbIndexed says whether the record may be used:
 * while it is false, record() gives null and body() is empty. setRuleSet and setRules change a
 * copy of the record and repack it, while addRules writes a longer record from a copy of the old
 * bytes. After swapStorage, reindex has to succeed before the new bytes can be queried or edited.
 */
#include "replication/common/logentry.h"

#include "baselibrary/datachannel.h"
#include "baselibrary/nottobackup.h"
#include "baselibrary/rawfile.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"
#include "platform/filenames.h"

#include <QFile>

#include <cstring>
#include <vector>

#define LOGENTRY_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

LogEntry::LogEntry() : mbIndexed(false) { LOGENTRY_TRACE(TraceVerbose, << "Construct Log Entry"); }

LogEntry::~LogEntry() = default;

bool LogEntry::receive(LogIoRead const& reader, char* text, char* details)
{
    // Cleared first, so that any failure below leaves an entry that reads as empty and not as a
    // half-replaced record.
    mbIndexed = false;
    LOGENTRY_TRACE(TraceDebug, << "Get the size of log");
    LogSegments segments;
    unsigned size = 0;
    int result = logRecordReadHeader(&size, &reader, &segments);
    if (result != eLogRecordOk) {
        LOGENTRY_TRACE(TraceAlways, << "Failed to deserialize header" << result);
        return false;
    }
    // A new buffer of exactly the record's size: the growth rounding would
    // nearly double the memory a data record takes (8 KiB for a 4 KiB write).
    if (size > moBuffer.reserved()) {
        Quarn::Buffer exact(size);
        moBuffer.swap(exact);
    } else {
        // An entry that is received into repeatedly reuses its allocation whenever the next record
        // fits.
        moBuffer.size(size);
    }
    LOGENTRY_TRACE(TraceDebug, << "Deserialize header of" << size << "log");
    LOGENTRY_TRACE(TraceDebug, << segments.count << "Buffers");
    for (unsigned i = 0; i < segments.count; ++i)
        LOGENTRY_TRACE(TraceDebug, << "Buffer" << i << "Size" << segments.segment[i].length << "CPos"
                                   << segments.segment[i].position << "Data"
                                   << static_cast<void const*>(segments.segment[i].data));
    unsigned offset = 0;
    result = logRecordReceive(&offset, &reader, &segments, moBuffer.data(), text, details);
    if (result == eLogRecordOk)
        result = logRecordIndex(moBuffer.data(), text, details);
    if (result != eLogRecordOk) {
        LOGENTRY_TRACE(TraceAlways, << "Failed to deserialize body" << result);
        return false;
    }
    // body() and bodySize() start here: a buffer of 120 bytes with offset 20 has a body of 100.
    moBuffer.offset(offset);
    mbIndexed = true;
    LOGENTRY_TRACE(TraceDebug, << "OUT:receive ," << mbIndexed);
    return true;
}

bool LogEntry::receive(Quarn::Datachannel& channel, char* text, char* details)
{
    return receive(logIoRead(channel), text, details);
}

bool LogEntry::receive(QIODevice& file, char* text, char* details) { return receive(logIoRead(file), text, details); }

bool LogEntry::receive(Quarn::RawFile& file, char* text, char* details)
{
    return receive(logIoRead(file), text, details);
}

bool LogEntry::receive(Quarn::Extent& cursor) { return receive(logIoRead(cursor), nullptr, nullptr); }

bool LogEntry::receive(Quarn::Extent& cursor, char* text, char* details)
{
    return receive(logIoRead(cursor), text, details);
}

// The header's sequence and body size are overwritten from this entry, so that the receiver knows
// how many bytes follow; the caller's other header settings stay. An entry that is not indexed
// sends a header with sequence 0 and no body. On a false result the header may already have gone
// out.
bool LogEntry::send(Quarn::Datachannel& channel, LogHeader& header)
{
    LOGENTRY_TRACE(TraceVerbose, << "Send Log Entry" << Quarn::hex << sequence());
    LOGENTRY_TRACE(TraceVerbose, << "Total size of log is" << moBuffer.size());
    header.setSequence(sequence());
    header.setBodySize(bodySize());
    LOGENTRY_TRACE(TraceDebug, << "Send binary log header");
    if (!header.send(channel)) {
        LOGENTRY_TRACE(TraceAlways, << "Failed to send log header");
        return false;
    }
    LOGENTRY_TRACE(TraceDebug, << "Send binary log buffers");
    if (bodySize() == 0) {
        LOGENTRY_TRACE(TraceDebug, << "No body to send");
    } else {
        Quarn::Datachannel::Result const result = channel.sendPolled(body());
        if (result != Quarn::Datachannel::eOk) {
            LOGENTRY_TRACE(TraceAlways, << "Failed to send body of log message" << result);
            return false;
        }
    }
    LOGENTRY_TRACE(TraceDebug, << "Sent log message successfully");
    return true;
}

// Uses the same framing as send, header first and then body, but in memory, so that the result can
// be read back with the header and entry readers.
bool LogEntry::toBuffer(Quarn::Buffer& buffer, LogHeader& header)
{
    header.setSequence(sequence());
    header.setBodySize(bodySize());
    if (!header.toBuffer(buffer))
        return false;
    Quarn::Extent const bytes = body();
    buffer.put(bytes.data(), bytes.size());
    return true;
}

bool LogEntry::writeToFile(QFile& file, LogHeader& header)
{
    LOGENTRY_TRACE(TraceNormal, << "Write Log Entry to file" << Quarn::hex << sequence());
    header.setSequence(sequence());
    header.setBodySize(bodySize());
    if (!header.writeToFile(file)) {
        LOGENTRY_TRACE(TraceAlways, << "Failed to write log header to file");
        return false;
    }
    Quarn::Extent const bytes = body();
    if (bytes.size() > 0 && file.write(bytes.data(), bytes.size()) != static_cast<qint64>(bytes.size())) {
        LOGENTRY_TRACE(TraceAlways, << "Failed to write log body to file");
        return false;
    }
    LOGENTRY_TRACE(TraceDebug, << "Written log message successfully");
    // Hands QFile's own buffer to the system; it does not force the data to disk.
    file.flush();
    return true;
}

bool LogEntry::writeToFile(Quarn::RawFile& file, LogHeader& header)
{
    LOGENTRY_TRACE(TraceNormal, << "Write Log Entry to file" << Quarn::hex << sequence());
    header.setSequence(sequence());
    header.setBodySize(bodySize());
    if (!header.writeToFile(file)) {
        LOGENTRY_TRACE(TraceAlways, << "Failed to write log header to file");
        return false;
    }
    Quarn::Extent const bytes = body();
    if (bytes.size() > 0 && !file.write(bytes)) {
        LOGENTRY_TRACE(TraceAlways, << "Failed to write log body to file");
        return false;
    }
    LOGENTRY_TRACE(TraceDebug, << "Written log message successfully");
    return true;
}

bool LogEntry::writeBodyToFile(QFile& file)
{
    LOGENTRY_TRACE(TraceDebug, << "Write Log Body Entry to file");
    Quarn::Extent const bytes = body();
    // An empty body is reported as false here, whereas writeToFile accepts one and writes the
    // header alone.
    if (bytes.size() == 0)
        return false;
    bool const written = file.write(bytes.data(), bytes.size()) == static_cast<qint64>(bytes.size());
    file.flush();
    if (!written)
        LOGENTRY_TRACE(TraceAlways, << "Failed to write log body to file");
    return written;
}

bool LogEntry::writeBodyToBuffer(Quarn::Buffer& buffer)
{
    LOGENTRY_TRACE(TraceDebug, << "Write Log Body Entry to buffer");
    Quarn::Extent const bytes = body();
    // Sized before the empty check, so a false result leaves the buffer with size 0 and not with
    // an earlier entry's bytes.
    buffer.size(bytes.size());
    if (bytes.size() == 0)
        return false;
    buffer.offset(0);
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    return true;
}

// Trades the record's bytes with the caller's buffer. The index belongs to the old bytes, so the
// entry reads as empty until reindex accepts the new ones.
void LogEntry::swapStorage(Quarn::Buffer& storage)
{
    moBuffer.swap(storage);
    mbIndexed = false;
}

// Any text and details arrays passed in stay referenced by the record afterwards. A caller with
// local arrays must therefore index again with null, or replace the record, before those arrays
// end. The size is tested first, so that logRecordBufferSize is only asked about a buffer that can
// hold a whole record.
bool LogEntry::reindex(char* text, char* details)
{
    // The record's own table must describe exactly the bytes the entry holds.
    if (moBuffer.size() < LOG_RECORD_SIZE || logRecordBufferSize(moBuffer.data()) != static_cast<int>(moBuffer.size())) {
        mbIndexed = false;
        return false;
    }
    mbIndexed = logRecordIndex(moBuffer.data(), text, details) == eLogRecordOk;
    return mbIndexed;
}

QList<unsigned> LogEntry::rules() const
{
    QList<unsigned> ids;
    LogRecord const* view = record();
    if (view == nullptr)
        return ids;
    // Each id takes four bytes, so a length of 12 gives 3 ids.
    unsigned const count = view->rules.length / 4;
    LOGENTRY_TRACE(TraceDebug, << count << "rules");
    for (unsigned i = 0; i < count; ++i) {
        std::uint32_t id;
        // The ids are raw bytes with no promised alignment, so each is copied out and not read
        // through a cast pointer.
        std::memcpy(&id, view->rules.data + 4 * i, 4);
        LOGENTRY_TRACE(TraceDebug, << "Add" << id << "to the rules list");
        ids.append(id);
    }
    return ids;
}

void LogEntry::traceText(char const* label, char const* text) const
{
    LOGENTRY_TRACE(TraceDebug, << label << QString::fromUtf8(text));
}

bool LogEntry::setRuleSet(unsigned ruleSet)
{
    if (!mbIndexed)
        return false;
    char text[LOG_ITEM_TEXT_SIZE] = {};
    char details[LOG_HEADER_TEXT_SIZE] = {};
    // Fills text for the trace. The record then refers to these local arrays, and repack ends that
    // on each of its paths.
    reindex(text, details);
    traceText("Got: ", text);
    LogRecord copy;
    // A shallow copy: its pointers still lead into moBuffer, which must stay untouched until
    // repack has gathered the bytes.
    std::memcpy(&copy, moBuffer.data(), sizeof copy);
    copy.ruleSet = ruleSet;
    return repack(copy);
}

bool LogEntry::setRules(QList<unsigned> const& rules, unsigned ruleSet)
{
    // An empty list changes nothing and counts as success, even on an entry that is not indexed;
    // ruleSet is not applied either.
    if (rules.isEmpty())
        return true;
    if (!mbIndexed)
        return false;
    char text[LOG_ITEM_TEXT_SIZE] = {};
    char details[LOG_HEADER_TEXT_SIZE] = {};
    reindex(text, details);
    traceText("Got: ", text);
    // ids and neverProtect own bytes that the copy will only point to, so both must outlive the
    // call to repack.
    std::vector<std::uint32_t> ids(rules.begin(), rules.end());
    QByteArray const neverProtect = Quarn::NotToBackup::details().toBinary();
    LogRecord copy;
    std::memcpy(&copy, moBuffer.data(), sizeof copy);
    copy.ruleSet = ruleSet;
    // Replaces the whole rule list, where addRules extends it. Three ids give a length of 12,
    // which rules() divides back into 3.
    copy.rules = LogBuffer{static_cast<std::uint32_t>(4 * ids.size()), 0, reinterpret_cast<char*>(ids.data())};
    // The never-protect details travel in the data of a log message.
    if (copy.packetType == ePacketLogMsg)
        copy.item.msg.data = LogBuffer{static_cast<std::uint32_t>(neverProtect.size()), 0,
                                       const_cast<char*>(neverProtect.constData())};
    return repack(copy);
}

// Flattens the edited copy into a scratch buffer and takes it in again through receive, so an
// edited record passes the same checks as one read from a channel or file. The copy may point into
// moBuffer, which is why nothing writes there until the scratch buffer is complete.
bool LogEntry::repack(LogRecord& copy)
{
    // The copy still carries the text pointers set by the caller's reindex; they are cleared so
    // that packing does not work with them.
    copy.textWanted = 0;
    copy.itemText = nullptr;
    copy.headerText = nullptr;
    LogSegments segments;
    int const result = logRecordConvert(eLogConvertPack, &copy, &segments);
    if (result != eLogRecordOk) {
        LOGENTRY_TRACE(TraceAlways, << "Failed to pack log" << result);
        // moBuffer still holds the old record, so indexing it again keeps the entry usable and
        // lets go of the caller's text arrays.
        reindex(nullptr, nullptr);
        return false;
    }
    quint64 total = 0;
    for (unsigned i = 0; i < segments.count; ++i) {
        LOGENTRY_TRACE(TraceDebug, << "Buffer" << i << "Size" << segments.segment[i].length);
        total += segments.segment[i].length;
    }
    // The segments are laid end to end: lengths 40, 0 and 12 land at 0, 40 and 40 in a buffer of
    // 52 bytes.
    Quarn::Buffer scratch(static_cast<unsigned>(total));
    char* at = scratch.data();
    for (unsigned i = 0; i < segments.count; ++i) {
        LOGENTRY_TRACE(TraceDebug, << "Put buffer" << i << "at" << static_cast<void const*>(at) << "Size"
                                   << segments.segment[i].length);
        // memcpy needs valid pointers even for zero bytes, and an empty segment may have none.
        if (segments.segment[i].length > 0)
            std::memcpy(at, segments.segment[i].data, segments.segment[i].length);
        at += segments.segment[i].length;
    }
    char text[LOG_ITEM_TEXT_SIZE] = {};
    char details[LOG_HEADER_TEXT_SIZE] = {};
    Quarn::Extent cursor(scratch.data(), scratch.size());
    // This overwrites the entry's own record; if it fails, the entry is left not indexed and the
    // old record can no longer be read.
    bool const received = receive(cursor, text, details);
    traceText("Got: ", text);
    traceText("Remove me Got: ", text);
    // The scratch text buffers end here: the record lets go of them.
    if (received)
        reindex(nullptr, nullptr);
    return received;
}

bool LogEntry::addRules(QList<unsigned> const& rules)
{
    if (!mbIndexed)
        return false;
    std::vector<std::uint32_t> const ids(rules.begin(), rules.end());
    // Without a destination the call only measures: it returns the size of the enlarged record, or
    // zero or less on failure. Nothing has changed yet, so a failure here leaves the entry as it
    // was.
    int const size = logRecordAddRules(nullptr, moBuffer.data(), nullptr, ids.data(), static_cast<unsigned>(ids.size()));
    if (size <= 0) {
        LOGENTRY_TRACE(TraceAlways, << "Failed to add" << static_cast<int>(ids.size()) << "rules to log");
        return false;
    }
    // moBuffer becomes the destination of the second call and is resized for it, so the old bytes
    // have to be read from a copy.
    Quarn::Buffer const source(moBuffer);
    moBuffer.size(static_cast<unsigned>(size));
    unsigned offset = 0;
    int const result = logRecordAddRules(&offset, source.data(), moBuffer.data(), ids.data(),
                                         static_cast<unsigned>(ids.size()));
    if (result != eLogRecordOk) {
        LOGENTRY_TRACE(TraceAlways, << "Failed to add rules to log" << result);
        // moBuffer has been resized and perhaps partly written, so unlike after a failed
        // measurement the record must not be used any more.
        mbIndexed = false;
        return false;
    }
    LOGENTRY_TRACE(TraceNormal, << "Add rules to log");
    LOGENTRY_TRACE(TraceDebug, << "Send data at" << offset);
    moBuffer.offset(offset);
    return true;
}

// The accessors reach the record's fields through this pointer. It leads into moBuffer, so it must
// not be kept across a receive, an edit or a swap.
LogRecord const* LogEntry::record() const
{
    return mbIndexed ? reinterpret_cast<LogRecord const*>(moBuffer.data()) : nullptr;
}

quint64 LogEntry::sequence() const
{
    LogRecord const* view = record();
    return view != nullptr ? view->sequence : 0;
}

// An entry that is not indexed gives 0. The accessors below use record() without a null check once
// the type matches, which relies on 0 being none of the types they test for.
unsigned LogEntry::packetType() const
{
    LogRecord const* view = record();
    return view != nullptr ? view->packetType : 0;
}

unsigned LogEntry::fileId() const
{
    unsigned const type = packetType();
    // The ranges depend on the order of the packet type enumerators: a type added between the ends
    // of either range is taken to carry a file id.
    bool const hasFileId =
        (type >= ePacketClose && type <= ePacketWrite) || type == ePacketCreatePosix || type == ePacketOpenPosix ||
        (type >= ePacketCreateWin && type <= ePacketReOpenWin);
    return hasFileId ? record()->item.fileId.fileId : 0;
}

QString LogEntry::path() const
{
    char const* text = nullptr;
    switch (packetType()) {
    case ePacketCreateWin:
        text = record()->item.createWin.path.path;
        break;
    case ePacketReOpenWin:
        text = record()->item.reOpenWin.path.path;
        break;
    case ePacketWritePathWin:
        text = record()->item.writePathWin.path.path;
        break;
    default:
        break;
    }
    return Quarn::Platform::fileNameFromCString(text);
}

QString LogEntry::renameTarget() const
{
    char const* text = nullptr;
    switch (packetType()) {
    case ePacketRenameWin:
        text = record()->item.renameWin.path.path;
        break;
    case ePacketRenamePosix:
        text = record()->item.renamePosix.to;
        break;
    default:
        break;
    }
    return Quarn::Platform::fileNameFromCString(text);
}

bool LogEntry::createFoundExisting() const
{
    return packetType() == ePacketCreateWin && record()->item.createWin.exists != 0;
}

unsigned LogEntry::createAccess() const
{
    switch (packetType()) {
    case ePacketCreateWin:
        return record()->item.createWin.desiredAccess;
    case ePacketReOpenWin:
        return record()->item.reOpenWin.desiredAccess;
    default:
        return 0;
    }
}

bool LogEntry::isDataFlagged() const
{
    LogRecord const* view = record();
    if (view == nullptr || (view->flags & LOG_FLAG_DATA) == 0)
        return false;
    // top is bits 28 to 31 and middle is bits 20 to 25. Flags containing 0x10100000 give top 1 and
    // middle 1, and 0x10200000 gives top 1 and middle 2; with no other bits set in those two
    // fields, both are excluded although LOG_FLAG_DATA is set.
    unsigned const top = view->flags >> 28;
    unsigned const middle = (view->flags >> 20) & 0x3F;
    return !(top == 1 && (middle == 1 || middle == 2));
}

// The result is a view into moBuffer, not a copy, so it must be used before the entry is received
// into, edited, swapped or destroyed.
Quarn::Extent LogEntry::body() const
{
    if (!mbIndexed)
        return Quarn::Extent();
    unsigned const offset = moBuffer.offset();
    return Quarn::Extent(moBuffer.data() + offset, moBuffer.size() - offset);
}

// Has to agree with body(): the header announces this count and body() supplies the bytes that
// follow it.
unsigned LogEntry::bodySize() const { return mbIndexed ? moBuffer.size() - moBuffer.offset() : 0; }
