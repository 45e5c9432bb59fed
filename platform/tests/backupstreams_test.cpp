/*
 * Checks that files, directories and symbolic links can be read as a sequence of backup streams
 * and written back as equal copies. The reader yields one stream header at a time and then that
 * stream's bytes; the writer takes the same headers and bytes, and the result appears under its
 * name only on commit. Tests cover the exact stream layout, holes in sparse files, ownership,
 * times and attributes, and writes that break off. The full copy test needs root, because it gives
 * files to another user and sets trusted attributes.
 */
#include "platform/backupstreams.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QTemporaryDir>
#include <QtEndian>

#include "test/support/sparsefiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace Quarn::Platform;

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

// The result is usually used as a temporary. Its constData() is valid to the end of the full
// expression, which is long enough for one system call but not for keeping the pointer.
QByteArray path(QString const& text)
{
    return QFile::encodeName(text);
}

// Collects the headers of all streams without reading any content, so next() must step over bytes
// that were left unread. It returns false both at the end and on failure, and only the error value
// tells the two apart.
QList<BackupStreamS> headers(QString const& name, QByteArray const& security = QByteArray())
{
    BackupStreamReader reader;
    unsigned error = 0;
    EXPECT_TRUE(reader.open(name, error)) << error;
    reader.setSecurity(security);
    QList<BackupStreamS> out;
    BackupStreamS stream;
    while (reader.next(stream, error))
        out.append(stream);
    EXPECT_EQ(error, 0u);
    return out;
}

// Reads source and writes it as name into the directory target, as the two
// ends of a copy do.
bool copy(QString const& source, QString const& target, QByteArray const& name, bool keepContent = false)
{
    BackupStreamReader reader;
    unsigned error = 0;
    if (!reader.open(source, error))
        return false;
    // The writer gets the directory as a descriptor and a single name within it. The descriptor is
    // closed right after open, so everything up to the commit must work without it.
    int const parent = ::open(path(target).constData(), O_RDONLY | O_DIRECTORY);
    BackupStreamWriter writer;
    bool ok = writer.open(parent, name, reader.isDirectory(), keepContent, error);
    ::close(parent);
    BackupStreamS stream;
    char buffer[65536];
    while (ok && reader.next(stream, error)) {
        ok = writer.beginStream(stream, error);
        for (;;) {
            // A positive count is data, 0 is the end of this stream and a negative value is a
            // failure. After a failed write the rest of the stream is still read but no longer
            // written, and the outer loop then ends.
            std::int64_t const got = reader.read(buffer, sizeof buffer, error);
            if (got <= 0) {
                ok = ok && got == 0;
                break;
            }
            ok = ok && writer.write(buffer, static_cast<unsigned>(got), error);
        }
    }
    // Owner, mode and access ACL do not travel as streams. They are taken from the reader's status
    // and handed over at commit, once the content is complete.
    OwnershipS ownership;
    ownership.muiUid = reader.status().muiUid;
    ownership.muiGid = reader.status().muiGid;
    ownership.muiMode = reader.status().muiMode;
    ownership.mqAccessAcl = reader.accessAcl();
    // The last next() returns false with the error still 0 when the streams simply ended. A
    // partial copy is therefore never committed.
    return ok && error == 0 &&
           writer.commit(&ownership, true, reader.status().miAccessed, reader.status().miModified, error);
}

// Gives each test a fresh temporary directory with an empty source and target inside, removed
// again with the fixture.
class BackupStreams : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mSource = mDir.filePath(QStringLiteral("source"));
        mTarget = mDir.filePath(QStringLiteral("target"));
        ASSERT_TRUE(QDir().mkpath(mSource));
        ASSERT_TRUE(QDir().mkpath(mTarget));
    }
    QString source(char const* name) const { return mSource + QLatin1Char('/') + QString::fromLatin1(name); }
    QString target(char const* name) const { return mTarget + QLatin1Char('/') + QString::fromLatin1(name); }

    QTemporaryDir mDir;
    QString mSource;
    QString mTarget;
};

