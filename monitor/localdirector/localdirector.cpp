/*
 * Relays statistics between a parent context, the central director, and the node metrics processes
 * of many machines. run() registers the message handlers, opens the channel to the parent and then
 * loops, waiting for messages or for filled node buffers, which forward() copies to the parent's
 * channel. The handlers run inside those waits and move each node's connection from eNodeDown
 * through eNodeUp and eNodeMetricsUp to eConnected. Requests are kept with their connection, so
 * they can be sent once the node connects and again after it reconnects.
 */
#include "monitor/localdirector/localdirector.h"

#include "monitor/common/sendercheck.h"
#include "monitor/common/statreply.h"

#include "baselibrary/authorization.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>

#include <cstring>

#define LD_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const ADDRESS = QStringLiteral("Address");
QString const ROUTE = QStringLiteral("Route");
QString const STATE = QStringLiteral("State");
QString const SUCCESS = QStringLiteral("Success");
QString const NOTIFY_EXIT = QStringLiteral("HubRtrRegisterNotifyOnExitPost");
QString const NOTIFY_READY = QStringLiteral("HubRtrRegisterNotifyOnReadyPost");
QString const NOTIFY_MACHINE_STATE = QStringLiteral("HubMpxRegisterNotifyMachineStatePost");

// The timer that asks again for a node metrics that was not there.
char const RETRY_TIMER[] = "NodeMetricsRetry";
unsigned const RETRY_MILLISECONDS = 1000;

QString item(char const* name)
{
    return QLatin1String(name);
}

}

// Ends the message-only wait in run() once handleConnectRequest() has put a first request into
// moGroup, or on exit. mbDone is not reset here, so run() makes a new condition for each wait.
bool LocalDirector::ConditionChannels::done()
{
    if (moDirector.mbExit || moDirector.moGroup)
        mbDone = true;
    return mbDone;
}

// Handed through mpoDone to the central channel and to each node channel. Unlike ConditionChannels
// it ignores moGroup: only mbExit completes it.
bool LocalDirector::ConditionDone::done()
{
    if (moDirector.mbExit)
        mbDone = true;
    return mbDone;
}

// mpoDone refers back to this object, so the condition must not be evaluated after the director is
// gone. An empty sender is allowed and means that messages go out by their own send().
LocalDirector::LocalDirector(Quarn::MsgAddress const& parent, Sender sender)
    : moParent(parent), mpoDone(boost::make_shared<ConditionDone>(*this)), moSender(std::move(sender))
{
}

// The registered functions hold a bare this pointer; left in place, they could be called on a
// destroyed object.
LocalDirector::~LocalDirector()
{
    for (auto const& handler : mtHandlers)
        Quarn::Msg::removeHandler(handler.first, handler.second);
}

char const* LocalDirector::stateName(ConnectionStateE state)
{
    switch (state) {
    case eNodeDown:
        return "eNodeDown";
    case eNodeUp:
        return "eNodeUp";
    case eNodeMetricsUp:
        return "eNodeMetricsUp";
    case eConnected:
        return "eConnected";
    }
    return "unknown";
}

// Wraps the member function so that it can be registered under a message name. The same pointer is
// kept in mtHandlers, because the destructor needs both name and pointer to take the handler out
// again.
void LocalDirector::addHandler(char const* name, Quarn::MsgResult (LocalDirector::*handler)(Quarn::Msg const&))
{
    auto const pointer = boost::make_shared<Quarn::MsgHandlerFunction>(
        [this, handler](Quarn::Msg const& msg) { return (this->*handler)(msg); });
    Quarn::Msg::addHandler(QLatin1String(name), pointer);
    mtHandlers.append({QLatin1String(name), pointer});
}

// The one place where a supplied moSender takes over from the real send. The reply in
// handleConnectRequest() and the channel traffic do not pass through here.
bool LocalDirector::send(Quarn::Msg const& msg) const
{
    return moSender ? moSender(msg) : msg.send();
}

