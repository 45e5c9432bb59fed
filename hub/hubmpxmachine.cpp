#include "hub/hubmpxmachine.h"

#include "hub/hublinkguard.h"
#include "hub/hubmain.h"
#include "hub/hubmpxauth.h"
#include "hub/hubmpxcontext.h"
#include "hub/hubmpxinstall.h"
#include "hub/hubroutercontext.h"

#include "baselibrary/authorization.h"
#include "baselibrary/context.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/trace.h"

#include <algorithm>

using Quarn::MachineName;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgRoute;
using Quarn::TCPSocketSelect;
using Quarn::XmlList;

namespace {

QString const UNNAMED_MASTER = QStringLiteral("NodeMgrUnnamedMaster");
QString const AUTH_REQUEST = QStringLiteral("HubMpxAuthRequest");
QString const AUTH_REPLY = QStringLiteral("HubMpxAuthReply");
QString const CONNECT_REQUEST = QStringLiteral("HubMpxConnectRequest");
QString const CONNECT_REPLY = QStringLiteral("HubMpxConnectReply");
QString const PING_REQUEST = QStringLiteral("HubMpxPingRequest");
QString const PING_REPLY = QStringLiteral("HubMpxPingReply");
QString const CHALLENGE = QStringLiteral("Challenge");
QString const RESPONSE = QStringLiteral("Response");
QString const AUTHORIZED = QStringLiteral("Authorized");
QString const ROUTE = QStringLiteral("Route");

unsigned const PACKETS_PER_PASS = 64;
unsigned const LINK_MAXIMUM_SIZE = 2147483647;

HubConnection::PacketPointer packetOf(Msg const& message, unsigned id)
{
    return HubConnection::PacketPointer(new Quarn::MsgPacket(message, id));
}

void wakeSelect()
{
    boost::shared_ptr<HubMpxContext> const context = hubMpxContext();
    if (context)
        context->wakeup();
}

} // namespace

HubMpxMachine::HubMpxMachine(unsigned connectionId, Utf8Key const& key)
    : moName(QString::fromUtf8(key.bytes())),
      muiConnectionId(connectionId),
      moPeerMultiplexer(moName, MsgAddress::Multiplexer),
      meState(moName == hubMachineName() ? eStateConnected : eStateUnavailable),
      muiPhase(ePhaseIdle),
      mbConnectAllowed(false),
      mbPeerAuthorized(false),
      mbDisconnectNotified(false),
      mbZombie(false),
      mbSendShut(false),
      mbAuthenticated(false),
      mbCollecting(false)
{
    setMachine(moName.fullName());
    setSecure(true);
    moConnectFailed = post(hubMpxSelectAddress(), hubMultiplexerAddress(), QStringLiteral("HubConnectFailedPost"));
    moConnectFailed.set(QStringLiteral("Name"), moName.fullName(), XmlList::eSetModify);
    moNotifyUpNotice = post(hubMpxSelectAddress(), hubMultiplexerAddress(), QStringLiteral("HubNotifyUpPost"));
    moNotifyUpNotice.set(QStringLiteral("Machine"), moName.fullName(), XmlList::eSetModify);
    moStateChangeNotice = post(hubMpxSelectAddress(), hubMultiplexerAddress(), QStringLiteral("HubStateChangePost"));
    moStateChangeNotice.set(QStringLiteral("Machine"), moName.fullName(), XmlList::eSetModify);
    // The own machine never opens a socket, so it never needs a pass.
    setDeadline(meState == eStateConnected ? NEVER : 0);
}

HubMpxMachine::~HubMpxMachine() = default;

Msg HubMpxMachine::post(MsgAddress const& source, MsgAddress const& destination, QString const& name) const
{
    return Msg(Quarn::Authorization(), source, destination, name, XmlList());
}

QString HubMpxMachine::stateName(unsigned state)
{
    switch (state) {
    case eStateInvalid:
        return HubMpxStateText::INVALID;
    case eStateUnavailable:
        return HubMpxStateText::UNAVAILABLE;
    case eStateConnecting:
        return HubMpxStateText::CONNECTING;
    case eStateConnected:
        return HubMpxStateText::CONNECTED;
    case eStateDisconnecting:
        return HubMpxStateText::DISCONNECTING;
    default:
        return HubMpxStateText::INVALID;
    }
}

