#ifndef QUARN_PLATFORM_FILENAMES_H
#define QUARN_PLATFORM_FILENAMES_H

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace Quarn::Platform {

// File names between the file system, which has bytes, and the suite's
// strings. A name that is valid UTF-8 is its UTF-8 text; every byte of a
// name that is not part of a valid UTF-8 sequence travels as the lone
// surrogate U+DC80 + (byte - 0x80) and turns back into that byte at the file
// system, so every name the kernel allows comes back as the same bytes.
// Each byte is taken on its own: a sequence cut short, an overlong form or
// an encoded surrogate is one escape per byte. Texts for people show such a
// byte as "\xNN".

// The string of a name's bytes.
QString fileNameFromBytes(QByteArrayView bytes);
// The string of a zero-terminated name; empty for null.
QString fileNameFromCString(char const* bytes);
// The bytes of a name's string: the escaped bytes as they were, the rest as
// UTF-8 (a surrogate that is no escape goes as QString::toUtf8 has it).
QByteArray fileNameToBytes(QStringView name);
// Whether the string holds an escaped byte.
bool fileNameHasBytes(QStringView name);
// The name as people read it: each escaped byte as "\xNN" (lower-case hex).
QString fileNameForPeople(QStringView name);

// For text forms that hold no lone surrogate (XML, the search server's
// UTF-8): each escaped byte as the noncharacter U+FDD0 followed by U+0080
// + (byte - 0x80), a U+FDD0 of the text itself twice; a text holding
// neither is unchanged. textFormToFileNames turns such a text back, and
// also U+FDD0 followed by U+2400 + c into the control character c (U+0001
// to U+001F), the form in which the list's text form (XML) carries one.
QString fileNamesToTextForm(QStringView text);
QString textFormToFileNames(QStringView text);
// The same for a string: the string itself, shared, when nothing changes.
QString textFormToFileNames(QString const& text);
// Whether textFormToFileNames changes the text: whether it holds the text
// form of a byte or of a U+FDD0. A text of ASCII alone never does.
bool textFormHoldsBytes(QStringView text);

} // namespace Quarn::Platform

#endif
