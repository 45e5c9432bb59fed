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

#if defined(QUARN_VOLSNAPSHOT)
#include "shadowcopylibrary/tests/shadowcopytesthome.h"
#endif

#include "platform/backupstreams.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AcceptorTree {

using AcceptorScene::readFile;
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

// What a Full after editSource leaves on a target copied from fillSource
// and fillEditable's tree: no differences, the same file contents, the new
// hard link a link and the grown file with its holes. expected gets the
// bytes of exactly the streams that had to move, each whole: the grown
// file's data ranges, the changed file, the file whose mode changed and its
// other name (which is linked again to the new copy), the new name of a
// file (made a link on arrival), the link pointed elsewhere, the renamed
// directory with what it holds. The touched file only has its time set, and
// nothing else is read.
inline void expectEditsBroughtAcross(QString const& source, QString const& target, quint64& expected)
{
    EXPECT_EQ(differences(source, target), QString());
    EXPECT_EQ(sums(source), sums(target));
    struct stat one {};
    struct stat other {};
    ASSERT_EQ(::stat(QFile::encodeName(target + QStringLiteral("/small-link")).constData(), &one), 0);
    ASSERT_EQ(::stat(QFile::encodeName(target + QStringLiteral("/sub/deeper/small")).constData(), &other), 0);
    EXPECT_EQ(one.st_ino, other.st_ino) << "the new hard link is a link on the target too";
    ASSERT_EQ(::stat(QFile::encodeName(target + QStringLiteral("/holes")).constData(), &one), 0);
    EXPECT_EQ(one.st_size, 6 * 1048576);
    EXPECT_LT(one.st_blocks * 512, 1048576) << "the grown file keeps its holes";
    expected = 0;
    for (char const* name : {"holes", "sub/deeper/big", "a.txt", "sub/a-link", "small-link", "symlink", "renamed",
                             "renamed/inner", "renamed/inner/f"}) {
        quint64 const bytes = streamBytes(source + QLatin1Char('/') + QLatin1String(name));
        EXPECT_GT(bytes, 0u) << name;
        expected += bytes;
    }
}

// The trace line of a system-log entry's values (the receiver traces those
// of its summary lines); empty when there is none.
inline QByteArray logValues(QByteArray const& traces, QByteArray const& text)
{
    for (QByteArray const& line : traces.split('\n'))
        if (line.contains("Log values " + text + " "))
            return line;
    return QByteArray();
}

// One summary line of a validation: its text, level, count and the names
// it lists (without their detail lines).
struct DifferenceS {
    char const* mpcText;
    unsigned muiLevel;
    unsigned muiCount;
    QStringList mtNames;
};

// The traces hold exactly these summary lines of a validation, in this
// order, each with its level, count and names.
inline void expectDifferences(QByteArray const& traces, QList<DifferenceS> const& expected)
{
    QStringList seen;
    QStringList wanted;
    for (QByteArray const& line : traces.split('\n')) {
        qsizetype const at = line.indexOf("Log values ");
        qsizetype const end = line.indexOf(" count ", at);
        if (at >= 0 && end > at)
            seen.append(QString::fromUtf8(line.mid(at + 11, end - at - 11)));
    }
    for (DifferenceS const& line : expected)
        wanted.append(QString::fromLatin1(line.mpcText));
    EXPECT_EQ(seen.join(QLatin1Char('\n')).toStdString(), wanted.join(QLatin1Char('\n')).toStdString());
    for (DifferenceS const& line : expected) {
        QByteArray const text(line.mpcText);
        EXPECT_TRUE(traces.contains(QByteArray("Log ") + QByteArray::number(line.muiLevel) + " 'Validate' '" + text +
                                    "'"))
            << line.mpcText;
        QByteArray const values = logValues(traces, text);
        EXPECT_TRUE(values.contains(" count " + QByteArray::number(line.muiCount) + " ")) << values.constData();
        QByteArray names = values.mid(values.indexOf(" names '") + 8);
        names.chop(1);
        QStringList listed;
        for (QString const& name : QString::fromUtf8(names).split(QLatin1Char('|')))
            if (!name.startsWith(QLatin1Char(' ')))
                listed.append(name);
        EXPECT_EQ(listed.join(QLatin1Char(' ')).toStdString(), line.mtNames.join(QLatin1Char(' ')).toStdString())
            << line.mpcText;
    }
}

