// A store whose writer is killed mid-loop: whatever the crash leaves, no
// block may be referenced more often than its count says, no stream more
// often than its users once the open after the kill has raised those a copy
// of a record went ahead of, and no node record names a stream the stream
// store does not hold.

#include "storefilestest.h"
#include "storetest.h"

#include "replication/repository/streamscheck.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include <csignal>

namespace {

class StoreCrashTest : public StoreFilesTest {
protected:
    static constexpr std::uint64_t STORE = 0x5A;

    // Runs the child's write loop on store 0x5a, kills it after at least
    // that many rounds and checks what it left.
    void killMidLoop(unsigned seed, unsigned rounds, StreamsCheck::ReportS& report)
    {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(QUARN_STREAMS_CHILD),
                    {QStringLiteral("store"), msStreams, msData, QString::number(seed)});
        ASSERT_TRUE(child.waitForStarted(60000));
        unsigned done = 0;
        while (done < rounds) {
            if (!child.canReadLine() && !child.waitForReadyRead(120000))
                break;
            while (child.canReadLine())
                done = child.readLine().trimmed().toUInt();
        }
        ASSERT_GE(done, rounds) << "the child stopped: " << child.exitCode();
        ASSERT_EQ(::kill(static_cast<pid_t>(child.processId()), SIGKILL), 0);
        ASSERT_TRUE(child.waitForFinished(60000));
        EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
        ASSERT_TRUE(StreamsCheck(msStreams, msData, {Store::directory(STORE)}).run(report))
            << report.mtProblems.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(report.mulStores, 1u);
        EXPECT_GT(report.mulFileNodes, 0u);
    }

    // The problems that a pattern matches, for a failure message.
    static QString matching(StreamsCheck::ReportS const& report, QString const& pattern)
    {
        return report.mtProblems.filter(QRegularExpression(pattern)).join(QLatin1Char('\n'));
    }

    void SetUp() override
    {
        StoreFilesTest::SetUp();
        // The child has the stream store to itself.
        closeAll();
    }
};

TEST_F(StoreCrashTest, AWriterKilledMidLoopLeavesNoCountTooLow)
{
    // Blocks counted too low or freed while named, and streams with fewer
    // users than the records that name them.
    QString const under =
        QStringLiteral("^Under-count|^Dangling|is on the free list|has \\d+ users, \\d+ node records name it");
    for (unsigned round = 0; round < 3; ++round) {
        StreamsCheck::ReportS report;
        killMidLoop(round, 40 + 180 * round, report);
        ASSERT_FALSE(HasFatalFailure());
        QString const found = matching(report, under);
        EXPECT_TRUE(found.isEmpty()) << "round " << round << ":\n" << found.toStdString();
        // The open after the kill raises the users the copies went ahead
        // of; then no stream has fewer users than records, shortfall or
        // problem.
        openStreams();
        EXPECT_TRUE(mpoShared->leftOpen());
        EXPECT_GE(mpoShared->reclaimLeaks({Store::directory(STORE)}), 0) << "round " << round;
        closeAll();
        StreamsCheck::ReportS repaired;
        ASSERT_TRUE(StreamsCheck(msStreams, msData, {Store::directory(STORE)}).run(repaired));
        EXPECT_TRUE(repaired.mtUserShortfall.empty()) << "round " << round;
        EXPECT_TRUE(repaired.ok()) << "round " << round << ":\n"
                                   << repaired.mtProblems.join(QLatin1Char('\n')).toStdString();
        ASSERT_TRUE(QDir(Store::directory(STORE)).removeRecursively());
    }
}

// Node records are written through at once, while the streams they name
// reach the disk only at the stream store's next checkpoint: a record naming
// a new stream waits for that checkpoint, or a kill in between would leave it
// naming a stream that is not there, an id a later stream may take again.
TEST_F(StoreCrashTest, AWriterKilledMidLoopLeavesEveryNamedStream)
{
    for (unsigned round = 0; round < 3; ++round) {
        StreamsCheck::ReportS report;
        killMidLoop(round, 40 + 180 * round, report);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(report.ok()) << "round " << round << ": " << report.mulStreams << " streams, "
                                 << report.mulFileNodes << " node records\n"
                                 << report.mtProblems.join(QLatin1Char('\n')).toStdString();
        ASSERT_TRUE(QDir(Store::directory(STORE)).removeRecursively());
    }
}

