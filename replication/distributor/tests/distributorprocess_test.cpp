// The whole distributor process behind the real capture daemon: files written
// into the protected tree are captured, routed by the active rule set to the
// stand-in repository and applied there; its acknowledgements advance the
// state file. A distributor killed in the middle of a copy resumes after the
// state file's acknowledged record, and replication control reaches the
// driver's rules file. For a synchronous policy, records a stalled
// destination never acknowledges time out one by one until the controller
// falls back to asynchronous acknowledgement, and records the driver still
// held when the distributor died come again through its journal. A write
// under the synchronous policy returns once its record is acknowledged: at
// once when the destination applies it, after the time-out when the
// destination stalls.

#include "replication/distributor/filelogstate.h"
#include "replication/distributor/syncackcontroller.h"
#include "replication/distributor/tests/distributortestnode.h"
#include "test/support/msgwait.h"

#include "filterdriver/fuse/tests/capturedaemon.h"

#include "baselibrary/log.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Quarn::Msg;
using Quarn::XmlList;

unsigned const RULE_SET = 7;
int const COPY_FILES = 2000;

// Creates, writes and closes are captured for the journaled policy
// "Documents" (rules 1 to 10); the driver's rules carry the rule set's id.
QByteArray const JOURNALED_RULES = [] {
    QByteArray text = "$" + QByteArray::number(RULE_SET) + "\n";
    int id = 1;
    for (char const* operation : {"create", "write", "close"})
        text += "[" + QByteArray::number(id++) + "]\naction=log_changed_and_data\npath=*/\noperation=" + operation +
                "\nmode=journaled\n";
    return text;
}();


bool waitUntil(std::function<bool()> const& condition, int timeoutMs = DistributorTestNode::WAIT_MS)
{
    return pollUntil(condition, timeoutMs);
}

// The sequences of one policy's lines ("<source> <policy> <sequence>") of a
// stand-in repository file, in file order.
std::vector<quint64> sequences(QString const& path, unsigned policy = 1)
{
    std::vector<quint64> found;
    for (QString const& line : DistributorTestNode::readLines(path)) {
        QStringList const fields = line.split(QLatin1Char(' '));
        if (fields.size() == 3 && fields[1].toUInt() == policy)
            found.push_back(fields[2].toULongLong());
    }
    return found;
}

FileLogState readState(DistributorTestNode& node)
{
    FileLogState state;
    QFile file(node.runtime() + QStringLiteral("/dis-state"));
    if (file.open(QIODevice::ReadOnly))
        state.decode(file.readAll(), QString());
    return state;
}

bool writeSmallFile(std::string const& path, std::string const& text)
{
    std::ofstream file(path, std::ios::binary);
    file << text;
    file.close();
    return !file.fail();
}

// A protected node with the capture daemon over its own home: the node's
// active rule set sends the journaled policy's entries to the stand-in
// repository and gives the driver the journaled rules.
class DistributorProcessTest : public ::testing::Test {
protected:
    void SetUp() override { startNode(QStringLiteral("Documents"), 1, 1, JOURNALED_RULES); }

    // The node with `rules` for the driver and `policy`'s entries (rules from
    // `firstRule`) to the stand-in repository; `maxDelay` (ms) bounds the
    // wait of a synchronous record when not 0.
    void startNode(QString const& policy, unsigned firstRule, unsigned dataOp, QByteArray const& rules,
                   unsigned maxDelay = 0)
    {
        if (!captureDaemonPossible())
            GTEST_SKIP() << "needs root and /dev/fuse";
        ASSERT_TRUE(moNode.prepare());
        ASSERT_TRUE(DistributorTestNode::writeLocalRepositoryRuleSet(RULE_SET, policy, firstRule, dataOp, rules));
        moNode.setActiveRules(RULE_SET);
        // The system log reaches the test's log keeper.
        moNode.beOwnMaster();
        if (maxDelay != 0) {
            XmlList config = HubNode::emptyList();
            config.set(QStringLiteral("MaxDelayForSyncChannel"), maxDelay, XmlList::eSetModify);
            ASSERT_TRUE(DistributorTestNode::writeFile(Quarn::FixedPath::config() + QStringLiteral("/distributor.cfg"),
                                                       config.toBinary()));
        }
        if (qEnvironmentVariableIsSet("DISTRIBUTOR_TEST_VERBOSE"))
            moNode.node().profile().set(QStringLiteral("DefaultTraceLevel"), QStringLiteral("TraceVerbose"),
                                        XmlList::eSetModify);
        ASSERT_TRUE(moNode.start());
        ASSERT_TRUE(moNode.startRepository());
        // The daemon shares the node's home and registry (written by the hub
        // at its first start).
        mpoDaemon.reset(new CaptureDaemon(QFileInfo(moNode.home()).path().toStdString()));
        mpoDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
        ASSERT_TRUE(DistributorTestNode::writeFile(rulesFile(), rules));
        std::string failure;
        ASSERT_TRUE(mpoDaemon->start(failure)) << failure;
    }