TEST_F(BackupStreams, FilesReadAsDataAndSparseBlocks)
{
    using S = BackupStreamS;
    // The ranges are pairs of offset and length that hold data; the rest of the size is a hole. A
    // header lists the stream id, its attributes, its size and the offset of a sparse block.
    struct Case {
        char const* name;
        std::uint64_t size;
        QList<QPair<std::uint64_t, unsigned>> ranges;
        QList<S> streams;
    };
    // A file without holes gives one stream of id 1 with its full size, and an empty file gives
    // none. With holes, the id 1 stream is empty and carries attribute 8, and each data range
    // follows as a stream of id 9 with its offset. If the file ends in a hole, an empty id 9
    // stream at offset MIB records the length, which would otherwise be lost.
    QList<Case> const cases{
        {"empty", 0, {}, {}},
        {"one", 1, {{0, 1}}, {{1, 0, 1, 0}}},
        {"page", 4096, {{0, 4096}}, {{1, 0, 4096, 0}}},
        {"large", MIB + 1, {{0, MIB + 1}}, {{1, 0, MIB + 1, 0}}},
        {"hole at start", MIB, {{MIB - 4096, 4096}}, {{1, 8, 0, 0}, {9, 0, 4096, MIB - 4096}}},
        {"hole in the middle",
         2 * MIB,
         {{0, 4096}, {2 * MIB - 4096, 4096}},
         {{1, 8, 0, 0}, {9, 0, 4096, 0}, {9, 0, 4096, 2 * MIB - 4096}}},
        {"hole at end", MIB, {{0, 4096}}, {{1, 8, 0, 0}, {9, 0, 4096, 0}, {9, 0, 0, MIB}}},
        {"all hole", MIB, {}, {{1, 8, 0, 0}, {9, 0, 0, MIB}}},
    };
    for (Case const& c : cases) {
        QString const name = source(c.name);
        makeSparseFile(name, c.size, c.ranges);
        EXPECT_EQ(headers(name), c.streams) << c.name;
    }
}

