/*
 * Keeps the hub's links, decides where each packet goes, and tracks who waits for which context to
 * become ready or to exit. dispatch sorts a packet by destination to a hub thread's queue, to the
 * multiplexer for another machine, or to a local link; a local packet without a usable link turns
 * into a notice to its sender, sent through dispatch again. A link enters by add, then by
 * processAdd once enabled, and leaves by remove, which also drives the end of a shutdown. moLock
 * guards the link tables and the shutdown flag; the registration lists are used without it.
 */
#include "hub/hubroutercontext.h"

#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubrouterconnection.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/netaddress.h"
#include "baselibrary/trace.h"

#include <QHostAddress>

using Quarn::BinaryAddress;
using Quarn::IpcPacket;
using Quarn::Msg;
using Quarn::MsgAddress;

namespace {

QString const ADDRESS = QStringLiteral("Address");
QString const SUCCESS = QStringLiteral("Success");
QString const PROCESS_EXITED_POST = QStringLiteral("HubRtrProcessExitedPost");
QString const PROCESS_READY_POST = QStringLiteral("HubRtrProcessReadyPost");

bool isHere(MsgAddress const& address)
{
    return address.machine() == hubMachineName();
}

// Works on the binary address a packet carries, so dispatch can tell local from remote without
// building a MsgAddress.
bool isLocalMachine(BinaryAddress const& address)
{
    return hubMachineKey() == address.machine();
}

// The queue of a well-known thread id of this machine; null for a context.
bool (*queueOf(unsigned id))(HubMsgQueue::PacketPointer const&)
{
    // Only the thread ids listed here have a queue to dispatch to. Any other id gives null, and
    // dispatch then treats the address as that of a local context.
    switch (id) {
    case MsgAddress::Manager:
        return &queuePacketToManager;
    case MsgAddress::Router:
        return &queuePacketToRouter;
    case MsgAddress::Multiplexer:
        return &queuePacketToMultiplexer;
    case MsgAddress::Datachannel:
        return &queuePacketToDatachannel;
    case MsgAddress::Logger:
        return &queuePacketToLogger;
    default:
        return nullptr;
    }
}

// Meant for ids for which queueOf found a queue; that is why the default can stand for the logger.
char const* queueText(unsigned id)
{
    switch (id) {
    case MsgAddress::Manager:
        return "Send it to the Hub manager";
    case MsgAddress::Router:
        return "Send it to the Hub router";
    case MsgAddress::Multiplexer:
        return "Send it to the Hub multiplexer";
    case MsgAddress::Datachannel:
        return "Send it to the Hub datachannel";
    default:
        return "Send it to the Hub logger";
    }
}

HubMsgQueue::PacketPointer packetOf(Msg const& message, unsigned connectionId)
{
    // Raw data decides the packet type, so a message that carries some keeps it on its way through
    // the queues.
    if (message.rawData())
        return HubMsgQueue::PacketPointer(new Quarn::DataMsgPacket(message, connectionId));
    return HubMsgQueue::PacketPointer(new Quarn::MsgPacket(message, connectionId));
}

// The registrations this router forwards to the router of the next machine;
// one that comes back unsent is answered by the router itself.
bool isForwardedRegistration(Msg const& message)
{
    // The source and the two names must stay in step with what forward and registerNotification
    // send. The matching unregister posts are left out on purpose of the test: one that comes back
    // has nobody to tell and is discarded.
    return message.source() == hubRouterAddress() &&
           (message.name() == QStringLiteral("HubRtrRegisterNotifyOnExitPost") ||
            message.name() == QStringLiteral("HubRtrRegisterNotifyOnReadyPost"));
}

HubWakeupPair::Texts const ROUTER_WAKEUP = {"RouterWakeup",
                                             "RouterWakeupRecv",
                                             MsgAddress::RouterSelect,
                                             "No need to wakup if Router Select thread",
                                             "Do not start Router Select",
                                             "Timed out connecting wakeup socket",
                                             "Failed to accept on"};

} // namespace