    void TearDown() override
    {
        moNode.stop();
        if (mpoDaemon)
            mpoDaemon->stop(SIGTERM);
        mpoDaemon.reset();
    }

    bool startDistributor()
    {
        return moNode.startDistributor() && moNode.waitDistributorReady();
    }

    QString applied() const { return moNode.home() + QStringLiteral("/Repository.applied"); }
    QString received() const { return moNode.home() + QStringLiteral("/Repository.received"); }
    std::string tree() const { return mpoDaemon->tree(); }
    QString rulesFile() const { return moNode.home() + QStringLiteral("/filter/rules"); }
    QStringList repositoryLines() const
    {
        return DistributorTestNode::readLines(moNode.home() + QStringLiteral("/repository_helper.log"));
    }
    bool waitForRepositoryLine(QString const& text)
    {
        return waitUntil([&] {
            for (QString const& line : repositoryLines()) {
                if (line.contains(text))
                    return true;
            }
            return false;
        });
    }
    void stallRepository(bool stall)
    {
        XmlList body = HubNode::emptyList();
        body.set(QStringLiteral("Stall"), stall, XmlList::eSetModify);
        Msg(Quarn::MsgAddress(QStringLiteral("Repository"), QStringLiteral("Repository")),
            QStringLiteral("RepositoryHelperStall"), body)
            .send(true);
    }

    DistributorTestNode moNode;
    std::unique_ptr<CaptureDaemon> mpoDaemon;
};

} // namespace

TEST_F(DistributorProcessTest, AWrittenFileIsCapturedAppliedAndAcknowledged)
{
    ASSERT_TRUE(startDistributor());
    ASSERT_TRUE(writeSmallFile(tree() + "/first.txt", "captured"));
    // Create, write and close reach the repository, in order.
    ASSERT_TRUE(waitUntil([&] { return sequences(applied()).size() >= 3; })) << sequences(applied()).size();
    std::vector<quint64> const seen = sequences(applied());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Its acknowledgements reach the state file.
    quint64 const last = seen.back();
    EXPECT_TRUE(waitUntil([&] { return readState(moNode).mulCurrentAck >= last; })) << readState(moNode).mulCurrentAck;
    EXPECT_TRUE(moNode.stop());
}

namespace {

// Copies `count` small files into `directory`, one after the
// other, on a thread of its own; `copied` counts the files done.
class Copier {
public:
    Copier(std::string const& directory, int count) : msDirectory(directory), miCount(count)
    {
        moThread = std::thread([this] {
            for (int i = 0; i < miCount; ++i) {
                if (!writeSmallFile(msDirectory + "/file" + std::to_string(i), "copied " + std::to_string(i)))
                    mbFailed = true;
                ++miCopied;
            }
        });
    }
    ~Copier() { join(); }
    void join()
    {
        if (moThread.joinable())
            moThread.join();
    }
    int copied() const { return miCopied.load(); }
    bool failed() const { return mbFailed.load(); }

private:
    std::string msDirectory;
    int miCount;
    std::atomic<int> miCopied{0};
    std::atomic<bool> mbFailed{false};
    std::thread moThread;
};

bool strictlyIncreasing(std::vector<quint64> const& values)
{
    return std::adjacent_find(values.begin(), values.end(), [](quint64 a, quint64 b) { return a >= b; }) ==
           values.end();
}

} // namespace

