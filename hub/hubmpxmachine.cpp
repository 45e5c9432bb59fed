#include "hub/hubmpxmachine.h"

#include "hub/hubmpxcontext.h"
#include "hub/hubmain.h"

#include "baselibrary/trace.h"

// The link's bookkeeping only: it holds its packets and flags and never
// connects; the state machine of the connecting link builds on these.

HubMpxMachine::HubMpxMachine(unsigned connectionId, Utf8Key const& key)
    : muiConnectionId(connectionId), moName(QString::fromUtf8(key.bytes())), mbConnectAllowed(false), mbZombie(false)
{
    setMachine(moName.fullName());
}

HubMpxMachine::~HubMpxMachine() = default;

long long HubMpxMachine::check(quint64, Quarn::TCPSocketSelect&, Quarn::TCPSocketSelect*)
{
    return -1;
}

bool HubMpxMachine::closed() const
{
    return isZombie() && HubConnection::closed();
}

bool HubMpxMachine::connectAllowed() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mbConnectAllowed;
}

void HubMpxMachine::setDetails(Quarn::XmlList const& details)
{
    bool allowed = false;
    if (!details.get(allowed, QStringLiteral("ConnectAllowed")))
        return;
    std::lock_guard<std::mutex> lock(moLock);
    mbConnectAllowed = allowed;
}

bool HubMpxMachine::addMessage(PacketPointer const& packet)
{
    bool const first = addPending(packet);
    boost::shared_ptr<HubMpxContext> const context = hubMpxContext();
    if (first && context)
        context->wakeup();
    return first;
}

void HubMpxMachine::zombie()
{
    std::lock_guard<std::mutex> lock(moLock);
    mbZombie = true;
}

bool HubMpxMachine::isZombie() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return mbZombie;
}

bool HubMpxMachine::shouldDefer(Quarn::MachineName const&)
{
    return false;
}

bool HubMpxMachine::completeAccept(Quarn::TCPSocketSelect&, Quarn::Msg const&,
                                   boost::shared_ptr<Quarn::TCPSocketData> const& socket)
{
    if (socket)
        socket->close();
    return false;
}

void HubMpxMachine::pingedBy(bool, quint64, Quarn::TCPSocketSelect&, Quarn::TCPSocketSelect*) {}

void HubMpxMachine::adoptNotifications(HubMpxPendingMachineNotices&, HubMpxPendingRouteNotices&) {}

void HubMpxMachine::returnNotifications(HubMpxPendingMachineNotices&, HubMpxPendingRouteNotices&) {}

void HubMpxMachine::discardNotifications(Quarn::MachineName const&) {}
