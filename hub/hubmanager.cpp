#include "hub/hubmanager.h"

#include "hub/hublogger.h"
#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubmpx.h"
#include "hub/hubos.h"
#include "hub/hubrouter.h"
#include "hub/hubroutercontext.h"
#include "hub/hubrouterselect.h"
#include "hub/hubservice.h"

#include "baselibrary/authorization.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>

using Quarn::Msg;
using Quarn::MsgAddress;

namespace {

Msg hubPost(MsgAddress const& destination, QString const& name)
{
    return Msg(Quarn::Authorization(), hubManagerAddress(), destination, name, Quarn::XmlList());
}

void detach(unsigned connectionId)
{
    queueToRouter(hubPost(hubRouterAddress(), QStringLiteral("HubRtrConnectionDetachPost")), connectionId);
}

// Sends a reply down the link of a context that has no address yet.
void replyToLink(Msg const& request, QString const& name, Quarn::XmlList const& body, unsigned connectionId)
{
    Msg reply(Quarn::Authorization(), hubManagerAddress(), MsgAddress(), name, body);
    reply.setCookie(request.getCookie());
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    if (router)
        router->dispatch(reply, connectionId);
}

} // namespace

void hubRequestShutdown()
{
    setHubStopEvent();
}

HubManager::HubManager(boost::shared_ptr<HubManagerProcess> const& process, QString const& name)
    : HubThread(process, name)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Process" << static_cast<bool>(process) << "Name" << name);
}

HubManager::~HubManager()
{
    moThreads.join_all();
}

bool HubManager::startThreads()
{
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    auto row = [&](MsgAddress const& address) { return manager->process(address.binary()); };
    boost::shared_ptr<HubManagerProcess> const router = row(hubRouterAddress());
    if (!router) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to find router process entry");
        return false;
    }
    moThreads.create_thread([router] { HubRouter(router, QStringLiteral("hubrouter")).run(); });
    reportProgress();
    boost::shared_ptr<HubManagerProcess> const select = row(hubRouterSelectAddress());
    if (!select) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to find router select process entry");
        return false;
    }
    moThreads.create_thread([select] { HubRouterSelect(select, QStringLiteral("hubrouterselect")).run(); });
    reportProgress();
    boost::shared_ptr<HubManagerProcess> const multiplexer = row(hubMultiplexerAddress());
    if (!multiplexer) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to find multiplexer process entry");
        return false;
    }
    moThreads.create_thread([multiplexer] { HubMpx(multiplexer, QStringLiteral("hubmultiplexer")).run(); });
    reportProgress();
    boost::shared_ptr<HubManagerProcess> const datachannel = row(hubDatachannelAddress());
    if (!datachannel) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to find datachannel process entry");
        return false;
    }
    moThreads.create_thread(
        [datachannel] { HubDatachannel(datachannel, QStringLiteral("hubdatachannel")).run(); });
    reportProgress();
    boost::shared_ptr<HubManagerProcess> const logger = row(hubLoggerAddress());
    if (!logger) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to find logger process entry");
        return false;
    }
    moThreads.create_thread([logger] { HubLogger(logger, QStringLiteral("hublogger")).run(); });
    reportProgress();
    boost::shared_ptr<HubManagerProcess> const os = row(hubOSAddress());
    if (!os) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to find OS process entry");
        return false;
    }
    moThreads.create_thread([os] { HubOS(os, QStringLiteral("hubos")).run(); });
    reportProgress();
    return true;
}