TEST_F(BackupStreams, ExtendedAttributesAndLinksHaveTheirLayout)
{
    QString const file = source("attributes");
    makeSparseFile(file, 1, {{0, 1}});
    // user.b is set before user.a, yet user.a comes first in the chain expected below: the order
    // must not follow the order of setting.
    ASSERT_EQ(::setxattr(path(file).constData(), "user.b", "2", 1, 0), 0);
    ASSERT_EQ(::setxattr(path(file).constData(), "user.a", "one", 3, 0), 0);
    QByteArray const acl = accessAclValue(1234);
    ASSERT_EQ(::setxattr(path(file).constData(), ACCESS_ACL_ATTRIBUTE, acl.constData(), acl.size(), 0), 0);
    BackupStreamReader reader;
    unsigned error = 0;
    ASSERT_TRUE(reader.open(file, error));
    EXPECT_EQ(reader.accessAcl(), acl);
    // The security bytes come from the caller, not from the file. They appear as a stream of their
    // own, two bytes long, after the extended attributes.
    reader.setSecurity(QByteArray("SD"));
    BackupStreamS stream;
    ASSERT_TRUE(reader.next(stream, error));
    EXPECT_EQ(stream.muiId, unsigned(eStreamData));
    ASSERT_TRUE(reader.next(stream, error));
    EXPECT_EQ(stream.muiId, unsigned(eStreamEa));
    // Each entry has a head of 8 bytes: the little-endian distance to the next entry, a zero byte,
    // the name length and a two-byte value length. The name, a NUL and the value follow. For
    // user.a that is 8 + 6 + 1 + 3 = 18, padded to 20; user.b takes 16 without padding, so the
    // chain has 36 bytes. The read may offer 4096 because it returns no more than the stream
    // holds.
    QByteArray chain(static_cast<qsizetype>(stream.muiSize), '\0');
    EXPECT_EQ(reader.read(chain.data(), 4096, error), chain.size());
    // user.a (next 20: 18 bytes and two of padding), then user.b (next 0);
    // no ACL entry.
    QByteArray const expected = QByteArray::fromHex("14000000" "00" "06" "0300") + "user.a" + QByteArray(1, '\0') +
                                "one" + QByteArray(2, '\0') + QByteArray::fromHex("00000000" "00" "06" "0100") +
                                "user.b" + QByteArray(1, '\0') + "2";
    // Compared as hexadecimal text so that a mismatch prints readably despite the NUL bytes.
    EXPECT_EQ(chain.toHex(), expected.toHex());
    ASSERT_TRUE(reader.next(stream, error));
    EXPECT_EQ(stream, (BackupStreamS{eStreamSecurity, 0, 2, 0}));
    EXPECT_FALSE(reader.next(stream, error));
    EXPECT_EQ(error, 0u);

    ASSERT_EQ(::symlink("../some target", path(source("link")).constData()), 0);
    // The same reader is opened again. The security bytes set for the previous file must not turn
    // up here: the reparse stream is the only one a link gives.
    ASSERT_TRUE(reader.open(source("link"), error));
    EXPECT_TRUE(reader.isLink());
    ASSERT_TRUE(reader.next(stream, error));
    EXPECT_EQ(stream, (BackupStreamS{eStreamReparse, 0, 22, 0}));
    // The target "../some target" has 14 bytes, 0x0E, and the head before it has 8: a four-byte
    // tag, the two-byte length and two zero bytes. Together they make the 22 bytes of the header.
    QByteArray reparse(22, '\0');
    EXPECT_EQ(reader.read(reparse.data(), 100, error), 22);
    EXPECT_EQ(reparse, QByteArray::fromHex("0C0000A0" "0E00" "0000") + "../some target");
    EXPECT_FALSE(reader.next(stream, error));

    ASSERT_EQ(::setxattr(path(mSource).constData(), "user.dir", "d", 1, 0), 0);
    // A directory gives no data stream, though files were made in it above.
    QList<BackupStreamS> const directory = headers(mSource, QByteArray("SD"));
    ASSERT_EQ(directory.size(), 2);
    EXPECT_EQ(directory.at(0).muiId, unsigned(eStreamEa));
    EXPECT_EQ(directory.at(1).muiId, unsigned(eStreamSecurity));

    // A FIFO is no protected file: refused, and never opened.
    ASSERT_EQ(::mkfifo(path(source("fifo")).constData(), 0600), 0);
    // A blocking open of a FIFO for reading waits until a writer comes, so the type has to be
    // known before any such open.
    EXPECT_FALSE(reader.open(source("fifo"), error));
    EXPECT_EQ(error, unsigned(EINVAL));
}

