// The per-key queue and event file of a queued service: file formats byte
// for byte, restarts (also after a kill), batch-file names and the failed
// rename.
#include "replication/catalogstore/service/fileservicerec.h"
#include "replication/catalogstore/service/servicerechash.h"

#include "replication/common/alignedpackbuffer.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <csignal>

namespace {

QByteArray fileBytes(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray le32(quint32 value)
{
    char word[4];
    qToLittleEndian<quint32>(value, word);
    return QByteArray(word, 4);
}

QByteArray le64(quint64 value)
{
    char word[8];
    qToLittleEndian<quint64>(value, word);
    return QByteArray(word, 8);
}

// Appends zeros up to the next multiple of alignment, which must not be zero. Five bytes at
// alignment 8 become eight; empty or already aligned input comes back unchanged.
QByteArray padded(QByteArray bytes, int alignment)
{
    while (bytes.size() % alignment != 0)
        bytes.append('\0');
    return bytes;
}

// One record of a list file: length, zero word, data, padding to 8.
QByteArray framed(QByteArray const& data)
{
    return padded(le32(static_cast<quint32>(data.size())) + le32(0) + data, 8);
}

// Makes a deep copy, so the result stays usable after the extent's memory is reused or freed.
QByteArray bytesOf(Quarn::Extent const& e)
{
    return QByteArray(e.data(), static_cast<qsizetype>(e.size()));
}

// A 96-byte catalogue event header of one store with its sequence.
QByteArray eventHeader(std::uint64_t sequence)
{
    QByteArray header(96, '\0');
    qToLittleEndian<qint32>(MdEvent::eSnapshot, header.data());
    qToLittleEndian<quint32>(5, header.data() + 4);
    qToLittleEndian<quint64>(sequence, header.data() + 8);
    return header;
}

// The cloud service's event record: the event block, its type, the family.
QByteArray cloudRecord(QByteArray const& event, quint32 type, quint64 family)
{
    AlignedPackBuffer pack;
    pack.append(event);
    pack.append(static_cast<unsigned int>(type));
    pack.append(static_cast<unsigned long long>(family));
    return bytesOf(pack.extent());
}

// Plain byte order: the first differing byte decides, and a prefix sorts before the longer value.
Quarn::PagedList::CompareResult compareBytes(Quarn::Extent const& a, Quarn::Extent const& b)
{
    int const c = bytesOf(a).compare(bytesOf(b));
    return c < 0 ? Quarn::PagedList::eCompareLess : c > 0 ? Quarn::PagedList::eCompareGreater : Quarn::PagedList::eCompareEqual;
}

bool equalBytes(Quarn::Extent const& a, Quarn::Extent const& b)
{
    return bytesOf(a) == bytesOf(b);
}

// TestRec is built from a key alone, as the hash test needs, so the directory reaches its
// constructor through this global. It must be set before a record is made; the fixture does so per
// test and the crash child from its environment.
QString gDir;

// A record of the shape both services use: queue and event file named by
// the key in one directory.
class TestRec : public FileServiceRec<unsigned int> {
public:
    // Both paths follow from the key, so making a second TestRec with the same key after the first
    // has ended opens the same files. The tests use that as a restart.
    explicit TestRec(unsigned int key)
        : FileServiceRec<unsigned int>(gDir + QStringLiteral("/queued_test_") + QString::number(key),
                                       gDir + QStringLiteral("/testevent_") + QString::number(key), key, compareBytes,
                                       equalBytes)
    {
    }
    QString keyString() const override { return QString::number(mKey); }
    QString fileKeyString() const override { return QString::number(mKey); }
};

class ServiceRecTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no record is created under an
    // unusable path.
    void SetUp() override
    {
        ASSERT_TRUE(moDir.isValid());
        gDir = moDir.path();
    }
    QString eventPath(unsigned key) const { return gDir + QStringLiteral("/testevent_") + QString::number(key); }

    QTemporaryDir moDir;
};

// Takes the text after the last dot, so "cloudtmp_7_0.16122026_003015" gives 16 December 2026,
// 00:30:15. The stamp has whole seconds and puts the day first, so the names do not sort by time.
QDateTime stampOf(QString const& name)
{
    return QDateTime::fromString(name.section(QLatin1Char('.'), -1), QStringLiteral("ddMMyyyy_hhmmss"));
}

} // namespace

