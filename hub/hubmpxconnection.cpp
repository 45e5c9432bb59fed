#include "hub/hubmpxconnection.h"

#include "hub/hubconfig.h"
#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"

#include "baselibrary/trace.h"

using Quarn::TCPSocketSelect;

HubMpxConnection::HubMpxConnection() : muiDeadline(0), miPosition(0) {}

HubMpxConnection::HubMpxConnection(boost::shared_ptr<Quarn::TCPSocketData> const& socket)
    : HubConnection(socket), muiDeadline(0), miPosition(0)
{
}

void HubMpxConnection::setConnectList(QList<Quarn::NetAddress> const& addresses)
{
    mtConnectList = addresses;
    miPosition = 0;
}

bool HubMpxConnection::attemptConnect(Quarn::NetAddress const& address, quint64 now, TCPSocketSelect& master)
{
    boost::shared_ptr<Quarn::TCPSocketData> const connecting(
        new Quarn::TCPSocketData(QStringLiteral("MpxConnect"), address));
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
        master.set(*connecting, TCPSocketSelect::eSelectWriteOnly);
        muiDeadline = now + CONNECTING_MS;
    }
    return true;
}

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
    if (!connecting->complete(0)) {
        if (connecting->lastError() != Quarn::eTCPErrorTimeout || now >= muiDeadline)
            failed = true;
        return false;
    }
    muiDeadline = now + CONNECTED_MS;
    master.set(*connecting, sendQueueSize() != 0 ? TCPSocketSelect::eSelectReadWrite : TCPSocketSelect::eSelectReadOnly);
    return true;
}

void HubMpxConnection::promoteAddress()
{
    if (miPosition <= 0 || miPosition >= mtConnectList.size())
        return;
    mtConnectList.move(miPosition, 0);
    miPosition = 0;
}

quint64 HubMpxConnection::timeLeft(quint64 now) const
{
    if (now + SLACK_MS < muiDeadline)
        return muiDeadline - now;
    return 0;
}

long long HubMpxConnection::waitLeft(quint64 now) const
{
    quint64 const left = timeLeft(now);
    if (left > static_cast<quint64>(std::numeric_limits<long long>::max()))
        return -1;
    return static_cast<long long>(left);
}

void HubMpxConnection::setNetworkBufferSize()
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
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Network receive buffer size now" << link->getRecvBufferSize());
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Network send buffer size now" << link->getSendBufferSize());
}

Quarn::NetAddress HubMpxConnection::addressOf(QString const& text)
{
    Quarn::NetAddress address;
    address.setPort(0);
    if (!address.setAddress(text.simplified()))
        return Quarn::NetAddress();
    if (address.getPort() == 0)
        address.setPort(DEFAULT_PORT);
    return address;
}