// Asks the Router to report on the process at address; the name chooses whether its exit or its
// readiness is reported. The answers arrive in handleProcessExited() and handleProcessReady().
void LocalDirector::postToRouter(QString const& name, Quarn::MsgAddress const& address) const
{
    Quarn::XmlList body;
    body.set(ADDRESS, address.toXml(), Quarn::XmlList::eSetModify);
    send(Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), name, body));
}

// Names the process by machine, name and group, without a context id, so a message can be
// addressed before the connection's moAddress is known.
Quarn::MsgAddress LocalDirector::nodeMetrics(Quarn::MachineName const& node)
{
    return Quarn::MsgAddress(node, QLatin1String(StatReply::NODE_METRICS_NAME), QLatin1String(StatReply::STATS_GROUP));
}

void LocalDirector::run()
{
    addHandler("HubRtrShutdownPost", &LocalDirector::handleShutdown);
    addHandler("HubRtrProcessExitedPost", &LocalDirector::handleProcessExited);
    addHandler("HubRtrProcessReadyPost", &LocalDirector::handleProcessReady);
    addHandler("HubMpxMachineStatePost", &LocalDirector::handleMachineState);
    addHandler(RETRY_TIMER, &LocalDirector::handleRetry);
    // Comes after the exit handler is registered and before the parent is asked for anything, so
    // that the parent's exit can be noticed from the start.
    postToRouter(NOTIFY_EXIT, moParent);

    // The channel to the parent is asked for with buffers of RECORD_BUFFER_SIZE, 2048 bytes.
    // forward() does not rely on that figure but asks the finished channel for its size.
    Quarn::XmlList const details = Quarn::Datachannel::sendDetails(
        Quarn::Datachannel::eTransportIPC, moParent, Quarn::Datachannel::eSynchronizationNone,
        StatReply::RECORD_BUFFER_SIZE, 0, Quarn::Datachannel::eCompressionDefault);
    Quarn::Msg request(moParent, item(StatReply::LC_DATACHANNEL_REQUEST), Quarn::XmlList());
    request.set(item(StatReply::LC_DETAILS), details, Quarn::XmlList::eSetModify);
    send(request);

    // Only the parent's reply sets the channel up.
    Quarn::Msg const reply = Quarn::Msg::wait(item(StatReply::LC_DATACHANNEL_REPLY), moParent, -1);
    if (!reply.isValid()) {
        LD_TRACE(TraceAlways, << "Failed to get data channel details from cc");
    } else {
        LD_TRACE(TraceNormal, << "Got channel details from CC");
        moCcChannel = Quarn::Datachannel(mpoDone, reply.get(item(StatReply::CC_DETAILS), Quarn::XmlList()),
                                         Quarn::Authorization());
    }
    if (!moCcChannel) {
        LD_TRACE(TraceAlways, << "Failed to established datachannel connection to CC");
    } else {
        // Added only now that the central channel stands, since a node's records could not be
        // passed on without it.
        addHandler(StatReply::MONITOR_STAT_REQUEST, &LocalDirector::handleStatRequest);
        addHandler(StatReply::MONITOR_STAT_CANCEL_REQUEST, &LocalDirector::handleStatCancel);
        addHandler(StatReply::NODE_STAT_CONNECT_REQUEST, &LocalDirector::handleConnectRequest);
        while (!mbExit) {
            LD_TRACE(TraceVerbose, << "Wait for messages or data channel requests");
            Quarn::MsgResult result = Quarn::eMsgResultHandled;
            if (!moGroup) {
                // No node channel yet: messages only, until a node connects.
                ConditionChannels channels(*this);
                // A handler called in here may connect the first node or set mbExit. In both cases
                // the condition ends the wait, and continue lets the loop test mbExit and moGroup
                // again. The three error results end the loop, as waiting again could fail in the
                // same way without pause.
                result = Quarn::Msg::wait(channels, -1);
                if (result == Quarn::eMsgResultIpcError || result == Quarn::eMsgResultFailed ||
                    result == Quarn::eMsgResultInvalidArgs)
                    break;
                continue;
            }
            // The group reports that something completed, not which request it was; forward()
            // finds out by asking each one.
            if (!moGroup.wait(result))
                break;
            LD_TRACE(TraceVerbose, << "Got completed data channel requests");
            forward();
        }
    }
    LD_TRACE(TraceNormal, << "Time for local director to exit");
}

