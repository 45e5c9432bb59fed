#ifndef TEST_SUPPORT_SPARSEFILES_H
#define TEST_SUPPORT_SPARSEFILES_H

// Files with holes, their data ranges, extended attributes and access ACLs,
// for tests that copy files and compare them with what they came from.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstdint>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

// A file of size bytes holding a pattern at each (offset, length) of
// ranges; the rest is a hole.
inline void makeSparseFile(QString const& name, std::uint64_t size,
                           QList<QPair<std::uint64_t, unsigned>> const& ranges)
{
    int const handle = ::open(QFile::encodeName(name).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(handle, 0);
    for (auto const& range : ranges) {
        QByteArray bytes(static_cast<qsizetype>(range.second), '\0');
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>('a' + (range.first + static_cast<std::uint64_t>(i)) % 23);
        ASSERT_EQ(::pwrite(handle, bytes.constData(), static_cast<size_t>(bytes.size()), static_cast<off_t>(range.first)),
                  bytes.size());
    }
    ASSERT_EQ(::ftruncate(handle, static_cast<off_t>(size)), 0);
    ::close(handle);
}

// The data ranges of a file as SEEK_DATA and SEEK_HOLE find them.
inline QList<QPair<qint64, qint64>> fileDataRanges(QString const& name)
{
    QList<QPair<qint64, qint64>> out;
    int const handle = ::open(QFile::encodeName(name).constData(), O_RDONLY);
    off_t const size = ::lseek(handle, 0, SEEK_END);
    off_t position = 0;
    while (position < size) {
        off_t const data = ::lseek(handle, position, SEEK_DATA);
        if (data < 0)
            break;
        off_t const hole = ::lseek(handle, data, SEEK_HOLE);
        out.append({data, hole});
        position = hole;
    }
    ::close(handle);
    return out;
}

// An extended attribute's value, without following a link; null when the
// file has none of that name.
inline QByteArray extendedAttribute(QString const& name, char const* key)
{
    QByteArray value(65536, '\0');
    ssize_t const got =
        ::lgetxattr(QFile::encodeName(name).constData(), key, value.data(), static_cast<size_t>(value.size()));
    return got < 0 ? QByteArray() : value.left(got);
}

// An access ACL attribute value: owner rw, user namedUser r, group r, mask r,
// other nothing.
inline QByteArray accessAclValue(quint32 namedUser)
{
    QByteArray value(4, '\0');
    qToLittleEndian<quint32>(2, value.data());
    auto entry = [&](quint16 tag, quint16 permissions, quint32 id) {
        char bytes[8];
        qToLittleEndian<quint16>(tag, bytes);
        qToLittleEndian<quint16>(permissions, bytes + 2);
        qToLittleEndian<quint32>(id, bytes + 4);
        value.append(bytes, 8);
    };
    entry(0x01, 6, 0xFFFFFFFF);
    entry(0x02, 4, namedUser);
    entry(0x04, 4, 0xFFFFFFFF);
    entry(0x10, 4, 0xFFFFFFFF);
    entry(0x20, 0, 0xFFFFFFFF);
    return value;
}

#endif