quint64 HubMpxMachine::nextPingTime(quint64 now)
{
    return now + ((now % 10) + 90) * 1000;
}

QList<Quarn::NetAddress> HubMpxMachine::detailsAddresses(XmlList const& details, QString const& item)
{
    QList<Quarn::NetAddress> addresses;
    Quarn::XmlListIterator it = details.first(item);
    for (bool more = !it.isNull(); more; more = it.next(item)) {
        if (it.type() != XmlList::eTypeString)
            continue;
        QString const text = it.getString().simplified();
        Quarn::NetAddress const address = addressOf(text);
        if (!address.isValid()) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Ignore an address that is not one" << text);
            continue;
        }
        if (!addresses.contains(address))
            addresses.append(address);
    }
    return addresses;
}

HubMpxMachine::StateE HubMpxMachine::state() const
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    return meState;
}

HubMpxMachine::PhaseE HubMpxMachine::phase() const
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    return static_cast<PhaseE>(muiPhase);
}

bool HubMpxMachine::peerAuthorized() const
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    return mbPeerAuthorized;
}

bool HubMpxMachine::connectAllowed() const
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    return mbConnectAllowed;
}

void HubMpxMachine::setDeadlineIn(quint64 now, quint64 ms)
{
    setDeadline(now + ms);
}

void HubMpxMachine::setState(StateE state)
{
    if (state == meState)
        return;
    meState = state;
    queueToMultiplexer(moStateChangeNotice, 0);
}

bool HubMpxMachine::add(TCPSocketSelect& master, PacketPointer const& packet)
{
    if (mbCollecting) {
        mtCollected.push_back(packet);
        return true;
    }
    return HubMpxConnection::add(master, packet);
}

std::vector<HubConnection::PacketPointer> HubMpxMachine::takePending()
{
    TCPSocketSelect unused;
    std::size_t count = 0;
    mbCollecting = true;
    transferPending(count, unused);
    mbCollecting = false;
    std::vector<PacketPointer> packets;
    packets.swap(mtCollected);
    return packets;
}

void HubMpxMachine::returnPackets(std::vector<PacketPointer> const& packets)
{
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    for (PacketPointer const& packet : packets) {
        packet->decreaseHop();
        if (router)
            router->returnPacket(packet);
    }
}

bool HubMpxMachine::addMessage(PacketPointer const& packet)
{
    QTRACE(Quarn::eTraceHub, TraceDebug, << "add a message for" << packet->destination());
    if (addPending(packet))
        wakeSelect();
    return true;
}

bool HubMpxMachine::closed() const
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    return mbZombie && HubMpxConnection::closed();
}

long long HubMpxMachine::check(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    switch (meState) {
    case eStateInvalid:
    case eStateUnavailable:
        checkUnavailable(now, master, result);
        break;
    case eStateConnecting:
        checkConnecting(now, master, result);
        break;
    case eStateConnected:
        checkConnected(now, master, result);
        break;
    case eStateDisconnecting:
        checkDisconnecting(now, master, result);
        break;
    }
    // Decrypted bytes not read yet wait for no readiness: the next pass is
    // due at once (a deferred link reads nothing more).
    if (muiPhase != ePhaseDeferred && inputBuffered())
        return 0;
    return waitLeft(now);
}

unsigned HubMpxMachine::queuedPhase(unsigned sending, unsigned waiting) const
{
    boost::shared_ptr<Quarn::TCPSocketData> const& own = socket();
    if (own && own->established())
        return sendQueueSize() != 0 ? sending : waiting;
    return ePhaseTcpConnect;
}

bool HubMpxMachine::openAndQueue(bool first, quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    bool open = first ? firstAddress(now, master) : nextAddress(now, master);
    while (open) {
        msChallenge = HubMpxAuth::newChallenge();
        mbAuthenticated = false;
        Msg request = post(hubMpxSelectAddress(), moPeerMultiplexer, AUTH_REQUEST);
        request.set(CHALLENGE, msChallenge, XmlList::eSetModify);
        if (add(master, packetOf(request, muiConnectionId)))
            return true;
        close(master, result);
        open = nextAddress(now, master);
    }
    return false;
}

