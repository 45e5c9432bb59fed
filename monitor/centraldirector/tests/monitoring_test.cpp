// The monitoring programs over a real hub: node metrics and the central
// director (which starts the local director through the hub) as start-of-day
// services, and stand-ins for a console, the distributor and a poster of
// badge states, each a context of its own that the test drives by lines;
// and a one-node suite whose real distributor pauses and feeds figures.

#include "monitor/common/statreply.h"

#include "replication/distributor/tests/distributortestnode.h"

#include "test/support/hubnode.h"
#include "test/support/msgwait.h"
#include "test/support/processtree.h"

#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/msg.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/xmllist.h"

#include <QDateTime>
#include <QThread>
#include <QFileInfo>
#include <QDeadlineTimer>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <chrono>
#include <thread>

using Quarn::XmlList;

namespace {

int const WAIT_MS = 60000;
unsigned const RESTART_SECONDS = 5;

QString hex(XmlList const& body)
{
    return QString::fromLatin1(body.toBinary().toHex());
}

XmlList bodyOf(QString const& line)
{
    XmlList body;
    body.fromBinary(QByteArray::fromHex(line.section(QLatin1Char(' '), 4, 4).toLatin1()));
    return body;
}

QString textOf(XmlList const& list, QString const& name)
{
    QString text;
    list.get(text, name);
    return text;
}

unsigned long long numberOf(XmlList const& list, QString const& name)
{
    unsigned long long number = 0;
    list.get(number, name);
    return number;
}

bool isGot(QString const& line, QString const& name)
{
    return line.startsWith(QStringLiteral("got ") + name + QLatin1Char(' '));
}

// Starts a stand-in context attached to a hub and waits until it attached.
bool attachHelper(HubNode& hub, HubLineProgram& program, QStringList const& arguments = QStringList())
{
    return hub.attach(program, QStringLiteral(QUARN_MSG_HELPER), arguments) &&
           program.waitFor([](QString const& line) { return line.startsWith(QStringLiteral("attached ")); },
                           WAIT_MS) >= 0;
}

// The next feed record a console gets from line `from` on; -1 when none came.
int nextFeed(HubLineProgram& console, int from, QString& record, int timeoutMs = WAIT_MS)
{
    int const index = console.waitFor(
        [](QString const& line) { return isGot(line, QStringLiteral("MonitorStatValueFeed")); }, timeoutMs, from);
    if (index >= 0)
        record = textOf(bodyOf(console.lines()[index]), QLatin1String(StatReply::REQUEST_VALUE_FEED_ITEM));
    return index;
}

// A console's request of one kind for a node, with its icon ids.
XmlList statRequest(QString const& node, QString const& kind, QList<unsigned> const& icons = {})
{
    XmlList body;
    body.set(QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM), node, XmlList::eSetModify);
    body.set(QLatin1String(StatReply::REQUEST_STRING_ITEM), kind, XmlList::eSetModify);
    if (!icons.isEmpty()) {
        XmlList list;
        for (unsigned const icon : icons)
            list.set(QStringLiteral("Id"), icon, XmlList::eSetCreate);
        body.set(QLatin1String(StatReply::REQUEST_NODE_ID_LIST), list, XmlList::eSetModify);
    }
    return body;
}

class MonitoringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mpoNode.reset(new HubNode(QStringLiteral("alpha"), mDir.path(), QByteArray(64, 'a')));
        // Services that end are started again within a few seconds, not a
        // minute, of their last start.
        mpoNode->reservePorts();
        XmlList hub = HubNode::emptyList();
        hub.set(QStringLiteral("Port Id"), mpoNode->linkPort(), XmlList::eSetModify);
        hub.set(QStringLiteral("Service Restart Seconds"), RESTART_SECONDS, XmlList::eSetModify);
        mpoNode->addConfig(QStringLiteral("hub.cfg"), hub);
        mpoNode->addService(QStringLiteral("CentralDirector"), QStringLiteral(QUARN_CENTRALDIRECTOR_PROGRAM), 2);
        mpoNode->addService(QStringLiteral("localdirector"), QStringLiteral(QUARN_LOCALDIRECTOR_PROGRAM), 0);
        ASSERT_TRUE(mpoNode->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
        ASSERT_TRUE(attach(mDistributor, {QStringLiteral("--name"), QStringLiteral("Distributor"),
                                          QStringLiteral("--group"), QStringLiteral("Distributor")}));
        if (mbRealMetrics)
            ASSERT_TRUE(startMetrics());
        ASSERT_TRUE(attach(mConsole));
        ASSERT_TRUE(attach(mPoster));
    }

    void TearDown() override
    {
        mConsole.kill();
        mPoster.kill();
        mDistributor.kill();
        mMetrics.kill();
        if (mpoNode)
            mpoNode->stop();
    }

    bool attach(HubLineProgram& program, QStringList const& arguments = QStringList())
    {
        return attachHelper(*mpoNode, program, arguments);
    }

    // Node metrics runs as the test's child, so that the test can kill it.
    bool startMetrics()
    {
        return mMetrics.start(QStringLiteral(QUARN_NODEMETRICS_PROGRAM), QStringList(), mpoNode->environment(),
                              WAIT_MS);
    }

    static void send(HubLineProgram& program, QString const& name, QString const& group, QString const& message,
                     XmlList const& body)
    {
        program.command(QStringLiteral("send - %1 %2 %3 - %4").arg(name, group, message, hex(body)));
    }

    void ask(QString const& kind, QList<unsigned> const& icons = {})
    {
        send(mConsole, QStringLiteral("CentralDirector"), QStringLiteral("Stats"),
             QLatin1String(StatReply::MONITOR_STAT_REQUEST), statRequest(mpoNode->machine(), kind, icons));
    }

    void post(QString const& name, QString const& item, bool value, unsigned node)
    {
        XmlList body;
        body.set(item, value, XmlList::eSetModify);
        if (node != 0)
            body.set(QStringLiteral("NodeID"), node, XmlList::eSetModify);
        send(mPoster, QStringLiteral("NodeMetrics"), QStringLiteral("Stats"), name, body);
    }

    int nextFeed(int from, QString& record, int timeoutMs = WAIT_MS)
    {
        return ::nextFeed(mConsole, from, record, timeoutMs);
    }

    QString badges(QString const& id, bool paused, unsigned icon) const
    {
        return QStringLiteral("%1%%2%State:0|Resync:0|ResyncReq:0|Stopped:0|Paused:%3|Restore:0|Async:0|Rules:0|"
                              "Log:0|Id:%4;")
            .arg(id, mpoNode->machine(), paused ? QStringLiteral("1") : QStringLiteral("0"), QString::number(icon));
    }

    bool mbRealMetrics = true;
    QTemporaryDir mDir;
    std::unique_ptr<HubNode> mpoNode;
    HubLineProgram mMetrics;
    HubLineProgram mConsole;
    HubLineProgram mPoster;
    HubLineProgram mDistributor;
};

} // namespace