void HubManager::loop()
{
    reportProgress();
    process()->setState(HubManagerProcess::eStateRunning);
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    registerHandlers();
    if (startThreads()) {
        makeWorkingDirectories();
        for (;;) {
            HubMsgQueue::PacketPointer const packet = dequeueForManager();
            if (!packet) {
                QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to get Manager message, exit");
                break;
            }
            manager->recoverTraceBuffers();
            if (packet->type() != Quarn::IpcPacket::eIpcTypeMsg)
                continue;
            Msg const message(packet);
            if (message.name() == QStringLiteral("HubExitPost")) {
                if (exitPost(message, packet->id()) == eHubResultExit)
                    break;
                continue;
            }
            if (message.name() == QStringLiteral("HubRouterReadyPost") &&
                message.source() == hubRouterSelectAddress()) {
                QTRACE(Quarn::eTraceHub, TraceNormal, << "Router is ready can start handling connections");
                // No start-of-day services are started by this hub yet: it
                // goes ready at once.
                manager->goingReady();
                dispatchLoop();
                break;
            }
            if (message.name() == QStringLiteral("HubMgrShutdownPost") && message.source() == hubOSAddress()) {
                // A stop before the listener is up is not lost: the hub
                // stops without its start of day.
                QTRACE(Quarn::eTraceHub, TraceAlways, << "Been asked to stop before the router was ready");
                break;
            }
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignoring unexpected message" << message.name() << "from"
                                                    << message.source());
        }
    }
    shutdownLoop();
    stopThreads();
}

void HubManager::makeWorkingDirectories()
{
    using Quarn::FixedPath;
    QString const tmp = FixedPath::tmp();
    if (!tmp.isEmpty() && !QFileInfo(tmp).isDir()) {
        // A file in the place of the directory is replaced by it.
        QFile::remove(tmp);
        QDir().mkpath(tmp);
    }
    if (!FixedPath::repository().isEmpty()) {
        for (QString const& path : {FixedPath::repository(), FixedPath::repositoryStores(),
                                    FixedPath::repositoryStreams(), FixedPath::repositoryStreamData()})
            QDir().mkpath(path);
    }
    if (!FixedPath::catalogStoreSaves().isEmpty()) {
        for (QString const& path : {FixedPath::catalogStoreSaves(), FixedPath::catalogStoreService(),
                                    FixedPath::catalogStoreSnap(), FixedPath::catalogStoreCloudEvents()})
            QDir().mkpath(path);
    }
}

HubResultE HubManager::stateChange(Msg const&, unsigned connectionId)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Connection" << connectionId << "has changed state");
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    boost::shared_ptr<HubManagerProcess> const row = manager->process(connectionId);
    if (row)
        manager->processStateChanged(row);
    return eHubResultOk;
}

void HubManager::stopThreads()
{
    queueToMultiplexer(hubPost(hubMultiplexerAddress(), QStringLiteral("HubExitPost")), 0);
    queueToDatachannel(hubPost(hubDatachannelAddress(), QStringLiteral("HubExitPost")), 0);
    queueToRouter(hubPost(hubRouterAddress(), QStringLiteral("HubExitPost")), 0);
    queueToLogger(hubPost(hubLoggerAddress(), QStringLiteral("HubExitPost")), 0);
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Wait for threads...");
    setHubStopEvent();
    moThreads.join_all();
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Threads have joined");
    // The hub spawned its children: none is left behind, none as a zombie.
    endHubOS();
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Hub Manager thread has completed");
}

void HubManager::registerHandlers()
{
    mtHandlers.insert(QStringLiteral("HubExitPost"), [this](Msg const& m, unsigned c) { return exitPost(m, c); });
    mtHandlers.insert(QStringLiteral("HubConnectionStateChangePost"),
                      [this](Msg const& m, unsigned c) { return stateChange(m, c); });
    mtHandlers.insert(QStringLiteral("HubConnectionDetachedPost"),
                      [this](Msg const& m, unsigned c) { return connectionGone(m, c, true); });
    mtHandlers.insert(QStringLiteral("HubConnectionClosedPost"),
                      [this](Msg const& m, unsigned c) { return connectionGone(m, c, false); });
    mtHandlers.insert(QStringLiteral("HubRouterDonePost"), [this](Msg const& m, unsigned c) { return routerDone(m, c); });
    mtHandlers.insert(QStringLiteral("HubMgrShutdownPost"),
                      [this](Msg const& m, unsigned c) { return shutdownPost(m, c); });
    mtHandlers.insert(QStringLiteral("HubMgrTraceBufferRequest"),
                      [this](Msg const& m, unsigned c) { return traceBuffer(m, c); });
    mtHandlers.insert(QStringLiteral("HubMgrAttachRequest"), [this](Msg const& m, unsigned c) { return attach(m, c); });
    mtHandlers.insert(QStringLiteral("HubMgrConnectionEnableRequest"),
                      [this](Msg const& m, unsigned c) { return connectionEnable(m, c); });
    mtHandlers.insert(QStringLiteral("HubMgrCreateProcessReply"), [](Msg const&, unsigned) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Got a HUBMGR_CREATE_PROCESS_REPLY for a SOD process ignore it");
        return eHubResultOk;
    });
}

