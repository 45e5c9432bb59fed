/*
 * Opens a link to another hub without blocking, walking a list of addresses until one attempt gets
 * under way. A caller sets the list, starts with firstAddress(), then calls checkConnect() on each
 * pass until it returns true or sets failed, and may go on with nextAddress(). The same deadline
 * field serves the TCP connect first and is then restarted for the handshake and what follows.
 * Each step also tells the select set which direction to wait for next.
 */
#include "hub/hubmpxconnection.h"

#include "hub/hubconfig.h"
#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubmpxauth.h"

#include "baselibrary/tlssocketdata.h"
#include "baselibrary/trace.h"

#include <atomic>

using Quarn::TCPSocketSelect;
using Quarn::TLSSocketData;

namespace {

// Shared by all links of the process and read at each attempt, so a change leaves sockets already
// opened as they are.
std::atomic<bool> gEncrypted(true);

} // namespace

HubMpxConnection::HubMpxConnection() : mbSecure(false), muiDeadline(0), miPosition(0) {}

HubMpxConnection::HubMpxConnection(boost::shared_ptr<Quarn::TCPSocketData> const& socket)
    : HubConnection(socket), mbSecure(false), muiDeadline(0), miPosition(0)
{
}

void HubMpxConnection::setEncrypted(bool encrypted)
{
    gEncrypted.store(encrypted);
}

bool HubMpxConnection::encrypted()
{
    return gEncrypted.load();
}

void HubMpxConnection::setConnectList(QList<Quarn::NetAddress> const& addresses)
{
    mtConnectList = addresses;
    miPosition = 0;
}

// True means only that an attempt is under way; checkConnect() finds out how it ends.
bool HubMpxConnection::attemptConnect(Quarn::NetAddress const& address, quint64 now, TCPSocketSelect& master)
{
    boost::shared_ptr<Quarn::TCPSocketData> connecting;
    if (mbSecure && encrypted()) {
        QByteArray const key = HubMpxAuth::linkKey();
        // Without a key the attempt fails; it does not fall back to a plain connection.
        if (key.isEmpty()) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "No suite key to open a link to" << address);
            return false;
        }
        connecting.reset(new TLSSocketData(QStringLiteral("MpxConnect"), address, HubMpxAuth::linkIdentity(), key));
    } else {
        connecting.reset(new Quarn::TCPSocketData(QStringLiteral("MpxConnect"), address));
    }
    if (!connecting->isValid()) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to connect to" << address
                                                << Quarn::tcpErrorText(connecting->lastError()));
        return false;
    }
    setSocket(connecting);
    if (connecting->connected()) {
        master.set(*connecting, TCPSocketSelect::eSelectReadOnly);
        muiDeadline = now + CONNECTED_MS;
    } else {
        // A pending connect reports its end by the socket becoming writable, so there is nothing
        // to read for yet.
        master.set(*connecting, TCPSocketSelect::eSelectWriteOnly);
        muiDeadline = now + CONNECTING_MS;
    }
    return true;
}

// Addresses that fail at once are skipped within the same call. With three addresses and index 1,
// failures at 1 and 2 leave miPosition at 3, which addressAvailable() reports as none left.
bool HubMpxConnection::tryFrom(int index, quint64 now, TCPSocketSelect& master)
{
    for (miPosition = index; miPosition < mtConnectList.size(); ++miPosition) {
        if (attemptConnect(mtConnectList.at(miPosition), now, master))
            return true;
    }
    return false;
}

bool HubMpxConnection::firstAddress(quint64 now, TCPSocketSelect& master)
{
    return tryFrom(0, now, master);
}

bool HubMpxConnection::nextAddress(quint64 now, TCPSocketSelect& master)
{
    // Keeps miPosition from moving past the list's size when called again after the last address.
    if (!addressAvailable())
        return false;
    return tryFrom(miPosition + 1, now, master);
}

