// The controller object in this process: its settings, its operations over
// every dispatcher, who may send it what, and the start of a dispatcher
// that ends before it is ready. The test's own context (attached to a real
// hub) plays the controller's thread.

#include "replication/distributor/controller.h"
#include "replication/distributor/dispatcher.h"
#include "replication/distributor/tests/distributortestnode.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/threadcomms.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>

#include <boost/make_shared.hpp>

// Reaches the controller's private parts for these tests.
class ControllerTestAccess {
public:
    explicit ControllerTestAccess(Controller& controller) : moController(controller) {}

    void addDispatcher(DispatcherInfoPtr const& info) { moController.mqDispatchers.insert(info->id(), info); }
    void setRules(RulesPtr const& rules) { moController.mpRules = rules; }
    int dispatcherCount() const { return static_cast<int>(moController.mqDispatchers.size()); }
    void setDiskCachePath(QString const& path) { moController.msDiskCachePath = path; }
    boost::shared_ptr<Quarn::SampleCollector> resyncOut() const { return moController.mpResyncNetOutSamples; }

    void networkOutRate(quint64& minimum, quint64& maximum, quint64& value)
    {
        moController.networkOutRate(minimum, maximum, value);
    }
    void cacheUsage(quint64& minimum, quint64& maximum, quint64& value, QString& state, bool local)
    {
        moController.cacheUsage(minimum, maximum, value, state, local);
    }
    bool ownThread(Quarn::Msg const& message)
    {
        return moController.senderAllowed(message, Controller::eSenderOwnThread);
    }
    bool nodeManager(Quarn::Msg const& message)
    {
        return moController.senderAllowed(message, Controller::eSenderNodeManager);
    }
    bool ownOrMaster(Quarn::Msg const& message)
    {
        return moController.senderAllowed(message, Controller::eSenderOwnOrMaster);
    }
    void setOwnAddress() { moController.moOwnAddress = Quarn::Context::address(); }
    bool startLocalRepositoryDispatcher()
    {
        Rules::ReplaySource source;
        source.moSource = Quarn::MachineName(DistributorTestNode::MACHINE);
        source.miFilterType = eFilterFilesystem;
        source.mtRepositoryPolicies = {1};
        return moController.startLocalDispatcher(Dispatcher::eKindRepository, source, eFilterFilesystem, {1}, 0);
    }
    int threadCount() const { return moController.moThreads.size(); }
    void setSwitchingRules(bool switching) { moController.mbSwitchingRules = switching; }
    int pendingRuleSetRequests() const { return static_cast<int>(moController.mqPendingRuleSetRequests.size()); }
    void setResyncProcess(Quarn::MsgAddress const& address) { moController.moResyncProcessAddress = address; }
    MonitorRequests& monitorRequests() { return moController.moMonitorRequests; }
    Quarn::MsgResult getRuleSet(Quarn::Msg const& message) { return moController.handleGetRuleSet(message); }
    Quarn::MsgResult monitorRequest(Quarn::Msg const& message) { return moController.handleMonitorRequest(message); }
    Quarn::MsgResult monitorCancel(Quarn::Msg const& message) { return moController.handleMonitorCancel(message); }
    bool waitForDispatcherReady(QString const& name, boost::shared_ptr<boost::thread> const& thread)
    {
        return moController.waitForDispatcherReady(name, thread);
    }

private:
    Controller& moController;
};

namespace {

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

class ControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sNode = new DistributorTestNode();
        ASSERT_TRUE(sNode->prepare());
        ASSERT_TRUE(sNode->start(false, false));
    }

    static void TearDownTestSuite()
    {
        delete sNode;
        sNode = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(sNode != nullptr);
        QFile::remove(Quarn::FixedPath::config() + QStringLiteral("/distributor.cfg"));
    }

    void TearDown() override { QFile::remove(Quarn::FixedPath::config() + QStringLiteral("/distributor.cfg")); }

    static void writeConfig(QList<QPair<QString, unsigned long long>> const& values)
    {
        Quarn::ConfigLocal config(QStringLiteral("distributor.cfg"));
        for (auto const& value : values)
            config.set(value.first, value.second, XmlList::eSetModify);
        ASSERT_TRUE(config.save());
    }

    static DispatcherInfoPtr info(int kind, int ruleSet, QString const& directory)
    {
        return boost::make_shared<DispatcherInfo>(MachineName(DistributorTestNode::MACHINE), MachineName(),
                                                  QList<unsigned>{1}, kind, 104857600ull, 4294967296ull, ruleSet,
                                                  QString(), eFilterFilesystem, directory);
    }

    static DistributorTestNode* sNode;
};