TEST_F(MonitoringTest, BadgesReachTheConsoleAndComeBackAfterARestart)
{
    ask(QStringLiteral("Iconic"), {12, 14});
    int const confirm = mConsole.waitFor(
        [](QString const& line) { return isGot(line, QStringLiteral("MonitorStatRequestConfirm")); }, WAIT_MS);
    ASSERT_GE(confirm, 0);
    EXPECT_EQ(textOf(bodyOf(mConsole.lines()[confirm]), QLatin1String(StatReply::REQUEST_ID_ITEM)),
              QStringLiteral("1"));
    QString record;
    int at = nextFeed(confirm, record);
    ASSERT_GE(at, 0);
    EXPECT_EQ(record, badges(QStringLiteral("1"), false, 12));
    at = nextFeed(at + 1, record);
    ASSERT_GE(at, 0);
    EXPECT_EQ(record, badges(QStringLiteral("1"), false, 14));

    // The node's own badges travel node metrics, local director, central director.
    post(QStringLiteral("ReplicationPaused"), QStringLiteral("ReplicationPausedValue"), true, 12);
    at = nextFeed(at + 1, record);
    ASSERT_GE(at, 0) << mConsole.lines().join(u'\n').toStdString();
    EXPECT_EQ(record, badges(QStringLiteral("1"), true, 12));

    // The one-off ask of the administration tool.
    XmlList oneOff;
    oneOff.set(QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM), mpoNode->machine(), XmlList::eSetModify);
    oneOff.set(QLatin1String(StatReply::REQUEST_ID_ITEM), QStringLiteral("FakeId"), XmlList::eSetModify);
    send(mPoster, QStringLiteral("CentralDirector"), QStringLiteral("Stats"),
         QLatin1String(StatReply::MONITOR_STAT_ICONIC_ONE_OFF), oneOff);
    int const answer = mPoster.waitFor(
        [](QString const& line) { return isGot(line, QStringLiteral("MonitorStatValueFeed")); }, WAIT_MS);
    ASSERT_GE(answer, 0);
    EXPECT_EQ(textOf(bodyOf(mPoster.lines()[answer]), QLatin1String(StatReply::REQUEST_VALUE_FEED_ITEM)),
              badges(QStringLiteral("FakeId"), true, 12));
    oneOff.set(QLatin1String(StatReply::REQUEST_NODE_NAME_ITEM), QStringLiteral("nowhere"), XmlList::eSetModify);
    send(mPoster, QStringLiteral("CentralDirector"), QStringLiteral("Stats"),
         QLatin1String(StatReply::MONITOR_STAT_ICONIC_ONE_OFF), oneOff);
    EXPECT_GE(mPoster.waitFor([](QString const& line) { return isGot(line, QStringLiteral("MonitorStatNodeNotFound")); },
                              WAIT_MS, answer + 1),
              0);

    // Node metrics ends and comes back while the link stays up: the local
    // director connects again and sends the open request again; the new
    // process's badges (nothing paused) reach the console.
    mMetrics.kill();
    ASSERT_TRUE(startMetrics());
    at = nextFeed(at + 1, record);
    ASSERT_GE(at, 0) << mConsole.lines().join(u'\n').toStdString();
    EXPECT_EQ(record, badges(QStringLiteral("1"), false, 12));
}

// The local director killed: the central director stays, starts a new one at
// once and gives it the console's open request, so that the node's badges
// reach the console again.
TEST_F(MonitoringTest, AKilledLocalDirectorIsStartedAgainAndTheConsoleIsServedAgain)
{
    ask(QStringLiteral("Iconic"), {12});
    QString record;
    int at = nextFeed(0, record);
    ASSERT_GE(at, 0) << mConsole.lines().join(u'\n').toStdString();
    QString const program = QFileInfo(QStringLiteral(QUARN_LOCALDIRECTOR_PROGRAM)).fileName();
    QList<qint64> const central =
        processtree::childrenOf(mpoNode->hubPid(), QFileInfo(QStringLiteral(QUARN_CENTRALDIRECTOR_PROGRAM)).fileName());
    QList<qint64> const local = processtree::childrenOf(mpoNode->hubPid(), program);
    ASSERT_EQ(central.size(), 1);
    ASSERT_EQ(local.size(), 1);
    ASSERT_EQ(::kill(static_cast<pid_t>(local.first()), SIGKILL), 0);

    qint64 again = 0;
    QDeadlineTimer const deadline(WAIT_MS);
    while (again == 0 && !deadline.hasExpired()) {
        for (qint64 const pid : processtree::childrenOf(mpoNode->hubPid(), program)) {
            if (pid != local.first() && !processtree::ended(pid))
                again = pid;
        }
        if (again == 0)
            QThread::msleep(100);
    }
    ASSERT_NE(again, 0) << "no local director was started again";
    EXPECT_FALSE(processtree::ended(central.first())) << "the central director ended with its local director";

    // The new local director has the request: a badge change of the node
    // reaches the console.
    post(QStringLiteral("ReplicationPaused"), QStringLiteral("ReplicationPausedValue"), true, 12);
    bool paused = false;
    while (!paused && (at = nextFeed(at + 1, record)) >= 0)
        paused = record == badges(QStringLiteral("1"), true, 12);
    EXPECT_TRUE(paused) << mConsole.lines().join(u'\n').toStdString();
    EXPECT_EQ(processtree::childrenOf(mpoNode->hubPid(), QFileInfo(QStringLiteral(QUARN_CENTRALDIRECTOR_PROGRAM)).fileName()),
              central);
}

TEST_F(MonitoringTest, FiguresComeFromTheDistributorAndCancelsReachIt)
{
    ask(QStringLiteral("CacheL"));
    int const request = mDistributor.waitFor(
        [](QString const& line) { return isGot(line, QStringLiteral("MonitorStatRequest")); }, WAIT_MS);
    ASSERT_GE(request, 0);
    XmlList const asked = bodyOf(mDistributor.lines()[request]);
    QString const id = textOf(asked, QLatin1String(StatReply::REQUEST_ID_ITEM));
    EXPECT_EQ(id, QStringLiteral("1"));
    EXPECT_EQ(textOf(asked, QLatin1String(StatReply::REQUEST_STRING_ITEM)), QStringLiteral("CacheL"));

    // A feed too long for a buffer is refused; the next one arrives unchanged.
    QString const figures = QStringLiteral("1%%1%Min:0|Max:100|Val:42|State:Ok;").arg(mpoNode->machine());
    XmlList feed;
    feed.set(QLatin1String(StatReply::STAT_FEED_VALUE),
             QStringLiteral("1%%1%Val:%2;").arg(mpoNode->machine(), QString(3000, QLatin1Char('9'))),
             XmlList::eSetModify);
    send(mDistributor, QStringLiteral("NodeMetrics"), QStringLiteral("Stats"), QLatin1String(StatReply::STAT_FEED), feed);
    feed.set(QLatin1String(StatReply::STAT_FEED_VALUE), figures, XmlList::eSetModify);
    // Until the node's channel is up feeds are dropped: send until one arrives.
    QString record;
    int at = -1;
    for (int attempt = 0; attempt < 60 && at < 0; ++attempt) {
        send(mDistributor, QStringLiteral("NodeMetrics"), QStringLiteral("Stats"), QLatin1String(StatReply::STAT_FEED),
             feed);
        at = nextFeed(0, record, 1000);
    }
    ASSERT_GE(at, 0);
    EXPECT_EQ(record, figures);
    EXPECT_EQ(textOf(bodyOf(mConsole.lines()[at]), QLatin1String(StatReply::REQUEST_ID_ITEM)), id);

    // The console's end cancels its request down to the distributor.
    mConsole.finish(WAIT_MS);
    int const cancelled = mDistributor.waitFor(
        [](QString const& line) { return isGot(line, QStringLiteral("MonitorStatCancelRequest")); }, WAIT_MS, request);
    ASSERT_GE(cancelled, 0);
    EXPECT_EQ(textOf(bodyOf(mDistributor.lines()[cancelled]), QLatin1String(StatReply::REQUEST_ID_ITEM)), id);
}

