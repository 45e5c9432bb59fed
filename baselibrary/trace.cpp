/*
 * Writes trace statements as binary records into a ring buffer and, when a trace file is open,
 * repeats them there as text lines or as raw record bytes. A statement opens with entry(), which
 * writes the record header; each << operand then adds a typed item, and flush() commits the record
 * and may move on to the next file. muiBudget, muiCursor and muiCheckpoint track the open record,
 * so that an item without room is dropped whole together with those after it. The buffer's header
 * holds the active marker, the write position and a 4-bit level per module, so the levels belong
 * to the buffer and not to the Trace object. The entry and value steps do nothing unless mbArmed
 * is set, and flush() clears it.
 */
#include "baselibrary/trace.h"
#include "baselibrary/tracerender.h"

#include "baselibrary/tracefilter.h"
#include "platform/errortext.h"
#include "platform/fileapi.h"
#include "platform/localclock.h"
#include "platform/protectionapi.h"

#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

namespace Quarn {

// One pointer per thread, set by the constructor to the newest Trace built on that thread. The
// functions that go through object() allow for a null result and then do nothing or return a
// default.
thread_local Trace* Trace::spoThreadTrace = nullptr;

namespace {

// First byte of a frame. A trailer closes the ring's contents, and the next commit writes a start
// frame over it.
constexpr unsigned char kFrameStart = 1;
constexpr unsigned char kFrameTrailer = 255;
constexpr unsigned char kEndMarker = 0xFE;
constexpr unsigned char kFrameMagic[8] = {0xEF, 0xBE, 0xEF, 0xBE, 0xAD, 0xDE, 0xAD, 0xDE};
// active() writes these to the first eight bytes of a buffer and compares all eight, so a zeroed
// buffer counts as inactive.
constexpr unsigned char kActiveMarkers[8] = {0xEF, 0xBE, 0xAD, 0xDE, 0xAD, 0xDE, 0xEF, 0xBE};

// Bytes of a record before its source base name: start frame, time text and
// its terminator, level, module id, record id, source line, name length.
constexpr unsigned kRecordFixedSize = 39;
// Room kept free of any record: the header, the record's start frame and the
// trailer after it.
constexpr unsigned kBudgetReserve = TRACE_BUFFER_HEADER_SIZE + 2 * TRACE_FRAME_SIZE;
// String and name lengths are stored in two bytes, so longer text is cut to this length in the
// record.
constexpr unsigned kMaximumTextLength = 0xFFFF;

// The type byte that leads each item in a record. Whoever decodes a record depends on these
// values, so existing ones must keep their numbers.
enum ItemTypeE : unsigned char {
    eItemBoolean = 2,
    eItemStringAscii = 3,
    eItemString = 4,
    eItemInt32 = 5,
    eItemUint32 = 6,
    eItemInt64 = 7,
    eItemUint64 = 8,
    eItemPointer32 = 9,
    eItemPointer64 = 10
};

constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 2;
constexpr int kBuildNumber = 11698;
// Builds from a release branch name it here; the main line has none.
constexpr char const* kBranchName = "";

// Two modules share a byte, starting after the marker (8 bytes) and the write position (4 bytes).
// Modules 5 and 6 both give 12 + 2 = 14. Module 0 would wrap around in the subtraction, so callers
// must handle it first.
unsigned levelByteOffset(unsigned module)
{
    return 12 + (module - 1) / 2;
}

// Odd modules use the low half of the byte and even modules the high half: module 5 is the low
// nibble of byte 14, module 6 the high one.
unsigned nibbleOf(unsigned char const* buffer, unsigned module)
{
    unsigned char const levels = buffer[levelByteOffset(module)];
    return (module & 1u) ? (levels & 0x0Fu) : (levels >> 4);
}

void putTwoDigits(char* to, int value)
{
    to[0] = static_cast<char>('0' + value / 10 % 10);
    to[1] = static_cast<char>('0' + value % 10);
}

} // namespace

// ---------------------------------------------------------------------------
// TraceErrorCode

QString TraceErrorCode::getErrorText() const
{
    // simplified() folds line breaks and runs of blanks into single spaces, which keeps the
    // message on one line of a text trace.
    QString text = Platform::errorText(muiErrorNumber).left(1024).simplified();
    if (text.isEmpty())
        text = QStringLiteral("Unknown error");
    // The message is appended after arg() has run, so a percent sequence inside it is left as it
    // is.
    return QStringLiteral(": (%1) ").arg(muiErrorNumber) + text;
}

// ---------------------------------------------------------------------------
// Construction

Trace::Trace()
    : mbArmed(false), mbBusy(false), muiProcessId(0), muiFormat(0), muiModule(0), muiRecordId(0),
      meLevel(TraceAlways), muiSourceLine(0), matTimeText{}, msIndent(QStringLiteral(" ")),
      meFileType(eTraceFileText), muiLinesInFile(0), muiFileCounter(0), muiLinesPerFile(0), muiFilesToKeep(0),
      mbOpeningFile(false), mpucBuffer(nullptr), muiBufferSize(0), muiInstance(0), muiSequence(0),
      muiWritePosition(0), muiCursor(0), muiCheckpoint(0), muiPreviousLength(0), muiMaximumBudget(0),
      muiBudget(0), matPrivateBuffer{}
{
    static struct {
        unsigned id;
        char const* name;
    } const names[] = {
        {0, "INVALID"},         {1, "CONFIG"},        {2, "SHAREDMEMORY"}, {3, "XMLLIST"},
        {4, "TCPSOCKET"},       {5, "NETADDRESS"},    {6, "MSG"},          {7, "CONTEXT"},
        {8, "SPAWN"},           {9, "MSGPACKET"},     {10, "DATACHANNEL"}, {11, "PROCESSCREATE"},
        {12, "RAWFILE"},        {13, "BPLUSTREE"},    {14, "BLOCKS"},      {15, "BLOCKCACHE"},
        {16, "PAGEDLIST"},      {17, "DATAPACKET"},   {18, "PACK"},        {19, "LOG"},
        {20, "TIMER"},          {22, "FIXEDPATH"},    {23, "VAZ"},         {25, "WMI"},
        {26, "LUCENE"},         {27, "PAGEDQUEUE"},   {28, "BUFFEREDFILE"}, {29, "BACKUP"},
        {30, "FLTRCFG"},        {31, "CHILDMANAGER"}, {1020, "TEMPLATE"},  {1021, "CATALOGSTORE"},
        {1022, "HUBVIEWER"},    {1023, "HUB"},        {1024, "APPLICATION"},
    };
    // Each Trace object gets its own copy of the names, so setModuleIdName() changes them for one
    // object and not for other threads.
    for (auto const& entry : names)
        mtModuleNames.insert(entry.id, QString::fromLatin1(entry.name));

    // mpucBuffer is still null here, so the levels carried over all read as 5. The setLevel() call
    // below replaces them with TraceNormal for every module.
    initializeBuffer(matPrivateBuffer, TRACE_PRIVATE_BUFFER_SIZE, true);
    spoThreadTrace = this;
    setLevel(mpucBuffer, TraceNormal, 0);
}

Trace::~Trace()
{
    // A newer Trace on this thread may have taken over the pointer, in which case it must stay.
    if (spoThreadTrace == this)
        spoThreadTrace = nullptr;
    if (mpoTextStream)
        mpoTextStream->flush();
    // Both streams hold a plain pointer to the file, so they have to go before it does.
    mpoTextStream.reset();
    mpoDataStream.reset();
    mpoFile.reset();
}

// ---------------------------------------------------------------------------
// Statement protocol

void Trace::stampTime()
{
    // Builds day, hour, minute, second and milliseconds as fixed-width digits: the 7th at
    // 14:05:09.123 becomes 07140509.123. The text line shows all 12 characters, while the record
    // keeps the first 10 and so ends at tenths of a second.
    Platform::LocalTimeS const now = Platform::localTimeNow();
    putTwoDigits(matTimeText, now.miDay);
    putTwoDigits(matTimeText + 2, now.miHour);
    putTwoDigits(matTimeText + 4, now.miMinute);
    putTwoDigits(matTimeText + 6, now.miSecond);
    matTimeText[8] = '.';
    int const msec = now.miMillisecond;
    matTimeText[9] = static_cast<char>('0' + msec / 100 % 10);
    putTwoDigits(matTimeText + 10, msec % 100);
    matTimeText[12] = 0;
}

void Trace::setSourceBaseName(char const* sourceFile)
{
    if (sourceFile == nullptr) {
        msSourceBaseName.resize(0);
        return;
    }
    // Finds the part after the last slash of either kind, then stops at the first dot:
    // src/trace.test.cpp yields trace.
    char const* base = sourceFile;
    for (char const* p = sourceFile; *p != 0; ++p) {
        if (*p == '\\' || *p == '/')
            base = p + 1;
    }
    std::size_t length = 0;
    bool ascii = true;
    while (base[length] != 0 && base[length] != '.') {
        if (static_cast<unsigned char>(base[length]) >= 0x80)
            ascii = false;
        ++length;
    }
    // Widening byte by byte is right for ASCII alone. Any byte from 0x80 up sends the name through
    // the UTF-8 decoder, at the price of a new string.
    if (!ascii) {
        msSourceBaseName = QString::fromUtf8(base, static_cast<qsizetype>(length));
        return;
    }
    // Reuses the string's storage: no allocation once it has grown.
    msSourceBaseName.resize(static_cast<qsizetype>(length));
    QChar* to = msSourceBaseName.data();
    for (std::size_t i = 0; i < length; ++i)
        to[i] = QChar(static_cast<char16_t>(base[i]));
}

Trace& Trace::entry(int indent, char const* sourceFile, unsigned line)
{
    if (!mbArmed)
        return *this;
    stampTime();
    // A negative indent takes effect before the line prefix is written and a positive one after
    // it, so the lines that open and close a block line up and those between them are shifted. The
    // strict comparison leaves at least one blank: with three blanks, -2 leaves one and -3 changes
    // nothing.
    if (indent < 0 && msIndent.size() > -static_cast<qsizetype>(indent))
        msIndent.chop(-static_cast<qsizetype>(indent));
    setSourceBaseName(sourceFile);
    muiSourceLine = line;

    // Open the record: the start frame is written over the trailer at commit.
    unsigned const nameLength = std::min<unsigned>(static_cast<unsigned>(msSourceBaseName.size()), kMaximumTextLength);
    // For the name trace this is 2 * 5 + 39 = 49 bytes, with the start frame included although it
    // is written later, at commit.
    unsigned const headerSize = 2 * nameLength + kRecordFixedSize;
    muiBudget = muiMaximumBudget;
    if (headerSize < muiBudget) {
        // The header takes its share of the budget, so that the whole record
        // and the trailer after it fit the ring.
        muiBudget -= headerSize;
        // Leaves a gap for the start frame and wraps past the header. In a 1000-byte buffer, whose
        // header takes 524, a write position of 990 gives 1007, which becomes 531.
        muiCursor = muiWritePosition + TRACE_FRAME_SIZE;
        if (muiCursor >= muiBufferSize)
            muiCursor = muiCursor - muiBufferSize + TRACE_BUFFER_HEADER_SIZE;
        for (int i = 0; i < 10; ++i)
            writeByte(static_cast<unsigned char>(matTimeText[i]));
        writeByte(0);
        writeByte(static_cast<unsigned char>(meLevel));
        writeLittleEndian(muiModule, 2);
        writeLittleEndian(muiRecordId, 2);
        writeLittleEndian(muiSourceLine, 4);
        writeLittleEndian(nameLength, 2);
        QChar const* name = msSourceBaseName.constData();
        for (unsigned i = 0; i < nameLength; ++i)
            writeLittleEndian(name[i].unicode(), 2);
        // The checkpoint is the end of the last complete part of the record. A value other than
        // zero also tells flush() that there is a record to commit.
        muiCheckpoint = muiCursor;
    } else {
        // The header does not fit. A zero budget refuses every item and a zero checkpoint keeps
        // flush() from committing, while the text line is still written in full.
        muiBudget = 0;
        muiCheckpoint = 0;
    }

    if (textFileOpen())
        writeLinePrefix();
    // The first operand gets no leading blank, and format settings left over from before are
    // discarded. resetFormat() turns the blank on for the operands that follow.
    muiFormat = 0;
    if (indent > 0)
        msIndent.append(QString(indent, QLatin1Char(' ')));
    return *this;
}

void Trace::writeLinePrefix()
{
    QTextStream& stream = *mpoTextStream;
    // 14 characters of name, the colon and a line number of up to five digits just fill the
    // 20-column field set below. A field width is a minimum, so a longer number shifts the rest of
    // the line and is not cut.
    QString const location = msSourceBaseName.left(14) + QLatin1Char(':') + QString::number(muiSourceLine);
    QString moduleName = mtModuleNames.value(muiModule);
    if (moduleName.isEmpty())
        moduleName = QString::number(muiModule);
    stream.setFieldAlignment(QTextStream::AlignRight);
    stream << QLatin1StringView(matTimeText, 12) << ' ' << static_cast<unsigned>(meLevel) << ' ';
    stream.setFieldAlignment(QTextStream::AlignLeft);
    stream.setFieldWidth(12);
    stream << moduleName.left(12);
    stream.setFieldAlignment(QTextStream::AlignRight);
    // The width applies to each item streamed, so it goes back to 0 before every separator, which
    // would otherwise be padded as well.
    stream.setFieldWidth(0);
    stream << ' ';
    stream.setFieldAlignment(QTextStream::AlignLeft);
    stream.setFieldWidth(20);
    stream << location;
    stream.setFieldAlignment(QTextStream::AlignRight);
    stream.setFieldWidth(0);
    stream << msIndent;
    stream.reset();
}

Trace& Trace::flush()
{
    mbBusy = false;
    if (!mbArmed)
        return *this;
    if (muiCheckpoint != 0) {
        // commitRecord() moves muiWritePosition on, so the start of the record is saved first. Its
        // length can be read from muiPreviousLength afterwards.
        unsigned const start = muiWritePosition;
        commitRecord();
        if (mpoDataStream)
            writeRecordToFile(start, muiPreviousLength);
    }
    if (mpoTextStream) {
        *mpoTextStream << '\n';
        mpoTextStream->flush();
    }
    ++muiLinesInFile;
    // Cleared before setFile() can run, since that function issues a trace statement of its own.
    mbArmed = false;
    // The version line written by setFile() counts towards the limit too. With a limit of one line
    // it would open yet another file from within setFile(), which mbOpeningFile prevents.
    if (muiLinesPerFile != 0 && muiLinesInFile >= muiLinesPerFile && !mbOpeningFile)
        setFile();
    return *this;
}

void Trace::commitRecord()
{
    // There is room for this byte because entry() and reserveItem() both insist on a size strictly
    // below the budget, so at least one byte is left over.
    writeByte(kEndMarker);
    unsigned const end = muiCursor;
    unsigned length = end - muiWritePosition;
    // The record ran past the end of the ring. In a 1000-byte buffer with a 524-byte header, a
    // record from 980 to 561 has 561 + 476 - 980 = 57 bytes.
    if (end < muiWritePosition)
        length = end + (muiBufferSize - TRACE_BUFFER_HEADER_SIZE) - muiWritePosition;

    // Clears the place of the coming trailer while the old trailer still closes the ring. Once the
    // start frame opens the new record, whoever reads on behind it finds zeros there and not
    // remains of an overwritten record.
    writeInvalidHeader();
    std::atomic_thread_fence(std::memory_order_release);
    muiCursor = muiWritePosition;
    // Must come before the sequence number and length change: the start frame carries the current
    // number and the length of the record before, while the trailer written below carries the next
    // number and the length of this record.
    writeStart();
    ++muiSequence;
    muiPreviousLength = length;
    std::atomic_thread_fence(std::memory_order_release);
    muiCursor = end;
    writeTrailer();
    std::atomic_thread_fence(std::memory_order_release);
    // The position is published last, when both frames are in place, so it never points at a place
    // without a trailer.
    muiWritePosition = end;
    writePosition();
    muiCheckpoint = 0;
}

void Trace::writeRecordToFile(unsigned start, unsigned length)
{
    // The record without its start frame, in at most two pieces of the ring.
    unsigned const bodyLength = length - TRACE_FRAME_SIZE;
    unsigned from = start + TRACE_FRAME_SIZE;
    if (from >= muiBufferSize)
        from = from - muiBufferSize + TRACE_BUFFER_HEADER_SIZE;
    // Continuing the example of a 57-byte record at 980 in a 1000-byte buffer: the body is 40
    // bytes from 997, so 3 bytes come from the end of the ring and 37 from just behind the header.
    // The count written ahead of them covers both pieces.
    unsigned const first = std::min(bodyLength, muiBufferSize - from);
    *mpoDataStream << static_cast<qint32>(bodyLength);
    mpoDataStream->writeRawData(reinterpret_cast<char const*>(mpucBuffer + from), static_cast<int>(first));
    if (first < bodyLength)
        mpoDataStream->writeRawData(reinterpret_cast<char const*>(mpucBuffer + TRACE_BUFFER_HEADER_SIZE),
                                    static_cast<int>(bodyLength - first));
    mpoFile->flush();
}

// ---------------------------------------------------------------------------
// Operands

void Trace::renderText(QStringView text, bool quoted)
{
    QTextStream& stream = *mpoTextStream;
    // Leaves width and alignment set on the stream, which is why reset() follows once the text is
    // out.
    setStreamFormat(stream, eTraceFormatText, muiFormat);
    if (quoted)
        stream << '\'' << text << '\'';
    else
        stream << text;
    stream.reset();
}

void Trace::textOperand(QStringView text, bool quoted)
{
    // The record is written first and on its own terms: writeString() may cut or drop the text,
    // while the text file receives all of it. resetFormat() comes last, because both outputs need
    // the current format.
    writeString(text);
    if (textFileOpen())
        renderText(text, quoted);
    resetFormat();
}

Trace& Trace::operator<<(char const* text)
{
    if (!mbArmed)
        return *this;
    char const* const shown = text != nullptr ? text : "(null)";
    std::size_t const length = std::strlen(shown);
    // Stored as bytes and shown without quotes, unlike the string classes, so plain message text
    // can be told from values in the output.
    writeStringAscii(shown, static_cast<unsigned>(std::min<std::size_t>(length, kMaximumTextLength)));
    if (textFileOpen())
        renderText(QString::fromUtf8(shown, static_cast<qsizetype>(length)), false);
    resetFormat();
    return *this;
}

Trace& Trace::operator<<(QString const& text)
{
    // A null string shows as (null) and an empty one as a pair of quotes, so the two can be told
    // apart.
    if (mbArmed)
        textOperand(text.isNull() ? QStringView(u"(null)") : QStringView(text), true);
    return *this;
}

Trace& Trace::operator<<(QString const* text)
{
    if (mbArmed)
        textOperand(text == nullptr || text->isNull() ? QStringView(u"(null)") : QStringView(*text), true);
    return *this;
}

Trace& Trace::operator<<(unsigned short const* text)
{
    if (!mbArmed)
        return *this;
    if (text == nullptr) {
        textOperand(u"(null)", true);
        return *this;
    }
    // The text must end in a zero unit, since nothing else limits this scan.
    qsizetype length = 0;
    while (text[length] != 0)
        ++length;
    textOperand(QStringView(reinterpret_cast<char16_t const*>(text), length), true);
    return *this;
}

Trace& Trace::operator<<(QByteArray const& bytes)
{
    if (mbArmed)
        textOperand(QString::fromUtf8(bytes), true);
    return *this;
}

Trace& Trace::operator<<(Extent const& extent)
{
    if (mbArmed) {
        if (extent.data() == nullptr)
            textOperand(u"(null)", true);
        else
            textOperand(extent.toQString(), true);
    }
    return *this;
}

Trace& Trace::operator<<(TraceErrorCode const& error)
{
    // Unquoted, as the text brings its own colon and error number.
    if (mbArmed)
        textOperand(error.getErrorText(), false);
    return *this;
}

Trace& Trace::operator<<(bool value)
{
    if (!mbArmed)
        return *this;
    writeBoolean(value);
    if (textFileOpen())
        renderText(value ? u"true" : u"false", false);
    resetFormat();
    return *this;
}

Trace& Trace::operator<<(int value)
{
    if (!mbArmed)
        return *this;
    writeInt32(value);
    if (textFileOpen())
        renderTraceInteger(*mpoTextStream, muiFormat, value);
    resetFormat();
    return *this;
}

Trace& Trace::operator<<(unsigned int value)
{
    if (!mbArmed)
        return *this;
    writeUint32(value);
    if (textFileOpen())
        renderTraceInteger(*mpoTextStream, muiFormat, value);
    resetFormat();
    return *this;
}

Trace& Trace::operator<<(long long value)
{
    if (!mbArmed)
        return *this;
    writeInt64(value);
    if (textFileOpen())
        renderTraceInteger(*mpoTextStream, muiFormat, value);
    resetFormat();
    return *this;
}

Trace& Trace::operator<<(unsigned long long value)
{
    if (!mbArmed)
        return *this;
    writeUint64(value);
    if (textFileOpen())
        renderTraceInteger(*mpoTextStream, muiFormat, value);
    resetFormat();
    return *this;
}

Trace& Trace::operator<<(void const* pointer)
{
    if (!mbArmed)
        return *this;
    writePointer(pointer);
    if (textFileOpen()) {
        QTextStream& stream = *mpoTextStream;
        setStreamFormat(stream, eTraceFormatPointer, muiFormat);
        // Sent as an integer so that the base and padding chosen by setStreamFormat() apply.
        stream << static_cast<quint64>(reinterpret_cast<quintptr>(pointer));
        stream.reset();
    }
    resetFormat();
    return *this;
}

Trace& Trace::operator<<(TraceWidthS width)
{
    // Replaces the width and keeps the other flags. Bits outside the width mask are dropped, so an
    // oversized width cannot switch on a flag.
    muiFormat = (muiFormat & ~TRACE_FORMAT_WIDTH) | (width.muiWidth & TRACE_FORMAT_WIDTH);
    return *this;
}

Trace& Trace::left()
{
    muiFormat |= TRACE_FORMAT_LEFT;
    return *this;
}

Trace& Trace::hex()
{
    // Hexadecimal, octal and left alignment exclude one another here, so the later of hex() and
    // oct() wins. The setting lasts for one operand, as resetFormat() clears it.
    muiFormat = (muiFormat | TRACE_FORMAT_HEX) & ~(TRACE_FORMAT_OCT | TRACE_FORMAT_LEFT);
    return *this;
}

Trace& Trace::oct()
{
    muiFormat = (muiFormat | TRACE_FORMAT_OCT) & ~(TRACE_FORMAT_HEX | TRACE_FORMAT_LEFT);
    return *this;
}

Trace& Trace::pack()
{
    // Drops the blank before the next operand, which then follows directly on the text before it.
    muiFormat &= ~TRACE_FORMAT_SPACE;
    return *this;
}

void Trace::setStreamFormat(QTextStream& stream, TraceFormatE rule, unsigned format)
{
    // The separating blank is written at width 0, as it would otherwise be padded like a value.
    // The settings made below stay on the stream until the caller resets it.
    stream.setFieldWidth(0);
    if (format & TRACE_FORMAT_SPACE)
        stream << ' ';
    unsigned const width = format & TRACE_FORMAT_WIDTH;
    switch (rule) {
    case eTraceFormatText:
        stream.setFieldAlignment((format & TRACE_FORMAT_LEFT) ? QTextStream::AlignLeft : QTextStream::AlignRight);
        stream.setFieldWidth(static_cast<int>(width));
        break;
    case eTraceFormatInteger: {
        stream.setFieldAlignment(QTextStream::AlignRight);
        unsigned const mode = format & (TRACE_FORMAT_HEX | TRACE_FORMAT_OCT | TRACE_FORMAT_LEFT);
        // Plain decimal is the one integer mode that passes the width on unchanged. With the left
        // flag set, the last branch applies and the number is written without padding.
        if (mode == 0) {
            stream.setIntegerBase(10);
            stream.setFieldWidth(static_cast<int>(width));
        } else if (mode == TRACE_FORMAT_HEX) {
            stream << "0x";
            stream.setPadChar(QLatin1Char('0'));
            stream.setIntegerBase(16);
            // The prefix counts towards the width: at width 8, 255 comes out as 0x and six digits,
            // 0x0000ff.
            stream.setFieldWidth(width > 2 ? static_cast<int>(width - 2) : 0);
        } else if (mode == TRACE_FORMAT_OCT) {
            stream << "0";
            stream.setPadChar(QLatin1Char('0'));
            stream.setIntegerBase(8);
            // The single leading zero counts too: at width 6, the value 8 becomes 000010.
            stream.setFieldWidth(width > 1 ? static_cast<int>(width - 1) : 0);
        } else {
            stream.setIntegerBase(10);
        }
        break;
    }
    case eTraceFormatPointer:
        stream.setFieldAlignment(QTextStream::AlignRight);
        stream << "0x";
        stream.setPadChar(QLatin1Char('0'));
        stream.setIntegerBase(16);
        // Without a width at least eight digits are shown. As this is a minimum, a longer 64-bit
        // address still appears in full.
        stream.setFieldWidth(width == 0 ? 8 : (width > 2 ? static_cast<int>(width - 2) : 0));
        break;
    }
}

// ---------------------------------------------------------------------------
// Record items

void Trace::writeLittleEndian(unsigned long long value, unsigned bytes)
{
    // Taking the value apart by shifts gives the same byte order on every host.
    for (unsigned i = 0; i < bytes; ++i) {
        writeByte(static_cast<unsigned char>(value & 0xFF));
        value >>= 8;
    }
}

bool Trace::reserveItem(unsigned size)
{
    // With 8 bytes left a 7-byte item fits and leaves one for the end marker; with 7 left it is
    // refused. Setting the budget to zero then refuses all later items as well, so a record never
    // has a gap in the middle.
    if (size >= muiBudget) {
        muiBudget = 0;
        return false;
    }
    muiBudget -= size;
    return true;
}

void Trace::writeFormat()
{
    writeLittleEndian(muiFormat & 0xFFFF, 2);
}

void Trace::writeBoolean(bool value)
{
    // One byte of type, two of format and one of value. The size reserved must match exactly what
    // is written below, here and in the other item writers.
    if (!reserveItem(4))
        return;
    writeByte(eItemBoolean);
    writeFormat();
    writeByte(value ? 1 : 0);
}

void Trace::writeInt32(int value)
{
    if (!reserveItem(7))
        return;
    writeByte(eItemInt32);
    writeFormat();
    // The conversion to unsigned keeps the bit pattern, so -1 is stored as four bytes of 0xFF and
    // the type byte tells a reader that it is signed.
    writeLittleEndian(static_cast<unsigned>(value), 4);
}

void Trace::writeUint32(unsigned value)
{
    if (!reserveItem(7))
        return;
    writeByte(eItemUint32);
    writeFormat();
    writeLittleEndian(value, 4);
}

void Trace::writeInt64(long long value)
{
    if (!reserveItem(11))
        return;
    writeByte(eItemInt64);
    writeFormat();
    writeLittleEndian(static_cast<unsigned long long>(value), 8);
}

void Trace::writeUint64(unsigned long long value)
{
    if (!reserveItem(11))
        return;
    writeByte(eItemUint64);
    writeFormat();
    writeLittleEndian(value, 8);
}

void Trace::writePointer(void const* pointer)
{
    // A pointer is stored at its full width: 32-bit (type 9) or 64-bit (type 10).
    constexpr unsigned bytes = sizeof(void const*) == 8 ? 8 : 4;
    if (!reserveItem(3 + bytes))
        return;
    writeByte(bytes == 8 ? eItemPointer64 : eItemPointer32);
    writeFormat();
    writeLittleEndian(static_cast<unsigned long long>(reinterpret_cast<quintptr>(pointer)), bytes);
}

void Trace::writeString(QStringView text)
{
    unsigned const length = static_cast<unsigned>(std::min<qsizetype>(text.size(), kMaximumTextLength));
    // Five bytes of type, format and length, then two per UTF-16 unit: abc takes 11 bytes here and
    // 8 as an ASCII item. The stored length counts units, not bytes.
    if (!reserveItem(2 * length + 5))
        return;
    writeByte(eItemString);
    writeFormat();
    writeLittleEndian(length, 2);
    char16_t const* units = text.utf16();
    for (unsigned i = 0; i < length; ++i)
        writeLittleEndian(units[i], 2);
}

void Trace::writeStringAscii(char const* text, unsigned length)
{
    if (!reserveItem(length + 5))
        return;
    writeByte(eItemStringAscii);
    writeFormat();
    writeLittleEndian(length, 2);
    for (unsigned i = 0; i < length; ++i)
        writeByte(static_cast<unsigned char>(text[i]));
}

void Trace::resetFormat()
{
    // Ends an operand: its format is used up, and the next one starts with a leading blank and
    // nothing else.
    muiFormat = TRACE_FORMAT_SPACE;
    // A successful reservation leaves at least one byte, so zero means that an item was refused or
    // that no record is open. The cursor then goes back to the end of the last complete item,
    // where commitRecord() puts the end marker.
    if (muiBudget != 0)
        muiCheckpoint = muiCursor;
    else
        muiCursor = muiCheckpoint;
}

void Trace::writeFrame(unsigned char kind, unsigned sequence, unsigned previousLength)
{
    // Kind, eight marker bytes, sequence number and length make 17 bytes, the same for start and
    // trailer. That lets one replace the other in place.
    writeByte(kind);
    for (unsigned char byte : kFrameMagic)
        writeByte(byte);
    writeLittleEndian(sequence, 4);
    writeLittleEndian(previousLength, 4);
}

void Trace::writeStart()
{
    writeFrame(kFrameStart, muiSequence, muiPreviousLength);
}

void Trace::writeTrailer()
{
    writeFrame(kFrameTrailer, muiSequence, muiPreviousLength);
}

void Trace::writeInvalidHeader()
{
    for (unsigned i = 0; i < TRACE_FRAME_SIZE; ++i)
        writeByte(0);
}

void Trace::writePosition()
{
    // Stored in bytes 8 to 11, between the active marker and the module levels.
    qToLittleEndian<quint32>(muiWritePosition, mpucBuffer + 8);
}

// ---------------------------------------------------------------------------
// Buffers

void Trace::initializeBuffer(unsigned char* buffer, unsigned size, bool keepLevels)
{
    if (buffer == nullptr || size < TRACE_BUFFER_MINIMUM_SIZE) {
        // An unusable buffer means falling back to the private one with the levels kept. If the
        // private buffer is already in use, it stays as it is, records included.
        if (mpucBuffer != matPrivateBuffer)
            initializeBuffer(matPrivateBuffer, TRACE_PRIVATE_BUFFER_SIZE, true);
        return;
    }
    TraceFilter levels;
    // Read before the memset below, because the new buffer may be the one already in use.
    if (keepLevels)
        getFilter(mpucBuffer, levels);
    ++muiInstance;
    muiSequence = 1;
    // Retires the old buffer, so that no more than one of the two is marked active by this object.
    if (mpucBuffer != nullptr)
        active(mpucBuffer, false);

    mpucBuffer = buffer;
    muiBufferSize = size;
    // Buffers of 541 to 558 bytes have no room for a record; they record nothing.
    muiMaximumBudget = size > kBudgetReserve ? size - kBudgetReserve : 0;
    // A statement open during the switch is lost to the ring: its remaining items find no budget
    // and flush() finds no checkpoint.
    muiBudget = 0;
    muiCheckpoint = 0;
    std::memset(buffer, 0, size);

    muiWritePosition = TRACE_BUFFER_HEADER_SIZE;
    muiCursor = TRACE_BUFFER_HEADER_SIZE;
    // An empty ring still ends in a trailer, which the first commit turns into a start frame.
    writeTrailer();
    writePosition();
    // The marker goes in once the trailer and the write position are there, so a buffer marked
    // active already has a valid end.
    active(buffer, true);
    if (keepLevels)
        setFilter(buffer, levels);
}

void Trace::disable()
{
    if (mpucBuffer == nullptr)
        return;
    // The marker must be cleared while the pointer is still known. Clearing mbArmed as well stops
    // the operands of a statement in progress from writing through a null buffer.
    active(mpucBuffer, false);
    mpucBuffer = nullptr;
    mbArmed = false;
    muiCheckpoint = 0;
}

bool Trace::active() const
{
    return active(mpucBuffer);
}

void Trace::active(bool on)
{
    if (Trace* trace = object())
        active(trace->mpucBuffer, on);
}

bool Trace::active(unsigned char const* buffer)
{
    return buffer != nullptr && std::memcmp(buffer, kActiveMarkers, sizeof kActiveMarkers) == 0;
}

void Trace::active(unsigned char* buffer, bool on)
{
    if (buffer == nullptr)
        return;
    if (on)
        std::memcpy(buffer, kActiveMarkers, sizeof kActiveMarkers);
    else
        std::memset(buffer, 0, sizeof kActiveMarkers);
}

void Trace::setLevel(unsigned char* buffer, TraceLevelE level, unsigned module)
{
    if (buffer == nullptr || module > TRACE_MODULE_COUNT)
        return;
    // A level has four bits, so higher bits are cut off here and cannot spill into the
    // neighbouring module.
    unsigned const value = static_cast<unsigned>(level) & 0x0Fu;
    if (module == 0) {
        // Module 0 stands for all modules. Level 3, for example, fills every byte with 0x33.
        std::memset(buffer + 12, static_cast<int>(value | (value << 4)), TRACE_MODULE_COUNT / 2);
        return;
    }
    unsigned char& levels = buffer[levelByteOffset(module)];
    if (module & 1u)
        levels = static_cast<unsigned char>((levels & 0xF0u) | value);
    else
        levels = static_cast<unsigned char>((levels & 0x0Fu) | (value << 4));
}

TraceLevelE Trace::getLevel(unsigned char const* buffer, unsigned module)
{
    // Unlike in setLevel(), module 0 has no meaning when reading. It gets the fallback 5, as do a
    // null buffer and a stored nibble above TraceDebug.
    if (buffer == nullptr || module == 0 || module > TRACE_MODULE_COUNT)
        return static_cast<TraceLevelE>(5);
    unsigned const nibble = nibbleOf(buffer, module);
    return static_cast<TraceLevelE>(nibble <= TraceDebug ? nibble : 5);
}

void Trace::getFilter(unsigned char const* buffer, TraceFilter& filter)
{
    // A null buffer is allowed and gives level 5 for every module.
    for (unsigned module = 1; module <= TRACE_MODULE_COUNT; ++module)
        filter.setLevel(getLevel(buffer, module), module);
}

void Trace::setFilter(unsigned char* buffer, TraceFilter const& filter)
{
    if (buffer == nullptr)
        return;
    for (unsigned module = 1; module <= TRACE_MODULE_COUNT; ++module)
        setLevel(buffer, filter.getLevel(module), module);
}

void Trace::lowerLevel(unsigned char* buffer, TraceLevelE level, unsigned module)
{
    if (buffer == nullptr || module > TRACE_MODULE_COUNT)
        return;
    if (module == 0) {
        // Each module is compared with its own current level, and each call traces a line of its
        // own, so this produces one line per module.
        for (unsigned each = 1; each <= TRACE_MODULE_COUNT; ++each)
            lowerLevel(buffer, level, each);
        return;
    }
    // Compares the raw nibble, without the fallback to 5 that getLevel() applies.
    unsigned const current = nibbleOf(buffer, module);
    QString const name = getModuleIdName(module);
    // Levels can go down here but not up; an equal or higher request is merely reported. A module
    // without a name appears as (null) in the line.
    if (static_cast<unsigned>(level) < current) {
        QTRACE(eTraceContext, TraceAlways,
               << "Lower trace level from" << current << "to" << static_cast<unsigned>(level) << "for" << name);
        setLevel(buffer, level, module);
    } else {
        QTRACE(eTraceContext, TraceAlways,
               << "Do not change trace level from" << current << "to" << static_cast<unsigned>(level) << "for"
               << name);
    }
}

// ---------------------------------------------------------------------------
// Levels and modules of the calling thread's trace object

void Trace::setLevel(TraceLevelE level, unsigned module)
{
    if (Trace* trace = object())
        setLevel(trace->mpucBuffer, level, module);
}

TraceLevelE Trace::getLevel(unsigned module)
{
    Trace* trace = object();
    // Without a trace object the answer is 5, the same as for an invalid module.
    return trace != nullptr ? getLevel(trace->mpucBuffer, module) : static_cast<TraceLevelE>(5);
}

void Trace::setLevel(TraceLevelE level, QString const& module)
{
    Trace* trace = object();
    if (trace == nullptr)
        return;
    // An empty string is not a number. The test accepts the digits 0 to 9 alone, so signs, blanks
    // and other scripts' digits go to the name lookup.
    bool digits = !module.isEmpty();
    for (QChar c : module)
        digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    if (digits) {
        bool ok = false;
        unsigned const number = module.toUInt(&ok, 10);
        // The text 0 is not taken as module 0, which would change all modules, and a number too
        // large for an unsigned fails the conversion. Both go on to the name lookup.
        if (ok && number != 0) {
            setLevel(trace->mpucBuffer, level, number);
            return;
        }
    }
    // Does not stop at the first match, as several ids may share a name. The comparison is exact,
    // including upper and lower case.
    for (auto it = trace->mtModuleNames.cbegin(); it != trace->mtModuleNames.cend(); ++it) {
        if (it.value() == module)
            setLevel(trace->mpucBuffer, level, it.key());
    }
}

void Trace::lowerLevel(TraceLevelE level, unsigned module)
{
    if (Trace* trace = object())
        lowerLevel(trace->mpucBuffer, level, module);
}

void Trace::getFilter(TraceFilter& filter)
{
    if (Trace* trace = object())
        getFilter(trace->mpucBuffer, filter);
}

void Trace::setFilter(TraceFilter const& filter)
{
    if (Trace* trace = object())
        setFilter(trace->mpucBuffer, filter);
}

void Trace::setModuleIdName(unsigned id, QString const& name)
{
    if (Trace* trace = object())
        trace->mtModuleNames.insert(id, name);
}

QString Trace::getModuleIdName(unsigned id)
{
    Trace* trace = object();
    return trace != nullptr ? trace->mtModuleNames.value(id) : QString();
}

QList<QPair<QString, unsigned>> Trace::moduleList()
{
    QList<QPair<QString, unsigned>> list;
    Trace* trace = object();
    if (trace == nullptr)
        return list;
    for (auto it = trace->mtModuleNames.cbegin(); it != trace->mtModuleNames.cend(); ++it) {
        if (it.key() != 0 && !it.value().isEmpty())
            list.append(qMakePair(it.value(), it.key()));
    }
    // Pairs compare by name first, so the list is alphabetical, with ids deciding between equal
    // names.
    std::sort(list.begin(), list.end());
    return list;
}

void Trace::setProcessId(unsigned processId)
{
    if (Trace* trace = object())
        trace->muiProcessId = processId;
}

unsigned Trace::getProcessId()
{
    Trace* trace = object();
    return trace != nullptr ? trace->muiProcessId : 0;
}

// ---------------------------------------------------------------------------
// Trace files

bool Trace::file(QString const& baseName, unsigned linesPerFile, unsigned filesToKeep, TraceFileTypeE type)
{
    if (mpoTextStream)
        mpoTextStream->flush();
    meFileType = type;
    muiLinesPerFile = linesPerFile;
    muiFilesToKeep = filesToKeep;
    msFileBaseName = baseName;
    // Numbering starts afresh for each base name; setFile() counts up before use, so the first
    // file is number 1. With linesPerFile at 0 there is a single file without a number.
    muiFileCounter = 0;
    return setFile();
}

bool Trace::setFile()
{
    // Counts up even if the file cannot be created. Later statements then go to the ring alone,
    // and with a line limit the next attempt comes after that many more lines, under the next
    // number.
    ++muiFileCounter;
    muiLinesInFile = 0;
    if (mpoTextStream)
        mpoTextStream->flush();
    // The streams refer to the file, so they are closed before it.
    mpoTextStream.reset();
    mpoDataStream.reset();
    mpoFile.reset();

    QString name;
    if (muiLinesPerFile == 0) {
        name = msFileBaseName + QStringLiteral(".tra");
    } else {
        // Removes one file per step: when number 4 opens with three to keep, 000001 goes and 2, 3
        // and 4 remain. A filesToKeep of 0 keeps them all.
        if (muiFilesToKeep != 0 && muiFilesToKeep < muiFileCounter)
            QFile::remove(msFileBaseName + QStringLiteral("-%1.tra").arg(muiFileCounter - muiFilesToKeep, 6, 10,
                                                                        QLatin1Char('0')));
        name = msFileBaseName + QStringLiteral("-%1.tra").arg(muiFileCounter, 6, 10, QLatin1Char('0'));
    }

    // Always a new file: whatever had its name (an old trace, a link planted
    // there) is removed, never written through.
    unsigned error = 0;
    int const descriptor = Platform::createPrivateFile(name, error);
    if (descriptor < 0)
        return false;
    auto file = std::make_unique<QFile>();
    // With AutoCloseHandle the QFile owns the descriptor once it is open. If opening fails it has
    // not taken it over, so it is closed by hand.
    if (!file->open(descriptor, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        Platform::closeFile(descriptor, error);
        return false;
    }
    mpoFile = std::move(file);
    muiPreviousLength = 0;
    if (meFileType == eTraceFileBinary) {
        mpoDataStream = std::make_unique<QDataStream>(mpoFile.get());
        // Matches the byte order inside the records, so the length ahead of each one reads the
        // same way as its fields.
        mpoDataStream->setByteOrder(QDataStream::LittleEndian);
    } else {
        mpoTextStream = std::make_unique<QTextStream>(mpoFile.get());
        mpoTextStream->setEncoding(QStringConverter::Utf8);
        mpoTextStream->setFieldAlignment(QTextStream::AlignRight);
    }

    // The version line below runs through the normal statement path, and the flag keeps its
    // flush() from starting another file.
    mbOpeningFile = true;
    if (kBranchName[0] != 0) {
        QTRACE(eTraceContext, TraceAlways,
               << "Major Version:" << kVersionMajor << "Minor version:" << kVersionMinor << "Build number"
               << kBuildNumber << "Branch name" << QString::fromLatin1(kBranchName));
    } else {
        QTRACE(eTraceContext, TraceAlways,
               << "Major Version:" << kVersionMajor << "Minor version:" << kVersionMinor << "Build number"
               << kBuildNumber << "Mainline");
    }
    mbOpeningFile = false;
    return true;
}

} // namespace Quarn