DistributorTestNode* ControllerTest::sNode = nullptr;

} // namespace

TEST_F(ControllerTest, SettingsDefaultWithoutConfigurationFile)
{
    Controller controller;
    EXPECT_EQ(controller.maxMemoryCache(), 104857600ull);
    EXPECT_EQ(controller.maxDiskCache(), 4294967296ull);
    EXPECT_EQ(controller.inputHighWatermark(), 115343360ull);
    EXPECT_EQ(controller.inputLowWatermark(), 57671680ull);
    EXPECT_FALSE(controller.keepFilterLogs());
    EXPECT_EQ(controller.diskCachePath(), Quarn::FixedPath::db());
    // The made-up records' sequence starts at the seconds of now above bit 32.
    quint64 const seconds = Quarn::Context::systemTime() / 1000;
    EXPECT_LE(controller.spoofSequence() >> 32, seconds);
    EXPECT_GE(controller.spoofSequence() >> 32, seconds - 5);
    EXPECT_EQ(controller.spoofSequence() & 0xffffffffull, 0u);
}

TEST_F(ControllerTest, WatermarksFollowTheMemoryCacheIn64Bits)
{
    struct Case {
        QList<QPair<QString, unsigned long long>> values;
        unsigned long long high;
        unsigned long long low;
    };
    QList<Case> const cases{
        {{{QStringLiteral("MaxMemoryCache"), 209715200ull}}, 230686720ull, 115343360ull},
        // 8 GiB: the derived marks keep their size instead of wrapping to 32 bits.
        {{{QStringLiteral("MaxMemoryCache"), 8589934592ull}}, 9448928051ull, 4724464025ull},
        // A configured high mark alone keeps the default low mark.
        {{{QStringLiteral("InputHighWatermark"), 1000000ull}}, 1000000ull, 57671680ull},
        {{{QStringLiteral("InputHighWatermark"), 1000000ull}, {QStringLiteral("InputLowWatermark"), 4000ull}},
         1000000ull,
         4000ull},
    };
    for (Case const& test : cases) {
        writeConfig(test.values);
        Controller controller;
        EXPECT_EQ(controller.inputHighWatermark(), test.high) << test.values.first().first.toStdString();
        EXPECT_EQ(controller.inputLowWatermark(), test.low) << test.values.first().first.toStdString();
    }
}

TEST_F(ControllerTest, UncreatableDiskCachePathFallsBackToTheConfigurationDirectory)
{
    QString const blocker = sNode->path(QStringLiteral("plainfile"));
    ASSERT_TRUE(DistributorTestNode::writeFile(blocker, "x"));
    Quarn::ConfigLocal config(QStringLiteral("distributor.cfg"));
    config.set(QStringLiteral("DiskCachePath"), blocker + QStringLiteral("/cache"), XmlList::eSetModify);
    config.set(QStringLiteral("KeepFilterLogs"), true, XmlList::eSetModify);
    ASSERT_TRUE(config.save());
    Controller controller;
    EXPECT_EQ(controller.diskCachePath(), Quarn::FixedPath::config());
    EXPECT_TRUE(controller.keepFilterLogs());
}

TEST_F(ControllerTest, NetworkOutRateAddsRemoteDispatchersAndResyncAndIsCapped)
{
    Controller controller;
    ControllerTestAccess access(controller);
    quint64 minimum = 1;
    quint64 maximum = 0;
    quint64 value = 1;
    access.networkOutRate(minimum, maximum, value);
    EXPECT_EQ(minimum, 0u);
    EXPECT_EQ(maximum, 1000000000u);
    EXPECT_EQ(value, 0u);

    DispatcherInfoPtr const remote = info(Dispatcher::eKindRemote, 0, sNode->path(QStringLiteral("c1")));
    DispatcherInfoPtr const local = info(Dispatcher::eKindRepository, 0, sNode->path(QStringLiteral("c2")));
    access.addDispatcher(remote);
    access.addDispatcher(local);
    remote->sampleCollector()->addSample(3000);
    local->sampleCollector()->addSample(7000);
    access.resyncOut()->addSample(500);
    access.networkOutRate(minimum, maximum, value);
    EXPECT_EQ(value, static_cast<quint64>(remote->sampleCollector()->averageSamples() +
                                          access.resyncOut()->averageSamples()));
    EXPECT_GT(value, 0u);

    access.resyncOut()->addSample(100000000000ll);
    access.networkOutRate(minimum, maximum, value);
    EXPECT_EQ(value, 1000000000u);
}