HubRouterContext::HubRouterContext() : mbShuttingDown(false), mbSetupFailed(false), moWakeup(ROUTER_WAKEUP)
{
    // Notices about undeliverable packets are themselves not returned. Without this set, a notice
    // whose receiver is gone would produce a notice about the notice, and so on without end.
    mtNeverReturn.insert(QStringLiteral("HubRtrUndeliverableMessagePost"));
    mtNeverReturn.insert(QStringLiteral("HubRtrUndeliverableDataPost"));
}

HubRouterContext::~HubRouterContext() = default;

// Reports a failure noted by wakupSetup; until that has run the answer is 0.
int HubRouterContext::initialize() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mbSetupFailed ? -1 : 0;
}

// Refuses a null link and id 0, which the lookups use for "no connection". An id already in the
// table has its link replaced.
bool HubRouterContext::add(ConnectionPointer const& connection)
{
    if (!connection || connection->id() == 0)
        return false;
    std::lock_guard<std::mutex> lock(moLock);
    // Tested under the same lock as the insert: a link is either in the table when shutdown walks
    // it or is refused here, so none slips in without being told to end.
    if (mbShuttingDown)
        return false;
    mtConnections.insert(connection->id(), connection);
    return true;
}

// To be called after the link's enable, which sets the physical address whose id is the key here.
// A link without that id is refused, and an older link under the same id is replaced.
bool HubRouterContext::processAdd(ConnectionPointer const& connection)
{
    unsigned const id = connection ? connection->physicalAddress().id() : 0;
    if (id == 0)
        return false;
    std::lock_guard<std::mutex> lock(moLock);
    mtProcesses.insert(id, connection);
    return true;
}

HubRouterContext::ConnectionPointer HubRouterContext::connection(unsigned connectionId) const
{
    if (connectionId == 0)
        return ConnectionPointer();
    std::lock_guard<std::mutex> lock(moLock);
    // An unknown id gives a null pointer, which callers must test. The shared pointer keeps the
    // link alive for the caller even if remove drops it meanwhile.
    return mtConnections.value(connectionId);
}

HubRouterContext::ConnectionPointer HubRouterContext::processConnection(unsigned processId) const
{
    if (processId == 0)
        return ConnectionPointer();
    std::lock_guard<std::mutex> lock(moLock);
    return mtProcesses.value(processId);
}

bool HubRouterContext::isShuttingDown() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mbShuttingDown;
}

std::size_t HubRouterContext::connectionCount() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return static_cast<std::size_t>(mtConnections.size());
}

std::size_t HubRouterContext::processCount() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return static_cast<std::size_t>(mtProcesses.size());
}

// Takes a link out of both tables and, during a shutdown, finds out whether the hub's work with
// processes is over. An unknown id is ignored, so a second call for the same link does nothing.
void HubRouterContext::remove(unsigned connectionId)
{
    if (connectionId == 0)
        return;
    std::lock_guard<std::mutex> lock(moLock);
    ConnectionPointer const link = mtConnections.take(connectionId);
    if (!link)
        return;
    unsigned const id = link->physicalAddress().id();
    // A link that was not enabled has no entry in the process table, so its end cannot change the
    // state of the shutdown.
    if (id == 0)
        return;
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Remove process" << id << link->address() << "from process hash");
    // The entry goes only if it still names this link: a newer link may have taken over the
    // process id, and it must stay reachable.
    if (mtProcesses.value(id) == link)
        mtProcesses.remove(id);
    if (!mbShuttingDown)
        return;
    QTRACE(Quarn::eTraceHub, TraceNormal, << mtProcesses.size() << "processes");
    // The last process is gone: the manager gets the post it waits for before it ends the hub's
    // shutdown.
    if (mtProcesses.isEmpty()) {
        queueToManager(Msg(Quarn::Authorization(), hubRouterAddress(), hubManagerAddress(),
                           QStringLiteral("HubRouterDonePost"), Quarn::XmlList()),
                       0);
        return;
    }
    endOfDayLocked();
}

