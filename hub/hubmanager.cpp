/*
 * Runs the hub's manager thread, which starts other hub threads, answers requests about processes
 * and keeps persistent services running. loop waits for the router, starts the configured services
 * in startOfDay, then dispatchLoop hands queued packets to handlers by message name until one asks
 * to exit; shutdownLoop and stopThreads end the hub. A created process stays in mtPendingSpawns
 * until its first context attaches or it exits. For a watched service the closed link and the
 * ended process must both be seen, in either order, before it is started again.
 */
#include "hub/hubmanager.h"

#include "hub/hublogger.h"
#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubmpx.h"
#include "hub/hubos.h"
#include "hub/hubrouter.h"
#include "hub/hubroutercontext.h"
#include "hub/hubrouterselect.h"
#include "hub/hubsender.h"
#include "hub/hubservice.h"
#include "hub/hubwriterlink.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/restartschedule.h"
#include "baselibrary/spawn.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"
#include "platform/processapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <utility>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::XmlList;

namespace {

QString const CREATE_REPLY = QStringLiteral("HubMgrCreateProcessReply");
// The requester's own number, copied from the request into the reply so that it can tell which
// request was answered.
QString const INSTANCE = QStringLiteral("Instance");
QString const STATUS = QStringLiteral("Status");

Msg hubPost(MsgAddress const& destination, QString const& name)
{
    return Msg(Quarn::Authorization(), hubManagerAddress(), destination, name, Quarn::XmlList());
}

// Only queues a request, which the router handles later on its own thread. A handler that calls
// this must return and not go on with the connection.
void detach(unsigned connectionId)
{
    queueToRouter(hubPost(hubRouterAddress(), QStringLiteral("HubRtrConnectionDetachPost")), connectionId);
}

// Sends a reply down the link of a context that has no address yet.
void replyToLink(Msg const& request, QString const& name, Quarn::XmlList const& body, unsigned connectionId)
{
    // The destination stays empty: the connection id given to dispatch picks the link instead.
    Msg reply(Quarn::Authorization(), hubManagerAddress(), MsgAddress(), name, body);
    reply.setCookie(request.getCookie());
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    if (router)
        router->dispatch(reply, connectionId);
}

// The answer to a create request, to its source with its cookie and instance.
Msg createReply(Msg const& request, QString const& status)
{
    Msg reply(Quarn::Authorization(), request.source().returnAddress(hubManagerAddress(), 0), request.source(),
              CREATE_REPLY, XmlList());
    reply.setCookie(request.getCookie());
    reply.set(INSTANCE, request.get(INSTANCE, 0u), XmlList::eSetModify);
    reply.set(STATUS, status, XmlList::eSetModify);
    return reply;
}

// The executable of a program entry: relative names are taken from the home
// directory. Empty when there is no home directory to take them from.
QString executablePath(QString const& name)
{
    // cleanPath only tidies the text, so the file need not exist. With a home of /opt/hub the name
    // bin/../bin/worker gives /opt/hub/bin/worker.
    if (QFileInfo(name).isAbsolute())
        return QDir::cleanPath(name);
    QString const home = Quarn::FixedPath::home();
    if (home.isEmpty())
        return QString();
    return QDir::cleanPath(QDir(home).filePath(name));
}

// An existing regular file that this process may execute.
bool isExecutableFile(QString const& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile() && Quarn::Platform::isExecutableFile(path);
}

// A trace file is named, never placed: a bare file name.
bool isPlainFileName(QString const& name)
{
    // An empty name passes this test, so createProcess asks only when a trace file was given.
    // "run.log" passes, "logs/run.log" and ".." do not.
    return !name.contains(QLatin1Char('/')) && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(QChar(0));
}

// The address under which the manager context finds the sender of a message:
// a named context of this machine sends under its name, the process table
// knows it by its id.
MsgAddress senderAddress(HubManagerContext const& manager, MsgAddress const& source)
{
    // Only a source with no id, a name and this machine is translated. For example (this machine,
    // "Viewer") whose table id is 12 becomes (this machine, 12); a name the table does not know
    // gives 0 and the source is returned as it came.
    if (source.id() != 0 || source.name().isEmpty() || source.machine() != hubMachineName())
        return source;
    unsigned const id = manager.processIdFromAddress(source.binary());
    return id != 0 ? MsgAddress(hubMachineName(), id) : source;
}

// The match is exact, case included; an unknown text falls back to TraceAlways, the same level
// globalTraceLevel assumes when no value is given.
TraceLevelE traceLevelOf(QString const& text)
{
    static struct {
        char const* text;
        TraceLevelE level;
    } const LEVELS[] = {{"TraceAlways", TraceAlways},
                        {"TraceNormal", TraceNormal},
                        {"TraceVerbose", TraceVerbose},
                        {"TraceTesting", TraceTesting},
                        {"TraceDebug", TraceDebug}};
    for (auto const& level : LEVELS) {
        if (text == QLatin1String(level.text))
            return level.level;
    }
    return TraceAlways;
}

// A level-4 record of the system log about a persistent service, with the
// service's logical name as "%1s" and, when the text has one, a number of
// seconds as "%2i".
void logService(QString const& text, QString const& program, unsigned seconds = 0)
{
    XmlList log;
    log.set(QStringLiteral("Category"), QStringLiteral("Hub"), XmlList::eSetModify);
    log.set(QStringLiteral("Level"), 4u, XmlList::eSetModify);
    log.set(QStringLiteral("Arg"), text, XmlList::eSetModify);
    log.set(QStringLiteral("%1s"), program, XmlList::eSetModify);
    // The number is sent as text, and only when the record has a "%2i" to fill. restartService
    // passes either a delay in seconds or the count of quick ends in this argument.
    if (text.contains(QStringLiteral("%2i")))
        log.set(QStringLiteral("%2i"), QString::number(seconds), XmlList::eSetModify);
    // Queued to the logger as the kind of record its bounded queue may drop, so under a flood this
    // notice can be lost.
    queueToLogger(Msg(Quarn::Authorization(), hubManagerAddress(), hubLoggerAddress(),
                      QStringLiteral("LogKeeperLocalWriteLog"), log),
                  0);
}

// Whether the sender is the one the message belongs to; a refusal is traced
// with the sender, and the message has no effect.
bool fromOwner(bool owner, Msg const& message)
{
    if (!owner)
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore" << message.name() << "from invalid source" << message.source());
    return owner;
}

} // namespace

