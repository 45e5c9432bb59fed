// The repository program on a small file system of its own that fills up,
// fed as a distributor feeds it: once the store cannot write out what it
// took, nothing more is acknowledged; once space is back the repository ends
// asking to be started again, and the next start takes the store up from
// what it had acknowledged, logs that it resumed and takes the entries sent
// again, all within a minute of the space's return, with every acknowledged
// file whole.

#include "capturerecords.h"
#include "sinkfeed.h"
#include "smallfilesystem.h"

#include "baselibrary/context.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace SinkFeed;
using R = CaptureRecord;

char const CHILD_MODE[] = "QUARN_SINKSPACEBACK_CHILD";
constexpr std::uint32_t CREATE = 2;
constexpr int FIRST_FILES = 10;
constexpr int LATER_FILES = 30;
QString const FULL_LOG = QStringLiteral("The store %1s could not write its changes to disk");
QString const BACK_LOG = QStringLiteral(
    "The store %1s has disk space again: the repository starts again to take it up from what it had acknowledged");
QString const RESUMED_LOG = QStringLiteral("The store %1s resumed after its disk filled up: it goes on from what it "
                                           "had acknowledged, and a resynchronization brings it in step");

class Numbered : public NumberedRecords {
public:
    explicit Numbered(std::uint64_t run) : NumberedRecords(run, RULE_SET) {}
};

QByteArray content(int index)
{
    QByteArray bytes(64 * 1024 + index * 17, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 13 + index * 7) % 251);
    return bytes;
}

QByteArray readAll(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Fills the file system at point with files until a write fails; the files.
QStringList fill(QByteArray const& point)
{
    QStringList fillers;
    QByteArray const chunk(1 << 20, 'f');
    for (int index = 0; index < 4096; ++index) {
        QString const path = QString::fromLocal8Bit(point) + QStringLiteral("/filler%1").arg(index);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            break;
        fillers.append(path);
        bool full = false;
        for (int i = 0; i < 64 && !full; ++i)
            full = file.write(chunk) != chunk.size() || !file.flush();
        if (full)
            break;
    }
    return fillers;
}

class SinkSpaceBackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qgetenv(CHILD_MODE).isEmpty())
            GTEST_SKIP();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to mount a small tmpfs";
        ASSERT_TRUE(moScratch.isValid());
        ASSERT_TRUE(mFeed.startHub());
    }

    void TearDown() override
    {
        mFeed.stop();
        if (!msMount.isEmpty() && ::umount2(msMount.constData(), MNT_DETACH) != 0)
            std::printf("%s stays mounted\n", msMount.constData());
    }

    bool sendAll(QList<LogEntryPtr> const& entries)
    {
        for (LogEntryPtr const& entry : entries) {
            if (!entry || !mFeed.send(*entry, false))
                return false;
        }
        return mFeed.flush();
    }

    // The entries of `count` files of content(first...) into /src.
    static QList<LogEntryPtr> files(Numbered& number, int first, int count)
    {
        QList<LogEntryPtr> entries;
        for (int i = first; i < first + count; ++i) {
            std::uint32_t const handle = 100 + std::uint32_t(i);
            entries.append(number(R::createWin(handle, QStringLiteral("/src/f%1").arg(i).toUtf8(), false, CREATE)));
            entries.append(number(R::write(handle, 0, content(i))));
            entries.append(number(R::close(handle)));
        }
        return entries;
    }

    QTemporaryDir moScratch;
    Feed mFeed;
    QByteArray msMount;
};

} // namespace

