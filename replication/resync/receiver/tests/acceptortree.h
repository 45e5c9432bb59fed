#ifndef REPLICATION_RESYNC_RECEIVER_TESTS_ACCEPTORTREE_H
#define REPLICATION_RESYNC_RECEIVER_TESTS_ACCEPTORTREE_H

// The trees the receiver's tests copy and edit, and how they compare a
// source with its target: rsync's dry run, the checksums of every file and
// the bytes a session moves for an entry it sends whole. Shared by the
// one-hub and the two-node tests, which report failures through the test
// framework.

#include "replication/resync/fileiowindows.h"
#include "replication/resync/receiver/tests/acceptorscene.h"

#include "test/support/sparsefiles.h"

#include "platform/backupstreams.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AcceptorTree {

using AcceptorScene::writeFile;

// The size of fillSource's large file unless a test asks for another.
qsizetype const BIG_SIZE = 3 * 1048576 + 17;

inline QByteArray pattern(qsizetype size, int seed)
{
    QByteArray bytes(size, '\0');
    quint32 x = 2166136261u ^ static_cast<quint32>(seed);
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 16777619u + 7u;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

// What a command prints on its standard output (and whether it ran).
inline QString run(QString const& program, QStringList const& arguments, int* code = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(60000);
    if (code)
        *code = process.exitCode();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The bytes of every backup stream of one file, directory or link as the
// sender reads it (its security descriptor included): what a session moves
// for an entry it sends whole.
inline quint64 streamBytes(QString const& path)
{
    Quarn::Platform::BackupStreamReader reader;
    unsigned error = 0;
    if (!reader.open(path, error))
        return 0;
    reader.setSecurity(FileIOWindows::fileDescriptor(reader.status(), reader.accessAcl()));
    quint64 bytes = 0;
    Quarn::Platform::BackupStreamS stream;
    while (reader.next(stream, error))
        bytes += stream.muiSize;
    reader.close();
    return bytes;
}

// The source tree the sessions copy: plain files of several sizes (the
// large one bigSize bytes), an empty file, a hard link, a symbolic link and
// a file of its own mode.
inline void fillSource(QString const& source, qsizetype bigSize = BIG_SIZE)
{
    ASSERT_TRUE(QDir().mkpath(source + QStringLiteral("/sub/deeper")));
    ASSERT_TRUE(writeFile(source + QStringLiteral("/a.txt"), "alpha\n"));
    ASSERT_TRUE(writeFile(source + QStringLiteral("/empty"), QByteArray()));
    ASSERT_TRUE(writeFile(source + QStringLiteral("/sub/c131072"), pattern(131072, 2)));
    ASSERT_TRUE(writeFile(source + QStringLiteral("/sub/deeper/big"), pattern(bigSize, 4)));
    ASSERT_TRUE(writeFile(source + QStringLiteral("/sub/deeper/small"), pattern(4000, 5)));
    ASSERT_TRUE(writeFile(source + QStringLiteral("/sub/unchanged"), pattern(2 * 1048576, 8)));
    ASSERT_EQ(::link(QFile::encodeName(source + QStringLiteral("/a.txt")).constData(),
                     QFile::encodeName(source + QStringLiteral("/sub/a-link")).constData()),
              0);
    ASSERT_EQ(::symlink("a.txt", QFile::encodeName(source + QStringLiteral("/symlink")).constData()), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(source + QStringLiteral("/sub/deeper/small")).constData(), 0640), 0);
}

// What editSource changes beyond fillSource's tree: a directory to rename,
// a file to delete and a file with holes to grow (4 MiB on paper).
inline void fillEditable(QString const& source)
{
    ASSERT_TRUE(QDir().mkpath(source + QStringLiteral("/moved/inner")));
    ASSERT_TRUE(writeFile(source + QStringLiteral("/moved/inner/f"), "inner\n"));
    ASSERT_TRUE(writeFile(source + QStringLiteral("/gone"), "to be deleted\n"));
    makeSparseFile(source + QStringLiteral("/holes"), 4 * 1048576, {{1048576, 5000}});
}

// One edit of each kind: one byte of the large file, a deletion, a renamed
// directory, a mode, a time, a new hard link, a symbolic link pointed
// elsewhere and a file with holes grown.
inline void editSource(QString const& source)
{
    {
        QFile big(source + QStringLiteral("/sub/deeper/big"));
        ASSERT_TRUE(big.open(QIODevice::ReadWrite));
        ASSERT_TRUE(big.seek(2 * 1048576 + 5));
        ASSERT_EQ(big.write("Z", 1), 1);
    }
    ASSERT_TRUE(QFile::remove(source + QStringLiteral("/gone")));
    ASSERT_TRUE(QDir().rename(source + QStringLiteral("/moved"), source + QStringLiteral("/renamed")));
    ASSERT_EQ(::chmod(QFile::encodeName(source + QStringLiteral("/a.txt")).constData(), 0600), 0);
    struct timespec const times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(source + QStringLiteral("/sub/c131072")).constData(), times, 0),
              0);
    ASSERT_EQ(::link(QFile::encodeName(source + QStringLiteral("/sub/deeper/small")).constData(),
                     QFile::encodeName(source + QStringLiteral("/small-link")).constData()),
              0);
    ASSERT_TRUE(QFile::remove(source + QStringLiteral("/symlink")));
    ASSERT_EQ(::symlink("sub/c131072", QFile::encodeName(source + QStringLiteral("/symlink")).constData()), 0);
    int const holes = ::open(QFile::encodeName(source + QStringLiteral("/holes")).constData(), O_WRONLY);
    ASSERT_GE(holes, 0);
    QByteArray const more = pattern(3000, 11);
    ASSERT_EQ(::pwrite(holes, more.constData(), static_cast<size_t>(more.size()), 5 * 1048576), more.size());
    ASSERT_EQ(::ftruncate(holes, 6 * 1048576), 0);
    ::close(holes);
}

// What rsync would change to make the target equal the source (modes,
// owners, ACLs, extended attributes, hard links; directory times aside):
// empty when they are equal.
inline QString differences(QString const& source, QString const& target)
{
    return run(QStringLiteral("rsync"), {QStringLiteral("--dry-run"), QStringLiteral("-aHAXO"),
                                         QStringLiteral("--itemize-changes"), source + QLatin1Char('/'),
                                         target + QLatin1Char('/')});
}

// The sha1sum line of every file below root, in name order.
inline QString sums(QString const& root)
{
    return run(QStringLiteral("bash"),
               {QStringLiteral("-c"),
                QStringLiteral("cd \"$0\" && find . -type f -print0 | sort -z | xargs -0 -r sha1sum"), root});
}

} // namespace AcceptorTree

#endif
