// Every handler of the hub's manager, router, multiplexer and datachannel
// threads acts only for the sender its message belongs to. Each table gives,
// per handler, a message from its rightful sender (where its effect can be
// seen) and messages from wrong senders, with what each must send and change.

#include "hub/hubmain.h"
#include "hub/hubmanager.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubmpx.h"
#include "hub/hubmpxcontext.h"
#include "hub/hubmpxmachine.h"
#include "hub/hubrouter.h"
#include "hub/hubrouterconnection.h"
#include "hub/hubroutercontext.h"
#include "hub/hubsender.h"

#include "hub/tests/hubtesthome.h"

#include "baselibrary/authorization.h"
#include "baselibrary/msg.h"
#include "baselibrary/sharedmemory.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

MachineName const HERE(QStringLiteral("alpha@0001"));
MachineName const THERE(QStringLiteral("beta@0002"));
QString const GROUP = QStringLiteral("HubTest");
QByteArray const SECRET = QByteArray(64, 'c');

using Packets = HubMsgQueue::PacketPointer (*)(HubMsgQueue::Clock::time_point const*);

// A hub without its threads: the three contexts, the hub threads' rows and
// two attached contexts with enabled links (20, named "Worker", persistent
// and reporting ready itself, a monitor; 21, anonymous), plus an accepted
// link (30) that has not attached. Everything the handlers send is caught.
class HubSenderTest : public HubHomeTest {
protected:
    void SetUp() override
    {
        HubHomeTest::SetUp();
        XmlList machine = emptyList();
        machine.set(QStringLiteral("Name"), HERE.fullName(), XmlList::eSetModify);
        XmlList profile = emptyList();
        profile.set(QStringLiteral("Machine"), machine, XmlList::eSetModify);
        writeConfig(QStringLiteral("profile.cfg"), profile);
        setHubDelivery([this](Msg const& message) {
            std::lock_guard<std::mutex> lock(moLock);
            mtDelivered.append(message.name());
            return true;
        });
        setHubSecret(SECRET);
        build();
    }

    void TearDown() override
    {
        clear();
        setHubSecret(QByteArray());
        setHubDelivery(HubDeliveryFunction());
        HubHomeTest::TearDown();
    }

    void build()
    {
        boost::shared_ptr<HubMpxContext> const mpx(new HubMpxContext());
        ASSERT_EQ(mpx->initialize(), 0);
        setHubMpxContext(mpx);
        mpoManager = new HubManagerContext();
        ASSERT_TRUE(static_cast<bool>(*mpoManager));
        for (unsigned slot = 1; slot <= 8; ++slot)
            mpoManager->createHubProcess(slot, 4000, slot);
        setHubManagerContext(mpoManager);
        mpoRouter = new HubRouterContext();
        setHubRouterContext(mpoRouter);
        mpoWorker = attach(20, QStringLiteral("Worker"),
                           HubManagerProcess::eFlagPersistent | HubManagerProcess::eFlagNotifyReady);
        mpoWorker->setMonitor(true);
        mpoOther = attach(21, QString(), 0);
        mpoNew.reset(new HubRouterConnection(socket(), 30));
        ASSERT_TRUE(mpoRouter->add(mpoNew));
        sent();
    }

    void clear()
    {
        mpoWorker.reset();
        mpoOther.reset();
        mpoNew.reset();
        setHubRouterContext(nullptr);
        setHubManagerContext(nullptr);
        setHubMpxContext(boost::shared_ptr<HubMpxContext>());
        sent();
    }

    // A fresh hub for the next case.
    void rebuild()
    {
        clear();
        build();
    }

    static boost::shared_ptr<Quarn::TCPSocketData> socket()
    {
        return boost::shared_ptr<Quarn::TCPSocketData>(new Quarn::TCPSocketData(QStringLiteral("Unknown")));
    }

    boost::shared_ptr<HubManagerProcess> attach(unsigned connection, QString const& name, unsigned flags)
    {
        boost::shared_ptr<HubManagerProcess> const entry =
            mpoManager->createProcess(HubManagerProcess::eTypeAttached, connection, 5000 + connection, 1,
                                      QStringLiteral("title"), name, name.isEmpty() ? QString() : GROUP, flags);
        EXPECT_TRUE(entry);
        boost::shared_ptr<HubRouterConnection> const link(new HubRouterConnection(socket(), connection));
        link->enable(entry);
        EXPECT_TRUE(mpoRouter->add(link));
        EXPECT_TRUE(mpoRouter->processAdd(link));
        return entry;
    }