// ------------------------------------------------------------------ unlinked

void HubMpxMachine::checkUnavailable(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    if (mbZombie) {
        close(master, result);
        muiPhase = ePhaseIdle;
        return;
    }
    bool const pending = pendingSize() != 0;
    switch (muiPhase) {
    case ePhaseIdle:
        // A socket left over from a link that went down is closed here, on
        // the thread that owns the select sets.
        close(master, result);
        if (pending) {
            startConnection(now, master, result);
        } else if (timeLeft(now) == 0) {
            if (!moNotices.hasNotices())
                setDeadline(NEVER);
            else
                startPing(now, master, result, true);
        }
        return;
    case ePhaseTcpConnect: {
        if (pending) {
            startConnection(now, master, result);
            return;
        }
        bool failed = false;
        if (checkConnect(failed, now, master))
            muiPhase = ePhasePingSend;
        else if (failed)
            pingFailure(now, master, result);
        return;
    }
    case ePhasePingSend:
    case ePhasePingWait:
        break;
    default:
        muiPhase = ePhaseIdle;
        return;
    }
    if (pending) {
        promoteAddress();
        startConnection(now, master, result);
        return;
    }
    PacketPointer packet;
    switch (exchange(now, master, result, muiPhase == ePhasePingSend, packet)) {
    case eExchangeFailed:
        pingFailure(now, master, result);
        return;
    case eExchangeSent:
        muiPhase = ePhasePingWait;
        return;
    case eExchangeWaiting:
        return;
    case eExchangePacket:
        break;
    }
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Got a packet, process it");
    bool const anyMachine = moName.fullName() == UNNAMED_MASTER;
    QString const name = static_cast<Quarn::MsgPacket const&>(*packet).name();
    // The body is read only once the name and the source are what is awaited.
    if (!mbAuthenticated) {
        if (!(anyMachine && name == AUTH_REPLY) && !fromThisMachine(*packet, AUTH_REPLY)) {
            pingFailure(now, master, result);
            return;
        }
        if (!answerChallenge(Msg(packet), post(hubMpxSelectAddress(), moPeerMultiplexer, PING_REQUEST), master)) {
            pingFailure(now, master, result);
            return;
        }
        muiPhase = queuedPhase(ePhasePingSend, ePhasePingWait);
        return;
    }
    if (!(anyMachine && name == PING_REPLY) && !fromThisMachine(*packet, PING_REPLY)) {
        pingFailure(now, master, result);
        return;
    }
    Msg const reply(packet);
    promoteAddress();
    close(master, result);
    muiPhase = ePhaseIdle;
    mbPeerAuthorized = reply.get(AUTHORIZED, false);
    schedulePing(now, moNotifyUpNotice);
}

void HubMpxMachine::startPing(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result, bool first)
{
    if (!openAndQueue(first, now, master, result)) {
        close(master, result);
        muiPhase = ePhaseIdle;
        QTRACE(Quarn::eTraceHub, TraceNormal, << "No addresses wait a ping interval");
        schedulePing(now, moStateChangeNotice);
        return;
    }
    muiPhase = queuedPhase(ePhasePingSend, ePhasePingWait);
}

void HubMpxMachine::pingFailure(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    close(master, result);
    muiPhase = ePhaseIdle;
    if (!moNotices.hasNotices()) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "No one is interested in this machine, do not ping");
        setDeadline(NEVER);
        return;
    }
    startPing(now, master, result, false);
}

void HubMpxMachine::schedulePing(quint64 now, Msg const& notice)
{
    if (!moNotices.hasNotices()) {
        setDeadline(NEVER);
        return;
    }
    queueToMultiplexer(notice, 0);
    setDeadline(nextPingTime(now));
}

// ----------------------------------------------------------------- opening