// What a validation reports of a target copied from fillSource and
// fillEditable's tree after editSource changed the source: the names are
// the source's paths, and a directory only on the source counts with every
// directory beneath it. The touched file differs in its time only, which a
// validation does not compare; the other name of the file whose mode
// changed is still its link.
inline QList<DifferenceS> editedDifferences(QString const& source)
{
    QString const root = source + QLatin1Char('/');
    return {
        {"One directory not on source %1p", 3, 1, {root + QStringLiteral("moved/")}},
        {"%1l directories not on destination %2p", 3, 2,
         {root + QStringLiteral("renamed/"), root + QStringLiteral("renamed/inner/")}},
        {"One files not on source %1p", 2, 1, {root + QStringLiteral("gone")}},
        {"One file not on destination %1p", 3, 1, {root + QStringLiteral("renamed/inner/f")}},
        {"%1l files changed %2p", 3, 5,
         {root + QStringLiteral("a.txt"), root + QStringLiteral("holes"), root + QStringLiteral("small-link"),
          root + QStringLiteral("symlink"), root + QStringLiteral("sub/deeper/big")}},
    };
}

// A validation of a target on a volume without a snapshot backend reads it
// live, and its log says so, naming the target.
inline void expectValidatedLive(QByteArray const& traces, QString const& target)
{
    qsizetype const live = traces.indexOf("''%1s' lies on a volume without snapshots; it is validated as it changes'");
    ASSERT_GE(live, 0) << traces.right(6000).constData();
    EXPECT_TRUE(traces.mid(live, 2000).contains("'" + target.toUtf8() + "'")) << traces.mid(live, 2000).constData();
}

// Files only on the destination, written beside a copy of fillSource's
// tree: the one an Initial session is refused for and one below it.
inline void fillDestinationOnly(QString const& target)
{
    ASSERT_TRUE(QDir().mkpath(target + QStringLiteral("/sub")));
    ASSERT_TRUE(writeFile(target + QStringLiteral("/only-here"), "destination only\n"));
    ASSERT_TRUE(writeFile(target + QStringLiteral("/sub/also-here"), "destination only\n"));
}

inline void expectDestinationOnlyKept(QString const& target)
{
    EXPECT_TRUE(QFile::exists(target + QStringLiteral("/only-here")));
    EXPECT_TRUE(QFile::exists(target + QStringLiteral("/sub/also-here")));
}

// An Initial session into a target that holds anything ends with result 2,
// tells why and how to go on, and writes nothing.
inline void expectInitialRefused(QByteArray const& traces, QString const& target)
{
    for (char const* line : {"Destination is not empty for %1s of %2m to '%3s'",
                             "Use the monitor screen to resynchronize. Note, all data on the destination will be lost",
                             "Unable to perform %1s of %2m to '%3s' on %4m"})
        EXPECT_TRUE(traces.contains(line)) << line << "\n" << traces.right(3000).constData();
    EXPECT_FALSE(QFile::exists(target + QStringLiteral("/a.txt")));
    EXPECT_TRUE(QFile::exists(target + QStringLiteral("/only-here")));
}

// The paths of a Partial session over a copy of fillSource's tree with
// fillPartial's directory.
inline QStringList partialPaths(QString const& source)
{
    return {source + QStringLiteral("/sub/deeper"), source + QStringLiteral("/other")};
}

// The second directory under partialPaths.
inline void fillPartial(QString const& source)
{
    ASSERT_TRUE(QDir().mkpath(source + QStringLiteral("/other")));
    ASSERT_TRUE(writeFile(source + QStringLiteral("/other/o"), "other\n"));
}

// Differences of a copy from its source inside partialPaths and outside
// them: a changed file on each side and a file only on the destination on
// each side.
inline void editForPartial(QString const& source, QString const& target)
{
    ASSERT_TRUE(writeFile(source + QStringLiteral("/a.txt"), "changed outside\n"));
    ASSERT_TRUE(writeFile(source + QStringLiteral("/sub/deeper/small"), pattern(4000, 7)));
    ASSERT_TRUE(writeFile(source + QStringLiteral("/other/o"), "changed inside\n"));
    ASSERT_TRUE(writeFile(target + QStringLiteral("/sub/deeper/extra"), "target only inside\n"));
    ASSERT_TRUE(writeFile(target + QStringLiteral("/extra"), "target only outside\n"));
}

