/*
 * Judges packets that arrive over a link from another hub, and reports those refused. The check
 * first asks whether the source address fits the peer at the other end, then, for messages to this
 * machine, whether the manager or the node manager may take that message from a link. The two name
 * sets work in opposite ways: the manager's lists what is admitted, the node manager's what is
 * refused. The verdict is handed back to the caller; refuse writes the trace and passes a record
 * to logAboutPeer, which limits records by peer address and queues them to the logger.
 */
#include "hub/hublinkguard.h"

#include "hub/hubloglimiter.h"
#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"

#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/msgroute.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

#include <QSet>

using Quarn::IpcPacket;
using Quarn::MachineName;
using Quarn::MsgAddress;
using Quarn::MsgRoute;
using Quarn::XmlList;

namespace {

QString const NODE_WARDEN = QStringLiteral("NodeWarden");
// Counted in UTF-16 units, for each inserted string and not for the whole record.
qsizetype const MAXIMUM_TEXT = 256;

// What another machine may ask of this hub's manager; every other message
// for it comes from the hub's own threads or from local contexts.
QSet<QString> const& managerFromLinks()
{
    // A name missing from this set is refused, so a new manager message that other machines may
    // send must be added here. The set is built on first use, and C++ makes that initialization
    // happen once even with several threads.
    static QSet<QString> const names = {QStringLiteral("HubMgrCreateProcessRequest"),
                                        QStringLiteral("HubMgrMonitorRequest"),
                                        QStringLiteral("HubMgrNamedProcessListRequest"),
                                        QStringLiteral("HubMgrPersistentProcessListRequest"),
                                        QStringLiteral("HubMgrGlobalTraceLevelPost"),
                                        QStringLiteral("HubRtrUndeliverableMessagePost"),
                                        QStringLiteral("HubRtrUndeliverableDataPost")};
    return names;
}

// Posts (and the answers of local services) that the node manager takes only
// from this machine: from this hub's threads, its own worker threads and the
// local services. Requests from other machines go through, so that the node
// manager can answer them with its refusal.
QSet<QString> const& nodeWardenLocalOnly()
{
    // A name missing from this set goes through, so a new post meant for local senders alone must
    // be added here, or links will deliver it.
    static QSet<QString> const names = {QStringLiteral("HubMpxInstallPost"),
                                        QStringLiteral("HubMpxProbePost"),
                                        QStringLiteral("HubMpxAddNodeReply"),
                                        QStringLiteral("HubMpxUpdateNodeReply"),
                                        QStringLiteral("HubMpxRemoveNodeReply"),
                                        QStringLiteral("HubRtrProcessExitedPost"),
                                        QStringLiteral("HubRtrProcessReadyPost"),
                                        QStringLiteral("NodeMgrRepositoryFreezeRequest"),
                                        QStringLiteral("NodeMgrRepositoryThawRequest"),
                                        QStringLiteral("NodeAddressPost"),
                                        QStringLiteral("NodeAddressForProbePost"),
                                        QStringLiteral("DiscoverNodePost"),
                                        QStringLiteral("RulesFileReceived"),
                                        QStringLiteral("DistribFilterStatePost"),
                                        QStringLiteral("DistribNewRulesReply"),
                                        QStringLiteral("MdsCloudAuthReply"),
                                        QStringLiteral("NodeMgrRegisterNotifyMasterStatePost"),
                                        QStringLiteral("NodeMgrUnregisterNotifyMasterStatePost"),
                                        QStringLiteral("NodeMgrRegisterNotifyNodeInfoPost"),
                                        QStringLiteral("NodeMgrUnregisterNotifyNodeInfoPost"),
                                        QStringLiteral("NodeMgrRegisterNotifyRulesIdPost"),
                                        QStringLiteral("NodeMgrUnregisterNotifyRulesIdPost"),
                                        QStringLiteral("NodeMgrRegisterNotifyNetworkRulesIdPost"),
                                        QStringLiteral("NodeMgrUnregisterNotifyNetworkRulesIdPost")};
    return names;
}

// Whether the source's way back leads through the peer: a one-machine
// address on the peer; or a routed one whose hop after this machine (its
// first hop, when this machine is not on it) is the peer.
bool cameThrough(MsgAddress const& source, MachineName const& peer)
{
    if (source.type() == Quarn::eAddressAttached)
        return source.machine() == peer;
    if (source.type() != Quarn::eAddressAttachedRouted)
        return false;
    MsgRoute const& route = source.route();
    if (!route.isValid())
        return false;
    unsigned const length = route.length();
    // Hops count from 1, and the loop ends one short of the length so that hop + 1 stays within
    // the route. For the route X, this machine, P, hop 2 matches and hop 3 must be the peer. If
    // this machine is the last hop or the route has one hop, the first hop is compared instead.
    for (unsigned hop = 1; hop < length; ++hop) {
        if (route.hopName(hop) == hubMachineName())
            return route.hopName(hop + 1) == peer;
    }
    return route.hopName(1) == peer;
}

bool namesThisMachine(MsgAddress const& source)
{
    // Asked before the type, since an address of one of the hub's threads counts as local whatever
    // its type.
    if (isHubThreadAddress(source.binary()))
        return true;
    if (source.type() != Quarn::eAddressAttached && source.type() != Quarn::eAddressAttachedRouted)
        return false;
    return source.machine() == hubMachineName();
}

bool isNodeWarden(MsgAddress const& destination)
{
    // A destination takes two forms. Without an id, both name and group must match; with one, the
    // id is compared with the process id the manager finds for the node manager's address.
    if (destination.id() == 0)
        return destination.name() == NODE_WARDEN && destination.group() == NODE_WARDEN;
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    // Without a manager context an id cannot be resolved, so the destination does not count as the
    // node manager.
    if (!manager)
        return false;
    unsigned const id = manager->processIdFromAddress(nodeWardenAddress().binary());
    return id != 0 && id == destination.id();
}

QString messageName(IpcPacket const& packet)
{
    // The casts are not checked at run time: they rely on type() agreeing with the packet's class.
    // Other kinds have no name here and give an empty one, which the manager's set does not
    // contain.
    switch (packet.type()) {
    case IpcPacket::eIpcTypeMsg:
        return static_cast<Quarn::MsgPacket const&>(packet).name();
    case IpcPacket::eIpcTypeDataMsg:
        return static_cast<Quarn::DataMsgPacket const&>(packet).name();
    default:
        return QString();
    }
}

} // namespace