// Starts the end of day once every process left is one that waits for it; the caller holds moLock.
// Say A and B wait and C does not: shutdown sends A and B nothing, the removal of C sends both the
// post, and the later removal of A sends nothing more, because sendShutdown has cleared B's flag.
void HubRouterContext::endOfDayLocked()
{
    // An empty table counts as "not all wait", so nothing is sent and no wakeup is made.
    bool allWait = !mtProcesses.isEmpty();
    for (ConnectionPointer const& process : mtProcesses)
        allWait = allWait && process->waitsForEndOfDay();
    if (!allWait)
        return;
    for (ConnectionPointer const& process : mtProcesses) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "End of day Process" << process->physicalAddress().id() << "Id"
                                                << process->id() << "Address" << process->address()
                                                << process->physicalAddress());
        process->sendShutdown();
    }
    // The posts are only on the pending lists so far; the router-select thread has to run a pass
    // to send them.
    wakeupLocked();
}

bool HubRouterContext::dispatch(Msg const& message, unsigned connectionId, long long* wait)
{
    return dispatch(packetOf(message, connectionId), wait);
}

// Chooses the next stop of a packet from its destination type. A false result means that the
// packet was refused or not queued, and receive closes the link it came from. A wait pointer tells
// that the caller is the router-select thread; other callers pass null.
bool HubRouterContext::dispatch(PacketPointer const& packet, long long* wait)
{
    if (!packet || !*packet)
        return false;
    BinaryAddress const& destination = packet->destination();
    BinaryAddress const& source = packet->source();
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Dispatch packet, destination" << destination << "Connection"
                                           << packet->id());
    switch (destination.type()) {
    // There is no address to route by, so the packet goes to the router thread, which can still
    // work from its connection id.
    case Quarn::eAddressInvalid:
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Send it to the Hub router");
        return queuePacketToRouter(packet);
    case Quarn::eAddressAttached:
    case Quarn::eAddressAttachedRouted: {
        bool const routed = destination.type() == Quarn::eAddressAttachedRouted;
        // Sender and receiver must both be attached or both be attached routed; a mix is refused
        // before anything is queued.
        if (source.type() != destination.type()) {
            QTRACE(Quarn::eTraceHub, TraceAlways,
                   << (routed ? "Incorrect source address for attached routed process"
                              : "Incorrect source address for attached process")
                   << source);
            return false;
        }
        // Must come before the lookup by thread id: the same ids exist on other machines, and a
        // post that forward sends to another machine's router would otherwise land in this
        // router's queue.
        if (!isLocalMachine(destination)) {
            QTRACE(Quarn::eTraceHub, TraceDebug, << "Send it to the Hub multiplexer");
            return queuePacketToMultiplexer(packet);
        }
        auto const queue = queueOf(destination.id());
        if (queue != nullptr) {
            QTRACE(Quarn::eTraceHub, TraceDebug, << queueText(destination.id()));
            return queue(packet);
        }
        // The router-select thread drives the links itself, so it can deliver at once and save the
        // detour through the router's queue.
        if (wait != nullptr) {
            QTRACE(Quarn::eTraceHub, TraceDebug, << "Route local packet in router select thread");
            return dispatchToProcess(packet, wait);
        }
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Send it to the Hub router");
        return queuePacketToRouter(packet);
    }
    case Quarn::eAddressHubLink:
        // The form used by a process that has no address yet: the source must be empty, and the
        // manager is the only receiver allowed.
        if (source.type() != Quarn::eAddressInvalid) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Incorrect source address for attaching process" << source);
            return false;
        }
        if (destination.id() != MsgAddress::Manager) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid packet for" << destination.id());
            return false;
        }
        QTRACE(Quarn::eTraceHub, TraceDebug, << "This should be a process initializing");
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Send it to the Hub manager");
        return queuePacketToManager(packet);
    default:
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid destination address type" << destination);
        return false;
    }
}