    // The names of everything sent since the last call: delivered through
    // the router context or queued to a hub thread.
    QStringList sent()
    {
        QStringList names;
        {
            std::lock_guard<std::mutex> lock(moLock);
            names = mtDelivered;
            mtDelivered.clear();
        }
        HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
        for (Packets const queue :
             {static_cast<Packets>(&dequeueForManager), static_cast<Packets>(&dequeueForRouter),
              static_cast<Packets>(&dequeueForMultiplexer), static_cast<Packets>(&dequeueForDatachannel),
              static_cast<Packets>(&dequeueForLogger)}) {
            while (HubMsgQueue::PacketPointer const packet = queue(&now))
                names.append(Msg(packet).name());
        }
        return names;
    }

    // The first level byte of a context's trace window.
    static unsigned char traceLevel(HubManagerProcess const& row)
    {
        Quarn::SharedMemoryUser const window(row.traceId());
        return window ? window.address()[12] : 0;
    }

    static HubMsgQueue::PacketPointer packetOf(Msg const& message, unsigned connection)
    {
        return HubMsgQueue::PacketPointer(new Quarn::MsgPacket(message, connection));
    }

    static Msg message(MsgAddress const& source, MsgAddress const& destination, QString const& name,
                       XmlList const& body = XmlList())
    {
        return Msg(Quarn::Authorization(), source, destination, name, body);
    }

    HubManagerContext* mpoManager = nullptr;
    HubRouterContext* mpoRouter = nullptr;
    boost::shared_ptr<HubManagerProcess> mpoWorker;
    boost::shared_ptr<HubManagerProcess> mpoOther;
    boost::shared_ptr<HubRouterConnection> mpoNew;
    std::mutex moLock;
    QStringList mtDelivered;
};

// One message (or a few, the result being that of the last), what the
// handler must answer, send and change.
struct Case {
    char const* what;
    std::function<std::vector<std::pair<Msg, unsigned>>()> messages;
    HubResultE result;
    QStringList sent;
    std::function<bool()> changed;
    bool expectChange;
};

XmlList item(QString const& key, QString const& value)
{
    XmlList list;
    list.clear();
    list.set(key, value, XmlList::eSetModify);
    return list;
}

MsgAddress const NOBODY;
MsgAddress const STRANGER(HERE, 999u);
MsgAddress const REMOTE(THERE, 100u);
MsgAddress const LINK_DESTINATION(Quarn::eAddressHubLink, MsgAddress::Manager);

} // namespace

