// A store fed through its sink on a small file system that fills up (a
// tmpfs of a few megabytes, mounted for the test; skipped where the test may
// not mount one): the sink stops acknowledging once the store cannot write
// out what it took (a data block it could not write included), asks for a
// resynchronisation, and once space is back the store reopens as one not
// stopped cleanly, with every acknowledged file whole and no count the check
// finds wrong.

#include "repositorysinktest.h"
#include "smallfilesystem.h"

#include "replication/repository/durablehandles.h"
#include "replication/repository/repositorywindows.h"
#include "replication/repository/streamscheck.h"

#include "replication/common/statefile.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <vector>

namespace {

using Probe = SinkProbe<RepositoryWindows>;
using R = CaptureRecord;

constexpr std::uint64_t STORE = 0x54;
constexpr std::uint32_t CREATE = 2;
constexpr std::uint32_t OPEN = 1;
// The file system: room for a few dozen of the files at first, far more once
// it has grown.
char const SMALL[] = "size=6m,mode=0700";
char const LARGE[] = "size=256m,mode=0700";
constexpr int FILES = 400;

QByteArray content(int index)
{
    QByteArray bytes(60 * 1024 + index * 13, '\0');
    char* const data = bytes.data();
    for (qsizetype i = 0; i < bytes.size(); ++i)
        data[i] = char((i * 17 + index * 5) % 253);
    return bytes;
}

class SinkFullDiskTest : public RepositorySinkTest {
protected:
    static void SetUpTestSuite()
    {
        gsTemporary = qgetenv("TMPDIR");
        gsMount = SmallFileSystem::mount(SMALL);
        if (!gsMount.isEmpty())
            qputenv("TMPDIR", gsMount);
    }