// Finds the link in two steps, address to process id in the manager, then process id to link here.
// The result is true even when the packet is returned, since an absent receiver is no reason to
// close the sender's link.
bool HubRouterContext::dispatchToProcess(PacketPointer const& packet, long long* wait)
{
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    unsigned const id = manager ? manager->processIdFromAddress(packet->destination()) : 0;
    ConnectionPointer link;
    if (id != 0) {
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Dispatch to process" << id);
        link = processConnection(id);
    }
    // A closed link can still be in the table until remove runs; a packet put on it would be lost
    // without notice to its sender.
    if (!link || link->closed()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Packet from" << packet->source() << "for invalid destination"
                                                << packet->destination() << "return it");
        returnPacket(packet, wait);
        return true;
    }
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Send message to process" << link->address());
    // A true result asks for a new pass. On the router-select thread a wait of 0 is enough; from
    // another thread its wait has to be broken through the wakeup socket.
    if (link->addPending(packet)) {
        if (wait != nullptr)
            *wait = 0;
        else
            wakeup();
    }
    return true;
}

// Turns a lost packet into a notice for its sender. A packet of a type not listed here is dropped,
// and so is one that does not yield a valid message.
void HubRouterContext::returnPacket(PacketPointer const& packet, long long* wait)
{
    switch (packet->type()) {
    case IpcPacket::eIpcTypeMsg:
    case IpcPacket::eIpcTypeDataMsg: {
        Msg const message(packet);
        if (message.isValid())
            returnMessage(message, packet->currentHop(), wait);
        return;
    }
    case IpcPacket::eIpcTypeData: {
        QTRACE(Quarn::eTraceHub, TraceVerbose, << "Source" << packet->source() << "Destination"
                                                 << packet->destination());
        MsgAddress const lost(packet->destination());
        // The receiver of the notice is worked out first, because the router's own address in the
        // next step is formed relative to it.
        MsgAddress const destination = lost.returnAddress(MsgAddress(packet->source()), packet->currentHop());
        MsgAddress const source = destination.returnAddress(hubRouterAddress(), 0);
        Quarn::XmlList body;
        body.set(QStringLiteral("Destination"), lost.toXml(), Quarn::XmlList::eSetModify);
        dispatch(Msg(Quarn::Authorization(), source, destination, QStringLiteral("HubRtrUndeliverableDataPost"), body),
                 0, wait);
        return;
    }
    }
}

// Tells the sender of a message that it could not be delivered. Two kinds end here: failure
// notices, and messages from this hub's own threads other than forwarded registrations.
void HubRouterContext::returnMessage(Msg const& message, unsigned hop, long long* wait)
{
    QTRACE(Quarn::eTraceHub, TraceVerbose, << "Source" << message.source() << "Destination"
                                             << message.destination());
    if (mtNeverReturn.contains(message.name())) {
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Discard a returned failure packet");
        return;
    }
    // A registration that never left this machine (no network yet, the
    // machine not known, no link to it) goes back to this router like one
    // the next machine could not take: its requestors are told now, and the
    // next request for that context is forwarded again.
    if (isHubThreadAddress(message.source().binary()) && !isForwardedRegistration(message)) {
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Discard a message fron a local hub thread");
        return;
    }
    MsgAddress const destination = message.destination().returnAddress(message.source(), hop);
    MsgAddress const source = destination.returnAddress(hubRouterAddress(), 0);
    Quarn::XmlList body;
    // The original name, body and cookie travel back, so the sender can tell which of its requests
    // failed.
    body.set(QStringLiteral("Destination"), message.destination().toXml(), Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("Name"), message.name(), Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("Body"), message.body(), Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("Cookie"), message.getCookie(), Quarn::XmlList::eSetModify);
    Msg notice(Quarn::Authorization(), source, destination, QStringLiteral("HubRtrUndeliverableMessagePost"), body);
    if (message.rawData())
        notice.rawData(message.rawData());
    // The wait pointer is handed on, so a notice for a local sender can be delivered directly on
    // the router-select thread. If that sender is gone too, the name test at the top ends the
    // round.
    dispatch(notice, 0, wait);
}