// The size is tested before a byte is written: 2048 bytes fit a buffer of 2048, 2049 are refused.
// An empty record skips memcpy, which must not be given a null pointer even for a length of zero.
bool LocalDirector::copyRecord(Quarn::Extent const& record, void* buffer, unsigned bufferSize)
{
    if (record.size() > bufferSize)
        return false;
    if (record.size() > 0)
        std::memcpy(buffer, record.data(), record.size());
    return true;
}

// Makes one pass over the node channels and copies each completed record into a buffer of the
// central channel. After a record is sent or dropped, the node's buffer is released and the next
// one requested; without that request the channel would have nothing outstanding to complete.
void LocalDirector::forward()
{
    // The polled sends below handle messages, which may add or drop node
    // channels: walk a copy, and skip a channel dropped meanwhile.
    QHash<Quarn::DatachannelRequest, ConnectionPointer> const channels = mqRequestToConnectionHash;
    for (auto it = channels.cbegin(); it != channels.cend(); ++it) {
        Quarn::DatachannelRequest request = it.key();
        if (!mqRequestToConnectionHash.contains(request) || !request.complete())
            continue;
        Quarn::Extent record;
        if (!request.getBuffer(record)) {
            LD_TRACE(TraceAlways, << "Failed to get buffer from channel");
            continue;
        }
        LD_TRACE(TraceVerbose, << "got stat feed of" << record.size() << "bytes, send to central director");
        // Kept apart from record, because the node's buffer is released before the length is
        // needed for the send.
        unsigned const length = record.size();
        if (length > moCcChannel.bufferSize()) {
            // A node may announce larger buffers than the central channel's:
            // such a record is dropped, never copied past a buffer's end.
            LD_TRACE(TraceAlways, << "Record of" << length << "bytes from" << it.value()->moAddress
                                  << "is larger than a cc buffer of" << moCcChannel.bufferSize()
                                  << "bytes, dropped");
            // Dropping the record must not stall the node: its buffer goes back and a new one is
            // requested, just as after a successful send.
            request.releaseBuffer();
            request.requestBuffer();
            continue;
        }
        void* buffer = nullptr;
        unsigned size = 0;
        // The buffer handed out has its own size, so copyRecord() checks again even though the
        // record passed the test against bufferSize(). A failure here concerns the shared central
        // channel, so the whole pass ends instead of trying the next node.
        if (moCcChannel.getSendBufferPolled(buffer, size) != Quarn::Datachannel::eOk ||
            !copyRecord(record, buffer, size)) {
            LD_TRACE(TraceAlways, << "Failed to get a send buffer on the cc channel");
            request.releaseBuffer();
            request.requestBuffer();
            return;
        }
        // Only after the copy may the node's buffer be given back, since record was obtained from
        // it.
        request.releaseBuffer();
        if (moCcChannel.sendBufferPolled(length) != Quarn::Datachannel::eOk) {
            LD_TRACE(TraceAlways, << "Failed to send buffer onto cc");
            request.requestBuffer();
            return;
        }
        LD_TRACE(TraceVerbose, << "Sent stat onto central director");
        request.requestBuffer();
    }
}

// ---------------------------------------------------------------- requests