void HubManager::dispatchLoop()
{
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    std::list<HubMsgQueue::PacketPointer> deferred;
    bool exit = false;
    while (!exit) {
        HubMsgQueue::PacketPointer const packet = dequeueForManager();
        manager->recoverTraceBuffers();
        switch (HubMsgHandler(mtHandlers, packet)) {
        case eHubResultExit:
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Been asked to exit");
            exit = true;
            break;
        case eHubResultFailed:
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Handler failed");
            break;
        case eHubResultDeferred:
            QTRACE(Quarn::eTraceHub, TraceDebug, << "Message deferred");
            deferred.push_back(packet);
            break;
        case eHubResultNotHandled:
            QTRACE(Quarn::eTraceHub, TraceDebug, << "Message not handled");
            break;
        default:
            QTRACE(Quarn::eTraceHub, TraceDebug, << "Handler succeded");
            break;
        }
        if (!deferred.empty() && manager->ready()) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Requeue" << deferred.size() << "Deferred packets");
            for (HubMsgQueue::PacketPointer const& kept : deferred)
                queuePacketToManager(kept);
            deferred.clear();
        }
    }
}

void HubManager::shutdownLoop()
{
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    if (!manager->shuttingDown())
        return;
    while (manager->shuttingDown()) {
        HubMsgQueue::Clock::time_point const deadline = HubMsgQueue::Clock::now() + std::chrono::seconds(10);
        HubMsgQueue::PacketPointer const packet = dequeueForManager(&deadline);
        if (!packet) {
            reportProgress();
            continue;
        }
        manager->recoverTraceBuffers();
        HubResultE const result = HubMsgHandler(mtHandlers, packet);
        if (result == eHubResultExit) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Been asked to exit");
            break;
        }
        if (result == eHubResultDeferred)
            QTRACE(Quarn::eTraceHub, TraceDebug, << "Message deferred, do not care");
    }
}

HubResultE HubManager::exitPost(Msg const& message, unsigned)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Been asked to exit");
    if (isHubThreadAddress(message.source().binary()) && message.source().id() != MsgAddress::Logger) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Been asked to exit by" << message.source());
        return eHubResultExit;
    }
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Ignore request to exit by" << message.source());
    return eHubResultOk;
}

HubResultE HubManager::routerDone(Msg const&, unsigned)
{
    QTRACE(Quarn::eTraceHub, TraceAlways, << "############# ROUTER DONE ###############");
    return eHubResultExit;
}

HubResultE HubManager::shutdownPost(Msg const& message, unsigned)
{
    // Only the hub itself stops the hub: a local context cannot send with a
    // hub thread's address, as its link checks every source.
    if (message.source() != hubOSAddress()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore shutdown from invalid source" << message.source());
        return eHubResultOk;
    }
    setHubStopEvent();
    hubManagerContext()->setShuttingDown();
    queueToRouter(hubPost(hubRouterAddress(), QStringLiteral("HubShutdownPost")), 0);
    queueToMultiplexer(hubPost(hubMultiplexerAddress(), QStringLiteral("HubShutdownPost")), 0);
    return eHubResultExit;
}

HubResultE HubManager::connectionGone(Msg const&, unsigned connectionId, bool detached)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Connection" << connectionId << (detached ? "has detached" : "has closed"));
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    manager->startOfDayDetached(connectionId);
    manager->removeProcess(connectionId);
    return eHubResultOk;
}

