// Replication control: without a driver connection the failures are logged;
// against the real capture daemon a stop removes the driver's rules file (a
// file written then is not captured) and a start puts the rule set's rules
// back whole and asks the real stand-in repository, through its real
// dispatcher, for a resynchronisation; pause and resume hold and release
// that dispatcher; the node statistics and the node manager get their posts.

#include "replication/distributor/collectorsstopping.h"
#include "replication/distributor/dispatcher.h"
#include "replication/distributor/logcollector.h"
#include "replication/distributor/tests/controllerprobe.h"

#include "filterdriver/fuse/tests/capturedaemon.h"
#include "filterdriver/fuse/tests/qfjournal.h"

#include "baselibrary/childmanager.h"
#include "platform/atomicfile.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>

#include <sys/stat.h>

using namespace ControllerTesting;
using Quarn::ChildManager;
using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

unsigned const RULE_SET = 2;
// The rule set the daemon's own rules name ("$3"): Documents of this node to
// the local repository.
unsigned const CAPTURE_RULE_SET = 3;
QString const MARKER = QStringLiteral("ReplicationTestMarker");

std::string const JOURNALED_RULES = [] {
    std::string text = "$3\n";
    int id = 1;
    for (char const* operation : {"create", "write", "close"})
        text += "[" + std::to_string(id++) + "]\naction=log_changed_and_data\npath=*/\noperation=" + operation +
                "\nmode=journaled\n";
    return text;
}();

using LogLines = ControllerProbe::LogLines;

LogLines lines(std::initializer_list<QPair<unsigned, QString>> items)
{
    return LogLines(items);
}

QPair<unsigned, QString> logged(unsigned level, char const* text)
{
    return qMakePair(level, QString::fromLatin1(text));
}

class ControllerReplicationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sHub = new DispatchTestHub();
        ASSERT_TRUE(sHub->start());
        sStatistics = new Recorder(QStringLiteral("NodeMetrics"), QStringLiteral("Stats"));
        ASSERT_TRUE(sStatistics->start());
        // Projects of this node goes to the local repository.
        QString const self = Quarn::Context::machineName().fullName();
        ASSERT_TRUE(writeRuleSet(RULE_SET, {}, {repository(9, self, self)}, QByteArray::fromStdString(JOURNALED_RULES)));
        ASSERT_TRUE(writeRuleSet(CAPTURE_RULE_SET, {}, {repository(10, self, self, true)},
                                 QByteArray::fromStdString(JOURNALED_RULES)));
    }

    static void TearDownTestSuite()
    {
        delete sStatistics;
        sStatistics = nullptr;
        delete sHub;
        sHub = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(sHub != nullptr && sHub->contextValid());
        ASSERT_TRUE(mDir.isValid());
        sStatistics->clear();
        mController = std::make_unique<Controller>();
        ControllerProbe::prepare(*mController, mLog);
        mChildren.initialize(ChildManager::CMRunning, ChildManager::eDoNotHonorHubShutdown);
        mChildren.addMsgHandler(QStringLiteral("DispatcherReadyPost"),
                                Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction([this](Msg const&) {
                                    ++mReady;
                                    return Quarn::eMsgResultHandled;
                                })));
    }

    void TearDown() override
    {
        if (mChild) {
            mChild->shutdown();
            waitUntil([this] { return mChildren.childCount() == 0; });
        }
        mChildren.release();
        mRepository.kill();
        mController.reset();
        if (mCollector)
            mCollector.reset();
        if (mDaemon != nullptr && mDaemon->running())
            mDaemon->stop(SIGTERM);
        mDaemon.reset();
    }

    // Records the statistics posts between two markers.
    std::vector<Recorder::Received> statisticsSince(QString const& name)
    {
        Msg(MsgAddress(QStringLiteral("NodeMetrics"), QStringLiteral("Stats")), MARKER, XmlList()).send(true);
        EXPECT_TRUE(waitUntil([] { return !sStatistics->received(MARKER).empty(); }));
        std::vector<Recorder::Received> out;
        for (Recorder::Received const& item : sStatistics->received()) {
            if (item.msName == MARKER)
                break;
            if (item.msName == name)
                out.push_back(item);
        }
        sStatistics->clear();
        return out;
    }

    static bool boolValue(Recorder::Received const& item, QString const& key)
    {
        bool value = false;
        item.moBody.get(value, key);
        return value;
    }

    Quarn::MsgResult handle(QString const& name, XmlList const& body = XmlList())
    {
        return ControllerProbe::handle(*mController, name, Msg(Quarn::Context::address(), name, body));
    }

    // The stand-in repository and a real repository dispatcher for Projects
    // of this node, linked to it.
    void startDispatcher(unsigned policy = PROJECTS, unsigned ruleSet = RULE_SET)
    {
        QFile::remove(sHub->home() + QStringLiteral("/Repository.applied"));
        ASSERT_TRUE(mRepository.start(QStringLiteral(QUARN_REPOSITORY_HELPER), QStringList(), sHub->node().environment(),
                                      30000));
        ASSERT_GE(mRepository.waitFor(QStringLiteral("ready")), 0);
        mInfo = boost::make_shared<DispatcherInfo>(Quarn::Context::machineName(), Quarn::Context::machineName(),
                                                   QList<unsigned>{policy}, Dispatcher::eKindRepository, 1ull << 30,
                                                   1ull << 30, static_cast<int>(ruleSet), QString(),
                                                   eFilterFilesystem, mDir.filePath(QStringLiteral("cache")));
        QString const name = QStringLiteral("Distributor Localdis %1").arg(mInfo->id());
        mDispatcher = boost::make_shared<Dispatcher>(name, mInfo);
        mChild.reset(new ChildManager::Child(Dispatcher::start(mDispatcher), name, ChildManager::Child::eDoNotFreeze,
                                             ChildManager::Child::eDoNotShutdownOnExit));
        mChildren.addChild(mChild);
        ASSERT_TRUE(mChildren.waitForReady(mChild));
        ASSERT_TRUE(waitUntil([this] { return mReady > 0; }));
        mInfo->prepareWakeMessage();
        ASSERT_GE(mRepository.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("source data")); }),
                  0);
        ControllerProbe::dispatchers(*mController).insert(mInfo->id(), mInfo);
        RulesPtr const rules = boost::make_shared<Rules>(static_cast<int>(ruleSet));
        ASSERT_EQ(rules->ruleSetId(), ruleSet);
        ASSERT_TRUE(rules->isValid());
        ASSERT_TRUE(rules->createRoutes(ControllerProbe::dispatchers(*mController)));
        ControllerProbe::rules(*mController) = rules;
    }

    int appliedCount()
    {
        QFile file(sHub->home() + QStringLiteral("/Repository.applied"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return static_cast<int>(file.readAll().count('\n'));
    }

    // The capture daemon over a tree of its own and a sync collector linked
    // to its command port (its logging ports are not read).
    bool startDaemon()
    {
        if (!captureDaemonPossible())
            return false;
        chmod(mDir.path().toUtf8().constData(), 0755);
        mDaemon = std::make_unique<CaptureDaemon>(mDir.path().toStdString());
        std::ofstream(mDaemon->home() + "/filter/rules") << JOURNALED_RULES;
        mDaemon->setControl("DebugLevel=NONE\nDebugToFile=FALSE\n");
        std::string failure;
        EXPECT_TRUE(mDaemon->start(failure)) << failure;
        if (!mDaemon->running())
            return false;
        mCollector = std::make_unique<ChannelCollector>(QStringLiteral("Distributor Collector Sync"), false,
                                                        std::make_shared<MemoryLogList>());
        mCollector->setPortDirectory(QString::fromStdString(mDaemon->home() + "/runtime/capturefilter"));
        EXPECT_TRUE(mCollector->connectCommandPort());
        ControllerProbe::syncCollector(*mController) = mCollector.get();
        return true;
    }

    QString driverRules() const { return QString::fromStdString(mDaemon->home() + "/filter/rules"); }

    void writeInTree(std::string const& name) const
    {
        std::ofstream(mDaemon->tree() + "/" + name, std::ios::binary) << "some data";
    }

    // Whether any journal record of the daemon names the file.
    bool journalled(std::string const& name) const
    {
        std::string const directory = mDaemon->home() + "/filter/log";
        for (QString const& file : QDir(QString::fromStdString(directory))
                                       .entryList(QStringList{QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
            for (JournalRecord const& record : readJournal(directory + "/" + file.toStdString()).mtRecords) {
                if (record.msPath.find(name) != std::string::npos)
                    return true;
            }
        }
        return false;
    }

    QTemporaryDir mDir;
    LogLines mLog;
    std::unique_ptr<Controller> mController;
    ChildManager mChildren;
    int mReady = 0;
    HubLineProgram mRepository;
    DispatcherInfoPtr mInfo;
    DispatcherPtr mDispatcher;
    ChildManager::ChildPointer mChild;
    std::unique_ptr<CaptureDaemon> mDaemon;
    std::unique_ptr<ChannelCollector> mCollector;

    static DispatchTestHub* sHub;
    static Recorder* sStatistics;
};

DispatchTestHub* ControllerReplicationTest::sHub = nullptr;
Recorder* ControllerReplicationTest::sStatistics = nullptr;

} // namespace

TEST_F(ControllerReplicationTest, WithoutADriverConnectionStopAndStartLogTheirFailure)
{
    handle(QStringLiteral("DistributorStopReplication"));
    EXPECT_EQ(mLog, lines({logged(2, "User has requested to stop the data change agent"),
                           logged(4, "Failed to stop the data change agent")}));
    mLog.clear();
    // Rules loaded, no driver: still a failure, and nothing is sent.
    ControllerProbe::rules(*mController) = boost::make_shared<Rules>(static_cast<int>(RULE_SET));
    handle(QStringLiteral("DistributorStartReplication"));
    EXPECT_EQ(mLog, lines({logged(2, "User has requested to start the data change agent"),
                           logged(4, "Failed to start the data change agent")}));
    EXPECT_TRUE(statisticsSince(QStringLiteral("ReplicationStopped")).empty());
    EXPECT_FALSE(ControllerProbe::replicationStopped(*mController));
}

TEST_F(ControllerReplicationTest, PauseWithoutDispatchersSendsNothing)
{
    handle(QStringLiteral("DistributorPauseReplication"));
    handle(QStringLiteral("DistributorResumeReplication"));
    EXPECT_EQ(mLog, lines({logged(2, "User has requested to stop distributing replication data"),
                           logged(2, "User has requested to start distributing replication data")}));
    EXPECT_TRUE(statisticsSince(QStringLiteral("ReplicationPaused")).empty());
}

TEST_F(ControllerReplicationTest, DiskSpaceCriticalWithoutADriverLogsBothAndEnds)
{
    EXPECT_EQ(handle(QStringLiteral("DiskSpaceCriticalPost")), Quarn::eMsgResultExit);
    EXPECT_EQ(mLog,
              lines({logged(4, "Failed to stop the data change agent"),
                     logged(4, "Disk space critical: Please free disk space and restart the QuarnHub service"),
                     logged(3, "Replication from and to this machine has stopped, a resynchronization will be required")}));
}

TEST_F(ControllerReplicationTest, FilterStateReachesTheNodeManager)
{
    Recorder manager(QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
    ASSERT_TRUE(manager.start());
    XmlList body;
    body.clear();
    body.set(QStringLiteral("FilterConnected"), false, XmlList::eSetCreate);
    // Rules without a file-system policy stream: only a trace.
    handle(QStringLiteral("DistribFilterStatePost"), body);
    EXPECT_TRUE(mLog.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !manager.received(QStringLiteral("DistribFilterStatePost")).empty(); }));
    bool connected = true;
    manager.received(QStringLiteral("DistribFilterStatePost")).front().moBody.get(connected,
                                                                                   QStringLiteral("FilterConnected"));
    EXPECT_FALSE(connected);
}

TEST_F(ControllerReplicationTest, StopRemovesTheDriversRulesAndStartRestoresThemAndAsksForAResync)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    startDispatcher();
    ASSERT_TRUE(startDaemon());
    ASSERT_EQ(mCollector->rulesPath(), driverRules());

    handle(QStringLiteral("DistributorStopReplication"));
    EXPECT_FALSE(QFile::exists(driverRules()));
    EXPECT_TRUE(ControllerProbe::replicationStopped(*mController));
    EXPECT_EQ(mLog, lines({logged(2, "User has requested to stop the data change agent"),
                           logged(2, "Data change agent stopped")}));
    std::vector<Recorder::Received> posts = statisticsSince(QStringLiteral("ReplicationStopped"));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_TRUE(boolValue(posts[0], QStringLiteral("ReplicationStoppedValue")));
    writeInTree("written-while-stopped.txt");

    // A second stop only logs the request.
    mLog.clear();
    handle(QStringLiteral("DistributorStopReplication"));
    EXPECT_EQ(mLog, lines({logged(2, "User has requested to stop the data change agent")}));
    EXPECT_TRUE(statisticsSince(QStringLiteral("ReplicationStopped")).empty());

    mLog.clear();
    handle(QStringLiteral("DistributorStartReplication"));
    EXPECT_EQ(mLog, lines({logged(2, "User has requested to start the data change agent"),
                           logged(2, "Data change agent started")}));
    EXPECT_FALSE(ControllerProbe::replicationStopped(*mController));
    QFile rules(driverRules());
    ASSERT_TRUE(rules.open(QIODevice::ReadOnly));
    EXPECT_EQ(rules.readAll().toStdString(), JOURNALED_RULES);
    EXPECT_FALSE(QFile::exists(Quarn::Platform::replaceFileTemporaryPath(driverRules())));
    posts = statisticsSince(QStringLiteral("ReplicationStopped"));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_FALSE(boolValue(posts[0], QStringLiteral("ReplicationStoppedValue")));
    QString const expected = QStringLiteral("resync required %1 replication_stopped %2")
                                 .arg(Quarn::Context::machineName().fullName())
                                 .arg(PROJECTS);
    EXPECT_GE(mRepository.waitFor(expected), 0) << mRepository.lines().join(QLatin1Char('\n')).toStdString();

    // Capture runs again: a file written now is captured, the one written
    // while stopped never was.
    writeInTree("written-after-start.txt");
    EXPECT_TRUE(waitUntil([this] { return journalled("written-after-start.txt"); }, 30));
    EXPECT_FALSE(journalled("written-while-stopped.txt"));
}