bool HubLinkGuard::managerMayTakeFromLink(QString const& name)
{
    return managerFromLinks().contains(name);
}

bool HubLinkGuard::nodeWardenMayTakeFromLink(QString const& name)
{
    return !nodeWardenLocalOnly().contains(name);
}

HubLinkGuard::VerdictE HubLinkGuard::check(IpcPacket const& packet, MachineName const& peer)
{
    // The peer's name becomes a UTF-8 key, the form in which the other overload compares it with
    // the machine name in a packet. A caller that keeps such a key can use that overload directly
    // and save the conversion for each packet.
    return check(packet, Utf8Key(peer.fullName()));
}

HubLinkGuard::VerdictE HubLinkGuard::check(IpcPacket const& packet, Utf8Key const& peer)
{
    // Every packet of a link passes here: a one-machine source is judged on
    // its bytes; only a routed one is decoded.
    Quarn::BinaryAddress const& binary = packet.source();
    // The tests for this machine come before those for the peer, so a source that claims to be
    // local gets its own verdict even while no peer name is known.
    if (isHubThreadAddress(binary))
        return eFromThisMachine;
    switch (binary.type()) {
    case Quarn::eAddressAttached:
        if (hubMachineKey() == binary.machine())
            return eFromThisMachine;
        // An empty peer name matches nothing: until the name is known, no one-machine source is
        // admitted.
        if (peer.isEmpty() || peer != binary.machine())
            return eNotFromPeer;
        break;
    case Quarn::eAddressAttachedRouted: {
        MsgAddress const source(binary);
        if (namesThisMachine(source))
            return eFromThisMachine;
        // The key is turned back into a machine name only here, as hops are compared as names.
        if (peer.isEmpty() || !cameThrough(source, MachineName(QString::fromUtf8(peer.bytes()))))
            return eNotFromPeer;
        break;
    }
    // Other address types name no way back that could be compared with the peer.
    default:
        return eNotFromPeer;
    }
    // Plain data has no message name for the sets to judge, so the source tests are all it must
    // pass.
    if (packet.type() == IpcPacket::eIpcTypeData)
        return eAdmit;
    Quarn::BinaryAddress const& to = packet.destination();
    // Packets for another machine are admitted on their source alone; the name sets cover only
    // what this machine's own manager and node manager take.
    if ((to.type() != Quarn::eAddressAttached && to.type() != Quarn::eAddressAttachedRouted) ||
        hubMachineKey() != to.machine())
        return eAdmit;
    QString const name = messageName(packet);
    // A message without a name is refused here as well, since the set holds none.
    if (to.id() == MsgAddress::Manager && !managerMayTakeFromLink(name))
        return eLocalOnly;
    // The set lookup comes first because isNodeWarden may have to ask the manager for a process
    // id. A "NodeAddressPost" is refused when it is meant for the node manager, while the same
    // name sent to another process is admitted.
    if (!nodeWardenMayTakeFromLink(name) && isNodeWarden(MsgAddress(to)))
        return eLocalOnly;
    return eAdmit;
}

