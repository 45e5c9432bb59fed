/*
 * Finds the trace folder in the registry, opens a trace file in a given folder and builds its text
 * lines one at a time. line() checks the level and the file, then calls begin(), which puts the
 * start of the line in mqEntry; the << operators turn values into text and append it through
 * item(); end() writes the finished entry. mqEntry and muiItemState belong to the line in progress
 * and are guarded by the lock that begin() takes and end() gives back. Format items such as Hex or
 * Width only change muiItemState, so they must come before their value.
 */
#include "shadowcopylibrary/tracefile.h"

#include "platform/fileapi.h"
#include "platform/helperapi.h"
#include "platform/registry.h"

#include <QDateTime>

namespace {

QString const REGISTRY_KEY = QStringLiteral("SOFTWARE\\Quarn Software");
// The value is read into 2,048 bytes of UTF-16 with its terminator.
constexpr qsizetype MAXIMUM_VALUE_CHARACTERS = 1023;

// Leaves value untouched when it returns false. The text ends at its first NUL and the length is
// checked after that cut, so characters behind the NUL do not count.
bool readValue(Quarn::Platform::Registry const& registry, QString const& name, QString& value)
{
    QString text;
    if (registry.readString(REGISTRY_KEY, name, text) != Quarn::Platform::Registry::eRegistryOk)
        return false;
    qsizetype const end = text.indexOf(QChar(0));
    if (end >= 0)
        text.truncate(end);
    if (text.size() > MAXIMUM_VALUE_CHARACTERS)
        return false;
    value = text;
    return true;
}

// With left the fill goes behind the text: 42 in width 5 is "42   ", without it "   42". Text that
// fills the width or exceeds it comes back uncut, which also keeps the padding length below
// positive.
QByteArray padded(QByteArray const& text, unsigned width, bool left, char fill = ' ')
{
    if (static_cast<unsigned>(text.size()) >= width)
        return text;
    QByteArray const padding(static_cast<qsizetype>(width) - text.size(), fill);
    return left ? text + padding : padding + text;
}

} // namespace

TraceFile::TraceFile() : miFile(-1), muiItemState(0) {}

TraceFile::~TraceFile()
{
    if (miFile >= 0) {
        unsigned error = 0;
        Quarn::Platform::closeFile(miFile, error);
    }
}

TraceFile& TraceFile::global()
{
    static TraceFile file;
    return file;
}

QString TraceFile::findTraceFolder()
{
    Quarn::Platform::Registry const registry;
    return findTraceFolder(registry);
}

QString TraceFile::findTraceFolder(Quarn::Platform::Registry const& registry)
{
    QString folder;
    // A value that is present but empty ends the search too: the empty folder is returned and
    // "Home" is not read.
    if (readValue(registry, QStringLiteral("Trace"), folder))
        return folder;
    if (readValue(registry, QStringLiteral("Home"), folder))
        return folder + QStringLiteral("/runtime/trace");
    return QString();
}

bool TraceFile::open(QString const& folder, QString const& namePart)
{
    std::lock_guard<std::mutex> const guard(moLock);
    qint64 const now = qMax<qint64>(0, QDateTime::currentMSecsSinceEpoch());
    msPath = folder + namePart + QString::number(now) + QStringLiteral(".tra");
    unsigned error = 0;
    miFile = Quarn::Platform::openTraceFile(msPath, error);
    return miFile >= 0;
}

TraceFile::Line TraceFile::line(unsigned level, char const* sourceFile, unsigned sourceLine)
{
    if (level > LEVEL || miFile < 0)
        return Line(nullptr);
    begin(level, sourceFile, sourceLine);
    // Line cannot be copied; it is built directly in the caller's place, so its destructor calls
    // end() exactly once for this begin().
    return Line(this);
}

QByteArray TraceFile::lineStart(unsigned level, char const* sourceFile, unsigned sourceLine, qint64 milliseconds,
                                unsigned threadId)
{
    // The remainder of a negative number is negative in C++ and would spoil the fields below. As
    // an example, 3,723,004 ms gives 1 h, 2 min, 3 s and 4 ms, written as 010203.004.
    if (milliseconds < 0)
        milliseconds = 0;
    qint64 const ofDay = milliseconds % 86400000;
    int const hours = static_cast<int>(ofDay / 3600000);
    int const minutes = static_cast<int>(ofDay / 60000 % 60);
    int const seconds = static_cast<int>(ofDay / 1000 % 60);
    int const millis = static_cast<int>(ofDay % 1000);

    QByteArray base(sourceFile != nullptr ? sourceFile : "");
    qsizetype const slash = qMax(base.lastIndexOf('/'), base.lastIndexOf('\\'));
    if (slash >= 0)
        base = base.mid(slash + 1);
    // Searched after the folders are gone, so a dot in a folder name does no harm. Only the last
    // suffix goes: a.b.cpp becomes a.b.
    qsizetype const dot = base.lastIndexOf('.');
    if (dot >= 0)
        base.truncate(dot);
    QByteArray const location = padded(base, 20, false) + ':' + padded(QByteArray::number(sourceLine), 4, true);

    QByteArray start;
    start += padded(QByteArray::number(hours), 2, false, '0');
    start += padded(QByteArray::number(minutes), 2, false, '0');
    start += padded(QByteArray::number(seconds), 2, false, '0');
    start += '.';
    start += padded(QByteArray::number(millis), 3, false, '0');
    start += ' ';
    start += QByteArray::number(level);
    start += ' ';
    start += padded(QByteArray::number(threadId), 5, false);
    start += ' ';
    start += padded(location, 26, true);
    return start;
}