// Sends each process link a copy of its own, addressed to that link, and wakes the router-select
// thread at most once for all of them.
void HubRouterContext::broadcastMessage(MsgAddress const& source, QString const& name, QString const& cookie,
                                        Quarn::XmlList const& body)
{
    std::lock_guard<std::mutex> lock(moLock);
    bool wake = false;
    for (ConnectionPointer const& link : mtProcesses) {
        Msg copy(Quarn::Authorization(), source, link->address(), name, body);
        copy.setCookie(cookie);
        // addPending stands before the "or": the other way round, the first true result would keep
        // the remaining links from getting their copy.
        wake = link->addPending(packetOf(copy, link->id())) || wake;
    }
    if (wake)
        wakeupLocked();
}

// Ends the links in three ways: one without an address is disconnected, one that waits for the end
// of day is left alone for now, and any other gets a deadline and the shutdown post. Calls to add
// are refused from here on.
void HubRouterContext::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(moLock);
        mbShuttingDown = true;
        // One deadline for all links, so the grace period does not grow with their number.
        quint64 const deadline = Quarn::Context::systemTime() + SHUTDOWN_GRACE_MS;
        bool wake = false;
        for (ConnectionPointer const& link : mtConnections) {
            MsgAddress const address = link->address();
            if (!address.isValid()) {
                link->disconnect();
                wake = true;
            } else if (link->waitsForEndOfDay()) {
                QTRACE(Quarn::eTraceHub, TraceDebug, << address << "waiting for end of day");
            } else {
                link->startShutdown(deadline);
                Msg const post(Quarn::Authorization(), hubRouterAddress(), address,
                               QStringLiteral("HubRtrShutdownPost"), Quarn::XmlList());
                // Again addPending comes first, so that an earlier true result does not suppress
                // the post.
                wake = link->addPending(packetOf(post, link->id())) || wake;
            }
        }
        if (wake)
            wakeupLocked();
        // With no enabled link left no remove will report the end: report it
        // now, so the manager does not wait for ever. With only links that
        // wait for the end of day left, no remove will start it: it starts
        // now.
        if (mtProcesses.isEmpty())
            queueToManager(Msg(Quarn::Authorization(), hubRouterAddress(), hubManagerAddress(),
                               QStringLiteral("HubRouterDonePost"), Quarn::XmlList()),
                           0);
        else
            endOfDayLocked();
    }
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Tell all waiting contexts that no one will be going ready");
    // The list is copied and emptied before the first notice goes out. Exit registrations stay, as
    // the exits they wait for are still to come.
    NotificationList const waiting = mtReadyList;
    mtReadyList.clear();
    for (HubNotification const& entry : waiting)
        notify(eNotifyReady, entry.requestor(), entry.watched(), false);
}

// These lists hold one entry for each pair of watched context and requestor; the remote lists
// below hold one for each context on another machine, counting the local entries that depend on
// it.
HubRouterContext::NotificationList& HubRouterContext::notifications(NotificationE kind)
{
    return kind == eNotifyExit ? mtExitList : mtReadyList;
}

HubRouterContext::NotificationList& HubRouterContext::remoteNotifications(NotificationE kind)
{
    return kind == eNotifyExit ? mtRemoteExitList : mtRemoteReadyList;
}

// A local context without a link is reported as exited at once, since no later event would answer
// the request. Anything else is stored, a context on another machine included.
void HubRouterContext::registerNotifyOnExit(Msg const& message, MsgAddress const& watched)
{
    if (isHere(watched)) {
        boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
        unsigned const id = manager ? manager->processIdFromAddress(watched.binary()) : 0;
        if (id == 0 || !processConnection(id)) {
            // The hub's own threads never end while anyone could ask.
            if (id >= 1 && id <= 10)
                return;
            QTRACE(Quarn::eTraceHub, TraceNormal, << watched << "is not attached");
            // The request's cookie goes out only with an immediate answer: a stored registration
            // is made from the two addresses alone.
            notify(eNotifyExit, message.source(), watched, false, message.getCookie());
            return;
        }
    }
    registerNotification(eNotifyExit, message, watched);
}