// The files as a kill would leave them between two operations: the stream
// store's changes wait for its checkpoint, and so does a file's node record
// whose change needs one (its tree gained blocks, or it names a new stream):
// it is held in memory and written after the next checkpoint, instead of
// forcing a checkpoint of its own. Other records are written at once. The
// check reads the files in place; nothing writes while it runs.
class StoreOrderTest : public StoreTest {
protected:
    void expectConsistent(char const* step)
    {
        StreamsCheck::ReportS report;
        ASSERT_TRUE(StreamsCheck(msStreams, msData, {msStore}).run(report));
        EXPECT_EQ(report.mulFileNodes, 1u + muiCopiedNodes) << step;
        EXPECT_TRUE(report.ok()) << step << ":\n" << report.mtProblems.join(QLatin1Char('\n')).toStdString();
    }

    // The directories a kill leaves behind: the stream store's and the
    // store's.
    QStringList killed() const { return {msStreams, msData, msStore}; }

    // After a kill: the stream store opened again, its leaks given back and
    // the store's node files opened.
    void restart()
    {
        openStreams();
        EXPECT_TRUE(mpoShared->leftOpen());
        EXPECT_GE(mpoShared->reclaimLeaks({msStore}), 0);
        mpoStore = Store::openNodes(STORE_ID, msStore, NodeInfo::eCaseInsensitive, 1, false);
        ASSERT_TRUE(mpoStore);
    }

    // The file's new data stream, written with bytes; null when either failed.
    std::shared_ptr<StreamHandle> newData(FileNode::Pointer const& node, QByteArray const& bytes)
    {
        FileNode::Pointer copy;
        std::shared_ptr<StreamHandle> handle = node->createActiveStream(copy, NodeInfo::DATA, true);
        bool const written = handle && node->write(copy, handle, 1, 0, bytes.constData(),
                                                   static_cast<unsigned>(bytes.size()), false);
        EXPECT_FALSE(copy);
        return written ? handle : nullptr;
    }

    unsigned muiCopiedNodes = 0;
};

TEST_F(StoreOrderTest, BetweenOperationsTheRecordsNameOnlyStreamsTheDiskHolds)
{
    std::uint64_t const id = newFile();
    FileNode::Pointer node = live(id);
    FileNode::Pointer copy;
    std::shared_ptr<StreamHandle> handle = node->createActiveStream(copy, NodeInfo::DATA, true);
    ASSERT_TRUE(handle);
    expectConsistent("a new stream");
    ASSERT_TRUE(node->write(copy, handle, 100, 0, "abc", 3, false));
    ASSERT_TRUE(node->openActiveStream(copy, QStringLiteral("Ea"), true));
    expectConsistent("a second new stream");

    // A second holder: the next change copies the record, whose streams
    // gain its users.
    node->addReference();
    ASSERT_TRUE(node->owner(copy, QStringLiteral("someone")));
    ASSERT_TRUE(copy);
    ++muiCopiedNodes;
    expectConsistent("a copied record");

    // The copy's own stream replaces the one it shares.
    std::shared_ptr<StreamHandle> shared = copy->findStream(NodeInfo::DATA, false);
    ASSERT_TRUE(shared);
    FileNode::Pointer none;
    ASSERT_TRUE(copy->write(none, shared, 200, 0, "xyz", 3, false));
    EXPECT_NE(shared->id(), handle->id());
    expectConsistent("a private copy of a stream");

    ASSERT_TRUE(copy->removeStream(none, QStringLiteral("Ea")));
    EXPECT_FALSE(none);
    expectConsistent("a removed stream");
    EXPECT_EQ(readStream(*node, NodeInfo::DATA), QByteArray("abc"));
    EXPECT_EQ(readStream(*copy, NodeInfo::DATA), QByteArray("xyz"));
}

