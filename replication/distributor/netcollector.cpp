/*
 * Runs the thread that serves incoming replication links: it waits on one group of channel reads,
 * lets each link advance its read, then clears away the links that broke. A link enters the list
 * through the connect handler and leaves it through endConnection, called for a broken link or for
 * a sender whose process exited. The heartbeat timer and mbTimerStopped work as a pair:
 * handleHeartbeat lets the timer lapse when no link has bytes awaiting acknowledgement, and
 * serviceConnections sets it again on the next arrival.
 */
#include "replication/distributor/netcollector.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

#define NETCOLLECTOR_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

// Names both the timer and the message its handler is registered for, so the two uses must stay
// equal.
QString const HEARTBEAT = QStringLiteral("ControllerHeartbeat");
QString const REPLICATION = QStringLiteral("Replication");

void replicationLog(LogLevelE level, QString const& text, QString const& first, QString const& second = QString())
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    // Node names fill "%nm" parameters, which take a machine name.
    log->initialiseMessage(REPLICATION, level, Quarn::Log::Attributes()) << text << Quarn::MachineName(first);
    // A null string, not an empty one, marks the absent second node: texts with only %1m leave the
    // default QString() here.
    if (!second.isNull())
        *log << Quarn::MachineName(second);
    log->sendMessage();
}

} // namespace

// mbTimerStopped starts false although no timer is set yet, because run sets the first one before
// it waits.
NetCollector::NetCollector(QString const& name, Hooks hooks,
                           boost::shared_ptr<Quarn::SampleCollector> const& netInSamples)
    : moComms(name), moHooks(std::move(hooks)), mpNetInSamples(netInSamples), mbTimerStopped(false)
{
    NETCOLLECTOR_TRACE(TraceNormal, << "In NetCollector constructor");
}

void NetCollector::operator()()
{
    Quarn::Context context(Quarn::Context::eContextAttached, 1, moComms.name(), QStringLiteral("NetCollector"),
                           QStringLiteral("Distributor"));
    // Without an attached context the thread never enters run; it reports the failure on moComms
    // instead of connecting.
    if (!context) {
        moComms.failed();
        return;
    }
    run();
}

void NetCollector::run()
{
    NETCOLLECTOR_TRACE(TraceNormal, << "Connect back to parent");
    if (moComms.connect(Quarn::Log::eProxyThroughParent)) {
        // Wraps a member function in a handler object that holds a bare this, so the handlers have
        // to be removed before this object goes.
        auto handler = [this](MsgResult (NetCollector::*method)(Msg const&)) {
            return Quarn::MsgHandlerPointer(
                new Quarn::MsgHandlerFunction([this, method](Msg const& msg) { return (this->*method)(msg); }));
        };
        Quarn::MsgHandlerPointer const handlers[] = {
            handler(&NetCollector::handleShutdown), handler(&NetCollector::handleConnect),
            handler(&NetCollector::handleResyncRequired), handler(&NetCollector::handleProcessExited),
            handler(&NetCollector::handleHeartbeat)};
        QString const names[] = {QStringLiteral("ControllerShutdown"), QStringLiteral("DispatcherConnect"),
                                 QStringLiteral("DistribResyncRequired"), QStringLiteral("HubRtrProcessExitedPost"),
                                 HEARTBEAT};
        // Names and handlers pair up by index. A new message needs an entry at the same place in
        // both arrays, and the count raised in this loop and in the removing one.
        for (int i = 0; i < 5; ++i)
            Msg::addHandler(names[i], handlers[i]);
        Quarn::Timer::set(HEARTBEAT, HEARTBEAT_MS, QString());
        for (;;) {
            NETCOLLECTOR_TRACE(TraceDebug, << "Wait for messages or data channel requests");
            MsgResult result = Quarn::eMsgResultOk;
            if (!moGroup.wait(result))
                break;
            NETCOLLECTOR_TRACE(TraceDebug, << "Got completed data channel requests");
            // Runs after each successful wait, whatever ended it; a link whose read is not
            // complete does nothing when asked.
            serviceConnections();
            NETCOLLECTOR_TRACE(TraceDebug, << "Handled them");
        }
        for (int i = 0; i < 5; ++i)
            Msg::removeHandler(names[i], handlers[i]);
        moComms.disconnect();
    }
    NETCOLLECTOR_TRACE(TraceNormal, << "Time to leave");
}

void NetCollector::serviceConnections()
{
    std::uint32_t bytes = 0;
    bool arrived = false;
    for (NetConnectionPtr const& connection : mqConnections) {
        // The call stands apart from the flag on purpose: a short-circuit such as arrived ||
        // service() would skip the links after the first arrival.
        if (connection->service(bytes, moGroup))
            arrived = true;
    }
    // Samples are in bits, so 1500 bytes count as 12000. The cast comes before the multiplication
    // because 32-bit arithmetic would wrap from 536870912 bytes up.
    if (bytes != 0 && mpNetInSamples)
        mpNetInSamples->addSample(static_cast<qint64>(bytes) * 8);
    endBrokenConnections();
    // While the timer still runs, the pending beat will look after the new entry, so it is set
    // again only after a stop.
    if (arrived && mbTimerStopped) {
        NETCOLLECTOR_TRACE(TraceNormal, << "Restart time there are acks to be processed");
        mbTimerStopped = false;
        Quarn::Timer::set(HEARTBEAT, HEARTBEAT_MS, QString());
    }
}

