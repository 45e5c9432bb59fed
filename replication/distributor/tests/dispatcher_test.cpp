#include "replication/distributor/dispatcher.h"

#include "replication/common/resyncrequiredbody.h"
#include "replication/distributor/netcollector.h"
#include "replication/distributor/schedulerengine.h"
#include "replication/distributor/tests/dispatchtesthub.h"
#include "replication/distributor/tests/testentries.h"
#include "test/support/msgwait.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/config.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

using Quarn::ChildManager;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

QString const SOURCE_A = QStringLiteral("hosta@0001");
QString const SOURCE_B = QStringLiteral("hostb@0002");
unsigned const DOCUMENTS = 1;
unsigned const PROJECTS = 11;
int const WAIT_SECONDS = 180;
// Large enough that the memory path alone carries every test's entries.
std::uint64_t const MEMORY_LIMIT = 1024ull << 20;

// Serves this context's messages until `predicate` holds.
bool waitUntil(std::function<bool()> const& predicate, int seconds = WAIT_SECONDS)
{
    return serveUntil(predicate, seconds);
}

// The entries of one run: sequence n is for Documents when even, Projects
// when odd, and for both every tenth; captured synchronously unless another
// seed of the test entries is given.
struct Batch {
    std::vector<DisLogEntryPtr> mtEntries;
    std::vector<QList<unsigned>> mtRules;

    Batch(unsigned count, QString const& source, std::uint64_t first = 1, unsigned seed = 1)
    {
        for (std::uint64_t sequence = first; sequence < first + count; ++sequence) {
            QList<unsigned> rules;
            if (sequence % 10 == 0)
                rules = {DOCUMENTS, PROJECTS};
            else
                rules = {sequence % 2 == 0 ? DOCUMENTS : PROJECTS};
            DisLogEntryPtr const entry = testEntry(sequence, source, 16, seed);
            entry->setAckCount(static_cast<std::uint32_t>(rules.size()));
            mtEntries.push_back(entry);
            mtRules.push_back(rules);
        }
    }

    void queue(DispatcherInfo& info) const
    {
        for (std::size_t i = 0; i < mtEntries.size(); ++i)
            info.add(mtEntries[i], mtRules[i]);
    }

    bool allAcked() const
    {
        for (DisLogEntryPtr const& entry : mtEntries) {
            if (!entry->isAcked())
                return false;
        }
        return true;
    }

    int unacked() const
    {
        int count = 0;
        for (DisLogEntryPtr const& entry : mtEntries)
            count += entry->isAcked() ? 0 : 1;
        return count;
    }
};

class DispatcherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sHub = new DispatchTestHub();
        ASSERT_TRUE(sHub->start());
    }

    static void TearDownTestSuite()
    {
        delete sHub;
        sHub = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(sHub != nullptr && sHub->contextValid());
        ASSERT_TRUE(mDir.isValid());
        mController.initialize(ChildManager::CMRunning, ChildManager::eDoNotHonorHubShutdown);
        mController.addMsgHandler(QStringLiteral("DispatcherReadyPost"),
                                  Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Msg const&) {
                                      ++mReady;
                                      return Quarn::eMsgResultHandled;
                                  })));
        mController.addMsgHandler(QStringLiteral("DispatcherRetired"),
                                  Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Msg const&) {
                                      ++mRetired;
                                      return Quarn::eMsgResultHandled;
                                  })));
        mController.addMsgHandler(QStringLiteral("DistribListStoresReply"),
                                  Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Msg const&) {
                                      ++mStoreReplies;
                                      return Quarn::eMsgResultHandled;
                                  })));
    }

    void TearDown() override
    {
        if (mChild) {
            mChild->shutdown();
            waitUntil([this] { return mController.childCount() == (mCollector ? 1 : 0); }, 60);
        }
        if (mCollector) {
            mCollector->send(QStringLiteral("ControllerShutdown"), XmlList(), QString());
            waitUntil([this] { return mController.childCount() == 0; }, 60);
        }
        mController.release();
        mRepository.kill();
    }

    // The stand-in repository, attached as "Repository".
    void startRepository(bool fresh = true, QStringList const& environment = QStringList())
    {
        if (fresh)
            QFile::remove(sHub->home() + QStringLiteral("/Repository.applied"));
        QProcessEnvironment variables = sHub->node().environment();
        for (QString const& pair : environment)
            variables.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        ASSERT_TRUE(mRepository.start(QStringLiteral(QUARN_REPOSITORY_HELPER), QStringList(), variables, 30000));
        ASSERT_GE(mRepository.waitFor(QStringLiteral("ready")), 0);
    }

    void killRepository()
    {
        int const line =
            mRepository.waitFor([](QString const& text) { return text.startsWith(QStringLiteral("pid ")); });
        ASSERT_GE(line, 0);
        pid_t const pid = static_cast<pid_t>(mRepository.lines()[line].mid(4).toLong());
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGKILL);
        mRepository.kill();
    }

    // `schedule`: the bandwidth schedule file's name in rule set 1.
    void startDispatcher(int kind, QString const& source, QString const& schedule = QString())
    {
        mInfo = boost::make_shared<DispatcherInfo>(
            Quarn::Context::machineName(), MachineName(source), QList<unsigned>{DOCUMENTS, PROJECTS}, kind,
            MEMORY_LIMIT, 100ull << 20, 1, schedule, 1, mDir.filePath(QStringLiteral("cache")));
        QString const name = QStringLiteral("Distributor Localdis %1").arg(mInfo->id());
        mDispatcher = boost::make_shared<Dispatcher>(name, mInfo);
        if (mConnectReplySeconds != 0)
            mDispatcher->setConnectReplySeconds(mConnectReplySeconds);
        mChild.reset(new ChildManager::Child(Dispatcher::start(mDispatcher), name, ChildManager::Child::eDoNotFreeze,
                                             ChildManager::Child::eDoNotShutdownOnExit));
        mController.addChild(mChild);
        ASSERT_TRUE(mController.waitForReady(mChild));
        ASSERT_TRUE(waitUntil([this] { return mReady > 0; }, 60));
        mInfo->prepareWakeMessage();
    }

    // The lines the batch's entries make in the applied log.
    static int lineCount(Batch const& batch)
    {
        int lines = 0;
        for (QList<unsigned> const& rules : batch.mtRules)
            lines += static_cast<int>(rules.size());
        return lines;
    }

    // Waits until every entry is acknowledged at its input (with a disk
    // cache that is once it is cached) and the destination has applied at
    // least `lines` lines.
    static bool delivered(Batch const& batch, QString const& context, int lines)
    {
        return waitUntil([&] { return batch.allAcked() && applied(context).size() >= lines; });
    }

    // The dispatcher threads' traces, where refusals are recorded.
    static QString traces()
    {
        QString text;
        QDir const directory(Quarn::FixedPath::trace());
        for (QString const& name : directory.entryList(QDir::Files)) {
            QFile file(directory.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(file.readAll());
        }
        return text;
    }

    static QList<QStringList> applied(QString const& context)
    {
        QList<QStringList> out;
        QFile file(sHub->home() + QLatin1Char('/') + context + QStringLiteral(".applied"));
        if (!file.open(QIODevice::ReadOnly))
            return out;
        while (!file.atEnd()) {
            QString const line = QString::fromUtf8(file.readLine()).trimmed();
            if (!line.isEmpty())
                out.append(line.split(QLatin1Char(' ')));
        }
        return out;
    }

    // Every entry of the batch applied once per policy, each policy's in
    // sequence order.
    static void expectAppliedInOrder(QString const& context, Batch const& batch, QString const& source)
    {
        QHash<unsigned, QList<std::uint64_t>> byPolicy;
        for (QStringList const& fields : applied(context)) {
            ASSERT_EQ(fields.size(), 3);
            EXPECT_EQ(fields[0], source);
            byPolicy[fields[1].toUInt()].append(fields[2].toULongLong());
        }
        QHash<unsigned, QList<std::uint64_t>> expected;
        for (std::size_t i = 0; i < batch.mtEntries.size(); ++i)
            for (unsigned const policy : batch.mtRules[i])
                expected[policy].append(batch.mtEntries[i]->sequence());
        for (unsigned const policy : {DOCUMENTS, PROJECTS})
            EXPECT_EQ(byPolicy.value(policy), expected.value(policy)) << "policy " << policy;
    }

    // The net collector as a child of the test's controller context; its
    // connections are listed here as the controller lists them.
    void startNetCollector(NetConnection::OriginCheck originCheck = NetConnection::OriginCheck(),
                           std::function<bool(MachineName const&)> acceptSender = {})
    {
        mController.addMsgHandler(QStringLiteral("InternalResyncNeeded"),
                                  Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Msg const& msg) {
                                      mResyncReasons.append(
                                          msg.get(QStringLiteral("InternalResyncNeededReason"), QString()));
                                      return Quarn::eMsgResultHandled;
                                  })));
        MsgAddress const controller = Quarn::Context::address();
        NetCollector::Hooks hooks;
        hooks.createConnection = [this, controller, originCheck](Msg const& msg) {
            NetConnectionPtr const connection =
                boost::make_shared<NetConnection>(msg, controller, 0, 0, originCheck);
            std::lock_guard<std::mutex> lock(mConnectionsMutex);
            mConnections.append(connection);
            return connection;
        };
        hooks.removeConnection = [this](NetConnectionPtr const& connection) {
            std::lock_guard<std::mutex> lock(mConnectionsMutex);
            mConnections.removeOne(connection);
        };
        hooks.acceptSender = std::move(acceptSender);
        QString const name = QStringLiteral("Distributor Collector Net");
        mCollector.reset(new ChildManager::Child(
            boost::shared_ptr<boost::thread>(new boost::thread(NetCollector(name, hooks, mNetIn))), name,
            ChildManager::Child::eDoNotFreeze, ChildManager::Child::eDoNotShutdownOnExit));
        mController.addChild(mCollector);
        ASSERT_TRUE(mController.waitForReady(mCollector));
    }

    int connectionCount()
    {
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        return static_cast<int>(mConnections.size());
    }

    // Takes every entry the connections hold, as the controller would route
    // them, and acknowledges it as a destination would.
    void drain()
    {
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        for (NetConnectionPtr const& connection : mConnections) {
            LogListItem item;
            while (connection->nextLog(item)) {
                mReceived.append(item);
                item.mpoEntry->ack();
            }
        }
    }

    static DispatchTestHub* sHub;

    std::mutex mConnectionsMutex;
    QList<NetConnectionPtr> mConnections;
    QList<LogListItem> mReceived;
    QStringList mResyncReasons;
    boost::shared_ptr<Quarn::SampleCollector> mNetIn = boost::make_shared<Quarn::SampleCollector>(1, 5);
    ChildManager::ChildPointer mCollector;
    QTemporaryDir mDir;
    ChildManager mController;
    int mReady = 0;
    // The dispatcher's wait for a net collector's answer, when not its own.
    int mConnectReplySeconds = 0;
    int mStoreReplies = 0;
    int mRetired = 0;
    HubLineProgram mRepository;
    boost::shared_ptr<DispatcherInfo> mInfo;
    DispatcherPtr mDispatcher;
    ChildManager::ChildPointer mChild;
};

DispatchTestHub* DispatcherTest::sHub = nullptr;

} // namespace

TEST_F(DispatcherTest, LocalRepositoryReceivesEveryEntryInOrder)
{
    startRepository();
    startDispatcher(Dispatcher::eKindRepository, SOURCE_A);
    Batch const batch(10000, SOURCE_A);
    batch.queue(*mInfo);
    ASSERT_TRUE(delivered(batch, QStringLiteral("Repository"), lineCount(batch)))
        << batch.unacked() << " unacknowledged";
    expectAppliedInOrder(QStringLiteral("Repository"), batch, SOURCE_A);
    EXPECT_GE(mRepository.waitFor(QStringLiteral("source data ") + SOURCE_A, 1000), 0);
}