TEST_F(DistributorProcessTest, AKilledDistributorResumesAfterItsAcknowledgedRecord)
{
    ASSERT_TRUE(startDistributor());
    ASSERT_TRUE(writeSmallFile(tree() + "/first.txt", "first"));
    ASSERT_TRUE(waitUntil([&] { return sequences(applied()).size() >= 3; }));
    std::size_t const before = sequences(applied()).size();
    // The state file is written every few seconds: the kill must come after
    // it holds an acknowledgement, however fast the copy below is taken.
    quint64 const first = sequences(applied()).back();
    ASSERT_TRUE(waitUntil([&] { return readState(moNode).mulCurrentAck >= first; }))
        << readState(moNode).mulCurrentAck;

    Copier copier(tree(), COPY_FILES);
    // Killed once a good part of the copy has been applied, while it goes on.
    ASSERT_TRUE(waitUntil([&] { return sequences(applied()).size() >= before + COPY_FILES / 2; }));
    moNode.killDistributor();
    FileLogState const state = readState(moNode);
    EXPECT_GT(state.mulCurrentAck, 0u);
    EXPECT_LE(state.mulCurrentAck, sequences(applied()).back());

    copier.join();
    ASSERT_FALSE(copier.failed());
    // The stand-in may still be taking what the killed process sent; the
    // restarted one's entries come to a receiver of their own.
    int const receiversBefore = static_cast<int>(
        QDir(moNode.home()).entryList({QStringLiteral("Repository.received.*")}, QDir::Files).size());
    ASSERT_EQ(receiversBefore, 1);
    ASSERT_TRUE(startDistributor());
    // Create, write and close of every file.
    std::size_t const expected = before + 3u * COPY_FILES;
    ASSERT_TRUE(waitUntil([&] { return sequences(applied()).size() >= expected; }, 4 * DistributorTestNode::WAIT_MS))
        << sequences(applied()).size() << " of " << expected;
    std::vector<quint64> const all = sequences(applied());
    EXPECT_EQ(all.size(), expected);
    // Every record once, in the driver's order, none left out.
    EXPECT_TRUE(strictlyIncreasing(all));
    EXPECT_EQ(all.back() - all.front() + 1, all.size());
    // After the restart only records after the acknowledged one came, each once.
    std::vector<quint64> const again = sequences(received() + QStringLiteral(".%1").arg(receiversBefore + 1));
    ASSERT_FALSE(again.empty());
    EXPECT_GT(again.front(), state.mulCurrentAck);
    EXPECT_TRUE(strictlyIncreasing(again));
    EXPECT_EQ(again.back(), all.back());
    EXPECT_TRUE(moNode.stop());
}

TEST_F(DistributorProcessTest, StopRemovesTheDriversRulesAndStartRestoresThemWithAResynchronisation)
{
    ASSERT_TRUE(startDistributor());
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(rulesFile()); }));
    QByteArray const installed = [&] {
        QFile file(rulesFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    EXPECT_EQ(installed, JOURNALED_RULES);
    ASSERT_TRUE(writeSmallFile(tree() + "/before.txt", "before"));
    ASSERT_TRUE(waitUntil([&] { return sequences(applied()).size() >= 3; }));
    std::size_t const first = sequences(applied()).size();

    moNode.post(QStringLiteral("DistributorStopReplication"));
    ASSERT_TRUE(moNode.waitForTrace(QStringLiteral("Data change agent stopped")));
    EXPECT_FALSE(QFile::exists(rulesFile()));
    EXPECT_TRUE(moNode.waitForMetrics(QStringLiteral("got ReplicationStopped")));
    // Not captured while stopped.
    ASSERT_TRUE(writeSmallFile(tree() + "/stopped.txt", "stopped"));

    moNode.post(QStringLiteral("DistributorStartReplication"));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(rulesFile()); }));
    // Every destination hears that what changed meanwhile is missing.
    EXPECT_TRUE(waitForRepositoryLine(QStringLiteral("resync required ")));
    ASSERT_TRUE(writeSmallFile(tree() + "/after.txt", "after"));
    ASSERT_TRUE(waitUntil([&] { return sequences(applied()).size() >= first + 3; }));
    // The file written while stopped made no records: only the last file's
    // three came after the first file's.
    std::vector<quint64> const all = sequences(applied());
    EXPECT_EQ(all.size(), first + 3);
    EXPECT_TRUE(strictlyIncreasing(all));
    EXPECT_TRUE(moNode.stop());
}