// Only sets the stop event and returns without waiting. The manager itself begins to stop when
// HubMgrShutdownPost reaches it from the OS thread's address.
void hubRequestShutdown()
{
    setHubStopEvent();
}

HubManager::HubManager(boost::shared_ptr<HubManagerProcess> const& process, QString const& name)
    : HubThread(process, name)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Process" << static_cast<bool>(process) << "Name" << name);
}

// After a normal loop the threads have been joined by stopThreads and this finds nothing left to
// wait for. It waits without limit, so the threads must have been told to end before the object
// goes.
HubManager::~HubManager()
{
    moThreads.join_all();
}

// Starts the threads one by one and stops at the first missing row. Threads already started keep
// running on a false return; loop then goes on to stopThreads, which ends and joins them. Each
// lambda holds its row by a shared pointer, so the row lives on even if it leaves the process
// table, and builds the thread's object on the new thread itself.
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

// Runs in phases: start the threads, wait for the router's ready notice, start the services and
// dispatch, then shut down. The ways out of the first loop all pass through shutdownLoop and
// stopThreads, as does a failure to start a thread.
void HubManager::loop()
{
    reportProgress();
    process()->setState(HubManagerProcess::eStateRunning);
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    registerHandlers();
    if (startThreads()) {
        makeWorkingDirectories();
        for (;;) {
            // Without a deadline this waits as long as it takes, so a null packet cannot mean a
            // timeout and ends the loop.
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
            // The name alone is not enough: the notice counts only when it bears the router select
            // thread's address.
            if (message.name() == QStringLiteral("HubRouterReadyPost") &&
                message.source() == hubRouterSelectAddress()) {
                QTRACE(Quarn::eTraceHub, TraceNormal, << "Router is ready can start handling connections");
                // When startOfDay fails, dispatchLoop is skipped and the hub goes straight to its
                // shutdown. Otherwise dispatchLoop returns only when a handler asks to exit, so
                // the break is right in both cases.
                if (startOfDay())
                    dispatchLoop();
                break;
            }
            if (message.name() == QStringLiteral("HubWriterPost") ||
                message.name() == QStringLiteral("HubWriterExitPost")) {
                // The writer is answered at once: the node manager cannot
                // be running yet.
                handle(packet);
                continue;
            }
            if (message.name() == QStringLiteral("HubMgrShutdownPost") && message.source() == hubOSAddress()) {
                // A stop before the listener is up is not lost: the hub
                // stops without its start of day.
                QTRACE(Quarn::eTraceHub, TraceAlways, << "Been asked to stop before the router was ready");
                break;
            }
            // Anything else that comes this early is dropped, not kept for dispatchLoop.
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
    // Each group of directories is made only when its base path is set; an empty one skips the
    // whole group. mkpath also creates missing parents and accepts a directory that exists
    // already.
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

// The row is found by the connection id, not by the sender, because the post comes from a hub
// thread on behalf of the link. A connection whose row has gone already is ignored.
HubResultE HubManager::stateChange(Msg const& message, unsigned connectionId)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Connection" << connectionId << "has changed state");
    if (!fromOwner(HubSender::isAnyHubThread(message.source()), message))
        return eHubResultOk;
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    boost::shared_ptr<HubManagerProcess> const row = manager->process(connectionId);
    if (row)
        manager->processStateChanged(row);
    return eHubResultOk;
}

// The order matters: first the exit requests and the stop event, then the join, as the manager
// would otherwise wait for threads that nobody told to end. endHubOS comes last, when the OS
// thread has been joined.
void HubManager::stopThreads()
{
    queueToMultiplexer(hubPost(hubMultiplexerAddress(), QStringLiteral("HubExitPost")), 0);
    queueToDatachannel(hubPost(hubDatachannelAddress(), QStringLiteral("HubExitPost")), 0);
    queueToRouter(hubPost(hubRouterAddress(), QStringLiteral("HubExitPost")), 0);
    // The logger's backlog waits behind its exit request: the logger keeps
    // what time allows and counts the rest.
    hubQueue(MsgAddress::Logger)->enqueueFirst(hubPost(hubLoggerAddress(), QStringLiteral("HubExitPost")), 0);
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Wait for threads...");
    // The router select and OS threads have no inbound queue that could take an exit request, so
    // the event must be set before the join.
    setHubStopEvent();
    moThreads.join_all();
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Threads have joined");
    // The hub spawned its children: none is left behind, none as a zombie.
    endHubOS();
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Hub Manager thread has completed");
}

void HubManager::registerHandlers()
{
    auto add = [this](char const* name, HubResultE (HubManager::*handler)(Msg const&, unsigned)) {
        mtHandlers.insert(QString::fromLatin1(name), [this, handler](Msg const& m, unsigned c) {
            return (this->*handler)(m, c);
        });
    };
    add("HubExitPost", &HubManager::exitPost);
    add("HubConnectionStateChangePost", &HubManager::stateChange);
    // Both names lead to connectionGone; the flag keeps whether the context detached or its link
    // just closed, which later decides how a service's end is reported.
    mtHandlers.insert(QStringLiteral("HubConnectionDetachedPost"),
                      [this](Msg const& m, unsigned c) { return connectionGone(m, c, true); });
    mtHandlers.insert(QStringLiteral("HubConnectionClosedPost"),
                      [this](Msg const& m, unsigned c) { return connectionGone(m, c, false); });
    add("HubChildExitPost", &HubManager::childExit);
    add("HubChildEndedPost", &HubManager::childEnded);
    add("HubRouterDonePost", &HubManager::routerDone);
    add("HubMgrShutdownPost", &HubManager::shutdownPost);
    add("HubMgrTraceBufferRequest", &HubManager::traceBuffer);
    add("HubMgrMonitorRequest", &HubManager::monitor);
    add("HubMgrSetTitlePost", &HubManager::setTitle);
    add("HubMgrAttachRequest", &HubManager::attach);
    add("HubMgrCreateProcessRequest", &HubManager::createProcessRequest);
    add("HubMgrNamedProcessListRequest", &HubManager::namedProcessList);
    add("HubMgrConnectionEnableRequest", &HubManager::connectionEnable);
    // createProcess answers each failed request, also those the manager makes itself at start of
    // day or on a restart. Those replies come back here and need no action, as the failure is
    // dealt with where it is found.
    mtHandlers.insert(CREATE_REPLY, [](Msg const& message, unsigned) {
        if (fromOwner(message.source() == hubManagerAddress(), message))
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Got a HUBMGR_CREATE_PROCESS_REPLY for a SOD process ignore it");
        return eHubResultOk;
    });
    add("HubMgrContextReadyPost", &HubManager::contextReady);
    add("HubMgrGlobalTraceLevelPost", &HubManager::globalTraceLevel);
    add("HubMgrPersistentProcessListRequest", &HubManager::persistentProcessList);
    add("HubMgrRemovePersistencePost", &HubManager::removePersistence);
    add("HubWriterPost", &HubManager::writerPost);
    add("NodeMgrRepositoryFreezeReply", &HubManager::repositoryFrozen);
    add("HubWriterExitPost", &HubManager::writerExit);
}

// The loop waits for whichever comes first, a packet or the next service restart, so one thread
// serves both without a timer.
void HubManager::dispatchLoop()
{
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    // Read before the first schedule can be made: scheduleOf hands the interval to each new
    // schedule and does not change it later.
    mtRestartInterval = Quarn::RestartSchedule::configuredInterval();
    std::list<HubMsgQueue::PacketPointer> deferred;
    bool exit = false;
    while (!exit) {
        // A deferred restart comes due while the queue is quiet too.
        std::optional<HubMsgQueue::Clock::time_point> const due = startDueServices();
        // With no restart planned the deadline is null and the wait has no limit. With one, a
        // missing packet means that its time has come, and the next pass starts the service.
        HubMsgQueue::PacketPointer const packet = dequeueForManager(due ? &*due : nullptr);
        if (!packet && due)
            continue;
        manager->recoverTraceBuffers();
        switch (handle(packet)) {
        case eHubResultExit:
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Been asked to exit");
            exit = true;
            break;
        case eHubResultFailed:
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Handler failed");
            break;
        // connectionEnable answers this way until the hub is ready. The packet is kept whole, so
        // its connection id is still there when it is handled again.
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
        // Checked after each packet, as the one just handled may have made the hub ready. The kept
        // packets go to the back of the queue in their old order and pass through handle again,
        // now with ready() true.
        if (!deferred.empty() && manager->ready()) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Requeue" << deferred.size() << "Deferred packets");
            for (HubMsgQueue::PacketPointer const& kept : deferred)
                queuePacketToManager(kept);
            deferred.clear();
        }
    }
}

// Entered with the flag set by shutdownPost, it goes on handling packets while the links close,
// until a handler such as routerDone returns eHubResultExit or the flag is cleared. Due restarts
// are not started here. Without the flag there is nothing to wait for.
void HubManager::shutdownLoop()
{
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    if (!manager->shuttingDown())
        return;
    while (manager->shuttingDown()) {
        // The ten seconds are no limit on the shutdown: they make the loop report progress about
        // that often while the queue is quiet.
        HubMsgQueue::Clock::time_point const deadline = HubMsgQueue::Clock::now() + std::chrono::seconds(10);
        HubMsgQueue::PacketPointer const packet = dequeueForManager(&deadline);
        if (!packet) {
            reportProgress();
            continue;
        }
        manager->recoverTraceBuffers();
        HubResultE const result = handle(packet);
        if (result == eHubResultExit) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Been asked to exit");
            break;
        }
        // Unlike in dispatchLoop the packet is not kept: a connection still waiting to be enabled
        // has no use for it in a hub that stops.
        if (result == eHubResultDeferred)
            QTRACE(Quarn::eTraceHub, TraceDebug, << "Message deferred, do not care");
    }
}

// Accepts the request from hub threads other than the logger; for anyone else it returns
// eHubResultOk, so the calling loop goes on.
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

// Filling the table on demand lets handle be used before loop has run. The handler's result is
// passed back to the loops, which act on it.
HubResultE HubManager::handle(HubMsgQueue::PacketPointer const& packet)
{
    if (mtHandlers.isEmpty())
        registerHandlers();
    return HubMsgHandler(mtHandlers, packet);
}

HubResultE HubManager::routerDone(Msg const& message, unsigned)
{
    // Only the router knows that its last link has gone.
    if (!fromOwner(HubSender::isHubThread(message.source(), MsgAddress::Router), message))
        return eHubResultOk;
    // This result ends shutdownLoop, which has been waiting for the router to finish.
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
    // Set before the exit result is returned: dispatchLoop ends on that result, and shutdownLoop
    // then runs only because the flag is already set. From here on createProcess answers
    // "Shutdown" and services are not restarted.
    hubManagerContext()->setShuttingDown();
    queueToRouter(hubPost(hubRouterAddress(), QStringLiteral("HubShutdownPost")), 0);
    queueToMultiplexer(hubPost(hubMultiplexerAddress(), QStringLiteral("HubShutdownPost")), 0);
    return eHubResultExit;
}

// Takes what it needs from the row before removeProcess is called; the shared pointer keeps the
// flags readable afterwards. A service is finished only when both its own link and its process
// have ended, so this handler either calls serviceEnded or leaves a note for serviceProcessEnded.
HubResultE HubManager::connectionGone(Msg const& message, unsigned connectionId, bool detached)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Connection" << connectionId << (detached ? "has detached" : "has closed"));
    if (!fromOwner(HubSender::isHubThread(message.source(), MsgAddress::Router), message))
        return eHubResultOk;
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    boost::shared_ptr<HubManagerProcess> const row = manager->process(connectionId);
    // Only attached rows lead to the service handling; for a monitored or unknown connection osPid
    // stays 0 and the service tables are left alone.
    bool const attached = row && row->type() == HubManagerProcess::eTypeAttached;
    unsigned const osPid = attached ? row->osPid() : 0;
    // The end of the contexts of a service the hub watches is reported once,
    // when its process has ended, which says how it ended.
    bool const ofService = attached && (mtServices.contains(osPid) || mtServiceProcessesEnded.contains(osPid));
    manager->startOfDayDetached(connectionId);
    // The second argument is false for the contexts of a service, so their ends are not reported
    // one by one.
    manager->removeProcess(connectionId, !ofService, detached);
    // The ended process is remembered only while some of its contexts are still attached. With the
    // last one gone the id must be forgotten, as the system may give it to a new process.
    if (attached && mtServiceProcessesEnded.contains(osPid) && !manager->hasAttachedProcess(osPid))
        mtServiceProcessesEnded.remove(osPid);
    // Only the link of the service's own context speaks for the service; a
    // worker context of the same process ends without ending it.
    auto const service = attached ? mtServices.find(osPid) : mtServices.end();
    if (service != mtServices.end() && service->muiConnectionId == connectionId) {
        service->mbDetached = detached;
        // A service that gave up its persistence, or a hub on its way down,
        // is not started again.
        if ((row->flags() & HubManagerProcess::eFlagPersistent) == 0 || manager->shuttingDown()) {
            mtServices.remove(osPid);
            mtServicesEnded.remove(osPid);
        } else if (mtServicesEnded.contains(osPid)) {
            // The process was seen to end first. For example link 7 closes after process 4120 was
            // noted with exit code 3: the code is taken out and the service ends now. The other
            // way round, the process id waits in mtServicesGone until serviceProcessEnded finds
            // it.
            serviceEnded(osPid, mtServicesEnded.take(osPid));
        } else {
            mtServicesGone.insert(osPid);
        }
    }
    return eHubResultOk;
}