TEST_F(DispatcherTest, MirrorIsStartedOnDemandAndReceivesEveryEntry)
{
    startDispatcher(Dispatcher::eKindMirror, SOURCE_B);
    Batch const batch(10000, SOURCE_B);
    batch.queue(*mInfo);
    ASSERT_TRUE(delivered(batch, QStringLiteral("mirror-hostb"), lineCount(batch)))
        << batch.unacked() << " unacknowledged";
    expectAppliedInOrder(QStringLiteral("mirror-hostb"), batch, SOURCE_B);
}

TEST_F(DispatcherTest, AcknowledgementsCountOnlyFromTheDestination)
{
    startRepository();
    startDispatcher(Dispatcher::eKindRepository, SOURCE_A);
    ASSERT_TRUE(Msg(MsgAddress(Quarn::Context::machineName(), QStringLiteral("Repository"), QStringLiteral("Repository")),
                    QStringLiteral("RepositoryHelperStall"), XmlList())
                    .send(true));
    ASSERT_GE(mRepository.waitFor(QStringLiteral("stalled")), 0);
    Batch const batch(3, SOURCE_A, 1);
    batch.queue(*mInfo);

    // From a context that is not the destination: refused, even for a
    // policy the dispatcher carries.
    for (unsigned const policy : {DOCUMENTS, PROJECTS}) {
        Msg ack(mChild->address(), QStringLiteral("AckLog"), XmlList());
        ack.set(QStringLiteral("SequenceNumber"), 3ull, XmlList::eSetModify);
        ack.set(QStringLiteral("OrigSource"), SOURCE_A, XmlList::eSetModify);
        ack.set(QStringLiteral("Policy"), policy, XmlList::eSetModify);
        ASSERT_TRUE(ack.send(true));
    }
    // The dispatcher hands this reply to its controller: once it is back,
    // the acknowledgements before it were handled.
    ASSERT_TRUE(Msg(mChild->address(), QStringLiteral("DistribListStoresReply"), XmlList()).send(true));
    ASSERT_TRUE(waitUntil([this] { return mStoreReplies > 0; }, 60));
    EXPECT_TRUE(waitUntil([] { return traces().contains(QStringLiteral("Ignore AckLog not from the destination")); },
                          30));

    ASSERT_TRUE(Msg(MsgAddress(Quarn::Context::machineName(), QStringLiteral("Repository"), QStringLiteral("Repository")),
                    QStringLiteral("RepositoryHelperStall"), [] {
                        XmlList body;
                        body.set(QStringLiteral("Stall"), false, XmlList::eSetModify);
                        return body;
                    }())
                    .send(true));
    ASSERT_TRUE(delivered(batch, QStringLiteral("Repository"), lineCount(batch)))
        << batch.unacked() << " unacknowledged";
    expectAppliedInOrder(QStringLiteral("Repository"), batch, SOURCE_A);
}

// Acknowledgements that complete entries wake the controller at once,
// whatever the entries' capture mode: its next pass over its inputs lets
// them go, so a journal collector held back by its list's high watermark
// reads on then rather than at the next heartbeat.
TEST_F(DispatcherTest, AcknowledgementsThatCompleteEntriesWakeTheController)
{
    int woken = 0;
    mController.addMsgHandler(QStringLiteral("CollectorGotLogs"),
                              Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([&woken](Msg const&) {
                                  ++woken;
                                  return Quarn::eMsgResultHandled;
                              })));
    startRepository();
    startDispatcher(Dispatcher::eKindRepository, SOURCE_A);
    // Queued once the start-of-day cache is left, so that the entries wait
    // for the destination's acknowledgements in memory.
    ASSERT_TRUE(waitUntil([this] { return mInfo->writerState() == eStopped && !mInfo->isPaused(); }, 60));
    // Journaled entries, whose inputs nothing else hurries.
    Batch const batch(20, SOURCE_A, 1, 3);
    batch.queue(*mInfo);
    ASSERT_TRUE(delivered(batch, QStringLiteral("Repository"), lineCount(batch)))
        << batch.unacked() << " unacknowledged";
    EXPECT_TRUE(waitUntil([&woken] { return woken > 0; }, 30));
    mController.removeMsgHandler(QStringLiteral("CollectorGotLogs"));
}

TEST_F(DispatcherTest, AcknowledgementsCountOnlyForTheDispatchersPolicies)
{
    startRepository();
    startDispatcher(Dispatcher::eKindRepository, SOURCE_A);
    // An entry queued for a policy this dispatcher does not carry: the
    // destination's acknowledgement for it is refused.
    DisLogEntryPtr const foreign = testEntry(1, SOURCE_A);
    foreign->setAckCount(1);
    mInfo->add(foreign, QList<unsigned>{30});
    Batch const batch(1, SOURCE_A, 2);
    batch.queue(*mInfo);
    ASSERT_TRUE(delivered(batch, QStringLiteral("Repository"), 2)) << batch.unacked() << " unacknowledged";
    EXPECT_TRUE(waitUntil([] { return traces().contains(QStringLiteral("not routed to this dispatcher")); }, 30));
    EXPECT_EQ(applied(QStringLiteral("Repository")).size(), 2);
}

TEST_F(DispatcherTest, RetireTellsTheDestinationReleasesTheEntriesAndReportsRetired)
{
    startRepository();
    startDispatcher(Dispatcher::eKindRepository, SOURCE_A);
    ASSERT_TRUE(Msg(MsgAddress(Quarn::Context::machineName(), QStringLiteral("Repository"), QStringLiteral("Repository")),
                    QStringLiteral("RepositoryHelperStall"), XmlList())
                    .send(true));
    ASSERT_GE(mRepository.waitFor(QStringLiteral("stalled")), 0);
    Batch const batch(5, SOURCE_A, 1);
    batch.queue(*mInfo);
    // Sent (or cached), not acknowledged: the retire releases them.
    ASSERT_TRUE(waitUntil([this] { return mInfo->list().unsentBytes() == 0; }, 60));
    ASSERT_TRUE(Msg(mChild->address(), QStringLiteral("ControllerRetire"), XmlList()).send(true));
    ASSERT_TRUE(waitUntil([this] { return mRetired > 0; }, 60));
    EXPECT_TRUE(batch.allAcked()) << batch.unacked() << " unacknowledged";
    EXPECT_GE(mRepository.waitFor(QStringLiteral("retired")), 0);
    EXPECT_TRUE(waitUntil([this] { return mController.childCount() == 0; }, 60));
}

