#include "baselibrary/bufferedfile.h"
#include "baselibrary/rawfile.h"
#include "platform/fileapi.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

using Quarn::BufferedFile;
using Quarn::Extent;
using Quarn::RawFile;

namespace {

class RawFileTest : public ::testing::Test {
protected:
    QString file(char const* name) const { return moDir.filePath(QString::fromLatin1(name)); }

    static void put(QString const& path, QByteArray const& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    static QByteArray contents(QString const& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir moDir;
};

} // namespace

TEST_F(RawFileTest, CreateKeepsAnExistingFileAndOpenFailsOnAMissingOne)
{
    QString const path = file("kept");
    put(path, "0123456789");
    RawFile f;
    ASSERT_TRUE(f.create(path, RawFile::eReadWrite));
    EXPECT_EQ(f.size(), 10u);
    EXPECT_EQ(f.path(), path);
    EXPECT_EQ(f.mode(), RawFile::eReadWrite);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(contents(path), QByteArray("0123456789"));

    RawFile missing;
    EXPECT_FALSE(missing.open(file("absent"), RawFile::eReadWrite));
    EXPECT_EQ(missing.lastError(), Quarn::Platform::errorFileNotFound());
    EXPECT_TRUE(missing.path().isEmpty());
    EXPECT_FALSE(missing);
    EXPECT_FALSE(QFile::exists(file("absent")));

    RawFile constructed(file("absent"), RawFile::eReadOnly);
    EXPECT_FALSE(constructed);
    RawFile present(path, RawFile::eReadOnly);
    EXPECT_TRUE(present);
}

TEST_F(RawFileTest, OpeningWithClosedModeClosesAndFails)
{
    QString const path = file("a");
    RawFile f;
    ASSERT_TRUE(f.create(path, RawFile::eReadWrite));
    EXPECT_FALSE(f.open(path, RawFile::eClosed));
    EXPECT_FALSE(f);
    EXPECT_EQ(f.mode(), RawFile::eClosed);
    EXPECT_TRUE(f.path().isEmpty());
}

TEST_F(RawFileTest, EveryModeOpensWithItsAccess)
{
    struct Case {
        RawFile::Mode meMode;
        bool mbWritable;
    } const cases[] = {
        {RawFile::eReadOnly, false},           {RawFile::eReadWrite, true},
        {RawFile::eReadOnlyRandom, false},     {RawFile::eReadWriteRandom, true},
        {RawFile::eReadOnlySequential, false}, {RawFile::eReadWriteSequential, true},
        {RawFile::eReadOnlyUnbuffered, false}, {RawFile::eReadWriteUnbuffered, true},
        {static_cast<RawFile::Mode>(42), false},
    };
    // Unbuffered transfers must be aligned to the sector size; callers align.
    unsigned const block = 4096;
    std::unique_ptr<char, decltype(&std::free)> data(static_cast<char*>(std::aligned_alloc(block, block)), &std::free);
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.meMode));
        QString const path = file("modes");
        std::memset(data.get(), 'm', block);
        put(path, QByteArray(data.get(), block));
        RawFile f;
        ASSERT_TRUE(f.open(path, c.meMode));
        EXPECT_EQ(f.mode(), c.meMode);
        std::memset(data.get(), 'w', block);
        EXPECT_EQ(f.write(data.get(), block), c.mbWritable ? block : 0u);
        EXPECT_TRUE(f.setPosition(0, RawFile::eStart));
        EXPECT_EQ(f.read(data.get(), block), block);
        EXPECT_EQ(data.get()[0], c.mbWritable ? 'w' : 'm');
    }
}

TEST_F(RawFileTest, ReadingAnExtentStopsAtTheEndWithoutFailing)
{
    QString const path = file("short");
    put(path, "abcdef");
    RawFile f(path, RawFile::eReadOnly);
    ASSERT_TRUE(f);
    char bytes[16] = {};
    Extent e(bytes, sizeof bytes);
    EXPECT_TRUE(f.read(e));
    EXPECT_EQ(e.offset(), 6u);
    EXPECT_EQ(QByteArray(bytes, 6), QByteArray("abcdef"));
    EXPECT_EQ(f.read(bytes, 4), 0u);
    EXPECT_EQ(f.lastError(), 0u);
}

TEST_F(RawFileTest, AnEarlierFailureDoesNotMakeTheEndOfFileAFailure)
{
    QString const path = file("short");
    put(path, "abc");
    RawFile f(path, RawFile::eReadOnly);
    ASSERT_TRUE(f);
    EXPECT_EQ(f.write("x", 1), 0u);
    unsigned const error = f.lastError();
    EXPECT_NE(error, 0u);
    char bytes[8];
    Extent e(bytes, sizeof bytes);
    EXPECT_TRUE(f.read(e));
    EXPECT_EQ(e.offset(), 3u);
    // The failure is still remembered.
    EXPECT_EQ(f.lastError(), error);
}