TEST_F(MonitoringTest, SummariesRunWhileARegistrantIsThere)
{
    XmlList body;
    body.set(QStringLiteral("Frequency"), 1u, XmlList::eSetModify);
    send(mPoster, QStringLiteral("NodeMetrics"), QStringLiteral("Stats"), QStringLiteral("RegisterUpdates"), body);
    int const last = mDistributor.waitFor(
        [](QString const& line) {
            return isGot(line, QStringLiteral("MonitorStatRequest")) &&
                   textOf(bodyOf(line), QLatin1String(StatReply::REQUEST_ID_ITEM)) == QStringLiteral("IR_4");
        },
        WAIT_MS);
    ASSERT_GE(last, 0);
    XmlList feed;
    feed.set(QLatin1String(StatReply::STAT_FEED_VALUE),
             QStringLiteral("IR_3%%1%Min:0|Max:0|Val:1024;").arg(mpoNode->machine()), XmlList::eSetModify);
    send(mDistributor, QStringLiteral("NodeMetrics"), QStringLiteral("Stats"), QLatin1String(StatReply::STAT_FEED), feed);
    int const update = mPoster.waitFor(
        [](QString const& line) {
            return isGot(line, QStringLiteral("NodeMetricsUpdates")) &&
                   numberOf(bodyOf(line), QStringLiteral("NetworkIn")) == 1024ull;
        },
        WAIT_MS);
    ASSERT_GE(update, 0);
    // The registrant's end cancels the four at the distributor.
    mPoster.finish(WAIT_MS);
    EXPECT_GE(mDistributor.waitFor(
                  [](QString const& line) {
                      return isGot(line, QStringLiteral("MonitorStatCancelRequest")) &&
                             textOf(bodyOf(line), QLatin1String(StatReply::REQUEST_ID_ITEM)) ==
                                 QStringLiteral("IR_4");
                  },
                  WAIT_MS, last),
              0);
}

namespace {

// Two hubs on this machine, linked: the central director (and its local
// director) on the master, node metrics on the node, each hub with a
// stand-in node manager that makes the link.
class TwoHubMonitoringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        QByteArray const key(64, 'a');
        mpoMaster.reset(new HubNode(QStringLiteral("alpha@0001"), mDir.filePath(QStringLiteral("alpha")), key));
        mpoNode.reset(new HubNode(QStringLiteral("beta@0002"), mDir.filePath(QStringLiteral("beta")), key));
        mpoMaster->addService(QStringLiteral("CentralDirector"), QStringLiteral(QUARN_CENTRALDIRECTOR_PROGRAM), 1);
        mpoMaster->addService(QStringLiteral("localdirector"), QStringLiteral(QUARN_LOCALDIRECTOR_PROGRAM), 0);
        mpoMaster->reservePorts();
        mpoNode->reservePorts();
        for (HubNode* hub : {mpoMaster.get(), mpoNode.get()})
            ASSERT_TRUE(hub->start(QStringLiteral(QUARN_HUB_PROGRAM), QStringLiteral(QUARN_HUB_AGENT)))
                << hub->failure().toStdString();
        link(*mpoMaster, *mpoNode);
        link(*mpoNode, *mpoMaster);
        for (HubNode* hub : {mpoMaster.get(), mpoNode.get()}) {
            hub->command(QStringLiteral("start"));
            ASSERT_GE(hub->waitFor(QStringLiteral("started"), WAIT_MS), 0);
            ASSERT_TRUE(hub->waitForLinkListener());
        }
        // The link is made by the first message over it, as the node
        // manager's heartbeat makes it.
        mpoMaster->command(QStringLiteral("echo %1 1").arg(mpoNode->machine()));
        ASSERT_GE(mpoMaster->waitFor(QStringLiteral("reply %1 1").arg(mpoNode->machine()), WAIT_MS), 0)
            << mpoMaster->lines().join(u'\n').toStdString() << "\n--\n" << mpoNode->lines().join(u'\n').toStdString();
        ASSERT_TRUE(startMetrics());
        ASSERT_TRUE(attach(*mpoMaster, mConsole));
        ASSERT_TRUE(attach(*mpoNode, mPoster));
    }

    void TearDown() override
    {
        mConsole.kill();
        mPoster.kill();
        mMetrics.kill();
        for (HubNode* hub : {mpoNode.get(), mpoMaster.get()}) {
            if (hub)
                hub->stop();
        }
    }

    static void link(HubNode& from, HubNode const& to)
    {
        from.command(QStringLiteral("add %1 %2 1").arg(to.machine(), to.address()));
        ASSERT_GE(from.waitFor(QStringLiteral("added %1 1").arg(to.machine()), WAIT_MS), 0);
    }

    static bool attach(HubNode& hub, HubLineProgram& program) { return attachHelper(hub, program); }

    bool startMetrics()
    {
        return mMetrics.start(QStringLiteral(QUARN_NODEMETRICS_PROGRAM), QStringList(), mpoNode->environment(),
                              WAIT_MS);
    }

    int nextFeed(int from, QString& record) { return ::nextFeed(mConsole, from, record); }

    QString badges(bool paused, unsigned icon) const
    {
        return QStringLiteral("1%%1%State:0|Resync:0|ResyncReq:0|Stopped:0|Paused:%2|Restore:0|Async:0|Rules:0|"
                              "Log:0|Id:%3;")
            .arg(mpoNode->machine(), paused ? QStringLiteral("1") : QStringLiteral("0"), QString::number(icon));
    }

    QTemporaryDir mDir;
    std::unique_ptr<HubNode> mpoMaster;
    std::unique_ptr<HubNode> mpoNode;
    HubLineProgram mMetrics;
    HubLineProgram mConsole;
    HubLineProgram mPoster;
};

} // namespace

TEST_F(TwoHubMonitoringTest, ANodesBadgesCrossTheLinkAndComeBackAfterARestart)
{
    mConsole.command(QStringLiteral("send - CentralDirector Stats MonitorStatRequest - %1")
                         .arg(hex(statRequest(mpoNode->machine(), QStringLiteral("Iconic"), {12, 14}))));
    QString record;
    int at = nextFeed(0, record);
    ASSERT_GE(at, 0);
    EXPECT_EQ(record, badges(false, 12));
    at = nextFeed(at + 1, record);
    ASSERT_GE(at, 0);
    EXPECT_EQ(record, badges(false, 14));

    // The node's badge crosses node metrics, the link, the local director
    // and the central director; the same state again sends nothing new.
    XmlList paused;
    paused.set(QStringLiteral("ReplicationPausedValue"), true, XmlList::eSetModify);
    paused.set(QStringLiteral("NodeID"), 14u, XmlList::eSetModify);
    mPoster.command(QStringLiteral("send - NodeMetrics Stats ReplicationPaused - %1").arg(hex(paused)));
    at = nextFeed(at + 1, record);
    ASSERT_GE(at, 0) << mConsole.lines().join(u'\n').toStdString();
    EXPECT_EQ(record, badges(true, 14));

    // Node metrics of the node ends and comes back while the link stays up.
    mMetrics.kill();
    ASSERT_TRUE(startMetrics());
    at = nextFeed(at + 1, record);
    ASSERT_GE(at, 0) << mConsole.lines().join(u'\n').toStdString();
    EXPECT_EQ(record, badges(false, 14));
}

namespace {

// A node metrics of a node that misbehaves: it offers the local director a
// channel of 4096-byte buffers and sends a record larger than the central
// director's buffers before a good one. It runs on a thread of the test with
// a context of its own.
class OversizedNodeTest : public MonitoringTest {
protected:
    OversizedNodeTest() { mbRealMetrics = false; }

    void TearDown() override
    {
        mbStop = true;
        if (moFake.joinable())
            moFake.join();
        MonitoringTest::TearDown();
    }