// Checks the destination, the secret, a second attach on the same connection and the type, in that
// order; each refusal detaches the link without a reply. Then a process id found in
// mtPendingSpawns makes this the first context of a child the hub started; otherwise the context
// just gets a row of its own.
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
    // While the hub has no secret yet, all requests are refused, also one that offers an empty
    // text.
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
    // Each key that is present and true adds its bit, and an absent one counts as false. With
    // "NotifyReady" and "Persistent" true the result is eFlagNotifyReady | eFlagPersistent.
    unsigned flags = 0;
    for (Flag const& flag : FLAGS) {
        if (message.get(QString::fromLatin1(flag.key), false))
            flags |= flag.bit;
    }
    unsigned const rowType =
        type == QStringLiteral("Monitored") ? HubManagerProcess::eTypeMonitored : HubManagerProcess::eTypeAttached;
    Quarn::XmlList body;
    body.set(QStringLiteral("MachineName"), hubMachineName().fullName(), Quarn::XmlList::eSetModify);
    // The entry exists from the spawn until the first context attaches or the child exits, so
    // later contexts of the same child take the plain path below.
    auto const pending = mtPendingSpawns.find(osPid);
    if (pending == mtPendingSpawns.end()) {
        boost::shared_ptr<HubManagerProcess> const row =
            manager->createProcess(rowType, connectionId, osPid, contextId, title, name, group, flags);
        if (!row) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to create process");
            detach(connectionId);
            return eHubResultOk;
        }
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Attach" << title);
        body.set(QStringLiteral("ProcessId"), row->processId(), Quarn::XmlList::eSetModify);
        replyToLink(message, QStringLiteral("HubMgrAttachReply"), body, connectionId);
        return eHubResultOk;
    }
    if (contextId != 1) {
        // The first context of a child the hub started answers its creator.
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Only the first context of a spawned process can attach");
        // Tells the start of day that this process did not come up. The pending entry stays, so
        // its creator can still be answered when context 1 attaches or the child exits.
        manager->startOfDayStarted(osPid, 0, 0);
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to create process");
        detach(connectionId);
        return eHubResultOk;
    }
    // A copy, because the pending entry is erased below while the request is still needed.
    Msg const request = pending.value();
    boost::shared_ptr<HubManagerProcess> const row =
        manager->createProcess(rowType, connectionId, osPid, 1, title, name, group, flags, request);
    // Only a persistent process that the manager itself asked for is watched and started again;
    // one created for another context is not. The connection id marks the link that speaks for the
    // service in connectionGone.
    if (row && (flags & HubManagerProcess::eFlagPersistent) != 0 && request.source() == hubManagerAddress())
        mtServices.insert(osPid, Service{request.get(QStringLiteral("Program"), QString()), title, connectionId});
    if (row) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Attach" << title << row->processId());
        body.set(QStringLiteral("ProcessId"), row->processId(), Quarn::XmlList::eSetModify);
        body.set(QStringLiteral("ParentAddress"), request.source().toXml(), Quarn::XmlList::eSetModify);
        replyToLink(message, QStringLiteral("HubMgrAttachReply"), body, connectionId);
    } else {
        hubDeliver(createReply(request, QStringLiteral("Attach Failed")));
    }
    mtPendingSpawns.erase(pending);
    // The end of every service the hub itself started is heard, so that it
    // can say which run.
    unregisterChild(osPid, mtServices.contains(osPid) || request.source() == hubManagerAddress());
    manager->startOfDayStarted(osPid, row ? row->processId() : 0, flags);
    // The restart is over once the first context has asked to attach, so servicesReport stops
    // saying "starting". The name is used only when the attach failed.
    QString const restarted = mtRestartSpawns.take(osPid);
    if (!row) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to create process");
        detach(connectionId);
        // A service started again whose context was refused has not come back.
        if (!restarted.isEmpty() && !manager->shuttingDown())
            restartService(restarted);
    }
    return eHubResultOk;
}