Quarn::MsgResult LocalDirector::handleStatRequest(Quarn::Msg const& msg)
{
    // A refused message still counts as handled, so it is dropped here without any change of
    // state.
    if (!SenderCheck::fromContext(msg, moParent))
        return Quarn::eMsgResultHandled;
    QString const node = msg.get(item(StatReply::REQUEST_NODE_NAME_ITEM), QString());
    QString const kind = msg.get(item(StatReply::REQUEST_STRING_ITEM), QString());
    QString const id = msg.get(item(StatReply::REQUEST_ID_ITEM), QString());
    LD_TRACE(TraceNormal, << "Handle stat request" << node << kind << id);
    // All three texts are needed: the node selects the connection, the kind says what is wanted,
    // and the id is the key by which handleStatCancel() finds the request. The node id list may be
    // missing and is then empty.
    if (node.isEmpty() || kind.isEmpty() || id.isEmpty()) {
        LD_TRACE(TraceAlways, << "Invalid stat request, ignore it");
        return Quarn::eMsgResultHandled;
    }
    Quarn::MachineName const machine(node);
    auto const request = boost::make_shared<MonitorRequestT>(MonitorRequestT{
        id, machine, kind, msg.get(item(StatReply::REQUEST_NODE_ID_LIST), Quarn::XmlList())});
    mqIdToRequestHash.insert(id, request);
    ConnectionPointer const connection = mqNodeToConnectionHash.value(machine);
    // The request joins the connection's list in every state, but is sent at once only in
    // eConnected. Before that, handleConnectRequest() sends it with the rest of the list.
    if (connection) {
        LD_TRACE(TraceNormal, << "Send request to node" << node << "with an existing connection");
        connection->mtRequests.append(request);
        if (connection->meState == eConnected)
            send(Quarn::Msg(connection->moAddress, msg.name(), msg.body()));
        else
            LD_TRACE(TraceNormal, << "Will send request when connected");
        return Quarn::eMsgResultHandled;
    }
    LD_TRACE(TraceNormal, << "First time we are connecting to node" << node);
    auto const created = boost::make_shared<ConnectionT>();
    created->mtRequests.append(request);
    // Stored before the Multiplexer is asked about the machine, because handleMachineState()
    // ignores nodes that have no connection entry.
    mqNodeToConnectionHash.insert(machine, created);
    Quarn::XmlList body;
    body.set(ROUTE, Quarn::MsgRoute(machine).toXml(), Quarn::XmlList::eSetModify);
    send(Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Multiplexer), NOTIFY_MACHINE_STATE, body));
    return Quarn::eMsgResultHandled;
}

// The cancel is matched by id alone, and the stored request tells which node it went to:
// cancelling "7", asked for node alpha, passes the same body on to alpha's node metrics. The
// connection stays, even when its last request is gone.
Quarn::MsgResult LocalDirector::handleStatCancel(Quarn::Msg const& msg)
{
    if (!SenderCheck::fromContext(msg, moParent))
        return Quarn::eMsgResultHandled;
    QString const id = msg.get(item(StatReply::REQUEST_ID_ITEM), QString());
    LD_TRACE(TraceNormal, << "IN:Handle stat cancel" << id);
    RequestPointer const request = mqIdToRequestHash.value(id);
    if (!request) {
        LD_TRACE(TraceAlways, << "Failed to find monitor requests to cancel");
        return Quarn::eMsgResultHandled;
    }
    Quarn::MsgAddress const destination = nodeMetrics(request->moNode);
    send(Quarn::Msg(destination, msg.name(), msg.body()));
    LD_TRACE(TraceNormal, << "Send stat cancel to" << destination);
    ConnectionPointer const connection = mqNodeToConnectionHash.value(request->moNode);
    if (connection) {
        // Without this the cancelled request would be sent again the next time the node connects.
        if (connection->mtRequests.removeOne(request))
            LD_TRACE(TraceNormal, << "Found and removed request from connection hash");
    } else {
        LD_TRACE(TraceAlways, << "Failed to find" << request->moNode.fullName() << "in NodeToConnection hash");
    }
    mqIdToRequestHash.remove(id);
    return Quarn::eMsgResultHandled;
}