    void startFake(QString const& large, QString const& good)
    {
        QProcessEnvironment const environment = mpoNode->environment();
        for (char const* name : {"QUARN_HOME", "QUARN_REGISTRY", "QUARN_HUB_PORT"})
            qputenv(name, environment.value(QLatin1String(name)).toUtf8());
        Quarn::MsgHandlerAttached::setHubPort(mpoNode->routerPort());
        Quarn::FixedPath::reset();
        Quarn::FixedPath::initialize();
        moFake = std::thread([this, large, good] {
            Quarn::Context::run(
                [this, large, good] {
                    Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Manager), QStringLiteral("HubMgrContextReadyPost"),
                               XmlList())
                        .send(true);
                    Quarn::Msg const asked = Quarn::Msg::wait(QLatin1String(StatReply::LC_CONNECT_REQUEST), 60);
                    if (!asked.isValid())
                        return;
                    Quarn::Msg request(asked.source(), QLatin1String(StatReply::NODE_STAT_CONNECT_REQUEST), XmlList());
                    request.set(QLatin1String(StatReply::NODE_STAT_CONNECT_DETAILS),
                                Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportIPC, asked.source(),
                                                                Quarn::Datachannel::eSynchronizationNone, 4096, 0,
                                                                Quarn::Datachannel::eCompressionDefault),
                                XmlList::eSetModify);
                    request.send(true);
                    Quarn::Msg const reply = Quarn::Msg::wait(QLatin1String(StatReply::NODE_STAT_CONNECT_REPLY), 60);
                    if (!reply.isValid())
                        return;
                    auto const condition = boost::make_shared<Quarn::MsgCondition>();
                    Quarn::Datachannel channel(condition, reply.body(), Quarn::Authorization());
                    for (QString const& text : {large, good}) {
                        QByteArray const bytes = text.toUtf8();
                        void* data = nullptr;
                        unsigned size = 0;
                        if (channel.getSendBufferPolled(data, size) != Quarn::Datachannel::eOk ||
                            size < static_cast<unsigned>(bytes.size()))
                            return;
                        std::memcpy(data, bytes.constData(), static_cast<std::size_t>(bytes.size()));
                        channel.sendBufferPolled(static_cast<unsigned>(bytes.size()));
                    }
                    mbSent = true;
                    while (!mbStop)
                        Quarn::Msg::receive(1);
                },
                Quarn::Context::eContextAttached,
                Quarn::Context::eDoNotWaitAtStartOfDay | Quarn::Context::eNotifyReady | Quarn::Context::eAttachOnce,
                QStringLiteral("Oversized Node Metrics"), QLatin1String(StatReply::NODE_METRICS_NAME),
                QLatin1String(StatReply::STATS_GROUP));
        });
    }

    std::thread moFake;
    std::atomic<bool> mbStop{false};
    std::atomic<bool> mbSent{false};
};

} // namespace

TEST_F(OversizedNodeTest, ARecordLargerThanTheCentralBuffersIsDroppedAndTheFeedGoesOn)
{
    QString const machine = mpoNode->machine();
    QString const large = QStringLiteral("1%%1%Val:%2;").arg(machine, QString(3000, QLatin1Char('9')));
    QString const good = QStringLiteral("1%%1%Min:0|Max:1|Val:1;").arg(machine);
    startFake(large, good);
    ask(QStringLiteral("NetIn"));
    QString record;
    int const at = nextFeed(0, record);
    ASSERT_GE(at, 0) << mConsole.lines().join(u'\n').toStdString();
    EXPECT_EQ(record, good);
    // The fake marks both records sent once its last send has returned,
    // which may be after the good record has come through.
    for (int waited = 0; !mbSent && waited < 30000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(mbSent);
}

namespace {

// Two hubs with their real node managers, the node admitted by the master:
// the central director's "State" and "Rules" badges come from the master's
// node manager.
class AdmittedNodeMonitoringTest : public ::testing::Test {
protected:
    HubNode& hub(QString const& machine, bool master)
    {
        mtHubs.emplace_back(new HubNode(machine, mDir.filePath(machine.section(QLatin1Char('@'), 0, 0)),
                                        QByteArray(64, 'a')));
        HubNode& added = *mtHubs.back();
        added.reservePorts();
        added.addService(QStringLiteral("NodeWarden"), QStringLiteral(QUARN_NODEWARDEN_PROGRAM), 1);
        if (master) {
            // With the real log keeper the test starts the central director
            // itself, before or after the log keeper as it needs.
            if (mbRealLogKeeper) {
                XmlList log = HubNode::emptyList();
                log.set(QStringLiteral("Port"), HubNode::freePort(), XmlList::eSetModify);
                log.set(QStringLiteral("JavaExecutable"), QStringLiteral(QUARN_JAVA_EXECUTABLE), XmlList::eSetModify);
                log.set(QStringLiteral("Classpath"), QStringLiteral(QUARN_SEARCHSERVER_CLASSPATH), XmlList::eSetModify);
                added.addConfig(QStringLiteral("log.cfg"), log);
                if (mbLogKeeperService)
                    added.addService(QStringLiteral("LogKeeper"), QStringLiteral(QUARN_LOGKEEPER_PROGRAM), 2, true);
            } else {
                added.addService(QStringLiteral("CentralDirector"), QStringLiteral(QUARN_CENTRALDIRECTOR_PROGRAM), 2);
            }
            added.addService(QStringLiteral("localdirector"), QStringLiteral(QUARN_LOCALDIRECTOR_PROGRAM), 0);
            added.addConfig(QStringLiteral("nodewarden.cfg"), HubNode::emptyList());
        }
        XmlList quarn = HubNode::emptyList();
        if (master)
            quarn.set(QStringLiteral("Master"), machine, XmlList::eSetModify);
        quarn.set(QStringLiteral("Authorized"), master, XmlList::eSetModify);
        added.profile().set(QStringLiteral("Quarn"), quarn, XmlList::eSetModify);
        XmlList os = HubNode::emptyList();
        os.set(QStringLiteral("Type"), 3u, XmlList::eSetModify);
        XmlList entry = HubNode::emptyList();
        entry.set(QStringLiteral("Name"), machine, XmlList::eSetModify);
        entry.set(QStringLiteral("OsDetails"), os, XmlList::eSetModify);
        added.profile().set(QStringLiteral("Machine"), entry, XmlList::eSetModify);
        return added;
    }

    void SetUp() override
    {
        ASSERT_TRUE(mDir.isValid());
        mpoMaster = &hub(QStringLiteral("master@0001"), true);
        mpoNode = &hub(QStringLiteral("node@0002"), false);
        for (HubNode* node : {mpoMaster, mpoNode}) {
            ASSERT_TRUE(node->startHub(QStringLiteral(QUARN_HUB_PROGRAM)));
            ASSERT_TRUE(node->waitForLinkListener());
        }
    }

    void TearDown() override
    {
        mConsole.kill();
        mPoster.kill();
        mKeeper.kill();
        mMetrics.kill();
        mDirector.kill();
        for (auto& node : mtHubs)
            node->stop();
        // MONITORING_TEST_KEEP keeps the hubs' homes for a look at their traces.
        if (qEnvironmentVariableIsSet("MONITORING_TEST_KEEP")) {
            mDir.setAutoRemove(false);
            std::fprintf(stderr, "kept %s\n", qPrintable(mDir.path()));
        }
    }

    // adminnode on the master: its exit code and standard output.
    std::pair<int, QString> adminnode(QStringList const& arguments)
    {
        QProcess process;
        process.setProcessEnvironment(mpoMaster->environment());
        process.start(QStringLiteral(QUARN_ADMINNODE), arguments);
        if (!process.waitForStarted(WAIT_MS) || !process.waitForFinished(WAIT_MS * 2)) {
            process.kill();
            process.waitForFinished();
            return {-1, QString()};
        }
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
    }

    static bool attach(HubNode& node, HubLineProgram& program) { return attachHelper(node, program); }

    int nextFeed(int from, QString& record) { return ::nextFeed(mConsole, from, record); }

    QString badges(bool up, bool paused, QString const& rules, unsigned icon, bool restore = false,
                   bool log = false) const
    {
        auto flag = [](bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); };
        return QStringLiteral("1%%1%State:%2|Resync:0|ResyncReq:0|Stopped:0|Paused:%3|Restore:%4|Async:0|Rules:%5|"
                              "Log:%6|Id:%7;")
            .arg(mpoNode->machine(), flag(up), flag(paused), flag(restore), rules, flag(log), QString::number(icon));
    }

    // Posts from a context of the node (badge states) or of the master (the
    // log keeper's error counts).
    void restore(bool running)
    {
        XmlList body;
        body.set(QStringLiteral("RestoreInProgressValue"), running, XmlList::eSetModify);
        mPoster.command(QStringLiteral("send - NodeMetrics Stats RestoreInProgress - %1").arg(hex(body)));
    }

    void errors(unsigned count)
    {
        XmlList body;
        body.set(QStringLiteral("LogKeeperNodeName"), mpoNode->machine(), XmlList::eSetModify);
        body.set(QStringLiteral("LogKeeperUnclearedErrorCount"), count, XmlList::eSetModify);
        mKeeper.command(QStringLiteral("send - CentralDirector Stats LogKeeperErrorLogUpdateReply - %1").arg(hex(body)));
    }

    // The next two records (icons 12 and 14) equal these.
    void expectBoth(int& at, QString const& twelve, QString const& fourteen)
    {
        QString record;
        at = nextFeed(at + 1, record);
        ASSERT_GE(at, 0) << mConsole.lines().join(u'\n').toStdString();
        EXPECT_EQ(record, twelve);
        at = nextFeed(at + 1, record);
        ASSERT_GE(at, 0);
        EXPECT_EQ(record, fourteen);
    }

    bool mbRealLogKeeper = false;
    // The real log keeper as the master's start-of-day service; else the
    // test starts it.
    bool mbLogKeeperService = true;
    QTemporaryDir mDir;
    std::vector<std::unique_ptr<HubNode>> mtHubs;
    HubNode* mpoMaster = nullptr;
    HubNode* mpoNode = nullptr;
    HubLineProgram mMetrics;
    HubLineProgram mConsole;
    HubLineProgram mPoster;
    HubLineProgram mKeeper;
    HubLineProgram mDirector;
};

} // namespace