TEST_F(ServiceRecTest, AFirstStartCreatesTheQueueAndAnEmptyEventFile)
{
    TestRec rec(3);
    EXPECT_TRUE(rec.valid());
    EXPECT_EQ(rec.miEventCount, 0);
    EXPECT_TRUE(QFile::exists(eventPath(3)));
    EXPECT_EQ(QFile(eventPath(3)).size(), 0);
    EXPECT_TRUE(QFile::exists(gDir + QStringLiteral("/queued_test_3.state")));
    EXPECT_EQ(rec.keyString(), QStringLiteral("3"));
    EXPECT_FALSE(rec.hasItems());
}

TEST_F(ServiceRecTest, TheEventFileHoldsCloudRecordsInListFramingAndARestartCountsAndAppends)
{
    QByteArray const event = eventHeader(77) + QByteArray("rule", 4);
    QByteArray const first = cloudRecord(event, MdEvent::eVersion, 0x1122334455667788ull);
    // The record itself: length of the event, a zero word, the event padded
    // to 4, the type, the family at the next multiple of 8.
    QByteArray const expected = le32(100) + le32(0) + padded(event, 4) + le32(1) + le64(0x1122334455667788ull);
    ASSERT_EQ(first, expected);
    QByteArray const second = cloudRecord(QByteArray("x", 1), 2, 9);
    EXPECT_EQ(second, le32(1) + le32(0) + QByteArray("x\0\0\0", 4) + le32(2) + le64(9));
    // Five bytes show both kinds of padding: the event is filled to 8 and ends at 16, the type
    // ends at 20, and a zero word brings the family to 24.
    QByteArray const odd = cloudRecord(QByteArray("12345", 5), 2, 9);
    EXPECT_EQ(odd, le32(5) + le32(0) + QByteArray("12345\0\0\0", 8) + le32(2) + le32(0) + le64(9));
    {
        TestRec rec(4);
        // Keeping miEventCount in step with the writes is the caller's task while the record is
        // open. On a restart the number comes from the file itself, as the next two records show.
        rec.miEventCount += 1;
        ASSERT_TRUE(rec.eventList()->write(first));
        rec.miEventCount += 1;
        ASSERT_TRUE(rec.eventList()->write(second));
    }
    EXPECT_EQ(fileBytes(eventPath(4)), framed(first) + framed(second));

    QByteArray const third = cloudRecord(QByteArray("third", 5), 4, 10);
    {
        TestRec rec(4);
        EXPECT_TRUE(rec.valid());
        EXPECT_EQ(rec.miEventCount, 2);
        // Written without touching the counter on purpose: the next start still finds 3, because
        // it counts what is in the file.
        ASSERT_TRUE(rec.eventList()->write(third));
    }
    EXPECT_EQ(fileBytes(eventPath(4)), framed(first) + framed(second) + framed(third));
    TestRec again(4);
    EXPECT_EQ(again.miEventCount, 3);
}

TEST_F(ServiceRecTest, ATruncatingLoadEmptiesTheFile)
{
    TestRec rec(5);
    ASSERT_TRUE(rec.eventList()->write(QByteArray("one")));
    ASSERT_TRUE(rec.eventList()->write(QByteArray("two")));
    // Set by hand so that the zero expected after reopenEventFile() is seen to be a reset and not
    // a value left from the start.
    rec.miEventCount = 2;
    ASSERT_TRUE(rec.reopenEventFile());
    EXPECT_EQ(rec.miEventCount, 0);
    EXPECT_EQ(QFile(eventPath(5)).size(), 0);
    TestRec later(6);
    EXPECT_EQ(later.miEventCount, 0);
}

