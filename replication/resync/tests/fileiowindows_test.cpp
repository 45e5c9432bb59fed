// The file I/O of the machine's own volumes: a tree copied stream by stream
// from one volume to another, the judgements of destination entries, and
// destination paths that try to leave the target root.

#include "replication/resync/fileiowindows.h"

#include "replication/resync/dirscanwindows.h"
#include "replication/resync/linkdata.h"
#include "replication/resync/searchtree.h"
#include "replication/resync/tests/resynctest.h"
#include "replication/resync/updaterequest.h"

#if defined(QUARN_CAPTUREFILTER_PROGRAM)
#include "filterdriver/fuse/tests/capturedaemon.h"
#endif

#include "baselibrary/extent.h"
#include "baselibrary/pagedlist.h"
#include "baselibrary/sha1.h"
#include "baselibrary/xmllist.h"

#include "filtertools/logrecord.h"
#include "filtertools/tests/logrecordsamples.h"
#include "replication/common/logentry.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtEndian>

#include "test/support/sparsefiles.h"

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

QByteArray encoded(QString const& path)
{
    return QFile::encodeName(path);
}

void writeText(QString const& name, QByteArray const& text)
{
    // Truncating rewrites the file in place, so an existing file keeps its inode, mode and hard
    // links and gets a new write time. The destructor of QFile flushes and closes. The assertion
    // inside ends this helper alone; the calling test runs on with the failure recorded.
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// A file that cannot be opened gives the same empty array as an empty file, so a check for absence
// has to ask for existence instead.
QByteArray readText(QString const& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct stat status(QString const& name)
{
    // lstat describes a symbolic link itself and not what it points to, which the comparison of
    // copied links depends on. The structure starts zeroed, so a name that does not exist shows
    // mode 0 and size 0.
    struct stat data {};
    ::lstat(encoded(name).constData(), &data);
    return data;
}

// Makes one volume entry of the table. Without a backing directory the mount point stands in for
// it, as for a plain directory used as a volume. The values go in without XML escaping, so a path
// must hold no markup characters such as & or <.
QByteArray volumeItem(QString const& letter, QString const& mountPoint, QString const& backing = QString())
{
    QByteArray item = " <item name=\"Volume\" argtype=\"list\">\n";
    auto const field = [&item](char const* name, QString const& value) {
        item += QByteArray("  <item name=\"") + name + "\" argtype=\"single\"><value type=\"string\">" +
                value.toUtf8() + "</value></item>\n";
    };
    field("Letter", letter);
    field("MountPoint", mountPoint);
    field("BackingDirectory", backing.isEmpty() ? mountPoint : backing);
    // Volumes made here have no snapshot backend. The tests count on this: the sender reads them
    // live, wantsSnapshot answers false, and a validation of such a volume compares the live
    // files.
    field("Snapshot", QStringLiteral("none"));
    return item + " </item>\n";
}

// Plays both ends of a resynchronisation in one process. A sender reads from mSource, a receiver
// is handed the source's own path names and maps them to mTarget, and copy() carries headers and
// bytes between the two in place of a connection. Both read the same volume table. Tests adjust
// the rules or the never-protect list before chooseVolumes(), and call copy() after it.
class FileIOWindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works with a
        // missing temporary directory.
        ASSERT_TRUE(mDir.isValid());
        mSource = mDir.filePath(QStringLiteral("src"));
        mSecond = mDir.filePath(QStringLiteral("two"));
        mTarget = mDir.filePath(QStringLiteral("dst"));
        mOutside = mDir.filePath(QStringLiteral("outside"));
        for (QString const& path : {mSource, mSecond, mTarget, mOutside})
            ASSERT_TRUE(QDir().mkpath(path));
        mTable = mDir.filePath(QStringLiteral("volumes.cfg"));
        // Two volumes are listed, D at src and E at two. The target dst lies on neither, which is
        // why a validation snapshot is refused until a test rewrites this table.
        writeText(mTable, "<quarnxmllist>\n" + volumeItem(QStringLiteral("D"), mSource) +
                              volumeItem(QStringLiteral("E"), mSecond) + "</quarnxmllist>\n");
        mRules = mDir.filePath(QStringLiteral("filterrules.cfg"));
        // The one rule names neither path nor file name, so it is not tied to a folder. Tests that
        // need other rules overwrite this file before chooseVolumes(), which hands its path to the
        // search tree.
        writeText(mRules, "# written by the test\n[1]\noperation=write\naction=log_changed_and_data\n");

        mSender.reset(new FileIOWindows);
        mSender->setRole(FileIO::eRoleSender);
        mSender->setVolumeTablePath(mTable);
        mReceiver.reset(new FileIOWindows);
        mReceiver->setRole(FileIO::eRoleReceiver);
        mReceiver->setVolumeTablePath(mTable);
        // With these two paths the receiver turns a source name into a destination name:
        // mSource/d/same becomes mTarget/d/same. Its methods are therefore called with source
        // paths throughout the tests.
        mReceiver->setSourcePath(mSource);
        mReceiver->setTargetPath(mTarget);
    }

    // The sender's volumes, chosen by the search tree and read live.
    void chooseVolumes()
    {
        // The steps build on each other: the tree gets its rules and the sender, picks the
        // volumes, the sender then prepares its snapshot set over them, and firstVolume() puts it
        // on volume 1, from which copy() reads. A failed step returns from this helper, not from
        // the test that called it.
        ASSERT_TRUE(mTree.build({}, mRules, mSender));
        ASSERT_TRUE(mTree.findVolumes());
        ASSERT_TRUE(mSender->createSnapshotSet(QStringLiteral("Resynchronization"), nullptr));
        ASSERT_TRUE(mSender->firstVolume());
    }

    // Reads rel from the first volume and writes it through the receiver;
    // the streams it saw, described as the sender describes them.
    QList<StreamDetails> copy(QString const& rel, bool directory = false)
    {
        QList<StreamDetails> streams;
        // The first argument is the volume index. The last is the record type, 1 for a directory
        // and 2 for a file, which runs opposite to muiObjectType, where a directory is 2 and a
        // file 1.
        EXPECT_TRUE(mSender->openFileRead(1, rel, directory ? 1 : 2)) << rel.toStdString();
        struct stat const data = status(mSource + QLatin1Char('/') + rel);
        DirEntry entry;
        entry.muiAttributes = directory ? 0x10 : 0;
        // The entry carries whole seconds, so the fraction of the source's write time is dropped
        // here. Comparisons of times further down look at tv_sec alone for that reason.
        entry.moLink.muiWriteTime = static_cast<unsigned>(data.st_mtim.tv_sec);
        entry.muiDecision = eResyncSendAll;
        QString const path = mSource + QLatin1Char('/') + rel;
        if (directory)
            mReceiver->createDirectory(path, entry);
        else
            mReceiver->openFileWrite(path, entry, false);
        StreamHeader header;
        // Streams longer than 65536 bytes pass through in pieces. The file of 1 MiB + 1 byte needs
        // sixteen full buffers and then a last read of one byte, so the end of a stream is met
        // away from a buffer's edge.
        QByteArray buffer(65536, '\0');
        while (mSender->readStreamHeader(header)) {
            // An id of 0 is recorded as a failure and also leaves the loop, so a reader that kept
            // returning empty headers could not hang the test.
            EXPECT_NE(header.muiId, 0u);
            if (header.muiId == 0)
                break;
            mReceiver->writeStreamHeader(header);
            // Id 9 marks one block of data in a file with holes, and its header says where the
            // block belongs. The receiver has to seek there before the bytes arrive: in a 2 MiB
            // file whose last page alone follows the hole, the second block goes to 2097152 - 4096
            // = 2093056.
            if (header.muiId == 9)
                mReceiver->seekFileWrite(header.muiOffset);
            Quarn::Sha1 digest;
            quint64 left = header.muiSize;
            while (left > 0) {
                // The extent is capped at what is left of this stream, so a read cannot run into
                // the next header. After the read its offset() is the number of bytes delivered; a
                // short read merely takes another round.
                Quarn::Extent in(buffer.data(), static_cast<unsigned>(std::min<quint64>(left, buffer.size())));
                mSender->readFile(in);
                unsigned const n = in.offset();
                // A read that delivers nothing stops the loop with left still above 0, and the
                // check after the loop then reports the stream as cut short.
                if (n == 0)
                    break;
                // The digest is taken before the buffer goes to the receiver, so it describes what
                // the sender delivered, whatever writeFile does with the buffer.
                digest.addData(buffer.constData(), n);
                Quarn::Extent out(buffer.data(), n);
                mReceiver->writeFile(out);
                left -= n;
            }
            EXPECT_EQ(left, 0u);
            Checksum whole;
            whole.muiOffset = header.muiOffset;
            whole.muiLength = header.muiSize;
            whole.setDigest(digest.result());
            // A block of a sparse file belongs to the stream whose header came before it, so it is
            // added to the last entry rather than becoming a stream of its own. This relies on
            // blocks following their stream directly. A file with two blocks thus ends as one Data
            // entry with two items in mtSparse.
            if (header.muiId == 9 && !streams.isEmpty()) {
                ChecksumList segment;
                segment.moWhole = whole;
                streams.last().mtSparse.append(segment);
            } else {
                StreamDetails details;
                details.msName = header.msLogicalName;
                details.moChecksum.moWhole = whole;
                streams.append(details);
            }
        }
        mSender->closeFileRead();
        // Closing completes the copy: until then an existing destination keeps its old content, so
        // no check of the target may come before this call.
        mReceiver->closeFileWrite();
        return streams;
    }

    // The tree every copy starts from, made under mSource: sizes, holes,
    // extended attributes, an ACL, another owner, a date before 1980, links
    // of each kind, a hard link, an empty directory, set-id bits and a sticky
    // directory.
    void makeTree()
    {
        QDir(mSource).mkpath(QStringLiteral("dir/empty"));
        QDir(mSource).mkpath(QStringLiteral("other"));
        // Ranges are pairs of offset and length, and what they leave out is a hole. The sizes
        // cover an empty file, one byte, one page and just over 1 MiB; the holes lie at the start,
        // in the middle and at the end.
        makeSparseFile(mSource + QStringLiteral("/dir/zero"), 0, {});
        makeSparseFile(mSource + QStringLiteral("/dir/one"), 1, {{0, 1}});
        makeSparseFile(mSource + QStringLiteral("/dir/page"), 4096, {{0, 4096}});
        makeSparseFile(mSource + QStringLiteral("/dir/large"), MIB + 1, {{0, MIB + 1}});
        makeSparseFile(mSource + QStringLiteral("/dir/holestart"), MIB, {{MIB - 4096, 4096}});
        makeSparseFile(mSource + QStringLiteral("/dir/holemiddle"), 2 * MIB, {{0, 4096}, {2 * MIB - 4096, 4096}});
        makeSparseFile(mSource + QStringLiteral("/dir/holeend"), MIB, {{0, 4096}});
        QString const owned = mSource + QStringLiteral("/dir/owned");
        makeSparseFile(owned, 10, {{0, 10}});
        ASSERT_EQ(::setxattr(encoded(owned).constData(), "user.kept", "v", 1, 0), 0);
        // Attributes in the trusted namespace can be set by a privileged process only, as can the
        // changes of owner below, so the tests using this tree need root and a file system with
        // extended attributes and ACLs.
        ASSERT_EQ(::setxattr(encoded(owned).constData(), "trusted.kept", "t", 1, 0), 0);
        QByteArray const acl = accessAclValue(4321);
        ASSERT_EQ(::setxattr(encoded(owned).constData(), "system.posix_acl_access", acl.constData(), acl.size(), 0),
                  0);
        ASSERT_EQ(::chown(encoded(owned).constData(), 1234, 5678), 0);
        timespec const old[2] = {{173000000, 0}, {173000000, 0}}; // 1975
        // The old date is set after the content was written, because writing would move the write
        // time to the present again.
        ASSERT_EQ(::utimensat(AT_FDCWD, encoded(owned).constData(), old, 0), 0);
        // The links are stored as relative text, so the same text must point into the copy once
        // copied. The last one points nowhere and must be carried without its target being opened.
        ASSERT_EQ(::symlink("one", encoded(mSource + QStringLiteral("/dir/tofile")).constData()), 0);
        ASSERT_EQ(::symlink("../other", encoded(mSource + QStringLiteral("/dir/todir")).constData()), 0);
        ASSERT_EQ(::symlink("nowhere", encoded(mSource + QStringLiteral("/dir/dangling")).constData()), 0);
        ASSERT_EQ(::link(encoded(mSource + QStringLiteral("/dir/one")).constData(),
                         encoded(mSource + QStringLiteral("/other/hard")).constData()),
                  0);
        // Set-user-id and set-group-id under another owner, and a sticky
        // directory.
        QString const setId = mSource + QStringLiteral("/dir/setid");
        makeSparseFile(setId, 12, {{0, 12}});
        // The owner has to be set before the mode. On Linux a change of owner clears the set-id
        // bits of an executable file, so the other order would leave 0755 where the test wants
        // 06755.
        ASSERT_EQ(::chown(encoded(setId).constData(), 1234, 5678), 0);
        ASSERT_EQ(::chmod(encoded(setId).constData(), 06755), 0);
        QDir(mSource).mkpath(QStringLiteral("dir/sticky"));
        ASSERT_EQ(::chmod(encoded(mSource + QStringLiteral("/dir/sticky")).constData(), 01777), 0);
    }

    // Copies the tree of makeTree entry by entry through the receiver and
    // compares the copy with its source: entry data, the sha1 of every file,
    // the holes, and rsync -aHAXO.
    void copyTreeAndCompare()
    {
        // Directories come first and parents before children, so that each later entry finds the
        // directory it goes into.
        copy(QStringLiteral("dir"), true);
        copy(QStringLiteral("dir/empty"), true);
        copy(QStringLiteral("dir/sticky"), true);
        copy(QStringLiteral("other"), true);
        // Symbolic links go through the same copy as regular files. The second name other/hard is
        // left out on purpose: it is made by link() below, after the file it shares has been
        // closed.
        QStringList const files{QStringLiteral("zero"),     QStringLiteral("one"),        QStringLiteral("page"),
                                QStringLiteral("large"),    QStringLiteral("holestart"),  QStringLiteral("holemiddle"),
                                QStringLiteral("holeend"),  QStringLiteral("owned"),      QStringLiteral("setid"),
                                QStringLiteral("tofile"),   QStringLiteral("todir"),      QStringLiteral("dangling")};
        for (QString const& name : files)
            copy(QStringLiteral("dir/") + name);
        EXPECT_TRUE(mReceiver->link(mSource + QStringLiteral("/dir/one"), mSource + QStringLiteral("/other/hard"), {}));

        for (QString const& name : files) {
            QString const a = mSource + QStringLiteral("/dir/") + name;
            QString const b = mTarget + QStringLiteral("/dir/") + name;
            struct stat const sa = status(a);
            struct stat const sb = status(b);
            // st_mode holds the type as well as the permissions, so a symbolic link that arrived
            // as a regular file fails here too.
            EXPECT_EQ(sb.st_mode, sa.st_mode) << name.toStdString();
            EXPECT_EQ(sb.st_uid, sa.st_uid) << name.toStdString();
            EXPECT_EQ(sb.st_gid, sa.st_gid) << name.toStdString();
            EXPECT_EQ(sb.st_size, sa.st_size) << name.toStdString();
            EXPECT_EQ(sb.st_mtim.tv_sec, sa.st_mtim.tv_sec) << name.toStdString();
            if (S_ISLNK(sa.st_mode)) {
                // symLinkTarget gives an absolute path, which differs between the two trees.
                // Cutting off each root leaves the comparable rest: both sides of dir/tofile give
                // /dir/one.
                EXPECT_EQ(QFile::symLinkTarget(b).mid(mTarget.size()), QFile::symLinkTarget(a).mid(mSource.size()));
            } else {
                // Comparing inside EXPECT_TRUE keeps the bytes out of a failure message, which for
                // the large file would run to a megabyte.
                EXPECT_TRUE(readText(a) == readText(b)) << name.toStdString();
                // Equal bytes do not prove equal holes, since a hole reads as zeros. Comparing the
                // data ranges catches a copy that wrote those zeros out.
                EXPECT_EQ(fileDataRanges(a), fileDataRanges(b)) << name.toStdString();
            }
        }
        EXPECT_EQ(status(mTarget + QStringLiteral("/dir/owned")).st_mtim.tv_sec, 173000000);
        EXPECT_EQ(extendedAttribute(mTarget + QStringLiteral("/dir/owned"), "user.kept"), QByteArray("v"));
        EXPECT_EQ(extendedAttribute(mTarget + QStringLiteral("/dir/owned"), "trusted.kept"), QByteArray("t"));
        EXPECT_EQ(extendedAttribute(mTarget + QStringLiteral("/dir/owned"), "system.posix_acl_access"),
                  accessAclValue(4321));
        EXPECT_TRUE(QFileInfo(mTarget + QStringLiteral("/dir/empty")).isDir());
        EXPECT_EQ(status(mTarget + QStringLiteral("/dir/setid")).st_mode & 07777, 06755u);
        EXPECT_EQ(status(mTarget + QStringLiteral("/dir/sticky")).st_mode & 07777, 01777u);
        // The same inode number shows a true hard link; a second file with the same bytes would
        // pass the other comparisons of content.
        EXPECT_EQ(status(mTarget + QStringLiteral("/other/hard")).st_ino,
                  status(mTarget + QStringLiteral("/dir/one")).st_ino);
        // sha1sum agrees on every file.
        auto const digests = [](QString const& root) {
            // Running in the root makes the printed names relative, and sorting fixes their order,
            // so the outputs of the two trees can be compared as they are. Symbolic links are left
            // out by the type test.
            QProcess sums;
            sums.setWorkingDirectory(root);
            sums.start(QStringLiteral("sh"),
                       {QStringLiteral("-c"), QStringLiteral("find . -type f -print0 | sort -z | xargs -0 sha1sum")});
            EXPECT_TRUE(sums.waitForFinished(60000));
            return sums.readAllStandardOutput();
        };
        QByteArray const sourceDigests = digests(mSource);
        // Nine regular files lie in dir and the tenth line is other/hard. The fixed count also
        // catches a command that failed and printed nothing, which would otherwise look equal on
        // both sides.
        EXPECT_EQ(sourceDigests.count('\n'), 10); // the link's two names each count
        EXPECT_EQ(digests(mTarget), sourceDigests);
        // rsync finds nothing to change (directory times aside: they move as
        // files are made in them).
        QProcess rsync;
        // The trailing separators make rsync compare the contents of the two roots rather than
        // place one inside the other. In a dry run with itemised changes each difference gives a
        // line, so an empty output means equal trees, including hard links, ACLs and extended
        // attributes.
        rsync.start(QStringLiteral("rsync"), {QStringLiteral("--dry-run"), QStringLiteral("-aHAXO"),
                                              QStringLiteral("--itemize-changes"), mSource + QLatin1Char('/'),
                                              mTarget + QLatin1Char('/')});
        ASSERT_TRUE(rsync.waitForFinished(60000));
        EXPECT_EQ(rsync.exitCode(), 0) << rsync.readAllStandardError().toStdString();
        EXPECT_EQ(rsync.readAllStandardOutput(), QByteArray());
        // Nothing but the copies: no temporary name is left.
        EXPECT_EQ(QDir(mTarget + QStringLiteral("/dir"))
                      .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                      .size(),
                  files.size() + 2);
    }

    // A source entry as the receiver decodes it.
    DirEntry sourceEntry(QString const& rel, QList<StreamDetails> const& streams, bool directory = false)
    {
        // The streams come from the caller, usually from an earlier copy(), while time and size
        // are read from the source as it is now. State and decision start at found and checksum,
        // the values the receiver's judgement then changes or leaves.
        DirEntry entry;
        entry.muiType = directory ? ResyncRecord::eDirectory : ResyncRecord::eFile;
        entry.muiObjectType = directory ? 2 : 1;
        entry.meState = eFound;
        entry.muiDecision = eResyncChecksum;
        entry.msPath = mSource + QLatin1Char('/') + rel;
        struct stat const data = status(entry.msPath);
        entry.moLink.muiWriteTime = static_cast<unsigned>(data.st_mtim.tv_sec);
        entry.moLink.muiDataSize = static_cast<quint64>(data.st_size);
        entry.mtStreams = streams;
        return entry;
    }

    // Declared first and so destroyed last: the sender, the receiver and the tree are gone before
    // the directory they work in is removed.
    QTemporaryDir mDir;
    QString mSource;
    QString mSecond;
    QString mTarget;
    QString mOutside;
    QString mTable;
    QString mRules;
    boost::shared_ptr<FileIOWindows> mSender;
    boost::shared_ptr<FileIOWindows> mReceiver;
    SearchTree mTree;
};

} // namespace