bool HubMpxConnection::checkConnect(bool& failed, quint64 now, TCPSocketSelect& master)
{
    boost::shared_ptr<Quarn::TCPSocketData> const& connecting = socket();
    if (!connecting || !connecting->isValid()) {
        failed = true;
        return false;
    }
    if (!connecting->connected()) {
        if (!connecting->complete(0)) {
            // A zero wait that times out means the connect is still going on, and only the
            // deadline ends it; any other error loses the attempt at once.
            if (connecting->lastError() != Quarn::eTCPErrorTimeout || now >= muiDeadline)
                failed = true;
            return false;
        }
        muiDeadline = now + CONNECTED_MS;
    }
    if (!connecting->established() && !handshake(failed, now, master))
        return false;
    // Write interest is asked for only with messages queued, as an idle connected socket is nearly
    // always writable and would keep waking the select.
    master.set(*connecting, sendQueueSize() != 0 ? TCPSocketSelect::eSelectReadWrite : TCPSocketSelect::eSelectReadOnly);
    return true;
}

bool HubMpxConnection::handshake(bool& failed, quint64 now, TCPSocketSelect& master)
{
    TLSSocketData* const secure = dynamic_cast<TLSSocketData*>(socket().get());
    if (secure == nullptr) {
        failed = true;
        return false;
    }
    // TLS may need to read or write whatever the hub itself wants to send, so the select set
    // follows the handshake's wish. Both waiting cases go on to the deadline check below; a
    // handshake that completes in this step counts even if late.
    switch (secure->handshake()) {
    case TLSSocketData::eHandshakeDone:
        return true;
    case TLSSocketData::eHandshakeWantRead:
        master.set(*secure, TCPSocketSelect::eSelectReadOnly);
        break;
    case TLSSocketData::eHandshakeWantWrite:
        master.set(*secure, TCPSocketSelect::eSelectWriteOnly);
        break;
    case TLSSocketData::eHandshakeFailed:
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Encrypted handshake with" << secure->remoteAddress() << "failed"
                                                << secure->failure());
        failed = true;
        return false;
    }
    if (timeLeft(now) == 0) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Taking too long to secure the connection to"
                                                << secure->remoteAddress());
        failed = true;
    }
    return false;
}

// Puts the address that worked first for the next firstAddress(). With A, B, C and position 2 the
// list becomes C, A, B, and position 0 still names the address in use.
void HubMpxConnection::promoteAddress()
{
    if (miPosition <= 0 || miPosition >= mtConnectList.size())
        return;
    mtConnectList.move(miPosition, 0);
    miPosition = 0;
}

quint64 HubMpxConnection::timeLeft(quint64 now) const
{
    // Comparing before subtracting keeps the unsigned difference from wrapping once the deadline
    // has passed. With a deadline of 10000, now 9499 gives 501 and now 9500 gives 0.
    if (now + SLACK_MS < muiDeadline)
        return muiDeadline - now;
    return 0;
}

long long HubMpxConnection::waitLeft(quint64 now) const
{
    quint64 const left = timeLeft(now);
    // A deadline of NEVER ends up here, since what is left of it exceeds the signed range.
    if (left > static_cast<quint64>(std::numeric_limits<long long>::max()))
        return -1;
    return static_cast<long long>(left);
}

void HubMpxConnection::setLinkSocketOptions()
{
    unsigned size = HubConfig::DEFAULT_NETWORK_BUFFER_SIZE;
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    if (manager)
        size = HubConfig::networkBufferSize(manager->config());
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Set network buffer size to" << size);
    boost::shared_ptr<Quarn::TCPSocketData> const& link = socket();
    if (!link || !link->isValid())
        return;
    link->setRecvBufferSize(size);
    link->setSendBufferSize(size);
    // The sizes are read back because the system may grant something other than what was asked.
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Network receive buffer size now" << link->getRecvBufferSize());
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Network send buffer size now" << link->getSendBufferSize());
    if (!link->setRetransmitCeiling(RETRANSMIT_CEILING_MS))
        QTRACE(Quarn::eTraceHub, TraceAlways, << "The link keeps the system's retransmission pauses");
}

Quarn::NetAddress HubMpxConnection::addressOf(QString const& text)
{
    Quarn::NetAddress address;
    // Port 0 marks "none given" before the text is parsed: "host" ends up with 30304, while "host
    // 4000" keeps 4000.
    address.setPort(0);
    if (!address.setAddress(text.simplified()))
        return Quarn::NetAddress();
    if (address.getPort() == 0)
        address.setPort(DEFAULT_PORT);
    return address;
}
