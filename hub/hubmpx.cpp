#include "hub/hubmpx.h"

#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubmpxcontext.h"
#include "hub/hubmpxinstall.h"
#include "hub/hubmpxmachine.h"
#include "hub/hubmpxselect.h"
#include "hub/hubroutercontext.h"

#include "baselibrary/authorization.h"
#include "baselibrary/trace.h"

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgRoute;
using Quarn::XmlList;

namespace {

QString const NAME = QStringLiteral("Name");
QString const MACHINE = QStringLiteral("Machine");
QString const DATA = QStringLiteral("Data");
QString const ROUTE = QStringLiteral("Route");
QString const ADDRESS = QStringLiteral("Address");

Msg hubPost(MsgAddress const& destination, QString const& name)
{
    return Msg(Quarn::Authorization(), hubMultiplexerAddress(), destination, name, XmlList());
}

boost::shared_ptr<HubMpxMachine> findMachine(MachineName const& name)
{
    boost::shared_ptr<HubMpxContext> const context = hubMpxContext();
    if (!context || name.fullName().isEmpty())
        return boost::shared_ptr<HubMpxMachine>();
    return context->machine(Utf8Key(name.toUtf8()));
}

// The link a post of the multiplexer-select thread is about: the machine named
// under key, other than this one. Null, with a trace naming the post, when the
// post comes from anyone else.
boost::shared_ptr<HubMpxMachine> selectPostMachine(Msg const& message, QString const& key, char const* post)
{
    if (message.source() != hubMpxSelectAddress()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore" << post << "message from" << message.source());
        return boost::shared_ptr<HubMpxMachine>();
    }
    MachineName const name(message.get(key, QString()));
    if (name.fullName().isEmpty() || name == hubMachineName())
        return boost::shared_ptr<HubMpxMachine>();
    return findMachine(name);
}

// A registration post comes from this machine or a directly linked one.
bool oneHopSource(Msg const& message)
{
    return message.source().type() == Quarn::eAddressAttached;
}

MsgRoute routeOf(Msg const& message)
{
    return MsgRoute(message.get(ROUTE, XmlList()));
}

// The route a registration or its cancel names; an invalid route for a post
// from farther than one hop, and (traced) for one without a valid route.
MsgRoute registrationRoute(Msg const& message)
{
    if (!oneHopSource(message))
        return MsgRoute();
    MsgRoute const route = routeOf(message);
    if (!route.isValid())
        QTRACE(Quarn::eTraceHub, TraceAlways, << "No route specified");
    return route;
}

void returnToSender(HubMsgQueue::PacketPointer const& packet)
{
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    if (router)
        router->returnPacket(packet);
}

bool removeFirst(QList<HubMpxMachineNotify>& list, HubMpxMachineNotify const& registration)
{
    qsizetype const at = list.indexOf(registration);
    if (at < 0)
        return false;
    list.removeAt(at);
    return true;
}

} // namespace

HubMpx::HubMpx(boost::shared_ptr<HubManagerProcess> const& process, QString const& name)
    : HubThread(process, name), mbStartRequested(false), mbNetworkStarted(false)
{
}

void HubMpx::addHandler(char const* name, HubResultE (HubMpx::*handler)(Msg const&, unsigned))
{
    mtHandlers.insert(QString::fromLatin1(name), [this, handler](Msg const& m, unsigned c) { return (this->*handler)(m, c); });
}

HubResultE HubMpx::handle(HubMsgQueue::PacketPointer const& packet)
{
    if (mtHandlers.isEmpty()) {
        registerStartupHandlers();
        registerNetworkHandlers();
    }
    return HubMsgHandler(mtHandlers, packet);
}