// Before the hub is ready, a context waits unless it asked not to at its attach. The deferred
// packet comes back through dispatchLoop; if its connection has gone meanwhile, the row is not
// found and the request is dropped.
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
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Been asked to provide trace buffer id for connection" << connectionId);
    if (message.destination().type() != Quarn::eAddressHubLink) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Incorrect destination for trace buffer request");
        detach(connectionId);
        return eHubResultOk;
    }
    Quarn::XmlList body;
    // Without a row the reply still goes out, only without an "Id", so that the asking context is
    // not left without an answer.
    boost::shared_ptr<HubManagerProcess> const row = hubManagerContext()->process(connectionId);
    if (row)
        body.set(QStringLiteral("Id"), row->traceId().toXml(), Quarn::XmlList::eSetModify);
    else
        QTRACE(Quarn::eTraceHub, TraceAlways, << "No process for connection" << connectionId);
    replyToLink(message, QStringLiteral("HubMgrTraceBufferReply"), body, connectionId);
    return eHubResultOk;
}

// ------------------------------------------------------- process creation

HubResultE HubManager::createProcessRequest(Msg const& message, unsigned)
{
    // Start of day asks by calling createProcess itself; through the queue
    // only attached contexts ask.
    if (!fromOwner(HubSender::isAttachedContext(message.source()), message))
        return eHubResultOk;
    bool spawned = false;
    unsigned osPid = 0;
    return createProcess(message, spawned, osPid);
}