TEST_F(AdmittedNodeMonitoringTest, TheNodesLinkStateReachesTheConsole)
{
    ASSERT_EQ(adminnode({QStringLiteral("-d"), mpoNode->address()}).first, 0);
    // Admission once the master lists the node it discovered.
    ASSERT_TRUE(pollUntil([&] { return adminnode({QStringLiteral("-a"), mpoNode->machine()}).first == 0; },
                          WAIT_MS * 2));
    // The central director learns the node is up from the master's node manager.
    QString rules;
    ASSERT_TRUE(pollUntil(
        [&] {
            auto const [code, out] = adminnode({QStringLiteral("-q"), mpoNode->machine()});
            if (code != 0 || !out.contains(QStringLiteral("Node State: 1")))
                return false;
            rules = out.contains(QStringLiteral("Out Of Date Rules: 1")) ? QStringLiteral("1") : QStringLiteral("0");
            return true;
        },
        WAIT_MS * 2));
    ASSERT_FALSE(rules.isEmpty());
    ASSERT_TRUE(mMetrics.start(QStringLiteral(QUARN_NODEMETRICS_PROGRAM), QStringList(), mpoNode->environment(),
                               WAIT_MS));
    ASSERT_TRUE(attach(*mpoMaster, mConsole));
    ASSERT_TRUE(attach(*mpoNode, mPoster));
    ASSERT_TRUE(attach(*mpoMaster, mKeeper));

    mConsole.command(QStringLiteral("send - CentralDirector Stats MonitorStatRequest - %1")
                         .arg(hex(statRequest(mpoNode->machine(), QStringLiteral("Iconic"), {12, 14}))));
    QString record;
    int at = nextFeed(0, record);
    ASSERT_GE(at, 0);
    EXPECT_EQ(record, badges(true, false, rules, 12));
    at = nextFeed(at + 1, record);
    ASSERT_GE(at, 0);
    EXPECT_EQ(record, badges(true, false, rules, 14));

    XmlList paused;
    paused.set(QStringLiteral("ReplicationPausedValue"), true, XmlList::eSetModify);
    paused.set(QStringLiteral("NodeID"), 12u, XmlList::eSetModify);
    mPoster.command(QStringLiteral("send - NodeMetrics Stats ReplicationPaused - %1").arg(hex(paused)));
    at = nextFeed(at + 1, record);
    ASSERT_GE(at, 0) << mConsole.lines().join(u'\n').toStdString();
    EXPECT_EQ(record, badges(true, true, rules, 12));

    // A restore runs on the node, then ends (its restore receiver's posts).
    restore(true);
    expectBoth(at, badges(true, true, rules, 12, true), badges(true, false, rules, 14, true));
    restore(false);
    expectBoth(at, badges(true, true, rules, 12), badges(true, false, rules, 14));

    // Uncleared errors of the node in the system log, cleared, and counted
    // again after a purge's recount.
    errors(1);
    expectBoth(at, badges(true, true, rules, 12, false, true), badges(true, false, rules, 14, false, true));
    errors(0);
    expectBoth(at, badges(true, true, rules, 12), badges(true, false, rules, 14));
    errors(2);
    expectBoth(at, badges(true, true, rules, 12, false, true), badges(true, false, rules, 14, false, true));
    mKeeper.command(QStringLiteral("send - CentralDirector Stats LogKeeperRecountErrors - -"));
    expectBoth(at, badges(true, true, rules, 12), badges(true, false, rules, 14));

    // The node's hub stops: every icon of the node shows it down.
    mPoster.kill();
    mMetrics.kill();
    mpoNode->stop();
    at = nextFeed(at + 1, record);
    ASSERT_GE(at, 0) << mConsole.lines().join(u'\n').toStdString();
    EXPECT_EQ(record, badges(false, true, rules, 12));
    at = nextFeed(at + 1, record);
    ASSERT_GE(at, 0);
    EXPECT_EQ(record, badges(false, false, rules, 14));
}

