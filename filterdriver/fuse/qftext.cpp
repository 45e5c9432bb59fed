#include "filterdriver/fuse/qftext.h"

#include <QChar>

namespace {

// Decodes one code point at text[position]; false for any ill-formed
// sequence. position moves past the sequence.
bool decodeUtf8(std::string_view text, std::size_t& position, char32_t& codePoint)
{
    auto const byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char const lead = byte(position);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        ++position;
        return true;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return false;
    }
    if (text.size() - position < length)
        return false;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char const next = byte(position + i);
        if ((next & 0xC0) != 0x80)
            return false;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return false;
    position += length;
    return true;
}

void encodeUtf8(char32_t codePoint, std::string& out)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Decodes one code point of UTF-16; false for an unpaired surrogate.
bool decodeUtf16(std::u16string_view text, std::size_t& position, char32_t& codePoint)
{
    char16_t const unit = text[position];
    if (unit < 0xD800 || unit > 0xDFFF) {
        codePoint = unit;
        ++position;
        return true;
    }
    if (unit > 0xDBFF || position + 1 >= text.size())
        return false;
    char16_t const low = text[position + 1];
    if (low < 0xDC00 || low > 0xDFFF)
        return false;
    codePoint = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
    position += 2;
    return true;
}

void encodeUtf16(char32_t codePoint, std::u16string& out)
{
    if (codePoint < 0x10000) {
        out += static_cast<char16_t>(codePoint);
    } else {
        codePoint -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
        out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
    }
}

char32_t lowerCodePoint(char32_t codePoint)
{
    return QChar::toLower(codePoint);
}

bool equalUnits(std::u16string_view a, std::u16string_view b, bool foldCase)
{
    if (a.size() != b.size())
        return false;
    if (!foldCase)
        return a == b;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t x = 0;
        char32_t y = 0;
        // An unpaired surrogate compares as the unit it is.
        if (!decodeUtf16(a, i, x))
            x = a[i++];
        if (!decodeUtf16(b, j, y))
            y = b[j++];
        if (lowerCodePoint(x) != lowerCodePoint(y))
            return false;
    }
    return i == a.size() && j == b.size();
}

bool equalRange(std::u16string_view a, std::u16string_view b, std::size_t n, bool foldCase)
{
    if (a.size() >= n && b.size() >= n)
        return equalUnits(a.substr(0, n), b.substr(0, n), foldCase);
    return equalUnits(a, b, foldCase);
}

} // namespace

QfStatus QfUnicodeToUtf8String(std::u16string_view source, std::string& destination)
{
    std::string out;
    out.reserve(source.size());
    std::size_t position = 0;
    while (position < source.size()) {
        char32_t codePoint = 0;
        if (!decodeUtf16(source, position, codePoint))
            return STATUS_ILLEGAL_TEXT;
        encodeUtf8(codePoint, out);
    }
    destination = std::move(out);
    return STATUS_SUCCESS;
}

QfStatus QfUtf8ToUnicodeString(std::string_view source, std::u16string& destination)
{
    std::u16string out;
    out.reserve(source.size());
    std::size_t position = 0;
    while (position < source.size()) {
        char32_t codePoint = 0;
        if (!decodeUtf8(source, position, codePoint))
            return STATUS_ILLEGAL_TEXT;
        encodeUtf16(codePoint, out);
    }
    destination = std::move(out);
    return STATUS_SUCCESS;
}

bool QfUtf8IsValid(std::string_view text)
{
    std::size_t position = 0;
    char32_t codePoint = 0;
    while (position < text.size()) {
        if (!decodeUtf8(text, position, codePoint))
            return false;
    }
    return true;
}

QfStatus QfUtf8Length(std::u16string_view text, std::size_t& length)
{
    std::size_t total = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        char32_t codePoint = 0;
        if (!decodeUtf16(text, position, codePoint))
            return STATUS_ILLEGAL_TEXT;
        total += codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
    }
    length = total;
    return STATUS_SUCCESS;
}

QfStatus QfUnicodeLength(std::string_view text, std::size_t& length)
{
    std::size_t total = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        char32_t codePoint = 0;
        if (!decodeUtf8(text, position, codePoint))
            return STATUS_ILLEGAL_TEXT;
        total += codePoint < 0x10000 ? 1 : 2;
    }
    length = total;
    return STATUS_SUCCESS;
}

QfStatus QfLowerUtf8(std::string_view source, std::string& destination)
{
    std::string out;
    out.reserve(source.size());
    std::size_t position = 0;
    while (position < source.size()) {
        char32_t codePoint = 0;
        if (!decodeUtf8(source, position, codePoint))
            return STATUS_ILLEGAL_TEXT;
        encodeUtf8(lowerCodePoint(codePoint), out);
    }
    destination = std::move(out);
    return STATUS_SUCCESS;
}

QfStatus QfAppendUtf8AsUnicode(QfUnicodeString& destination, std::string_view source)
{
    std::u16string wide;
    QfStatus const status = QfUtf8ToUnicodeString(source, wide);
    if (!QfSuccess(status))
        return status;
    return destination.append(wide) ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

bool StringUnicodeEqualRange(std::u16string_view a, std::u16string_view b, std::size_t n)
{
    return equalRange(a, b, n, false);
}

bool StringUnicodeEqualRangeNoCase(std::u16string_view a, std::u16string_view b, std::size_t n)
{
    return equalRange(a, b, n, true);
}

bool QfNarrowEqualRange(std::string_view a, std::string_view b, std::size_t n)
{
    if (a.size() >= n && b.size() >= n)
        return a.substr(0, n) == b.substr(0, n);
    return a == b;
}