TEST_F(ServiceRecTest, ABatchRecordsLeadingOneIsAOneByteBlockOfSequenceZero)
{
    AlignedPackBuffer pack;
    pack.append(1u);
    pack.append(QStringLiteral("b"));
    QByteArray const item = bytesOf(pack.extent());
    // 1, then the text's byte count and its UTF-16 unit at offset 8: read as
    // a block, the 1 is a length and the byte at offset 8 its content.
    ASSERT_EQ(item, le32(1) + le32(2) + QByteArray("b\0", 2));

    TestRec rec(8);
    // Set by addEvent(): true when the queue held nothing before this item.
    bool wasEmpty = false;
    ASSERT_TRUE(rec.addEvent(wasEmpty, Quarn::Extent(item.constData(), item.size())));
    EXPECT_TRUE(wasEmpty);
    // Called before the first receiveEvent() on a record throughout these tests. Items may be
    // added before it, as here, or after it.
    ASSERT_TRUE(rec.receiver());
    Quarn::Extent taken;
    ASSERT_TRUE(rec.receiveEvent(taken));
    EXPECT_EQ(bytesOf(taken), item);
    EXPECT_EQ(rec.sequence(), 0u);
}

TEST_F(ServiceRecTest, QueueItemsCarryTheirEventSequenceAndComeBackWhenGivenBack)
{
    TestRec rec(9);
    ASSERT_TRUE(rec.receiver());
    Quarn::Extent taken;
    // An empty queue gives false at once, and the sequence stays zero.
    EXPECT_FALSE(rec.receiveEvent(taken));
    EXPECT_EQ(rec.sequence(), 0u);

    // Packed as a block, the header starts at offset 8 of the item, behind its length and a zero
    // word. Its sequence field, at offset 8 of the header, is therefore at offset 16 of the item.
    AlignedPackBuffer pack;
    pack.append(eventHeader(4242));
    pack.append(QStringLiteral("batch"));
    QByteArray const withEvent = bytesOf(pack.extent());
    QByteArray const tooShort("ab", 2);
    // A block of one byte is long enough to be received but has no room for a header, hence
    // sequence 0.
    QByteArray const last = le32(1) + le32(0) + QByteArray("z", 1);
    bool wasEmpty = false;
    ASSERT_TRUE(rec.addEvent(wasEmpty, Quarn::Extent(withEvent.constData(), withEvent.size())));
    EXPECT_TRUE(wasEmpty);
    ASSERT_TRUE(rec.addEvent(wasEmpty, Quarn::Extent(tooShort.constData(), tooShort.size())));
    EXPECT_FALSE(wasEmpty);
    ASSERT_TRUE(rec.addEvent(wasEmpty, Quarn::Extent(last.constData(), last.size())));

    ASSERT_TRUE(rec.receiveEvent(taken));
    EXPECT_EQ(rec.sequence(), 4242u);
    // Gives the item back without consuming it and clears the sequence; the next receiveEvent()
    // must deliver the same bytes and set 4242 again. release() is what finally removes it.
    ASSERT_TRUE(rec.relinquish());
    EXPECT_EQ(rec.sequence(), 0u);
    ASSERT_TRUE(rec.receiveEvent(taken));
    EXPECT_EQ(bytesOf(taken), withEvent);
    EXPECT_EQ(rec.sequence(), 4242u);
    ASSERT_TRUE(rec.release());

    // Fewer bytes than a length word: no sequence, the item stays taken.
    EXPECT_FALSE(rec.receiveEvent(taken));
    ASSERT_TRUE(rec.release());
    ASSERT_TRUE(rec.receiveEvent(taken));
    EXPECT_EQ(bytesOf(taken), last);
    EXPECT_EQ(rec.sequence(), 0u);
}