namespace {

// Only writes are captured, for the synchronous policy "Projects" (rules 11
// to 20, policy 11).
QByteArray const SYNC_RULES = "$" + QByteArray::number(RULE_SET) + "\n[11]\naction=log_changed_and_data\npath=*/\noperation=write\nmode=sync\n";
unsigned const SYNC_POLICY = 11;

// A file of the tree open for writing; each write is timed.
class TimedFile {
public:
    explicit TimedFile(std::string const& path) : miDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT, 0644)) {}
    ~TimedFile()
    {
        if (miDescriptor >= 0)
            ::close(miDescriptor);
    }
    bool isOpen() const { return miDescriptor >= 0; }
    // Milliseconds the write took; -1 when it failed.
    qint64 write()
    {
        std::string const block(4096, 'w');
        QElapsedTimer timer;
        timer.start();
        if (::write(miDescriptor, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            return -1;
        return timer.elapsed();
    }

private:
    int miDescriptor;
};

class SyncProcessTest : public DistributorProcessTest {
protected:
    void SetUp() override {}

    // A first write goes through; until it has, the repository dispatcher
    // keeps entries in its disk cache, which acknowledges them at once.
    void warmUp(TimedFile& file)
    {
        ASSERT_TRUE(file.isOpen());
        ASSERT_GE(file.write(), 0);
        ASSERT_TRUE(waitUntil([&] { return sequences(applied(), SYNC_POLICY).size() == 1; }));
        ASSERT_TRUE(moNode.waitForTrace(QStringLiteral("Leaving disk cache mode")));
    }
};

} // namespace

TEST_F(SyncProcessTest, AStalledDestinationTimesRecordsOutAndFallsBackOnce)
{
    startNode(QStringLiteral("Projects"), 11, 4, SYNC_RULES);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(startDistributor());
    TimedFile file(tree() + "/stalled.txt");
    warmUp(file);
    if (HasFatalFailure())
        return;
    stallRepository(true);
    ASSERT_TRUE(waitForRepositoryLine(QStringLiteral("stalled")));

    // Each write waits for its record's time-out (the 200 ms delay, looked
    // at every 100 ms), which acknowledges it to the driver; the 51st
    // time-out in the sample makes the fall-back.
    std::vector<qint64> waits;
    QDeadlineTimer const deadline(4 * DistributorTestNode::WAIT_MS);
    while (moNode.traceLines(QStringLiteral("distributor-"), QStringLiteral("timed out")).size() < 51 &&
           !deadline.hasExpired())
        waits.push_back(file.write());
    ASSERT_GE(moNode.traceLines(QStringLiteral("distributor-"), QStringLiteral("timed out")).size(), 51);
    std::sort(waits.begin(), waits.end());
    std::printf("%zu stalled writes: shortest %lld ms, median %lld ms, longest %lld ms\n", waits.size(),
                static_cast<long long>(waits.front()), static_cast<long long>(waits[waits.size() / 2]),
                static_cast<long long>(waits.back()));
    EXPECT_GE(waits.front(), 200);
    EXPECT_LE(waits[waits.size() / 2], 350);
    // The next record finds the 51st time-out in the sample: the controller
    // falls back, acknowledging records as they come, so that writes no
    // longer wait for the destination; more writes leave it fallen back,
    // reported once.
    std::vector<qint64> after;
    for (int i = 0; i < 5; ++i) {
        after.push_back(file.write());
        ASSERT_GE(after.back(), 0);
    }
    std::sort(after.begin(), after.end());
    // Well under the time-out that each stalled write waited for.
    EXPECT_LT(after[after.size() / 2], 200);
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("fallback to async")));
    EXPECT_TRUE(moNode.waitForMetrics(QStringLiteral("got SyncGoneAsync")));
    // The fall-back is one warning in the system log.
    EXPECT_TRUE(moNode.logKeeper().waitFor(SyncAckController::FALL_BACK_TEXT));
    EXPECT_EQ(moNode.traceLines(QStringLiteral("distributor-"), QStringLiteral("fallback to async")).size(), 1);
    std::vector<DistributorLogEntry> const entries = moNode.logKeeper().matching(SyncAckController::FALL_BACK_TEXT);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].muiLevel, static_cast<unsigned>(eLogLevelWarning));
    EXPECT_EQ(entries[0].msCategory, QStringLiteral("Replication"));
    EXPECT_TRUE(moNode.logKeeper().matching(SyncAckController::RETURN_TEXT).empty());
    QStringList gone;
    for (QString const& line : moNode.metricsLines()) {
        if (line.contains(QStringLiteral("got SyncGoneAsync")))
            gone.append(line);
    }
    ASSERT_EQ(gone.size(), 1) << gone.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(gone[0].contains(QStringLiteral("SyncGoneAsyncValue=true"))) << gone[0].toStdString();
    EXPECT_TRUE(moNode.traceLines(QStringLiteral("distributor-"), QStringLiteral("go back to sync")).isEmpty());
    stallRepository(false);
    EXPECT_TRUE(moNode.stop());
}