// A new stream and a node info that lies in blocks: neither the stream nor
// the blocks are on disk before the next checkpoint, nor is the record that
// names them. Killed before it, the store finds the file as it was, with
// nothing dangling and nothing leaked once the leaks are given back.
TEST_F(StoreOrderTest, AKillBeforeTheCheckpointLeavesTheHeldRecordAsItWasOnDisk)
{
    std::uint64_t const id = newFile();
    FileNode::Pointer node = live(id);
    FileNode::Pointer copy;
    ASSERT_TRUE(mpoShared->flush());
    // No checkpoint but those asked for.
    mpoShared->freeze(true);
    std::uint64_t const before = mpoShared->checkpoints();
    std::shared_ptr<StreamHandle> handle = node->createActiveStream(copy, NodeInfo::DATA, true);
    ASSERT_TRUE(handle);
    QByteArray const bytes(5 * 4096, 'd');
    ASSERT_TRUE(node->write(copy, handle, 7, 0, bytes.constData(), static_cast<unsigned>(bytes.size()), false));
    QString const owner(3 * 4096, QLatin1Char('n'));
    ASSERT_TRUE(node->owner(copy, owner));
    ASSERT_FALSE(copy);
    EXPECT_EQ(mpoShared->checkpoints(), before) << "a change forced a checkpoint";
    EXPECT_EQ(mpoStore->heldRecords(), 1u);
    // Readers see the new record meanwhile, also through a new look-up.
    EXPECT_EQ(readStream(*live(id), NodeInfo::DATA), bytes);
    EXPECT_EQ(live(id)->nodeInfo().owner(), owner);
    ASSERT_NO_FATAL_FAILURE(copyAsKilled(killed()));
    mpoShared->freeze(false);
    handle.reset();
    node.reset();
    closeAll();
    ASSERT_NO_FATAL_FAILURE(keptFromKill(killed()));

    StreamsCheck::ReportS const left = checkStores();
    EXPECT_TRUE(left.ok()) << describe(left).toStdString();
    ASSERT_NO_FATAL_FAILURE(restart());
    {
        FileNode::Pointer const restarted = live(id);
        ASSERT_TRUE(restarted);
        EXPECT_EQ(restarted->nodeInfo().streamCount(), 0);
        EXPECT_TRUE(restarted->nodeInfo().owner().isEmpty());
    }
    closeAll();
    StreamsCheck::ReportS const report = checkStores();
    EXPECT_TRUE(report.ok()) << describe(report).toStdString();
    EXPECT_TRUE(report.mtLeaks.isEmpty()) << describe(report).toStdString();
}

// The blocks of the old node info stay counted while the record on disk
// names them, however many checkpoints pass; once the record is written
// they go, and nothing leaks.
TEST_F(StoreOrderTest, AHeldRecordsReleasesWaitForItsWrite)
{
    std::uint64_t const id = newFile();
    FileNode::Pointer node = live(id);
    FileNode::Pointer copy;
    QString const old(3 * 4096, QLatin1Char('o'));
    ASSERT_TRUE(node->owner(copy, old));
    ASSERT_TRUE(mpoShared->flush());
    ASSERT_TRUE(mpoStore->flush());
    EXPECT_EQ(mpoStore->heldRecords(), 0u);
    ASSERT_TRUE(node->owner(copy, QString(3 * 4096, QLatin1Char('n'))));
    ASSERT_FALSE(copy);
    EXPECT_EQ(mpoStore->heldRecords(), 1u);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(mpoShared->checkpoint());
    ASSERT_NO_FATAL_FAILURE(copyAsKilled(killed()));
    EXPECT_EQ(mpoStore->heldRecords(), 1u) << "only a change, a write or a flush writes the record";
    ASSERT_TRUE(mpoStore->flush());
    EXPECT_EQ(mpoStore->heldRecords(), 0u);
    // The releases, then their counts.
    ASSERT_TRUE(mpoShared->checkpoint());
    ASSERT_TRUE(mpoShared->checkpoint());
    node.reset();
    closeAll();
    StreamsCheck::ReportS const closed = checkStores();
    EXPECT_TRUE(closed.ok()) << describe(closed).toStdString();
    EXPECT_TRUE(closed.mtLeaks.isEmpty()) << describe(closed).toStdString();

    ASSERT_NO_FATAL_FAILURE(keptFromKill(killed()));
    StreamsCheck::ReportS const left = checkStores();
    EXPECT_TRUE(left.ok()) << describe(left).toStdString();
    ASSERT_NO_FATAL_FAILURE(restart());
    QString const owner = live(id)->nodeInfo().owner();
    EXPECT_TRUE(owner == old) << owner.size() << " characters: " << owner.left(8).toStdString();
    closeAll();
    StreamsCheck::ReportS const report = checkStores();
    EXPECT_TRUE(report.ok()) << describe(report).toStdString();
    EXPECT_TRUE(report.mtLeaks.isEmpty()) << describe(report).toStdString();
}