namespace {

unsigned const RULE_SET = 9;

// The one-node suite with its real distributor: the node is its own master,
// with the real node manager, node metrics and central director (and its
// local director) as start-of-day services, and a rule set whose stream goes
// to the stand-in repository, so that the distributor has a dispatcher to
// pause. A console stand-in asks the central director.
class DistributorMonitoringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(moNode.prepare());
        ASSERT_TRUE(DistributorTestNode::writeLocalRepositoryRuleSet(RULE_SET, QStringLiteral("Documents"), 1, 1));
        moNode.setActiveRules(RULE_SET);
        moNode.beOwnMaster();
        HubNode& hub = moNode.node();
        hub.addService(QStringLiteral("NodeMetrics"), QStringLiteral(QUARN_NODEMETRICS_PROGRAM), 2);
        hub.addService(QStringLiteral("CentralDirector"), QStringLiteral(QUARN_CENTRALDIRECTOR_PROGRAM), 3);
        hub.addService(QStringLiteral("localdirector"), QStringLiteral(QUARN_LOCALDIRECTOR_PROGRAM), 0);
        ASSERT_TRUE(moNode.start(true, false));
        ASSERT_TRUE(moNode.startRepository());
        ASSERT_TRUE(moNode.startDistributor() && moNode.waitDistributorReady());
        ASSERT_TRUE(pollUntil(
            [&] {
                return DistributorTestNode::readLines(moNode.home() + QStringLiteral("/repository_helper.log"))
                    .contains(QStringLiteral("receiving ") + MACHINE);
            },
            WAIT_MS));
        ASSERT_TRUE(attachHelper(hub, mConsole));
    }

    void TearDown() override
    {
        mConsole.kill();
        moNode.stop();
    }

    void ask(QString const& kind, QList<unsigned> const& icons = {})
    {
        mConsole.command(QStringLiteral("send - CentralDirector Stats MonitorStatRequest - %1")
                             .arg(hex(statRequest(MACHINE, kind, icons))));
    }

    // `adminnode -q` for this node: its badge lines ("Resync Required",
    // "Resyncing", "Node State", ...) and their values.
    QMap<QString, int> nodeBadges()
    {
        QProcess process;
        process.setProcessEnvironment(moNode.node().environment());
        process.start(QStringLiteral(QUARN_ADMINNODE), {QStringLiteral("-q"), MACHINE});
        QMap<QString, int> badges;
        if (!process.waitForStarted(WAIT_MS) || !process.waitForFinished(WAIT_MS)) {
            process.kill();
            process.waitForFinished();
            return badges;
        }
        for (QString const& line : QString::fromUtf8(process.readAllStandardOutput()).split(u'\n')) {
            int const colon = line.lastIndexOf(QStringLiteral(": "));
            if (colon > 0)
                badges.insert(line.left(colon).trimmed(), line.mid(colon + 2).trimmed().toInt());
        }
        return badges;
    }

    // Waits until `adminnode -q` prints these values.
    bool badgesShow(QMap<QString, int> const& wanted)
    {
        return pollUntil(
            [&] {
                QMap<QString, int> const shown = nodeBadges();
                for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
                    if (!shown.contains(it.key()) || shown.value(it.key()) != it.value())
                        return false;
                }
                return true;
            },
            WAIT_MS);
    }

    // A store's report to the distributor, as a data sink sends it.
    void storeReports(bool required, unsigned running)
    {
        XmlList body;
        body.set(QStringLiteral("ResyncRequiredValue"), required, XmlList::eSetModify);
        body.set(QStringLiteral("NodeID"), 12u, XmlList::eSetModify);
        body.set(QStringLiteral("ReplayID"), 41u, XmlList::eSetModify);
        body.set(QStringLiteral("ResyncRunning"), running, XmlList::eSetModify);
        mConsole.command(QStringLiteral("send - Distributor Distributor ResyncRequired - %1").arg(hex(body)));
    }

    // replcontrol with one action on this node: its exit code.
    int replcontrol(QString const& action)
    {
        QProcess process;
        process.setProcessEnvironment(moNode.node().environment());
        process.start(QStringLiteral(QUARN_REPLCONTROL), {action});
        if (!process.waitForStarted(WAIT_MS) || !process.waitForFinished(WAIT_MS)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // The badge records the console got by now, in order.
    QStringList records()
    {
        mConsole.drain();
        QStringList found;
        for (QString const& line : mConsole.lines()) {
            if (isGot(line, QStringLiteral("MonitorStatValueFeed")))
                found.append(textOf(bodyOf(line), QLatin1String(StatReply::REQUEST_VALUE_FEED_ITEM)));
        }
        return found;
    }

    // Waits for a badge record of `icon` that holds `part`; its index among
    // the records, -1 when none came.
    int recordWith(unsigned icon, QString const& part, int from = 0)
    {
        QString const tail = QStringLiteral("|Id:%1;").arg(icon);
        int found = -1;
        pollUntil(
            [&] {
                QStringList const all = records();
                for (int i = from; i < all.size(); ++i) {
                    if (all[i].endsWith(tail) && all[i].contains(part)) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            WAIT_MS);
        return found;
    }

    QStringList traced(QString const& what) { return moNode.traceLines(QStringLiteral("distributor-"), what); }

    // The request ids of the distributor's trace lines that hold `what`
    // (the id is the line's last quoted word), but for the node statistics'
    // own figures ("IR_1" to "IR_4"), which stand while the central director
    // takes the node's summaries.
    QSet<QString> requestIds(QString const& what)
    {
        QSet<QString> ids;
        static QRegularExpression const last(QStringLiteral("'([^']*)'\\s*$"));
        for (QString const& line : traced(what)) {
            QRegularExpressionMatch const match = last.match(line);
            if (match.hasMatch() && !match.captured(1).startsWith(QStringLiteral("IR_")))
                ids.insert(match.captured(1));
        }
        return ids;
    }

    QString const MACHINE = DistributorTestNode::MACHINE;
    DistributorTestNode moNode;
    HubLineProgram mConsole;
};

} // namespace

TEST_F(DistributorMonitoringTest, APauseOfTheRealDistributorShowsOnceAndAConsolesExitEmptiesItsRequests)
{
    ask(QStringLiteral("Iconic"), {12, 14});
    int const first12 = recordWith(12, QStringLiteral("|Paused:0|"));
    int const first14 = recordWith(14, QStringLiteral("|Paused:0|"));
    ASSERT_GE(first12, 0) << mConsole.lines().join(u'\n').toStdString();
    ASSERT_GE(first14, 0);

    // The pause reaches the dispatcher, and the distributor's own post
    // changes nothing but Paused, in each icon's record.
    ASSERT_EQ(replcontrol(QStringLiteral("--pause")), 0);
    int const paused12 = recordWith(12, QStringLiteral("|Paused:1|"));
    int const paused14 = recordWith(14, QStringLiteral("|Paused:1|"));
    ASSERT_GE(paused12, 0) << mConsole.lines().join(u'\n').toStdString();
    ASSERT_GE(paused14, 0);
    auto before = [&](int index, unsigned icon) {
        QStringList const all = records();
        QString last;
        for (int i = 0; i < index; ++i) {
            if (all[i].endsWith(QStringLiteral("|Id:%1;").arg(icon)))
                last = all[i];
        }
        return last;
    };
    EXPECT_EQ(records()[paused12], before(paused12, 12).replace(QStringLiteral("|Paused:0|"), QStringLiteral("|Paused:1|")));
    EXPECT_EQ(records()[paused14], before(paused14, 14).replace(QStringLiteral("|Paused:0|"), QStringLiteral("|Paused:1|")));
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("Distribution stopped")));

    // A second pause posts the same state: no record. The resume after it
    // gives the next ones, so none can still be on its way.
    ASSERT_EQ(replcontrol(QStringLiteral("--pause")), 0);
    EXPECT_TRUE(moNode.waitForTrace(QStringLiteral("Distribution stopped"), 2));
    ASSERT_EQ(replcontrol(QStringLiteral("--resume")), 0);
    int const resumed12 = recordWith(12, QStringLiteral("|Paused:0|"), paused12 + 1);
    int const resumed14 = recordWith(14, QStringLiteral("|Paused:0|"), paused14 + 1);
    ASSERT_GE(resumed12, 0) << mConsole.lines().join(u'\n').toStdString();
    ASSERT_GE(resumed14, 0);
    EXPECT_EQ(records().filter(QStringLiteral("|Paused:1|")).size(), 2) << records().join(u'\n').toStdString();

    // The distributor's figures reach the console under the request's id;
    // the console's exit cancels both requests down to the distributor.
    ask(QStringLiteral("CacheL"));
    ask(QStringLiteral("NetOut"));
    auto fed = [&](QString const& id) {
        return pollUntil(
            [&] {
                mConsole.drain();
                for (QString const& line : mConsole.lines()) {
                    if (isGot(line, QStringLiteral("MonitorStatValueFeed")) &&
                        textOf(bodyOf(line), QLatin1String(StatReply::REQUEST_ID_ITEM)) == id)
                        return true;
                }
                return false;
            },
            WAIT_MS);
    };
    EXPECT_TRUE(fed(QStringLiteral("2"))) << mConsole.lines().join(u'\n').toStdString();
    EXPECT_TRUE(fed(QStringLiteral("3")));
    EXPECT_EQ(requestIds(QStringLiteral("add request")), (QSet<QString>{QStringLiteral("2"), QStringLiteral("3")}));
    mConsole.finish(WAIT_MS);
    // Every request the distributor took is removed again: its tables are
    // empty.
    EXPECT_TRUE(pollUntil(
        [&] { return requestIds(QStringLiteral("remove request")).contains(requestIds(QStringLiteral("add request"))); },
        WAIT_MS))
        << traced(QStringLiteral(" request ")).join(u'\n').toStdString();
}