TEST_F(ControllerReplicationTest, AFailedStartLeavesCaptureStoppedAndSaysSo)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    ASSERT_TRUE(startDaemon());
    ControllerProbe::rules(*mController) = boost::make_shared<Rules>(static_cast<int>(RULE_SET));
    handle(QStringLiteral("DistributorStopReplication"));
    ASSERT_TRUE(ControllerProbe::replicationStopped(*mController));
    EXPECT_EQ(statisticsSince(QStringLiteral("ReplicationStopped")).size(), 1u);

    // The rule set's filter rules cannot be read.
    QString const source = Quarn::FixedPath::rules(RULE_SET) + QStringLiteral("/filterrules.cfg");
    QString const aside = source + QStringLiteral(".aside");
    ASSERT_TRUE(QFile::rename(source, aside));
    ASSERT_TRUE(QDir().mkpath(source));
    mLog.clear();
    handle(QStringLiteral("DistributorStartReplication"));
    EXPECT_TRUE(QDir().rmdir(source));
    EXPECT_TRUE(QFile::rename(aside, source));
    EXPECT_EQ(mLog, lines({logged(2, "User has requested to start the data change agent"),
                           logged(4, "Failed to start the data change agent")}));
    EXPECT_TRUE(ControllerProbe::replicationStopped(*mController));
    EXPECT_FALSE(QFile::exists(driverRules()));
    EXPECT_TRUE(statisticsSince(QStringLiteral("ReplicationStopped")).empty());

    // A rules file that is there is replaced whole, never removed first;
    // one that every user could read becomes root's and the administrators'
    // alone, as every new one is.
    ASSERT_TRUE(writeFile(driverRules(), "$3\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(driverRules()).constData(), 0644), 0);
    EXPECT_TRUE(ControllerProbe::installFilterRules(*mController, static_cast<int>(RULE_SET)));
    QFile rules(driverRules());
    ASSERT_TRUE(rules.open(QIODevice::ReadOnly));
    EXPECT_EQ(rules.readAll().toStdString(), JOURNALED_RULES);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(driverRules()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(ControllerReplicationTest, PauseHoldsTheDispatcherAndResumeSends)
{
    startDispatcher();
    ASSERT_TRUE(waitUntil([this] { return !mInfo->isPaused(); }));
    handle(QStringLiteral("DistributorPauseReplication"));
    EXPECT_EQ(mLog, lines({logged(2, "User has requested to stop distributing replication data"),
                           logged(2, "Distribution stopped")}));
    std::vector<Recorder::Received> posts = statisticsSince(QStringLiteral("ReplicationPaused"));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_TRUE(boolValue(posts[0], QStringLiteral("ReplicationPausedValue")));
    // A paused dispatcher moves to its disk cache.
    auto inDiskCache = [this] {
        bool cached = false;
        mInfo->queuedBytes(cached);
        return cached;
    };
    ASSERT_TRUE(waitUntil([&] { return mInfo->isPaused() && inDiskCache(); }));

    std::vector<DisLogEntryPtr> entries;
    EntryShape shape;
    shape.rules = {11};
    shape.ruleSet = RULE_SET;
    for (std::uint64_t sequence : {1u, 2u, 3u}) {
        shape.sequence = sequence;
        entries.push_back(makeEntry(shape, Quarn::Context::machineName()));
        ControllerProbe::processLogEntry(*mController, entries.back());
    }
    mInfo->wakeup();
    // Written to the cache, the entries count as acknowledged; nothing is
    // applied while paused.
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(entries.begin(), entries.end(), [](DisLogEntryPtr const& entry) { return entry->isAcked(); });
    }));
    EXPECT_FALSE(waitUntil([this] { return appliedCount() > 0; }, 1));
    EXPECT_TRUE(inDiskCache());
    bool cached = false;
    EXPECT_GT(mInfo->queuedBytes(cached), 0u);

    mLog.clear();
    handle(QStringLiteral("DistributorResumeReplication"));
    EXPECT_EQ(mLog, lines({logged(2, "User has requested to start distributing replication data"),
                           logged(2, "Distribution started")}));
    posts = statisticsSince(QStringLiteral("ReplicationPaused"));
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_FALSE(boolValue(posts[0], QStringLiteral("ReplicationPausedValue")));
    EXPECT_TRUE(waitUntil([this] { return appliedCount() == 3; }));
    // Once the repository has applied them, the dispatcher leaves its cache.
    EXPECT_TRUE(waitUntil([&] { return !inDiskCache(); }));
}