HubMpxMachine::ExchangeE HubMpxMachine::exchange(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result,
                                                 bool sending, PacketPointer& packet)
{
    if (timeLeft(now) == 0) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Taking too long to send and receive messages");
        return eExchangeFailed;
    }
    bool got = false;
    if (!checkReceive(got, master, result)) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Connection closed unexpectedly");
        return eExchangeFailed;
    }
    if (sending) {
        if (got) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Should not receive data while sending");
            return eExchangeFailed;
        }
        bool drained = false;
        if (!checkSend(drained, master, result)) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Connection closed unexpectedly");
            return eExchangeFailed;
        }
        return drained || sendQueueSize() == 0 ? eExchangeSent : eExchangeWaiting;
    }
    if (!got)
        return eExchangeWaiting;
    packet = getPacket(muiConnectionId);
    if (!packet)
        return eExchangeWaiting;
    if (packet->type() != Quarn::IpcPacket::eIpcTypeMsg) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Got a packet that is no message from" << moName.fullName());
        return eExchangeFailed;
    }
    return eExchangePacket;
}

bool HubMpxMachine::fromThisMachine(Quarn::IpcPacket const& reply, QString const& expected) const
{
    QString const name = static_cast<Quarn::MsgPacket const&>(reply).name();
    if (name != expected) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Got reply" << name << "expected" << expected);
        return false;
    }
    Quarn::MsgAddress const source(reply.source());
    if (source.machine() != moName) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Trying to connect to machine" << moName.fullName()
                                                << "is not the machine that has been connected to"
                                                << source.machine().fullName());
        return false;
    }
    return true;
}

bool HubMpxMachine::answerChallenge(Msg const& reply, Msg const& request, TCPSocketSelect& master)
{
    QByteArray const key = HubMpxAuth::suiteKey();
    QString const acceptor = reply.source().machine().fullName();
    QString const challenge = reply.get(CHALLENGE, QString());
    QString const opener = hubMachineName().fullName();
    if (key.isEmpty() || challenge.isEmpty() ||
        !HubMpxAuth::matches(HubMpxAuth::acceptorProof(key, msChallenge, challenge, opener, acceptor),
                             reply.get(RESPONSE, QString()))) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Peer failed authentication" << acceptor);
        return false;
    }
    mbAuthenticated = true;
    Msg proved = request;
    proved.set(RESPONSE, HubMpxAuth::openerProof(key, msChallenge, challenge, opener, acceptor), XmlList::eSetModify);
    return add(master, packetOf(proved, muiConnectionId));
}

void HubMpxMachine::startConnection(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    close(master, result);
    setState(eStateConnecting);
    boost::shared_ptr<HubMpxContext> const context = hubMpxContext();
    if (!context || context->isShutdown()) {
        failConnect(now, master, result);
        return;
    }
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Starting a connection to" << moName.fullName());
    if (!openAndQueue(true, now, master, result)) {
        failConnect(now, master, result);
        return;
    }
    muiPhase = queuedPhase(ePhaseConnectSend, ePhaseConnectWait);
}

void HubMpxMachine::failConnect(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    close(master, result);
    setDeadlineIn(now, RETRY_MS);
    setState(eStateDisconnecting);
    muiPhase = ePhaseIdle;
    queueToMultiplexer(moConnectFailed, 0);
}

void HubMpxMachine::connectFailure(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    close(master, result);
    muiPhase = ePhaseIdle;
    if (!openAndQueue(false, now, master, result)) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "No addresses left");
        failConnect(now, master, result);
        return;
    }
    muiPhase = queuedPhase(ePhaseConnectSend, ePhaseConnectWait);
}

