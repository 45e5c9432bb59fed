/*
 * Checks that a buffered file behaves like a plain one whatever is waiting in its buffer. The
 * tests mostly prepare a file through QFile, drive BufferedFile over it and read the result back
 * through a second handle, which sees just the bytes that have reached the file. Buffers of 64
 * bytes make loads, write-outs and direct transfers happen with little data. The last two tests
 * make the disk writes themselves fail, first with a full device and then with a limit on the file
 * size.
 */
#include "baselibrary/bufferedfile.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>

using Quarn::BufferedFile;
using Quarn::Extent;
using Quarn::RawFile;

namespace {

class BufferedFileTest : public ::testing::Test {
protected:
    QString file(char const* name) const { return moDir.filePath(QString::fromLatin1(name)); }

    // The QFile closes on return, so the bytes are in the file before a test opens it.
    static void put(QString const& path, QByteArray const& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }

    // The marker for a file that cannot be opened keeps it apart from an empty one.
    static QByteArray contents(QString const& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Steps of 7 through 26 letters give "ahovc..." and repeat after 26 bytes, so data shifted by
    // a 64-byte buffer does not match: 64 is no multiple of 26.
    static QByteArray pattern(int n)
    {
        QByteArray bytes(n, 0);
        for (int i = 0; i < n; ++i)
            bytes[i] = static_cast<char>('a' + (i * 7) % 26);
        return bytes;
    }

    QTemporaryDir moDir;
};

// Lowers the largest file size the process may write, for one test.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        // By default SIGXFSZ ends the process on a write past the limit; ignored, the write fails
        // with an error instead.
        mpPrevious = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &moSaved);
        struct rlimit lowered = moSaved;
        // Lowering the soft limit alone leaves the process free to raise it again.
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() { lift(); }
    // May run twice, once from the test and once from the destructor; both restore the same saved
    // values.
    void lift()
    {
        setrlimit(RLIMIT_FSIZE, &moSaved);
        std::signal(SIGXFSZ, mpPrevious);
    }

private:
    struct rlimit moSaved;
    void (*mpPrevious)(int);
};

} // namespace

TEST_F(BufferedFileTest, ReadAfterWriteContinuesAfterTheWrittenBytes)
{
    QString const path = file("rw");
    put(path, pattern(100));
    BufferedFile f(path, RawFile::eReadWrite, 64);
    ASSERT_TRUE(f);
    EXPECT_EQ(f.write("0123456789", 10), 10u);
    char bytes[5] = {};
    EXPECT_EQ(f.read(bytes, 5), 5u);
    // Bytes 10 to 14 of the old content: the read starts where the write ended.
    EXPECT_EQ(QByteArray(bytes, 5), pattern(15).mid(10));
    EXPECT_EQ(f.getPosition(), 15u);
    // The written bytes reached the file before the read.
    EXPECT_EQ(contents(path).left(10), QByteArray("0123456789"));
}

TEST_F(BufferedFileTest, AWriteAfterASeekLandsAtTheNewPosition)
{
    QString const path = file("seek");
    BufferedFile f(1024);
    ASSERT_TRUE(f.create(path, RawFile::eReadWrite));
    EXPECT_EQ(f.write("abcdefgh", 8), 8u);
    EXPECT_TRUE(f.setPosition(0, RawFile::eStart));
    EXPECT_EQ(f.getPosition(), 0u);
    EXPECT_EQ(f.write("XY", 2), 2u);
    EXPECT_EQ(f.getPosition(), 2u);
    // One before the end of 8 bytes is 7, and three back from there is 4. Five back from 4 would
    // be -1, which is refused and leaves the position alone.
    EXPECT_TRUE(f.setPosition(-1, RawFile::eEnd));
    EXPECT_EQ(f.getPosition(), 7u);
    EXPECT_TRUE(f.setPosition(-3, RawFile::eCurrent));
    EXPECT_EQ(f.getPosition(), 4u);
    EXPECT_FALSE(f.setPosition(-5, RawFile::eCurrent));
    EXPECT_EQ(f.getPosition(), 4u);
    char c = 0;
    EXPECT_EQ(f.read(&c, 1), 1u);
    EXPECT_EQ(c, 'e');
    EXPECT_TRUE(f.close());
    EXPECT_EQ(contents(path), QByteArray("XYcdefgh"));
}