TEST_F(FileIOWindowsTest, ATreeCopiedStreamByStreamEqualsItsSource)
{
    makeTree();
    chooseVolumes();
    copyTreeAndCompare();
}

TEST_F(FileIOWindowsTest, EntriesAreJudgedAgainstTheDestination)
{
    QDir(mSource).mkpath(QStringLiteral("d"));
    writeText(mSource + QStringLiteral("/d/same"), "same");
    writeText(mSource + QStringLiteral("/d/changed"), "new bytes");
    writeText(mSource + QStringLiteral("/d/moded"), "mode");
    writeText(mSource + QStringLiteral("/d/touched"), "time");
    writeText(mSource + QStringLiteral("/d/blocked"), "file");
    chooseVolumes();
    copy(QStringLiteral("d"), true);
    QHash<QString, QList<StreamDetails>> streams;
    // The returned streams are the source's description of each file at the time of copying. They
    // are kept here and handed back later as what the sender would state.
    for (char const* name : {"same", "changed", "moded", "touched"})
        streams.insert(QString::fromLatin1(name), copy(QStringLiteral("d/") + QString::fromLatin1(name)));
    mSender->openFileRead(1, QStringLiteral("d/blocked"), 2);
    mSender->closeFileRead();
    // A directory now stands where the file d/blocked should go. That file was opened and closed
    // on the sender but never written to the target.
    QDir(mTarget).mkpath(QStringLiteral("d/blocked"));
    // The source moves on after the copy.
    writeText(mSource + QStringLiteral("/d/changed"), "new byteZ");
    // The target ends with the bytes it was copied with and just its write time moves on. What
    // makes this file count as changed is the altered digest below.
    writeText(mTarget + QStringLiteral("/d/changed"), "new byteZ");
    writeText(mTarget + QStringLiteral("/d/changed"), "new bytes");
    ::chmod(encoded(mTarget + QStringLiteral("/d/moded")).constData(), 0600);
    // UTIME_OMIT leaves the access time alone, so the write time is the single thing that differs
    // for d/touched.
    timespec const later[2] = {{0, UTIME_OMIT}, {1800000000, 0}};
    ::utimensat(AT_FDCWD, encoded(mTarget + QStringLiteral("/d/touched")).constData(), later, 0);

    // The changed file's source digest differs from what the target holds.
    QList<StreamDetails> changed = streams.value(QStringLiteral("changed"));
    // Flipping one bit is certain to give another digest, where a fixed value might happen to
    // match. The list is a copy, so the digests kept in streams stay as they were.
    changed.first().moChecksum.moWhole.moDigest[0] = static_cast<char>(changed.first().moChecksum.moWhole.moDigest[0] ^ 1);

    struct Case {
        char const* name;
        QList<StreamDetails> streams;
        FileStateE state;
        unsigned decision;
    };
    // A different mode alone makes a file changed and sends it whole, because the mode travels in
    // the Security stream and that digest no longer matches. A different time alone leaves it
    // found and is corrected in place. A blocked destination is ignored, so nothing is sent for
    // it.
    QList<Case> const cases{
        {"same", streams.value(QStringLiteral("same")), eFound, eResyncIgnore},
        {"changed", changed, eChanged, eResyncSendAll},
        {"moded", streams.value(QStringLiteral("moded")), eChanged, eResyncSendAll},
        {"touched", streams.value(QStringLiteral("touched")), eFound, eResyncIgnore},
        {"blocked", {}, eBlocked, eResyncIgnore},
    };
    for (Case const& c : cases) {
        QString const rel = QStringLiteral("d/") + QString::fromLatin1(c.name);
        DirEntry entry = sourceEntry(rel, c.streams);
        UpdateRequest request;
        // The verdict is written into the entry itself: it goes in as found and checksum, and
        // comes out with the state and decision of the row.
        mReceiver->processDirEntry(request, entry, entry.msPath, false, false);
        EXPECT_EQ(entry.meState, c.state) << c.name;
        EXPECT_EQ(entry.muiDecision, c.decision) << c.name;
    }
    // A changed file stays as it was until its new copy is closed.
    EXPECT_EQ(readText(mTarget + QStringLiteral("/d/changed")), QByteArray("new bytes"));
    // A touch alone ends found, with the time set.
    EXPECT_EQ(status(mTarget + QStringLiteral("/d/touched")).st_mtim.tv_sec,
              status(mSource + QStringLiteral("/d/touched")).st_mtim.tv_sec);
    // The set-user-id bit is put on the old copy so that the steps below can show when it is kept
    // and when it is replaced.
    ASSERT_EQ(::chmod(encoded(mTarget + QStringLiteral("/d/changed")).constData(), 04644), 0);
    DirEntry rewrite = sourceEntry(QStringLiteral("d/changed"), changed);
    rewrite.muiDecision = eResyncSendAll;
    mReceiver->openFileWrite(rewrite.msPath, rewrite, true);
    StreamHeader header;
    header.msLogicalName = QStringLiteral("Data");
    header.muiId = 1;
    // The size must equal the bytes that follow: "new byteZ" is 9 bytes long.
    header.muiSize = 9;
    mReceiver->writeStreamHeader(header);
    QByteArray bytes("new byteZ");
    Quarn::Extent out(bytes.data(), 9);
    mReceiver->writeFile(out);
    // The bytes have been written but the old content is still what a reader sees;
    // closeFileWrite() makes the new copy take its place. An interrupted transfer therefore leaves
    // the earlier file whole.
    EXPECT_EQ(readText(mTarget + QStringLiteral("/d/changed")), QByteArray("new bytes"));
    mReceiver->closeFileWrite();
    EXPECT_EQ(readText(mTarget + QStringLiteral("/d/changed")), QByteArray("new byteZ"));
    // Without a Security stream the copy keeps what the old one had.
    EXPECT_EQ(status(mTarget + QStringLiteral("/d/changed")).st_mode & 07777, 04644u);
    // With one it takes owner, group and the whole mode from it: the set-id
    // and sticky bits it states, never the old copy's, so neither a chmod
    // u-s nor a new owner leaves the old bits behind.
    struct {
        char const* name;
        unsigned uid;
        unsigned mode;
        unsigned expected;
    } const rewrites[] = {
        {"set-user-id stated", 1234, 0104640, 04640},
        {"set-group-id and sticky stated", 1234, 0103640, 03640},
        {"none stated under the same owner", 1234, 0100640, 0640},
        {"none stated under a new owner", 0, 0100640, 0640},
        {"set-user-id stated under a new owner", 0, 0104750, 04750},
    };
    for (auto const& c : rewrites) {
        // Each row starts again from the same old copy. The owner is set before the mode, since a
        // change of owner can clear the set-user-id bit that the row needs to be there.
        ASSERT_EQ(::chown(encoded(mTarget + QStringLiteral("/d/changed")).constData(), 1234, 5678), 0);
        ASSERT_EQ(::chmod(encoded(mTarget + QStringLiteral("/d/changed")).constData(), 04644), 0);
        mReceiver->openFileWrite(rewrite.msPath, rewrite, true);
        Quarn::Platform::FileStatusS owner;
        owner.muiUid = c.uid;
        owner.muiGid = 5678;
        owner.muiMode = c.mode;
        // The descriptor is made by the class under test from owner, group and mode, with no ACL
        // bytes in this call, and sent as the Security stream the way a sender would.
        QByteArray descriptor = FileIOWindows::fileDescriptor(owner, QByteArray());
        StreamHeader securityHeader;
        securityHeader.msLogicalName = QStringLiteral("Security");
        securityHeader.muiId = 3;
        securityHeader.muiSize = static_cast<quint64>(descriptor.size());
        mReceiver->writeStreamHeader(securityHeader);
        Quarn::Extent securityBytes(descriptor.data(), static_cast<unsigned>(descriptor.size()));
        mReceiver->writeFile(securityBytes);
        mReceiver->closeFileWrite();
        struct stat const rewritten = status(mTarget + QStringLiteral("/d/changed"));
        EXPECT_EQ(rewritten.st_mode & 07777, c.expected) << c.name;
        EXPECT_EQ(rewritten.st_uid, c.uid) << c.name;
        EXPECT_EQ(rewritten.st_gid, 5678u) << c.name;
    }

    // Validation lists what differs and changes nothing.
    DirEntry extra = sourceEntry(QStringLiteral("d/same"), streams.value(QStringLiteral("same")));
    StreamDetails missing;
    missing.msName = QStringLiteral("Ea");
    extra.mtStreams.append(missing);
    mReceiver->validateDirEntry(extra, extra.msPath, false);
    EXPECT_EQ(mReceiver->validationDetails(), QStringList{QStringLiteral("Stream Ea missing on destination")});
    // Keeping just the first stream leaves the destination's Security stream without a partner,
    // the opposite case. The details hold the lines of the latest call alone, so the Ea line is
    // gone here.
    DirEntry fewer = sourceEntry(QStringLiteral("d/same"), {streams.value(QStringLiteral("same")).first()});
    mReceiver->validateDirEntry(fewer, fewer.msPath, false);
    EXPECT_EQ(mReceiver->validationDetails(), QStringList{QStringLiteral("Stream Security missing on source")});
    // The earlier judgement decided to send this file but nothing was sent, so its mode is still
    // 0600. Validation must see that difference and leave it in place, which the last check
    // confirms.
    DirEntry wrong = sourceEntry(QStringLiteral("d/moded"), streams.value(QStringLiteral("moded")));
    mReceiver->validateDirEntry(wrong, wrong.msPath, false);
    EXPECT_EQ(wrong.meState, eChanged);
    EXPECT_TRUE(mReceiver->validationDetails().isEmpty()) << "no checksum lines before a snapshot";
    EXPECT_EQ(status(mTarget + QStringLiteral("/d/moded")).st_mode & 0777, 0600u);
}