void HubMpxMachine::checkConnecting(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    switch (muiPhase) {
    case ePhaseTcpConnect: {
        bool failed = false;
        if (checkConnect(failed, now, master))
            muiPhase = ePhaseConnectSend;
        else if (failed)
            connectFailure(now, master, result);
        return;
    }
    case ePhaseConnectSend:
    case ePhaseConnectWait:
        break;
    case ePhaseDeferred:
        if (timeLeft(now) == 0)
            failConnect(now, master, result);
        return;
    default:
        failConnect(now, master, result);
        return;
    }
    PacketPointer packet;
    switch (exchange(now, master, result, muiPhase == ePhaseConnectSend, packet)) {
    case eExchangeFailed:
        connectFailure(now, master, result);
        return;
    case eExchangeSent:
        muiPhase = ePhaseConnectWait;
        return;
    case eExchangeWaiting:
        return;
    case eExchangePacket:
        break;
    }
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Got a packet, process it");
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Got a reply");
    if (!mbAuthenticated) {
        if (!fromThisMachine(*packet, AUTH_REPLY) ||
            !answerChallenge(Msg(packet), post(hubMpxSelectAddress(), moPeerMultiplexer, CONNECT_REQUEST), master)) {
            connectFailure(now, master, result);
            return;
        }
        muiPhase = queuedPhase(ePhaseConnectSend, ePhaseConnectWait);
        return;
    }
    if (!fromThisMachine(*packet, CONNECT_REPLY)) {
        connectFailure(now, master, result);
        return;
    }
    Msg const reply(packet);
    mbPeerAuthorized = reply.get(AUTHORIZED, false);
    if (!mbPeerAuthorized) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Machine" << moName.fullName() << "did not authorize this machine");
        failConnect(now, master, result);
        return;
    }
    if (reply.get(QStringLiteral("Defer"), false)) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Use the connection being made by the other machine");
        master.clear(*socket(), TCPSocketSelect::eSelectRead);
        if (result != nullptr)
            result->clear(*socket(), TCPSocketSelect::eSelectRead);
        setDeadlineIn(now, DEFER_MS);
        muiPhase = ePhaseDeferred;
        return;
    }
    setLinkSocketOptions();
    muiPhase = ePhaseLinked;
    setState(eStateConnected);
    setMaximumSize(std::min(LINK_MAXIMUM_SIZE, Quarn::IpcPacket::sizeCap()));
    setDeadline(0);
}

// ------------------------------------------------------------------- linked

void HubMpxMachine::checkConnected(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    if (muiPhase != ePhaseLinked)
        return;
    std::size_t count = 0;
    if (!transferPending(count, master))
        return;
    if (timeLeft(now) == 0) {
        if (count == 0 && !add(master, packetOf(post(hubMpxSelectAddress(), moPeerMultiplexer,
                                                         QStringLiteral("HubMpxKeepAlivePost")),
                                                    muiConnectionId))) {
            downMachine("Connection failed", now, master, result);
            return;
        }
        setDeadlineIn(now, KEEP_ALIVE_MS);
    }
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    for (unsigned i = 0; i < PACKETS_PER_PASS; ++i) {
        bool got = false;
        if (!checkReceive(got, master, result)) {
            downMachine("Connection failed", now, master, result);
            return;
        }
        if (!got)
            break;
        PacketPointer const packet = getPacket(muiConnectionId);
        if (!packet)
            break;
        // The peer speaks for itself and for what lies behind it, never for
        // this machine.
        HubLinkGuard::VerdictE const verdict = HubLinkGuard::check(*packet, getMachine());
        if (verdict != HubLinkGuard::eAdmit) {
            HubLinkGuard::refuse(*packet, verdict, moName, socket()->remoteAddress().getHostString());
            continue;
        }
        if (!router || !router->dispatch(packet)) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to dispatch message");
            downMachine("Failed to dispatch message", now, master, result);
            return;
        }
    }
    for (unsigned i = 0; i < PACKETS_PER_PASS && sendQueueSize() != 0; ++i) {
        std::size_t const before = sendQueueSize();
        bool drained = false;
        if (!checkSend(drained, master, result)) {
            downMachine("Connection failed", now, master, result);
            return;
        }
        if (sendQueueSize() == before)
            break;
        setDeadlineIn(now, KEEP_ALIVE_MS);
    }
}

void HubMpxMachine::downMachine(char const* reason, quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    QTRACE(Quarn::eTraceHub, TraceAlways, << "IN:downMachine" << moName.fullName() << reason);
    recoverUnsentPackets();
    close(master, result);
    muiPhase = ePhaseIdle;
    setState(eStateDisconnecting);
    setDeadlineIn(now, CLEANUP_MS);
    if (!mbZombie) {
        Msg down = post(hubMpxSelectAddress(), hubMultiplexerAddress(), QStringLiteral("HubMachineDownPost"));
        down.set(QStringLiteral("Name"), moName.fullName(), XmlList::eSetModify);
        queueToMultiplexer(down, 0);
    }
}