TEST_F(BufferedFileTest, WritingIntoAReadAheadKeepsTheBytesBeforeIt)
{
    QString const path = file("mixed");
    put(path, "abcdefghij");
    BufferedFile f(path, RawFile::eReadWrite, 64);
    char bytes[3];
    EXPECT_EQ(f.read(bytes, 3), 3u);
    // The write belongs at 3, behind the bytes handed out, not behind those the buffer may have
    // read ahead; there it would append to the 10 bytes.
    EXPECT_EQ(f.write("XY", 2), 2u);
    EXPECT_EQ(f.getPosition(), 5u);
    EXPECT_EQ(f.size(), 10u);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(contents(path), QByteArray("abcXYfghij"));
}

TEST_F(BufferedFileTest, ALargeReadBypassesTheBuffer)
{
    QString const path = file("large");
    QByteArray const all = pattern(1000);
    put(path, all);
    BufferedFile f(path, RawFile::eReadOnly, 64);
    char small[10];
    EXPECT_EQ(f.read(small, 10), 10u);
    QByteArray big(200, 0);
    EXPECT_EQ(f.read(big.data(), 200), 200u);
    EXPECT_EQ(big, all.mid(10, 200));
    EXPECT_EQ(f.getPosition(), 210u);
    // The file's own position matches too. Whole loads of 64 bytes would have left it at 256.
    EXPECT_EQ(f.RawFile::getPosition(), 210u);
    EXPECT_EQ(f.read(small, 10), 10u);
    EXPECT_EQ(QByteArray(small, 10), all.mid(210, 10));
}

TEST_F(BufferedFileTest, ReadsAcrossBufferLoadsAndStopsAtTheEnd)
{
    QString const path = file("loads");
    QByteArray const all = pattern(300);
    put(path, all);
    BufferedFile f(path, RawFile::eReadOnly, 64);
    QByteArray got;
    char bytes[7];
    unsigned n;
    // Loads of 64 bytes are no multiple of 7, so the tenth read spans two of them. The last read
    // gets 6 bytes, as 300 = 42 * 7 + 6.
    while ((n = f.read(bytes, sizeof bytes)) != 0)
        got.append(bytes, static_cast<qsizetype>(n));
    EXPECT_EQ(got, all);
    char tail[8];
    EXPECT_TRUE(f.setPosition(-3, RawFile::eEnd));
    Extent e(tail, sizeof tail);
    // Three bytes into room for eight still succeeds: meeting the end is no error, and offset()
    // tells how much came.
    EXPECT_TRUE(f.read(e));
    EXPECT_EQ(e.offset(), 3u);
    EXPECT_EQ(f.lastError(), 0u);
}

TEST_F(BufferedFileTest, LargeWritesBypassTheBuffer)
{
    QString const path = file("big");
    QByteArray const all = pattern(5000);
    BufferedFile f(64);
    ASSERT_TRUE(f.create(path, RawFile::eReadWrite));
    EXPECT_EQ(f.write(all.constData(), 10), 10u);
    Extent const rest(all.constData() + 10, 4990);
    EXPECT_TRUE(f.write(rest));
    // The extent is const, yet its progress moves on with the transfer.
    EXPECT_EQ(rest.available(), 0u);
    EXPECT_EQ(f.getPosition(), 5000u);
    // Checked before close, so the first 10 bytes must have gone out ahead of the large write.
    EXPECT_EQ(contents(path), all);
    EXPECT_TRUE(f.close());
}

TEST_F(BufferedFileTest, SizeCountsBytesWaitingInTheBuffer)
{
    QString const path = file("size");
    put(path, pattern(1000));
    BufferedFile f(path, RawFile::eReadWrite, 32768);
    EXPECT_TRUE(f.setPosition(0, RawFile::eEnd));
    EXPECT_EQ(f.write(pattern(100).constData(), 100), 100u);
    EXPECT_EQ(f.size(), 1100u);
    // The qualified call asks the file beneath the buffer, which has not seen the 100 waiting
    // bytes.
    EXPECT_EQ(f.RawFile::size(), 1000u);
    EXPECT_TRUE(f.setPosition(5000, RawFile::eStart));
    // A position beyond the end counts towards the size although nothing was written there.
    EXPECT_EQ(f.size(), 5000u);
}