// A volume's root travels without streams: its destination is found as it
// is, in a validation and in a resynchronisation, while any other directory
// described without streams differs from its destination.
TEST_F(FileIOWindowsTest, TheRootOfAVolumeIsNotComparedStreamByStream)
{
    // Both rows need a destination that exists, so that the absence of streams is the one thing
    // being judged.
    QDir(mSource).mkpath(QStringLiteral("d"));
    QDir(mTarget).mkpath(QStringLiteral("d"));
    struct Case {
        char const* name;
        unsigned type;
        QString rel;
        FileStateE state;
        QStringList lines;
    };
    // Both rows carry no streams. For the root that means nothing to compare and so found; for the
    // directory the Security stream on the destination has no partner and makes it changed.
    QList<Case> const cases{
        {"the volume's root", ResyncRecord::eVolume, QString(), eFound, {}},
        {"a directory", ResyncRecord::eDirectory, QStringLiteral("d"), eChanged,
         {QStringLiteral("Stream Security missing on source")}},
    };
    for (Case const& c : cases) {
        DirEntry entry = sourceEntry(c.rel, {}, true);
        entry.muiType = c.type;
        entry.msPath = mReceiver->withSeparator(entry.msPath, true);
        mReceiver->validateDirEntry(entry, entry.msPath, false);
        EXPECT_EQ(entry.meState, c.state) << c.name;
        EXPECT_EQ(mReceiver->validationDetails(), c.lines) << c.name;

        // The validation may have set the state to changed, so it is put back before the
        // resynchronisation judges the same entry. The decision needs no reset, as a validation
        // leaves it alone.
        entry.meState = eFound;
        UpdateRequest request;
        mReceiver->processDirEntry(request, entry, entry.msPath, false, false);
        EXPECT_EQ(entry.meState, c.state) << c.name;
        // A changed directory keeps the decision checksum it came in with, unlike a changed file,
        // which is raised to send all.
        EXPECT_EQ(entry.muiDecision, c.state == eFound ? unsigned(eResyncIgnore) : unsigned(eResyncChecksum)) << c.name;
    }
}