void HubRouterContext::unregisterNotifyOnExit(Msg const& message, MsgAddress const& watched)
{
    unregisterNotification(eNotifyExit, message, watched);
}

void HubRouterContext::registerNotifyOnReady(Msg const& message, MsgAddress const& watched)
{
    if (isHere(watched)) {
        boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
        // The manager forgets a context only after its link is gone here: a
        // context whose link this router has closed is not answered for as
        // ready, it is waited for like one not yet attached.
        unsigned const id = manager ? manager->processIdFromAddress(watched.binary()) : 0;
        // Hub threads have no link to look for, and for an unknown id the manager's answer
        // decides; only a real process must still have its link.
        bool const linked = id == 0 || id <= 10 || processConnection(id);
        bool ready = false;
        // A false result means that the manager cannot answer for this context yet, so the request
        // is stored. A true one is answered at once, whether ready or not.
        if (manager && linked && manager->processReady(ready, watched)) {
            notify(eNotifyReady, message.source(), watched, ready, message.getCookie());
            return;
        }
    }
    registerNotification(eNotifyReady, message, watched);
}

void HubRouterContext::unregisterNotifyOnReady(Msg const& message, MsgAddress const& watched)
{
    unregisterNotification(eNotifyReady, message, watched);
}

// Stores a request and asks the next machine only for the first one about a remote context. Two
// requests from A and one from B for the same remote context leave two local entries, A's
// incremented once, and one remote entry incremented once, with a single post forwarded.
void HubRouterContext::registerNotification(NotificationE kind, Msg const& message, MsgAddress const& watched)
{
    // unregisterNotification makes the same conversion; without it on both sides the stored
    // address and the one asked for would not compare.
    MsgAddress const stored = HubNotification::nextNotificationAddress(watched, hubMachineName());
    MsgAddress const& source = message.source();
    NotificationList& list = notifications(kind);
    for (HubNotification& entry : list) {
        if (entry.isFor(source, stored)) {
            // A repeated request from the same requestor only raises its count. The remote count
            // is left as it is, for it follows entries and not requests.
            entry.increment();
            return;
        }
    }
    list.append(HubNotification(stored, source));
    QTRACE(Quarn::eTraceHub, TraceDebug,
           << "Add" << source << "for" << stored
           << (kind == eNotifyExit ? "to notification map" : "to ready notification map"));
    if (isHere(watched))
        return;
    NotificationList& remote = remoteNotifications(kind);
    for (HubNotification& entry : remote) {
        if (HubNotification::addressMatches(entry.watched(), stored)) {
            entry.increment();
            return;
        }
    }
    forward(kind == eNotifyExit ? QStringLiteral("HubRtrRegisterNotifyOnExitPost")
                                : QStringLiteral("HubRtrRegisterNotifyOnReadyPost"),
            stored);
    remote.append(HubNotification(stored));
}

void HubRouterContext::unregisterNotification(NotificationE kind, Msg const& message, MsgAddress const& watched)
{
    MsgAddress const stored = HubNotification::nextNotificationAddress(watched, hubMachineName());
    NotificationList& list = notifications(kind);
    for (int index = 0; index < list.size(); ++index) {
        if (!list[index].isFor(message.source(), stored))
            continue;
        // The entry stays until it has been unregistered as often as it was registered. An
        // unregister without a matching entry is ignored.
        if (!list[index].decrement())
            removeRegistration(kind, index);
        return;
    }
}