void HubMpx::registerStartupHandlers()
{
    addHandler("HubExitPost", &HubMpx::exitPost);
    addHandler("HubShutdownPost", &HubMpx::shutdownPost);
    addHandler("HubMpxStartNetworkPost", &HubMpx::startNetwork);
    addHandler("HubMpxAddNodeRequest", &HubMpx::addNode);
    addHandler("HubMpxUpdateNodeRequest", &HubMpx::updateNode);
    addHandler("HubMpxRemoveNodeRequest", &HubMpx::removeNode);
    addHandler("HubMpxRegisterNotifyMachineStatePost", &HubMpx::registerNotifyMachineState);
    addHandler("HubMpxUnregisterNotifyMachineStatePost", &HubMpx::unregisterNotifyMachineState);
    addHandler("HubMpxMachineStatePost", &HubMpx::machineState);
    addHandler("HubMpxKeepAlivePost", &HubMpx::keepAlive);
    addHandler("HubMpxInstallPost", &HubMpx::install);
    addHandler("HubMpxProbePost", &HubMpx::probe);
}

void HubMpx::registerNetworkHandlers()
{
    addHandler("HubConnectFailedPost", &HubMpx::connectFailed);
    addHandler("HubMachineDownPost", &HubMpx::machineDown);
    addHandler("HubStateChangePost", &HubMpx::stateChange);
    addHandler("HubNotifyUpPost", &HubMpx::notifyUp);
    addHandler("HubMpxDisconnectingPost", &HubMpx::disconnecting);
}

void HubMpx::loop()
{
    process()->setState(HubManagerProcess::eStateRunning);
    registerStartupHandlers();
    Quarn::BinaryAddress const own = hubMultiplexerAddress().binary();
    std::list<HubMsgQueue::PacketPointer> deferred;
    bool exit = false;
    while (!exit && !mbNetworkStarted) {
        HubMsgQueue::PacketPointer const packet = dequeueForMultiplexer();
        if (!packet)
            continue;
        if (packet->destination() != own) {
            // No machine link is used before the network has started.
            returnToSender(packet);
            continue;
        }
        switch (HubMsgHandler(mtHandlers, packet)) {
        case eHubResultOk:
            break;
        case eHubResultExit:
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Have been asked to exit");
            exit = true;
            break;
        case eHubResultDeferred:
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Packet deferred");
            deferred.push_back(packet);
            break;
        case eHubResultReady:
            mbNetworkStarted = true;
            break;
        case eHubResultFailed:
        case eHubResultNotHandled:
            returnToSender(packet);
            break;
        }
    }
    boost::thread_group threads;
    if (!exit) {
        if (!deferred.empty()) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Requeue" << deferred.size() << "Deferred packets");
            for (HubMsgQueue::PacketPointer const& packet : deferred)
                queuePacketToMultiplexer(packet);
            deferred.clear();
        }
        if (startSelect(threads))
            registerNetworkHandlers();
        else
            exit = true;
    }
    boost::shared_ptr<HubMpxContext> const context = hubMpxContext();
    while (!exit) {
        HubMsgQueue::PacketPointer const packet = dequeueForMultiplexer();
        if (!packet)
            continue;
        if (packet->destination() != own) {
            if (context)
                context->dispatch(packet);
            else
                returnToSender(packet);
            continue;
        }
        switch (HubMsgHandler(mtHandlers, packet)) {
        case eHubResultOk:
            QTRACE(Quarn::eTraceHub, TraceDebug, << "Handler returned ok");
            break;
        case eHubResultExit:
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Have been asked to exit");
            exit = true;
            break;
        case eHubResultFailed:
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Handler failed");
            break;
        case eHubResultDeferred:
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Packet deferred");
            break;
        case eHubResultReady:
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Handler returned ready");
            break;
        case eHubResultNotHandled:
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Unknown message received");
            break;
        }
    }
    if (context)
        context->closeWakeup();
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Wait for threads...");
    threads.join_all();
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Hub Multiplexer thread has completed");
}

bool HubMpx::startSelect(boost::thread_group& threads)
{
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    boost::shared_ptr<HubManagerProcess> const entry =
        manager ? manager->process(hubMpxSelectAddress().binary()) : boost::shared_ptr<HubManagerProcess>();
    if (!entry) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to find multiplexer select process entry");
        queueToManager(hubPost(hubManagerAddress(), QStringLiteral("HubExitPost")), 0);
        return false;
    }
    threads.create_thread([entry] { HubMpxSelect(entry, QStringLiteral("hubmpxselect")).run(); });
    return true;
}