// Validates the request, spawns the program and records it. It returns eHubResultOk either way, so
// callers must look at spawned. A failure up to the spawn is answered here with a status. After a
// spawn no reply goes out yet: the request waits in mtPendingSpawns until attach or childExit
// settles it.
HubResultE HubManager::createProcess(Msg const& request, bool& spawned, unsigned& osPid)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Asking to create a new process");
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    QString const program = request.get(QStringLiteral("Program"), QString());
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Got Create Process request instance" << request.get(INSTANCE, 0u)
                                           << "from" << request.source() << "for" << program << "body"
                                           << request.body());
    spawned = false;
    osPid = 0;
    QString const name = request.get(QStringLiteral("Name"), QString());
    QString const group = name.isEmpty() ? QString() : request.get(QStringLiteral("Group"), QString());
    QString const title = request.get(QStringLiteral("Title"), QString());
    QString const traceFile = request.get(QStringLiteral("TraceFile"), QString());
    // An empty status means that no check has objected so far; the later checks run only while it
    // is empty, so the first reason found is the one reported.
    QString status;
    QString path;
    Quarn::XmlList entry;
    if (manager->shuttingDown()) {
        status = QStringLiteral("Shutdown");
    } else if (program.isEmpty()) {
        status = QStringLiteral("Invalid");
    } else if (!manager->programEntry(program, entry)) {
        // Only the programs of the table can be started, by their logical
        // name; a path in the request names nothing.
        status = QStringLiteral("Does Not Exist");
    } else {
        QString executable;
        entry.get(executable, HubProgramInformation::WINDOWS_PROCESS_NAME);
        if (executable.isEmpty()) {
            status = QStringLiteral("Does Not Exist");
        } else {
            // A relative name without a home directory gives an empty path, which isExecutableFile
            // refuses, so it too ends as "No Executable".
            path = executablePath(executable);
            if (!isExecutableFile(path))
                status = QStringLiteral("No Executable");
        }
    }
    if (status.isEmpty() && !name.isEmpty()) {
        // Name and group are checked together as one address: it must be valid and must not belong
        // to a process already in the table.
        MsgAddress const address(hubMachineName(), name, group);
        if (!address.isValid())
            status = QStringLiteral("Invalid");
        else if (manager->processIdFromAddress(address.binary()) != 0)
            status = QStringLiteral("Name Conflict");
    }
    if (status.isEmpty() && !traceFile.isEmpty() && !isPlainFileName(traceFile))
        status = QStringLiteral("Invalid");
    if (status.isEmpty()) {
        Quarn::Spawn spawn;
        bool ready = spawn.setProgram(path);
        // The hub stops what it started, in order: an interrupt at the
        // terminal the hub was started from reaches the hub alone.
        spawn.setOwnProcessGroup();
        if (!name.isEmpty()) {
            // The child gets its name, group, title and trace file through its environment. The
            // call stands before "&& ready" so that it is made even after an earlier one failed,
            // while ready stays false once it has become false.
            ready = spawn.addEnvironment(QStringLiteral("QUARN_CONTEXT_NAME"), name) && ready;
            if (!group.isEmpty())
                ready = spawn.addEnvironment(QStringLiteral("QUARN_CONTEXT_GROUP"), group) && ready;
        }
        if (!title.isEmpty())
            ready = spawn.addEnvironment(QStringLiteral("QUARN_CONTEXT_TITLE"), title) && ready;
        if (!traceFile.isEmpty())
            ready = spawn.addEnvironment(QStringLiteral("QUARN_CONTEXT_TRACE_FILE"), traceFile) && ready;
        if (ready && spawn.spawn() && spawn.getOSPid() != 0) {
            spawned = true;
            osPid = spawn.getOSPid();
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Started" << path << "as process" << osPid);
            // The manager handles its messages on this same thread, so an attach or exit of the
            // new child cannot be handled before these entries are made.
            mtPendingSpawns.insert(osPid, request);
            // The system can reuse the process id of an ended service; the old mark would make the
            // new child's contexts look like leftovers of it.
            mtServiceProcessesEnded.remove(osPid);
            registerChild(spawn);
        } else {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to start" << path << "error" << spawn.error());
            status = QStringLiteral("Spawn Failed");
        }
    }
    if (!spawned) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Create process" << program << status);
        hubDeliver(createReply(request, status));
    }
    return eHubResultOk;
}

// Starts the configured services in order and returns false at the first required one that fails;
// loop then shuts the hub down. Services already started are not undone here. A missing table file
// counts as empty, as its size is 0.
bool HubManager::startOfDay()
{
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    // A program table that does not parse (reported when it was read) starts
    // nothing; an empty file is a table without programs.
    if (!manager->programTableValid() &&
        QFileInfo(Quarn::FixedPath::config() + QLatin1Char('/') + HubProgramInformation::FILE_NAME).size() > 0)
        return false;
    QList<Quarn::XmlList> entries = manager->startOfDayEntries();
    unsigned started = 0;
    bool result = true;
    while (!entries.isEmpty() && result) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Check" << entries.size() << "entries");
        // An entry without a start order counts as 0 and so comes among the first.
        auto startOrder = [](Quarn::XmlList const& entry) {
            unsigned order = 0;
            entry.get(order, HubProgramInformation::SERVICE_START_ORDER);
            return order;
        };
        qsizetype chosen = 0;
        // Each pass picks the lowest order; the strict comparison keeps the list order among
        // equals. Orders 2, 1, 1 start as the second entry, then the third, then the first.
        for (qsizetype i = 1; i < entries.size(); ++i) {
            if (startOrder(entries[i]) < startOrder(entries[chosen]))
                chosen = i;
        }
        Quarn::XmlList const entry = entries.takeAt(chosen);
        bool optional = false;
        entry.get(optional, HubProgramInformation::SERVICE_OPTIONAL);
        QString logicalName;
        entry.get(logicalName, HubProgramInformation::LOGICAL_PROCESS_NAME);
        QString executable;
        entry.get(executable, HubProgramInformation::WINDOWS_PROCESS_NAME);
        bool failed = true;
        // Listed even if the start fails, so that servicesReport can show it as not running.
        if (!logicalName.isEmpty())
            mtStartOfDayServices.append(logicalName);
        if (logicalName.isEmpty()) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Service has no logical name");
        } else if (executable.isEmpty()) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Service has no execuable");
        } else {
            Msg request(Quarn::Authorization(), hubManagerAddress(), hubManagerAddress(),
                        QStringLiteral("HubMgrCreateProcessRequest"), XmlList());
            request.set(QStringLiteral("Program"), logicalName, Quarn::XmlList::eSetModify);
            request.set(INSTANCE, Quarn::Context::uniqueId(), Quarn::XmlList::eSetModify);
            bool spawned = false;
            unsigned osPid = 0;
            // Called directly and not through the queue, as the result must be known before the
            // next service is started; createProcessRequest would also refuse the manager as a
            // sender that is no attached context.
            createProcess(request, spawned, osPid);
            if (spawned) {
                manager->addStartOfDayProcess(osPid, entry);
                mtServicePids.insert(logicalName, osPid);
                ++started;
                failed = false;
            } else {
                QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to spawn start of day process");
                if (!optional) {
                    QString const path = executablePath(executable);
                    reportStartFailure(QStringLiteral("cannot start the service %1 (%2): %3")
                                           .arg(logicalName, path.isEmpty() ? executable : path,
                                                isExecutableFile(path) ? QStringLiteral("it could not be spawned")
                                                                       : QStringLiteral("no executable file there")));
                }
            }
        }
        // An optional service that fails is passed over; a required one ends the loop. The report
        // here is only for an entry without a name or program, as a failed spawn has been reported
        // above.
        if (failed && !optional) {
            if (logicalName.isEmpty() || executable.isEmpty())
                reportStartFailure(QStringLiteral("a service of %1 has no name or no program")
                                       .arg(HubProgramInformation::FILE_NAME));
            result = false;
        }
    }
    // The hub goes ready when the last started service has come up; with
    // none started there is nothing that would make it go ready later.
    if (result && started == 0)
        manager->goingReady();
    return result;
}

