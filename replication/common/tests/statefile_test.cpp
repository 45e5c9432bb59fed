/*
 * Drives StateFile against real files and compares the bytes on disk with a header assembled by
 * hand. Such a file is a fixed header, then the target as UTF-8, then an owner block of free
 * content. Changes are checked while the file is still open, and some cases open it again through
 * a second object. The rest covers unreadable files, the step from header version 0 to 1, and
 * removal.
 */
#include "replication/common/statefile.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

using Quarn::RawFile;

namespace {

class StateFileTest : public ::testing::Test {
protected:
    QString path() const { return mDir.filePath(QStringLiteral("repository-1")); }

    // Reads through a handle of its own while the StateFile may still be open, so the comparisons
    // also demand that its writes have reached the file. A missing file reads as empty.
    QByteArray contents() const
    {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void write(QByteArray const& bytes) const
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Version 0 headers take 32 bytes and end after the target length. Version 1 adds lastResync
    // at 32 and leaves four zero bytes up to 40.
    static QByteArray header(quint64 sequence, quint64 bytes, quint32 version, quint32 flags, quint32 ruleSet,
                             quint32 targetLength, quint32 lastResync, bool v0 = false)
    {
        QByteArray out(v0 ? 32 : 40, '\0');
        auto* p = reinterpret_cast<uchar*>(out.data());
        qToLittleEndian<quint64>(sequence, p);
        qToLittleEndian<quint64>(bytes, p + 8);
        qToLittleEndian<quint32>(version, p + 16);
        qToLittleEndian<quint32>(flags, p + 20);
        qToLittleEndian<quint32>(ruleSet, p + 24);
        qToLittleEndian<quint32>(targetLength, p + 28);
        if (!v0)
            qToLittleEndian<quint32>(lastResync, p + 32);
        return out;
    }

    QTemporaryDir mDir;
};

} // namespace

TEST_F(StateFileTest, CreateWritesAZeroedVersionOneHeader)
{
    StateFile file(path());
    EXPECT_FALSE(file.valid());
    ASSERT_TRUE(file.create());
    EXPECT_EQ(contents(), header(0, 0, 1, 0, 0, 0, 0));
    EXPECT_FALSE(file.discarded());
}

TEST_F(StateFileTest, WritersChangeTheHeaderInPlace)
{
    StateFile file(path());
    ASSERT_TRUE(file.create());
    ASSERT_TRUE(file.ruleSet(7));
    ASSERT_TRUE(file.target(QStringLiteral("store/é")));
    ASSERT_TRUE(file.sequenceNumberAndSize(0x0102030405060708ull, 100));
    // The sequence number is replaced but the size is added, so 100 twice makes 200 bytes
    // processed.
    ASSERT_TRUE(file.sequenceNumberAndSize(0x0102030405060708ull, 100));
    ASSERT_TRUE(file.lastResync(0x11223344));
    ASSERT_TRUE(file.flag(2, true));
    // The first argument is a bit: 2 and 1 together give 3, and clearing 1 leaves 2.
    ASSERT_TRUE(file.flag(1, true));
    EXPECT_EQ(file.flags(), 3u);
    ASSERT_TRUE(file.flag(1, false));
    EXPECT_EQ(file.flags(), 2u);
    // The header counts UTF-8 bytes, not characters: "store/é" has 7 characters but 8 bytes.
    QByteArray const target = QStringLiteral("store/é").toUtf8();
    EXPECT_EQ(contents(), header(0x0102030405060708ull, 200, 1, 2, 7, target.size(), 0x11223344) + target);
    file.close();

    StateFile again(path());
    ASSERT_TRUE(again.open(RawFile::eReadOnly));
    EXPECT_EQ(again.sequenceNumber(), 0x0102030405060708ull);
    EXPECT_EQ(again.bytesProcessed(), 200u);
    EXPECT_EQ(again.ruleSet(), 7u);
    EXPECT_EQ(again.target(), QStringLiteral("store/é"));
    EXPECT_EQ(again.lastResync(), 0x11223344u);
    EXPECT_EQ(again.flags(), 2u);
}

TEST_F(StateFileTest, OwnerBlockFollowsTheTargetAndEmptyTargetCutsTheFile)
{
    StateFile file(path());
    ASSERT_TRUE(file.create());
    ASSERT_TRUE(file.target(QStringLiteral("abc")));
    // Positions count from the end of the target, here 40 + 3 = 43. Truncating to 1 keeps the X,
    // and an empty target then drops the owner block as well.
    ASSERT_TRUE(file.seekOwnerBlock(0));
    EXPECT_EQ(file.file().write("XYZ", 3), 3u);
    EXPECT_EQ(contents().mid(40), QByteArray("abcXYZ"));
    ASSERT_TRUE(file.truncateOwnerBlock(1));
    EXPECT_EQ(contents().mid(40), QByteArray("abcX"));
    ASSERT_TRUE(file.target(QString()));
    EXPECT_EQ(contents().size(), 40);
}

TEST_F(StateFileTest, UnreadableFilesAreDeletedOnOpen)
{
    struct Case {
        char const* name;
        QByteArray bytes;
    };
    QByteArray const big(3076, 'a');
    Case const cases[] = {
        {"24 bytes of version 1", header(1, 0, 1, 0, 0, 0, 0).left(24)},
        {"unknown version", header(1, 0, 9, 0, 0, 0, 0)},
        {"target of 3076 bytes", header(1, 0, 1, 0, 0, 3076, 0) + big},
        {"short target", header(1, 0, 1, 0, 0, 10, 0) + "abc"},
        {"short version 0", header(1, 0, 0, 0, 0, 0, 0, true).left(28)},
        {"version 0, target past the end", header(1, 0, 0, 0, 0, 9, 0, true) + "abc"},
        {"version 0, target of 3076 bytes", header(1, 0, 0, 0, 0, 3076, 0, true) + big},
    };
    // Each file is refused, deleted and marked as discarded, and the sequence number 1 in its
    // header does not get through.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.bytes);
        StateFile file(path());
        EXPECT_FALSE(file.open(RawFile::eReadOnly));
        EXPECT_TRUE(file.discarded());
        EXPECT_FALSE(QFile::exists(path()));
        EXPECT_EQ(file.sequenceNumber(), 0u);
    }
    StateFile missing(path());
    EXPECT_FALSE(missing.open(RawFile::eReadOnly));
    // discarded() tells an unreadable file that was deleted from one that was not there.
    EXPECT_FALSE(missing.discarded());
}