TEST_F(SyncProcessTest, RecordsTheDriverHeldComeBackThroughItsJournalAfterAKill)
{
    startNode(QStringLiteral("Projects"), 11, 4, SYNC_RULES, 600000);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(startDistributor());
    TimedFile file(tree() + "/held.txt");
    warmUp(file);
    if (HasFatalFailure())
        return;
    stallRepository(true);
    ASSERT_TRUE(waitForRepositoryLine(QStringLiteral("stalled")));

    // A write the destination never acknowledges waits in the driver until
    // the distributor is gone.
    std::atomic<qint64> held{-2};
    std::thread writer([&] { held = file.write(); });
    // Still held well past the time an unheld write takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(held.load(), -2);
    moNode.killDistributor();
    writer.join();
    EXPECT_GE(held.load(), 300);
    stallRepository(false);
    ASSERT_TRUE(waitForRepositoryLine(QStringLiteral("unstalled")));

    ASSERT_TRUE(startDistributor());
    // The held record comes again from the driver's journal.
    EXPECT_TRUE(waitUntil([&] { return sequences(applied(), SYNC_POLICY).size() == 2; }))
        << sequences(applied(), SYNC_POLICY).size();
    EXPECT_TRUE(strictlyIncreasing(sequences(applied(), SYNC_POLICY)));
    // And the unclean end, a warning in the system log, asks every
    // destination for a resynchronisation.
    ASSERT_TRUE(moNode.logKeeper().waitFor(QStringLiteral("did not shut down cleanly")));
    std::vector<DistributorLogEntry> const unclean =
        moNode.logKeeper().matching(QStringLiteral("did not shut down cleanly"));
    ASSERT_EQ(unclean.size(), 1u);
    EXPECT_EQ(unclean[0].muiLevel, static_cast<unsigned>(eLogLevelWarning));
    EXPECT_EQ(unclean[0].msCategory, QStringLiteral("Replication"));
    EXPECT_TRUE(waitForRepositoryLine(QStringLiteral("resync required ")));
    EXPECT_TRUE(moNode.stop());
}

TEST_F(SyncProcessTest, AnAcknowledgingDestinationReleasesEachWriteOnceApplied)
{
    startNode(QStringLiteral("Projects"), 11, 4, SYNC_RULES);
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(startDistributor());
    TimedFile file(tree() + "/prompt.txt");
    warmUp(file);
    if (HasFatalFailure())
        return;
    qsizetype const timedOut = moNode.traceLines(QStringLiteral("distributor-"), QStringLiteral("timed out")).size();
    // The stand-in applies an entry before it acknowledges it: a write that
    // has returned has been applied.
    std::vector<qint64> waits;
    for (std::size_t i = 0; i < 20; ++i) {
        waits.push_back(file.write());
        ASSERT_GE(waits.back(), 0);
        EXPECT_EQ(sequences(applied(), SYNC_POLICY).size(), i + 2);
    }
    std::sort(waits.begin(), waits.end());
    std::printf("%zu acknowledged writes: shortest %lld ms, median %lld ms, longest %lld ms\n", waits.size(),
                static_cast<long long>(waits.front()), static_cast<long long>(waits[waits.size() / 2]),
                static_cast<long long>(waits.back()));
    // Released by the acknowledgement, not by the 200 ms time-out: well
    // under it, and none timed out.
    EXPECT_LT(waits[waits.size() / 2], 200);
    EXPECT_EQ(moNode.traceLines(QStringLiteral("distributor-"), QStringLiteral("timed out")).size(), timedOut);
    EXPECT_TRUE(moNode.stop());
}