// Settles what still hangs on an ended child: a creator waiting for an answer gets "Execute
// Failed", the start of day is told, and a restarted service gets its next try.
HubResultE HubManager::childExit(Msg const& message, unsigned)
{
    if (message.source() != hubOSAddress()) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Ignore child exit from" << message.source());
        return eHubResultOk;
    }
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    unsigned const osPid = message.get(QStringLiteral("HubChildExitOSPid"), 0u);
    QTRACE(Quarn::eTraceHub, TraceVerbose, << "Child process" << osPid << "has exited");
    auto const pending = mtPendingSpawns.find(osPid);
    // Kept because the entry is erased below, while the last test still needs to know whether the
    // child was pending.
    bool const answered = pending != mtPendingSpawns.end();
    if (answered) {
        Msg const request = pending.value();
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Request" << request.body() << "Reply to instance"
                                               << request.get(INSTANCE, 0u) << "of" << request.source());
        hubDeliver(createReply(request, QStringLiteral("Execute Failed")));
        mtPendingSpawns.erase(pending);
        manager->startOfDayStarted(osPid, 0, 0);
    }
    manager->startOfDayExited(osPid);
    processEnded(osPid);
    // A restart that ended before its first context attached counts as one more end, so the
    // schedule decides whether to try again or to give up.
    QString const restarted = mtRestartSpawns.take(osPid);
    if (!restarted.isEmpty() && !manager->shuttingDown())
        restartService(restarted);
    // A service whose attach was taken after the OS thread saw it end, and
    // had let it go: this is the only word of its end that comes.
    bool found = true;
    // found tells an absent exit code from a code of 0; without a code the service's end is not
    // taken from this message.
    unsigned const code = message.getUint32(&found, QStringLiteral("HubChildExitCode"));
    if (!answered && restarted.isEmpty() && found)
        serviceProcessEnded(osPid, code);
    return eHubResultOk;
}

// Unlike childExit it has no pending request or restart to settle. processEnded clears the id from
// the report at once, while serviceProcessEnded may have to wait for the link to close.
HubResultE HubManager::childEnded(Msg const& message, unsigned)
{
    if (message.source() != hubOSAddress()) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Ignore child end from" << message.source());
        return eHubResultOk;
    }
    unsigned const osPid = message.get(QStringLiteral("HubChildExitOSPid"), 0u);
    unsigned const code = message.get(QStringLiteral("HubChildExitCode"), 0u);
    processEnded(osPid);
    serviceProcessEnded(osPid, code);
    return eHubResultOk;
}

// Searches by process id, as the map is keyed by service name. A service that runs again under a
// new id is not matched by its old one, so a late notice cannot remove the new entry. The erase
// invalidates the iterator, hence the return at once.
void HubManager::processEnded(unsigned osPid)
{
    for (auto it = mtServicePids.begin(); it != mtServicePids.end(); ++it) {
        if (it.value() == osPid) {
            mtServicePids.erase(it);
            return;
        }
    }
}

// Tells for each service of the start of day what it is doing now. A process id means "starting"
// while its first attach is awaited, else "running". With none, a planned restart is reported
// before a giving up, and "not running" is what remains.
Quarn::XmlList HubManager::servicesReport() const
{
    auto const now = Quarn::RestartSchedule::Clock::now();
    XmlList services;
    for (QString const& name : mtStartOfDayServices) {
        unsigned const osPid = mtServicePids.value(name, 0);
        QString status = QStringLiteral("running");
        if (osPid != 0 && (mtPendingSpawns.contains(osPid) || mtRestartSpawns.contains(osPid))) {
            status = QStringLiteral("starting");
        } else if (osPid == 0) {
            auto const schedule = mtRestarts.constFind(name);
            if (schedule != mtRestarts.constEnd() && schedule->due())
                status = QStringLiteral("ended; started again in %1 seconds").arg(schedule->secondsUntilDue(now));
            else if (mtGivenUp.contains(name))
                status = QStringLiteral("given up: it ended %1 times in a row soon after its start")
                             .arg(Quarn::RestartSchedule::QUICK_ENDS_TO_GIVE_UP);
            else
                status = QStringLiteral("not running");
        }
        XmlList entry;
        entry.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        entry.set(QStringLiteral("Running"), osPid != 0, XmlList::eSetModify);
        entry.set(QStringLiteral("Status"), status, XmlList::eSetModify);
        services.set(QStringLiteral("Service"), entry, XmlList::eSetCreate);
    }
    return services;
}

// One half of the pair with connectionGone: if the link has closed already, the service ends now,
// otherwise the exit code waits in mtServicesEnded for the link. Processes that are not watched
// services are ignored.
void HubManager::serviceProcessEnded(unsigned osPid, unsigned exitCode)
{
    if (!mtServices.contains(osPid))
        return;
    if (mtServicesGone.remove(osPid))
        serviceEnded(osPid, exitCode);
    else
        mtServicesEnded.insert(osPid, exitCode);
}

