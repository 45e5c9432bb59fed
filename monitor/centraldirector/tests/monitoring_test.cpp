// The monitoring programs over a real hub: node metrics and the central
// director (which starts the local director through the hub) as start-of-day
// services, and stand-ins for a console, the distributor and a poster of
// badge states, each a context of its own that the test drives by lines.

#include "monitor/common/statreply.h"

#include "test/support/hubnode.h"
#include "test/support/msgwait.h"

#include "baselibrary/context.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/msg.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/xmllist.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

using Quarn::XmlList;

namespace {

int const WAIT_MS = 60000;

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
            ASSERT_TRUE(hub->start(QStringLiteral(QUARN_HUB_PROGRAM), QStringLiteral(QUARN_HUB_AGENT)));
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
            added.addService(QStringLiteral("CentralDirector"), QStringLiteral(QUARN_CENTRALDIRECTOR_PROGRAM), 2);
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
        for (auto& node : mtHubs)
            node->stop();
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

    QTemporaryDir mDir;
    std::vector<std::unique_ptr<HubNode>> mtHubs;
    HubNode* mpoMaster = nullptr;
    HubNode* mpoNode = nullptr;
    HubLineProgram mMetrics;
    HubLineProgram mConsole;
    HubLineProgram mPoster;
    HubLineProgram mKeeper;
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
