#include "hub/hubmpxaccept.h"

#include "hub/hublinkguard.h"
#include "hub/hubmain.h"
#include "hub/hubmpxauth.h"
#include "hub/hubmpxcontext.h"
#include "hub/hubmpxmachine.h"

#include "baselibrary/authorization.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::TCPSocketSelect;
using Quarn::XmlList;

namespace {

QString const UNNAMED_MASTER = QStringLiteral("NodeMgrUnnamedMaster");

bool isChallenge(QString const& text)
{
    if (text.size() != static_cast<qsizetype>(HubMpxAuth::CHALLENGE_BYTES * 2))
        return false;
    for (QChar const c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

bool isUnnamedMaster(MsgAddress const& destination, MsgAddress const& source)
{
    return destination.type() == Quarn::eAddressAttached && destination.machine().fullName() == UNNAMED_MASTER &&
           destination.id() == MsgAddress::Multiplexer && source.id() == MsgAddress::MultiplexerSelect;
}

} // namespace

HubMpxAccept::HubMpxAccept(quint64 acceptTime, boost::shared_ptr<Quarn::TCPSocketData> const& socket,
                           quint64 limitMs)
    : HubMpxConnection(socket), mePhase(ePhaseFirst), mbFinalReply(false)
{
    setDeadline(acceptTime + limitMs);
}

bool HubMpxAccept::isUnnamedMasterPing(Quarn::IpcPacket const& packet)
{
    return isUnnamedMaster(MsgAddress(packet.destination()), MsgAddress(packet.source()));
}

long long HubMpxAccept::check(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    OutcomeE outcome = eOutcomeWait;
    if (now + SLACK_MS >= deadline()) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Taking too long to accept the connection");
        outcome = eOutcomeClose;
    } else {
        bool gotPacket = false;
        if (!checkReceive(gotPacket, master, result)) {
            outcome = eOutcomeClose;
        } else if (gotPacket) {
            PacketPointer const packet = getPacket(0);
            if (!packet) {
                QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to build packet");
                outcome = eOutcomeClose;
            } else if (packet->type() != Quarn::IpcPacket::eIpcTypeMsg) {
                QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid packet type" << static_cast<unsigned>(packet->type()));
                outcome = eOutcomeClose;
            } else {
                // Nothing but the name and the destination is read until the
                // packet is known to be what this step of the exchange takes.
                QString const name = static_cast<Quarn::MsgPacket const&>(*packet).name();
                MsgAddress const destination(packet->destination());
                QTRACE(Quarn::eTraceHub, TraceVerbose, << "Got a packet name" << name << "Destination" << destination
                                                         << "connection id" << packet->id());
                if (!expected(name)) {
                    outcome = eOutcomeClose;
                } else {
                    Msg const message(packet);
                    if (!message.isValid()) {
                        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to build packet");
                        outcome = eOutcomeClose;
                    } else if (mePhase == ePhaseFirst) {
                        outcome = first(message, master, result);
                    } else {
                        outcome = proved(message, now, master, result);
                    }
                }
            }
        }
    }
    if (outcome == eOutcomeClose) {
        close(master, result);
    } else if (!closed()) {
        bool drained = false;
        if (!checkSend(drained, master, result))
            close(master, result);
        else if (drained && mbFinalReply)
            shutdown(Quarn::eTCPShutdownSend, master, result);
    }
    if (closed())
        setDeadline(NEVER);
    if (outcome == eOutcomeAtOnce)
        return 0;
    return waitLeft(now);
}

bool HubMpxAccept::expected(QString const& name)
{
    switch (mePhase) {
    case ePhaseFirst:
        if (name == QLatin1String("HubMpxInstallPost") || name == QLatin1String("HubMpxProbePost") ||
            name == QLatin1String("HubMpxAuthRequest"))
            return true;
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid setup message name" << name);
        return false;
    case ePhaseProof:
        if (name == QLatin1String("HubMpxConnectRequest") || name == QLatin1String("HubMpxPingRequest"))
            return true;
        refuse(msOpener, "unexpected message");
        return false;
    case ePhaseReplied:
        break;
    }
    // The exchange is over: the peer has nothing more to say.
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Message after the reply" << name);
    return false;
}

HubMpxAccept::OutcomeE HubMpxAccept::first(Msg const& message, TCPSocketSelect& master, TCPSocketSelect* result)
{
    QString const& name = message.name();
    if (name == QLatin1String("HubMpxInstallPost") || name == QLatin1String("HubMpxProbePost")) {
        deliverToNodeManager(message);
        return eOutcomeClose;
    }
    if (name != QLatin1String("HubMpxAuthRequest")) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid setup message name" << name);
        return eOutcomeClose;
    }
    if (message.destination() != hubMultiplexerAddress() &&
        !isUnnamedMaster(message.destination(), message.source())) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid destination" << message.destination());
        return eOutcomeClose;
    }
    QString const claimed = message.source().machine().fullName();
    if (claimed.isEmpty() || message.source().type() != Quarn::eAddressAttached ||
        message.source().id() != MsgAddress::MultiplexerSelect) {
        refuse(claimed, "not from a multiplexer");
        return eOutcomeClose;
    }
    msOpenerChallenge = message.get(QStringLiteral("Challenge"), QString());
    if (!isChallenge(msOpenerChallenge)) {
        refuse(claimed, "no usable challenge");
        return eOutcomeClose;
    }
    mqKey = HubMpxAuth::suiteKey();
    msAcceptorChallenge = HubMpxAuth::newChallenge();
    if (mqKey.isEmpty() || msAcceptorChallenge.isEmpty()) {
        refuse(claimed, "this hub has no suite key");
        return eOutcomeClose;
    }
    msOpener = claimed;
    XmlList body;
    body.set(QStringLiteral("Challenge"), msAcceptorChallenge, XmlList::eSetModify);
    body.set(QStringLiteral("Response"),
             HubMpxAuth::acceptorProof(mqKey, msOpenerChallenge, msAcceptorChallenge, msOpener,
                                       hubMachineName().fullName()),
             XmlList::eSetModify);
    if (!reply(hubMultiplexerAddress(), message.source(), QStringLiteral("HubMpxAuthReply"), body, master, result))
        return eOutcomeClose;
    mePhase = ePhaseProof;
    return eOutcomeWait;
}

