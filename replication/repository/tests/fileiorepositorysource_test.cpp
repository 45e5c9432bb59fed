// A Linux tree read stream by stream through the machine's own file I/O, as
// the sender reads it, and written into a store through the store's file
// I/O, as the receiver writes it: the exported store equals the tree, and a
// second comparison asks for nothing but what changed.

#include "repositorysinktest.h"

#include "replication/repository/fileiorepository.h"
#include "replication/repository/repositorywindows.h"

#include "replication/resync/fileiowindows.h"
#include "replication/resync/searchtree.h"
#include "replication/resync/updaterequest.h"

#include "baselibrary/extent.h"
#include "baselibrary/sha1.h"

#include "test/support/sparsefiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using Probe = SinkProbe<RepositoryWindows>;

// A multiple of CHUNK: 1 MiB is exactly 16 chunks, so offset MIB starts a chunk and MIB + 3 lies
// inside that same chunk.
constexpr std::uint64_t MIB = 1024 * 1024;
constexpr quint64 CHUNK = 65536;

// The result owns the bytes. Callers take constData() within the same full expression as the
// system call, because the pointer dies with the temporary.
QByteArray encoded(QString const& path)
{
    return QFile::encodeName(path);
}

// ASSERT_TRUE in a void helper leaves just the helper; the caller runs on, but the failure is
// fatal, so a failed write during SetUp keeps the test body from running. The QFile destructor
// flushes and closes the file, so the text is on disk when the function returns.
void writeText(QString const& name, QByteArray const& text)
{
    QFile file(name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// One volume entry of the table. The mount point doubles as backing directory, and the snapshot is
// "none", so the sender reads the live directory. Values go in without escaping and must hold no
// markup characters.
QByteArray volumeItem(QString const& letter, QString const& mountPoint)
{
    QByteArray item = " <item name=\"Volume\" argtype=\"list\">\n";
    auto const field = [&item](char const* name, QString const& value) {
        item += QByteArray("  <item name=\"") + name + "\" argtype=\"single\"><value type=\"string\">" +
                value.toUtf8() + "</value></item>\n";
    };
    field("Letter", letter);
    field("MountPoint", mountPoint);
    field("BackingDirectory", mountPoint);
    field("Snapshot", QStringLiteral("none"));
    return item + " </item>\n";
}

// Digest of bytes[offset, offset + length), labelled with its position in the stream. The range
// must lie inside bytes, as nothing here checks it.
Checksum digestOf(QByteArray const& bytes, quint64 offset, quint64 length)
{
    Checksum sum;
    sum.muiOffset = offset;
    sum.muiLength = length;
    Quarn::Sha1 sha;
    sha.addData(bytes.constData() + offset, static_cast<unsigned>(length));
    sum.setDigest(sha.result());
    return sum;
}

// A range of a stream with its chunks, as the sender describes it.
ChecksumList rangeOf(QByteArray const& bytes, quint64 offset, quint64 length)
{
    // Chunks are counted from the start of the range, while their offsets stay absolute in the
    // stream. A stream of 2 MiB + 5 bytes gives 32 full chunks and a last one of 5 bytes at
    // 2097152; a length of 0 gives a whole digest and no chunks.
    ChecksumList list;
    list.moWhole = digestOf(bytes, offset, length);
    for (quint64 at = offset; at < offset + length; at += CHUNK)
        list.mtChunks.append(digestOf(bytes, at, std::min(CHUNK, offset + length - at)));
    return list;
}

} // namespace

// Both ends of a resynchronization in one process: mpoSender reads the tree under msSource, mpoIo
// writes through mpoSink into mpoStore. A test builds the tree, copies each entry with copy(),
// compares with processDirEntry() and calls exportDifferences() last, because that closes the
// store.
class FileIORepositorySourceTest : public RepositorySinkTest {
protected:
    // The order matters: the volume table and the rules must be on disk before the search tree is
    // built from them, the tree must find its volumes before the snapshot set is made, and
    // firstVolume() positions the sender for the openFileRead() calls in copy().
    void SetUp() override
    {
        RepositorySinkTest::SetUp();
        ASSERT_TRUE(moDir.isValid());
        msSource = moDir.filePath(QStringLiteral("src"));
        ASSERT_TRUE(QDir().mkpath(msSource));
        msTable = moDir.filePath(QStringLiteral("volumes.cfg"));
        writeText(msTable, "<quarnxmllist>\n" + volumeItem(QStringLiteral("D"), msSource) + "</quarnxmllist>\n");
        msRules = moDir.filePath(QStringLiteral("filterrules.cfg"));
        writeText(msRules, "# written by the test\n[1]\noperation=write\naction=log_changed_and_data\n");

        mpoStore = makeStore(true, 0x83);
        ASSERT_TRUE(mpoStore);
        mpoSink = makeSink<RepositoryWindows>(mpoStore, msSource, true, RepositoryWindows::eLinuxSource);
        // A raw pointer to the sink goes in here, so the sink has to outlive mpoIo.
        mpoIo = std::make_unique<FileIORepository>(mpoSink.get());
        mpoIo->setSourcePath(msSource);
        mpoIo->setTargetPath(QStringLiteral("/store"));

        mpoSender.reset(new FileIOWindows);
        mpoSender->setRole(FileIO::eRoleSender);
        mpoSender->setVolumeTablePath(msTable);
        ASSERT_TRUE(moTree.build({}, msRules, mpoSender));
        ASSERT_TRUE(moTree.findVolumes());
        ASSERT_TRUE(mpoSender->createSnapshotSet(QStringLiteral("Resynchronization"), nullptr));
        ASSERT_TRUE(mpoSender->firstVolume());
    }

    // Users go before what they use: mpoIo before the sink it points to, the sink before the
    // store. After exportDifferences() three of these pointers are already empty, and resetting
    // them again does nothing.
    void TearDown() override
    {
        mpoSender.reset();
        mpoIo.reset();
        mpoSink.reset();
        mpoStore.reset();
        RepositorySinkTest::TearDown();
    }

    // The tree: files of several sizes, holes, extended attributes, another
    // owner, symbolic links, a hard link and an empty directory.
    void makeTree()
    {
        // mkpath creates missing parents, so "dir" comes into being along with "dir/empty".
        QDir(msSource).mkpath(QStringLiteral("dir/empty"));
        QDir(msSource).mkpath(QStringLiteral("other"));
        makeSparseFile(msSource + QStringLiteral("/dir/zero"), 0, {});
        makeSparseFile(msSource + QStringLiteral("/dir/one"), 1, {{0, 1}});
        makeSparseFile(msSource + QStringLiteral("/dir/large"), 2 * MIB + 5, {{0, 2 * MIB + 5}});
        // Data in the first and the last 4096 bytes, a hole of 2088960 bytes between them. The
        // next file instead ends in its hole, so its size can't be told from its data alone.
        makeSparseFile(msSource + QStringLiteral("/dir/holemiddle"), 2 * MIB, {{0, 4096}, {2 * MIB - 4096, 4096}});
        makeSparseFile(msSource + QStringLiteral("/dir/holeend"), MIB, {{0, 4096}});
        QString const owned = msSource + QStringLiteral("/dir/owned");
        makeSparseFile(owned, 10, {{0, 10}});
        ASSERT_EQ(::setxattr(encoded(owned).constData(), "user.kept", "v", 1, 0), 0);
        // Giving a file to another owner needs privilege, which is why the test skips itself when
        // it isn't run as root.
        ASSERT_EQ(::chown(encoded(owned).constData(), 1234, 5678), 0);
        ASSERT_EQ(::symlink("one", encoded(msSource + QStringLiteral("/dir/tofile")).constData()), 0);
        // The target doesn't exist, so this entry can be examined with lstat but not with stat.
        ASSERT_EQ(::symlink("nowhere", encoded(msSource + QStringLiteral("/dir/dangling")).constData()), 0);
        // A second name for the inode of dir/one. It is missing from files() on purpose: the test
        // adds it to the store with link() instead of copying the content twice.
        ASSERT_EQ(::link(encoded(msSource + QStringLiteral("/dir/one")).constData(),
                         encoded(msSource + QStringLiteral("/other/hard")).constData()),
                  0);
    }

    QStringList files() const
    {
        return {QStringLiteral("dir/zero"),       QStringLiteral("dir/one"),     QStringLiteral("dir/large"),
                QStringLiteral("dir/holemiddle"), QStringLiteral("dir/holeend"), QStringLiteral("dir/owned"),
                QStringLiteral("dir/tofile"),     QStringLiteral("dir/dangling")};
    }

    // Describes an entry of the source the way a directory search would hand it over, preset to
    // eFound so that a test can see whether the comparison changes the state. lstat keeps a
    // symbolic link itself in view: for "tofile" the size is 3, the length of the text "one".
    // Links are passed as files, not as directories.
    DirEntry entryOf(QString const& rel, bool directory)
    {
        struct stat data {};
        ::lstat(encoded(msSource + QLatin1Char('/') + rel).constData(), &data);
        DirEntry entry;
        entry.muiType = directory ? 1 : 2;
        // The two type fields number the kinds in opposite order: a directory is 1 above and 2
        // here.
        entry.muiObjectType = directory ? 2 : 1;
        entry.meState = eFound;
        entry.muiDecision = eResyncChecksum;
        entry.msPath = msSource + QLatin1Char('/') + rel;
        entry.muiAttributes = directory ? 0x10 : 0;
        // Whole seconds; the nanoseconds of the source are dropped. The modification time also
        // stands in for the creation time.
        entry.moLink.muiWriteTime = static_cast<unsigned>(data.st_mtim.tv_sec);
        entry.moLink.muiCreationTime = static_cast<unsigned>(data.st_mtim.tv_sec);
        entry.moLink.muiDataSize = static_cast<quint64>(data.st_size);
        return entry;
    }

    // Reads rel through the sender and writes it through the store's file
    // I/O; the streams as the sender describes them (whole digests, chunks,
    // the segments of a file with holes).
    QList<StreamDetails> copy(QString const& rel, bool directory = false)
    {
        QList<StreamDetails> streams;
        // EXPECT instead of ASSERT, since a function that returns a value can't use the fatal
        // form.
        EXPECT_TRUE(mpoSender->openFileRead(1, rel, directory ? 1 : 2)) << rel.toStdString();
        DirEntry const entry = entryOf(rel, directory);
        if (directory)
            mpoIo->createDirectory(entry.msPath, entry);
        else
            mpoIo->openFileWrite(entry.msPath, entry, false);
        StreamHeader header;
        QByteArray buffer(65536, '\0');
        QByteArray whole;
        // Completes the description of the stream read last. It runs when the next stream begins
        // and once after the loop, and does nothing before the first stream.
        auto const finish = [&]() {
            if (streams.isEmpty())
                return;
            // While a stream is being read, moWhole.muiLength serves as a running maximum of the
            // segment ends; here it gives the size of a stream with holes. A stream without
            // segments is as long as the bytes collected.
            StreamDetails& last = streams.last();
            quint64 const size = last.mtSparse.isEmpty() ? quint64(whole.size())
                                                          : last.moChecksum.moWhole.muiLength;
            // Zeros make up for a read that ended early, so that rangeOf stays inside the buffer
            // for the stream and for each segment.
            if (whole.size() < qsizetype(size))
                whole.append(QByteArray(qsizetype(size) - whole.size(), '\0'));
            // The segments so far hold just offset and length. They are copied out before the list
            // is cleared and refilled with digests and chunks.
            QList<ChecksumList> const sparse = last.mtSparse;
            last.moChecksum = rangeOf(whole, 0, size);
            last.mtSparse.clear();
            for (ChecksumList const& segment : sparse)
                last.mtSparse.append(rangeOf(whole, segment.moWhole.muiOffset, segment.moWhole.muiLength));
        };
        // Two ways out: no further header, or a header with id 0.
        while (mpoSender->readStreamHeader(header)) {
            if (header.muiId == 0)
                break;
            // The header goes to the store's side before the bytes it announces.
            mpoIo->writeStreamHeader(header);
            // Id 9 is a segment of the current stream, with its own offset; any other id starts a
            // new stream. A segment therefore needs a stream before it, since last() requires a
            // list that isn't empty.
            if (header.muiId != 9) {
                finish();
                whole.clear();
                StreamDetails details;
                details.msName = header.msLogicalName;
                streams.append(details);
            } else {
                ChecksumList segment;
                segment.moWhole.muiOffset = header.muiOffset;
                segment.moWhole.muiLength = header.muiSize;
                streams.last().mtSparse.append(segment);
                streams.last().moChecksum.moWhole.muiLength =
                    std::max(streams.last().moChecksum.moWhole.muiLength, header.muiOffset + header.muiSize);
                // Fills the hole in front of the segment with zeros, so the digests cover the
                // stream as a reader sees it. With 4096 bytes collected and a segment at 2093056,
                // 2088960 zeros are added. An empty segment at the end of a file works the same
                // way and still extends the length.
                if (whole.size() < qsizetype(header.muiOffset))
                    whole.append(QByteArray(qsizetype(header.muiOffset) - whole.size(), '\0'));
            }
            quint64 left = header.muiSize;
            while (left > 0) {
                // The extent is never longer than what is left of this header's data, so the
                // subtraction below can't wrap and no read runs into the next header.
                Quarn::Extent in(buffer.data(), static_cast<unsigned>(std::min<quint64>(left, buffer.size())));
                mpoSender->readFile(in);
                // The extent's offset after the read is the number of bytes it received; 0 ends
                // the loop, and the check below then reports the shortfall.
                unsigned const n = in.offset();
                if (n == 0)
                    break;
                whole.append(buffer.constData(), n);
                // Same buffer, now limited to the n bytes just read.
                Quarn::Extent out(buffer.data(), n);
                mpoIo->writeFile(out);
                left -= n;
            }
            EXPECT_EQ(left, 0u) << rel.toStdString();
        }
        // No header follows the last stream, so it is completed here.
        finish();
        mpoSender->closeFileRead();
        mpoIo->closeFileWrite();
        return streams;
    }

    // What rsync would change in the exported store to make it the source.
    QString exportDifferences()
    {
        // The export tool is a separate process that opens the store files itself, so everything
        // holding the store here is let go first. Afterwards mpoIo is empty and the fixture can
        // copy or compare nothing more.
        mpoIo.reset();
        mpoSink.reset();
        mpoStore.reset();
        closeAll();
        QString const exported = moDir.filePath(QStringLiteral("export"));
        QProcess process;
        // The store number is passed in hexadecimal, "83", matching the 0x83 given to makeStore.
        process.start(QStringLiteral(QUARN_STOREEXPORT),
                      {QStringLiteral("--streams"), msStreams, QStringLiteral("--data"), msData,
                       QString::number(0x83, 16), exported});
        EXPECT_TRUE(process.waitForFinished(120000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        QProcess rsync;
        // A dry run lists each difference as a line and changes nothing. The options take in
        // owners, modes, times, hard links, ACLs and extended attributes, compare content by
        // checksum and leave out directory times. The slash after each path compares the contents
        // of the two directories.
        rsync.start(QStringLiteral("rsync"),
                    {QStringLiteral("-aHAXcO"), QStringLiteral("--dry-run"), QStringLiteral("--itemize-changes"),
                     msSource + QLatin1Char('/'), exported + QLatin1Char('/')});
        EXPECT_TRUE(rsync.waitForFinished(120000));
        // Error output is appended too, so a complaint from rsync can't pass for an empty list of
        // differences.
        return QString::fromUtf8(rsync.readAllStandardOutput() + rsync.readAllStandardError());
    }

    // Holds the source tree, both configuration files and the export; the directory is removed
    // with the fixture.
    QTemporaryDir moDir;
    QString msSource;
    QString msTable;
    QString msRules;
    Store::Pointer mpoStore;
    std::unique_ptr<Probe> mpoSink;
    std::unique_ptr<FileIORepository> mpoIo;
    boost::shared_ptr<FileIOWindows> mpoSender;
    SearchTree moTree;
};

TEST_F(FileIORepositorySourceTest, ATreeCopiedIntoTheStoreExportsAsItsSourceAndComparesEqual)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "owners are set as root, as CI runs";
    makeTree();
    QHash<QString, QList<StreamDetails>> described;
    // Parents come before their children, and directories before the files in them.
    for (QString const& directory : {QStringLiteral("dir"), QStringLiteral("dir/empty"), QStringLiteral("other")})
        described.insert(directory, copy(directory, true));
    for (QString const& file : files())
        described.insert(file, copy(file));
    // Follows the copy of dir/one, because the link needs an entry in the store to point to.
    EXPECT_TRUE(mpoIo->link(msSource + QStringLiteral("/dir/one"), msSource + QStringLiteral("/other/hard"), {}));

    // The second comparison of every entry asks for nothing.
    for (auto it = described.constBegin(); it != described.constEnd(); ++it) {
        // Tells directories from files by key alone; a directory added to the list above has to be
        // recognised here as well.
        bool const directory = !it.key().contains(QLatin1Char('/')) || it.key() == QStringLiteral("dir/empty");
        DirEntry entry = entryOf(it.key(), directory);
        entry.mtStreams = it.value();
        // New for each entry, so the size checked below belongs to this entry alone.
        UpdateRequest request;
        mpoIo->processDirEntry(request, entry, entry.msPath, false, false);
        EXPECT_EQ(entry.meState, eFound) << it.key().toStdString();
        EXPECT_EQ(request.dataSize(), 0u) << it.key().toStdString();
    }

    // One changed byte of the large file asks for its one chunk.
    {
        QString const large = msSource + QStringLiteral("/dir/large");
        // Keeps the times from before the change; rsync would report a new modification time as a
        // difference.
        struct stat before {};
        ASSERT_EQ(::lstat(encoded(large).constData(), &before), 0);
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(MIB + 3));
        // The fill pattern consists of lower-case letters, so '#' is sure to change the byte.
        file.write("#");
        file.close();
        QFile again(large);
        ASSERT_TRUE(again.open(QIODevice::ReadOnly));
        QByteArray const bytes = again.readAll();
        DirEntry entry = entryOf(QStringLiteral("dir/large"), false);
        QList<StreamDetails> streams = described.value(QStringLiteral("dir/large"));
        // Just the data stream gets new digests; the descriptions of the other streams still hold,
        // as the content alone was changed.
        for (StreamDetails& stream : streams)
            if (stream.msName == NodeInfo::DATA)
                stream.moChecksum = rangeOf(bytes, 0, quint64(bytes.size()));
        entry.mtStreams = streams;
        UpdateRequest request;
        mpoIo->processDirEntry(request, entry, entry.msPath, false, false);
        EXPECT_EQ(entry.meState, eChanged);
        // A whole chunk is requested for one byte. Offset 1048579 lies in the chunk starting at
        // 1048576, so the single extent begins at MIB.
        EXPECT_EQ(request.dataSize(), CHUNK);
        ASSERT_EQ(request.entries().size(), 1);
        ASSERT_EQ(request.entries().at(0).mtExtents.size(), 1);
        EXPECT_EQ(request.entries().at(0).mtExtents.at(0).muiOffset, MIB);
        // Put back, so that the export compares with the tree as it was copied.
        QFile back(large);
        ASSERT_TRUE(back.open(QIODevice::ReadWrite));
        ASSERT_TRUE(back.seek(MIB + 3));
        // Repeats the pattern the file was filled with: 1048579 % 23 is 9, which gives 'j'.
        back.write(QByteArray(1, static_cast<char>('a' + (MIB + 3) % 23)));
        back.close();
        timespec const times[2] = {before.st_atim, before.st_mtim};
        // Comes after close(), since a write flushed later would move the modification time again.
        ASSERT_EQ(::utimensat(AT_FDCWD, encoded(large).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    EXPECT_EQ(exportDifferences(), QString());
}