TEST_F(ServiceRecTest, AnItemTakenButNotReleasedIsDeliveredAgainAfterARestart)
{
    QByteArray const a = le32(1) + le32(0) + QByteArray("a", 1);
    QByteArray const b = le32(1) + le32(0) + QByteArray("b", 1);
    {
        TestRec rec(10);
        bool wasEmpty = false;
        ASSERT_TRUE(rec.addEvent(wasEmpty, Quarn::Extent(a.constData(), a.size())));
        ASSERT_TRUE(rec.addEvent(wasEmpty, Quarn::Extent(b.constData(), b.size())));
        ASSERT_TRUE(rec.receiver());
        Quarn::Extent taken;
        ASSERT_TRUE(rec.receiveEvent(taken));
        // The scope ends with the item taken and not released, so the restart must count it again:
        // two available, with "a" still ahead of "b". A consumer may thus see an item twice and
        // has to cope with that.
        EXPECT_EQ(bytesOf(taken), a);
    }
    TestRec rec(10);
    EXPECT_EQ(rec.availableCount(), 2u);
    ASSERT_TRUE(rec.receiver());
    Quarn::Extent taken;
    ASSERT_TRUE(rec.receiveEvent(taken));
    EXPECT_EQ(bytesOf(taken), a);
    ASSERT_TRUE(rec.release());
    ASSERT_TRUE(rec.receiveEvent(taken));
    EXPECT_EQ(bytesOf(taken), b);
}

TEST_F(ServiceRecTest, ChurnRenamesTheEventFileIntoANamedBatchAndStartsAnEmptyOne)
{
    struct Case {
        QString prefix;
        QString head;
    };
    Case const cases[] = {{QStringLiteral("cloudtmp"), QStringLiteral("cloudtmp_7_0.")},
                          {QString(), QStringLiteral("eventfiletmp_7_0.")}};
    // One record serves both rounds, so the second round also proves that the file opened after
    // the first rename can be written.
    TestRec rec(7);
    for (Case const& c : cases) {
        ASSERT_TRUE(rec.eventList()->write(QByteArray("event")));
        rec.miEventCount = 1;
        // The name's stamp drops the milliseconds, so it may lie up to 999 ms before the call. At
        // 12:00:05.999 the stamp reads 12:00:05, which this shifted bound still admits.
        QDateTime const before = QDateTime::currentDateTime().addMSecs(-999);
        QString name;
        ASSERT_TRUE(rec.churnEventFile(name, gDir, 0, c.prefix));
        QDateTime const after = QDateTime::currentDateTime();
        EXPECT_TRUE(name.startsWith(c.head)) << name.toStdString();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-z]+_7_0\\.\\d{8}_\\d{6}$")).match(name).hasMatch())
            << name.toStdString();
        QDateTime const stamp = stampOf(name);
        EXPECT_TRUE(stamp.isValid());
        EXPECT_LE(before, stamp);
        EXPECT_LE(stamp, after);
        EXPECT_EQ(fileBytes(gDir + QLatin1Char('/') + name), framed(QByteArray("event")));
        EXPECT_EQ(rec.miEventCount, 0);
        EXPECT_TRUE(rec.valid());
        EXPECT_EQ(QFile(eventPath(7)).size(), 0);
    }
    // Half past midnight and fifteen seconds on 16 December 2026.
    EXPECT_EQ(QDateTime(QDate(2026, 12, 16), QTime(0, 30, 15)).toString(QStringLiteral("ddMMyyyy_hhmmss")),
              QStringLiteral("16122026_003015"));
}

TEST_F(ServiceRecTest, ASecondBatchWithinTheSameSecondWaitsForTheNextSecondsName)
{
    TestRec rec(11);
    QString first;
    // Nothing has been written, yet both calls succeed: an empty event file is turned into a batch
    // as well.
    ASSERT_TRUE(rec.churnEventFile(first, gDir, 2, QStringLiteral("snaptmp")));
    QString second;
    ASSERT_TRUE(rec.churnEventFile(second, gDir, 2, QStringLiteral("snaptmp")));
    EXPECT_NE(first, second);
    EXPECT_TRUE(QFile::exists(gDir + QLatin1Char('/') + first));
    EXPECT_TRUE(QFile::exists(gDir + QLatin1Char('/') + second));
    EXPECT_GE(stampOf(first).secsTo(stampOf(second)), 1);
    // Before the dot stand the prefix, the record's key 11 and the number 2 passed in.
    EXPECT_EQ(first.section(QLatin1Char('.'), 0, 0), QStringLiteral("snaptmp_11_2"));

    // A name taken already (by an earlier batch this second) is passed over.
    QString const taken = rec.tmpFileName(gDir, 3, QStringLiteral("snaptmp"));
    // An empty file is enough for the name to count as taken; the content plays no part.
    QFile blocker(gDir + QLatin1Char('/') + taken);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString const next = rec.tmpFileName(gDir, 3, QStringLiteral("snaptmp"));
    EXPECT_NE(next, taken);
    EXPECT_GE(stampOf(taken).secsTo(stampOf(next)), 1);
}