// A copy is written at once, and with it the held record it was taken from.
// A held change of the copy (its write replaced the stream it shares by a
// private one) is written when the store closes, and only then does the
// shared stream lose the copy's user.
TEST_F(StoreOrderTest, CopiesAreWrittenAtOnceAndHeldRecordsAtClose)
{
    std::uint64_t const id = newFile();
    std::uint64_t copied = 0;
    QByteArray const bytes(3 * 4096, 'a');
    {
        FileNode::Pointer node = live(id);
        FileNode::Pointer copy;
        ASSERT_TRUE(newData(node, bytes));
        EXPECT_EQ(mpoStore->heldRecords(), 1u);
        mpoStore->setCurrentInstance(2);
        ASSERT_TRUE(node->takeCopy(copy));
        ASSERT_TRUE(copy);
        EXPECT_EQ(mpoStore->heldRecords(), 0u);
        copied = copy->nodeNumber();
        ASSERT_NO_FATAL_FAILURE(copyAsKilled(killed()));

        FileNode::Pointer again;
        std::shared_ptr<StreamHandle> shared = copy->findStream(NodeInfo::DATA, false);
        ASSERT_TRUE(shared);
        // No checkpoint but those asked for: a second of work since the
        // copy's own would have the write's end run one, which puts the new
        // private stream on disk before the record, so that the record is
        // rightly written at once.
        mpoShared->freeze(true);
        bool const written = copy->write(again, shared, 2, 0, "b", 1, false);
        std::size_t const held = mpoStore->heldRecords();
        mpoShared->freeze(false);
        ASSERT_TRUE(written);
        ASSERT_FALSE(again);
        EXPECT_EQ(held, 1u);
        EXPECT_NE(copy->nodeInfo().streamIds(), node->nodeInfo().streamIds());
    }
    closeAll();
    StreamsCheck::ReportS const closed = checkStores();
    EXPECT_TRUE(closed.ok()) << describe(closed).toStdString();
    EXPECT_TRUE(closed.mtLeaks.isEmpty()) << describe(closed).toStdString();
    reopenStore(2);
    {
        FileNode::Pointer const copy = mpoStore->passiveHandle(copied, Store::MustExist);
        ASSERT_TRUE(copy);
        EXPECT_EQ(readStream(*copy, NodeInfo::DATA), QByteArray(bytes).replace(0, 1, "b"));
        EXPECT_EQ(readStream(*live(id), NodeInfo::DATA), bytes);
    }
    closeAll();

    ASSERT_NO_FATAL_FAILURE(keptFromKill(killed()));
    StreamsCheck::ReportS const left = checkStores();
    EXPECT_TRUE(left.ok()) << describe(left).toStdString();
    EXPECT_EQ(left.mulFileNodes, 2u) << describe(left).toStdString();
    ASSERT_NO_FATAL_FAILURE(restart());
    {
        FileNode::Pointer const copy = mpoStore->passiveHandle(copied, Store::MustExist);
        ASSERT_TRUE(copy);
        EXPECT_EQ(readStream(*copy, NodeInfo::DATA), bytes);
        EXPECT_EQ(readStream(*live(id), NodeInfo::DATA), bytes);
    }
    closeAll();
    StreamsCheck::ReportS const report = checkStores();
    EXPECT_TRUE(report.ok()) << describe(report).toStdString();
    EXPECT_TRUE(report.mtLeaks.isEmpty()) << describe(report).toStdString();
}