void HubMpxMachine::checkDisconnecting(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    if (muiPhase != ePhaseClosing) {
        if (timeLeft(now) == 0) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Multiplexer taking too long to cleanup");
            downMachine("Multiplexer taking too long to cleanup", now, master, result);
        }
        return;
    }
    if (!mbDisconnectNotified) {
        downMachine("Disconnecting", now, master, result);
        return;
    }
    std::size_t count = 0;
    if (!mbSendShut && !transferPending(count, master)) {
        downMachine("Failed to send data", now, master, result);
        return;
    }
    // The other side's close is seen as a read.
    if (socket() && socket()->isValid())
        master.set(*socket(), TCPSocketSelect::eSelectRead);
    bool got = false;
    if (timeLeft(now) == 0 || !checkReceive(got, master, result)) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Taking too long to disconnect or close");
        downMachine("Taking too long to disconnect", now, master, result);
        return;
    }
    while (got) {
        if (!getPacket(muiConnectionId))
            break;
        QTRACE(Quarn::eTraceHub, TraceDebug, << "Got a packet, discard it");
        got = false;
        if (!checkReceive(got, master, result)) {
            downMachine("Taking too long to disconnect", now, master, result);
            return;
        }
    }
    if (mbSendShut)
        return;
    for (unsigned i = 0; i < PACKETS_PER_PASS && sendQueueSize() != 0; ++i) {
        std::size_t const before = sendQueueSize();
        bool drained = false;
        if (!checkSend(drained, master, result)) {
            downMachine("Failed to send data", now, master, result);
            return;
        }
        if (sendQueueSize() == before)
            break;
    }
    if (sendQueueSize() == 0) {
        mbSendShut = true;
        shutdown(Quarn::eTCPShutdownSend, master, result);
    }
}

// ------------------------------------------------------ multiplexer thread

void HubMpxMachine::setDetails(XmlList const& details)
{
    QList<Quarn::NetAddress> const addresses = detailsAddresses(details, QStringLiteral("Address"));
    bool allowed = false;
    bool const haveAllowed = details.get(allowed, QStringLiteral("ConnectAllowed"));
    std::lock_guard<std::mutex> lock(moMachineLock);
    if (haveAllowed)
        mbConnectAllowed = allowed;
    mtAddresses = addresses;
    setConnectList(addresses);
    if (meState == eStateUnavailable && muiPhase == ePhaseIdle)
        forcePing("Force an immediate ping");
}

void HubMpxMachine::forcePing(char const* why)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << why << moName.fullName());
    setDeadline(0);
    wakeSelect();
}

void HubMpxMachine::stopPingsIfIdle()
{
    if (moNotices.isEmpty() && meState == eStateUnavailable && muiPhase == ePhaseIdle)
        forcePing("Force an immediate stop to pings");
}

void HubMpxMachine::machineDown(bool notifyPeer)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "IN:machineDown" << moName.fullName());
    std::unique_lock<std::mutex> lock(moMachineLock);
    switch (meState) {
    case eStateConnecting:
        startDisconnect(notifyPeer, lock);
        break;
    case eStateConnected:
        if (muiPhase == ePhaseLinked)
            startDisconnect(notifyPeer, lock);
        break;
    case eStateDisconnecting:
        if (muiPhase == ePhaseIdle || muiPhase == ePhaseClosing) {
            discardPending();
            meState = eStateUnavailable;
            muiPhase = ePhaseIdle;
            setDeadline(0);
            wakeSelect();
            if (!mbZombie) {
                Msg down = post(hubMultiplexerAddress(), hubRouterAddress(), QStringLiteral("HubMachineDownPost"));
                down.set(QStringLiteral("Name"), moName.fullName(), XmlList::eSetModify);
                hubDeliver(down);
            }
        }
        break;
    default:
        break;
    }
    moNotices.sendState(stateName(meState), moName);
    moNotices.sendRoutesUnavailable();
}

void HubMpxMachine::startDisconnect(bool notifyPeer, std::unique_lock<std::mutex>& lock)
{
    meState = eStateDisconnecting;
    muiPhase = ePhaseClosing;
    mbSendShut = false;
    setDeadline(Quarn::Context::systemTime() + CLOSE_MS);
    if (notifyPeer) {
        addMessage(packetOf(post(hubMultiplexerAddress(), moPeerMultiplexer, QStringLiteral("HubMpxDisconnectingPost")),
                            muiConnectionId));
        mbDisconnectNotified = true;
        return;
    }
    mbDisconnectNotified = false;
    std::vector<PacketPointer> const packets = takePending();
    lock.unlock();
    returnPackets(packets);
    lock.lock();
}