TEST_F(FileIOWindowsTest, TheFastRuleSkipsWhatTheLastResyncSaw)
{
    writeText(mSource + QStringLiteral("/f"), "12345");
    writeText(mTarget + QStringLiteral("/f"), "12345");
    // The target's copy is given write time 900, earlier than the last resync at 1000 set below.
    // The entries are filled by hand, so the source file's own time plays no part.
    timespec const times[2] = {{0, UTIME_OMIT}, {900, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(mTarget + QStringLiteral("/f")).constData(), times, 0), 0);
    struct Case {
        unsigned creation;
        unsigned write;
        quint64 size;
        unsigned decision;
    };
    // To be skipped an entry must have been created before 1000 and match the copy's write time
    // 900 and size 5. The first row does. The others fail in one respect: creation exactly at 1000
    // is not before it, write time 1001 is later than both, size 6 differs, and write time 800 is
    // old enough but not the copy's.
    mReceiver->setLastResync(1000);
    // Only an entry of the copy's size and time that the last resync saw is
    // skipped: one whose time alone differs is compared, so that the time
    // is set.
    Case const cases[] = {
        {500, 900, 5, eResyncIgnore},
        {1000, 900, 5, eResyncChecksum},
        {500, 1001, 5, eResyncChecksum},
        {500, 900, 6, eResyncChecksum},
        {500, 800, 5, eResyncChecksum},
    };
    for (Case const& c : cases) {
        DirEntry entry;
        entry.muiObjectType = 1;
        entry.muiDecision = eResyncChecksum;
        entry.moLink.muiCreationTime = c.creation;
        entry.moLink.muiWriteTime = c.write;
        entry.moLink.muiDataSize = c.size;
        // The state is found in every row because the target exists; the rule touches the decision
        // alone, lowering checksum to ignore when the entry can be skipped.
        mReceiver->processDirDataEntry(entry, mSource + QStringLiteral("/f"));
        EXPECT_EQ(entry.meState, eFound);
        EXPECT_EQ(entry.muiDecision, c.decision) << c.creation << " " << c.write << " " << c.size;
    }
    DirEntry absent;
    absent.muiObjectType = 1;
    absent.muiDecision = eResyncChecksum;
    // Nothing exists at the destination, so there is no copy to compare with and the decision goes
    // straight to sending everything.
    mReceiver->processDirDataEntry(absent, mSource + QStringLiteral("/g"));
    EXPECT_EQ(absent.meState, eNotFound);
    EXPECT_EQ(absent.muiDecision, unsigned(eResyncSendAll));
}