// A Partial session after editForPartial changed what lies under its paths
// only.
inline void expectPartialOnly(QString const& target)
{
    EXPECT_EQ(readFile(target + QStringLiteral("/sub/deeper/small")), pattern(4000, 7));
    EXPECT_EQ(readFile(target + QStringLiteral("/other/o")), QByteArray("changed inside\n"));
    EXPECT_FALSE(QFile::exists(target + QStringLiteral("/sub/deeper/extra")));
    EXPECT_EQ(readFile(target + QStringLiteral("/a.txt")), QByteArray("alpha\n"));
    EXPECT_TRUE(QFile::exists(target + QStringLiteral("/extra")));
}

// The files a receiver writes under a temporary name, anywhere below root:
// none are left once a session has ended.
inline QStringList temporaryFiles(QString const& root)
{
    return run(QStringLiteral("find"), {root, QStringLiteral("-name"), QStringLiteral(".quarn-*")})
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

#if defined(QUARN_VOLSNAPSHOT)

// A target that is a btrfs subvolume on a loop device, with the snapshot
// helpers linked into the bin folder of the node that validates it (the
// receiver runs them from there). The file system goes with the object.
class BtrfsTarget {
public:
    explicit BtrfsTarget(QString const& folder) : moFileSystem(folder) {}

    // False with the reason when this machine cannot have one (the test
    // skips); a failure after that is the test's.
    bool make(QString& why) { return moFileSystem.makeBtrfs(why); }

    void prepare(QString const& nodeHome)
    {
        ASSERT_EQ(shadowcopytest::run(QStringLiteral("btrfs"),
                                      {QStringLiteral("subvolume"), QStringLiteral("create"), target()}),
                  0);
        ASSERT_EQ(::chmod(QFile::encodeName(target()).constData(), 0755), 0);
        QString const bin = nodeHome + QStringLiteral("/bin");
        ASSERT_TRUE(QDir().mkpath(bin));
        ASSERT_TRUE(QFile::link(QStringLiteral(QUARN_VOLSNAPSHOT), bin + QStringLiteral("/volsnapshot")));
        ASSERT_TRUE(QFile::link(QStringLiteral(QUARN_SHADOWWRITERS), bin + QStringLiteral("/shadowwriters")));
        ASSERT_EQ(subvolumes().size(), 1) << subvolumes().join(QLatin1Char('\n')).toStdString();
    }

    QString mountPoint() const { return moFileSystem.mountPoint(); }
    QString target() const { return moFileSystem.mountPoint() + QStringLiteral("/target"); }

    // The subvolumes of the file system: the target, and its snapshot while
    // a session holds one.
    QStringList subvolumes() const
    {
        QByteArray out;
        shadowcopytest::run(QStringLiteral("btrfs"), {QStringLiteral("subvolume"), QStringLiteral("list"), mountPoint()},
                            &out);
        return QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    shadowcopytest::LoopFileSystem moFileSystem;
};

// A validation inside the target's snapshot after editSource: the
// session's lines, one line per kind of difference, no entry in flux or
// blocked.
inline void expectSnapshotValidation(QByteArray const& traces, QString const& source)
{
    for (char const* line : {"Log 2 'Validate' 'Create a snapshot destination for %1s of %2m to '%3s''",
                             "Log 2 'Validate' 'Created snapshot destination for %1s of %2m to '%3s''",
                             "Log 2 'Validate' 'Completed %1s of %2m to '%3s' on %4m'",
                             "Log 4 'Validate' 'Validation found differences between %1m to '%2s' on %3m'"})
        EXPECT_TRUE(traces.contains(line)) << line << "\n" << traces.right(6000).constData();
    EXPECT_FALSE(traces.contains("lies on a volume without snapshots"));
    expectDifferences(traces, editedDifferences(source));
    for (char const* kind : {" in flux %", " blocked by a file on the destination %"})
        EXPECT_FALSE(traces.contains(kind)) << kind;
}

// Whether a snapshot set is left in the node's runtime folder.
inline bool snapshotSetsLeft(QString const& nodeHome)
{
    return !QDir(nodeHome + QStringLiteral("/runtime/snapshots"))
                .entryList({QStringLiteral("set-*")}, QDir::Dirs | QDir::NoDotAndDotDot)
                .isEmpty();
}

#endif

} // namespace AcceptorTree

#endif