void HubMpxMachine::connectFailed()
{
    std::vector<PacketPointer> packets;
    {
        std::lock_guard<std::mutex> lock(moMachineLock);
        packets = takePending();
    }
    returnPackets(packets);
    std::lock_guard<std::mutex> lock(moMachineLock);
    meState = eStateUnavailable;
    wakeSelect();
    if (!mbZombie) {
        Msg down = post(hubMultiplexerAddress(), hubRouterAddress(), QStringLiteral("HubMachineDownPost"));
        down.set(QStringLiteral("Name"), moName.fullName(), XmlList::eSetModify);
        hubDeliver(down);
    }
    moNotices.sendState(stateName(meState), moName);
}

bool HubMpxMachine::sendInstall(Msg const& message)
{
    QTRACE(Quarn::eTraceHub, TraceNormal, << "send install message");
    Msg const install(Quarn::Authorization(), nodeWardenAddress(),
                      MsgAddress(moName, QStringLiteral("NodeWarden"), QStringLiteral("NodeWarden")),
                      QStringLiteral("HubMpxInstallPost"), message.body());
    if (moName == hubMachineName())
        return hubDeliver(install);
    QList<Quarn::NetAddress> addresses;
    {
        std::lock_guard<std::mutex> lock(moMachineLock);
        addresses = mtAddresses;
    }
    boost::shared_ptr<HubMpxContext> const context = hubMpxContext();
    if (!context)
        return false;
    context->addRequest(boost::shared_ptr<HubMpxConnection>(new HubMpxInstall(addresses, install)));
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Starting a connection to" << moName.fullName());
    return true;
}

bool HubMpxMachine::isZombie() const
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    return mbZombie;
}

void HubMpxMachine::zombie()
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    if (mbZombie)
        return;
    mbZombie = true;
    if (meState == eStateConnecting || meState == eStateConnected) {
        meState = eStateDisconnecting;
        muiPhase = ePhaseClosing;
        mbSendShut = false;
        wakeSelect();
    }
}

// ------------------------------------------------------------ select thread

bool HubMpxMachine::completeAccept(TCPSocketSelect& master, Msg const& request,
                                   boost::shared_ptr<Quarn::TCPSocketData> const& accepted)
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    bool accept = false;
    switch (meState) {
    case eStateInvalid:
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Machine" << moName.fullName() << "is in an invalid state");
        break;
    case eStateUnavailable:
        QTRACE(Quarn::eTraceHub, TraceNormal, << moName.fullName() << "is disconnected");
        accept = true;
        break;
    case eStateConnecting:
        QTRACE(Quarn::eTraceHub, TraceNormal, << moName.fullName() << "is connecting");
        accept = true;
        break;
    case eStateConnected:
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Machine " << moName.fullName() << "is connected");
        break;
    case eStateDisconnecting:
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Machine " << moName.fullName() << "is disconnecting");
        break;
    }
    if (!accept) {
        if (accepted)
            accepted->close();
        return false;
    }
    close(master, nullptr);
    setSocket(accepted);
    setState(eStateConnected);
    setLinkSocketOptions();
    master.set(*accepted, TCPSocketSelect::eSelectReadOnly);
    setMaximumSize(std::min(LINK_MAXIMUM_SIZE, Quarn::IpcPacket::sizeCap()));
    Msg reply(Quarn::Authorization(), request.destination(), request.source(), CONNECT_REPLY, XmlList());
    reply.set(AUTHORIZED, true, XmlList::eSetModify);
    if (prependPending(packetOf(reply, muiConnectionId)))
        wakeSelect();
    muiPhase = ePhaseLinked;
    setDeadline(0);
    for (MsgRoute const& route : moNotices.remoteRoutes())
        queueRegistration(route);
    return true;
}

bool HubMpxMachine::shouldDefer(MachineName const& other)
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    if (meState == eStateConnected) {
        setDeadline(0);
        return true;
    }
    if (meState == eStateConnecting && socket() && socket()->connected())
        return hubMachineName().fullName() > other.fullName();
    return false;
}