    static void TearDownTestSuite()
    {
        if (gsTemporary.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", gsTemporary);
        SmallFileSystem::unmount(gsMount);
    }

    void SetUp() override
    {
        if (gsMount.isEmpty())
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        RepositorySinkTest::SetUp();
    }

    // The modification time the live tree gives the file; 0 when it has
    // none.
    static std::uint32_t modified(Store& store, QString const& file)
    {
        std::uint32_t values[5] = {};
        std::uint64_t const id = store.pathFileId(path(file), 0);
        std::shared_ptr<FileNode> const node = id != 0 ? store.readerNode(id, 0) : nullptr;
        if (node)
            node->times(values);
        return values[4];
    }

    static bool grow() { return SmallFileSystem::remount(gsMount, LARGE); }

    // The store opened again after its stop, as the repository opens it,
    // with a sink that is sent what was not acknowledged; `check` looks at
    // the store then, and the stream store's check follows the next stop.
    void sendAgain(std::vector<LogEntryPtr> const& unacknowledged, std::function<void(Store&)> const& check)
    {
        ASSERT_FALSE(unacknowledged.empty());
        openStreams();
        EXPECT_GE(Store::reclaimLeakedBlocks(), 0);
        {
            Store::Pointer const again = Store::open(STORE, Store::NotForDeletion);
            ASSERT_TRUE(again);
            // The stopped sink's name, so that its state file, with the last
            // acknowledgement, is the new one's.
            --miSinks;
            std::unique_ptr<Probe> sink =
                makeSink<RepositoryWindows>(again, QStringLiteral("/data"), true, RepositoryWindows::eLinuxSource);
            sink->reopenStore();
            for (LogEntryPtr const& entry : unacknowledged)
                EXPECT_TRUE(sink->take(entry)) << "sequence " << entry->sequence();
            EXPECT_TRUE(sink->settle());
            EXPECT_EQ(sink->ackSequence(), unacknowledged.back()->sequence());
            check(*again);
            sink->saveHandles();
        }
        closeAll();
        StreamsCheck::ReportS report;
        ASSERT_TRUE(StreamsCheck(msStreams, msData, {Store::directory(STORE)}).run(report));
        EXPECT_TRUE(report.ok()) << report.mtProblems.join(QLatin1Char('\n')).toStdString();
    }

    static inline QByteArray gsTemporary;
    static inline QByteArray gsMount;
    NumberedRecords mNumber{0x40};
};

} // namespace

TEST_F(SinkFullDiskTest, AFullDiskStopsTheAcknowledgementsAndLosesNothingAcknowledged)
{
    ASSERT_TRUE(moDirectory.path().startsWith(QString::fromLocal8Bit(gsMount))) << "the store is on the small file system";
    std::map<int, std::uint64_t> closedBy;
    std::uint64_t acknowledged = 0;
    int whole = 0;
    int refused = 0;
    int stalled = 0;
    {
        Store::Pointer store = makeStore(true, STORE);
        ASSERT_TRUE(store);
        std::unique_ptr<Probe> sink =
            makeSink<RepositoryWindows>(store, QStringLiteral("/data"), true, RepositoryWindows::eLinuxSource);
        ASSERT_TRUE(sink->take(mNumber(R::createWin(1, "/data/t", false, CREATE, true))));
        ASSERT_TRUE(sink->take(mNumber(R::close(1))));
        ASSERT_TRUE(sink->settle());
        for (int i = 0; i < FILES; ++i) {
            std::uint32_t const handle = 10 + std::uint32_t(i);
            QByteArray const path = "/data/t/f" + QByteArray::number(i);
            bool taken = sink->take(mNumber(R::createWin(handle, path, false, CREATE)));
            taken = sink->take(mNumber(R::write(handle, 0, content(i)))) && taken;
            taken = sink->take(mNumber(R::close(handle))) && taken;
            closedBy[i] = mNumber.last();
            sink->settle();
            refused += taken ? 0 : 1;
            if (sink->ackSequence() >= mNumber.last()) {
                acknowledged = sink->ackSequence();
                ++whole;
            } else if (++stalled > 10) {
                break;
            }
        }
        std::printf("%d files acknowledged before the file system filled, %d entries refused\n", whole, refused);
        EXPECT_GT(whole, 0);
        EXPECT_LT(whole, FILES) << "the file system never filled";
        EXPECT_EQ(sink->ackSequence(), acknowledged) << "nothing is acknowledged once the store cannot write";
        EXPECT_NE(sink->stateFile().flags() & StateFile::RESYNC_REQUIRED, 0u);
        EXPECT_TRUE(store->stoppedUncleanly());
    }
    closeAll();

    // Space comes back: the store opens as one not stopped cleanly, with
    // every acknowledged file whole.
    ASSERT_TRUE(grow()) << std::strerror(errno);
    openStreams();
    EXPECT_GE(Store::reclaimLeakedBlocks(), 0);
    {
        Store::Pointer const again = Store::open(STORE, Store::NotForDeletion);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->stoppedUncleanly());
        for (auto const& [index, sequence] : closedBy) {
            QString const relative = QStringLiteral("t/f%1").arg(index);
            QByteArray const held = contents(*again, relative);
            // What was not acknowledged comes again with the resynchronisation.
            if (sequence <= acknowledged)
                EXPECT_EQ(held, content(index)) << "acknowledged file " << index << " holds " << held.size() << " bytes";
        }
    }
    closeAll();
    StreamsCheck::ReportS report;
    ASSERT_TRUE(StreamsCheck(msStreams, msData, {Store::directory(STORE)}).run(report));
    EXPECT_TRUE(report.ok()) << report.mtProblems.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(report.mtDataExcess.empty() && report.mtIndirectExcess.empty())
        << report.mtLeaks.mid(0, 10).join(QLatin1Char('\n')).toStdString();
}