TEST_F(ServiceRecTest, AfterAFailedRenameTheEventFileIsReopenedWithItsRecordsAndAppendsGoOn)
{
    TestRec rec(12);
    ASSERT_TRUE(rec.eventList()->write(QByteArray("one")));
    ASSERT_TRUE(rec.eventList()->write(QByteArray("two")));
    rec.miEventCount = 2;
    QString name = QStringLiteral("untouched");
    // The target directory does not exist, so the rename must fail. The output name has to stay as
    // it was, so callers should go by the return value.
    ASSERT_FALSE(rec.churnEventFile(name, gDir + QStringLiteral("/missing"), 0, QStringLiteral("cloudtmp")));
    EXPECT_EQ(name, QStringLiteral("untouched"));
    EXPECT_TRUE(rec.valid());
    EXPECT_EQ(rec.miEventCount, 2);
    ASSERT_TRUE(rec.eventList());
    // Proves that the reopened file is positioned at its end: the later batch must hold all three
    // records in order, with none overwritten.
    ASSERT_TRUE(rec.eventList()->write(QByteArray("three")));
    QString batch;
    ASSERT_TRUE(rec.churnEventFile(batch, gDir, 0, QStringLiteral("cloudtmp")));
    EXPECT_EQ(fileBytes(gDir + QLatin1Char('/') + batch),
              framed(QByteArray("one")) + framed(QByteArray("two")) + framed(QByteArray("three")));
}

TEST_F(ServiceRecTest, TheHashMakesRecordsOnceAndListsOnlyTheKeysWithItems)
{
    ServiceRecHash<unsigned int, TestRec> hash;
    // The second argument says whether a missing record may be created. Without it an unknown key
    // gives a null pointer, so the result needs checking.
    EXPECT_FALSE(hash.record(1, false));
    boost::shared_ptr<TestRec> const one = hash.record(1, true);
    ASSERT_TRUE(one);
    EXPECT_EQ(hash.record(1, true), one);
    boost::shared_ptr<TestRec> const two = hash.record(2, true);
    // Both records exist but their queues are empty, so they appear in records() and not among the
    // pending ones.
    EXPECT_TRUE(hash.pendingRecords().isEmpty());
    EXPECT_EQ(hash.records().size(), 2);
    QByteArray const item = le32(1) + le32(0) + QByteArray("q", 1);
    bool wasEmpty = false;
    ASSERT_TRUE(two->addEvent(wasEmpty, Quarn::Extent(item.constData(), item.size())));
    QList<boost::shared_ptr<TestRec>> const pending = hash.pendingRecords();
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(pending.first(), two);
    // add() puts its record into the hash, so a plain lookup without creation must return that
    // very object.
    boost::shared_ptr<TestRec> const rebuilt = hash.add(3);
    EXPECT_EQ(hash.record(3, false), rebuilt);
}

namespace {

// Parent and child run the same binary and so agree on these constants; just the directory has to
// be handed over, through this environment variable.
char const CRASH_DIR[] = "QUARN_SERVICEREC_CRASH_DIR";
unsigned const CRASH_KEY = 12;
int const CRASH_RECORDS = 5;
int const CRASH_ITEMS = 4;

// Sequence and family both depend on i, so a lost, doubled or misplaced record changes the bytes
// compared at the end.
QByteArray crashRecord(int i)
{
    return cloudRecord(eventHeader(200 + static_cast<unsigned>(i)), MdEvent::eVersion, static_cast<quint64>(i));
}

// The leading words make the item a readable block of four bytes, which receiveEvent() needs. The
// number behind it tells the items apart: item 2 ends in 02 00 00 00.
QByteArray crashItem(int i)
{
    return le32(4) + le32(0) + QByteArray("item") + le32(static_cast<quint32>(i));
}

} // namespace