// ------------------------------------------------------------ node states

void LocalDirector::waitForNodeMetrics(Quarn::MachineName const& node)
{
    LD_TRACE(TraceNormal, << "Wait for nodemetrics process to become ready");
    // The answer comes to handleProcessReady(), which asks the process to connect, or arms the
    // retry when it is not there.
    postToRouter(NOTIFY_READY, Quarn::MsgAddress(Quarn::MsgRoute(node), QLatin1String(StatReply::NODE_METRICS_NAME),
                                                 QLatin1String(StatReply::STATS_GROUP)));
}

// One timer serves all nodes. If three of them report failure before it fires, only the first call
// sets it; the flag stays up until handleRetry() clears it. A supplied moArmRetry takes the
// timer's place.
void LocalDirector::armRetry()
{
    if (mbRetryArmed)
        return;
    mbRetryArmed = true;
    if (moArmRetry)
        moArmRetry();
    else
        Quarn::Timer::set(QLatin1String(RETRY_TIMER), RETRY_MILLISECONDS, QString());
}

Quarn::MsgResult LocalDirector::handleRetry(Quarn::Msg const& msg)
{
    if (!SenderCheck::fromOwnProcess(msg))
        return Quarn::eMsgResultHandled;
    // Cleared before asking again, so that a new failure can arm the next round.
    mbRetryArmed = false;
    // The timer message names no node, so every connection is looked at. Only those still in
    // eNodeUp with a working link lack their node metrics; the others have moved on or wait for a
    // link change.
    for (auto it = mqNodeToConnectionHash.cbegin(); it != mqNodeToConnectionHash.cend(); ++it) {
        if (it.value()->meState == eNodeUp && it.value()->mbLinkUp)
            waitForNodeMetrics(it.key());
    }
    return Quarn::eMsgResultHandled;
}

