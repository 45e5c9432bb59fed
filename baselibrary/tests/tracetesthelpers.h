#ifndef QUARN_TRACETESTHELPERS_H
#define QUARN_TRACETESTHELPERS_H

// Helpers shared by the trace tests.

#include "baselibrary/trace.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace TraceTestHelpers {

// Bytes of a trace buffer's ring from position on, wrapping at its end.
inline QByteArray ringBytes(unsigned char const* buffer, unsigned size, unsigned position, unsigned count)
{
    QByteArray bytes;
    for (unsigned i = 0; i < count; ++i) {
        bytes.append(static_cast<char>(buffer[position]));
        if (++position >= size)
            position = Quarn::TRACE_BUFFER_HEADER_SIZE;
    }
    return bytes;
}

inline unsigned readU32(unsigned char const* at)
{
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<unsigned>(at[3]) << 24);
}

// Compares bytes with a pattern of hex pairs separated by blanks, where "??"
// stands for any byte (the time text of a record).
inline ::testing::AssertionResult matchesPattern(QByteArray const& bytes, QString const& pattern)
{
    QStringList const pairs = pattern.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (pairs.size() != bytes.size())
        return ::testing::AssertionFailure()
               << "length " << bytes.size() << ", expected " << pairs.size() << "\n"
               << bytes.toHex(' ').toStdString();
    for (qsizetype i = 0; i < pairs.size(); ++i) {
        if (pairs[i] == QLatin1String("??"))
            continue;
        bool ok = false;
        unsigned const expected = pairs[i].toUInt(&ok, 16);
        if (!ok || static_cast<unsigned char>(bytes[i]) != expected)
            return ::testing::AssertionFailure()
                   << "byte " << i << " is " << QByteArray(1, bytes[i]).toHex().toStdString() << ", expected "
                   << pairs[i].toStdString() << "\n"
                   << bytes.toHex(' ').toStdString();
    }
    return ::testing::AssertionSuccess();
}

// Hex pairs of a text's UTF-16 units (little-endian), or of its Latin-1 bytes.
inline QString utf16Hex(QString const& text)
{
    QByteArray bytes;
    for (QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return QString::fromLatin1(bytes.toHex(' '));
}

inline QString latin1Hex(QString const& text)
{
    return QString::fromLatin1(text.toLatin1().toHex(' '));
}

inline QStringList readLines(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace TraceTestHelpers

#endif