TEST_F(DispatcherTest, ReconnectsWhenTheDestinationIsKilled)
{
    startRepository();
    startDispatcher(Dispatcher::eKindRepository, SOURCE_A);
    Batch const first(100, SOURCE_A, 1);
    first.queue(*mInfo);
    ASSERT_TRUE(delivered(first, QStringLiteral("Repository"), 110)) << first.unacked() << " unacknowledged";
    killRepository();
    startRepository(false);
    Batch const second(100, SOURCE_A, 101);
    second.queue(*mInfo);
    ASSERT_TRUE(delivered(second, QStringLiteral("Repository"), 220)) << second.unacked() << " unacknowledged";
    EXPECT_EQ(applied(QStringLiteral("Repository")).size(), 220);
    EXPECT_GE(mRepository.waitFor(QStringLiteral("source data ") + SOURCE_A, 1000), 0);
}

TEST_F(DispatcherTest, KilledDestinationGetsTheUnacknowledgedEntriesAgainAndAppliesThemOnce)
{
    startRepository();
    startDispatcher(Dispatcher::eKindRepository, SOURCE_A);
    Batch const batch(10000, SOURCE_A);
    batch.queue(*mInfo);
    ASSERT_TRUE(waitUntil([] { return applied(QStringLiteral("Repository")).size() >= 2000; }));
    killRepository();
    startRepository(false);
    ASSERT_TRUE(delivered(batch, QStringLiteral("Repository"), lineCount(batch)))
        << batch.unacked() << " unacknowledged";
    expectAppliedInOrder(QStringLiteral("Repository"), batch, SOURCE_A);
}

TEST_F(DispatcherTest, ConnectsAgainAfterPausesThatDoubleWhileTheRepositoryIsDown)
{
    // A repository that ran as the suite's own and stopped: the hub answers
    // at once that it is not running.
    std::thread([] {
        Quarn::Context const stopped(Quarn::Context::eContextAttached,
                                     Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::ePersistent,
                                     QStringLiteral("Stopped Repository"), QStringLiteral("Repository"),
                                     QStringLiteral("Repository"));
        EXPECT_TRUE(static_cast<bool>(stopped));
    }).join();
    auto attempts = [] {
        return static_cast<int>(traces().count(QStringLiteral("Ensure repository is up before connecting")));
    };
    int const before = attempts();
    QElapsedTimer clock;
    clock.start();
    startDispatcher(Dispatcher::eKindRepository, SOURCE_A);
    // Four attempts have three pauses, of 0.5, 1 and 2 seconds, between
    // them (the next two come after 4 and 8 more); without pauses thousands
    // are made meanwhile.
    ASSERT_TRUE(waitUntil([&] { return attempts() - before >= 4; }, 60));
    EXPECT_GE(clock.elapsed(), 3500);
    EXPECT_LE(attempts() - before, 6);
    // The repository that comes up is connected to within the longest pause.
    startRepository();
    Batch const batch(20, SOURCE_A);
    batch.queue(*mInfo);
    ASSERT_TRUE(delivered(batch, QStringLiteral("Repository"), lineCount(batch)))
        << batch.unacked() << " unacknowledged";
}

TEST_F(DispatcherTest, AResyncRequiredWhileNotConnectedReachesTheNodeOnceConnected)
{
    // A net collector that ran and stopped: each attempt to connect fails
    // at once, and between the attempts the dispatcher has no peer.
    std::thread([] {
        Quarn::Context const stopped(Quarn::Context::eContextAttached,
                                     Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::ePersistent,
                                     QStringLiteral("Stopped NetCollector"), QStringLiteral("NetCollector"),
                                     QStringLiteral("Distributor"));
        EXPECT_TRUE(static_cast<bool>(stopped));
    }).join();
    QStringList required;
    mController.addMsgHandler(QStringLiteral("DistribResyncRequired"),
                              Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([&required](Msg const& msg) {
                                  ResyncRequiredBody const body(msg.body());
                                  required.append(body.source() + QLatin1Char(' ') + body.reason());
                                  return Quarn::eMsgResultHandled;
                              })));
    auto attempts = [] {
        return static_cast<int>(traces().count(QStringLiteral("Ensure peer collector is up before connecting")));
    };
    int const before = attempts();
    startDispatcher(Dispatcher::eKindRemote, SOURCE_A);
    ASSERT_TRUE(waitUntil([&] { return attempts() - before >= 2; }, 60));
    ResyncRequiredBody const lost({DOCUMENTS}, SOURCE_A, QStringLiteral("filter log discontinuity"));
    ASSERT_TRUE(Msg(mChild->address(), QStringLiteral("DistribResyncRequired"), lost.body()).send(true));
    startNetCollector();
    ASSERT_TRUE(waitUntil([this] { return connectionCount() == 1; }, 60));
    EXPECT_TRUE(waitUntil([&] { return !required.isEmpty(); }, 60));
    EXPECT_EQ(required.join(QLatin1Char('|')).toStdString(),
              (SOURCE_A + QStringLiteral(" filter log discontinuity")).toStdString());
}