HubMpxAccept::OutcomeE HubMpxAccept::proved(Msg const& message, quint64 now, TCPSocketSelect& master,
                                            TCPSocketSelect* result)
{
    QString const& name = message.name();
    QString const claimed = message.source().machine().fullName();
    bool const known = name == QLatin1String("HubMpxConnectRequest") || name == QLatin1String("HubMpxPingRequest");
    QString const expected = HubMpxAuth::openerProof(mqKey, msOpenerChallenge, msAcceptorChallenge, msOpener,
                                                     hubMachineName().fullName());
    bool const matched = HubMpxAuth::matches(expected, message.get(QStringLiteral("Response"), QString()));
    mqKey.clear();
    if (!known || claimed != msOpener || !matched) {
        refuse(claimed, known ? "wrong proof" : "unexpected message");
        return eOutcomeClose;
    }
    mePhase = ePhaseReplied;
    if (name == QLatin1String("HubMpxConnectRequest"))
        return connectRequest(message, master, result);
    return pingRequest(message, now, master, result);
}

bool HubMpxAccept::authorized(Quarn::MachineName const& machine) const
{
    boost::shared_ptr<HubMpxContext> const context = hubMpxContext();
    HubMpxContext::MachinePointer const entry =
        context ? context->machine(Utf8Key(machine.fullName())) : HubMpxContext::MachinePointer();
    if (!entry) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Unknown machine" << machine.fullName());
        return false;
    }
    if (!entry->connectAllowed()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Machine" << machine.fullName() << "not allowed to connect");
        return false;
    }
    return true;
}

