#include "hub/hubrouter.h"

#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubnotification.h"
#include "hub/hubrouterconnection.h"
#include "hub/hubroutercontext.h"

#include "baselibrary/authorization.h"
#include "baselibrary/trace.h"

using Quarn::Msg;
using Quarn::MsgAddress;

namespace {

Msg hubPost(MsgAddress const& source, MsgAddress const& destination, QString const& name)
{
    return Msg(Quarn::Authorization(), source, destination, name, Quarn::XmlList());
}

bool isRoutable(MsgAddress const& address)
{
    return address.type() == Quarn::eAddressAttached || address.type() == Quarn::eAddressAttachedRouted;
}

// The context named by the list under "Address"; invalid when there is none.
MsgAddress addressIn(Quarn::XmlList const& list)
{
    Quarn::XmlList address;
    if (!list.get(address, QStringLiteral("Address")))
        return MsgAddress();
    return MsgAddress(address);
}

// A hub thread of a given id on any machine.
bool isHubThread(MsgAddress const& source, MsgAddress::WellKnownE thread)
{
    return source.type() == Quarn::eAddressAttached && source.id() == static_cast<unsigned>(thread);
}

// A notice about a watched context comes from this hub's router, or from the
// router of the neighbour through which the context is reached (the first
// machine of the address as this router stored it).
bool fromRouterFor(MsgAddress const& source, MsgAddress const& watched)
{
    if (source == hubRouterAddress())
        return true;
    return isHubThread(source, MsgAddress::Router) && source.machine() != hubMachineName() &&
           HubNotification::firstMachine(watched) == source.machine();
}

// The registration and cancel posts come from contexts of this machine or
// from the router of a neighbouring one.
bool mayRegister(MsgAddress const& source)
{
    return source.type() == Quarn::eAddressAttached &&
           (source.machine() == hubMachineName() || source.id() == static_cast<unsigned>(MsgAddress::Router));
}

using Registration = void (HubRouterContext::*)(Msg const&, MsgAddress const&);

// The four registration handlers differ only in their traces and in the
// router context operation they call.
HubResultE registration(Msg const& message, char const* sourceText, char const* addressText, Registration operation)
{
    if (!mayRegister(message.source())) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << sourceText << message.source());
        return eHubResultOk;
    }
    MsgAddress const watched = addressIn(message.body());
    if (!isRoutable(watched)) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << addressText << watched);
        return eHubResultOk;
    }
    (hubRouterContext().get()->*operation)(message, watched);
    return eHubResultOk;
}

} // namespace

HubRouter::HubRouter(boost::shared_ptr<HubManagerProcess> const& process, QString const& name)
    : HubThread(process, name)
{
}

void HubRouter::registerHandlers()
{
    mtHandlers.insert(QStringLiteral("HubExitPost"), [this](Msg const& m, unsigned c) { return exitPost(m, c); });
    mtHandlers.insert(QStringLiteral("HubConnectionEnablePost"),
                      [this](Msg const& m, unsigned c) { return connectionEnable(m, c); });
    mtHandlers.insert(QStringLiteral("HubRtrConnectionDetachPost"),
                      [this](Msg const& m, unsigned c) { return connectionDetach(m, c); });
    mtHandlers.insert(QStringLiteral("HubConnectionClosedPost"),
                      [this](Msg const& m, unsigned c) { return connectionClosed(m, c); });
    mtHandlers.insert(QStringLiteral("HubMachineDownPost"),
                      [this](Msg const& m, unsigned c) { return machineDownPost(m, c); });
    mtHandlers.insert(QStringLiteral("HubManagerReadyPost"), [](Msg const& m, unsigned) {
        return m.source() == hubManagerAddress() ? eHubResultReady : eHubResultOk;
    });
    mtHandlers.insert(QStringLiteral("HubShutdownPost"), [this](Msg const& m, unsigned c) { return shutdownPost(m, c); });
    mtHandlers.insert(QStringLiteral("HubRtrRegisterNotifyOnExitPost"), [](Msg const& m, unsigned) {
        return registration(m, "RegisterNotifyOnExit from invalid source",
                            "RegisterNotifyOnExit with invalid address", &HubRouterContext::registerNotifyOnExit);
    });
    mtHandlers.insert(QStringLiteral("HubRtrUnregisterNotifyOnExitPost"), [](Msg const& m, unsigned) {
        return registration(m, "UnregisterNotifyOnExit from invalid source",
                            "UnregisterNotifyOnExit from invalid address", &HubRouterContext::unregisterNotifyOnExit);
    });
    mtHandlers.insert(QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), [](Msg const& m, unsigned) {
        return registration(m, "RegisterNotifyOnReady from invalid source",
                            "RegisterNotifyOnReady with invalid address", &HubRouterContext::registerNotifyOnReady);
    });
    mtHandlers.insert(QStringLiteral("HubRtrUnregisterNotifyOnReadyPost"), [](Msg const& m, unsigned) {
        return registration(m, "UnregisterNotifyOnReady from invalid source",
                            "UnregisterNotifyOnReady from invalid address", &HubRouterContext::unregisterNotifyOnReady);
    });
    mtHandlers.insert(QStringLiteral("HubRtrProcessExitedPost"),
                      [this](Msg const& m, unsigned c) { return processExitedPost(m, c); });
    mtHandlers.insert(QStringLiteral("HubRtrProcessReadyPost"),
                      [this](Msg const& m, unsigned c) { return processReadyPost(m, c); });
    mtHandlers.insert(QStringLiteral("HubRtrUndeliverableMessagePost"),
                      [this](Msg const& m, unsigned c) { return undeliverablePost(m, c); });
    mtHandlers.insert(QStringLiteral("HubRtrBroadcastMessagePost"),
                      [this](Msg const& m, unsigned c) { return broadcastPost(m, c); });
}