// Called once both the link and the process have ended. It first clears the process id from the
// service tables, so a second notice about it finds no service, then reports the end and has the
// service started again.
void HubManager::serviceEnded(unsigned osPid, unsigned exitCode)
{
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    Service const service = mtServices.take(osPid);
    mtServicesGone.remove(osPid);
    mtServicesEnded.remove(osPid);
    processEnded(osPid);
    // Its worker contexts whose links still close have been reported with it.
    if (manager->hasAttachedProcess(osPid))
        mtServiceProcessesEnded.insert(osPid);
    if (manager->shuttingDown() || service.msProgram.isEmpty())
        return;
    // Whatever its exit status (a crash, a kill, an end of its own, a planned
    // restart), the service is started again: only a hub on its way down
    // ends it for good. An end in order, or one to be started again, is no
    // fault.
    HubManagerContext::EndE how = service.mbDetached ? HubManagerContext::eEndInOrder : HubManagerContext::eEndUnexpected;
    // This exit code overrides how the link ended: a process that asks to be started again is
    // reported as such whether it detached or not.
    if (exitCode == static_cast<unsigned>(Quarn::Context::RESTART_EXIT_CODE))
        how = HubManagerContext::eEndToStartAgain;
    manager->persistentEnded(service.msTitle, how);
    restartService(service.msProgram);
}

// Lets the schedule decide what follows an end. startService and this method call each other when
// a spawn fails; the chain ends as soon as the schedule answers anything but eStartNow.
void HubManager::restartService(QString const& program)
{
    auto const now = Quarn::RestartSchedule::Clock::now();
    Quarn::RestartSchedule& schedule = scheduleOf(program);
    switch (schedule.ended(now)) {
    case Quarn::RestartSchedule::eStartNow:
        // The nested call can remove this schedule, so the reference must not be used after it.
        startService(program);
        return;
    case Quarn::RestartSchedule::eAlreadyDue:
        return;
    case Quarn::RestartSchedule::eGiveUp:
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Persistent service" << program << "ended"
                                                << Quarn::RestartSchedule::QUICK_ENDS_TO_GIVE_UP
                                                << "times in a row soon after its start: given up");
        logService(QStringLiteral("Persistent service '%1s' ended %2i times in a row within a short time of its "
                                  "start: it is not started again"),
                   program, Quarn::RestartSchedule::QUICK_ENDS_TO_GIVE_UP);
        // Without a schedule startDueServices will not start the service, and the mark below lets
        // servicesReport say why it is down.
        mtRestarts.remove(program);
        mtGivenUp.insert(program);
        return;
    case Quarn::RestartSchedule::eStartLater:
        break;
    }
    // Nothing is started here: the due time stays in the schedule, and dispatchLoop starts the
    // service through startDueServices when it comes.
    unsigned const seconds = schedule.secondsUntilDue(now);
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Persistent service" << program
                                            << "ended again soon after its restart: started again in" << seconds
                                            << "seconds");
    logService(QStringLiteral("Persistent service '%1s' ended again soon after its restart: it is started again in "
                              "%2i seconds"),
               program, seconds);
}

// Returns a reference into mtRestarts, creating the schedule on first use. Do not hold it across a
// call that adds or removes schedules.
Quarn::RestartSchedule& HubManager::scheduleOf(QString const& program)
{
    auto known = mtRestarts.find(program);
    if (known == mtRestarts.end())
        known = mtRestarts.insert(program, Quarn::RestartSchedule(mtRestartInterval));
    return known.value();
}

void HubManager::startService(QString const& program)
{
    // The schedule hears of the start before the spawn is tried, so that a failed spawn, which
    // goes to restartService, counts as an end of this start.
    scheduleOf(program).started(Quarn::RestartSchedule::Clock::now());
    Msg request(Quarn::Authorization(), hubManagerAddress(), hubManagerAddress(),
                QStringLiteral("HubMgrCreateProcessRequest"), XmlList());
    request.set(QStringLiteral("Program"), program, Quarn::XmlList::eSetModify);
    request.set(INSTANCE, Quarn::Context::uniqueId(), Quarn::XmlList::eSetModify);
    bool spawned = false;
    unsigned osPid = 0;
    createProcess(request, spawned, osPid);
    QTRACE(Quarn::eTraceHub, TraceAlways,
           << "Persistent service" << program << (spawned ? "has been started again" : "could not be started again"));
    if (spawned) {
        // Remembers the restart until the first context attaches or the child exits; if the attach
        // fails or the child ends first, the name found here leads back to restartService.
        mtRestartSpawns.insert(osPid, program);
        mtServicePids.insert(program, osPid);
        mtGivenUp.remove(program);
    } else {
        restartService(program);
    }
}

// Starts the services whose time has come and returns the earliest time still planned, or nothing
// when there is none. With restarts due in 5 and 9 seconds it returns the one in 5, and
// dispatchLoop waits no longer than that.
std::optional<std::chrono::steady_clock::time_point> HubManager::startDueServices()
{
    if (hubManagerContext()->shuttingDown())
        return std::nullopt;
    auto const now = std::chrono::steady_clock::now();
    // The names are collected first because startService can add or remove schedules, which must
    // not happen while mtRestarts is being walked.
    QStringList due;
    for (auto it = mtRestarts.constBegin(); it != mtRestarts.constEnd(); ++it) {
        if (it->due() && *it->due() <= now)
            due.append(it.key());
    }
    for (QString const& program : due)
        startService(program);
    // Worked out after the starts, as a failed one may just have set a new due time.
    std::optional<std::chrono::steady_clock::time_point> next;
    for (Quarn::RestartSchedule const& schedule : std::as_const(mtRestarts)) {
        if (schedule.due() && (!next || *schedule.due() < *next))
            next = schedule.due();
    }
    return next;
}

HubResultE HubManager::contextReady(Msg const& message, unsigned connectionId)
{
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    // Only a context's own link speaks for it.
    boost::shared_ptr<HubManagerProcess> const row = manager->process(connectionId);
    // A context may send under its name or its id, so both address forms of the row are accepted,
    // but only on the row's own connection.
    if (!row || (message.source() != row->address() && message.source() != row->idAddress())) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore ready notice from" << message.source() << "on connection"
                                                << connectionId);
        return eHubResultOk;
    }
    manager->contextReady(connectionId);
    return eHubResultOk;
}

// ------------------------------------------------- process lists and monitors

HubResultE HubManager::monitor(Msg const& message, unsigned)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Asking to monitor processes");
    if (!fromOwner(HubSender::isAttachedContext(message.source()), message))
        return eHubResultOk;
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    // The address is turned into its id form, by which the process table knows a named context.
    manager->addMonitor(senderAddress(*manager, message.source()));
    return eHubResultOk;
}