// Drops one entry whatever its count, and tells the next machine when the last local entry for a
// remote context is gone. The entry behind it moves to the same index, so a caller in a loop must
// not step on after this.
void HubRouterContext::removeRegistration(NotificationE kind, int index)
{
    NotificationList& list = notifications(kind);
    // A copy, because the entry it comes from is destroyed by the next line and the address is
    // needed further down.
    MsgAddress const watched = list.at(index).watched();
    list.removeAt(index);
    if (isHere(watched))
        return;
    NotificationList& remote = remoteNotifications(kind);
    for (int at = 0; at < remote.size(); ++at) {
        if (!HubNotification::addressMatches(remote[at].watched(), watched))
            continue;
        if (!remote[at].decrement()) {
            remote.removeAt(at);
            forward(kind == eNotifyExit ? QStringLiteral("HubRtrUnregisterNotifyOnExitPost")
                                        : QStringLiteral("HubRtrUnregisterNotifyOnReadyPost"),
                    watched);
        }
        return;
    }
}

// Builds the answer to a registration. Only a ready notice carries the success value; for an exit
// notice the argument has no effect.
void HubRouterContext::notify(NotificationE kind, MsgAddress const& requestor, MsgAddress const& address, bool success,
                              QString const& cookie)
{
    Quarn::XmlList body;
    body.set(ADDRESS, address.toXml(), Quarn::XmlList::eSetModify);
    if (kind == eNotifyReady)
        body.set(SUCCESS, success, Quarn::XmlList::eSetModify);
    Msg notice(Quarn::Authorization(), requestor.returnAddress(hubRouterAddress(), 0), requestor,
               kind == eNotifyExit ? PROCESS_EXITED_POST : PROCESS_READY_POST, body);
    notice.setCookie(cookie);
    dispatch(notice, 0);
}

void HubRouterContext::forward(QString const& name, MsgAddress const& stored)
{
    Quarn::XmlList body;
    body.set(ADDRESS, stored.toXml(), Quarn::XmlList::eSetModify);
    // Goes to the router of the first machine on the way to the context. This router is the
    // source, by which isForwardedRegistration knows the post again if it comes back.
    MsgAddress const router(HubNotification::firstMachine(stored), MsgAddress::Router);
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Forward" << name << "for" << stored << "to" << router);
    dispatch(Msg(Quarn::Authorization(), hubRouterAddress(), router, name, body), 0);
}

// Drops the entries without an unregister post, unlike removeRegistration: the event has happened,
// so there is nothing left to cancel.
int HubRouterContext::dropRemote(NotificationE kind, MsgAddress const& address)
{
    return static_cast<int>(remoteNotifications(kind).removeIf([&address](HubNotification const& entry) {
        return HubNotification::addressMatches(entry.watched(), address);
    }));
}

int HubRouterContext::dropRemoteBehind(NotificationE kind, Quarn::MachineName const& machine)
{
    return static_cast<int>(remoteNotifications(kind).removeIf([&machine](HubNotification const& entry) {
        return HubNotification::firstMachine(entry.watched()) == machine;
    }));
}

// Answers all who wait for this context, with success or failure. The index moves on only past
// entries that stay, since a removal brings the next one to the same place.
void HubRouterContext::readyNotification(MsgAddress const& address, bool success)
{
    int answered = 0;
    for (int index = 0; index < mtReadyList.size();) {
        HubNotification const entry = mtReadyList.at(index);
        if (!HubNotification::addressMatches(entry.watched(), address)) {
            ++index;
            continue;
        }
        // A ready registration is answered once, whatever its count.
        mtReadyList.removeAt(index);
        notify(eNotifyReady, entry.requestor(),
               HubNotification::reportedAddress(entry.watched(), entry.requestor(), hubMachineName()), success);
        ++answered;
    }
    QTRACE(Quarn::eTraceHub, TraceDebug, << answered << "Local matches");
    if (!isHere(address)) {
        // The remote entry must go with the answer: if it stayed, a new registration would only
        // raise its count and would not be forwarded.
        int const dropped = dropRemote(eNotifyReady, address);
        QTRACE(Quarn::eTraceHub, TraceDebug, << dropped << "Remote matches");
    }
}