// A local repository that is not up yet when the distributor finds its place
// in the journal lost: the dispatcher keeps the resync required until the
// repository it connects to can take it.
TEST_F(DispatcherTest, AResyncRequiredBeforeTheLocalRepositoryIsUpReachesItOnceConnected)
{
    std::thread([] {
        Quarn::Context const stopped(Quarn::Context::eContextAttached,
                                     Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::ePersistent,
                                     QStringLiteral("Stopped Repository"), QStringLiteral("Repository"),
                                     QStringLiteral("Repository"));
        EXPECT_TRUE(static_cast<bool>(stopped));
    }).join();
    auto attempts = [] {
        return static_cast<int>(traces().count(QStringLiteral("Ensure repository is up before connecting")));
    };
    int const before = attempts();
    startDispatcher(Dispatcher::eKindRepository, SOURCE_A);
    ASSERT_TRUE(waitUntil([&] { return attempts() - before >= 2; }, 60));
    ResyncRequiredBody const lost({DOCUMENTS}, SOURCE_A, QStringLiteral("filter log state lost"));
    ASSERT_TRUE(Msg(mChild->address(), QStringLiteral("DistribResyncRequired"), lost.body()).send(true));
    startRepository();
    EXPECT_GE(mRepository.waitFor(QStringLiteral("resync required ") + SOURCE_A +
                                  QStringLiteral(" filter_log_state_lost ") + QString::number(DOCUMENTS),
                                  60000),
              0);
    // Entries go on as before.
    Batch const batch(20, SOURCE_A);
    batch.queue(*mInfo);
    ASSERT_TRUE(delivered(batch, QStringLiteral("Repository"), lineCount(batch)))
        << batch.unacked() << " unacknowledged";
}

TEST(DispatcherBandwidth, ScheduledBandwidthBecomesBytesPerSecond)
{
    struct Case
    {
        int bandwidth;
        int index;
        std::uint32_t throttle;
    } const cases[] = {
        {10, 6, 1250000}, {1, 3, 125},  {3, 0, 0},       {8, 0, 1},
        {7, 1, 8},        {2, 9, 250000000}, {40, 9, 4294967295u},
    };
    for (Case const& c : cases)
        EXPECT_EQ(Dispatcher::bandwidthThrottle(c.bandwidth, c.index), c.throttle) << c.bandwidth << "e" << c.index;
}

// The schedule's bandwidth in a local dispatcher: recorded as bytes per
// second; 0 stops sending without closing the link, and a pause and a
// bandwidth stop must both be lifted before sending resumes.
TEST_F(DispatcherTest, BandwidthStopAndPauseBothHoldSending)
{
    startRepository();
    startDispatcher(Dispatcher::eKindRepository, SOURCE_A);
    auto post = [this](QString const& name, XmlList const& body = XmlList()) {
        ASSERT_TRUE(Msg(mChild->address(), name, body).send(true));
    };
    auto change = [&post](int bandwidth, int index) {
        XmlList body;
        if (bandwidth != -2)
            body.set(QStringLiteral("SchedulerBandwidth"), bandwidth, XmlList::eSetModify);
        if (index >= 0)
            body.set(QStringLiteral("SchedulerBandwidthIndex"), index, XmlList::eSetModify);
        post(QStringLiteral("SchedulerChangeBandwidth"), body);
    };
    // The dispatcher hands this reply on to its controller: once it is
    // back, every message sent before it was handled.
    auto handled = [this, &post] {
        int const before = mStoreReplies;
        post(QStringLiteral("DistribListStoresReply"));
        return waitUntil([this, before] { return mStoreReplies > before; }, 60);
    };

    change(10, 6);
    ASSERT_TRUE(handled());
    EXPECT_EQ(mInfo->bandwidth(), 1250000);
    change(1, -1);  // no unit: Kb/s
    ASSERT_TRUE(handled());
    EXPECT_EQ(mInfo->bandwidth(), 125);
    change(-2, 3);  // no value: no limit
    ASSERT_TRUE(handled());
    EXPECT_EQ(mInfo->bandwidth(), 0);

    change(0, 3);
    post(QStringLiteral("DistributorPauseReplication"));
    ASSERT_TRUE(handled());
    EXPECT_TRUE(mInfo->isPaused());
    Batch const batch(50, SOURCE_A, 1);
    batch.queue(*mInfo);
    change(-1, 3);
    ASSERT_TRUE(handled());
    EXPECT_TRUE(mInfo->isPaused());
    EXPECT_FALSE(waitUntil([] { return !applied(QStringLiteral("Repository")).isEmpty(); }, 1));

    post(QStringLiteral("DistributorResumeReplication"));
    ASSERT_TRUE(delivered(batch, QStringLiteral("Repository"), lineCount(batch)))
        << batch.unacked() << " unacknowledged";

    // A stop alone: lifted by the next bandwidth other than 0.
    change(0, 6);
    ASSERT_TRUE(handled());
    Batch const more(50, SOURCE_A, 51);
    more.queue(*mInfo);
    EXPECT_FALSE(waitUntil([] { return applied(QStringLiteral("Repository")).size() > 55; }, 1));
    change(100, 6);
    ASSERT_TRUE(delivered(more, QStringLiteral("Repository"), lineCount(batch) + lineCount(more)))
        << more.unacked() << " unacknowledged";
    EXPECT_EQ(mInfo->bandwidth(), 12500000);
    Batch all(100, SOURCE_A, 1);
    expectAppliedInOrder(QStringLiteral("Repository"), all, SOURCE_A);
}

// The schedule thread of a remote dispatcher, with no schedule of its own:
// ready, one "no limit", a new schedule file taken, ended on request.
TEST_F(DispatcherTest, ScheduleThreadReportsNoLimitAndEndsOnRequest)
{
    QList<Msg> changes;
    mController.addMsgHandler(QStringLiteral("SchedulerChangeBandwidth"),
                              Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([&changes](Msg const& msg) {
                                  changes.append(msg);
                                  return Quarn::eMsgResultHandled;
                              })));
    QString const name = QStringLiteral("Distributor Remotedis 9-sched");
    ChildManager::ChildPointer const child(
        new ChildManager::Child(boost::shared_ptr<boost::thread>(new boost::thread(
                                    SchedulerEngine(mDir.filePath(QStringLiteral("schedule")), name))),
                                name, ChildManager::Child::eDoNotFreeze, ChildManager::Child::eDoNotShutdownOnExit));
    mController.addChild(child);
    ASSERT_TRUE(mController.waitForReady(child));
    ASSERT_TRUE(waitUntil([&changes] { return !changes.isEmpty(); }, 60));
    EXPECT_EQ(changes.front().get(QStringLiteral("SchedulerBandwidth"), 0), -1);
    XmlList file;
    file.set(QStringLiteral("ScheduleFileName"), mDir.filePath(QStringLiteral("other")), XmlList::eSetModify);
    child->send(QStringLiteral("ChangeScheduleFile"), file, QString());
    child->send(QStringLiteral("SchedulerShutDown"), XmlList(), QString());
    EXPECT_TRUE(waitUntil([this] { return mController.childCount() == 0; }, 60));
    EXPECT_EQ(changes.size(), 1);
    mController.removeMsgHandler(QStringLiteral("SchedulerChangeBandwidth"));
}