HubResultE HubManager::setTitle(Msg const& message, unsigned)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Asking to set process title");
    if (!fromOwner(HubSender::isLocalContext(message.source()), message))
        return eHubResultOk;
    QString const title = message.get(QStringLiteral("Title"), QString());
    if (title.isEmpty())
        return eHubResultOk;
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    boost::shared_ptr<HubManagerProcess> const row =
        manager->process(senderAddress(*manager, message.source()).binary());
    if (row) {
        // Changed before processStateChanged is called, so that the row already has the new title
        // then.
        row->setTitle(title);
        manager->processStateChanged(row);
    }
    return eHubResultOk;
}

HubResultE HubManager::namedProcessList(Msg const& message, unsigned)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Asking for list of named processes");
    if (!fromOwner(HubSender::isAttachedContext(message.source()), message))
        return eHubResultOk;
    hubManagerContext()->namedProcessList(message.source());
    return eHubResultOk;
}

HubResultE HubManager::persistentProcessList(Msg const& message, unsigned)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Asking for list of persistent processes");
    if (!fromOwner(HubSender::isAttachedContext(message.source()), message))
        return eHubResultOk;
    // The report is made here because the process ids, schedules and given-up marks of the
    // services are kept by the manager, not by the context.
    hubManagerContext()->persistentProcessList(message, servicesReport());
    return eHubResultOk;
}

HubResultE HubManager::removePersistence(Msg const& message, unsigned)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Process is requesting to stop being persistent");
    if (!fromOwner(HubSender::isLocalContext(message.source()), message))
        return eHubResultOk;
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    // The context finds the sender by the message's source, so a named sender needs a new message
    // with the id form in its place; name and body are carried over. connectionGone does not
    // restart a service whose persistent flag is off.
    MsgAddress const sender = senderAddress(*manager, message.source());
    if (sender == message.source())
        manager->removePersistence(message);
    else
        manager->removePersistence(Msg(Quarn::Authorization(), sender, message.destination(), message.name(),
                                       message.body()));
    return eHubResultOk;
}

HubResultE HubManager::globalTraceLevel(Msg const& message, unsigned)
{
    if (!fromOwner(HubSender::isAttachedContext(message.source()), message))
        return eHubResultOk;
    QString const value = message.get(QStringLiteral("Value"), QStringLiteral("TraceAlways"));
    TraceLevelE const level = traceLevelOf(value);
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Set the trace level of every process to" << value << level);
    hubManagerContext()->setTraceLevel(level);
    return eHubResultOk;
}

// ------------------------------------------------------- writer freeze and thaw

void HubManager::sendToNodeWarden(QString const& name)
{
    queueToRouter(Msg(Quarn::Authorization(), hubManagerAddress(), nodeWardenAddress(), name, XmlList()), 0);
}

// Texts other than the two are ignored. Freeze is answered at once only when it fails here;
// otherwise the answer follows in repositoryFrozen. Thaw acts only on a freeze that is held and is
// not answered.
HubResultE HubManager::writerPost(Msg const& message, unsigned)
{
    if (!fromOwner(HubSender::isHubThread(message.source(), MsgAddress::OS), message))
        return eHubResultOk;
    QString const text = message.get(QStringLiteral("Text"), QString());
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Text" << text.size() << "characters");
    if (text == QStringLiteral("Freeze")) {
        bool ready = false;
        // The lookup has to succeed and the node manager has to be ready; otherwise the request
        // would have no one to answer it and the writer would wait in vain.
        if (!hubManagerContext()->processReady(ready, nodeWardenAddress()) || !ready) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "The node manager is not running, the writer's freeze fails");
            hubWriterSend(QStringLiteral("Failure"));
            return eHubResultOk;
        }
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Ask the node manager to freeze the repository");
        // Lets repositoryFrozen know that the next reply is meant for the writer.
        mbFreezeRequested = true;
        sendToNodeWarden(QStringLiteral("NodeMgrRepositoryFreezeRequest"));
    } else if (text == QStringLiteral("Thaw")) {
        if (mbFrozen) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Ask the node manager to thaw the repository");
            sendToNodeWarden(QStringLiteral("NodeMgrRepositoryThawRequest"));
            mbFrozen = false;
        }
    }
    return eHubResultOk;
}

// Matches replies to the writer by two flags. If it asked twice and both freezes succeed, the
// first reply sets mbFrozen and is passed on; the second finds mbFreezeRequested false and its
// freeze is given back at once, so only one stays held.
HubResultE HubManager::repositoryFrozen(Msg const& message, unsigned)
{
    if (!fromOwner(HubSender::isNodeWarden(message.source()), message))
        return eHubResultOk;
    bool const success = message.get(QStringLiteral("Success"), false);
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Success" << success);
    if (mbWriterPresent && mbFreezeRequested) {
        mbFreezeRequested = false;
        if (success) {
            // The writer holds one freeze at a time.
            if (mbFrozen)
                sendToNodeWarden(QStringLiteral("NodeMgrRepositoryThawRequest"));
            mbFrozen = true;
        }
        hubWriterSend(success ? QStringLiteral("Success") : QStringLiteral("Failure"));
        return eHubResultOk;
    }
    // With the writer gone its request is void, so the flag must not stay set.
    if (!mbWriterPresent)
        mbFreezeRequested = false;
    // Every freeze granted is held by its requester until a thaw: one the
    // writer does not hold (it has gone, or another request was answered
    // already) is given back at once.
    if (success) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Nobody holds this freeze, thaw it");
        sendToNodeWarden(QStringLiteral("NodeMgrRepositoryThawRequest"));
    }
    return eHubResultOk;
}

HubResultE HubManager::writerExit(Msg const& message, unsigned)
{
    if (!fromOwner(HubSender::isHubThread(message.source(), MsgAddress::OS), message))
        return eHubResultOk;
    QTRACE(Quarn::eTraceHub, TraceAlways, << "############# WRITER EXIT ###############");
    mbWriterPresent = false;
    // A freeze that is held is thawed at once, or the repository would stay frozen with no one to
    // release it. If the request is still open, nothing is held yet: its reply finds no writer in
    // repositoryFrozen, which gives the freeze back.
    if (mbFrozen) {
        sendToNodeWarden(QStringLiteral("NodeMgrRepositoryThawRequest"));
        mbFrozen = false;
        mbFreezeRequested = false;
    }
    return eHubResultOk;
}