TEST_F(ControllerTest, CacheUsageSelectsDispatchersOfTheCurrentRuleSet)
{
    Controller controller;
    ControllerTestAccess access(controller);
    quint64 minimum = 9;
    quint64 maximum = 9;
    quint64 value = 9;
    QString state;
    for (bool const local : {true, false}) {
        access.cacheUsage(minimum, maximum, value, state, local);
        EXPECT_EQ(minimum, 0u);
        EXPECT_EQ(maximum, 0u);
        EXPECT_EQ(value, 0u);
        EXPECT_EQ(state, QStringLiteral("1"));
    }
    // Two remote dispatchers of the current rule set (0), one of another, one local.
    access.addDispatcher(info(Dispatcher::eKindRemote, 0, sNode->path(QStringLiteral("r1"))));
    DispatcherInfoPtr const onDisk = info(Dispatcher::eKindRemote, 0, sNode->path(QStringLiteral("r2")));
    access.addDispatcher(onDisk);
    access.addDispatcher(info(Dispatcher::eKindRemote, 3, sNode->path(QStringLiteral("r3"))));
    access.addDispatcher(info(Dispatcher::eKindMirror, 0, sNode->path(QStringLiteral("l1"))));
    access.cacheUsage(minimum, maximum, value, state, false);
    EXPECT_EQ(maximum, 2u * 104857600u);
    EXPECT_EQ(state, QStringLiteral("1"));
    access.cacheUsage(minimum, maximum, value, state, true);
    EXPECT_EQ(maximum, 104857600u);

    ASSERT_TRUE(onDisk->initCache());
    onDisk->startDiskCache();
    bool inDisk = false;
    onDisk->queuedBytes(inDisk);
    if (inDisk) {
        access.cacheUsage(minimum, maximum, value, state, false);
        EXPECT_EQ(maximum, 8589934592ull);
        EXPECT_EQ(state, QStringLiteral("0"));
    }
}

