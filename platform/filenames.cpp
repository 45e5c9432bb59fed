/*
 * Converts file names between raw bytes and UTF-16 strings without loss, and turns strings with
 * escaped bytes into a second text form and back. A byte outside valid UTF-8 becomes one unit in
 * U+DC80 to U+DCFF; since decoding refuses encoded surrogates, a lone unit of that range in a
 * decoded name always stands for a byte. The converters first test whether there is anything to
 * change and otherwise take a short path. The scans of names step over real surrogate pairs, whose
 * low half may fall in the same range.
 */
#include "platform/filenames.h"

#include <cstddef>
#include <cstring>

namespace Quarn::Platform {

namespace {

// An escape is the base plus the byte, so 0xE9 becomes 0xDCE9. Bytes below 0x80 are valid UTF-8 by
// themselves, hence the range starts at 0xDC80.
constexpr char16_t ESCAPE_BASE = 0xDC00;
constexpr char16_t ESCAPE_FIRST = 0xDC80;
constexpr char16_t ESCAPE_LAST = 0xDCFF;

bool isEscape(char16_t unit)
{
    return unit >= ESCAPE_FIRST && unit <= ESCAPE_LAST;
}

bool isSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDFFF;
}

// The length of the valid UTF-8 sequence at bytes[at] and its code point;
// 0 when the byte there starts none.
std::size_t sequenceAt(unsigned char const* bytes, std::size_t size, std::size_t at, char32_t& point)
{
    unsigned char const first = bytes[at];
    std::size_t length = 0;
    char32_t minimum = 0;
    if (first < 0x80) {
        point = first;
        return 1;
    }
    // 0xC0 and 0xC1 could only begin overlong forms, so the range starts at 0xC2.
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        point = first & 0x1Fu;
        minimum = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        point = first & 0x0Fu;
        minimum = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        point = first & 0x07u;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (size - at < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char const next = bytes[at + i];
        if ((next & 0xC0u) != 0x80u)
            return 0;
        point = (point << 6) | (next & 0x3Fu);
    }
    // The lead byte alone does not rule out every bad value: E0 80 80 gives 0, below 0x800; ED A0
    // 80 gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000.
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

QString fileNameFromBytes(QByteArrayView bytes)
{
    if (bytes.isValidUtf8())
        return QString::fromUtf8(bytes);
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t const size = static_cast<std::size_t>(bytes.size());
    QString name;
    name.reserve(bytes.size());
    for (std::size_t at = 0; at < size;) {
        char32_t point = 0;
        std::size_t const length = sequenceAt(data, size, at, point);
        if (length == 0) {
            // Only one byte is consumed, so the next one is tried afresh: E2 82 41 becomes U+DCE2,
            // U+DC82 and A.
            name.append(QChar(static_cast<char16_t>(ESCAPE_BASE + data[at])));
            ++at;
            continue;
        }
        if (point >= 0x10000) {
            name.append(QChar(QChar::highSurrogate(point)));
            name.append(QChar(QChar::lowSurrogate(point)));
        } else {
            name.append(QChar(static_cast<char16_t>(point)));
        }
        at += length;
    }
    return name;
}

QString fileNameFromCString(char const* bytes)
{
    if (bytes == nullptr)
        return QString();
    return fileNameFromBytes(QByteArrayView(bytes, static_cast<qsizetype>(std::strlen(bytes))));
}

QByteArray fileNameToBytes(QStringView name)
{
    if (!fileNameHasBytes(name))
        return name.toUtf8();
    QByteArray bytes;
    bytes.reserve(name.size() * 3);
    qsizetype plain = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        char16_t const unit = name.at(i).unicode();
        // U+10080 is the pair D800 DC80, whose low half looks like an escape; the unit before it
        // tells the two apart.
        bool const pairedLow = i > 0 && QChar::isLowSurrogate(unit) && QChar::isHighSurrogate(name.at(i - 1).unicode());
        if (!isEscape(unit) || pairedLow)
            continue;
        // plain marks the start of the text not yet written; that run goes out before the byte to
        // keep the order.
        bytes.append(name.mid(plain, i - plain).toUtf8());
        bytes.append(static_cast<char>(unit - ESCAPE_BASE));
        plain = i + 1;
    }
    bytes.append(name.mid(plain).toUtf8());
    return bytes;
}

bool fileNameHasBytes(QStringView name)
{
    for (qsizetype i = 0; i < name.size(); ++i) {
        char16_t const unit = name.at(i).unicode();
        if (!isSurrogate(unit))
            continue;
        if (QChar::isHighSurrogate(unit) && i + 1 < name.size() && QChar::isLowSurrogate(name.at(i + 1).unicode())) {
            ++i;
            continue;
        }
        if (isEscape(unit))
            return true;
    }
    return false;
}

// For display only: the result does not turn back, since a name that really holds the four
// characters \xff looks the same as one with the byte 0xFF.
QString fileNameForPeople(QStringView name)
{
    if (!fileNameHasBytes(name))
        return name.toString();
    QString text;
    text.reserve(name.size() + 16);
    for (qsizetype i = 0; i < name.size(); ++i) {
        char16_t const unit = name.at(i).unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < name.size() && QChar::isLowSurrogate(name.at(i + 1).unicode())) {
            text.append(name.at(i));
            text.append(name.at(++i));
        } else if (isEscape(unit)) {
            text.append(QStringLiteral("\\x%1").arg(static_cast<unsigned>(unit - ESCAPE_BASE), 2, 16, QLatin1Char('0')));
        } else {
            text.append(name.at(i));
        }
    }
    return text;
}