// A new record goes to the node file in one write, fields and extension
// together, before its file id names it: a kill right after the create, and
// right after a copy, leaves both records on disk byte for byte as a clean
// close writes them.
TEST_F(StoreOrderTest, ANewRecordAndACopyAreOnDiskWholeOnceMade)
{
    std::uint64_t const id = newFile();
    std::uint64_t original = 0;
    std::uint64_t copied = 0;
    {
        FileNode::Pointer node = live(id);
        ASSERT_TRUE(node);
        original = node->nodeNumber();
        mpoStore->setCurrentInstance(2);
        FileNode::Pointer copy;
        ASSERT_TRUE(node->takeCopy(copy));
        ASSERT_TRUE(copy);
        copied = copy->nodeNumber();
        EXPECT_EQ(mpoStore->heldRecords(), 0u);
        ASSERT_NO_FATAL_FAILURE(copyAsKilled(killed()));
    }
    closeAll();
    auto const recordOf = [](QString const& directory, std::uint64_t number) {
        QFile file(QDir(directory).filePath(Store::FILES));
        if (!file.open(QIODevice::ReadOnly) ||
            !file.seek(static_cast<qint64>((number & ((1ull << Store::FILES_ID_BITS) - 1)) * Store::FILES_BLOCK_SIZE)))
            return QByteArray();
        return file.read(Store::FILES_BLOCK_SIZE);
    };
    QString const kill = killedPath(msStore);
    for (std::uint64_t const number : {original, copied}) {
        QByteArray const closed = recordOf(msStore, number);
        ASSERT_EQ(closed.size(), static_cast<qsizetype>(Store::FILES_BLOCK_SIZE)) << number;
        EXPECT_EQ(FileNode::nodeNumber(closed.constData()), number);
        EXPECT_NE(closed.mid(FileNode::EXTENSION), QByteArray(FileNode::EXTENSION_SIZE, '\0'))
            << "the record's extension holds its node info";
        EXPECT_EQ(recordOf(kill, number).toHex().toStdString(), closed.toHex().toStdString()) << number;
    }
}

// A copy of a record whose streams are already on disk goes ahead of the
// users it gives them instead of forcing a checkpoint for every version
// taken, and the file id names it at once. Killed before the checkpoint, a
// stream has fewer users than records; the open after the kill raises them,
// so that when the old record lets the stream go (as a retired version
// does), the copy still reads it.
TEST_F(StoreOrderTest, ACopyGoesAheadOfItsUsersAndTheOpenAfterAKillRaisesThem)
{
    std::uint64_t const id = newFile();
    std::uint64_t source = 0;
    QByteArray const bytes(3 * 4096, 'c');
    {
        FileNode::Pointer node = live(id);
        FileNode::Pointer copy;
        ASSERT_TRUE(newData(node, bytes));
        ASSERT_TRUE(mpoShared->flush());
        ASSERT_TRUE(mpoStore->flush());
        // No checkpoint but those asked for.
        mpoShared->freeze(true);
        std::uint64_t const before = mpoShared->checkpoints();
        mpoStore->setCurrentInstance(2);
        bool const taken = node->takeCopy(copy);
        EXPECT_EQ(mpoShared->checkpoints(), before) << "the copy forced a checkpoint";
        EXPECT_EQ(mpoStore->heldRecords(), 0u) << "the copy waits in memory";
        ASSERT_TRUE(taken);
        ASSERT_NO_FATAL_FAILURE(adopt(id, copy));
        ASSERT_NO_FATAL_FAILURE(copyAsKilled(killed()));
        mpoShared->freeze(false);
        source = node->nodeNumber();
    }
    closeAll();
    ASSERT_NO_FATAL_FAILURE(keptFromKill(killed()));

    StreamsCheck::ReportS const left = checkStores();
    EXPECT_TRUE(left.ok()) << describe(left).toStdString();
    ASSERT_EQ(left.mtUserShortfall.size(), 1u) << describe(left).toStdString();
    EXPECT_EQ(left.mtUserShortfall.front().muiExcess, 1u);
    ASSERT_NO_FATAL_FAILURE(restart());
    {
        FileNode::Pointer old = mpoStore->passiveHandle(source, Store::MustExist);
        ASSERT_TRUE(old);
        FileNode::Pointer none;
        ASSERT_TRUE(old->removeStreams(none));
        ASSERT_FALSE(none);
        ASSERT_TRUE(mpoShared->flush());
        ASSERT_TRUE(mpoShared->flush());
        EXPECT_EQ(readStream(*live(id), NodeInfo::DATA), bytes);
    }
    closeAll();
    StreamsCheck::ReportS const report = checkStores();
    EXPECT_TRUE(report.ok()) << describe(report).toStdString();
    EXPECT_TRUE(report.mtUserShortfall.empty()) << describe(report).toStdString();
}

} // namespace