// The body of the child that the restart test kills: with the key's files
// in the directory named by QUARN_SERVICEREC_CRASH_DIR it writes the event
// records and queue items, takes the first item and is killed with it taken.
TEST(ServiceRecCrashChild, WritesTakesAndIsKilled)
{
    QByteArray const directory = qgetenv(CRASH_DIR);
    // In an ordinary run the variable is not set and the test skips itself; otherwise it would
    // kill the whole test process.
    if (directory.isEmpty())
        GTEST_SKIP() << "run by the restart test only";
    gDir = QString::fromLocal8Bit(directory);
    TestRec rec(CRASH_KEY);
    ASSERT_TRUE(rec.valid());
    for (int i = 0; i < CRASH_RECORDS; ++i) {
        ASSERT_TRUE(rec.eventList()->write(crashRecord(i)));
        ++rec.miEventCount;
    }
    bool wasEmpty = false;
    for (int i = 0; i < CRASH_ITEMS; ++i) {
        QByteArray const item = crashItem(i);
        ASSERT_TRUE(rec.addEvent(wasEmpty, Quarn::Extent(item.constData(), item.size())));
    }
    ASSERT_TRUE(rec.receiver());
    Quarn::Extent taken;
    ASSERT_TRUE(rec.receiveEvent(taken));
    // A failed assertion returns from the test, so the child ends normally instead of by signal.
    // The parent notices that through its check of the exit status.
    ASSERT_EQ(bytesOf(taken), crashItem(0));
    // SIGKILL cannot be caught, so no destructor runs and nothing held in the process is flushed.
    // What the parent finds is just what had already been handed to the system.
    std::raise(SIGKILL);
}

TEST_F(ServiceRecTest, AfterAKillTheItemInProgressComesFirstAndTheEventFileKeepsEveryRecord)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(CRASH_DIR), gDir);
    child.setProcessEnvironment(environment);
    // The child's standard error goes straight to the parent's, while its standard output is kept
    // back and printed if the child did not end as expected.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // On Linux this link leads to the running executable, so the child is this same test program,
    // limited by the filter to the one test.
    child.start(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(),
                {QStringLiteral("--gtest_filter=ServiceRecCrashChild.WritesTakesAndIsKilled")});
    ASSERT_TRUE(child.waitForFinished(60000));
    // Qt reports a process ended by a signal as CrashExit, which is the wanted outcome here.
    ASSERT_EQ(child.exitStatus(), QProcess::CrashExit) << child.readAllStandardOutput().toStdString();

    {
        TestRec rec(CRASH_KEY);
        ASSERT_TRUE(rec.valid());
        EXPECT_EQ(rec.miEventCount, CRASH_RECORDS);
        ASSERT_TRUE(rec.eventList()->write(crashRecord(CRASH_RECORDS)));

        // The item in progress first, then every other item once.
        EXPECT_EQ(rec.availableCount(), static_cast<std::uint64_t>(CRASH_ITEMS));
        ASSERT_TRUE(rec.receiver());
        for (int i = 0; i < CRASH_ITEMS; ++i) {
            Quarn::Extent taken;
            ASSERT_TRUE(rec.receiveEvent(taken)) << i;
            EXPECT_EQ(bytesOf(taken), crashItem(i));
            // Needed in each round, so that the next receiveEvent() moves on to the following item
            // and the queue ends up empty.
            ASSERT_TRUE(rec.release());
        }
        EXPECT_FALSE(rec.hasItems());
    }
    // The next record went in behind the ones written before the kill.
    QByteArray expected;
    // The bound is inclusive: five records from the child and one from the parent. Each is 120
    // bytes and 128 with its frame, so the file must be 768 bytes long.
    for (int i = 0; i <= CRASH_RECORDS; ++i)
        expected += framed(crashRecord(i));
    EXPECT_EQ(fileBytes(eventPath(CRASH_KEY)), expected);
}