HubResultE HubMpx::exitPost(Msg const& message, unsigned)
{
    if (message.source() == hubManagerAddress()) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Been asked to exit by the manager");
        return eHubResultExit;
    }
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Ignore request to exit by" << message.source());
    return eHubResultOk;
}

HubResultE HubMpx::shutdownPost(Msg const& message, unsigned)
{
    if (message.source() != hubManagerAddress()) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Ignore request to exit by" << message.source());
        return eHubResultOk;
    }
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Been asked to shutdown by the manager");
    boost::shared_ptr<HubMpxContext> const context = hubMpxContext();
    if (context)
        context->shutdown();
    return eHubResultOk;
}

HubResultE HubMpx::startNetwork(Msg const& message, unsigned)
{
    if (message.source() == nodeWardenAddress()) {
        mbStartRequested = true;
        boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
        return manager && manager->ready() ? eHubResultReady : eHubResultOk;
    }
    if (message.source() == hubManagerAddress())
        return mbStartRequested ? eHubResultReady : eHubResultOk;
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore start network message from" << message.source());
    return eHubResultOk;
}

void HubMpx::reply(Msg const& request, char const* name, QString const& machine, bool success) const
{
    Msg answer(Quarn::Authorization(), hubMultiplexerAddress(), nodeWardenAddress(), QString::fromLatin1(name),
               XmlList());
    answer.setCookie(request.getCookie());
    answer.set(NAME, machine, XmlList::eSetModify);
    answer.set(QStringLiteral("Success"), success, XmlList::eSetModify);
    hubDeliver(answer);
}

HubResultE HubMpx::addNode(Msg const& message, unsigned)
{
    if (message.source() != nodeWardenAddress()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore add node request from" << message.source());
        return eHubResultOk;
    }
    QString const name = message.get(NAME, QString());
    bool success = false;
    boost::shared_ptr<HubMpxContext> const context = hubMpxContext();
    if (!name.isEmpty() && context) {
        Utf8Key const key(name);
        if (context->machine(key)) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Trying to add a machine that already exists" << name);
        } else {
            boost::shared_ptr<HubMpxMachine> const machine =
                context->addMachine(key, mtPendingMachines, mtPendingRoutes);
            if (machine) {
                machine->setDetails(message.get(DATA, XmlList()));
                context->addRequest(machine);
                success = true;
            }
        }
    }
    reply(message, "HubMpxAddNodeReply", name, success);
    return eHubResultOk;
}

HubResultE HubMpx::updateNode(Msg const& message, unsigned)
{
    if (message.source() != nodeWardenAddress()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore update node request from" << message.source());
        return eHubResultOk;
    }
    QString const name = message.get(NAME, QString());
    bool success = false;
    if (!name.isEmpty()) {
        boost::shared_ptr<HubMpxMachine> const machine = findMachine(MachineName(name));
        if (machine) {
            machine->setDetails(message.get(DATA, XmlList()));
            if (!machine->connectAllowed())
                machine->machineDown(true);
            success = true;
        } else {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Trying to update a machine that does not exists" << name);
        }
    }
    reply(message, "HubMpxUpdateNodeReply", name, success);
    return eHubResultOk;
}

HubResultE HubMpx::removeNode(Msg const& message, unsigned)
{
    if (message.source() != nodeWardenAddress()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore remove node request from" << message.source());
        return eHubResultOk;
    }
    QString const name = message.get(NAME, QString());
    bool success = false;
    boost::shared_ptr<HubMpxContext> const context = hubMpxContext();
    if (!name.isEmpty() && context &&
        context->removeMachine(Utf8Key(name), mtPendingMachines, mtPendingRoutes)) {
        Msg down = hubPost(hubRouterAddress(), QStringLiteral("HubMachineDownPost"));
        down.set(NAME, name, XmlList::eSetModify);
        hubDeliver(down);
        success = true;
    }
    reply(message, "HubMpxRemoveNodeReply", name, success);
    return eHubResultOk;
}