HubResultE HubManager::attach(Msg const& message, unsigned connectionId)
{
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    if (message.destination().type() != Quarn::eAddressHubLink) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid destination by an attach request");
        detach(connectionId);
        return eHubResultOk;
    }
    // Any local user can reach the listener: only a process that can read
    // the hub's secret may attach.
    QByteArray const secret = hubSecret();
    QByteArray const offered = message.get(QStringLiteral("Secret"), QString()).toUtf8();
    if (secret.isEmpty() || !Quarn::Authorization::equal(secret, offered)) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Attach request without the hub secret refused");
        detach(connectionId);
        return eHubResultOk;
    }
    if (manager->process(connectionId)) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid duplicate attach request");
        detach(connectionId);
        return eHubResultOk;
    }
    QString const type = message.get(QStringLiteral("Type"), QString());
    QString const title = message.get(QStringLiteral("Title"), QString());
    QString const name = message.get(QStringLiteral("Name"), QString());
    QString const group = name.isEmpty() ? QString() : message.get(QStringLiteral("Group"), QString());
    unsigned const osPid = message.get(QStringLiteral("OSPid"), 0u);
    unsigned const contextId = message.get(QStringLiteral("ContextId"), 0u);
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Group" << group << "Name" << name);
    if (type != QStringLiteral("Attached") && type != QStringLiteral("Monitored")) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid attach request type" << type);
        detach(connectionId);
        return eHubResultOk;
    }
    struct Flag {
        char const* key;
        unsigned bit;
    };
    static Flag const FLAGS[] = {{"DoNotWaitAtStartOfDay", HubManagerProcess::eFlagDoNotWaitAtStartOfDay},
                                 {"NotifyReady", HubManagerProcess::eFlagNotifyReady},
                                 {"WaitForDisconnect", HubManagerProcess::eFlagWaitForDisconnect},
                                 {"WaitForEndOfDay", HubManagerProcess::eFlagWaitForEndOfDay},
                                 {"Persistent", HubManagerProcess::eFlagPersistent}};
    unsigned flags = 0;
    for (Flag const& flag : FLAGS) {
        if (message.get(QString::fromLatin1(flag.key), false))
            flags |= flag.bit;
    }
    unsigned const rowType =
        type == QStringLiteral("Monitored") ? HubManagerProcess::eTypeMonitored : HubManagerProcess::eTypeAttached;
    boost::shared_ptr<HubManagerProcess> const row =
        manager->createProcess(rowType, connectionId, osPid, contextId, title, name, group, flags);
    if (!row) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to create process");
        detach(connectionId);
        return eHubResultOk;
    }
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Attach" << title);
    Quarn::XmlList body;
    body.set(QStringLiteral("MachineName"), hubMachineName().fullName(), Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("ProcessId"), row->processId(), Quarn::XmlList::eSetModify);
    replyToLink(message, QStringLiteral("HubMgrAttachReply"), body, connectionId);
    return eHubResultOk;
}

HubResultE HubManager::connectionEnable(Msg const& message, unsigned connectionId)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Request for connection" << connectionId << "to be enabled");
    if (message.destination().type() != Quarn::eAddressHubLink) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Incorrect destination address");
        detach(connectionId);
        return eHubResultOk;
    }
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    boost::shared_ptr<HubManagerProcess> const row = manager->process(connectionId);
    if (!row)
        return eHubResultOk;
    if (manager->ready() || (row->flags() & HubManagerProcess::eFlagDoNotWaitAtStartOfDay)) {
        queueToRouter(hubPost(hubRouterAddress(), QStringLiteral("HubConnectionEnablePost")), connectionId);
        return eHubResultOk;
    }
    return eHubResultDeferred;
}

HubResultE HubManager::traceBuffer(Msg const& message, unsigned connectionId)
{
    boost::shared_ptr<HubManagerProcess> const row = hubManagerContext()->process(connectionId);
    if (!row) {
        detach(connectionId);
        return eHubResultOk;
    }
    Quarn::XmlList body;
    if (row->traceId())
        body.set(QStringLiteral("Id"), row->traceId().toXml(), Quarn::XmlList::eSetModify);
    replyToLink(message, QStringLiteral("HubMgrTraceBufferReply"), body, connectionId);
    return eHubResultOk;
}