TEST_F(FileIOWindowsTest, NoDestinationOperationLeavesTheTargetRoot)
{
    writeText(mOutside + QStringLiteral("/secret"), "keep");
    QDir(mOutside).mkpath(QStringLiteral("inner"));
    writeText(mOutside + QStringLiteral("/inner/deep"), "keep");
    // A link inside the target that leads outside it. Paths through it look harmless as text, so
    // checking for dots in the name is not enough to stop them.
    ASSERT_EQ(::symlink(encoded(mOutside).constData(), encoded(mTarget + QStringLiteral("/planted")).constData()), 0);
    QDir(mTarget).mkpath(QStringLiteral("tree/sub"));
    writeText(mTarget + QStringLiteral("/tree/sub/file"), "x");
    // This second link lies within a tree that is deleted later, to show that the deletion does
    // not walk through it.
    ASSERT_EQ(::symlink(encoded(mOutside).constData(), encoded(mTarget + QStringLiteral("/tree/out")).constData()), 0);

    // The first two paths climb out with dots, one of them after going down into a directory that
    // does not exist. The other three stay inside the source as text and leave the target through
    // the planted link: to an existing file, to a name yet to be made, and to a file one directory
    // deeper.
    QStringList const hostile{mSource + QStringLiteral("/../outside/secret"),
                              mSource + QStringLiteral("/a/../../outside/secret"),
                              mSource + QStringLiteral("/planted/secret"),
                              mSource + QStringLiteral("/planted/new"),
                              mSource + QStringLiteral("/planted/inner/deep")};
    DirEntry entry;
    entry.muiDecision = eResyncSendAll;
    for (QString const& path : hostile) {
        EXPECT_THROW(mReceiver->openFileWrite(path, entry, false), FileIOError) << path.toStdString();
        EXPECT_THROW(mReceiver->createDirectory(path, entry), FileIOError) << path.toStdString();
        EXPECT_THROW(mReceiver->deleteFile(path), FileIOError) << path.toStdString();
        // Here the existing name is a good one and the new name is hostile, so it is the place of
        // the new link that has to be refused.
        EXPECT_THROW(mReceiver->link(mSource + QStringLiteral("/tree/sub/file"), path, {}), FileIOError)
            << path.toStdString();
        // createPath may refuse by returning false or by throwing; both count as refusal, and the
        // test fails only when it reports success.
        bool created = false;
        try {
            created = mReceiver->createPath(path + QStringLiteral("/x"));
        } catch (FileIOError const&) {
            created = false;
        }
        EXPECT_FALSE(created) << path.toStdString();
        // outside/secret does exist and can be reached through the link, so the answer false shows
        // that the path is not followed there.
        EXPECT_FALSE(mReceiver->targetExists(path)) << path.toStdString();
    }
    // appendName takes a single name. A separator would reach down more than one level, and the
    // two dots would reach up.
    EXPECT_THROW(mReceiver->appendName(mSource, QStringLiteral("a/b")), FileIOError);
    EXPECT_THROW(mReceiver->appendName(mSource, QStringLiteral("..")), FileIOError);
    // A tree delete removes a link to an outside directory as a link.
    DirscanWindows scan;
    // The tree was made under mTarget alone. It is still named by its source path, which the
    // receiver maps before deleting.
    EXPECT_TRUE(mReceiver->deleteDirectory(mSource + QStringLiteral("/tree"), scan));
    EXPECT_FALSE(QFileInfo::exists(mTarget + QStringLiteral("/tree")));
    EXPECT_EQ(readText(mOutside + QStringLiteral("/secret")), QByteArray("keep"));
    EXPECT_EQ(readText(mOutside + QStringLiteral("/inner/deep")), QByteArray("keep"));
    // The two entries are secret and inner. The count shows that none of the refused operations
    // left a file such as new or x outside the target.
    EXPECT_EQ(QDir(mOutside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);

    // /data never holds /database.
    FileIOWindows paths;
    paths.setSourcePath(QStringLiteral("/data"));
    // A source path matches itself and what lies below it. The match has to end at a separator, or
    // /database would count as part of /data, and it keeps case, so /Data is another directory.
    EXPECT_TRUE(paths.isTargetPath(QStringLiteral("/data")));
    EXPECT_TRUE(paths.isTargetPath(QStringLiteral("/data/x")));
    EXPECT_FALSE(paths.isTargetPath(QStringLiteral("/database")));
    EXPECT_FALSE(paths.isTargetPath(QStringLiteral("/Data/x")));
    paths.setTargetPath(QStringLiteral("/copy/"));
    // The source part is cut off and the rest put behind the target: /data/x/y leaves x/y. The
    // separator at the end of /copy/ is not doubled.
    EXPECT_EQ(paths.mapTargetPath(QStringLiteral("/data/x/y")), QStringLiteral("/copy/x/y"));
    // A path outside the source has no destination and gives an empty string, which a caller must
    // check before using it as a path.
    EXPECT_EQ(paths.mapTargetPath(QStringLiteral("/database/x")), QString());
    FileIOWindows whole;
    whole.setTargetPath(QStringLiteral("/copy"));
    // With no source path set nothing is cut off, so the whole path is rebuilt below the target.
    EXPECT_EQ(whole.mapTargetPath(QStringLiteral("/data/x")), QStringLiteral("/copy/data/x"));
}

TEST_F(FileIOWindowsTest, MungingClearsOnlyTheInheritanceBits)
{
    Quarn::Platform::FileStatusS file;
    file.muiUid = 1000;
    file.muiGid = 1000;
    file.muiMode = 0100644;
    QByteArray descriptor = FileIOWindows::fileDescriptor(file, QByteArray());
    // The control word read next lies at bytes 2 and 3, within the 20-byte header of a
    // self-relative security descriptor. The size check ensures that those bytes exist.
    ASSERT_GT(descriptor.size(), 20);
    // Set the inheritance bits to see them go.
    quint16 const control = qFromLittleEndian<quint16>(descriptor.constData() + 2) | 0x3C00;
    qToLittleEndian<quint16>(control, descriptor.data() + 2);
    // The expected bytes are the same descriptor with just these bits cleared, so the comparison
    // below also proves that no other byte was touched.
    QByteArray expected = descriptor;
    qToLittleEndian<quint16>(control & ~0x3C00, expected.data() + 2);
    EXPECT_NE(qFromLittleEndian<quint16>(expected.constData() + 2) & 0x0004, 0) << "DACL present stays";
    // Reads that start anywhere: the control word is found at its own
    // offset in the stream, never at bytes 2 and 3 of a later read.
    for (unsigned chunk : {1u, 2u, 3u, 5u, 64u}) {
        // The small sizes cut the control word in different places. With 3, the first read holds
        // bytes 0 to 2 and so its low half, and the read at position 3 starts with its high half,
        // where the bits are. With 5, the first read holds both halves.
        QByteArray out;
        for (unsigned position = 0; position < static_cast<unsigned>(descriptor.size()); position += chunk) {
            QByteArray part = descriptor.mid(position, chunk);
            // Each call gets its part, the part's position in the stream and the whole descriptor,
            // because a part of one byte cannot show by itself whether it belongs to a valid
            // descriptor or where the control word lies.
            FileIOWindows::mungeDescriptor(part.data(), static_cast<unsigned>(part.size()), position, descriptor);
            out += part;
        }
        EXPECT_EQ(out.toHex(), expected.toHex()) << chunk;
    }
    // The length is given because the text contains a zero byte that would end it early. Bytes 2
    // and 3 have all their bits set, so clearing the inheritance bits by mistake would change them
    // and be noticed.
    QByteArray junk("\x01\x00\xff\xff garbage", 12);
    QByteArray copy = junk;
    FileIOWindows::mungeDescriptor(copy.data(), static_cast<unsigned>(copy.size()), 0, junk);
    EXPECT_EQ(copy, junk) << "a descriptor that reads as none is left alone";
}

TEST_F(FileIOWindowsTest, TheRootRecordNumbersTwoVolumes)
{
    chooseVolumes();
    ASSERT_EQ(mSender->volumes().size(), 2);
    EXPECT_FALSE(mSender->wantsSnapshot(false));
    // Lists without compare and equal functions are used as plain sequences, read back in the
    // order they were written.
    Quarn::PagedList directories{Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()};
    Quarn::PagedList files{Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()};
    quint64 records = 0;
    quint64 entries = 0;
    // The two counters are passed by reference and hold the last number given out. The directory
    // list gets four records, the root, its marker and the two volumes, and the file list one. The
    // value returned is the root's own id, 1, which is the parent of the volumes.
    EXPECT_EQ(mSender->rootRecord(records, directories, entries, files, false), 1u);
    EXPECT_EQ(records, 4u);
    EXPECT_EQ(entries, 1u);
    // The volumes got their ids when the root record was written, so going through them again
    // gives 3 and 4, next to the indexes 1 and 2 that count volumes alone.
    ASSERT_TRUE(mSender->firstVolume());
    EXPECT_EQ(mSender->volumeNumber(), 3u);
    EXPECT_EQ(mSender->volumeIndex(), 1u);
    // A relative directory is joined to the current volume's mount point, with its case kept and a
    // separator added at the end.
    EXPECT_EQ(mSender->joinPath(QStringLiteral("Dir")), mSource + QStringLiteral("/Dir/"));
    ASSERT_TRUE(mSender->nextVolume());
    EXPECT_EQ(mSender->volumeNumber(), 4u);
    EXPECT_EQ(mSender->volumeIndex(), 2u);
    EXPECT_FALSE(mSender->nextVolume());
    QStringList types;
    directories.setPositionStart();
    Quarn::Extent bytes;
    while (directories.read(bytes)) {
        ResyncRecord record;
        ASSERT_TRUE(record.assign(bytes));
        ResyncRecord::Fields const f = record.fields();
        // The numbers are type, parent id, own id and volume index. In "7 1 3 1" a volume record
        // hangs below the root 1, has id 3 and is volume 1. The marker of type 4 uses up id 2,
        // which is why the volumes start at 3.
        types.append(QStringLiteral("%1 %2 %3 %4").arg(f.muiType).arg(f.muiParentId).arg(f.muiId).arg(f.muiVolumeIndex));
    }
    EXPECT_EQ(types, (QStringList{QStringLiteral("6 0 1 0"), QStringLiteral("4 1 2 0"), QStringLiteral("7 1 3 1"),
                                  QStringLiteral("7 1 4 2")}));
}

TEST_F(FileIOWindowsTest, FilesAreFilteredByTheirRules)
{
    writeText(mSource + QStringLiteral("/keep.txt"), "k");
    writeText(mSource + QStringLiteral("/stop.txt"), "s");
    // The rules are replaced before chooseVolumes(), which reads them. Rule 1 has no file name and
    // covers both files; rule 2 blocks stop.txt alone.
    writeText(mRules, "# written by the test\n"
                      "[1]\noperation=write\naction=log_changed_and_data\n"
                      "[2]\noperation=write\naction=block_operation\nfilename=stop.txt\n");
    chooseVolumes();
    FilterRules const& rules = *mTree.rules();
    // Names the rules that are in play for the directory being filtered. Passing a smaller set
    // further down takes rule 1 out without changing the rules themselves.
    QHash<unsigned, bool> const hash{{1, true}, {2, true}};
    bool save = false;
    QList<unsigned> ids;
    // Two answers come back: the return value is true for each file in this test, even a missing
    // one, while save says whether the file is to be recorded. The ids list the rules that
    // selected it, so rule 2, with another file name, is not among them.
    EXPECT_TRUE(mSender->filterFile(save, ids, rules, hash, QString(), QStringLiteral("keep.txt")));
    EXPECT_TRUE(save);
    EXPECT_EQ(ids, QList<unsigned>{1});
    DirscanWindows parent(7, mSource, QStringLiteral("keep.txt"));
    ResyncRecord* const record = mSender->fileRecord(9, parent, ids);
    ASSERT_NE(record, nullptr);
    // The parent id comes from the scan object, which was built with 7, and the size 1 from the
    // single byte written to keep.txt.
    EXPECT_EQ(record->fields().muiParentId, 7u);
    EXPECT_EQ(record->fields().muiFileSize, 1u);
    EXPECT_EQ(record->name(), QStringLiteral("keep.txt"));
    ids.clear();
    // Rule 1 would select this file too, but the blocking rule wins and the file is not saved.
    EXPECT_TRUE(mSender->filterFile(save, ids, rules, hash, QString(), QStringLiteral("stop.txt")));
    EXPECT_FALSE(save);
    ids.clear();
    EXPECT_TRUE(mSender->filterFile(save, ids, rules, {{2, true}}, QString(), QStringLiteral("keep.txt")));
    EXPECT_FALSE(save) << "a file no rule selects is not saved";
    ids.clear();
    EXPECT_TRUE(mSender->filterFile(save, ids, rules, hash, QString(), QStringLiteral("gone.txt")));
    // The same parent is passed as for keep.txt, so the null result comes from the filterFile call
    // just made for a file that is not there. A caller has to call the two in pairs and check the
    // pointer.
    EXPECT_EQ(mSender->fileRecord(10, parent, ids), nullptr);
}

namespace {

// A capture record of one kind for one file id and path, as the record
// library packs it, read into an entry.
class Capture {
public:
    Capture(std::uint32_t type, std::uint32_t fileId, char const* path, bool directory = false)
        : moSample(type, 1, 5), msPath(path)
    {
        LogRecord* const record = moSample.record();
        record->flags = LOG_FLAG_ALLOCATED | (directory ? LOG_FLAG_DIRECTORY : 0);
        // Stays null for the kinds that carry no path, such as a close or a link, and the path
        // fields are then left alone.
        LogPath* target = nullptr;
        switch (type) {
        case ePacketCreateWin:
            record->item.createWin.fileId = fileId;
            target = &record->item.createWin.path;
            break;
        case ePacketReOpenWin:
            record->item.reOpenWin.fileId = fileId;
            target = &record->item.reOpenWin.path;
            break;
        case ePacketRenameWin:
            record->item.renameWin.fileId = fileId;
            target = &record->item.renameWin.path;
            break;
        case ePacketTruncateWin:
            record->item.truncateWin.fileId = fileId;
            target = &record->item.truncateWin.path;
            break;
        case ePacketWritePathWin:
            target = &record->item.writePathWin.path;
            break;
        case ePacketClose:
            record->item.fileId.fileId = fileId;
            break;
        case ePacketLinkWin:
            record->item.fileId.fileId = fileId;
            break;
        default:
            break;
        }
        if (target != nullptr) {
            // The record points into msPath instead of copying it, so msPath must not change until
            // the record has been packed.
            target->path = msPath.data();
            target->parentNameOffset = 1;
            // Offsets count from the start of the path. In "/data/a.txt" the last separator is at
            // 5, so the file name starts at 6; the parent's name starts at 1, behind the leading
            // separator.
            target->fileNameOffset = static_cast<std::uint32_t>(msPath.lastIndexOf('/') + 1);
            target->altPath = nullptr;
            target->altFileNameOffset = 0;
        }
        std::vector<unsigned char> const bytes = LogRecordSamples::pack(moSample.record());
        // The packed bytes are kept in a member declared before the entry, so they live at least
        // as long as the entry read from them.
        mqBytes = QByteArray(reinterpret_cast<char const*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
        Quarn::Extent cursor(mqBytes.constData(), static_cast<unsigned>(mqBytes.size()));
        mbRead = moEntry.receive(cursor);
    }

    LogEntry& entry() { return moEntry; }
    // Tells whether the packed bytes could be read back. It has to be checked before entry() is
    // used, as the test does.
    bool read() const { return mbRead; }

private:
    LogRecordSamples::Sample moSample;
    QByteArray msPath;
    QByteArray mqBytes;
    LogEntry moEntry;
    bool mbRead = false;
};

} // namespace

TEST(FileIOWindowsCaptureLog, RecordsMarkWhatChangedDuringTheSnapshot)
{
    // No volume table is set on this object, and the loop below depends on that to make
    // firstVolume() throw.
    FileIOWindows fileIO;
    fileIO.setRole(FileIO::eRoleSender);
    fileIO.notToBackup().details(neverProtect({{QStringLiteral("/data/*.tmp"), "Exclude"}}));
    // One record fed to the filter: its kind, file id and path, and the code filterLogRecord must
    // return for it. The sets of a case are compared after its last step, since marks add up over
    // the steps.
    struct Step {
        std::uint32_t type;
        std::uint32_t fileId;
        char const* path;
        unsigned result;
    };
    struct Case {
        char const* name;
        QList<Step> steps;
        QSet<QString> changed;
        QSet<QString> renamed;
    };
    // Compare the two rename cases with a create. While file 2 is known as x.tmp, renaming it to
    // y.tmp marks nothing, as both names are excluded. File 6 was closed in between, so its rename
    // counts as one of a file never seen: it returns 4 and marks z.tmp in both sets, although that
    // name is excluded as well.
    QList<Case> const cases{
        {"a create marks its path", {{ePacketCreateWin, 1, "/data/a.txt", 1}}, {QStringLiteral("/data/a.txt")}, {}},
        {"an excluded file renamed to another excluded name",
         {{ePacketCreateWin, 2, "/data/x.tmp", 1}, {ePacketRenameWin, 2, "/data/y.tmp", 1}},
         {},
         {}},
        {"a rename of a file never seen",
         {{ePacketRenameWin, 3, "/data/b.txt", 4}},
         {QStringLiteral("/data/b.txt")},
         {QStringLiteral("/data/b.txt")}},
        {"a truncate with a file id is passed over", {{ePacketTruncateWin, 4, "/data/c.txt", 1}}, {}, {}},
        {"a truncate without one marks its path",
         {{ePacketTruncateWin, 0xFFFFFFFF, "/data/d.txt", 1}},
         {QStringLiteral("/data/d.txt")},
         {}},
        {"a write path marks its path", {{ePacketWritePathWin, 0, "/data/e.txt", 1}}, {QStringLiteral("/data/e.txt")}, {}},
        {"a POSIX record is unexpected", {{ePacketCreatePosix, 5, "/data/f.txt", 3}}, {}, {}},
        {"a close forgets the file",
         {{ePacketCreateWin, 6, "/data/x.tmp", 1}, {ePacketClose, 6, "", 1}, {ePacketRenameWin, 6, "/data/z.tmp", 4}},
         {QStringLiteral("/data/z.tmp")},
         {QStringLiteral("/data/z.tmp")}},
        {"a link is reported", {{ePacketLinkWin, 7, "", 4}}, {}, {}},
    };
    for (Case const& c : cases) {
        // The call fails, but it clears what earlier cases left in the table of opened files
        // first. Without it a file id from one case could be taken as known in the next.
        ASSERT_THROW(fileIO.firstVolume(), FileIOError); // empties the table of opened files
        QSet<QString> changed;
        QSet<QString> renamed;
        for (Step const& step : c.steps) {
            Capture capture(step.type, step.fileId, step.path);
            ASSERT_TRUE(capture.read()) << c.name;
            EXPECT_EQ(fileIO.filterLogRecord(capture.entry(), changed, renamed), step.result) << c.name;
        }
        EXPECT_EQ(changed, c.changed) << c.name;
        EXPECT_EQ(renamed, c.renamed) << c.name;
    }
}

TEST_F(FileIOWindowsTest, AValidationAfterItsSnapshotListsEveryMismatch)
{
    writeText(mSource + QStringLiteral("/f"), "12345");
    chooseVolumes();
    QList<StreamDetails> const streams = copy(QStringLiteral("f"));
    // Before the snapshot a target outside every volume has none.
    EXPECT_FALSE(mReceiver->doSnapshot(QStringLiteral("Validate"), nullptr));
    // The target becomes volume F. The receiver is not told of the new table, so doSnapshot() must
    // read the file again for its second call to succeed.
    writeText(mTable, "<quarnxmllist>\n" + volumeItem(QStringLiteral("D"), mSource) +
                          volumeItem(QStringLiteral("F"), mTarget) + "</quarnxmllist>\n");
    // A volume without a snapshot backend is validated live.
    EXPECT_TRUE(mReceiver->doSnapshot(QStringLiteral("Validate"), nullptr));
    // Without a snapshot backend the mapping still leads to the live target and not to some
    // snapshot path.
    EXPECT_EQ(mReceiver->mapTargetPath(mSource + QStringLiteral("/f")), mTarget + QStringLiteral("/f"));

    QList<StreamDetails> wrongDigest = streams;
    wrongDigest.first().moChecksum.moWhole.moDigest[3] = 'x';
    QList<StreamDetails> wrongLength = streams;
    // The file is 5 bytes long and the source now states 6. The digest is still right, and the one
    // line reported is about the length.
    wrongLength.first().moChecksum.moWhole.muiLength = 6;
    struct Case {
        QList<StreamDetails> streams;
        FileStateE state;
        QStringList lines;
    };
    QList<Case> const cases{
        {streams, eFound, {}},
        {wrongDigest, eChanged, {QStringLiteral("Stream Data checksum mismatch")}},
        {wrongLength, eChanged, {QStringLiteral("Stream Data length mismatch")}},
    };
    for (Case const& c : cases) {
        DirEntry entry = sourceEntry(QStringLiteral("f"), c.streams);
        mReceiver->validateDirEntry(entry, entry.msPath, false);
        EXPECT_EQ(entry.meState, c.state);
        EXPECT_EQ(mReceiver->validationDetails(), c.lines);
        EXPECT_EQ(entry.muiDecision, unsigned(eResyncChecksum)) << "a validation decides nothing";
    }
}

TEST_F(FileIOWindowsTest, AFileWithHolesIsJudgedBlockByBlock)
{
    makeSparseFile(mSource + QStringLiteral("/holes"), 2 * MIB, {{0, 4096}, {2 * MIB - 4096, 4096}});
    chooseVolumes();
    QList<StreamDetails> copied = copy(QStringLiteral("holes"));
    ASSERT_FALSE(copied.isEmpty());
    ASSERT_EQ(copied.first().msName, QStringLiteral("Data"));
    // The two written pages arrive as two blocks; the hole between them was not sent as zeros.
    ASSERT_EQ(copied.first().mtSparse.size(), 2);
    // As the sender describes a stream with holes: the attribute, and no
    // digest of its own (none at all, or its end without one).
    copied.first().muiAttributes = Quarn::Platform::STREAM_SPARSE_ATTRIBUTE;
    // copy() also noted a checksum for the Data header itself. It is cleared here because the
    // blocks alone carry the digests of a sparse stream.
    copied.first().moChecksum = ChecksumList();
    QList<StreamDetails> withEnd = copied;
    withEnd.first().moChecksum.moWhole.muiLength = 2 * MIB;
    QList<StreamDetails> wrongDigest = copied;
    wrongDigest.first().mtSparse[1].moWhole.moDigest[0] =
        static_cast<char>(wrongDigest.first().mtSparse[1].moWhole.moDigest[0] ^ 1);
    // With the source's first block removed, the destination holds a block at 0 that the source
    // does not state, which is reported as missing on the source.
    QList<StreamDetails> fewer = copied;
    fewer.first().mtSparse.removeFirst();
    QList<StreamDetails> more = copied;
    ChecksumList extra = more.first().mtSparse.first();
    // The added block sits at 1 MiB, inside the hole, and is inserted between the other two so
    // that the offsets stay in rising order: 0, 1048576, 2093056.
    extra.moWhole.muiOffset = MIB;
    more.first().mtSparse.insert(1, extra);
    QList<StreamDetails> moved = copied;
    // The last block is stated one page early, at 2088960 instead of 2093056. Neither side has a
    // partner at its offset, so this one move gives two lines.
    moved.first().mtSparse[1].moWhole.muiOffset -= 4096;
    QString const source = QStringLiteral("Stream Data missing sparse range on source");
    QString const destination = QStringLiteral("Stream Data missing sparse range on destination");
    struct Case {
        char const* name;
        QList<StreamDetails> streams;
        FileStateE state;
        QStringList lines;
    };
    QList<Case> const cases{
        {"same", copied, eFound, {}},
        {"same, its end given", withEnd, eFound, {}},
        {"a block's bytes differ", wrongDigest, eChanged, {QStringLiteral("Stream Data checksum mismatch")}},
        {"a block more", fewer, eChanged, {source}},
        {"a block less", more, eChanged, {destination}},
        {"a block elsewhere", moved, eChanged, {source, destination}},
    };
    for (Case const& c : cases) {
        DirEntry entry = sourceEntry(QStringLiteral("holes"), c.streams);
        // These calls judge without writing, so all the cases, and the validation after them, meet
        // the same unchanged copy.
        UpdateRequest request;
        mReceiver->processDirEntry(request, entry, entry.msPath, false, false);
        EXPECT_EQ(entry.meState, c.state) << c.name;
        EXPECT_EQ(entry.muiDecision, unsigned(c.state == eFound ? eResyncIgnore : eResyncSendAll)) << c.name;
    }
    // Putting the target on a volume lets the snapshot succeed. The checksum and range lines are
    // listed only after that, which is why the first loop checks state and decision and the second
    // one the lines.
    writeText(mTable, "<quarnxmllist>\n" + volumeItem(QStringLiteral("D"), mSource) +
                          volumeItem(QStringLiteral("F"), mTarget) + "</quarnxmllist>\n");
    ASSERT_TRUE(mReceiver->doSnapshot(QStringLiteral("Validate"), nullptr));
    for (Case const& c : cases) {
        DirEntry entry = sourceEntry(QStringLiteral("holes"), c.streams);
        mReceiver->validateDirEntry(entry, entry.msPath, false);
        EXPECT_EQ(entry.meState, c.state) << c.name;
        EXPECT_EQ(mReceiver->validationDetails(), c.lines) << c.name;
    }
    EXPECT_EQ(fileDataRanges(mTarget + QStringLiteral("/holes")), fileDataRanges(mSource + QStringLiteral("/holes")));
}

TEST_F(FileIOWindowsTest, TheSearchTreeScansBothVolumesThroughIt)
{
    QDir(mSource).mkpath(QStringLiteral("part"));
    QDir(mSource).mkpath(QStringLiteral("rest/deep"));
    writeText(mSource + QStringLiteral("/part/linked"), "l");
    // One file with two names, of which just part/linked lies within the partial path scanned
    // below.
    ASSERT_EQ(::link(encoded(mSource + QStringLiteral("/part/linked")).constData(),
                     encoded(mSource + QStringLiteral("/rest/deep/other")).constData()),
              0);
    writeText(mSource + QStringLiteral("/rest/plain"), "p");
    // 0xFE cannot occur in UTF-8. The name is put together as raw bytes and opened directly, so no
    // conversion from a QString can alter it.
    QByteArray const bad = encoded(mSource) + "/part/bad\xfe";
    int const handle = ::open(bad.constData(), O_CREAT | O_WRONLY, 0600);
    ::close(handle);
    ASSERT_EQ(::mkfifo((encoded(mSource) + "/part/pipe").constData(), 0600), 0);
    writeText(mSecond + QStringLiteral("/second"), "s");
    chooseVolumes();

    boost::shared_ptr<LinkData> links(new LinkData(Qt::CaseSensitive));
    boost::shared_ptr<Quarn::PagedList> directories(
        new Quarn::PagedList(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()));
    boost::shared_ptr<Quarn::PagedList> files(
        new Quarn::PagedList(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()));
    mTree.scanVolumeList(links, directories, files, {mSource + QStringLiteral("/part")}, false, false);
    ::unlink(bad.constData());

    QStringList names;
    files->setPositionStart();
    Quarn::Extent bytes;
    while (files->read(bytes)) {
        ResyncRecord record;
        ASSERT_TRUE(record.assign(bytes));
        // The list also holds markers, which are passed over here. The volume index in front of
        // the name shows that no file of the second volume was recorded.
        if (record.fields().muiType == ResyncRecord::eFile)
            names.append(QString::number(record.fields().muiVolumeIndex) + QLatin1Char(' ') + record.name());
    }
    // The partial path holds part alone; the name that is no UTF-8 is
    // carried as its bytes, the FIFO left out and named.
    EXPECT_EQ(names, (QStringList{QStringLiteral("1 bad") + QChar(0xDCFE), QStringLiteral("1 linked")}));
    EXPECT_EQ(mTree.skippedNames(), QStringList{mSource + QStringLiteral("/part/pipe")});
    EXPECT_EQ(mTree.skippedKinds(), QStringList{QStringLiteral("FIFO")});
    // The link pass found the other link outside the partial path.
    ASSERT_EQ(links->count(), 1);
    LinkData::Group const& group = links->groups().begin().value();
    QStringList paths;
    for (auto const& link : group.mtPaths)
        paths.append(mTree.directoryHash().value(link->muiParentId).msPath + QLatin1Char('/') + link->msName);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (QStringList{QStringLiteral("part/linked"), QStringLiteral("rest/deep/other")}));
    // Both volumes have their entry, the second scanned for nothing.
    EXPECT_EQ(mTree.directoryHash().value(3).muiVolumeIndex, 1u);
    EXPECT_EQ(mTree.directoryHash().value(4).muiVolumeIndex, 2u);
}

// One scan of two volumes under every kind of rule: rule zero, include
// and exclude paths, a file-name rule, a blocking rule, a rule of another
// file-system type, a read rule, a never-protect list and partial paths, with
// hard links inside and outside them.
TEST_F(FileIOWindowsTest, AScanOfTwoVolumesFollowsEveryKindOfRule)
{
    // The volumes lie below the temporary folder, whose name has capitals:
    // rules keep the case of their paths.
    for (char const* path : {"docs/a.txt", "docs/b.log", "docs/live.dat", "docs/tmp/t.txt", "docs/zero/z.txt",
                             "docs/sub/c.txt", "notes/n.txt", "notes/n.doc", "more/other.txt", "plain/p.txt"}) {
        // Each parent directory is made as needed, so the list of files also lays out the
        // directories. The two without files are added separately below.
        QDir(mSource).mkpath(QFileInfo(QString::fromLatin1(path)).path());
        writeText(mSource + QLatin1Char('/') + QString::fromLatin1(path), "x");
    }
    for (char const* path : {"blocked/q.dat", "plain/r.dat"}) {
        QDir(mSecond).mkpath(QFileInfo(QString::fromLatin1(path)).path());
        writeText(mSecond + QLatin1Char('/') + QString::fromLatin1(path), "y");
    }
    QDir(mSource).mkpath(QStringLiteral("docs/empty"));
    QDir(mSource).mkpath(QStringLiteral("more/deep"));
    // a.txt has a second name outside the partial paths, c.txt one inside.
    ASSERT_EQ(::link(encoded(mSource + QStringLiteral("/docs/a.txt")).constData(),
                     encoded(mSource + QStringLiteral("/more/deep/m.txt")).constData()),
              0);
    ASSERT_EQ(::link(encoded(mSource + QStringLiteral("/docs/sub/c.txt")).constData(),
                     encoded(mSource + QStringLiteral("/docs/d.txt")).constData()),
              0);
    // <1> and <2> stand for the two volume paths, known only at run time. Lines starting with
    // -path exclude. Rule 2 pairs a path with a file name, rule 3 blocks, rule 4 is for another
    // type of file system and rule 5 covers reads, so the last two must select nothing.
    writeText(mRules, QString(QStringLiteral("# written by the test\n"
                                             "[0]\n-path=<1>/docs/zero/\n"
                                             "[1]\noperation=write\naction=log_changed_and_data\n"
                                             "path=<1>/docs/\n-path=<1>/docs/tmp/\npath=<1>/more/\n"
                                             "[2]\noperation=write\naction=log_changed_and_data\n"
                                             "path=<1>/notes/\nfilename=*.txt\n"
                                             "[3]\noperation=write\naction=block_operation\npath=<2>/blocked/\n"
                                             "[4]\noperation=write\naction=log_changed_and_data\nfstype=fixedrom\n"
                                             "[5]\noperation=read\naction=log_changed_and_data\npath=<2>/plain/\n"))
                          .replace(QStringLiteral("<1>"), mSource)
                          .replace(QStringLiteral("<2>"), mSecond)
                          .toUtf8());
    // Set on the sender before the volumes are chosen and scanned, so that the scan finds the
    // ratings in place: b.log is to be dropped and live.dat still described.
    mSender->notToBackup().details(neverProtect(
        {{mSource + QStringLiteral("/docs/*.log"), "Exclude"}, {mSource + QStringLiteral("/docs/live.dat"), "LiveOnly"}}));
    chooseVolumes();

    boost::shared_ptr<LinkData> links(new LinkData(Qt::CaseSensitive));
    boost::shared_ptr<Quarn::PagedList> directories(
        new Quarn::PagedList(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()));
    boost::shared_ptr<Quarn::PagedList> files(
        new Quarn::PagedList(Quarn::PagedList::CompareFunction(), Quarn::PagedList::EqualFunction()));
    // The partial paths reach into both volumes and leave out more on the first and plain on both,
    // although rule 1 includes more.
    mTree.scanVolumeList(links, directories, files,
                         {mSource + QStringLiteral("/docs"), mSource + QStringLiteral("/notes"),
                          mSecond + QStringLiteral("/blocked")},
                         false, false);

    // Numbers: 1 the root (marker 2), 3 and 4 the volumes, then each
    // directory and its marker as the scan meets them. docs/tmp is left by
    // its rule's exclude, docs/zero by rule zero (described, not listed),
    // more and src/plain by the partial paths, two/plain by a read rule
    // only; notes is reached by a file-name rule alone (a file-list marker,
    // no directory record); the blocking rule's directory is described
    // without rule ids and its file is not saved.
    QString const v1 = mSource + QLatin1Char('/');
    QString const v2 = mSecond + QLatin1Char('/');
    // A line gives type, parent id, own id, rule ids and name. "1 3 6 [1] docs" is a directory
    // below volume 3 with id 6, selected by rule 1, and "4 6 7 [] .../docs/" its marker. Id 16 has
    // no line here because it went to notes, which appears in the file list instead.
    QStringList directoryLines{
        QStringLiteral("6 0 1 [] "),
        QStringLiteral("4 1 2 [] "),
        QStringLiteral("7 1 3 [] ") + v1,
        QStringLiteral("7 1 4 [] ") + v2,
        QStringLiteral("4 3 5 [] ") + v1,
        QStringLiteral("1 3 6 [1] docs"),
        QStringLiteral("4 6 7 [] ") + v1 + QStringLiteral("docs/"),
        QStringLiteral("1 6 8 [1] docs/empty"),
        QStringLiteral("4 8 9 [] ") + v1 + QStringLiteral("docs/empty/"),
        QStringLiteral("1 6 10 [1] docs/sub"),
        QStringLiteral("4 10 11 [] ") + v1 + QStringLiteral("docs/sub/"),
        QStringLiteral("1 6 14 [1] docs/zero"),
        QStringLiteral("4 14 15 [] ") + v1 + QStringLiteral("docs/zero/"),
        QStringLiteral("4 4 18 [] ") + v2,
        QStringLiteral("1 4 19 [] blocked"),
        QStringLiteral("4 19 20 [] ") + v2 + QStringLiteral("blocked/"),
    };
    // Both sides are compared as sorted text, so the order of the lines above is free, while the
    // numbers inside them still pin the order of the scan.
    std::sort(directoryLines.begin(), directoryLines.end());
    EXPECT_EQ(spoolLines(*directories, true), directoryLines);
    // Files: b.log is never protected, live.dat only kept live (still
    // described outside a validation), n.doc fails the file-name rule,
    // docs/zero/z.txt and two/blocked/q.dat are not saved.
    QStringList fileLines{
        QStringLiteral("4 1 1 [] "),
        QStringLiteral("4 3 2 [] ") + v1,
        QStringLiteral("4 6 3 [] ") + v1 + QStringLiteral("docs/"),
        QStringLiteral("2 6 4 [1] a.txt"),
        QStringLiteral("2 6 5 [1] d.txt"),
        QStringLiteral("4 8 6 [] ") + v1 + QStringLiteral("docs/empty/"),
        QStringLiteral("2 6 7 [1] live.dat"),
        QStringLiteral("4 10 8 [] ") + v1 + QStringLiteral("docs/sub/"),
        QStringLiteral("2 10 9 [1] c.txt"),
        QStringLiteral("4 14 11 [] ") + v1 + QStringLiteral("docs/zero/"),
        QStringLiteral("5 16 12 [] ") + v1 + QStringLiteral("notes/"),
        QStringLiteral("2 16 13 [2] n.txt"),
        QStringLiteral("4 4 14 [] ") + v2,
        QStringLiteral("4 19 15 [] ") + v2 + QStringLiteral("blocked/"),
    };
    // The third number here counts the file list's own entries and is separate from the directory
    // ids. It shows files and subdirectories met in one order by name: within docs, d.txt is 5,
    // the marker of empty 6 and live.dat 7.
    std::sort(fileLines.begin(), fileLines.end());
    EXPECT_EQ(spoolLines(*files, true), fileLines);
    // more/deep got its number in the link pass, outside the partial paths.
    SearchTree::DirectoryHash const hash{
        {1, {0, QString()}},
        {3, {1, QString()}},
        {4, {2, QString()}},
        {6, {1, QStringLiteral("docs")}},
        {8, {1, QStringLiteral("docs/empty")}},
        {10, {1, QStringLiteral("docs/sub")}},
        {14, {1, QStringLiteral("docs/zero")}},
        {16, {1, QStringLiteral("notes")}},
        {19, {2, QStringLiteral("blocked")}},
        {21, {1, QStringLiteral("more/deep")}},
    };
    // The hash holds directories without their markers, hence the gaps in the ids. docs/tmp is
    // absent, as its rule excludes it, and the root has volume index 0 because it belongs to no
    // volume.
    EXPECT_EQ(mTree.directoryHash(), hash);
    EXPECT_TRUE(mTree.unlistedDirectories().isEmpty());
    // Two link groups: both names inside the partial paths, and one name
    // found outside them.
    QList<QStringList> groups;
    // Neither the order of the groups nor of the paths inside one matters, so both are sorted:
    // first each group, then the list of groups.
    for (LinkData::Group const& group : links->groups()) {
        QStringList paths;
        for (auto const& link : group.mtPaths)
            paths.append(mTree.directoryHash().value(link->muiParentId).msPath + QLatin1Char('/') + link->msName);
        std::sort(paths.begin(), paths.end());
        groups.append(paths);
    }
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, (QList<QStringList>{{QStringLiteral("docs/a.txt"), QStringLiteral("more/deep/m.txt")},
                                          {QStringLiteral("docs/d.txt"), QStringLiteral("docs/sub/c.txt")}}));
}