TEST_F(BackupStreams, ACopyEqualsItsSource)
{
    makeSparseFile(source("plain"), MIB + 1, {{0, MIB + 1}});
    makeSparseFile(source("holes"), 3 * MIB, {{MIB, 8192}});
    makeSparseFile(source("owned"), 10, {{0, 10}});
    // The owner is changed before the mode is set, because chown may clear the set-user-id bit
    // that 04755 adds.
    ASSERT_EQ(::chown(path(source("owned")).constData(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(path(source("owned")).constData(), 04755), 0);
    ASSERT_EQ(::setxattr(path(source("owned")).constData(), "user.kept", "v", 1, 0), 0);
    ASSERT_EQ(::setxattr(path(source("owned")).constData(), "trusted.kept", "t", 1, 0), 0);
    QByteArray const acl = accessAclValue(1234);
    ASSERT_EQ(::setxattr(path(source("owned")).constData(), ACCESS_ACL_ATTRIBUTE, acl.constData(), acl.size(), 0), 0);
    timespec const old[2] = {{173000000, 0}, {173000000, 0}}; // 1975
    ASSERT_EQ(::utimensat(AT_FDCWD, path(source("owned")).constData(), old, 0), 0);
    ASSERT_EQ(::symlink("nowhere", path(source("dangling")).constData()), 0);
    ASSERT_EQ(::lchown(path(source("dangling")).constData(), 1234, 5678), 0);
    // The link points to nothing. Without AT_SYMLINK_NOFOLLOW the call would look for "nowhere"
    // and fail, and lchown is used above for the same reason.
    ASSERT_EQ(::utimensat(AT_FDCWD, path(source("dangling")).constData(), old, AT_SYMLINK_NOFOLLOW), 0);

    for (char const* name : {"plain", "holes", "owned", "dangling"})
        ASSERT_TRUE(copy(source(name), mTarget, QByteArray(name))) << name;

    // The dangling link is left out because opening it would follow it to a missing file; it is
    // checked with lstat below.
    for (char const* name : {"plain", "holes", "owned"}) {
        QFile a(source(name));
        QFile b(target(name));
        ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        EXPECT_TRUE(a.readAll() == b.readAll()) << name;
        // Equal bytes are not enough: a copy with its holes filled by zeros reads the same but has
        // other data ranges.
        EXPECT_EQ(fileDataRanges(source(name)), fileDataRanges(target(name))) << name;
    }
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(::lstat(path(source("owned")).constData(), &a), 0);
    ASSERT_EQ(::lstat(path(target("owned")).constData(), &b), 0);
    EXPECT_EQ(b.st_mode, a.st_mode); // set-user-id kept after the owner changed
    EXPECT_EQ(b.st_uid, 1234u);
    EXPECT_EQ(b.st_gid, 5678u);
    EXPECT_EQ(b.st_mtim.tv_sec, 173000000);
    EXPECT_EQ(extendedAttribute(target("owned"), "user.kept"), QByteArray("v"));
    EXPECT_EQ(extendedAttribute(target("owned"), "trusted.kept"), QByteArray("t"));
    EXPECT_EQ(extendedAttribute(target("owned"), ACCESS_ACL_ATTRIBUTE), acl);

    ASSERT_EQ(::lstat(path(target("dangling")).constData(), &b), 0);
    EXPECT_TRUE(S_ISLNK(b.st_mode));
    EXPECT_EQ(b.st_uid, 1234u);
    EXPECT_EQ(b.st_mtim.tv_sec, 173000000);
    // symLinkTarget() gives an absolute path, so the stored text "nowhere" comes back with the
    // directory of the link in front.
    EXPECT_EQ(QFile::symLinkTarget(target("dangling")), mTarget + QStringLiteral("/nowhere"));
    // Nothing but the copies is left in the target.
    EXPECT_EQ(QDir(mTarget).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size(), 4);
}

TEST_F(BackupStreams, AnUnfinishedWriteKeepsTheOldCopy)
{
    // The three bytes of this file are "abc", the old content that the checks below look for.
    makeSparseFile(target("file"), 3, {{0, 3}});
    int const parent = ::open(path(mTarget).constData(), O_RDONLY | O_DIRECTORY);
    unsigned error = 0;
    {
        BackupStreamWriter writer;
        ASSERT_TRUE(writer.open(parent, "file", false, false, error));
        ASSERT_TRUE(writer.beginStream(BackupStreamS{eStreamData, 0, 5, 0}, error));
        ASSERT_TRUE(writer.write("fresh", 5, error));
        // The new bytes are in a temporary file in the same directory, so a reader of the old name
        // sees nothing of them before the commit.
        EXPECT_TRUE(QFile::exists(mTarget + QLatin1Char('/') + QString::fromLatin1(writer.temporaryName())));
        QFile old(target("file"));
        ASSERT_TRUE(old.open(QIODevice::ReadOnly));
        EXPECT_EQ(old.readAll(), QByteArray("abc"));
        // The session ends here without a close.
    }
    // Destroying the writer without a commit must remove its temporary file. The directory listing
    // below proves it, since it includes hidden names.
    QFile kept(target("file"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("abc"));
    EXPECT_EQ(QDir(mTarget).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("file")});

    // A write of one range starts from the old content.
    BackupStreamWriter writer;
    ASSERT_TRUE(writer.open(parent, "file", false, true, error));
    ASSERT_TRUE(writer.beginStream(BackupStreamS{eStreamData, 0, 3, 0}, error));
    // The header announces three bytes but only one is written. The commit still succeeds, and the
    // other two keep their old values: "abc" becomes "xbc".
    ASSERT_TRUE(writer.write("x", 1, error));
    ASSERT_TRUE(writer.commit(nullptr, false, 0, 0, error));
    ASSERT_TRUE(kept.seek(0));
    EXPECT_EQ(QFile(target("file")).size(), 3);
    // Opened afresh because the handle in kept may still refer to the file that had this name
    // before the commit.
    QFile changed(target("file"));
    ASSERT_TRUE(changed.open(QIODevice::ReadOnly));
    EXPECT_EQ(changed.readAll(), QByteArray("xbc"));

    // A broken extended-attribute chain fails the close, and the old copy
    // stays.
    ASSERT_TRUE(writer.open(parent, "file", false, false, error));
    ASSERT_TRUE(writer.beginStream(BackupStreamS{eStreamEa, 0, 8, 0}, error));
    // The fifth byte after the first is 9, the length of a name, but the stream ends with the
    // 8-byte head and holds no name. The size is passed explicitly since the literal is mostly
    // NULs. The write itself succeeds; the chain is judged only at commit.
    ASSERT_TRUE(writer.write("\0\0\0\0\0\x09\0\0", 8, error));
    EXPECT_FALSE(writer.commit(nullptr, false, 0, 0, error));
    EXPECT_EQ(error, unsigned(EINVAL));
    // Drops the pending write. One writer serves several files in turn here, each begun by a new
    // open.
    writer.abort();
    EXPECT_EQ(QFile(target("file")).size(), 3);
    ::close(parent);
}

// A writer told that holes come as zeros leaves each whole block of zeros a
// hole, however the writes cut the blocks, in a new file and in one whose
// content it keeps (punched there); the bytes read back are the same.
TEST_F(BackupStreams, ZerosSentForHolesBecomeHolesAgain)
{
    constexpr std::uint64_t BLOCK = BackupStreamWriter::HOLE_BLOCK;
    // Data in the first block, then zeros to the middle of the tenth, data
    // there and at the end; zeros of a block that holds data stay data.
    QByteArray content(static_cast<qsizetype>(12 * BLOCK + 100), '\0');
    // The three bytes that are not zero lie in block 0, in block 9 and in the short tail of 100
    // bytes after block 11. Blocks 1 to 8 and 10 to 11 are thus all zeros.
    content[10] = 'a';
    content[static_cast<qsizetype>(9 * BLOCK + 2000)] = 'b';
    content[content.size() - 1] = 'c';
    // These pairs are start and end, not offset and length as makeSparseFile takes them. The last
    // range ends at the file size and not at a block boundary.
    QList<QPair<qint64, qint64>> const expected{{0, qint64(BLOCK)},
                                                 {qint64(9 * BLOCK), qint64(10 * BLOCK)},
                                                 {qint64(12 * BLOCK), content.size()}};
    int const parent = ::open(path(mTarget).constData(), O_RDONLY | O_DIRECTORY);
    unsigned error = 0;
    // The pieces cut the content at changing places, so a block of zeros may be known as such only
    // after several writes. With BLOCK + 1 the cut moves one byte further into the block each
    // time.
    struct {
        char const* name;
        unsigned piece;
        bool keep;
    } const cases[] = {
        {"whole", unsigned(content.size()), false},
        {"pieces of 1000", 1000, false},
        {"pieces of a block and one", unsigned(BLOCK + 1), false},
        {"pieces of 7777 over kept content", 7777, true},
    };
    for (auto const& c : cases) {
        QString const name = target(c.name);
        // The kept file is filled with data from start to end first, so holes found in it
        // afterwards can only have been punched by the writer.
        if (c.keep)
            makeSparseFile(name, static_cast<std::uint64_t>(content.size()), {{0, unsigned(content.size())}});
        BackupStreamWriter writer;
        ASSERT_TRUE(writer.open(parent, QByteArray(c.name), false, c.keep, error)) << c.name;
        writer.setZerosAsHoles(true);
        ASSERT_TRUE(writer.beginStream(BackupStreamS{eStreamData, 0, std::uint64_t(content.size()), 0}, error));
        for (qsizetype at = 0; at < content.size(); at += c.piece) {
            // The last piece is shorter when the size is not a multiple of the piece.
            unsigned const n = static_cast<unsigned>(std::min<qsizetype>(c.piece, content.size() - at));
            ASSERT_TRUE(writer.write(content.constData() + at, n, error)) << c.name << " " << at;
        }
        ASSERT_TRUE(writer.commit(nullptr, false, 0, 0, error)) << c.name;
        QFile written(name);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << c.name;
        EXPECT_TRUE(written.readAll() == content) << c.name;
        EXPECT_EQ(fileDataRanges(name), expected) << c.name;
    }
    // Without it every byte is written.
    BackupStreamWriter writer;
    // A new writer that was not told about zeros must keep them as data, giving a single range
    // over the whole file.
    ASSERT_TRUE(writer.open(parent, "dense", false, false, error));
    ASSERT_TRUE(writer.beginStream(BackupStreamS{eStreamData, 0, std::uint64_t(content.size()), 0}, error));
    ASSERT_TRUE(writer.write(content.constData(), unsigned(content.size()), error));
    ASSERT_TRUE(writer.commit(nullptr, false, 0, 0, error));
    EXPECT_EQ(fileDataRanges(target("dense")), (QList<QPair<qint64, qint64>>{{0, content.size()}}));
    ::close(parent);
}

TEST_F(BackupStreams, ADirectoryTakesItsAttributesWhole)
{
    ASSERT_TRUE(QDir().mkpath(target("dir")));
    // The target exists already with an attribute the source lacks. The copy must replace the
    // whole set and not merge into it, so user.old has to disappear.
    ASSERT_EQ(::setxattr(path(target("dir")).constData(), "user.old", "o", 1, 0), 0);
    ASSERT_TRUE(QDir().mkpath(source("dir")));
    ASSERT_EQ(::setxattr(path(source("dir")).constData(), "user.new", "n", 1, 0), 0);
    ASSERT_EQ(::chmod(path(source("dir")).constData(), 0711), 0);
    ASSERT_TRUE(copy(source("dir"), mTarget, "dir"));
    EXPECT_EQ(extendedAttribute(target("dir"), "user.new"), QByteArray("n"));
    EXPECT_TRUE(extendedAttribute(target("dir"), "user.old").isNull());
    EXPECT_EQ(QFileInfo(target("dir")).permissions() & QFileDevice::ExeOther, QFileDevice::ExeOther);

    // Writing through a name never follows a link there.
    ASSERT_EQ(::symlink("dir", path(target("link")).constData()), 0);
    int const parent = ::open(path(mTarget).constData(), O_RDONLY | O_DIRECTORY);
    BackupStreamWriter writer;
    unsigned error = 0;
    // The link leads to a real directory, so an open that followed it would succeed. The second
    // call is refused for its name, which must be a single component without a separator.
    EXPECT_FALSE(writer.open(parent, "link", true, false, error));
    EXPECT_FALSE(writer.open(parent, "../x", false, false, error));
    EXPECT_EQ(error, unsigned(EINVAL));
    ::close(parent);
}

} // namespace