namespace {

// The sending end of a link, driven by hand: its "DispatcherConnect", then
// whatever bytes a test writes.
class RawSender {
public:
    bool connect()
    {
        XmlList const details = Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportIPC, MsgAddress(),
                                                                 Quarn::Datachannel::eSynchronizationDefault, 0, 0,
                                                                 Quarn::Datachannel::eCompressionDefault);
        MsgAddress const collector(Quarn::Context::machineName(), QStringLiteral("NetCollector"),
                                   QStringLiteral("Distributor"));
        if (!Msg(collector, QStringLiteral("DispatcherConnect"), details).send(true))
            return false;
        Msg const reply = Msg::wait(QStringLiteral("NetCollectorConnect"), mTimeoutSeconds);
        if (!reply.isValid())
            return false;
        mChannel = Quarn::Datachannel(boost::make_shared<Quarn::MsgCondition>(), reply.body(), Quarn::Authorization());
        return mChannel.isValid();
    }

    bool sendEntry(std::uint64_t sequence, QString const& origin)
    {
        DisLogEntryPtr const entry = testEntry(sequence, origin);
        LogHeader header;
        header.setType(LogHeader::eLogTypeEntry);
        header.setPolicyIds({DOCUMENTS});
        header.setSourceMachine(Quarn::HashedString(origin));
        return entry && entry->logEntry().send(mChannel, header) && flush();
    }

    // A well-framed entry whose body is not a record.
    bool sendBadBody(std::uint64_t sequence)
    {
        LogHeader header;
        header.setType(LogHeader::eLogTypeEntry);
        header.setPolicyIds({DOCUMENTS});
        header.setSequence(sequence);
        header.setSourceMachine(Quarn::HashedString(SOURCE_A));
        header.setBodySize(16);
        QByteArray const body(16, '\xff');
        return header.send(mChannel) && send(body);
    }

    bool send(QByteArray const& bytes)
    {
        Quarn::Datachannel::Result const result =
            mChannel.send(Quarn::Extent(bytes.data(), static_cast<unsigned>(bytes.size())), false);
        return result == Quarn::Datachannel::eOk && flush();
    }

    // Messages for the test's context (the collector's posts to its
    // controller) arrive meanwhile and are handled.
    bool flush() { return mChannel.flushPolled() == Quarn::Datachannel::eOk; }

    int mTimeoutSeconds = 60;

private:
    Quarn::Datachannel mChannel;
};

} // namespace

// One net collector for the whole story, as in a distributor (its context
// name is its address): a remote dispatcher streams to it and hears its
// acknowledgements; then hand-driven links that break the rules or the
// framing. It runs in a process of its own (this program again): the
// collector's heartbeat needs the process's timer thread, which stays bound
// to the hub of the first test that set a timer.
TEST(NetCollectorProcess, TakesLinksFromDispatchersAndEndsTheBadOnes)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                {QStringLiteral("--gtest_filter=DispatcherTest.DISABLED_NetCollectorTakesLinksFromDispatchersAndEndsTheBadOnes"),
                 QStringLiteral("--gtest_also_run_disabled_tests")});
    ASSERT_TRUE(child.waitForStarted(30000));
    if (!child.waitForFinished(600000)) {
        child.kill();
        child.waitForFinished(30000);
        FAIL() << "the net collector test did not end";
    }
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}