// What `adminnode -q` prints follows a store's state through the real
// distributor and node statistics, with no console watching: needed,
// running, done. A node whose node statistics stop answering (stopped as a
// cut-off node is) shows down and, still silent a period later, gets a
// level-3 record; up again with a record once they answer.
TEST_F(DistributorMonitoringTest, TheNodesBadgesFollowItsStoresAndItsReach)
{
    ASSERT_TRUE(badgesShow({{QStringLiteral("Node State"), 1}, {QStringLiteral("Resync Required"), 0},
                            {QStringLiteral("Resyncing"), 0}}));
    storeReports(true, 0);
    EXPECT_TRUE(badgesShow({{QStringLiteral("Resync Required"), 1}, {QStringLiteral("Resyncing"), 0}})) << "needed";
    storeReports(true, 1);
    EXPECT_TRUE(badgesShow({{QStringLiteral("Resync Required"), 1}, {QStringLiteral("Resyncing"), 1}})) << "running";
    storeReports(false, 0);
    EXPECT_TRUE(badgesShow({{QStringLiteral("Resync Required"), 0}, {QStringLiteral("Resyncing"), 0}})) << "done";

    QList<qint64> const metrics = processtree::childrenOf(moNode.node().hubPid(), QStringLiteral("nodemetrics"));
    ASSERT_EQ(metrics.size(), 1);
    ASSERT_EQ(::kill(static_cast<pid_t>(metrics.first()), SIGSTOP), 0);
    bool const down = badgesShow({{QStringLiteral("Node State"), 0}});
    // The record comes once the node has stayed silent a watch period
    // longer than a restart takes.
    bool const recorded = moNode.logKeeper().waitFor(QStringLiteral("Node %1m cannot be reached"));
    ASSERT_EQ(::kill(static_cast<pid_t>(metrics.first()), SIGCONT), 0);
    EXPECT_TRUE(down) << "unreachable";
    EXPECT_TRUE(recorded);
    for (DistributorLogEntry const& entry : moNode.logKeeper().matching(QStringLiteral("Node %1m cannot be reached")))
        EXPECT_EQ(entry.muiLevel, 3u);
    EXPECT_TRUE(badgesShow({{QStringLiteral("Node State"), 1}})) << "back";
    EXPECT_TRUE(moNode.logKeeper().waitFor(QStringLiteral("Node %1m can be reached again")));
}

namespace {

// The same two nodes with the master's real log keeper (and its search
// server): the node's error records in the system log drive its Log badge.
class LogKeeperMonitoringTest : public AdmittedNodeMonitoringTest {
protected:
    LogKeeperMonitoringTest() { mbRealLogKeeper = true; }

    Quarn::MsgAddress logKeeper() const
    {
        return Quarn::MsgAddress(Quarn::MachineName(mpoMaster->machine()), QStringLiteral("LogKeeper"), QString());
    }

    // Waits until the master's hub reports the log keeper ready, asking
    // through the `mKeeper` context.
    bool logKeeperReady()
    {
        XmlList body;
        body.set(QStringLiteral("Address"), logKeeper().toXml(), XmlList::eSetModify);
        // Only answers to this wait count: an earlier start's answer is
        // still among the lines.
        int from = static_cast<int>(mKeeper.lines().size());
        return pollUntil(
            [&] {
                mKeeper.command(QStringLiteral("post 2 HubRtrRegisterNotifyOnReadyPost %1").arg(hex(body)));
                int const at = mKeeper.waitFor(
                    [](QString const& line) { return isGot(line, QStringLiteral("HubRtrProcessReadyPost")); }, 5000,
                    from);
                if (at < 0)
                    return false;
                from = at + 1;
                bool ready = false;
                bodyOf(mKeeper.lines()[at]).get(ready, QStringLiteral("Success"));
                return ready;
            },
            WAIT_MS * 2);
    }

    // A level-4 record written by a context of the node through its hub's
    // logger, which hands it to the master's log keeper.
    void nodeError(QString const& text)
    {
        XmlList body;
        body.set(QStringLiteral("Category"), QStringLiteral("Monitoring Test"), XmlList::eSetModify);
        body.set(QStringLiteral("Level"), 4u, XmlList::eSetModify);
        body.set(QStringLiteral("Arg"), text, XmlList::eSetModify);
        mPoster.command(QStringLiteral("post 8 LogKeeperLocalWriteLog %1").arg(hex(body)));
    }

    // Clears every record the young log holds (the log keeper numbers its
    // records from 1) and waits until the console gets a record; `at` is
    // then the line before it. A record is in the index once its error
    // count has gone up (the log keeper commits it before counting it), so
    // one clear does, however long it takes under load (each record it
    // clears is rewritten). A clear sent again would queue ahead of the
    // records that come next, and would clear one that gets a number it
    // lists.
    void clearAll(int& at)
    {
        XmlList clear;
        for (unsigned sequence = 1; sequence <= 64; ++sequence) {
            XmlList change;
            change.set(QStringLiteral("SequenceNumber"), QString::number(sequence), XmlList::eSetCreate);
            change.set(QStringLiteral("ErrorClear"), QStringLiteral("looked at"), XmlList::eSetCreate);
            clear.set(QStringLiteral("Item"), change, XmlList::eSetCreate);
        }
        mKeeper.command(QStringLiteral("send - LogKeeper - LogKeeperUpdate - %1").arg(hex(clear)));
        QString record;
        int const cleared = ::nextFeed(mConsole, at + 1, record, WAIT_MS * 2);
        ASSERT_GE(cleared, 0) << mKeeper.lines().join(u'\n').toStdString();
        at = cleared - 1;
    }
};

} // namespace