void NetCollector::endBrokenConnections()
{
    // Broken links are gathered first because endConnection removes from mqConnections, which must
    // not change while it is being walked. The copied pointers also keep each connection alive
    // until its turn is over.
    QList<NetConnectionPtr> broken;
    for (NetConnectionPtr const& connection : mqConnections) {
        if (connection->broken() != NetConnection::eNotBroken)
            broken.append(connection);
    }
    for (NetConnectionPtr const& connection : broken) {
        QString const sender = connection->senderAddress().machine().fullName();
        switch (connection->broken()) {
        case NetConnection::eBrokenOrigin:
            replicationLog(eLogLevelFailure,
                           QStringLiteral("Node %1m may not send replication data captured on node %2m, "
                                          "closing the connection"),
                           sender, connection->refusedOrigin().fullName());
            break;
        case NetConnection::eBrokenFraming: {
            replicationLog(eLogLevelFailure,
                           QStringLiteral("Invalid replication data from node %1m, closing the connection"), sender);
            XmlList body;
            // Of the three kinds of break, only bad framing asks for a resync; a refused origin or
            // a failed channel just ends the link.
            body.set(QStringLiteral("InternalResyncNeededReason"), QStringLiteral("network log decode error"),
                     XmlList::eSetModify);
            moComms.send(QStringLiteral("InternalResyncNeeded"), body);
            break;
        }
        default:
            NETCOLLECTOR_TRACE(TraceAlways, << "Connection from" << sender << "has failed");
            break;
        }
        endConnection(connection);
    }
}

// The caller must pass a pointer of its own, not a reference to an element of mqConnections:
// removeOne destroys that element, and the caller's pointer keeps the connection and its request
// alive through all three steps.
void NetCollector::endConnection(NetConnectionPtr const& connection)
{
    if (moHooks.removeConnection)
        moHooks.removeConnection(connection);
    moGroup.remove(connection->request());
    mqConnections.removeOne(connection);
}

MsgResult NetCollector::handleShutdown(Msg const&)
{
    NETCOLLECTOR_TRACE(TraceNormal, << "Got a shutdown message");
    return Quarn::eMsgResultExit;
}

MsgResult NetCollector::handleConnect(Msg const& msg)
{
    Quarn::MachineName const sender = msg.source().machine();
    NETCOLLECTOR_TRACE(TraceNormal, << "Got a connection request from" << sender.fullName());
    if (moHooks.acceptSender && !moHooks.acceptSender(sender)) {
        replicationLog(eLogLevelFailure,
                       QStringLiteral("Refused a replication connection from node %1m, which the rules do not name"),
                       sender.fullName());
        return Quarn::eMsgResultHandled;
    }
    NetConnectionPtr const connection = moHooks.createConnection ? moHooks.createConnection(msg) : NetConnectionPtr();
    if (!connection)
        return Quarn::eMsgResultHandled;
    XmlList notify;
    notify.set(QStringLiteral("Address"), msg.source().toXml(), XmlList::eSetModify);
    // Asks for word of the sender's exit. handleProcessExited later compares the address it is
    // given with the link's sender address.
    Msg(MsgAddress(MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnExitPost"), notify).send();
    mqConnections.append(connection);
    // A link whose first read could not be posted has nothing to wait for. It is still listed, so
    // the next endBrokenConnections finds and ends it.
    if (connection->broken() == NetConnection::eNotBroken)
        moGroup.add(connection->request());
    // The reply comes last, so the link is listed and its first read already requested when the
    // sender learns the channel's details.
    msg.reply(QStringLiteral("NetCollectorConnect"), connection->channel().receiveDetails());
    return Quarn::eMsgResultHandled;
}

MsgResult NetCollector::handleResyncRequired(Msg const& msg)
{
    NETCOLLECTOR_TRACE(TraceNormal, << "IN::handleResyncRequired" << msg.body());
    moComms.send(QStringLiteral("DistribResyncRequired"), msg.body());
    return Quarn::eMsgResultHandled;
}

MsgResult NetCollector::handleProcessExited(Msg const& msg)
{
    MsgAddress const exited(msg.get(QStringLiteral("Address"), XmlList()));
    NETCOLLECTOR_TRACE(TraceNormal, << "Process" << exited << "has exited");
    for (NetConnectionPtr const& connection : mqConnections) {
        if (connection->senderAddress() == exited) {
            // The copy is needed because connection refers into the list that endConnection
            // shortens; the break is needed because the loop's iterators do not survive the
            // removal.
            endConnection(NetConnectionPtr(connection));
            break;
        }
    }
    return Quarn::eMsgResultHandled;
}

MsgResult NetCollector::handleHeartbeat(Msg const&)
{
    NETCOLLECTOR_TRACE(TraceDebug, << "Got an heartbeat");
    bool outstanding = false;
    for (NetConnectionPtr const& connection : mqConnections) {
        if (connection->sendAcks(moGroup))
            outstanding = true;
    }
    // The timer is set anew on each beat that leaves bytes outstanding on at least one link.
    // Otherwise it lapses, and the flag tells serviceConnections to start it again.
    if (outstanding) {
        Quarn::Timer::set(HEARTBEAT, HEARTBEAT_MS, QString());
    } else {
        NETCOLLECTOR_TRACE(TraceDebug, << "Stop timer no more acks");
        mbTimerStopped = true;
    }
    return Quarn::eMsgResultHandled;
}