HubMpxAccept::OutcomeE HubMpxAccept::connectRequest(Msg const& message, TCPSocketSelect& master,
                                                    TCPSocketSelect* result)
{
    if (message.destination() != hubMultiplexerAddress()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid destination" << message.destination());
        return eOutcomeClose;
    }
    Quarn::MachineName const& opener = message.source().machine();
    XmlList body;
    if (!authorized(opener)) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Tell the other machine it is not authorized");
        body.set(QStringLiteral("Authorized"), false, XmlList::eSetModify);
        mbFinalReply = true;
        reply(message.destination(), message.source(), QStringLiteral("HubMpxConnectReply"), body, master, result);
        return eOutcomeWait;
    }
    HubMpxContext::MachinePointer const entry = hubMpxContext()->machine(Utf8Key(opener.fullName()));
    if (entry->shouldDefer(opener)) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Tell the other machine to use our connection");
        body.set(QStringLiteral("Authorized"), true, XmlList::eSetModify);
        body.set(QStringLiteral("Defer"), true, XmlList::eSetModify);
        mbFinalReply = true;
        reply(message.destination(), message.source(), QStringLiteral("HubMpxConnectReply"), body, master, result);
        return eOutcomeAtOnce;
    }
    QTRACE(Quarn::eTraceHub, TraceNormal, << "About to give away socket");
    boost::shared_ptr<Quarn::TCPSocketData> const handed = socket();
    master.clear(*handed, TCPSocketSelect::eSelectAll);
    if (result != nullptr)
        result->clear(*handed, TCPSocketSelect::eSelectAll);
    setSocket(boost::shared_ptr<Quarn::TCPSocketData>(new Quarn::TCPSocketData(QStringLiteral("Unknown"))));
    entry->completeAccept(master, message, handed);
    return eOutcomeAtOnce;
}

HubMpxAccept::OutcomeE HubMpxAccept::pingRequest(Msg const& message, quint64 now, TCPSocketSelect& master,
                                                 TCPSocketSelect* result)
{
    Quarn::MachineName const& opener = message.source().machine();
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Ping from" << opener.fullName());
    if (message.destination() != hubMultiplexerAddress() &&
        !isUnnamedMaster(message.destination(), message.source())) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid destination" << message.destination());
        return eOutcomeClose;
    }
    bool const allowed = authorized(opener);
    boost::shared_ptr<HubMpxContext> const context = hubMpxContext();
    HubMpxContext::MachinePointer const entry =
        context ? context->machine(Utf8Key(opener.fullName())) : HubMpxContext::MachinePointer();
    if (entry)
        entry->pingedBy(allowed, now, master, result);
    XmlList body;
    body.set(QStringLiteral("Authorized"), allowed, XmlList::eSetModify);
    mbFinalReply = true;
    reply(hubMpxSelectAddress(), message.source(), QStringLiteral("HubMpxPingReply"), body, master, result);
    return eOutcomeWait;
}

bool HubMpxAccept::reply(MsgAddress const& source, MsgAddress const& destination, QString const& name,
                         XmlList const& body, TCPSocketSelect& master, TCPSocketSelect* result)
{
    Msg const answer(Quarn::Authorization(), source, destination, name, body);
    if (!add(master, PacketPointer(new Quarn::MsgPacket(answer, 0)))) {
        close(master, result);
        return false;
    }
    if (mbFinalReply && sendQueueSize() == 0)
        shutdown(Quarn::eTCPShutdownSend, master, result);
    return true;
}

void HubMpxAccept::deliverToNodeManager(Msg const& message)
{
    Msg const post(Quarn::Authorization(), hubMultiplexerAddress(), nodeWardenAddress(), message.name(),
                   message.body());
    if (!hubDeliver(post))
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to hand" << message.name() << "to the node manager");
}

void HubMpxAccept::refuse(QString const& claimed, char const* why)
{
    QString const peer = socket() ? socket()->remoteAddress().getHostString() : QString();
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Peer failed authentication" << peer << claimed << why);
    HubLinkGuard::logAboutPeer(peer, QStringLiteral("Hub at %1s claiming to be '%2s' failed authentication"),
                               {peer, claimed});
}