// Only files too small to need a data block are created once the file system
// is full, so that what cannot grow is the file of the store's nodes: the
// creates that fail for it are not acknowledged, the store asks for a
// resynchronisation, and every file acknowledged before is there once space
// is back.
TEST_F(SinkFullDiskTest, ANodeFileThatCannotGrowStopsTheAcknowledgements)
{
    ASSERT_TRUE(moDirectory.path().startsWith(QString::fromLocal8Bit(gsMount))) << "the store is on the small file system";
    auto small = [](int index) { return QByteArray("small file ") + QByteArray::number(index); };
    constexpr int CREATES = 20000;
    std::map<int, std::uint64_t> closedBy;
    std::uint64_t acknowledged = 0;
    int whole = 0;
    int stalled = 0;
    QString const filler = QString::fromLocal8Bit(gsMount) + QStringLiteral("/filler");
    {
        Store::Pointer store = makeStore(true, STORE);
        ASSERT_TRUE(store);
        std::unique_ptr<Probe> sink =
            makeSink<RepositoryWindows>(store, QStringLiteral("/data"), true, RepositoryWindows::eLinuxSource);
        ASSERT_TRUE(sink->take(mNumber(R::createWin(1, "/data/t", false, CREATE, true))));
        ASSERT_TRUE(sink->take(mNumber(R::close(1))));
        ASSERT_TRUE(sink->settle());
        ASSERT_EQ(sink->ackSequence(), mNumber.last());
        acknowledged = sink->ackSequence();

        // Nothing is left on the file system.
        ASSERT_TRUE(SmallFileSystem::fill(filler));

        for (int i = 0; i < CREATES; ++i) {
            std::uint32_t const handle = 10 + std::uint32_t(i);
            QByteArray const path = "/data/t/s" + QByteArray::number(i);
            sink->take(mNumber(R::createWin(handle, path, false, CREATE)));
            sink->take(mNumber(R::write(handle, 0, small(i))));
            sink->take(mNumber(R::close(handle)));
            closedBy[i] = mNumber.last();
            sink->settle();
            if (sink->ackSequence() >= mNumber.last()) {
                acknowledged = sink->ackSequence();
                ++whole;
            } else if (++stalled > 10) {
                break;
            }
        }
        std::printf("%d small files acknowledged on the full file system\n", whole);
        EXPECT_LT(whole, CREATES) << "the file system never filled";
        EXPECT_EQ(sink->ackSequence(), acknowledged) << "nothing is acknowledged once the store cannot keep it";
        EXPECT_NE(sink->stateFile().flags() & StateFile::RESYNC_REQUIRED, 0u);
        EXPECT_TRUE(store->stoppedUncleanly());
        EXPECT_TRUE(lastLog().contains(QStringLiteral("could not write its changes to disk")) ||
                    lastLog().contains(QStringLiteral("resynchroni")))
            << lastLog().toStdString();
    }
    closeAll();

    ASSERT_TRUE(QFile::remove(filler));
    ASSERT_TRUE(grow()) << std::strerror(errno);
    openStreams();
    EXPECT_GE(Store::reclaimLeakedBlocks(), 0);
    {
        Store::Pointer const again = Store::open(STORE, Store::NotForDeletion);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->stoppedUncleanly());
        int missing = 0;
        for (auto const& [index, sequence] : closedBy) {
            if (sequence > acknowledged)
                continue;
            QByteArray const held = contents(*again, QStringLiteral("t/s%1").arg(index));
            if (held != small(index) && ++missing <= 5)
                ADD_FAILURE() << "acknowledged file " << index << " holds " << (held.isNull() ? "nothing" : held.constData());
        }
        EXPECT_EQ(missing, 0) << "acknowledged files lost";
    }
    closeAll();
    StreamsCheck::ReportS report;
    ASSERT_TRUE(StreamsCheck(msStreams, msData, {Store::directory(STORE)}).run(report));
    EXPECT_TRUE(report.ok()) << report.mtProblems.join(QLatin1Char('\n')).toStdString();
}

