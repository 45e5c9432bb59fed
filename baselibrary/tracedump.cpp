#include "baselibrary/tracedump.h"
#include "baselibrary/tracerender.h"

#include <QtEndian>

#include <cstring>
#include <type_traits>
#include <vector>

namespace Quarn {

namespace {

constexpr unsigned char kFrameStart = 1;
constexpr unsigned char kFrameTrailer = 255;
constexpr unsigned char kFrameMagic[8] = {0xEF, 0xBE, 0xEF, 0xBE, 0xAD, 0xDE, 0xAD, 0xDE};

// Offsets inside a record.
constexpr unsigned kTimeOffset = 17;
constexpr unsigned kLevelOffset = 28;
constexpr unsigned kModuleOffset = 29;
constexpr unsigned kIdOffset = 31;
constexpr unsigned kLineOffset = 33;
constexpr unsigned kNameLengthOffset = 37;
constexpr unsigned kNameOffset = 39;

unsigned readU16(unsigned char const* at)
{
    return qFromLittleEndian<quint16>(at);
}

unsigned readU32(unsigned char const* at)
{
    return qFromLittleEndian<quint32>(at);
}

quint64 readU64(unsigned char const* at)
{
    return qFromLittleEndian<quint64>(at);
}

QString readUtf16(unsigned char const* at, unsigned units)
{
    QString text(static_cast<qsizetype>(units), Qt::Uninitialized);
    QChar* to = text.data();
    for (unsigned i = 0; i < units; ++i)
        to[i] = QChar(static_cast<char16_t>(readU16(at + 2 * i)));
    return text;
}

bool isFrame(unsigned char const* frame, unsigned char kind)
{
    return frame[0] == kind && std::memcmp(frame + 1, kFrameMagic, sizeof kFrameMagic) == 0;
}

void renderText(QTextStream& stream, unsigned format, QString const& text, bool quoted)
{
    Trace::setStreamFormat(stream, eTraceFormatText, format);
    if (quoted)
        stream << '\'' << text << '\'';
    else
        stream << text;
    stream.reset();
}

// Renders the item at offset; answers its size, or 0 when it ends the message.
unsigned renderItem(QTextStream& stream, unsigned char const* record, unsigned length, unsigned offset)
{
    if (length - offset < 3)
        return 0;
    unsigned char const type = record[offset];
    unsigned const format = readU16(record + offset + 1);
    unsigned char const* payload = record + offset + 3;
    unsigned const room = length - offset - 3;
    switch (type) {
    case 2:
        if (room < 1)
            return 0;
        renderText(stream, format, payload[0] != 0 ? QStringLiteral("true") : QStringLiteral("false"), false);
        return 4;
    case 3: {
        if (room < 2 || room - 2 < readU16(payload))
            return 0;
        unsigned const units = readU16(payload);
        renderText(stream, format,
                   QString::fromLatin1(reinterpret_cast<char const*>(payload + 2), static_cast<qsizetype>(units)),
                   false);
        return units + 5;
    }
    case 4: {
        if (room < 2 || (room - 2) / 2 < readU16(payload))
            return 0;
        unsigned const units = readU16(payload);
        renderText(stream, format, readUtf16(payload + 2, units), true);
        return 2 * units + 5;
    }
    case 5:
        if (room < 4)
            return 0;
        renderTraceInteger(stream, format, static_cast<qint32>(readU32(payload)));
        return 7;
    case 6:
        if (room < 4)
            return 0;
        renderTraceInteger(stream, format, static_cast<quint32>(readU32(payload)));
        return 7;
    case 7:
        if (room < 8)
            return 0;
        renderTraceInteger(stream, format, static_cast<qint64>(readU64(payload)));
        return 11;
    case 8:
        if (room < 8)
            return 0;
        renderTraceInteger(stream, format, readU64(payload));
        return 11;
    case 9:
    case 10: {
        unsigned const bytes = type == 9 ? 4 : 8;
        if (room < bytes)
            return 0;
        Trace::setStreamFormat(stream, eTraceFormatPointer, format);
        stream << (bytes == 4 ? static_cast<quint64>(readU32(payload)) : readU64(payload));
        stream.reset();
        return 3 + bytes;
    }
    default:
        return 0;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// TraceDumpEntry

TraceDumpEntry::TraceDumpEntry()
    : meLevel(TraceAlways), muiSequence(0), muiModuleId(0), muiId(0), muiSourceLine(0)
{
}

TraceDumpEntry::TraceDumpEntry(unsigned char const* record, unsigned length, unsigned sequence, TraceLevelE level,
                               unsigned module)
    : meLevel(level), muiSequence(sequence), muiModuleId(module), muiId(0), muiSourceLine(0)
{
    msModuleName = Trace::getModuleIdName(module);
    if (record == nullptr || length <= kTimeOffset)
        return;
    unsigned end = kTimeOffset;
    while (end < length && record[end] != 0)
        ++end;
    msTime = QString::fromLatin1(reinterpret_cast<char const*>(record + kTimeOffset),
                                 static_cast<qsizetype>(end - kTimeOffset));
    if (length < kNameLengthOffset)
        return;
    muiId = readU16(record + kIdOffset);
    muiSourceLine = readU32(record + kLineOffset);
    if (length < kNameOffset)
        return;
    unsigned const nameLength = readU16(record + kNameLengthOffset);
    if ((length - kNameOffset) / 2 < nameLength)
        return;
    msSourceFile = readUtf16(record + kNameOffset, nameLength);

    QTextStream stream(&msMessage, QIODevice::WriteOnly);
    unsigned offset = kNameOffset + 2 * nameLength;
    while (offset < length) {
        unsigned const size = renderItem(stream, record, length, offset);
        if (size == 0)
            break;
        offset += size;
    }
    stream.flush();
}

void TraceDumpEntry::writeToStream(QTextStream& stream) const
{
    stream.setFieldAlignment(QTextStream::AlignRight);
    stream.setFieldWidth(0);
    stream << msTime << ' ' << static_cast<unsigned>(meLevel) << ' ';
    stream.setFieldAlignment(QTextStream::AlignLeft);
    stream.setFieldWidth(12);
    stream << (msModuleName.isEmpty() ? QString::number(muiModuleId) : msModuleName.left(12));
    stream.setFieldAlignment(QTextStream::AlignRight);
    stream.setFieldWidth(0);
    stream << ' ';
    stream.setFieldWidth(5);
    stream << muiId;
    stream.setFieldWidth(0);
    stream << ' ';
    stream.setFieldAlignment(QTextStream::AlignLeft);
    stream.setFieldWidth(20);
    stream << msSourceFile.left(14) + QLatin1Char(':') + QString::number(muiSourceLine);
    stream.setFieldAlignment(QTextStream::AlignRight);
    stream.setFieldWidth(0);
    stream << ' ' << msMessage << '\n';
    stream.reset();
}

// ---------------------------------------------------------------------------
// TraceDump

TraceDump::TraceDump()
    : mbOwnBuffer(false), muiGeneration(0), mpucBuffer(nullptr), muiBufferSize(0), moNext(false), mbValid(false)
{
}

TraceDump::TraceDump(TraceFilter* filter, TracePosition* from, TracePosition* to)
    : mbOwnBuffer(true), muiGeneration(0), mpucBuffer(nullptr), muiBufferSize(0), moNext(false), mbValid(false)
{
    update(filter, from, to);
}

TraceDump::TraceDump(unsigned char const* buffer, unsigned size, TraceFilter* filter, TracePosition* from,
                     TracePosition* to)
    : mbOwnBuffer(false), muiGeneration(1), mpucBuffer(buffer), muiBufferSize(size), moNext(false), mbValid(false)
{
    update(filter, from, to);
}

void TraceDump::setBuffer(unsigned char const* buffer, unsigned size)
{
    mtEntries.clear();
    mbValid = false;
    moNext = TracePosition(false);
    ++muiGeneration;
    mbOwnBuffer = false;
    mpucBuffer = buffer;
    muiBufferSize = size;
}

bool TraceDump::update(TraceFilter* filter, TracePosition* from, TracePosition* to)
{
    mbValid = false;
    mtEntries.clear();

    unsigned char const* buffer = mpucBuffer;
    unsigned size = muiBufferSize;
    unsigned instance = muiGeneration;
    if (mbOwnBuffer) {
        Trace* trace = Trace::current();
        if (trace == nullptr)
            return false;
        buffer = trace->getBufferAddress();
        size = trace->getBufferSize();
        instance = trace->getInstance();
    }
    if (buffer == nullptr || size < TRACE_BUFFER_MINIMUM_SIZE)
        return false;
    unsigned const writePosition = readU32(buffer + 8);
    if (writePosition < TRACE_BUFFER_HEADER_SIZE || writePosition >= size)
        return false;

    // The ring, rotated so that it starts right after the trailer and ends with it.
    unsigned const ringSize = size - TRACE_BUFFER_HEADER_SIZE;
    unsigned start = writePosition + TRACE_FRAME_SIZE;
    if (start >= size)
        start = start - size + TRACE_BUFFER_HEADER_SIZE;
    std::vector<unsigned char> ring(ringSize);
    std::memcpy(ring.data(), buffer + start, size - start);
    std::memcpy(ring.data() + (size - start), buffer + TRACE_BUFFER_HEADER_SIZE, start - TRACE_BUFFER_HEADER_SIZE);

    unsigned char const* trailer = ring.data() + ringSize - TRACE_FRAME_SIZE;
    unsigned length = readU32(trailer + 13);
    unsigned const walkable = ringSize - TRACE_FRAME_SIZE;
    if (!isFrame(trailer, kFrameTrailer) || length == 0 || length > walkable)
        return false;
    unsigned expected = readU32(trailer + 9) - 1;
    unsigned position = walkable - length;

    if (from != nullptr && from->getInstance() != instance)
        from = nullptr;
    if (to != nullptr && to->getInstance() != instance)
        to = nullptr;

    for (;;) {
        unsigned char const* frame = ring.data() + position;
        if (!isFrame(frame, kFrameStart) || readU32(frame + 9) != expected)
            break;
        unsigned const previousLength = readU32(frame + 13);
        if (!mbValid) {
            moNext.setInstance(instance);
            moNext.setSequence(expected + 1);
            mbValid = true;
        }
        if ((from == nullptr || expected >= from->getSequence()) && (to == nullptr || expected <= to->getSequence())) {
            // Fields past the record's end are not read (the entry parser bounds them too).
            unsigned levelByte = length > kLevelOffset ? frame[kLevelOffset] : 0;
            unsigned const module = length > kModuleOffset + 1 ? readU16(frame + kModuleOffset) : 0;
            TraceLevelE const level =
                (levelByte >= TraceTesting && levelByte <= TraceDebug) ? static_cast<TraceLevelE>(levelByte)
                                                                      : TraceAlways;
            if (filter == nullptr || filter->getLevel(module) >= level)
                mtEntries.append(std::make_shared<TraceDumpEntry>(frame, length, expected, level, module));
        }
        if (previousLength == 0 || position < previousLength)
            break;
        position -= previousLength;
        --expected;
        length = previousLength;
    }
    return mbValid;
}

std::shared_ptr<TraceDumpEntry> TraceDump::popEntry()
{
    if (mtEntries.isEmpty())
        return {};
    return mtEntries.takeLast();
}

// ---------------------------------------------------------------------------
// Trace::dump

bool Trace::dump(QTextStream& stream, TracePosition* from, TracePosition* to, TraceFilter* filter)
{
    if (from != nullptr && from->getInstance() != muiInstance)
        from = nullptr;
    if (to != nullptr && to->getInstance() != muiInstance)
        to = nullptr;
    TraceDump reader(filter, from, to);
    if (!reader)
        return false;
    while (std::shared_ptr<TraceDumpEntry> entry = reader.popEntry())
        entry->writeToStream(stream);
    return true;
}

} // namespace Quarn