TEST_F(DispatcherTest, DISABLED_NetCollectorTakesLinksFromDispatchersAndEndsTheBadOnes)
{
    // The collector refuses the node at first, as one still taking the rules
    // that name it does: the refusal has no answer, and the dispatcher
    // connects again once its wait for one ends.
    std::atomic<bool> accept{false};
    startNetCollector([](MachineName const&, MachineName const& origin) { return origin.fullName() == SOURCE_A; },
                      [&accept](MachineName const&) { return accept.load(); });
    auto attempts = [] {
        return static_cast<int>(traces().count(QStringLiteral("Send datachannel details to net collector")));
    };
    int const before = attempts();
    mConnectReplySeconds = 2;
    startDispatcher(Dispatcher::eKindRemote, SOURCE_A);
    ASSERT_TRUE(waitUntil([&] { return attempts() - before >= 2; }, 60)) << "the refused connect is not tried again";
    EXPECT_EQ(connectionCount(), 0);
    accept = true;

    // Every entry arrives once, in order, with its origin and rules; the
    // acknowledgements release the dispatcher's entries; the link ends with
    // the sending thread.
    Batch const batch(2000, SOURCE_A);
    batch.queue(*mInfo);
    ASSERT_TRUE(waitUntil([&] {
        drain();
        return mReceived.size() == 2000 && batch.allAcked();
    })) << mReceived.size() << " received, " << batch.unacked() << " unacknowledged";
    for (int i = 0; i < mReceived.size(); ++i) {
        ASSERT_EQ(mReceived[i].mpoEntry->sequence(), static_cast<std::uint64_t>(i + 1));
        EXPECT_EQ(mReceived[i].mpoEntry->source().fullName(), SOURCE_A);
        EXPECT_EQ(mReceived[i].mpoEntry->receivedFrom(), Quarn::Context::machineName());
        EXPECT_EQ(mReceived[i].mtRules, batch.mtRules[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(connectionCount(), 1);
    mChild->shutdown();
    ASSERT_TRUE(waitUntil([this] { return connectionCount() == 0; }, 60));
    EXPECT_TRUE(mResyncReasons.isEmpty());
    mReceived.clear();

    // A body that is not a record: one resynchronisation asked for, and the
    // next entry on the link is read.
    RawSender sender;
    ASSERT_TRUE(sender.connect());
    ASSERT_TRUE(sender.sendBadBody(1));
    ASSERT_TRUE(sender.sendEntry(2, SOURCE_A));
    ASSERT_TRUE(waitUntil([this] {
        drain();
        return mReceived.size() == 1 && !mResyncReasons.isEmpty();
    }, 60)) << mReceived.size() << " received, " << mResyncReasons.size() << " resynchronisations";
    EXPECT_EQ(mReceived.front().mpoEntry->sequence(), 2u);
    EXPECT_EQ(mResyncReasons, QStringList{QStringLiteral("network log decode error")});
    EXPECT_EQ(connectionCount(), 1);

    // A setup part without the start mark ends the link, and a
    // resynchronisation is asked for.
    QByteArray setup(8, '\0');
    setup[0] = 20;
    ASSERT_TRUE(sender.send(setup));
    ASSERT_TRUE(waitUntil([this] { return connectionCount() == 0; }, 60));
    EXPECT_TRUE(waitUntil([this] { return mResyncReasons.size() == 2; }, 60));
    mReceived.clear();

    // An entry from an origin the sender may not carry ends the link.
    RawSender carrier;
    ASSERT_TRUE(carrier.connect());
    ASSERT_TRUE(carrier.sendEntry(1, SOURCE_A));
    ASSERT_TRUE(waitUntil([this] {
        drain();
        return mReceived.size() == 1;
    }, 60));
    ASSERT_TRUE(carrier.sendEntry(2, SOURCE_B));
    ASSERT_TRUE(waitUntil([this] {
        drain();
        return connectionCount() == 0;
    }, 60));
    ASSERT_EQ(mReceived.size(), 1);
    EXPECT_EQ(mReceived.front().mpoEntry->source().fullName(), SOURCE_A);
    EXPECT_EQ(mResyncReasons.size(), 2);

    // A sender the rules do not name gets no link.
    accept = false;
    RawSender refused;
    refused.mTimeoutSeconds = 2;
    EXPECT_FALSE(refused.connect());
    EXPECT_EQ(connectionCount(), 0);
}

// A remote dispatcher's link under a scheduled bandwidth, measured at the
// receiving net collector. In a process of its own for the collector's
// heartbeat, as above.
// A remote dispatcher's send limit follows its bandwidth schedule, and a new
// rule set's schedule file replaces it.
TEST_F(DispatcherTest, RemoteSendLimitFollowsItsBandwidthSchedule)
{
    QTime const now = QTime::currentTime();
    if (now < QTime(0, 5) || now > QTime(22, 50))
        GTEST_SKIP() << "too close to midnight for a window around now";
    auto writeSchedule = [&now](unsigned ruleSet, int value, int index) {
        QString const directory = Quarn::FixedPath::rules(ruleSet);
        ASSERT_TRUE(QDir().mkpath(directory));
        Quarn::Config file(directory + QStringLiteral("/bandwidth.sch"), QString());
        XmlList defaults, item, bandwidth, days, list;
        defaults.set(QStringLiteral("BandwidthValue"), -1, XmlList::eSetModify);
        defaults.set(QStringLiteral("BandwidthUnitIndex"), 0, XmlList::eSetModify);
        file.set(QStringLiteral("DefaultBandwidth"), defaults, XmlList::eSetModify);
        item.set(QStringLiteral("StartTime"), now.addSecs(-120).toString(QStringLiteral("hh:mm:ss")),
                 XmlList::eSetModify);
        item.set(QStringLiteral("DurationHour"), 1u, XmlList::eSetModify);
        item.set(QStringLiteral("DurationMinute"), 0u, XmlList::eSetModify);
        bandwidth.set(QStringLiteral("BandwidthValue"), value, XmlList::eSetModify);
        bandwidth.set(QStringLiteral("BandwidthUnitIndex"), index, XmlList::eSetModify);
        item.set(QStringLiteral("Bandwidth"), bandwidth, XmlList::eSetModify);
        for (char const* day : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"})
            days.set(QStringLiteral("Day"), QString::fromLatin1(day), XmlList::eSetCreate);
        item.set(QStringLiteral("DayList"), days, XmlList::eSetModify);
        list.set(QStringLiteral("ScheduleItem"), item, XmlList::eSetCreate);
        file.set(QStringLiteral("ScheduleList"), list, XmlList::eSetModify);
        ASSERT_TRUE(file.save());
    };
    writeSchedule(1, 40, 3);
    writeSchedule(2, 10, 6);
    startNetCollector();
    startDispatcher(Dispatcher::eKindRemote, SOURCE_A, QStringLiteral("bandwidth.sch"));
    ASSERT_TRUE(waitUntil([this] { return connectionCount() == 1; }, 60));
    // 40 Kb/s are 5000 bytes a second.
    ASSERT_TRUE(waitUntil([this] { return mInfo->bandwidth() == 5000; }, 60)) << mInfo->bandwidth();
    XmlList rules;
    rules.set(QStringLiteral("Id"), 2u, XmlList::eSetModify);
    ASSERT_TRUE(Msg(mChild->address(), QStringLiteral("ContNewRules"), rules).send(true));
    EXPECT_TRUE(waitUntil([this] { return mInfo->bandwidth() == 1250000; }, 60)) << mInfo->bandwidth();
}

TEST(NetCollectorProcess, ScheduledBandwidthHoldsTheRateAndZeroHoldsTheLinkOpen)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                {QStringLiteral("--gtest_filter=DispatcherTest.DISABLED_ScheduledBandwidthHoldsTheRateAndZeroHoldsTheLinkOpen"),
                 QStringLiteral("--gtest_also_run_disabled_tests")});
    ASSERT_TRUE(child.waitForStarted(30000));
    if (!child.waitForFinished(600000)) {
        child.kill();
        child.waitForFinished(30000);
        FAIL() << "the bandwidth test did not end";
    }
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}

TEST_F(DispatcherTest, DISABLED_ScheduledBandwidthHoldsTheRateAndZeroHoldsTheLinkOpen)
{
    startNetCollector();
    startDispatcher(Dispatcher::eKindRemote, SOURCE_A);
    ASSERT_TRUE(waitUntil([this] { return connectionCount() == 1; }, 60));
    auto change = [this](int bandwidth, int index) {
        XmlList body;
        body.set(QStringLiteral("SchedulerBandwidth"), bandwidth, XmlList::eSetModify);
        body.set(QStringLiteral("SchedulerBandwidthIndex"), index, XmlList::eSetModify);
        ASSERT_TRUE(Msg(mChild->address(), QStringLiteral("SchedulerChangeBandwidth"), body).send(true));
    };
    std::uint64_t const throttle = 1250000;
    change(10, 6);
    ASSERT_TRUE(waitUntil([this] { return mInfo->bandwidth() == 1250000; }, 60));

    // Three and a half seconds' worth queued while sending is stopped, then
    // released at the scheduled bandwidth.
    change(0, 6);
    ASSERT_TRUE(waitUntil([this] { return mInfo->isPaused(); }, 60));
    std::vector<DisLogEntryPtr> entries;
    std::uint64_t queued = 0;
    for (std::uint64_t sequence = 1; queued < 3 * throttle + throttle / 2; ++sequence) {
        DisLogEntryPtr const entry = testEntry(sequence, SOURCE_A, 4096);
        ASSERT_TRUE(entry);
        entry->setAckCount(1);
        mInfo->add(entry, {DOCUMENTS});
        entries.push_back(entry);
        queued += entry->size();
    }
    drain();
    ASSERT_TRUE(mReceived.isEmpty());
    QElapsedTimer clock;
    clock.start();
    change(10, 6);

    // The channel grants a second's allowance at the start of each second
    // and holds the rest back until the next, its seconds counted from the
    // release: by any time after it no more has arrived than the allowances
    // granted up to then (one at the release and one a second since, and a
    // buffer that a send may take beyond an allowance). That holds however
    // loaded the machine is. On a machine quick enough to send an allowance well within
    // its second, the entries also arrive in one burst a second, and the
    // rate is read over whole seconds: the bytes that arrived before the
    // last burst, over the time from the first burst's start to the last
    // one's. A burst starts after a quiet spell; on a slow machine bursts
    // run together.
    struct Burst {
        qint64 miStartNs;
        std::uint64_t mulBytesBefore;
    };
    std::vector<Burst> bursts;
    std::uint64_t received = 0;
    qint64 lastArrival = 0;
    std::uint64_t mostAhead = 0;
    ASSERT_TRUE(waitUntil([&] {
        qsizetype const before = mReceived.size();
        drain();
        if (mReceived.size() != before) {
            qint64 const now = clock.nsecsElapsed();
            if (bursts.empty() || now - lastArrival >= 300000000)
                bursts.push_back({now, received});
            lastArrival = now;
            for (qsizetype i = before; i < mReceived.size(); ++i)
                received += mReceived[i].mpoEntry->size();
            auto const granted =
                static_cast<std::uint64_t>(double(throttle) * 1.05 * (double(now) / 1e9 + 1.0)) + (256u << 10);
            if (received > granted)
                mostAhead = std::max(mostAhead, received - granted);
        }
        return mReceived.size() == static_cast<int>(entries.size());
    }, 120));
    EXPECT_EQ(mostAhead, 0u) << "more arrived than the allowances granted up to then";
    if (bursts.size() >= 2) {
        double const seconds = double(bursts.back().miStartNs - bursts.front().miStartNs) / 1e9;
        double const rate = double(bursts.back().mulBytesBefore) / seconds;
        EXPECT_NEAR(rate, double(throttle), 0.1 * double(throttle))
            << bursts.size() << " bursts, " << bursts.back().mulBytesBefore << " bytes in " << seconds << " s";
    } else {
        std::printf("the allowances ran together: the rate over whole seconds is not read\n");
    }

    // 0: nothing more is sent, and the link stays.
    NetConnectionPtr link;
    {
        std::lock_guard<std::mutex> lock(mConnectionsMutex);
        link = mConnections.value(0);
    }
    change(0, 6);
    ASSERT_TRUE(waitUntil([this] { return mInfo->isPaused(); }, 60));
    Batch const held(20, SOURCE_A, entries.size() + 1);
    held.queue(*mInfo);
    EXPECT_FALSE(waitUntil([&] {
        drain();
        return mReceived.size() > static_cast<int>(entries.size());
    }, 2));
    EXPECT_EQ(connectionCount(), 1);
    // Lifted: the same link carries them.
    change(-1, 3);
    ASSERT_TRUE(waitUntil([&] {
        drain();
        return mReceived.size() == static_cast<int>(entries.size()) + 20;
    }, 60));
    std::lock_guard<std::mutex> lock(mConnectionsMutex);
    ASSERT_EQ(mConnections.size(), 1);
    EXPECT_EQ(mConnections.front(), link);
}

// The hub starts mirror processes by the logical name "mirror", on demand only.
TEST(DispatcherProgramList, TheShippedProgramListNamesTheMirror)
{
    QFile file(QStringLiteral(QUARN_SOURCE_DIR "/config/programinformation.cfg"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    XmlList programs;
    ASSERT_TRUE(programs.fromBinary(file.readAll()));
    XmlList entry;
    ASSERT_TRUE(programs.get(entry, QStringLiteral("mirror")));
    QString executable;
    EXPECT_TRUE(entry.get(executable, QStringLiteral("WindowsProcessName")));
    EXPECT_EQ(executable, QStringLiteral("bin/mirror"));
    unsigned order = 0;
    EXPECT_FALSE(entry.get(order, QStringLiteral("ServiceStartOrder")));
}
