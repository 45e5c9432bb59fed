/*
 * Turns text or binary bytes into one run of hexadecimal digits and cuts it into the five blocks.
 * Both constructors lay out the empty blocks first, because the splitting step only fills blocks
 * that exist.
 */
#include "baselibrary/guid.h"

#include "baselibrary/trace.h"

#include <QRegularExpression>

namespace Quarn {

namespace {

int const gatBlockLengths[] = {8, 4, 4, 4, 12};

// The byte that gives each successive digit pair.
int const gatByteOrder[] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

QString hexDigitsOnly(QString const& text)
{
    static QRegularExpression const notHex(QStringLiteral("[^a-fA-F0-9]+"));
    QString digits = text;
    digits.remove(notHex);
    return digits;
}

} // namespace

Guid::Guid(QString const& text)
{
    defineLayout();
    splitStringToBlocks(text);
}

// Bytes 33 22 11 00 55 44 give the digits 001122334455, in upper case. Reading stops at the first
// position outside length, so 5 bytes yield only the first block, and fewer than 4, or null, leave
// all five empty.
Guid::Guid(unsigned char const* bytes, int length)
{
    defineLayout();
    if (bytes == nullptr)
        length = 0;
    QString digits;
    for (int position : gatByteOrder) {
        if (position >= length) {
            QTRACE(eTraceApplication, TraceDebug, << "index out of bounds" << position << length);
            break;
        }
        digits += QStringLiteral("%1").arg(bytes[position], 2, 16, QLatin1Char('0')).toUpper();
    }
    if (!digits.isEmpty())
        splitStringToBlocks(digits);
}

void Guid::defineLayout()
{
    mtBlocks.clear();
    for (int length : gatBlockLengths)
        mtBlocks.append(qMakePair(QString(), length));
}

// Ten digits fill the first block with 8 and the second with 2, leaving the rest empty; digits
// after the 32nd are dropped.
void Guid::splitStringToBlocks(QString const& text)
{
    QString const digits = hexDigitsOnly(text);
    qsizetype position = 0;
    for (QPair<QString, int>& block : mtBlocks) {
        block.first = digits.mid(position, block.second);
        position += block.first.size();
    }
}

QString Guid::cleanString() const
{
    QString result;
    for (QPair<QString, int> const& block : mtBlocks)
        result += block.first;
    return result;
}

QString Guid::formattedString() const
{
    QStringList texts;
    for (QPair<QString, int> const& block : mtBlocks)
        texts.append(block.first);
    return QLatin1Char('{') + texts.join(QLatin1Char('-')) + QLatin1Char('}');
}

// Text is not cut to 32 digits here, so one with more never matches.
bool Guid::match(QString const& text) const
{
    return hexDigitsOnly(text) == cleanString();
}

bool Guid::match(Guid const& other) const
{
    return cleanString() == other.cleanString();
}

} // namespace Quarn