TEST_F(BufferedFileTest, TruncateWritesOutAndMovesThePosition)
{
    QString const path = file("trunc");
    BufferedFile f(1024);
    ASSERT_TRUE(f.create(path, RawFile::eReadWrite));
    EXPECT_EQ(f.write(pattern(100).constData(), 100), 100u);
    // Cuts inside the 100 bytes just written; the position moves back from 100 to 50, so the next
    // byte lands at 50.
    EXPECT_TRUE(f.truncate(50, false));
    EXPECT_EQ(f.getPosition(), 50u);
    EXPECT_EQ(f.size(), 50u);
    EXPECT_EQ(f.write("!", 1), 1u);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(contents(path), pattern(50) + "!");
}

TEST_F(BufferedFileTest, ReopeningStartsAfresh)
{
    QString const first = file("first");
    QString const second = file("second");
    put(second, "second");
    BufferedFile f(1024);
    ASSERT_TRUE(f.create(first, RawFile::eReadWrite));
    EXPECT_EQ(f.write("pending", 7), 7u);
    // Opening another file on an open object first writes the waiting bytes to the old one.
    ASSERT_TRUE(f.open(second, RawFile::eReadOnly));
    EXPECT_EQ(contents(first), QByteArray("pending"));
    EXPECT_EQ(f.getPosition(), 0u);
    char bytes[6];
    EXPECT_EQ(f.read(bytes, 6), 6u);
    EXPECT_EQ(QByteArray(bytes, 6), QByteArray("second"));
}

TEST_F(BufferedFileTest, ClosedFileRefusesTransfers)
{
    BufferedFile f;
    char c = 0;
    EXPECT_EQ(f.read(&c, 1), 0u);
    EXPECT_EQ(f.write(&c, 1), 0u);
    EXPECT_FALSE(f.setPosition(0, RawFile::eStart));
    EXPECT_FALSE(f.truncate(0, false));
    EXPECT_EQ(f.getPosition(), 0u);
    EXPECT_EQ(f.size(), 0u);
    EXPECT_FALSE(f.close());
}

TEST_F(BufferedFileTest, AFailedDiskWriteIsReported)
{
    QByteArray const data = pattern(100);
    {
        // Held in the buffer: the failure shows when it is written out.
        BufferedFile f(QStringLiteral("/dev/full"), RawFile::eReadWrite, 64);
        ASSERT_TRUE(f);
        // Ten bytes fit in the buffer, so the write is accepted although the device takes none.
        EXPECT_EQ(f.write(data.constData(), 10), 10u);
        EXPECT_FALSE(f.close());
        EXPECT_NE(f.lastError(), 0u);
    }
    {
        // More than the buffer holds: the write itself reports the shortfall.
        BufferedFile f(QStringLiteral("/dev/full"), RawFile::eReadWrite, 64);
        ASSERT_TRUE(f);
        EXPECT_LT(f.write(data.constData(), 100), 100u);
        Extent const rest(data.constData(), 100);
        EXPECT_FALSE(f.write(rest));
        EXPECT_NE(f.lastError(), 0u);
        char c;
        // The device itself answers reads with NUL bytes, so a count of 0 means the read was
        // refused.
        EXPECT_EQ(f.read(&c, 1), 0u);
        EXPECT_FALSE(f.truncate(0, false));
    }
}

TEST_F(BufferedFileTest, AFailedWriteOutKeepsTheBytesForTheNextOne)
{
    QString const path = file("limited");
    QByteArray const data = pattern(10000);
    BufferedFile f(1024);
    ASSERT_TRUE(f.create(path, RawFile::eReadWrite));
    // Declared after f and so destroyed before it: on an early return the limit is gone when f is
    // destroyed.
    FileSizeLimit limit(4000);
    unsigned accepted = 0;
    for (unsigned chunk = 0; chunk < 10; ++chunk) {
        // A short count ends the loop, and the source moves on by what was taken, so accepted is
        // always the length of the prefix handed over.
        unsigned const taken = f.write(data.constData() + accepted, 1000);
        accepted += taken;
        if (taken != 1000)
            break;
    }
    EXPECT_LT(accepted, 10000u);
    // The file can take 4000 bytes; what was accepted beyond that waits in the buffer.
    EXPECT_GE(accepted, 4000u);
    EXPECT_NE(f.lastError(), 0u);
    EXPECT_EQ(f.getPosition(), accepted);
    limit.lift();
    EXPECT_TRUE(f.close());
    // Exactly the accepted bytes, which shows that the partly failed write-out neither lost nor
    // repeated any.
    EXPECT_EQ(contents(path), data.left(static_cast<qsizetype>(accepted)));
}