TEST_F(ControllerTest, SendersAreChecked)
{
    Controller controller;
    ControllerTestAccess access(controller);
    access.setOwnAddress();
    MsgAddress const self = Quarn::Context::address();
    auto from = [&self](MsgAddress const& source) {
        return Msg(Quarn::Authorization(), source, self, QStringLiteral("Probe"), XmlList());
    };
    MachineName const here(DistributorTestNode::MACHINE);
    MachineName const other(QStringLiteral("hostz@0099"));
    Msg const ownThread = from(MsgAddress(Quarn::eAddressLocal, 7));
    Msg const localManager = from(MsgAddress(here, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")));
    Msg const remoteManager = from(MsgAddress(other, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")));
    Msg const console = from(MsgAddress(here, QStringLiteral("Console"), QStringLiteral("Console")));
    Msg const remoteConsole = from(MsgAddress(other, QStringLiteral("Console"), QStringLiteral("Console")));

    EXPECT_TRUE(access.ownThread(ownThread));
    EXPECT_TRUE(access.ownThread(from(self)));
    EXPECT_FALSE(access.ownThread(localManager));
    EXPECT_FALSE(access.ownThread(console));
    EXPECT_FALSE(access.ownThread(remoteConsole));

    EXPECT_TRUE(access.nodeManager(localManager));
    EXPECT_FALSE(access.nodeManager(remoteManager));
    EXPECT_FALSE(access.nodeManager(console));

    EXPECT_TRUE(access.ownOrMaster(console));
    EXPECT_TRUE(access.ownOrMaster(localManager));
}

TEST_F(ControllerTest, DispatcherThatEndsBeforeItIsReadyEndsTheWait)
{
    Controller controller;
    ControllerTestAccess access(controller);
    access.setOwnAddress();
    // A thread that links to the controller as a dispatcher does and ends
    // without ever reporting ready: its disconnect notice ends the wait.
    QString const name = QStringLiteral("Distributor Localdis9001");
    Quarn::ThreadComms comms(name);
    auto const linked = boost::make_shared<boost::thread>([comms]() mutable {
        Quarn::Context context(Quarn::Context::eContextStandalone, 0, comms.name());
        if (context && comms.connect(Quarn::Log::eProxyThroughParent))
            comms.disconnect();
    });
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(access.waitForDispatcherReady(name, linked));
    EXPECT_LT(timer.elapsed(), 10000);
    linked->join();

    // A thread that ends without any notice: its end is seen.
    auto const silent = boost::make_shared<boost::thread>([] {});
    EXPECT_FALSE(access.waitForDispatcherReady(QStringLiteral("Distributor Localdis9002"), silent));
    silent->join();

    // A ready notice ends it as ready.
    Quarn::ThreadComms readyComms(QStringLiteral("Distributor Localdis9003"));
    auto const ready = boost::make_shared<boost::thread>([readyComms]() mutable {
        Quarn::Context context(Quarn::Context::eContextStandalone, 0, readyComms.name());
        if (context && readyComms.connect(Quarn::Log::eProxyThroughParent)) {
            readyComms.send(QStringLiteral("DispatcherReadyPost"), Quarn::XmlList());
            readyComms.disconnect();
        }
    });
    EXPECT_TRUE(access.waitForDispatcherReady(readyComms.name(), ready));
    ready->join();
}

TEST_F(ControllerTest, RuleSetRequestsWaitWhileRulesAreSwitched)
{
    Controller controller;
    ControllerTestAccess access(controller);
    MsgAddress const self = Quarn::Context::address();
    Msg const request(Quarn::Authorization(), self, self, QStringLiteral("DistribGetRuleSetRequest"), XmlList());
    access.setSwitchingRules(true);
    EXPECT_EQ(access.getRuleSet(request), Quarn::eMsgResultHandled);
    EXPECT_EQ(access.pendingRuleSetRequests(), 1);
    EXPECT_FALSE(Msg::wait(QStringLiteral("DistribGetRuleSetReply"), 1).isValid());
    access.setSwitchingRules(false);
    EXPECT_EQ(access.getRuleSet(request), Quarn::eMsgResultHandled);
    Msg const reply = Msg::wait(QStringLiteral("DistribGetRuleSetReply"), 10);
    ASSERT_TRUE(reply.isValid());
    // No rules loaded: rule set 0.
    EXPECT_EQ(reply.get(QStringLiteral("Value"), 99u), 0u);
}

TEST_F(ControllerTest, MonitorRequestsAreKeptOrForwardedToTheResynchronisation)
{
    Controller controller;
    ControllerTestAccess access(controller);
    MsgAddress const self = Quarn::Context::address();
    auto request = [&self](QString const& kind, QString const& id) {
        Msg made(Quarn::Authorization(), self, self, QStringLiteral("MonitorStatRequest"), XmlList());
        made.set(QStringLiteral("MonitorRequestStringItem"), kind, XmlList::eSetModify);
        made.set(QStringLiteral("MonitorStatRequestIdItem"), id, XmlList::eSetModify);
        made.set(QStringLiteral("MonitorStatRequestNodeNameItem"), QStringLiteral("console@0001"), XmlList::eSetModify);
        return made;
    };
    // No resynchronisation: a progress request is dropped.
    access.monitorRequest(request(QStringLiteral("ResyncProgress"), QStringLiteral("4")));
    EXPECT_FALSE(Msg::wait(QStringLiteral("MonitorStatRequest"), 1).isValid());
    // With one, the process running it gets the request's body.
    access.setResyncProcess(self);
    access.monitorRequest(request(QStringLiteral("ResyncProgress"), QStringLiteral("5")));
    Msg const forwarded = Msg::wait(QStringLiteral("MonitorStatRequest"), 10);
    ASSERT_TRUE(forwarded.isValid());
    EXPECT_EQ(forwarded.get(QStringLiteral("MonitorStatRequestIdItem"), QString()), QStringLiteral("5"));

    access.monitorRequest(request(QStringLiteral("NetOut"), QStringLiteral("7")));
    access.monitorRequest(request(QStringLiteral("CacheL"), QStringLiteral("8")));
    EXPECT_TRUE(access.monitorRequests().hasNetworkOutRequests());
    EXPECT_TRUE(access.monitorRequests().hasCacheLocalRequests());
    EXPECT_FALSE(access.monitorRequests().hasNetworkInRequests());
    access.monitorCancel(request(QString(), QStringLiteral("7")));
    EXPECT_FALSE(access.monitorRequests().hasNetworkOutRequests());
    EXPECT_TRUE(access.monitorRequests().hasCacheLocalRequests());
}

TEST(MonitorRequestsTest, FeedTextWithAndWithoutState)
{
    EXPECT_EQ(MonitorRequests::feedText(QStringLiteral("7"), QStringLiteral("M"), 0, 1000000000, 2048, QString()),
              QStringLiteral("7%M%Min:0|Max:1000000000|Val:2048;"));
    EXPECT_EQ(MonitorRequests::feedText(QStringLiteral("7"), QStringLiteral("M"), 0, 8589934592ull, 12, QStringLiteral("1")),
              QStringLiteral("7%M%Min:0|Max:8589934592|Val:12|State:1;"));
    EXPECT_TRUE(MonitorRequests::feedText(QString(), QStringLiteral("M"), 0, 1, 2, QString()).isEmpty());
    EXPECT_TRUE(MonitorRequests::feedText(QStringLiteral("7"), QString(), 0, 1, 2, QString()).isEmpty());
}