void HubRouter::loop()
{
    process()->setState(HubManagerProcess::eStateRunning);
    registerHandlers();
    for (;;) {
        HubMsgQueue::PacketPointer const packet = dequeueForRouter();
        if (!packet || !route(packet))
            break;
    }
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    if (router)
        router->closeWakeup();
    queueToManager(hubPost(hubRouterAddress(), hubManagerAddress(), QStringLiteral("HubExitPost")), 0);
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Hub Router thread has completed");
}

bool HubRouter::route(HubMsgQueue::PacketPointer const& packet)
{
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    if (!router)
        return false;
    Quarn::BinaryAddress const& destination = packet->destination();
    switch (destination.type()) {
    case Quarn::eAddressInvalid: {
        boost::shared_ptr<HubRouterConnection> const link = router->connection(packet->id());
        if (!link || link->closed()) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "No connection" << packet->id() << ", return it");
            router->returnPacket(packet);
        } else if (isHubThreadAddress(packet->source())) {
            QTRACE(Quarn::eTraceHub, TraceDebug, << "Send message to connection" << packet->id());
            if (link->addPending(packet))
                router->wakeup();
        } else {
            router->returnPacket(packet);
        }
        return true;
    }
    case Quarn::eAddressHubLink: {
        boost::shared_ptr<HubRouterConnection> const link = router->connection(packet->id());
        if (!link) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "No connection" << packet->id() << "drop it");
            return true;
        }
        if (!link->address().isValid() && destination.id() == MsgAddress::Router &&
            packet->type() == Quarn::IpcPacket::eIpcTypeMsg)
            return true;
        router->remove(packet->id());
        router->connectionExited(link);
        link->disconnect();
        router->wakeup();
        return true;
    }
    default:
        break;
    }
    if (packet->destination() != hubRouterAddress().binary()) {
        router->dispatchToProcess(packet);
        return true;
    }
    switch (handle(packet)) {
    case eHubResultOk:
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Handler returned Ok");
        return true;
    case eHubResultExit:
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Have been asked to exit");
        return false;
    case eHubResultFailed:
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Handler failed");
        return true;
    case eHubResultDeferred:
        QTRACE(Quarn::eTraceHub, TraceNormal, << "packet defered");
        return true;
    case eHubResultReady:
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Handler returned ready");
        return true;
    case eHubResultNotHandled:
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Unknown message received");
        return true;
    }
    return true;
}

HubResultE HubRouter::handle(HubMsgQueue::PacketPointer const& packet)
{
    if (mtHandlers.isEmpty())
        registerHandlers();
    return HubMsgHandler(mtHandlers, packet);
}

HubResultE HubRouter::exitPost(Msg const& message, unsigned)
{
    if (message.source() == hubManagerAddress())
        return eHubResultExit;
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Ignore request to exit by" << message.source());
    return eHubResultOk;
}