namespace {

constexpr char16_t TEXT_FORM_ESCAPE = 0xFDD0;
// The pictures of the control characters U+0001 to U+001F.
constexpr char16_t CONTROL_PICTURES = 0x2400;

// Whether the unit after a U+FDD0 makes an escape with it.
bool escapedUnit(char16_t next)
{
    // U+2400 itself is left out, so no text form can produce a zero character.
    return next == TEXT_FORM_ESCAPE || (next >= 0x80 && next <= 0xFF) ||
           (next > CONTROL_PICTURES && next < CONTROL_PICTURES + 0x20);
}

} // namespace

QString fileNamesToTextForm(QStringView text)
{
    if (!fileNameHasBytes(text) && !text.contains(QChar(TEXT_FORM_ESCAPE)))
        return text.toString();
    QString out;
    out.reserve(text.size() + 16);
    for (qsizetype i = 0; i < text.size(); ++i) {
        char16_t const unit = text.at(i).unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            out.append(text.at(i));
            out.append(text.at(++i));
        } else if (unit == TEXT_FORM_ESCAPE) {
            out.append(QChar(TEXT_FORM_ESCAPE));
            out.append(QChar(TEXT_FORM_ESCAPE));
        } else if (isEscape(unit)) {
            out.append(QChar(TEXT_FORM_ESCAPE));
            // The second unit is 0x80 to 0xFF and so never U+FDD0, which keeps a byte distinct
            // from a doubled mark: U+DCE9 becomes U+FDD0 U+00E9.
            out.append(QChar(static_cast<char16_t>(unit - ESCAPE_BASE)));
        } else {
            out.append(text.at(i));
        }
    }
    return out;
}

bool textFormHoldsBytes(QStringView text)
{
    // Most texts hold no mark: that is seen in one pass of the whole text.
    char16_t const* const units = text.utf16();
    qsizetype const size = text.size();
    bool marked = false;
    for (qsizetype i = 0; i < size; ++i)
        marked |= units[i] == TEXT_FORM_ESCAPE;
    if (!marked)
        return false;
    // The loop stops one short because a mark in the last place has no partner and stays as it is.
    for (qsizetype i = 0; i + 1 < size; ++i) {
        char16_t const next = units[i + 1];
        if (units[i] == TEXT_FORM_ESCAPE && escapedUnit(next))
            return true;
    }
    return false;
}

QString textFormToFileNames(QString const& text)
{
    return textFormHoldsBytes(text) ? textFormToFileNames(QStringView(text)) : text;
}

QString textFormToFileNames(QStringView text)
{
    if (!textFormHoldsBytes(text))
        return text.toString();
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char16_t const unit = text.at(i).unicode();
        // Past the end next is 0, which no escape uses, so a trailing mark falls through to the
        // plain copy.
        char16_t const next = i + 1 < text.size() ? text.at(i + 1).unicode() : 0;
        // Skipping both units matters: U+FDD0 U+FDD0 U+00E9 is one mark and a plain U+00E9, not a
        // mark and an escaped byte.
        if (unit == TEXT_FORM_ESCAPE && next == TEXT_FORM_ESCAPE) {
            out.append(QChar(TEXT_FORM_ESCAPE));
            ++i;
        } else if (unit == TEXT_FORM_ESCAPE && next >= 0x80 && next <= 0xFF) {
            out.append(QChar(static_cast<char16_t>(ESCAPE_BASE + next)));
            ++i;
        } else if (unit == TEXT_FORM_ESCAPE && escapedUnit(next)) {
            // Only the control pictures are left here, the other two forms being taken above:
            // U+2409 gives 0x09, a tab.
            out.append(QChar(static_cast<char16_t>(next - CONTROL_PICTURES)));
            ++i;
        } else {
            out.append(text.at(i));
        }
    }
    return out;
}

} // namespace Quarn::Platform