TEST_F(RawFileTest, AFailedReadIsReportedAsAFailure)
{
    RawFile directory(moDir.path(), RawFile::eReadOnly);
    ASSERT_TRUE(directory);
    char bytes[8];
    Extent e(bytes, sizeof bytes);
    EXPECT_FALSE(directory.read(e));
    EXPECT_NE(directory.lastError(), 0u);
    EXPECT_EQ(e.offset(), 0u);
}

TEST_F(RawFileTest, WritesAndPositions)
{
    QString const path = file("pos");
    RawFile f;
    ASSERT_TRUE(f.create(path, RawFile::eReadWrite));
    Extent const data("0123456789", 10);
    EXPECT_TRUE(f.write(data));
    EXPECT_EQ(data.available(), 0u);
    EXPECT_EQ(f.getPosition(), 10u);
    EXPECT_TRUE(f.setPosition(-4, RawFile::eCurrent));
    EXPECT_EQ(f.getPosition(), 6u);
    EXPECT_TRUE(f.setPosition(-1, RawFile::eEnd));
    EXPECT_EQ(f.getPosition(), 9u);
    EXPECT_TRUE(f.setPosition(2, static_cast<RawFile::Where>(77)));
    EXPECT_EQ(f.getPosition(), 2u);
    EXPECT_FALSE(f.setPosition(-20, RawFile::eCurrent));
    EXPECT_NE(f.lastError(), 0u);
    EXPECT_EQ(f.getPosition(), 2u);
    char c = 0;
    EXPECT_EQ(f.read(&c, 1), 1u);
    EXPECT_EQ(c, '2');
}

TEST_F(RawFileTest, PositionOfAClosedFileFailsWithoutAnError)
{
    RawFile f;
    EXPECT_FALSE(f.setPosition(0, RawFile::eStart));
    EXPECT_EQ(f.lastError(), 0u);
}

TEST_F(RawFileTest, TruncateShortensAndLengthens)
{
    QString const path = file("t");
    put(path, "0123456789");
    for (bool validData : {false, true}) {
        SCOPED_TRACE(validData);
        RawFile f(path, RawFile::eReadWrite);
        ASSERT_TRUE(f);
        EXPECT_TRUE(f.truncate(4, validData));
        EXPECT_EQ(f.size(), 4u);
        EXPECT_EQ(f.getPosition(), 4u);
        EXPECT_TRUE(f.truncate(100000, validData));
        EXPECT_EQ(f.size(), 100000u);
        EXPECT_EQ(f.getPosition(), 100000u);
        EXPECT_TRUE(f.setPosition(0, RawFile::eStart));
        char bytes[8] = {};
        EXPECT_EQ(f.read(bytes, 8), 8u);
        EXPECT_EQ(QByteArray(bytes, 8), QByteArray("0123\0\0\0\0", 8));
        EXPECT_TRUE(f.truncate(10, false));
        EXPECT_TRUE(f.setPosition(0, RawFile::eStart));
        EXPECT_TRUE(f.write("0123456789", 10));
    }
}

TEST_F(RawFileTest, DeleteOnCloseRemovesTheFileOnce)
{
    QString const path = file("gone");
    RawFile f;
    ASSERT_TRUE(f.create(path, RawFile::eReadWrite));
    EXPECT_TRUE(f.deleteOnClose());
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_TRUE(f.close());
    EXPECT_FALSE(QFile::exists(path));
    put(path, "again");
    EXPECT_FALSE(f.close());
    EXPECT_TRUE(QFile::exists(path));

    // A new open does not inherit the mark.
    ASSERT_TRUE(f.open(path, RawFile::eReadOnly));
    EXPECT_TRUE(f.close());
    EXPECT_TRUE(QFile::exists(path));

    {
        RawFile scoped(path, RawFile::eReadOnly);
        scoped.deleteOnClose();
    }
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(RawFileTest, CloneIsAPlainFileOnTheSamePath)
{
    QString const path = file("c");
    put(path, "xyz");
    BufferedFile buffered(path, RawFile::eReadWrite, 1024);
    ASSERT_TRUE(buffered);
    std::unique_ptr<RawFile> copy(buffered.clone(RawFile::eReadOnly));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(*copy);
    EXPECT_EQ(dynamic_cast<BufferedFile*>(copy.get()), nullptr);
    EXPECT_EQ(copy->path(), path);
    EXPECT_EQ(copy->mode(), RawFile::eReadOnly);

    RawFile closed;
    std::unique_ptr<RawFile> closedCopy(closed.clone(RawFile::eReadOnly));
    EXPECT_FALSE(*closedCopy);
}

TEST_F(RawFileTest, VolumeIsTheMountPointHoldingThePath)
{
    EXPECT_EQ(RawFile::volume(QStringLiteral("/")), QStringLiteral("/"));
    QString const volume = RawFile::volume(file("not/yet/there"));
    ASSERT_FALSE(volume.isEmpty());
    EXPECT_TRUE(moDir.path().startsWith(volume)) << volume.toStdString();
    EXPECT_EQ(RawFile::volume(moDir.path()), volume);
    EXPECT_EQ(RawFile::volume(QStringLiteral("/proc/self")), QStringLiteral("/proc"));
}
