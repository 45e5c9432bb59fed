#include "hub/hubmpxaccept.h"

#include "hub/hublinkguard.h"
#include "hub/hubmain.h"
#include "hub/hubmpxauth.h"
#include "hub/hubmpxcontext.h"
#include "hub/hubmpxmachine.h"

#include "baselibrary/authorization.h"
#include "baselibrary/tlssocketdata.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllist.h"

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::TCPSocketSelect;
using Quarn::TLSSocketData;
using Quarn::XmlList;

namespace {

QString const UNNAMED_MASTER = QStringLiteral("NodeMgrUnnamedMaster");
QString const INSTALL_POST = QStringLiteral("HubMpxInstallPost");
QString const PROBE_POST = QStringLiteral("HubMpxProbePost");
QString const AUTH_REQUEST = QStringLiteral("HubMpxAuthRequest");
QString const CONNECT_REQUEST = QStringLiteral("HubMpxConnectRequest");
QString const PING_REQUEST = QStringLiteral("HubMpxPingRequest");
// Put by this hub into the posts it hands the node manager.
QString const PEER_ADDRESS = QStringLiteral("HubMpxPeerAddress");

// The first byte of a TLS handshake record; no packet starts with it.
unsigned char const TLS_HANDSHAKE_RECORD = 0x16;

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
    : HubMpxConnection(socket), mePhase(ePhaseOpening), mbPlain(false), mbFinalReply(false)
{
    setDeadline(acceptTime + limitMs);
}

bool HubMpxAccept::isUnnamedMasterPing(Quarn::IpcPacket const& packet)
{
    return isUnnamedMaster(MsgAddress(packet.destination()), MsgAddress(packet.source()));
}

long long HubMpxAccept::check(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    // Anyone who can reach the port gets this far, as often as they like:
    // the socket and list lines of a link that has not yet proved itself go
    // to detailed traces only, and so do the lines of one that ends without
    // a word. Refusals are traced and logged by themselves.
    Quarn::TraceQuiet const quietSocket(Quarn::eTraceTcpSocket, TraceAlways, TraceVerbose);
    Quarn::TraceQuiet const quietList(Quarn::eTraceXmlList, TraceAlways, TraceVerbose);
    OutcomeE outcome = eOutcomeWait;
    if (now + SLACK_MS >= deadline()) {
        QTRACE(Quarn::eTraceHub, TraceVerbose, << "Taking too long to accept the connection" << peerAddress());
        outcome = eOutcomeClose;
    } else if (mePhase == ePhaseOpening) {
        outcome = opening(master, result);
    } else if (mePhase == ePhaseHandshake) {
        outcome = handshake(master);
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
    if (outcome == eOutcomeAtOnce || (!closed() && inputBuffered()))
        return 0;
    return waitLeft(now);
}

HubMpxAccept::OutcomeE HubMpxAccept::opening(TCPSocketSelect& master, TCPSocketSelect* result)
{
    boost::shared_ptr<Quarn::TCPSocketData> const plain = socket();
    if (result == nullptr || !result->isSet(*plain, TCPSocketSelect::eSelectRead))
        return eOutcomeWait;
    unsigned char first = 0;
    if (plain->peek(&first, 1) == 0) {
        Quarn::TCPError const error = plain->lastError();
        if (error == Quarn::eTCPErrorWouldBlock || error == Quarn::eTCPErrorInterrupted)
            return eOutcomeWait;
        QTRACE(Quarn::eTraceHub, TraceVerbose, << "Connection ended before it said anything" << peerAddress()
                                                << Quarn::tcpErrorText(error));
        return eOutcomeClose;
    }
    if (first != TLS_HANDSHAKE_RECORD || !encrypted()) {
        mbPlain = true;
        mePhase = ePhaseFirst;
        return eOutcomeAtOnce;
    }
    QByteArray const key = HubMpxAuth::linkKey();
    if (key.isEmpty()) {
        refusePeer("this hub has no suite key",
                   QStringLiteral("Hub at %1s could not be linked: this hub has no suite key"));
        return eOutcomeClose;
    }
    Quarn::SocketHandle handle = plain->release();
    boost::shared_ptr<TLSSocketData> const secure(new TLSSocketData(QStringLiteral("MpxAccept"), handle,
                                                                    TLSSocketData::eRoleServer,
                                                                    HubMpxAuth::linkIdentity(), key));
    // The handle is the same: the select sets keep it.
    setSocket(secure);
    if (!secure->isValid())
        return eOutcomeClose;
    mePhase = ePhaseHandshake;
    return handshake(master);
}

HubMpxAccept::OutcomeE HubMpxAccept::handshake(TCPSocketSelect& master)
{
    TLSSocketData* const secure = dynamic_cast<TLSSocketData*>(socket().get());
    if (secure == nullptr)
        return eOutcomeClose;
    switch (secure->handshake()) {
    case TLSSocketData::eHandshakeDone:
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Encrypted connection from" << peerAddress());
        mePhase = ePhaseFirst;
        master.set(*secure, TCPSocketSelect::eSelectReadOnly);
        return eOutcomeAtOnce;
    case TLSSocketData::eHandshakeWantRead:
        master.set(*secure, TCPSocketSelect::eSelectReadOnly);
        return eOutcomeWait;
    case TLSSocketData::eHandshakeWantWrite:
        master.set(*secure, TCPSocketSelect::eSelectWriteOnly);
        return eOutcomeWait;
    case TLSSocketData::eHandshakeFailed:
        break;
    }
    if (secure->lastError() == Quarn::eTCPErrorSecure)
        refusePeer("failed the encrypted handshake",
                   QStringLiteral("Hub at %1s failed the encrypted handshake (%2s)"), secure->failure());
    else
        QTRACE(Quarn::eTraceHub, TraceVerbose, << "Connection ended during the handshake" << peerAddress()
                                                << secure->failure());
    return eOutcomeClose;
}

bool HubMpxAccept::expected(QString const& name)
{
    switch (mePhase) {
    case ePhaseOpening:
    case ePhaseHandshake:
        break;
    case ePhaseFirst: {
        bool const post = name == INSTALL_POST || name == PROBE_POST;
        bool const link = name == AUTH_REQUEST;
        // Posts come in the clear, links encrypted (in the clear only where
        // encryption is off).
        if ((post && mbPlain) || (link && (!mbPlain || !encrypted())))
            return true;
        if (mbPlain && (link || name == CONNECT_REQUEST || name == PING_REQUEST)) {
            refusePeer("asked for a link without encryption",
                       QStringLiteral("Hub at %1s asked for a link without encryption"));
            return false;
        }
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Invalid setup message name" << name);
        return false;
    }
    case ePhaseProof:
        if (name == CONNECT_REQUEST || name == PING_REQUEST)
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
    if (name == INSTALL_POST || name == PROBE_POST) {
        deliverToNodeManager(message);
        return eOutcomeClose;
    }
    if (name != AUTH_REQUEST) {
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
    bool const known = name == CONNECT_REQUEST || name == PING_REQUEST;
    QString const expected = HubMpxAuth::openerProof(mqKey, msOpenerChallenge, msAcceptorChallenge, msOpener,
                                                     hubMachineName().fullName());
    bool const matched = HubMpxAuth::matches(expected, message.get(QStringLiteral("Response"), QString()));
    mqKey.clear();
    if (!known || claimed != msOpener || !matched) {
        refuse(claimed, known ? "wrong proof" : "unexpected message");
        return eOutcomeClose;
    }
    mePhase = ePhaseReplied;
    if (name == CONNECT_REQUEST)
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
    // The node manager learns the address the post came from, so that it
    // can hold back the records of a flood from one sender; what the sender
    // put under that name is not believed.
    XmlList body = message.body().clone();
    while (!body.first(PEER_ADDRESS).isNull())
        body.remove(PEER_ADDRESS);
    body.set(PEER_ADDRESS, peerAddress(), XmlList::eSetModify);
    Msg const post(Quarn::Authorization(), hubMultiplexerAddress(), nodeWardenAddress(), message.name(), body);
    if (!hubDeliver(post))
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to hand" << message.name() << "to the node manager");
}

QString HubMpxAccept::peerAddress() const
{
    return socket() ? socket()->remoteAddress().getHostString() : QString();
}

void HubMpxAccept::refuse(QString const& claimed, char const* why)
{
    QString const peer = peerAddress();
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Peer failed authentication" << peer << claimed << why);
    HubLinkGuard::logAboutPeer(peer, QStringLiteral("Hub at %1s claiming to be '%2s' failed authentication"),
                               {peer, claimed});
}

void HubMpxAccept::refusePeer(char const* trace, QString const& text, QString const& detail)
{
    QString const peer = peerAddress();
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Peer" << peer << trace << detail);
    QStringList strings{peer};
    if (!detail.isEmpty())
        strings.append(detail);
    HubLinkGuard::logAboutPeer(peer, text, strings);
}