void HubRouterContext::exitNotification(MsgAddress const& address)
{
    int answered = 0;
    for (int index = 0; index < mtExitList.size();) {
        HubNotification const entry = mtExitList.at(index);
        if (!HubNotification::addressMatches(entry.watched(), address)) {
            ++index;
            continue;
        }
        mtExitList.removeAt(index);
        notify(eNotifyExit, entry.requestor(),
               HubNotification::reportedAddress(entry.watched(), entry.requestor(), hubMachineName()), false);
        ++answered;
    }
    QTRACE(Quarn::eTraceHub, TraceDebug, << answered << "Local matches");
    if (!isHere(address)) {
        int const dropped = dropRemote(eNotifyExit, address);
        QTRACE(Quarn::eTraceHub, TraceDebug, << dropped << "Remote matches");
    }
    // A context that has ended will not become ready, so those who wait for that are told of the
    // failure as well.
    readyNotification(address, false);
}

// First answers those who watch the context, then cancels what a local context had registered
// itself. An invalid address, as of a link that was not enabled, is ignored.
void HubRouterContext::processExited(MsgAddress const& address)
{
    if (!address.isValid())
        return;
    exitNotification(address);
    if (!isHere(address))
        return;
    // The context that ended no longer waits for anyone: cancel what it
    // registered, upstream too.
    NotificationE const kinds[] = {eNotifyExit, eNotifyReady};
    for (NotificationE const kind : kinds) {
        QTRACE(Quarn::eTraceHub, TraceDebug,
               << (kind == eNotifyExit ? "ExitNotificationList" : "ReadyNotificationList"));
        NotificationList& list = notifications(kind);
        for (int index = 0; index < list.size();) {
            if (HubNotification::addressMatches(list.at(index).requestor(), address))
                removeRegistration(kind, index);
            else
                ++index;
        }
    }
}

// Others may have registered under either of the link's two addresses, so both are reported. When
// they are equal one round is enough.
void HubRouterContext::connectionExited(ConnectionPointer const& link)
{
    MsgAddress const address = link->address();
    processExited(address);
    MsgAddress const physical = link->physicalAddress();
    if (physical.isValid() && physical != address)
        processExited(physical);
}

// Deals with the loss of a neighbouring machine. Requests for contexts behind it are answered as
// failed, and requests made by contexts on it are withdrawn; the rest stay.
void HubRouterContext::machineDown(Quarn::MachineName const& name)
{
    NotificationE const kinds[] = {eNotifyExit, eNotifyReady};
    for (NotificationE const kind : kinds) {
        NotificationList& list = notifications(kind);
        for (int index = 0; index < list.size();) {
            HubNotification const entry = list.at(index);
            if (HubNotification::firstMachine(entry.watched()) == name) {
                // Behind the machine that went down: it will not be heard of
                // again over this link.
                list.removeAt(index);
                notify(kind, entry.requestor(),
                       HubNotification::reportedAddress(entry.watched(), entry.requestor(), hubMachineName()), false);
            } else if (entry.requestor().machine() == name) {
                // The requestor is gone but the watched context lies elsewhere, so the entry is
                // withdrawn in the regular way, which may send an unregister post to another
                // machine.
                removeRegistration(kind, index);
            } else {
                ++index;
            }
        }
        // Drops in one go the remote entries whose local ones were removed above without touching
        // their counts. No post is sent, as the machine it would go to is down.
        int const dropped = dropRemoteBehind(kind, name);
        QTRACE(Quarn::eTraceHub, TraceDebug,
               << dropped << "remote registrations behind" << name.fullName() << "dropped");
    }
}

boost::shared_ptr<Quarn::TCPSocketData> HubRouterContext::wakupSetup(Quarn::TCPSocketListen& listener)
{
    // The lock covers the failure flag, which setup can set and initialize reads.
    std::lock_guard<std::mutex> lock(moLock);
    return moWakeup.setup(listener, mbSetupFailed);
}

// Does not take moLock, which is not recursive: this is what lets wakeupLocked call it while the
// lock is held.
bool HubRouterContext::wakeup()
{
    return moWakeup.wakeup();
}

void HubRouterContext::wakeupLocked()
{
    wakeup();
}

void HubRouterContext::closeWakeup()
{
    moWakeup.close();
}
