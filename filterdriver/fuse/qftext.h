#ifndef FILTERDRIVER_FUSE_QFTEXT_H
#define FILTERDRIVER_FUSE_QFTEXT_H

#include "filterdriver/fuse/qfstatus.h"

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers through which names and record texts pass. Texts are UTF-8
// (std::string); the UTF-16 forms exist for the fields that carry wide text.
// The converters are strict: an unpaired surrogate, a truncated or malformed
// sequence, an overlong form, a surrogate code point or a value above
// U+10FFFF fails with STATUS_ILLEGAL_TEXT and leaves the output untouched.

QfStatus QfUnicodeToUtf8String(std::u16string_view source, std::string& destination);
QfStatus QfUtf8ToUnicodeString(std::string_view source, std::u16string& destination);
bool QfUtf8IsValid(std::string_view text);
// The UTF-8 byte length of a wide text, the UTF-16 unit count of a UTF-8
// text; both fail like the converters.
QfStatus QfUtf8Length(std::u16string_view text, std::size_t& length);
QfStatus QfUnicodeLength(std::string_view text, std::size_t& length);

// Lower case of a UTF-8 text, one code point at a time by the Unicode
// character tables (the downcasing names are compared with).
QfStatus QfLowerUtf8(std::string_view source, std::string& destination);

// A text with a fixed capacity, as names and record texts are built: an
// append that would not fit with its terminating NUL is refused.
template <typename CharT>
class QfCountedString {
public:
    // An empty text with room for characters characters and a NUL.
    explicit QfCountedString(std::size_t characters = 0) : muiCapacity(characters + 1) {}

    std::basic_string<CharT> const& text() const { return mtText; }
    std::size_t capacity() const { return muiCapacity; }

    bool append(std::basic_string_view<CharT> source)
    {
        if (mtText.size() + source.size() + 1 > muiCapacity)
            return false;
        mtText.append(source);
        return true;
    }

private:
    std::basic_string<CharT> mtText;
    std::size_t muiCapacity;
};

using QfUnicodeString = QfCountedString<char16_t>;
using QfNarrowString = QfCountedString<char>;

// Appends a UTF-8 text converted to UTF-16 when it fits; STATUS_ILLEGAL_TEXT
// for bad UTF-8, STATUS_BUFFER_OVERFLOW when it does not fit.
QfStatus QfAppendUtf8AsUnicode(QfUnicodeString& destination, std::string_view source);

// Range comparisons used by every name test: when both texts have at least n
// characters their first n characters are compared, otherwise the two whole
// texts. The case-insensitive form folds by the Unicode tables.
bool StringUnicodeEqualRange(std::u16string_view a, std::u16string_view b, std::size_t n);
bool StringUnicodeEqualRangeNoCase(std::u16string_view a, std::u16string_view b, std::size_t n);
// Equal when both have at least n bytes and the first n agree, or when both
// have the same length and agree.
bool QfNarrowEqualRange(std::string_view a, std::string_view b, std::size_t n);

#endif