TEST(HubSenderRules, SendersAreJudgedByMachineThreadAndRow)
{
    setHubMachineName(HERE);
    EXPECT_TRUE(HubSender::isHubThread(hubRouterAddress(), MsgAddress::Router));
    EXPECT_FALSE(HubSender::isHubThread(hubRouterAddress(), MsgAddress::Manager));
    EXPECT_FALSE(HubSender::isHubThread(MsgAddress(THERE, MsgAddress::Router), MsgAddress::Router));
    EXPECT_TRUE(HubSender::isAnyHubThread(hubOSAddress()));
    EXPECT_FALSE(HubSender::isAnyHubThread(STRANGER));
    EXPECT_TRUE(HubSender::isThisMachine(STRANGER));
    EXPECT_FALSE(HubSender::isThisMachine(NOBODY));
    EXPECT_FALSE(HubSender::isThisMachine(REMOTE));
    EXPECT_TRUE(HubSender::isNodeWarden(nodeWardenAddress()));
    EXPECT_FALSE(HubSender::isNodeWarden(MsgAddress(THERE, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"))));
    // Without a manager context nothing local has a row.
    setHubManagerContext(nullptr);
    EXPECT_FALSE(HubSender::isLocalContext(MsgAddress(HERE, 100u)));
    EXPECT_TRUE(HubSender::isAttachedContext(REMOTE));
    EXPECT_FALSE(HubSender::isAttachedContext(NOBODY));
    EXPECT_FALSE(HubSender::isAttachedContext(MsgAddress(Quarn::eAddressLocal, 5u)));
}

TEST_F(HubSenderTest, ManagerHandlersActOnlyForTheirSenders)
{
    auto one = [](Msg const& m, unsigned connection = 0) {
        return [m, connection] { return std::vector<std::pair<Msg, unsigned>>{{m, connection}}; };
    };
    auto never = [] { return false; };
    auto toManager = [this](MsgAddress const& source, QString const& name, XmlList const& body = XmlList()) {
        return message(source, hubManagerAddress(), name, body);
    };
    auto worker = [this] { return mpoWorker->address(); };
    auto rowGone = [this](unsigned connection) { return [this, connection] { return !mpoManager->process(connection); }; };
    auto levelChanged = [this] {
        return [this, before = traceLevel(*mpoWorker)] { return traceLevel(*mpoWorker) != before; };
    };
    XmlList const create = item(QStringLiteral("Program"), QStringLiteral("NoSuchProgram"));
    XmlList const debug = item(QStringLiteral("Value"), QStringLiteral("TraceDebug"));
    XmlList const title = item(QStringLiteral("Title"), QStringLiteral("Renamed"));
    XmlList attachBody = item(QStringLiteral("Type"), QStringLiteral("Attached"));
    attachBody.set(QStringLiteral("OSPid"), 7777u, XmlList::eSetModify);
    attachBody.set(QStringLiteral("ContextId"), 1u, XmlList::eSetModify);
    XmlList withSecret = attachBody.clone();
    withSecret.set(QStringLiteral("Secret"), QString::fromLatin1(SECRET), XmlList::eSetModify);
    QString const detach = QStringLiteral("HubRtrConnectionDetachPost");

    std::vector<std::function<Case()>> const cases = {
        [&] { return Case{"exit from the router", one(toManager(hubRouterAddress(), "HubExitPost")), eHubResultExit, {}, never, false}; },
        [&] { return Case{"exit from the logger", one(toManager(hubLoggerAddress(), "HubExitPost")), eHubResultOk, {}, never, false}; },
        [&] { return Case{"exit from a context", one(toManager(worker(), "HubExitPost")), eHubResultOk, {}, never, false}; },
        [&] { return Case{"router done from the router", one(toManager(hubRouterAddress(), "HubRouterDonePost")), eHubResultExit, {}, never, false}; },
        [&] { return Case{"router done from an unattached link", one(toManager(NOBODY, "HubRouterDonePost"), 30), eHubResultOk, {}, never, false}; },
        [&] { return Case{"router done from a context", one(toManager(worker(), "HubRouterDonePost"), 20), eHubResultOk, {}, never, false}; },
        [&] { return Case{"router done from another hub's router", one(toManager(MsgAddress(THERE, MsgAddress::Router), "HubRouterDonePost")), eHubResultOk, {}, never, false}; },
        [&] { return Case{"router done from the OS thread", one(toManager(hubOSAddress(), "HubRouterDonePost")), eHubResultOk, {}, never, false}; },
        [&] { return Case{"shut-down from a context", one(toManager(worker(), "HubMgrShutdownPost")), eHubResultOk, {}, [this] { return mpoManager->shuttingDown(); }, false}; },
        [&] { return Case{"shut-down from the router", one(toManager(hubRouterAddress(), "HubMgrShutdownPost")), eHubResultOk, {}, [this] { return mpoManager->shuttingDown(); }, false}; },
        [&] { return Case{"link closed from the router", one(toManager(hubRouterAddress(), "HubConnectionClosedPost"), 21), eHubResultOk, {"HubMgrMonitorProcessEndPost"}, rowGone(21), true}; },
        [&] { return Case{"link closed from a context", one(toManager(worker(), "HubConnectionClosedPost"), 21), eHubResultOk, {}, rowGone(21), false}; },
        [&] { return Case{"link closed from the router-select thread", one(toManager(hubRouterSelectAddress(), "HubConnectionClosedPost"), 21), eHubResultOk, {}, rowGone(21), false}; },
        [&] { return Case{"link detached from the router", one(toManager(hubRouterAddress(), "HubConnectionDetachedPost"), 21), eHubResultOk, {"HubMgrMonitorProcessEndPost"}, rowGone(21), true}; },
        [&] { return Case{"link detached from a context", one(toManager(REMOTE, "HubConnectionDetachedPost"), 21), eHubResultOk, {}, rowGone(21), false}; },
        [&] { return Case{"state change from the router", one(toManager(hubRouterAddress(), "HubConnectionStateChangePost"), 20), eHubResultOk, {"HubMgrMonitorProcessChangePost"}, never, false}; },
        [&] { return Case{"state change from a context", one(toManager(worker(), "HubConnectionStateChangePost"), 20), eHubResultOk, {}, never, false}; },
        [&] { return Case{"child exit from a context", one(toManager(worker(), "HubChildExitPost", item("HubChildExitOSPid", "5020"))), eHubResultOk, {}, never, false}; },
        [&] { return Case{"create from an attached context", one(toManager(worker(), "HubMgrCreateProcessRequest", create), 20), eHubResultOk, {"HubMgrCreateProcessReply"}, never, false}; },
        [&] { return Case{"create from another machine's context", one(toManager(REMOTE, "HubMgrCreateProcessRequest", create)), eHubResultOk, {"HubMgrCreateProcessReply"}, never, false}; },
        [&] { return Case{"create from an unattached link", one(message(NOBODY, LINK_DESTINATION, "HubMgrCreateProcessRequest", create), 30), eHubResultOk, {}, never, false}; },
        [&] { return Case{"create from an address without a process", one(toManager(STRANGER, "HubMgrCreateProcessRequest", create)), eHubResultOk, {}, never, false}; },
        [&] { return Case{"create from a hub thread", one(toManager(hubLoggerAddress(), "HubMgrCreateProcessRequest", create)), eHubResultOk, {}, never, false}; },
        [&] { return Case{"monitor from an attached context", one(toManager(mpoOther->address(), "HubMgrMonitorRequest"), 21), eHubResultOk, {"HubMgrMonitorReply"}, [this] { return mpoOther->isMonitor(); }, true}; },
        [&] { return Case{"monitor from an unattached link", one(message(NOBODY, LINK_DESTINATION, "HubMgrMonitorRequest"), 30), eHubResultOk, {}, never, false}; },
        [&] { return Case{"monitor from an address without a process", one(toManager(STRANGER, "HubMgrMonitorRequest")), eHubResultOk, {}, never, false}; },
        [&] { return Case{"trace level from an attached context", one(toManager(worker(), "HubMgrGlobalTraceLevelPost", debug), 20), eHubResultOk, {}, levelChanged(), true}; },
        [&] { return Case{"trace level from an unattached link", one(message(NOBODY, LINK_DESTINATION, "HubMgrGlobalTraceLevelPost", debug), 30), eHubResultOk, {}, levelChanged(), false}; },
        [&] { return Case{"trace level from an address without a process", one(toManager(STRANGER, "HubMgrGlobalTraceLevelPost", debug)), eHubResultOk, {}, levelChanged(), false}; },
        [&] { return Case{"named list from an attached context", one(toManager(worker(), "HubMgrNamedProcessListRequest"), 20), eHubResultOk, {"HubMgrNamedProcessListReply"}, never, false}; },
        [&] { return Case{"named list from an unattached link", one(message(NOBODY, LINK_DESTINATION, "HubMgrNamedProcessListRequest"), 30), eHubResultOk, {}, never, false}; },
        [&] { return Case{"persistent list from an attached context", one(toManager(worker(), "HubMgrPersistentProcessListRequest"), 20), eHubResultOk, {"HubMgrPersistentProcessListReply"}, never, false}; },
        [&] { return Case{"persistent list from an address without a process", one(toManager(STRANGER, "HubMgrPersistentProcessListRequest")), eHubResultOk, {}, never, false}; },
        [&] { return Case{"title from the context itself", one(toManager(worker(), "HubMgrSetTitlePost", title), 20), eHubResultOk, {"HubMgrMonitorProcessChangePost"}, [this] { return mpoWorker->title() == QLatin1String("Renamed"); }, true}; },
        [&] { return Case{"title from another machine's context of that id", one(toManager(MsgAddress(THERE, mpoWorker->processId()), "HubMgrSetTitlePost", title)), eHubResultOk, {}, [this] { return mpoWorker->title() == QLatin1String("Renamed"); }, false}; },
        [&] { return Case{"end of persistence from the context itself", one(toManager(worker(), "HubMgrRemovePersistencePost"), 20), eHubResultOk, {}, [this] { return (mpoWorker->flags() & HubManagerProcess::eFlagPersistent) == 0; }, true}; },
        [&] { return Case{"end of persistence from another machine", one(toManager(MsgAddress(THERE, QStringLiteral("Worker"), GROUP), "HubMgrRemovePersistencePost")), eHubResultOk, {}, [this] { return (mpoWorker->flags() & HubManagerProcess::eFlagPersistent) == 0; }, false}; },
        [&] { return Case{"ready from the context's own link", one(toManager(worker(), "HubMgrContextReadyPost"), 20), eHubResultOk, {"HubMgrMonitorProcessChangePost", "HubGoingReadyPost", "HubRtrProcessReadyPost", "HubManagerReadyPost", "HubMpxStartNetworkPost"}, [this] { return mpoWorker->state() == HubManagerProcess::eStateRunning; }, true}; },
        [&] { return Case{"ready for the context from another link", one(toManager(worker(), "HubMgrContextReadyPost"), 21), eHubResultOk, {}, [this] { return mpoWorker->state() == HubManagerProcess::eStateRunning; }, false}; },
        [&] { return Case{"attach with the secret", one(message(NOBODY, LINK_DESTINATION, "HubMgrAttachRequest", withSecret), 30), eHubResultOk, {"HubMgrMonitorProcessNewPost", "HubMgrAttachReply"}, [this] { return static_cast<bool>(mpoManager->process(30)); }, true}; },
        [&] { return Case{"attach without the secret", one(message(NOBODY, LINK_DESTINATION, "HubMgrAttachRequest", attachBody), 30), eHubResultOk, {detach}, [this] { return static_cast<bool>(mpoManager->process(30)); }, false}; },
        [&] { return Case{"attach not in the attaching form", one(toManager(STRANGER, "HubMgrAttachRequest", withSecret), 30), eHubResultOk, {detach}, [this] { return static_cast<bool>(mpoManager->process(30)); }, false}; },
        [&] { return Case{"enable not in the attaching form", one(toManager(worker(), "HubMgrConnectionEnableRequest"), 20), eHubResultOk, {detach}, never, false}; },
        [&] { return Case{"trace window not in the attaching form", one(toManager(worker(), "HubMgrTraceBufferRequest"), 20), eHubResultOk, {detach}, never, false}; },
        [&] { return Case{"create reply from a context", one(toManager(worker(), "HubMgrCreateProcessReply"), 20), eHubResultOk, {}, never, false}; },
    };

    for (std::function<Case()> const& make : cases) {
        rebuild();
        Case const c = make();
        SCOPED_TRACE(c.what);
        HubManager manager(mpoManager->process(hubManagerAddress().binary()), QStringLiteral("hubmanager"));
        HubResultE result = eHubResultNotHandled;
        for (auto const& [m, connection] : c.messages())
            result = manager.handle(packetOf(m, connection));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(sent().join(QLatin1Char(' ')).toStdString(), c.sent.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(c.changed(), c.expectChange);
        EXPECT_EQ(mpoManager->processTableSize(), c.expectChange && QByteArray(c.what).startsWith("attach")   ? 11u
                                                  : c.expectChange && QByteArray(c.what).startsWith("link") ? 9u
                                                                                                            : 10u);
    }
}

TEST_F(HubSenderTest, RouterHandlersActOnlyForTheirSenders)
{
    auto one = [](Msg const& m, unsigned connection = 0) {
        return [m, connection] { return std::vector<std::pair<Msg, unsigned>>{{m, connection}}; };
    };
    auto never = [] { return false; };
    auto toRouter = [](MsgAddress const& source, QString const& name, XmlList const& body = XmlList()) {
        return message(source, hubRouterAddress(), name, body);
    };
    auto linkGone = [this](unsigned connection) { return [this, connection] { return !mpoRouter->connection(connection); }; };
    auto enabled = [this] { return mpoNew->address().isValid(); };
    // The accepted link's process has attached (its row exists).
    auto attachRow = [this](unsigned connection) {
        EXPECT_TRUE(mpoManager->createProcess(HubManagerProcess::eTypeAttached, connection, 5000 + connection, 1,
                                              QStringLiteral("title"), QString(), QString(), 0));
        sent();
    };
    auto pending = [this] {
        return [this] {
            return mpoRouter->connection(20)->pendingSize() != 0 || mpoRouter->connection(21)->pendingSize() != 0;
        };
    };
    XmlList broadcast = item(QStringLiteral("Name"), QStringLiteral("HubTestBroadcast"));
    broadcast.set(QStringLiteral("Body"), XmlList(), XmlList::eSetModify);

    std::vector<std::function<Case()>> const cases = {
        [&] { return Case{"exit from the manager", one(toRouter(hubManagerAddress(), "HubExitPost")), eHubResultExit, {}, never, false}; },
        [&] { return Case{"exit from the router-select thread", one(toRouter(hubRouterSelectAddress(), "HubExitPost")), eHubResultOk, {}, never, false}; },
        [&] { return Case{"exit from a context", one(toRouter(mpoWorker->address(), "HubExitPost")), eHubResultOk, {}, never, false}; },
        [&] { return Case{"ready from the manager", one(toRouter(hubManagerAddress(), "HubManagerReadyPost")), eHubResultReady, {}, never, false}; },
        [&] { return Case{"ready from a context", one(toRouter(mpoWorker->address(), "HubManagerReadyPost")), eHubResultOk, {}, never, false}; },
        [&] { return Case{"shut-down from the manager", one(toRouter(hubManagerAddress(), "HubShutdownPost")), eHubResultOk, {}, [this] { return mpoRouter->isShuttingDown(); }, true}; },
        [&] { return Case{"shut-down from another hub's manager", one(toRouter(MsgAddress(THERE, MsgAddress::Manager), "HubShutdownPost")), eHubResultOk, {}, [this] { return mpoRouter->isShuttingDown(); }, false}; },
        [&] { return Case{"shut-down from a context", one(toRouter(mpoWorker->address(), "HubShutdownPost")), eHubResultOk, {}, [this] { return mpoRouter->isShuttingDown(); }, false}; },
        [&] { attachRow(30); return Case{"enable from a context", one(toRouter(mpoWorker->address(), "HubConnectionEnablePost"), 30), eHubResultOk, {}, enabled, false}; },
        [&] { return Case{"detach from the manager", one(toRouter(hubManagerAddress(), "HubRtrConnectionDetachPost"), 21), eHubResultOk, {"HubConnectionDetachedPost"}, linkGone(21), true}; },
        [&] { return Case{"detach from the link's own context", one(toRouter(mpoOther->address(), "HubRtrConnectionDetachPost"), 21), eHubResultOk, {"HubConnectionDetachedPost"}, linkGone(21), true}; },
        [&] { return Case{"detach of another context's link", one(toRouter(mpoWorker->address(), "HubRtrConnectionDetachPost"), 21), eHubResultOk, {}, linkGone(21), false}; },
        [&] { return Case{"detach from another machine", one(toRouter(MsgAddress(THERE, mpoOther->processId()), "HubRtrConnectionDetachPost"), 21), eHubResultOk, {}, linkGone(21), false}; },
        [&] { return Case{"detach of a link not attached", one(toRouter(NOBODY, "HubRtrConnectionDetachPost"), 30), eHubResultOk, {}, linkGone(30), false}; },
        [&] { return Case{"close from the router-select thread", one(toRouter(hubRouterSelectAddress(), "HubConnectionClosedPost"), 21), eHubResultOk, {"HubConnectionClosedPost"}, linkGone(21), true}; },
        [&] { return Case{"close from the manager", one(toRouter(hubManagerAddress(), "HubConnectionClosedPost"), 21), eHubResultOk, {}, linkGone(21), false}; },
        [&] { return Case{"close from a context", one(toRouter(mpoOther->address(), "HubConnectionClosedPost"), 21), eHubResultOk, {}, linkGone(21), false}; },
        [&] { return Case{"machine down from another hub's multiplexer", one(toRouter(MsgAddress(THERE, MsgAddress::Multiplexer), "HubMachineDownPost", item("Name", THERE.fullName()))), eHubResultOk, {}, never, false}; },
        [&] { return Case{"broadcast from a local context", one(toRouter(mpoWorker->address(), "HubRtrBroadcastMessagePost", broadcast), 20), eHubResultOk, {}, pending(), true}; },
        [&] { return Case{"broadcast from another machine", one(toRouter(REMOTE, "HubRtrBroadcastMessagePost", broadcast)), eHubResultOk, {}, pending(), false}; },
        [&] { return Case{"broadcast from an unattached link", one(toRouter(NOBODY, "HubRtrBroadcastMessagePost", broadcast), 30), eHubResultOk, {}, pending(), false}; },
    };

    for (std::function<Case()> const& make : cases) {
        rebuild();
        Case const c = make();
        SCOPED_TRACE(c.what);
        HubRouter router(mpoManager->process(hubRouterAddress().binary()), QStringLiteral("hubrouter"));
        HubResultE result = eHubResultNotHandled;
        for (auto const& [m, connection] : c.messages())
            result = router.handle(packetOf(m, connection));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(sent().join(QLatin1Char(' ')).toStdString(), c.sent.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(c.changed(), c.expectChange);
    }
}

TEST_F(HubSenderTest, MultiplexerHandlersActOnlyForTheirSenders)
{
    auto many = [](std::vector<Msg> const& list) {
        return [list] {
            std::vector<std::pair<Msg, unsigned>> messages;
            for (Msg const& m : list)
                messages.emplace_back(m, 0);
            return messages;
        };
    };
    auto never = [] { return false; };
    auto toMpx = [](MsgAddress const& source, QString const& name, XmlList const& body = XmlList()) {
        return message(source, hubMultiplexerAddress(), name, body);
    };
    auto known = [](MachineName const& name) {
        return [name] { return static_cast<bool>(hubMpxContext()->machine(Utf8Key(name.fullName()))); };
    };
    auto connectRequested = [] { return static_cast<bool>(hubMpxContext()->takeConnectRequest()); };
    MachineName const gamma(QStringLiteral("gamma@0003"));
    MsgAddress const farWarden(THERE, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden"));
    XmlList node = item(QStringLiteral("Name"), gamma.fullName());
    XmlList data;
    data.clear();
    data.set(QStringLiteral("Address"), QStringLiteral("127.0.0.1 1"), XmlList::eSetCreate);
    data.set(QStringLiteral("ConnectAllowed"), true, XmlList::eSetModify);
    node.set(QStringLiteral("Data"), data, XmlList::eSetModify);
    XmlList there = item(QStringLiteral("Name"), THERE.fullName());
    XmlList install = item(QStringLiteral("Destination"), THERE.fullName());
    XmlList probe = emptyList();
    probe.set(QStringLiteral("Destination Details"), data, XmlList::eSetModify);
    XmlList machineBody = item(QStringLiteral("Machine"), THERE.fullName());
    QString const start = QStringLiteral("HubMpxStartNetworkPost");

    std::vector<std::function<Case()>> const cases = {
        [&] { return Case{"exit from the manager", many({toMpx(hubManagerAddress(), "HubExitPost")}), eHubResultExit, {}, never, false}; },
        [&] { return Case{"exit from the router", many({toMpx(hubRouterAddress(), "HubExitPost")}), eHubResultOk, {}, never, false}; },
        [&] { return Case{"shut-down from the manager", many({toMpx(hubManagerAddress(), "HubShutdownPost")}), eHubResultOk, {}, [] { return hubMpxContext()->isShutdown(); }, true}; },
        [&] { return Case{"shut-down from the node manager", many({toMpx(nodeWardenAddress(), "HubShutdownPost")}), eHubResultOk, {}, [] { return hubMpxContext()->isShutdown(); }, false}; },
        [&] { return Case{"start from the node manager, then the manager", many({toMpx(nodeWardenAddress(), start), toMpx(hubManagerAddress(), start)}), eHubResultReady, {}, never, false}; },
        [&] { return Case{"start from a context, then the manager", many({toMpx(STRANGER, start), toMpx(hubManagerAddress(), start)}), eHubResultOk, {}, never, false}; },
        [&] { return Case{"start from another machine's node manager, then the manager", many({toMpx(farWarden, start), toMpx(hubManagerAddress(), start)}), eHubResultOk, {}, never, false}; },
        [&] { return Case{"add from the node manager", many({toMpx(nodeWardenAddress(), "HubMpxAddNodeRequest", node)}), eHubResultOk, {"HubMpxAddNodeReply"}, known(gamma), true}; },
        [&] { return Case{"add from a context", many({toMpx(STRANGER, "HubMpxAddNodeRequest", node)}), eHubResultOk, {}, known(gamma), false}; },
        [&] { return Case{"add from another machine's node manager", many({toMpx(farWarden, "HubMpxAddNodeRequest", node)}), eHubResultOk, {}, known(gamma), false}; },
        [&] { return Case{"update from a context", many({toMpx(STRANGER, "HubMpxUpdateNodeRequest", there)}), eHubResultOk, {}, never, false}; },
        [&] { return Case{"remove from the node manager", many({toMpx(nodeWardenAddress(), "HubMpxRemoveNodeRequest", there)}), eHubResultOk, {"HubMachineDownPost", "HubMpxRemoveNodeReply"}, [known] { return !known(THERE)(); }, true}; },
        [&] { return Case{"remove from another machine's node manager", many({toMpx(farWarden, "HubMpxRemoveNodeRequest", there)}), eHubResultOk, {}, [known] { return !known(THERE)(); }, false}; },
        [&] { return Case{"install from the node manager", many({toMpx(nodeWardenAddress(), "HubMpxInstallPost", install)}), eHubResultOk, {}, connectRequested, true}; },
        [&] { return Case{"install from a context", many({toMpx(STRANGER, "HubMpxInstallPost", install)}), eHubResultOk, {}, connectRequested, false}; },
        [&] { return Case{"probe from the node manager", many({toMpx(nodeWardenAddress(), "HubMpxProbePost", probe)}), eHubResultOk, {}, connectRequested, true}; },
        [&] { return Case{"probe from another machine's node manager", many({toMpx(farWarden, "HubMpxProbePost", probe)}), eHubResultOk, {}, connectRequested, false}; },
        [&] { return Case{"connect failed from the select thread", many({toMpx(hubMpxSelectAddress(), "HubConnectFailedPost", there)}), eHubResultOk, {"HubMachineDownPost"}, never, false}; },
        [&] { return Case{"connect failed from a context", many({toMpx(STRANGER, "HubConnectFailedPost", there)}), eHubResultOk, {}, never, false}; },
        [&] { return Case{"machine down from another hub's select thread", many({toMpx(MsgAddress(THERE, MsgAddress::MultiplexerSelect), "HubMachineDownPost", there)}), eHubResultOk, {}, never, false}; },
        [&] { return Case{"state change from a context", many({toMpx(STRANGER, "HubStateChangePost", machineBody)}), eHubResultOk, {}, never, false}; },
        [&] { return Case{"machine up from the router", many({toMpx(hubRouterAddress(), "HubNotifyUpPost", machineBody)}), eHubResultOk, {}, never, false}; },
        [&] { return Case{"disconnecting from this hub's own multiplexer", many({toMpx(hubMultiplexerAddress(), "HubMpxDisconnectingPost")}), eHubResultOk, {}, never, false}; },
        [&] { return Case{"disconnecting from a context of the machine", many({toMpx(REMOTE, "HubMpxDisconnectingPost")}), eHubResultOk, {}, never, false}; },
        [&] { return Case{"machine state from this hub's own multiplexer", many({toMpx(hubMultiplexerAddress(), "HubMpxMachineStatePost", item("State", "Connected"))}), eHubResultOk, {}, never, false}; },
    };

    for (std::function<Case()> const& make : cases) {
        rebuild();
        XmlList details;
        details.clear();
        details.set(QStringLiteral("ConnectAllowed"), true, XmlList::eSetModify);
        HubMpxPendingMachineNotices machines;
        HubMpxPendingRouteNotices routes;
        boost::shared_ptr<HubMpxMachine> const linked =
            hubMpxContext()->addMachine(Utf8Key(THERE.fullName()), machines, routes);
        ASSERT_TRUE(linked);
        linked->setDetails(data);
        Case const c = make();
        SCOPED_TRACE(c.what);
        HubMpx mpx(mpoManager->process(hubMultiplexerAddress().binary()), QStringLiteral("hubmultiplexer"));
        HubResultE result = eHubResultNotHandled;
        for (auto const& [m, connection] : c.messages())
            result = mpx.handle(packetOf(m, connection));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(sent().join(QLatin1Char(' ')).toStdString(), c.sent.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(c.changed(), c.expectChange);
    }
}

// The datachannel thread leaves only when the manager asks: exit requests
// from anyone else are passed over, and what follows the manager's stays
// queued.
TEST_F(HubSenderTest, DatachannelLeavesOnlyForTheManager)
{
    for (MsgAddress const& source : {hubRouterAddress(), hubLoggerAddress(), mpoWorker->address(), REMOTE,
                                     MsgAddress(THERE, MsgAddress::Manager), hubManagerAddress()})
        queueToDatachannel(message(source, hubDatachannelAddress(), QStringLiteral("HubExitPost")), 0);
    queueToDatachannel(message(hubManagerAddress(), hubDatachannelAddress(), QStringLiteral("HubTestMarker")), 0);
    HubDatachannel datachannel(mpoManager->process(hubDatachannelAddress().binary()), QStringLiteral("hubdatachannel"));
    std::thread runner([&datachannel] { datachannel.run(); });
    runner.join();
    EXPECT_EQ(sent(), QStringList({"HubTestMarker"}));
}