namespace {

// A directory's record names its pages as soon as it takes them, so that no
// kill leaves the entries written into them where no record on disk names
// them: it takes an empty stream the disk already holds, made ahead, instead
// of forcing a checkpoint for every new directory, and its other changes may
// wait for the next checkpoint as a file's do. Killed before it, the store
// has the directories with their pages; the streams still made ahead are
// users no record accounts for, given back at the open; a clean close gives
// them back itself.
TEST_F(StoreOrderTest, ADirectoryTakesPagesMadeAheadAndItsOtherChangesWait)
{
    constexpr std::uint32_t DIRECTORY = 2;
    {
        // The first directory finds none made ahead: its checkpoint writes
        // those made for the next ones.
        FileNode::Pointer first = live(newFile(DIRECTORY));
        FileNode::Pointer copy;
        ASSERT_TRUE(first->createActiveStream(copy, NodeInfo::DATA, false));
        ASSERT_FALSE(copy);
    }
    ASSERT_TRUE(mpoShared->flush());
    ASSERT_TRUE(mpoStore->flush());
    std::uint64_t const id = newFile(DIRECTORY);
    std::uint64_t pages = 0;
    {
        FileNode::Pointer node = live(id);
        FileNode::Pointer copy;
        // No checkpoint but those asked for.
        mpoShared->freeze(true);
        std::uint64_t const before = mpoShared->checkpoints();
        std::shared_ptr<StreamHandle> const data = node->createActiveStream(copy, NodeInfo::DATA, false);
        std::size_t const heldAfterPages = mpoStore->heldRecords();
        std::shared_ptr<StreamHandle> const security = node->createActiveStream(copy, QStringLiteral("security"), false);
        std::uint64_t const after = mpoShared->checkpoints();
        std::size_t const held = mpoStore->heldRecords();
        ASSERT_NO_FATAL_FAILURE(copyAsKilled(killed()));
        mpoShared->freeze(false);
        ASSERT_TRUE(data);
        ASSERT_TRUE(security);
        pages = data->id();
        EXPECT_EQ(after, before) << "a directory's streams forced a checkpoint";
        EXPECT_EQ(heldAfterPages, 0u) << "the record naming the pages waits";
        EXPECT_EQ(held, 1u) << "the record naming the second stream was written at once";
    }
    closeAll();
    StreamsCheck::ReportS const closed = checkStores();
    EXPECT_TRUE(closed.ok()) << describe(closed).toStdString();
    EXPECT_TRUE(closed.mtLeaks.isEmpty()) << describe(closed).toStdString();

    ASSERT_NO_FATAL_FAILURE(keptFromKill(killed()));
    StreamsCheck::ReportS const left = checkStores();
    EXPECT_TRUE(left.ok()) << describe(left).toStdString();
    EXPECT_EQ(left.mtUserExcess.size(), Streams::MADE_AHEAD - 1) << describe(left).toStdString();
    ASSERT_NO_FATAL_FAILURE(restart());
    {
        FileNode::Pointer const restarted = live(id);
        ASSERT_TRUE(restarted);
        std::shared_ptr<StreamHandle> const data = restarted->findStream(NodeInfo::DATA, false);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->id(), pages);
        EXPECT_FALSE(restarted->exists(QStringLiteral("security")));
    }
    closeAll();
    StreamsCheck::ReportS const report = checkStores();
    EXPECT_TRUE(report.ok()) << describe(report).toStdString();
    EXPECT_TRUE(report.mtLeaks.isEmpty()) << describe(report).toStdString();
}

} // namespace