HubResultE HubMpx::registerNotifyMachineState(Msg const& message, unsigned)
{
    MsgRoute const route = registrationRoute(message);
    if (!route.isValid())
        return eHubResultOk;
    HubMpxMachineNotify const registration(message);
    MachineName const first = route.hopName(1);
    if (route.length() == 1) {
        if (first == hubMachineName()) {
            hubMpxPostMachineState(registration.address(), registration.cookie(), route, HubMpxStateText::CONNECTED);
            return eHubResultOk;
        }
        boost::shared_ptr<HubMpxMachine> const machine = findMachine(first);
        if (machine) {
            machine->addNotify(registration);
        } else {
            hubMpxPostMachineState(registration.address(), registration.cookie(), route, HubMpxStateText::UNKNOWN);
            mtPendingMachines[first].append(registration);
        }
        return eHubResultOk;
    }
    boost::shared_ptr<HubMpxMachine> const machine = findMachine(first);
    if (machine) {
        machine->addRouteNotify(registration, route);
        return eHubResultOk;
    }
    HubMpxRouteNotices::iterator it = mtPendingRoutes.find(route);
    if (it == mtPendingRoutes.end())
        it = mtPendingRoutes.insert(route, HubMpxRouteNotify{hubMpxRouteTail(route), {}});
    it->mtRegistrations.append(registration);
    return eHubResultOk;
}

HubResultE HubMpx::unregisterNotifyMachineState(Msg const& message, unsigned)
{
    MsgRoute const route = registrationRoute(message);
    if (!route.isValid())
        return eHubResultOk;
    HubMpxMachineNotify const registration(message);
    MachineName const first = route.hopName(1);
    boost::shared_ptr<HubMpxMachine> const machine = findMachine(first);
    if (route.length() == 1) {
        if (first == hubMachineName())
            return eHubResultOk;
        if (machine) {
            machine->removeNotify(registration);
            return eHubResultOk;
        }
        HubMpxMachineNotices::iterator const it = mtPendingMachines.find(first);
        if (it != mtPendingMachines.end() && removeFirst(*it, registration) && it->isEmpty())
            mtPendingMachines.erase(it);
        return eHubResultOk;
    }
    if (machine) {
        machine->removeRouteNotify(registration, route);
        return eHubResultOk;
    }
    HubMpxRouteNotices::iterator const it = mtPendingRoutes.find(route);
    if (it != mtPendingRoutes.end() && removeFirst(it->mtRegistrations, registration) &&
        it->mtRegistrations.isEmpty())
        mtPendingRoutes.erase(it);
    return eHubResultOk;
}

HubResultE HubMpx::machineState(Msg const& message, unsigned)
{
    QTRACE(Quarn::eTraceHub, TraceDebug, << "IN:machineState");
    MsgAddress const& source = message.source();
    // From the multiplexer of a machine this hub links to.
    if (!oneHopSource(message) || source.id() != MsgAddress::Multiplexer || source.machine() == hubMachineName() ||
        !routeOf(message).isValid()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore machine state message from" << source);
        return eHubResultOk;
    }
    boost::shared_ptr<HubMpxMachine> const machine = findMachine(source.machine());
    if (machine)
        machine->forwardRouteState(message);
    return eHubResultOk;
}

HubResultE HubMpx::keepAlive(Msg const& message, unsigned)
{
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Got a keep alive post from" << message.source());
    return eHubResultOk;
}