void TraceFile::begin(unsigned level, char const* sourceFile, unsigned sourceLine)
{
    // Taken before the clock is read, so time stamps rise through the file unless the clock is set
    // back. The mutex is not recursive: an expression used as an item must not trace a line of its
    // own.
    moLock.lock();
    mqEntry = lineStart(level, sourceFile, sourceLine, QDateTime::currentMSecsSinceEpoch(),
                        Quarn::Platform::currentThreadId());
    muiItemState = 0;
}

// Must run on the thread that called begin(), because a mutex is unlocked by its owner. It unlocks
// with or without an open file.
void TraceFile::end()
{
    if (miFile >= 0) {
        mqEntry += '\n';
        unsigned error = 0;
        char const* data = mqEntry.constData();
        qsizetype left = mqEntry.size();
        while (left > 0) {
            std::int64_t const done = Quarn::Platform::writeFile(miFile, data, static_cast<unsigned>(left), error);
            // A write may take only part of the data and the loop then continues behind it; on an
            // error or no progress the rest of the line is dropped.
            if (done <= 0)
                break;
            data += done;
            left -= done;
        }
    }
    mqEntry.clear();
    moLock.unlock();
}

void TraceFile::item(QByteArray const& text)
{
    if ((muiItemState & BLANK) != 0)
        mqEntry += ' ';
    mqEntry += text;
    // Formats hold for one item: Hex, 255, 255 gives "0xff 255". Setting BLANK here separates the
    // next item from this one.
    muiItemState = BLANK;
}

TraceFile& TraceFile::operator<<(char const* text)
{
    QByteArray const bytes(text != nullptr ? text : "");
    item(padded(bytes, muiItemState & WIDTH, (muiItemState & LEFT) != 0));
    return *this;
}

TraceFile& TraceFile::operator<<(char16_t const* text)
{
    QString const wide = text != nullptr ? QString::fromUtf16(text) : QString();
    item('\'' + wide.toUtf8() + '\'');
    return *this;
}

TraceFile& TraceFile::operator<<(QString const& text)
{
    // These blanks add to the one from item(): 1, "a", 2 gives "1  'a'  2". A width is not
    // applied, but is used up.
    item(" '" + text.toUtf8() + "' ");
    return *this;
}

void TraceFile::number(unsigned long long magnitude, bool negative)
{
    unsigned const width = muiItemState & WIDTH;
    QByteArray text;
    if ((muiItemState & HEX) != 0) {
        // The width includes the prefix: 255 in width 6 is 0x00ff. The test below keeps the
        // unsigned width - 2 from wrapping round.
        QByteArray digits = QByteArray::number(magnitude, 16);
        if (width > 2)
            digits = padded(digits, width - 2, false, '0');
        text = "0x" + digits;
    } else if ((muiItemState & OCT) != 0) {
        QByteArray digits = QByteArray::number(magnitude, 8);
        if (width > 1)
            digits = padded(digits, width - 1, false, '0');
        text = '0' + digits;
    } else {
        // The sign joins the digits before padding, so -42 in width 5 is "  -42".
        text = padded((negative ? "-" : "") + QByteArray::number(magnitude), width, (muiItemState & LEFT) != 0);
    }
    item(text);
}

TraceFile& TraceFile::operator<<(int value)
{
    // In hex and octal the 32-bit pattern is shown: -1 is 0xffffffff, not 16 digits. In decimal
    // the magnitude is formed by unsigned subtraction, which also works for the smallest int,
    // where -value would overflow.
    if ((muiItemState & (HEX | OCT)) != 0)
        number(static_cast<unsigned>(value), false);
    else
        number(value < 0 ? 0ULL - static_cast<unsigned long long>(static_cast<long long>(value)) : value, value < 0);
    return *this;
}

TraceFile& TraceFile::operator<<(unsigned value)
{
    number(value, false);
    return *this;
}

TraceFile& TraceFile::operator<<(long long value)
{
    if ((muiItemState & (HEX | OCT)) != 0)
        number(static_cast<unsigned long long>(value), false);
    else
        number(value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value),
               value < 0);
    return *this;
}

TraceFile& TraceFile::operator<<(unsigned long long value)
{
    number(value, false);
    return *this;
}

TraceFile& TraceFile::operator<<(bool value)
{
    item(value ? " true " : " false ");
    return *this;
}

TraceFile& TraceFile::operator<<(void const* pointer)
{
    item("0x" + padded(QByteArray::number(reinterpret_cast<quintptr>(pointer), 16), 8, false, '0'));
    return *this;
}

TraceFile& TraceFile::operator<<(Hex)
{
    // Both base bits are cleared first, so the last of Hex and Oct wins; width, side and blank
    // stay.
    muiItemState = (muiItemState & ~(HEX | OCT)) | HEX;
    return *this;
}

TraceFile& TraceFile::operator<<(Oct)
{
    muiItemState = (muiItemState & ~(HEX | OCT)) | OCT;
    return *this;
}

TraceFile& TraceFile::operator<<(Left)
{
    muiItemState |= LEFT;
    return *this;
}

TraceFile& TraceFile::operator<<(NoBlank)
{
    muiItemState &= ~BLANK;
    return *this;
}

TraceFile& TraceFile::operator<<(Width width)
{
    // Capped at 4,095, since a larger number would spill into the flag bits above the width.
    muiItemState = (muiItemState & ~WIDTH) | (qMin(width.muiWidth, WIDTH));
    return *this;
}