// What the sink is given once the store cannot keep its changes is not
// applied: the entries come again after the restart, and the store's clock,
// kept with its state at the stop, must not run ahead of them, neither with
// the entries after the failure nor with those the failed batch applied
// before it. Sent again once space is back, every file is whole and keeps
// its own record's time.
TEST_F(SinkFullDiskTest, EntriesSentAgainAfterAFullDiskAreAppliedWithTheirOwnTimes)
{
    ASSERT_TRUE(moDirectory.path().startsWith(QString::fromLocal8Bit(gsMount))) << "the store is on the small file system";
    auto small = [](int index) { return QByteArray("small file ") + QByteArray::number(index + 100000); };
    constexpr std::uint32_t FIRST_TIME = 100000;
    // Far later than any file before: what the source captured long after.
    constexpr std::uint32_t LATE_TIME = FIRST_TIME + 50000;
    constexpr int CREATES = 20000;
    constexpr int LATE = 5;
    struct FileS {
        QByteArray mqContent;
        std::uint32_t muiTime;
    };
    // What each file was last sent, by name.
    std::map<QString, FileS> files;
    std::vector<LogEntryPtr> unacknowledged;
    std::uint64_t acknowledged = 0;
    QString const filler = QString::fromLocal8Bit(gsMount) + QStringLiteral("/filler");
    {
        Store::Pointer store = makeStore(true, STORE);
        ASSERT_TRUE(store);
        std::unique_ptr<Probe> sink =
            makeSink<RepositoryWindows>(store, QStringLiteral("/data"), true, RepositoryWindows::eLinuxSource);
        std::uint32_t handle = 10;
        // A file made, or rewritten when it is there, in the batch the sink
        // holds.
        auto feed = [&](QString const& name, QByteArray const& bytes, std::uint32_t time) {
            QByteArray const path = "/data/t/" + name.toUtf8();
            bool const exists = files.count(QStringLiteral("t/") + name) != 0;
            files[QStringLiteral("t/") + name] = {bytes, time};
            ++handle;
            for (LogEntryPtr const& entry : {mNumber(R::createWin(handle, path, exists, exists ? OPEN : CREATE), time),
                                             mNumber(R::write(handle, 0, bytes), time), mNumber(R::close(handle), time)}) {
                sink->take(entry);
                unacknowledged.push_back(entry);
            }
        };
        auto settled = [&] {
            sink->settle();
            if (sink->ackSequence() < mNumber.last())
                return false;
            unacknowledged.clear();
            acknowledged = sink->ackSequence();
            return true;
        };
        ASSERT_TRUE(sink->take(mNumber(R::createWin(1, "/data/t", false, CREATE, true), FIRST_TIME)));
        ASSERT_TRUE(sink->take(mNumber(R::close(1), FIRST_TIME)));
        feed(QStringLiteral("kept"), small(0), FIRST_TIME);
        ASSERT_TRUE(settled());
        ASSERT_TRUE(SmallFileSystem::fill(filler));
        // A batch in two seconds: the file that is there rewritten (no new
        // node), and a new one a second later, until the store stops
        // acknowledging; then a few long after.
        bool stalled = false;
        for (int i = 1; i < CREATES && !stalled; ++i) {
            std::uint32_t const time = FIRST_TIME + 2 * std::uint32_t(i);
            feed(QStringLiteral("kept"), small(i), time);
            feed(QStringLiteral("s%1").arg(i), small(i), time + 1);
            stalled = !settled();
        }
        ASSERT_TRUE(stalled) << "the file system never filled";
        for (int i = 0; i < LATE; ++i) {
            feed(QStringLiteral("late%1").arg(i), small(CREATES + i), LATE_TIME);
            settled();
        }
        EXPECT_EQ(sink->ackSequence(), acknowledged) << "nothing is acknowledged once the store cannot keep it";
        EXPECT_EQ(store->pathFileId(path(QStringLiteral("t/late0")), 0), 0u) << "an entry was applied that is not kept";
        EXPECT_LT(store->timeStamp(), LATE_TIME) << "the store's clock ran ahead with entries it does not keep";
        // Space comes back before the stop, which writes the store's state
        // as the end of the sink's run does.
        ASSERT_TRUE(QFile::remove(filler));
        ASSERT_TRUE(grow()) << std::strerror(errno);
        sink->saveHandles();
    }
    closeAll();

    // The restarted sink is sent what was not acknowledged.
    sendAgain(unacknowledged, [&files](Store& again) {
        int wrong = 0;
        for (auto const& [name, file] : files) {
            QByteArray const held = contents(again, name);
            std::uint32_t const time = modified(again, name);
            if ((held != file.mqContent || time != file.muiTime) && ++wrong <= 5)
                ADD_FAILURE() << name.toStdString() << " holds " << (held.isNull() ? "nothing" : held.constData())
                              << " at time " << time << ", sent at " << file.muiTime;
        }
        EXPECT_EQ(wrong, 0) << "files differ from what was sent";
    });
}