HubResultE HubRouter::connectionEnable(Msg const& message, unsigned connectionId)
{
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    boost::shared_ptr<HubRouterConnection> const link = router->connection(connectionId);
    if (!link || link->closed()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "No destination");
        return eHubResultOk;
    }
    if (link->address().isValid()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Connection is already connected to" << link->address());
        return eHubResultOk;
    }
    if (message.source() != hubManagerAddress()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Message is from" << message.source());
        return eHubResultOk;
    }
    if (message.destination() != hubRouterAddress()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Message is for" << message.destination());
        return eHubResultOk;
    }
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    boost::shared_ptr<HubManagerProcess> const entry = manager ? manager->process(connectionId) : nullptr;
    if (!entry)
        return eHubResultOk;
    link->enable(entry);
    router->processAdd(link);
    Msg const reply(Quarn::Authorization(), hubRouterAddress(), entry->address(),
                    QStringLiteral("HubRtrConnectionEnableReply"), Quarn::XmlList());
    if (link->addPending(HubMsgQueue::PacketPointer(new Quarn::MsgPacket(reply, connectionId))))
        router->wakeup();
    entry->connectionEnabled();
    return eHubResultOk;
}

void HubRouter::forget(unsigned connectionId, bool detach)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Connection" << connectionId << (detach ? "has detached" : "has closed"));
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    boost::shared_ptr<HubRouterConnection> const link = router->connection(connectionId);
    if (link) {
        router->remove(connectionId);
        router->connectionExited(link);
        if (detach) {
            link->disconnect();
            router->wakeup();
        }
    }
    queueToManager(hubPost(hubRouterAddress(), hubManagerAddress(),
                           detach ? QStringLiteral("HubConnectionDetachedPost") : QStringLiteral("HubConnectionClosedPost")),
                   connectionId);
}

HubResultE HubRouter::connectionDetach(Msg const& message, unsigned connectionId)
{
    // The manager drops a link whose attach it refused; a context leaves over
    // its own link, under its own address.
    if (message.source() != hubManagerAddress()) {
        boost::shared_ptr<HubRouterConnection> const link = hubRouterContext()->connection(connectionId);
        MsgAddress const address = link ? link->address() : MsgAddress();
        if (!address.isValid() || (message.source() != address && message.source() != link->physicalAddress())) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore detach of connection" << connectionId << "from"
                                                    << message.source());
            return eHubResultOk;
        }
    }
    forget(connectionId, true);
    return eHubResultOk;
}

HubResultE HubRouter::connectionClosed(Msg const& message, unsigned connectionId)
{
    if (message.source() != hubRouterSelectAddress()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore close of connection" << connectionId << "from"
                                                << message.source());
        return eHubResultOk;
    }
    forget(connectionId, false);
    return eHubResultOk;
}

HubResultE HubRouter::shutdownPost(Msg const& message, unsigned)
{
    if (message.source() != hubManagerAddress()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore shutdown from invalid source" << message.source());
        return eHubResultOk;
    }
    hubRouterContext()->shutdown();
    return eHubResultOk;
}

HubResultE HubRouter::broadcastPost(Msg const& message, unsigned)
{
    MsgAddress const& source = message.source();
    if (source.type() != Quarn::eAddressAttached || source.machine() != hubMachineName()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore message from invalid source" << source);
        return eHubResultOk;
    }
    QString const name = message.get(QStringLiteral("Name"), QString());
    if (name.isEmpty()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "No message name supplied");
        return eHubResultOk;
    }
    bool have = true;
    Quarn::XmlList const body = message.getXmlList(&have, QStringLiteral("Body"));
    hubRouterContext()->broadcastMessage(source, name, message.get(QStringLiteral("Cookie"), QString()),
                                         have ? body : Quarn::XmlList());
    return eHubResultOk;
}