// Takes link changes from the Multiplexer. mbLinkUp follows the link itself, while meState follows
// how far the connection has got; handleProcessExited() needs both to choose its next step.
Quarn::MsgResult LocalDirector::handleMachineState(Quarn::Msg const& msg)
{
    if (!SenderCheck::fromHub(msg, Quarn::MsgAddress::Multiplexer))
        return Quarn::eMsgResultHandled;
    Quarn::MsgRoute const route(msg.get(ROUTE, Quarn::XmlList()));
    QString const state = msg.get(STATE, QString());
    if (!route.isValid()) {
        LD_TRACE(TraceAlways, << "Unexpected machine state message");
        return Quarn::eMsgResultHandled;
    }
    Quarn::MachineName const node = route.destination();
    LD_TRACE(TraceNormal, << "Node" << node.fullName() << "is in state" << state);
    ConnectionPointer const connection = mqNodeToConnectionHash.value(node);
    if (!connection) {
        LD_TRACE(TraceAlways, << "Unexpected machine state message");
        return Quarn::eMsgResultHandled;
    }
    if (state == QLatin1String("Authorized") || state == QLatin1String("Connected")) {
        connection->mbLinkUp = true;
        // Both up states may come in turn: "Authorized" moves the node to eNodeUp, and a following
        // "Connected" finds it there and does not register for node metrics a second time.
        if (connection->meState != eNodeDown) {
            LD_TRACE(TraceNormal, << "Ignore machine up, connection is in state" << stateName(connection->meState));
            return Quarn::eMsgResultHandled;
        }
        connection->meState = eNodeUp;
        waitForNodeMetrics(node);
    } else if (state != QLatin1String("Connecting")) {
        connection->mbLinkUp = false;
        // An eConnected node keeps its state and channel when the link drops;
        // handleProcessExited() takes them down. "Connecting" does not get here and changes
        // nothing.
        if (connection->meState == eNodeUp || connection->meState == eNodeMetricsUp)
            connection->meState = eNodeDown;
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult LocalDirector::handleProcessReady(Quarn::Msg const& msg)
{
    if (!SenderCheck::fromHub(msg, Quarn::MsgAddress::Router))
        return Quarn::eMsgResultHandled;
    Quarn::MsgAddress const address(msg.get(ADDRESS, Quarn::XmlList()));
    // The default is false, so a message without this item is treated as a failure.
    if (!msg.get(SUCCESS, false)) {
        LD_TRACE(TraceAlways, << "Node Metrics failed to become ready");
        // Not there (yet): while the node's link is up, ask again shortly.
        ConnectionPointer const waiting =
            address.isValid() ? mqNodeToConnectionHash.value(address.machine()) : ConnectionPointer();
        if (waiting && waiting->meState == eNodeUp && waiting->mbLinkUp)
            armRetry();
        return Quarn::eMsgResultHandled;
    }
    LD_TRACE(TraceNormal, << "Node Metrics up" << address);
    ConnectionPointer const connection =
        address.isValid() ? mqNodeToConnectionHash.value(address.machine()) : ConnectionPointer();
    if (!connection) {
        LD_TRACE(TraceAlways, << "Unexpected node metrics ready message");
        return Quarn::eMsgResultHandled;
    }
    // Registered before the state is tested, so the exit of this process is watched even when the
    // connection is not in eNodeUp.
    postToRouter(NOTIFY_EXIT, address);
    if (connection->meState != eNodeUp) {
        LD_TRACE(TraceNormal, << "Got node metrics ready message but not in eNodeUp");
        return Quarn::eMsgResultHandled;
    }
    // From here the exact address of the running process is known. The connect request invites it
    // to offer a data channel, which handleConnectRequest() takes up.
    connection->meState = eNodeMetricsUp;
    connection->moAddress = address;
    send(Quarn::Msg(address, item(StatReply::LC_CONNECT_REQUEST), Quarn::XmlList()));
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult LocalDirector::handleConnectRequest(Quarn::Msg const& msg)
{
    Quarn::MachineName const node = msg.source().machine();
    LD_TRACE(TraceNormal, << "Got a connection request from" << node.fullName());
    ConnectionPointer const connection = mqNodeToConnectionHash.value(node);
    if (!connection) {
        LD_TRACE(TraceAlways, << "Unexpected connection request");
        return Quarn::eMsgResultHandled;
    }
    Quarn::Datachannel const channel(mpoDone,
                                     msg.get(item(StatReply::NODE_STAT_CONNECT_DETAILS), Quarn::XmlList()),
                                     Quarn::Authorization());
    // Tested before the connection is touched, so a failed attempt leaves an earlier channel and
    // its request in place.
    if (!channel) {
        LD_TRACE(TraceAlways, << "Failed to connect data channel");
        return Quarn::eMsgResultHandled;
    }
    // A node that connects again still has its old request in the group and the hash. It must
    // leave both before moRequest is overwritten, since that member is the key for finding it.
    if (mqRequestToConnectionHash.contains(connection->moRequest)) {
        moGroup.remove(connection->moRequest);
        mqRequestToConnectionHash.remove(connection->moRequest);
    }
    connection->moChannel = channel;
    connection->meState = eConnected;
    // An address learned in handleProcessReady() is kept; the sender's own is used only when none
    // is known.
    if (!connection->moAddress.isValid())
        connection->moAddress = msg.source();
    // The new request enters the hash as well as the group: the group wakes run(), and forward()
    // walks the hash to find the channel behind it.
    connection->moRequest = Quarn::DatachannelRequest(channel);
    mqRequestToConnectionHash.insert(connection->moRequest, connection);
    moGroup.add(connection->moRequest);
    msg.reply(item(StatReply::NODE_STAT_CONNECT_REPLY), channel.receiveDetails());
    LD_TRACE(TraceNormal, << "Request a buffer from" << connection->moAddress);
    // Starts the flow of records; from then on forward() renews the request after each record.
    connection->moRequest.requestBuffer();
    LD_TRACE(TraceNormal, << "Have" << connection->mtRequests.size() << "outstanding requests to send");
    // Sends the whole list, including requests already sent to an earlier node metrics process,
    // because a restarted one cannot know them. The bodies are rebuilt from the stored fields, as
    // the original messages are not kept.
    for (RequestPointer const& request : connection->mtRequests) {
        Quarn::XmlList body;
        body.set(item(StatReply::REQUEST_NODE_NAME_ITEM), request->moNode.fullName(), Quarn::XmlList::eSetModify);
        body.set(item(StatReply::REQUEST_STRING_ITEM), request->msRequest, Quarn::XmlList::eSetModify);
        body.set(item(StatReply::REQUEST_ID_ITEM), request->msId, Quarn::XmlList::eSetModify);
        body.set(item(StatReply::REQUEST_NODE_ID_LIST), request->mtNodeIdList, Quarn::XmlList::eSetModify);
        send(Quarn::Msg(nodeMetrics(node), item(StatReply::MONITOR_STAT_REQUEST), body));
    }
    return Quarn::eMsgResultHandled;
}

// ------------------------------------------------------------------ exits

Quarn::MsgResult LocalDirector::handleProcessExited(Quarn::Msg const& msg)
{
    if (!SenderCheck::fromHub(msg, Quarn::MsgAddress::Router))
        return Quarn::eMsgResultHandled;
    Quarn::MsgAddress const address(msg.get(ADDRESS, Quarn::XmlList()));
    LD_TRACE(TraceNormal, << "Process" << address << "has exited");
    // The parent is tested first, as its exit ends the director and not just one connection.
    // mbExit stops the loop in run() and completes both conditions.
    if (address.isValid() && address == moParent) {
        LD_TRACE(TraceNormal, << "Central director has gone down, time to go");
        mbExit = true;
        return Quarn::eMsgResultExit;
    }
    ConnectionPointer const connection =
        address.isValid() ? mqNodeToConnectionHash.value(address.machine()) : ConnectionPointer();
    if (!connection) {
        LD_TRACE(TraceAlways, << "Unexpected process exited message");
        return Quarn::eMsgResultHandled;
    }
    // Taken out while moRequest still holds the old key; the assignment below would lose it.
    if (mqRequestToConnectionHash.contains(connection->moRequest)) {
        moGroup.remove(connection->moRequest);
        mqRequestToConnectionHash.remove(connection->moRequest);
    }
    // Channel, request and address belonged to the process that ended. mtRequests is left as it
    // is, so the next node metrics on this machine gets the same requests.
    connection->moRequest = Quarn::DatachannelRequest();
    connection->moChannel = Quarn::Datachannel();
    connection->moAddress = Quarn::MsgAddress();
    connection->meState = eNodeDown;
    LD_TRACE(TraceNormal, << "Node states process down on machine" << address.machine().fullName());
    if (connection->mbLinkUp) {
        // The link stayed up: no link change will come to bring the node up
        // again, so wait for its next node metrics now.
        connection->meState = eNodeUp;
        waitForNodeMetrics(address.machine());
    }
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult LocalDirector::handleShutdown(Quarn::Msg const& msg)
{
    // The thread number is taken from the message itself, so it is first limited to Router or
    // Manager and then confirmed by fromHub(), which also looks at address type and machine. An
    // invalid source counts as 0 here, and fromHub() would refuse it in any case.
    unsigned const thread = msg.source().isValid() ? msg.source().id() : 0;
    if ((thread != Quarn::MsgAddress::Router && thread != Quarn::MsgAddress::Manager) ||
        !SenderCheck::fromHub(msg, thread))
        return Quarn::eMsgResultHandled;
    LD_TRACE(TraceNormal, << "IN/OUT:handleShutdown");
    mbExit = true;
    return Quarn::eMsgResultExit;
}