// Files written in pieces while the disk fills, each piece acknowledged
// before the next is sent, so that the last acknowledgement falls inside a
// file whose open it covers: what came after it is sent again once space is
// back and the store has stopped and started, and every file is whole.
TEST_F(SinkFullDiskTest, AFileWrittenAcrossTheFullDiskIsWholeOnceItsWritesComeAgain)
{
    ASSERT_TRUE(moDirectory.path().startsWith(QString::fromLocal8Bit(gsMount))) << "the store is on the small file system";
    constexpr int PIECES = 4;
    constexpr int PIECE = 128 * 1024;
    constexpr int MOST = 200;
    auto piece = [](int file, int part) {
        QByteArray bytes(PIECE, '\0');
        char* const data = bytes.data();
        for (int i = 0; i < PIECE; ++i)
            data[i] = char((i * 31 + file * 7 + part * 101 + (i >> 9)) % 251);
        return bytes;
    };
    std::vector<LogEntryPtr> unacknowledged;
    int files = 0;
    QString const filler = QString::fromLocal8Bit(gsMount) + QStringLiteral("/filler");
    {
        Store::Pointer store = makeStore(true, STORE);
        ASSERT_TRUE(store);
        std::unique_ptr<Probe> sink =
            makeSink<RepositoryWindows>(store, QStringLiteral("/data"), true, RepositoryWindows::eLinuxSource);
        auto send = [&](LogEntryPtr const& entry) {
            sink->take(entry);
            unacknowledged.push_back(entry);
            sink->settle();
            std::uint64_t const acknowledged = sink->ackSequence();
            unacknowledged.erase(std::remove_if(unacknowledged.begin(), unacknowledged.end(),
                                                [acknowledged](LogEntryPtr const& sent) {
                                                    return sent->sequence() <= acknowledged;
                                                }),
                                 unacknowledged.end());
        };
        send(mNumber(R::createWin(1, "/data/t", false, CREATE, true)));
        send(mNumber(R::close(1)));
        ASSERT_TRUE(unacknowledged.empty());
        // Room for a few pieces once the file system is full.
        QString const room = QString::fromLocal8Bit(gsMount) + QStringLiteral("/room");
        {
            QFile file(room);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(QByteArray(3 * PIECE, 'r')), 3 * PIECE);
        }
        ASSERT_TRUE(SmallFileSystem::fill(filler));
        ASSERT_TRUE(QFile::remove(room));
        // Until the store stops acknowledging, and a file after that.
        for (; files < MOST && (unacknowledged.empty() || files % 2 != 0); ++files) {
            std::uint32_t const handle = 10 + std::uint32_t(files);
            send(mNumber(R::createWin(handle, "/data/t/f" + QByteArray::number(files), false, CREATE)));
            for (int part = 0; part < PIECES; ++part)
                send(mNumber(R::write(handle, std::uint64_t(part) * PIECE, piece(files, part))));
            send(mNumber(R::close(handle)));
        }
        ASSERT_FALSE(unacknowledged.empty()) << "the file system never filled";
        std::printf("%d files sent, %zu entries not acknowledged\n", files, unacknowledged.size());
        ASSERT_TRUE(QFile::remove(filler));
        ASSERT_TRUE(grow()) << std::strerror(errno);
        sink->saveHandles();
    }
    closeAll();

    sendAgain(unacknowledged, [&](Store& again) {
        int wrong = 0;
        for (int file = 0; file < files; ++file) {
            QByteArray expected;
            for (int part = 0; part < PIECES; ++part)
                expected += piece(file, part);
            QByteArray const held = contents(again, QStringLiteral("t/f%1").arg(file));
            if (held != expected && ++wrong <= 5)
                ADD_FAILURE() << "f" << file << " holds " << held.size() << " bytes, not its " << expected.size();
        }
        EXPECT_EQ(wrong, 0) << "files differ from what was sent";
    });
}

// The open-handle table of a durable point cannot be written (the directories
// in the way of the new tables refuse it, as a full disk does), so the store
// stops acknowledging while what follows still lands; a file whose open was
// acknowledged is closed after it. The stop that follows is a clean one, yet
// the next start takes the opens of the last durable point, as after a kill:
// the write sent again finds its file open, and the file opened meanwhile
// comes again whole.
TEST_F(SinkFullDiskTest, AFileClosedAfterTheLastDurablePointIsOpenForTheEntriesSentAgain)
{
    QByteArray const first(96 * 1024, 'a');
    QByteArray const second(64 * 1024, 'b');
    std::vector<LogEntryPtr> unacknowledged;
    {
        Store::Pointer store = makeStore(true, STORE);
        ASSERT_TRUE(store);
        std::unique_ptr<Probe> sink =
            makeSink<RepositoryWindows>(store, QStringLiteral("/data"), true, RepositoryWindows::eLinuxSource);
        ASSERT_TRUE(sink->take(mNumber(R::createWin(1, "/data/t", false, CREATE, true))));
        ASSERT_TRUE(sink->take(mNumber(R::close(1))));
        ASSERT_TRUE(sink->take(mNumber(R::createWin(2, "/data/t/kept", false, CREATE))));
        ASSERT_TRUE(sink->take(mNumber(R::write(2, 0, first))));
        ASSERT_TRUE(sink->settle());
        ASSERT_EQ(sink->ackSequence(), mNumber.last());
        // The table's writes refused, as a full disk refuses them.
        DurableHandles::setWriteHook([](QString const&) { return false; });
        for (LogEntryPtr const& entry : {mNumber(R::createWin(3, "/data/t/late", false, CREATE)),
                                         mNumber(R::write(2, std::uint64_t(first.size()), second)),
                                         mNumber(R::close(2)), mNumber(R::write(3, 0, second)), mNumber(R::close(3))}) {
            sink->take(entry);
            unacknowledged.push_back(entry);
        }
        sink->settle();
        EXPECT_LT(sink->ackSequence(), unacknowledged.front()->sequence()) << "no table, no acknowledgement";
        DurableHandles::setWriteHook(nullptr);
        sink->saveHandles();
    }
    closeAll();

    sendAgain(unacknowledged, [&](Store& again) {
        EXPECT_EQ(contents(again, QStringLiteral("t/kept")), first + second);
        EXPECT_EQ(contents(again, QStringLiteral("t/late")), second);
        EXPECT_FALSE(traceText().contains(QStringLiteral("that was never opened"))) << "an entry sent again was dropped";
    });
}