#if defined(QUARN_CAPTUREFILTER_PROGRAM)

// The same tree on a volume the capture daemon protects, read through its
// file system and copied into an empty target on the daemon's second volume.
TEST_F(FileIOWindowsTest, ATreeOnAProtectedVolumeIsCopiedOntoAnotherProtectedVolume)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "Mounting needs root and /dev/fuse";
    ASSERT_TRUE(QDir().mkpath(mDir.filePath(QStringLiteral("daemon"))));
    // Declared before the unmount guard further down, so when the test ends the guard runs first
    // and the daemon object is destroyed after it.
    CaptureDaemon daemon(mDir.filePath(QStringLiteral("daemon")).toStdString());
    QString const first = QString::fromStdString(daemon.tree());
    QString const second = QString::fromStdString(daemon.root()) + QStringLiteral("/second");
    QString const secondData = QString::fromStdString(daemon.root()) + QStringLiteral("/seconddata");
    ASSERT_TRUE(QDir().mkpath(second));
    ASSERT_TRUE(QDir().mkpath(secondData));
    // The daemon's own table is the one both ends read.
    QString const table = QString::fromStdString(daemon.home()) + QStringLiteral("/db/config/volumes.cfg");
    // The table is written before the daemon starts. The first volume names no separate backing
    // directory; the second keeps its data in seconddata, which lets the test look at the stored
    // files past the mount.
    writeText(table, "<quarnxmllist>\n" + volumeItem(QStringLiteral("D"), first) +
                         volumeItem(QStringLiteral("E"), second, secondData) + "</quarnxmllist>\n");
    daemon.setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
    std::string failure;
    ASSERT_TRUE(daemon.start(failure)) << failure;
    // The second mount is the daemon's own; a failed test leaves none behind.
    auto const unmountSecond = qScopeGuard([&second] {
        // Detaches the mount as often as it is found and gives up when an unmount fails, so it
        // cannot loop for ever. After a normal stop there is nothing left and the body is not
        // entered.
        while (captureMountsAt(second.toStdString()) > 0 && ::umount2(encoded(second).constData(), MNT_DETACH) == 0) {
        }
    });
    // Both mounts must be up before the tree is made; otherwise it would be written into the plain
    // directories and the test would pass without the daemon taking part.
    ASSERT_EQ(captureMountsAt(first.toStdString()), 1);
    ASSERT_EQ(captureMountsAt(second.toStdString()), 1);

    // The helpers use these members, while the sender and receiver were already set up with the
    // old paths in SetUp. Both have to be changed, or the copy and the comparison would work on
    // different trees.
    mSource = first;
    // The target is a new directory below the mount point, so it starts empty, as the count of
    // entries at the end of the comparison requires.
    mTarget = second + QStringLiteral("/copy");
    ASSERT_TRUE(QDir().mkpath(mTarget));
    mSender->setVolumeTablePath(table);
    mReceiver->setVolumeTablePath(table);
    mReceiver->setSourcePath(mSource);
    mReceiver->setTargetPath(mTarget);
    makeTree();
    chooseVolumes();
    copyTreeAndCompare();
    // Every write went through the daemon into the second volume's data.
    EXPECT_EQ(readText(secondData + QStringLiteral("/copy/dir/one")), readText(mSource + QStringLiteral("/dir/one")));
    // The stop has to come before the count of mounts: a clean end returns 0 and takes the second
    // mount down by itself, without help from the guard.
    EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.log();
    EXPECT_EQ(captureMountsAt(second.toStdString()), 0);
}

#endif