char const* HubLinkGuard::verdictText(VerdictE verdict)
{
    // Without a default label a compiler can warn when a new verdict has no text; the last return
    // covers values outside the enum.
    switch (verdict) {
    case eAdmit:
        return "admitted";
    case eFromThisMachine:
        return "a source on this machine";
    case eNotFromPeer:
        return "a source not reached through the peer";
    case eLocalOnly:
        return "a post only local senders may send";
    }
    return "";
}

void HubLinkGuard::refuse(IpcPacket const& packet, VerdictE verdict, MachineName const& peer,
                          QString const& peerAddress)
{
    // The trace is written for each refusal, while the log record below may be held back by the
    // limiter. The packet itself is not touched: dropping it is left to the caller.
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Refused a packet from" << peer.fullName() << "at" << peerAddress << ":"
                                            << verdictText(verdict) << "name" << messageName(packet) << "source"
                                            << packet.source() << "destination" << packet.destination());
    // The placeholders are numbered by position in the list: %1s is the address, %2s the peer's
    // name, %3s the verdict.
    logAboutPeer(peerAddress, QStringLiteral("Refused a packet from the hub at %1s ('%2s'): %3s"),
                 {peerAddress, peer.fullName(), QString::fromLatin1(verdictText(verdict))});
}

// Returns true when the record was queued and false when it was held back. The strings fill %1s,
// %2s and so on in text, in their order.
bool HubLinkGuard::logAboutPeer(QString const& peerAddress, QString const& text, QStringList const& strings)
{
    unsigned heldBack = 0;
    // The limiter is asked by address and not by text, so different messages about one peer count
    // together.
    if (!HubLogLimiter::peers().admit(peerAddress, heldBack)) {
        // The count goes with the next record let through.
        QTRACE(Quarn::eTraceHub, TraceVerbose, << "Log record about" << peerAddress << "held back");
        return false;
    }
    // Builds the fields both records share. The text goes under "Arg", and each placeholder's
    // value is later set under the placeholder itself as key.
    auto record = [](QString const& arg) {
        XmlList log;
        log.set(QStringLiteral("Category"), QStringLiteral("Hub"), XmlList::eSetModify);
        log.set(QStringLiteral("Level"), 4u, XmlList::eSetModify);
        log.set(QStringLiteral("Arg"), arg, XmlList::eSetModify);
        return log;
    };
    if (heldBack != 0) {
        // The count goes out as a record of its own, ahead of the new one, so the log tells of the
        // gap before it goes on. With 3 held back, "%1i" is set to 3 as a number, not as text.
        XmlList count = record(QStringLiteral("%1i further records about the hub at %2s were held back"));
        count.set(QStringLiteral("%1i"), heldBack, XmlList::eSetModify);
        count.set(QStringLiteral("%2s"), peerAddress, XmlList::eSetModify);
        queueToLogger(Quarn::Msg(hubLoggerAddress(), QStringLiteral("LogKeeperLocalWriteLog"), count), 0);
    }
    XmlList log = record(text);
    for (int i = 0; i < strings.size(); ++i) {
        // What a peer claims is its own text: it goes into the record cut
        // short.
        QString value = strings.at(i).left(MAXIMUM_TEXT);
        // The index starts at 0 and the placeholders at 1, so the third string is stored under
        // "%3s". Double quotes become single ones after the cut; as one character replaces one,
        // the length limit still holds.
        log.set(QLatin1Char('%') + QString::number(i + 1) + QLatin1Char('s'), value.replace(QLatin1Char('"'), QLatin1Char('\'')),
                XmlList::eSetModify);
    }
    queueToLogger(Quarn::Msg(hubLoggerAddress(), QStringLiteral("LogKeeperLocalWriteLog"), log), 0);
    return true;
}