HubResultE HubMpx::install(Msg const& message, unsigned)
{
    if (message.source() != nodeWardenAddress()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore install message from" << message.source());
        return eHubResultOk;
    }
    QString const destination = message.get(QStringLiteral("Destination"), QString());
    if (destination.isEmpty()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "No destination machine specified");
        return eHubResultOk;
    }
    boost::shared_ptr<HubMpxMachine> const machine = findMachine(MachineName(destination));
    if (!machine) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to find machine " << destination);
        return eHubResultOk;
    }
    machine->sendInstall(message);
    return eHubResultOk;
}

HubResultE HubMpx::probe(Msg const& message, unsigned)
{
    if (message.source() != nodeWardenAddress()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore probe message from" << message.source());
        return eHubResultOk;
    }
    QList<Quarn::NetAddress> const addresses =
        HubMpxMachine::detailsAddresses(message.get(QStringLiteral("Destination Details"), XmlList()), ADDRESS);
    if (addresses.isEmpty()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "No destination addresses specified");
        return eHubResultOk;
    }
    boost::shared_ptr<HubMpxContext> const context = hubMpxContext();
    if (!context)
        return eHubResultOk;
    Msg const post(Quarn::Authorization(), nodeWardenAddress(), MsgAddress(), QStringLiteral("HubMpxProbePost"),
                   message.body());
    context->addRequest(boost::shared_ptr<HubMpxConnection>(new HubMpxProbe(addresses, post)));
    return eHubResultOk;
}

HubResultE HubMpx::connectFailed(Msg const& message, unsigned)
{
    boost::shared_ptr<HubMpxMachine> const machine = selectPostMachine(message, NAME, "connect failed");
    if (machine)
        machine->connectFailed();
    return eHubResultOk;
}

HubResultE HubMpx::stateChange(Msg const& message, unsigned)
{
    boost::shared_ptr<HubMpxMachine> const machine = selectPostMachine(message, MACHINE, "state changed");
    if (machine)
        machine->sendMachineState();
    return eHubResultOk;
}

HubResultE HubMpx::notifyUp(Msg const& message, unsigned)
{
    boost::shared_ptr<HubMpxMachine> const machine = selectPostMachine(message, MACHINE, "state changed");
    if (machine)
        machine->notifyUp();
    return eHubResultOk;
}

HubResultE HubMpx::machineDown(Msg const& message, unsigned)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Got a machine down message");
    if (message.source() != hubMpxSelectAddress()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore machine down message from" << message.source());
        return eHubResultOk;
    }
    QString const text = message.get(NAME, QString());
    if (text.isEmpty())
        return eHubResultOk;
    MachineName const name(text);
    boost::shared_ptr<HubMpxMachine> const machine = findMachine(name);
    if (machine) {
        machine->machineDown(false);
        hubMpxContext()->discardNotifyMachineState(name);
    } else {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to find machine " << text);
    }
    dropPending(name);
    return eHubResultOk;
}

void HubMpx::dropPending(MachineName const& origin)
{
    auto const fromOrigin = [&origin](HubMpxMachineNotify const& registration) {
        return registration.address().machine() == origin;
    };
    for (HubMpxMachineNotices::iterator it = mtPendingMachines.begin(); it != mtPendingMachines.end();) {
        it->removeIf(fromOrigin);
        it = it->isEmpty() ? mtPendingMachines.erase(it) : std::next(it);
    }
    for (HubMpxRouteNotices::iterator it = mtPendingRoutes.begin(); it != mtPendingRoutes.end();) {
        it->mtRegistrations.removeIf(fromOrigin);
        it = it->mtRegistrations.isEmpty() ? mtPendingRoutes.erase(it) : std::next(it);
    }
}

HubResultE HubMpx::disconnecting(Msg const& message, unsigned)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "A machine is disconnecting");
    MsgAddress const& source = message.source();
    MachineName const& name = source.machine();
    if (source.id() == MsgAddress::Multiplexer && !name.fullName().isEmpty() && name != hubMachineName()) {
        boost::shared_ptr<HubMpxMachine> const machine = findMachine(name);
        if (machine)
            machine->machineDown(false);
        return eHubResultOk;
    }
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore disconnecting message from" << source);
    return eHubResultOk;
}