TEST_F(LogKeeperMonitoringTest, TheNodesErrorsInTheSystemLogShowInItsLogBadge)
{
    ASSERT_TRUE(attach(*mpoMaster, mKeeper));
    ASSERT_TRUE(logKeeperReady()) << mKeeper.lines().join(u'\n').toStdString();
    ASSERT_TRUE(mDirector.start(QStringLiteral(QUARN_CENTRALDIRECTOR_PROGRAM), QStringList(), mpoMaster->environment(),
                                WAIT_MS));
    ASSERT_EQ(adminnode({QStringLiteral("-d"), mpoNode->address()}).first, 0);
    ASSERT_TRUE(pollUntil([&] { return adminnode({QStringLiteral("-a"), mpoNode->machine()}).first == 0; },
                          WAIT_MS * 2));
    QString rules;
    ASSERT_TRUE(pollUntil(
        [&] {
            auto const [code, out] = adminnode({QStringLiteral("-q"), mpoNode->machine()});
            if (code != 0 || !out.contains(QStringLiteral("Node State: 1")))
                return false;
            rules = out.contains(QStringLiteral("Out Of Date Rules: 1")) ? QStringLiteral("1") : QStringLiteral("0");
            return true;
        },
        WAIT_MS * 2));
    ASSERT_TRUE(mMetrics.start(QStringLiteral(QUARN_NODEMETRICS_PROGRAM), QStringList(), mpoNode->environment(),
                               WAIT_MS));
    ASSERT_TRUE(attach(*mpoMaster, mConsole));
    ASSERT_TRUE(attach(*mpoNode, mPoster));
    mConsole.command(QStringLiteral("send - CentralDirector Stats MonitorStatRequest - %1")
                         .arg(hex(statRequest(mpoNode->machine(), QStringLiteral("Iconic"), {12, 14}))));
    int at = -1;
    expectBoth(at, badges(true, false, rules, 12), badges(true, false, rules, 14));

    // An error of the node raises its count at the log keeper.
    nodeError(QStringLiteral("an error of the node"));
    expectBoth(at, badges(true, false, rules, 12, false, true), badges(true, false, rules, 14, false, true));

    // Clearing the error lowers the count to none.
    clearAll(at);
    expectBoth(at, badges(true, false, rules, 12), badges(true, false, rules, 14));

    // A new error, then a purge of the log, which makes the log keeper count
    // again: none is left.
    nodeError(QStringLiteral("another error of the node"));
    expectBoth(at, badges(true, false, rules, 12, false, true), badges(true, false, rules, 14, false, true));
    XmlList purge;
    purge.set(QStringLiteral("PurgeBeforeDate"), QString::number(QDateTime::currentSecsSinceEpoch() + 3600),
              XmlList::eSetCreate);
    mKeeper.command(QStringLiteral("send - LogKeeper - Purge - %1").arg(hex(purge)));
    expectBoth(at, badges(true, false, rules, 12), badges(true, false, rules, 14));
}

namespace {

// The same two nodes, the master's log keeper started by the test after the
// central director, killed and started again.
class LogKeeperRestartMonitoringTest : public LogKeeperMonitoringTest {
protected:
    LogKeeperRestartMonitoringTest() { mbLogKeeperService = false; }

    void TearDown() override
    {
        killLogKeeper();
        LogKeeperMonitoringTest::TearDown();
    }

    bool startLogKeeper()
    {
        mpoLogKeeper.reset(new QProcess());
        mpoLogKeeper->setProcessEnvironment(mpoMaster->environment());
        mpoLogKeeper->setProcessChannelMode(QProcess::ForwardedChannels);
        mpoLogKeeper->start(QStringLiteral(QUARN_LOGKEEPER_PROGRAM), QStringList());
        return mpoLogKeeper->waitForStarted(WAIT_MS) && logKeeperReady();
    }

    // kill -9; returns once the master's hub has seen it go, so that the
    // name is free for the next start.
    bool killLogKeeper()
    {
        if (!mpoLogKeeper)
            return true;
        int const from = static_cast<int>(mKeeper.lines().size());
        XmlList body;
        body.set(QStringLiteral("Address"), logKeeper().toXml(), XmlList::eSetModify);
        mKeeper.command(QStringLiteral("post 2 HubRtrRegisterNotifyOnExitPost %1").arg(hex(body)));
        mpoLogKeeper->kill();
        mpoLogKeeper->waitForFinished(WAIT_MS);
        mpoLogKeeper.reset();
        return mKeeper.waitFor([](QString const& line) { return isGot(line, QStringLiteral("HubRtrProcessExitedPost")); },
                               WAIT_MS, from) >= 0;
    }

    // A level-4 record that a context of the node writes to the master's
    // log keeper itself (not buffered by the node's hub logger).
    void directError(QString const& text)
    {
        XmlList body;
        body.set(QStringLiteral("Category"), QStringLiteral("Monitoring Test"), XmlList::eSetModify);
        body.set(QStringLiteral("Level"), 4u, XmlList::eSetModify);
        body.set(QStringLiteral("Arg"), text, XmlList::eSetModify);
        body.set(QStringLiteral("Source"), mpoNode->machine(), XmlList::eSetModify);
        mPoster.command(
            QStringLiteral("send %1 LogKeeper - LogKeeperWriteLog - %2").arg(mpoMaster->machine(), hex(body)));
    }

    std::unique_ptr<QProcess> mpoLogKeeper;
};

} // namespace

TEST_F(LogKeeperRestartMonitoringTest, TheLogBadgeFollowsALogKeeperThatStartsLateAndIsStartedAgain)
{
    ASSERT_TRUE(attach(*mpoMaster, mKeeper));
    ASSERT_TRUE(mDirector.start(QStringLiteral(QUARN_CENTRALDIRECTOR_PROGRAM), QStringList(), mpoMaster->environment(),
                                WAIT_MS));
    ASSERT_EQ(adminnode({QStringLiteral("-d"), mpoNode->address()}).first, 0);
    ASSERT_TRUE(pollUntil([&] { return adminnode({QStringLiteral("-a"), mpoNode->machine()}).first == 0; },
                          WAIT_MS * 2));
    QString rules;
    ASSERT_TRUE(pollUntil(
        [&] {
            auto const [code, out] = adminnode({QStringLiteral("-q"), mpoNode->machine()});
            if (code != 0 || !out.contains(QStringLiteral("Node State: 1")))
                return false;
            rules = out.contains(QStringLiteral("Out Of Date Rules: 1")) ? QStringLiteral("1") : QStringLiteral("0");
            return true;
        },
        WAIT_MS * 2));
    ASSERT_TRUE(mMetrics.start(QStringLiteral(QUARN_NODEMETRICS_PROGRAM), QStringList(), mpoNode->environment(),
                               WAIT_MS));
    ASSERT_TRUE(attach(*mpoMaster, mConsole));
    ASSERT_TRUE(attach(*mpoNode, mPoster));
    // The central director serves (its start is over) while no log keeper
    // has run yet.
    mConsole.command(QStringLiteral("send - CentralDirector Stats MonitorStatRequest - %1")
                         .arg(hex(statRequest(mpoNode->machine(), QStringLiteral("Iconic"), {12, 14}))));
    int at = -1;
    expectBoth(at, badges(true, false, rules, 12), badges(true, false, rules, 14));

    // The log keeper comes later: the node's error still shows.
    ASSERT_TRUE(startLogKeeper());
    directError(QStringLiteral("an error of the node"));
    expectBoth(at, badges(true, false, rules, 12, false, true), badges(true, false, rules, 14, false, true));
    clearAll(at);
    expectBoth(at, badges(true, false, rules, 12), badges(true, false, rules, 14));

    // kill -9 and a new start: the counts follow the new log keeper.
    ASSERT_TRUE(killLogKeeper());
    ASSERT_TRUE(startLogKeeper());
    directError(QStringLiteral("an error after the restart"));
    expectBoth(at, badges(true, false, rules, 12, false, true), badges(true, false, rules, 14, false, true));
    clearAll(at);
    expectBoth(at, badges(true, false, rules, 12), badges(true, false, rules, 14));
}