TEST_F(StateFileTest, TargetOf3075BytesIsAccepted)
{
    QByteArray const target(3075, 't');
    write(header(5, 0, 1, 0, 3, 3075, 0) + target);
    StateFile file(path());
    ASSERT_TRUE(file.open(RawFile::eReadOnly));
    EXPECT_EQ(file.target().size(), 3075);
    // A longer one is refused rather than written into a file no one can read.
    EXPECT_FALSE(file.target(QString(3076, QLatin1Char('t'))));
    StateFile again(path());
    EXPECT_TRUE(again.open(RawFile::eReadOnly));
}

// The new header is 8 bytes longer, so target and owner block move from 32 to 40. The file ends up
// open for reading and writing although read-only was asked for. The lastResync that version 0
// lacks becomes 0, and no temporary file stays behind.
TEST_F(StateFileTest, VersionZeroIsRewrittenWholeAsVersionOne)
{
    QByteArray const target("D:\\data");
    QByteArray const owner("owner-block");
    write(header(0x42, 0x1000, 0, 1, 9, target.size(), 0, true) + target + owner);
    StateFile file(path());
    ASSERT_TRUE(file.open(RawFile::eReadOnly));
    EXPECT_EQ(file.file().mode(), RawFile::eReadWrite);
    EXPECT_EQ(file.version(), 1u);
    EXPECT_EQ(file.sequenceNumber(), 0x42u);
    EXPECT_EQ(file.bytesProcessed(), 0x1000u);
    EXPECT_EQ(file.flags(), 1u);
    EXPECT_EQ(file.ruleSet(), 9u);
    EXPECT_EQ(file.lastResync(), 0u);
    EXPECT_EQ(file.target(), QStringLiteral("D:\\data"));
    EXPECT_EQ(contents(), header(0x42, 0x1000, 1, 1, 9, target.size(), 0) + target + owner);
    EXPECT_FALSE(QFile::exists(path() + QStringLiteral(".tmp")));
}

TEST_F(StateFileTest, RemoveDeletesTheFile)
{
    StateFile file(path());
    ASSERT_TRUE(file.create());
    ASSERT_TRUE(file.sequenceNumber(3));
    EXPECT_TRUE(file.remove());
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_FALSE(file.valid());
    // The object forgets its values with the file, so 3 is gone, and a second removal reports
    // false.
    EXPECT_EQ(file.sequenceNumber(), 0u);
    EXPECT_FALSE(file.remove());
}

TEST_F(StateFileTest, CreateReplacesAnExistingFile)
{
    write(QByteArray("junk"));
    StateFile file(path());
    ASSERT_TRUE(file.create());
    EXPECT_EQ(contents(), header(0, 0, 1, 0, 0, 0, 0));
}