TEST_F(SinkSpaceBackTest, DISABLED_ARepositoryWhoseDiskFilledUpCatchesUpOnceSpaceIsBack)
{
    Numbered number(0xA000);
    QList<LogEntryPtr> entries{number(R::createWin(1, "/src", false, CREATE, true)), number(R::close(1))};
    entries += files(number, 0, FIRST_FILES);
    qsizetype const firstCount = entries.size();
    entries += files(number, FIRST_FILES, LATER_FILES);
    ASSERT_TRUE(asNodeManager([&] {
        // The whole repository on a file system of its own.
        QString const repository = mFeed.hub().home() + QStringLiteral("/repository");
        ASSERT_TRUE(QDir().mkpath(repository));
        ASSERT_EQ(::mount("tmpfs", QFile::encodeName(repository).constData(), "tmpfs", 0, "size=48m,mode=0700"), 0);
        msMount = QFile::encodeName(repository);
        ASSERT_TRUE(writeRules());
        mFeed.install();
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        ASSERT_TRUE(waitResyncFailed(mFeed.logKeeper()));
        ASSERT_TRUE(sendAll(entries.mid(0, firstCount)));
        ASSERT_TRUE(mFeed.waitAcknowledged(entries[firstCount - 1]->sequence()));

        // The disk fills up: the later files are not acknowledged.
        QStringList const fillers = fill(msMount);
        ASSERT_FALSE(fillers.isEmpty());
        ASSERT_TRUE(sendAll(entries.mid(firstCount)));
        ASSERT_TRUE(pumpUntil([&] { return mFeed.logKeeper().count(FULL_LOG) > 0; }, WAIT_SECONDS));
        std::uint64_t const acknowledged = mFeed.acknowledged();
        EXPECT_LT(acknowledged, entries.last()->sequence());
        EXPECT_EQ(mFeed.logKeeper().count(BACK_LOG), 0) << "no space yet";

        // Space comes back: within a minute the repository has started again
        // and holds everything sent again.
        QElapsedTimer back;
        back.start();
        for (QString const& filler : fillers)
            ASSERT_TRUE(QFile::remove(filler));
        EXPECT_EQ(mFeed.waitRepositoryExit(60000), Quarn::Context::RESTART_EXIT_CODE);
        // The entry the repository sent before it ended goes through the hub
        // to the log keeper, and may get there after the end is seen.
        EXPECT_TRUE(pumpUntil([&] { return mFeed.logKeeper().count(BACK_LOG) > 0; }, WAIT_SECONDS));
        EXPECT_EQ(mFeed.logKeeper().count(BACK_LOG), 1);
        ASSERT_TRUE(mFeed.startRepository());
        ASSERT_TRUE(mFeed.connect());
        QList<LogEntryPtr> again;
        for (LogEntryPtr const& entry : entries) {
            if (entry->sequence() > mFeed.acknowledged())
                again.append(entry);
        }
        ASSERT_TRUE(sendAll(again));
        ASSERT_TRUE(mFeed.waitAcknowledged(entries.last()->sequence(), 60));
        EXPECT_LT(back.elapsed(), 60000) << "caught up " << back.elapsed() << " ms after the space came back";
        // The record names the store.
        EXPECT_TRUE(pumpUntil([&] { return mFeed.logKeeper().count(RESUMED_LOG) > 0; }, WAIT_SECONDS));
        EXPECT_EQ(mFeed.logKeeper().count(RESUMED_LOG, QStringLiteral("Store R")), 1);
        ASSERT_TRUE(mFeed.stopRepository());
    }));
    QString const exported = moScratch.filePath(QStringLiteral("live"));
    QString output;
    ASSERT_EQ(exportStore(REPLAY_ID, 0, exported, output), 0) << output.toStdString();
    for (int i = 0; i < FIRST_FILES + LATER_FILES; ++i)
        EXPECT_EQ(readAll(exported + QStringLiteral("/src/f%1").arg(i)), content(i)) << "file " << i;
}

TEST(SinkSpaceBack, ARepositoryWhoseDiskFilledUpCatchesUpOnceSpaceIsBack)
{
    EXPECT_TRUE(runTestInChild(CHILD_MODE, "SinkSpaceBackTest", "ARepositoryWhoseDiskFilledUpCatchesUpOnceSpaceIsBack",
                               600000));
}