TEST_F(ControllerReplicationTest, ReplicationControlIsTakenFromThisNodeAndItsMasterOnly)
{
    MachineName const other(QStringLiteral("hostx@0009"));
    auto from = [](MachineName const& machine) {
        return Msg(Quarn::Authorization(), MsgAddress(machine, QStringLiteral("Console"), QStringLiteral("Console")),
                   Quarn::Context::address(), QStringLiteral("DistributorStopReplication"), XmlList());
    };
    ControllerProbe::watchMaster(*mController);
    EXPECT_TRUE(ControllerProbe::replicationControlAllowed(*mController, from(Quarn::Context::machineName())));
    EXPECT_FALSE(ControllerProbe::replicationControlAllowed(*mController, from(other)));

    // The local node manager names the other node as the master.
    MsgAddress const controller = Quarn::Context::address();
    std::thread manager([controller, other] {
        Quarn::Context::run(
            [controller, other] {
                XmlList body;
                body.clear();
                body.set(QStringLiteral("State"), QStringLiteral("Connected"), XmlList::eSetCreate);
                body.set(QStringLiteral("Master"), other.fullName(), XmlList::eSetCreate);
                body.set(QStringLiteral("Authorized"), true, XmlList::eSetCreate);
                Msg(controller, QStringLiteral("NodeMgrMasterStatePost"), body).send(true);
            },
            Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, QStringLiteral("Test Manager"),
            QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
    });
    manager.join();
    EXPECT_TRUE(waitUntil([&] { return ControllerProbe::replicationControlAllowed(*mController, from(other)); }));
    EXPECT_FALSE(ControllerProbe::replicationControlAllowed(*mController, from(MachineName(QStringLiteral("hosty@0010")))));
}

TEST_F(ControllerReplicationTest, AWrittenFileIsCapturedRoutedAppliedAndItsAcknowledgementAdvancesTheState)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    startDispatcher(DOCUMENTS, CAPTURE_RULE_SET);
    // Until it is connected the dispatcher is paused: what it is given then
    // goes to its disk cache, counts as acknowledged once written there, and
    // is applied only when the cache is read back. This test follows the
    // direct path.
    ASSERT_TRUE(waitUntil([this] { return !mInfo->isPaused(); }));
    ASSERT_TRUE(startDaemon());
    // The journal collector over the daemon's journals, as the controller
    // starts it.
    auto list = std::make_shared<FileLogList>(FileLogState(), 1u << 30, 1u << 29, false);
    ControllerProbe::logList(*mController) = list;
    QString const statePath = mDir.filePath(QStringLiteral("dis-state"));
    ControllerProbe::stateFile(*mController) = DistributorStateFile(statePath, DistributorStateFile::eFilesystem);
    ASSERT_TRUE(ControllerProbe::stateFile(*mController).open());
    collectorsStopping = false;
    LogCollector collector(Quarn::ThreadComms(QStringLiteral("Distributor Collector Log")),
                           QString::fromStdString(mDaemon->home() + "/filter/log"), list);
    std::thread thread([&collector] { collector.threadMain(); });
    ASSERT_TRUE(Msg::wait(QStringLiteral("MsgConnectedPost"), WAIT_SECONDS).isValid());

    writeInTree("captured.txt");
    ASSERT_TRUE(waitUntil([this] { return journalled("captured.txt"); }, 30));
    // The last record of the file's capture, as the journal holds it.
    std::uint64_t last = 0;
    std::string const directory = mDaemon->home() + "/filter/log";
    for (QString const& file : QDir(QString::fromStdString(directory))
                                   .entryList(QStringList{QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        for (JournalRecord const& record : readJournal(directory + "/" + file.toStdString()).mtRecords) {
            if (record.msPath.find("captured.txt") != std::string::npos)
                last = std::max(last, record.muiSequence);
        }
    }
    ASSERT_GT(last, 0u);

    // The controller's passes, as "CollectorGotLogs" and the heartbeat run
    // them, until the state file holds the acknowledgement.
    auto saved = [&statePath] {
        QFile file(statePath);
        FileLogState state;
        if (file.open(QIODevice::ReadOnly))
            state.decode(file.readAll(), QString());
        return state;
    };
    EXPECT_TRUE(waitUntil([&] {
        ControllerProbe::nextStateWrite(*mController) = 0;
        ControllerProbe::processLogs(*mController);
        return saved().mulCurrentAck >= last;
    }));
    EXPECT_GE(list->state().mulCurrentAck, last);
    EXPECT_GT(appliedCount(), 0);
    // Every applied line is this node's Documents.
    QFile applied(sHub->home() + QStringLiteral("/Repository.applied"));
    ASSERT_TRUE(applied.open(QIODevice::ReadOnly));
    for (QByteArray const& line : applied.readAll().split('\n')) {
        if (!line.isEmpty())
            EXPECT_TRUE(line.startsWith((Quarn::Context::machineName().fullName() + QStringLiteral(" 1 ")).toUtf8()))
                << line.toStdString();
    }

    collectorsStopping = true;
    thread.join();
    collectorsStopping = false;
}

TEST_F(ControllerReplicationTest, ALargeJournalFileMakesTheDriverStartANewOne)
{
    if (!captureDaemonPossible())
        GTEST_SKIP() << "mounting needs root and /dev/fuse";
    startDispatcher(DOCUMENTS, CAPTURE_RULE_SET);
    ASSERT_TRUE(startDaemon());
    auto list = std::make_shared<FileLogList>(FileLogState(), 1u << 30, 1u << 29, false);
    ControllerProbe::logList(*mController) = list;
    ControllerProbe::stateFile(*mController) =
        DistributorStateFile(mDir.filePath(QStringLiteral("dis-state")), DistributorStateFile::eFilesystem);
    ASSERT_TRUE(ControllerProbe::stateFile(*mController).open());
    // Larger than the records a new journal file starts with, smaller than
    // what the writes below make.
    ControllerProbe::maxFilterLogSize(*mController) = 2000;
    collectorsStopping = false;
    LogCollector collector(Quarn::ThreadComms(QStringLiteral("Distributor Collector Log")),
                           QString::fromStdString(mDaemon->home() + "/filter/log"), list);
    std::thread thread([&collector] { collector.threadMain(); });
    ASSERT_TRUE(Msg::wait(QStringLiteral("MsgConnectedPost"), WAIT_SECONDS).isValid());
    QString const directory = QString::fromStdString(mDaemon->home() + "/filter/log");
    auto journals = [&directory] {
        return QDir(directory).entryList(QStringList{QStringLiteral("*.log")}, QDir::Files, QDir::Name);
    };
    // The new file is one not there before: once the collector has read the
    // full file to its end record, a pass removes it, so the count of files
    // may be back where it was at the next look.
    QStringList const before = journals();
    auto switched = [&] {
        QStringList const now = journals();
        return std::any_of(now.begin(), now.end(), [&before](QString const& name) { return !before.contains(name); });
    };

    for (int i = 0; i < 10; ++i)
        writeInTree("large-" + std::to_string(i) + ".txt");
    // Past the limit the controller asks the driver for a new journal file
    // (nothing else does here). The flag it keeps meanwhile may rise and fall
    // within one pass, so the new file is what is waited for.
    EXPECT_TRUE(waitUntil([&] {
        ControllerProbe::processLogs(*mController);
        return switched();
    })) << "last position " << list->lastAddedPosition() << ", journal files " << journals().join(u' ').toStdString()
        << ", daemon running " << mDaemon->running() << ", last write journalled " << journalled("large-9.txt")
        << ", collector said: "
        << collector.systemLogEntries().join(QStringLiteral(" | ")).toStdString();
    // The next capture lands early in the new file.
    writeInTree("after-switch.txt");
    EXPECT_TRUE(waitUntil([&] {
        ControllerProbe::processLogs(*mController);
        return !ControllerProbe::logFileSwitchPending(*mController);
    }, 30)) << list->lastAddedPosition();

    collectorsStopping = true;
    thread.join();
    collectorsStopping = false;
}