HubResultE HubRouter::undeliverablePost(Msg const& message, unsigned)
{
    MsgAddress const& source = message.source();
    if (source.type() != Quarn::eAddressAttached || source.id() != MsgAddress::Router) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore Undeliverable message from invalid source" << source);
        return eHubResultOk;
    }
    // A registration this router forwarded did not reach the next machine:
    // nothing will come back for it, so its requestors hear the outcome now.
    QString const name = message.get(QStringLiteral("Name"), QString());
    bool const exit = name == QStringLiteral("HubRtrRegisterNotifyOnExitPost");
    if (!exit && name != QStringLiteral("HubRtrRegisterNotifyOnReadyPost"))
        return eHubResultOk;
    bool have = true;
    Quarn::XmlList const body = message.getXmlList(&have, QStringLiteral("Body"));
    MsgAddress const watched = have ? addressIn(body) : MsgAddress();
    if (!isRoutable(watched))
        return eHubResultOk;
    if (!fromRouterFor(source, watched)) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore Undeliverable message from invalid source" << source
                                                << "for" << watched);
        return eHubResultOk;
    }
    if (exit)
        hubRouterContext()->processExited(watched);
    else
        hubRouterContext()->readyNotification(watched, false);
    return eHubResultOk;
}

HubResultE HubRouter::machineDownPost(Msg const& message, unsigned)
{
    // Only this hub's multiplexer knows which of its links went down.
    if (message.source() != hubMultiplexerAddress()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore MachineDown message from invalid source" << message.source());
        return eHubResultOk;
    }
    QString const name = message.get(QStringLiteral("Name"), QString());
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Machine" << name << "is down");
    Quarn::MachineName const machine(name);
    if (name.isEmpty() || machine == hubMachineName()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid machine name" << name);
        return eHubResultOk;
    }
    hubRouterContext()->machineDown(machine);
    return eHubResultOk;
}

HubResultE HubRouter::processExitedPost(Msg const& message, unsigned)
{
    if (!isHubThread(message.source(), MsgAddress::Router)) {
        QTRACE(Quarn::eTraceHub, TraceAlways,
               << "Ignore ProcessExited message from invalid source" << message.source());
        return eHubResultOk;
    }
    MsgAddress const address = addressIn(message.body());
    if (!isRoutable(address)) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore ProcessExited message with invalid address" << address);
        return eHubResultOk;
    }
    if (!fromRouterFor(message.source(), address)) {
        QTRACE(Quarn::eTraceHub, TraceAlways,
               << "Ignore ProcessExited message from invalid source" << message.source() << "for" << address);
        return eHubResultOk;
    }
    hubRouterContext()->processExited(address);
    return eHubResultOk;
}

HubResultE HubRouter::processReadyPost(Msg const& message, unsigned)
{
    MsgAddress const& source = message.source();
    if (!isHubThread(source, MsgAddress::Router) && !isHubThread(source, MsgAddress::Manager)) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore ProcessReady message from invalid source" << source);
        return eHubResultOk;
    }
    MsgAddress const address = addressIn(message.body());
    if (!isRoutable(address)) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore ProcessReady message with invalid address" << address);
        return eHubResultOk;
    }
    // This hub's manager reports its own contexts; another hub's router
    // reports what lies behind it.
    if (source != hubManagerAddress() && !fromRouterFor(source, address)) {
        QTRACE(Quarn::eTraceHub, TraceAlways,
               << "Ignore ProcessReady message from invalid source" << source << "for" << address);
        return eHubResultOk;
    }
    bool const success = message.get(QStringLiteral("Success"), false);
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    router->readyNotification(address, success);
    // A named local context may also have been registered for under its id.
    if (address.id() == 0 && address.machine() == hubMachineName()) {
        boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
        unsigned const id = manager ? manager->processIdFromAddress(address.binary()) : 0;
        if (id != 0)
            router->readyNotification(MsgAddress(hubMachineName(), id), success);
    }
    return eHubResultOk;
}

HubDatachannel::HubDatachannel(boost::shared_ptr<HubManagerProcess> const& process, QString const& name)
    : HubQueueThread(process, name, MsgAddress::Datachannel)
{
}

void HubDatachannel::registerHandlers()
{
    addHandler(QStringLiteral("HubExitPost"), [this](Msg const& m, unsigned c) { return exitPost(m, c); });
}

void HubDatachannel::traceExit()
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Datachannel thread is exiting");
}

HubResultE HubDatachannel::exitPost(Msg const& message, unsigned)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Been asked to exit");
    if (message.source() == hubManagerAddress()) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Been asked to exit by the manager");
        return eHubResultExit;
    }
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Ignore request to exit by" << message.source());
    return eHubResultOk;
}