void HubMpxMachine::pingedBy(bool authorized, quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    mbPeerAuthorized = authorized;
    queueToMultiplexer(moNotifyUpNotice, 0);
    if (meState != eStateUnavailable)
        return;
    if (muiPhase != ePhaseIdle) {
        close(master, result);
        muiPhase = ePhaseIdle;
    }
    schedulePing(now, moNotifyUpNotice);
}

// ---------------------------------------------------------- registrations

void HubMpxMachine::queueRegistration(MsgRoute const& route)
{
    Msg registration = post(hubMultiplexerAddress(), moPeerMultiplexer,
                            QStringLiteral("HubMpxRegisterNotifyMachineStatePost"));
    registration.set(ROUTE, route.toXml(), XmlList::eSetModify);
    addMessage(packetOf(registration, muiConnectionId));
}

void HubMpxMachine::addNotify(HubMpxMachineNotify const& registration)
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    moNotices.addNotify(registration, stateName(meState), moName);
    if (meState == eStateUnavailable && muiPhase == ePhaseIdle)
        forcePing("Force an immediate ping");
}

void HubMpxMachine::addRouteNotify(HubMpxMachineNotify const& registration, MsgRoute const& route)
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    MsgRoute const tail = moNotices.addRouteNotify(registration, route);
    if (mbConnectAllowed)
        queueRegistration(tail);
    if (meState == eStateUnavailable && muiPhase == ePhaseIdle)
        forcePing("Force an immediate ping");
}

void HubMpxMachine::removeNotify(HubMpxMachineNotify const& registration)
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    moNotices.removeNotify(registration);
    stopPingsIfIdle();
}

void HubMpxMachine::removeRouteNotify(HubMpxMachineNotify const& registration, MsgRoute const& route)
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    moNotices.removeRouteNotify(registration, route);
    stopPingsIfIdle();
}

void HubMpxMachine::discardNotifications(MachineName const& origin)
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    moNotices.discard(origin);
    stopPingsIfIdle();
}

void HubMpxMachine::adoptNotifications(HubMpxPendingMachineNotices& pendingMachines,
                                       HubMpxPendingRouteNotices& pendingRoutes)
{
    QList<HubMpxMachineNotify> const waiting = pendingMachines.take(moName);
    for (HubMpxMachineNotify const& registration : waiting)
        addNotify(registration);
    for (HubMpxPendingRouteNotices::iterator it = pendingRoutes.begin(); it != pendingRoutes.end();) {
        if (it.key().hopName(1) != moName) {
            ++it;
            continue;
        }
        for (HubMpxMachineNotify const& registration : it->mtRegistrations)
            addRouteNotify(registration, it.key());
        it = pendingRoutes.erase(it);
    }
}

void HubMpxMachine::returnNotifications(HubMpxPendingMachineNotices& pendingMachines,
                                        HubMpxPendingRouteNotices& pendingRoutes)
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    moNotices.returnTo(pendingMachines, pendingRoutes, moName);
}

void HubMpxMachine::sendMachineState()
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    moNotices.sendState(stateName(meState), moName);
}

void HubMpxMachine::notifyUp()
{
    std::lock_guard<std::mutex> lock(moMachineLock);
    if (meState != eStateUnavailable)
        return;
    bool const both = mbConnectAllowed && mbPeerAuthorized;
    moNotices.sendState(both ? HubMpxStateText::AUTHORIZED : HubMpxStateText::UNAUTHORIZED, moName);
    if (both) {
        for (MsgRoute const& route : moNotices.remoteRoutes())
            queueRegistration(route);
    }
}

void HubMpxMachine::forwardRouteState(Msg const& message)
{
    MsgRoute const received(message.get(ROUTE, XmlList()));
    QString const text = message.get(QStringLiteral("State"), QString());
    MsgRoute full = received;
    if (!full.prepend(moName))
        return;
    QTRACE(Quarn::eTraceHub, TraceDebug, << "Next" << full);
    std::lock_guard<std::mutex> lock(moMachineLock);
    if (moNotices.forwardRouteState(full, text))
        return;
    Msg unregister = post(hubMultiplexerAddress(), moPeerMultiplexer,
                          QStringLiteral("HubMpxUnregisterNotifyMachineStatePost"));
    unregister.set(ROUTE, received.toXml(), XmlList::eSetModify);
    addMessage(packetOf(unregister, muiConnectionId));
}
