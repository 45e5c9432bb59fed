/*
 * Drives the hub's end of a link to one local process, from accept to close. Each pass of check
 * sends off the reply left by enable, applies a shutdown or close asked for through the flags,
 * enforces the attach deadline, takes over pending packets, then reads and writes. receive admits
 * a packet by attach state and source address, replaces its stamp and gives it to the router
 * context's dispatch. Other threads leave only atomic flags, pending packets, and addresses under
 * moAddressLock; the socket itself is worked from check.
 */
#include "hub/hubrouterconnection.h"

#include "hub/hubmain.h"
#include "hub/hubmanagercontext.h"
#include "hub/hubroutercontext.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"
#include "platform/accounts.h"
#include "platform/localsocketapi.h"

#include <algorithm>

using Quarn::MsgAddress;
using Quarn::TCPSocketSelect;

namespace {

unsigned const ENABLED_MAXIMUM_SIZE = 2147483647u;

// Serves trace lines only. A plain data packet has no name and shows as an empty string.
QString packetName(Quarn::IpcPacket const& packet)
{
    switch (packet.type()) {
    case Quarn::IpcPacket::eIpcTypeMsg:
        return static_cast<Quarn::MsgPacket const&>(packet).name();
    case Quarn::IpcPacket::eIpcTypeDataMsg:
        return static_cast<Quarn::DataMsgPacket const&>(packet).name();
    default:
        return QString();
    }
}

// The request with which a process attaches: a plain message for the hub
// manager in the form a process uses before it has an address.
bool isAttachRequest(Quarn::IpcPacket const& packet)
{
    // The type test comes first because the cast to MsgPacket is valid only for that packet type.
    return packet.type() == Quarn::IpcPacket::eIpcTypeMsg &&
           packet.destination().type() == Quarn::eAddressHubLink && packet.destination().id() == MsgAddress::Manager &&
           static_cast<Quarn::MsgPacket const&>(packet).name() == QLatin1String("HubMgrAttachRequest");
}

// The identity of the user who made the other end of the link; empty when
// the system cannot tell.
QByteArray peerIdentity(boost::shared_ptr<Quarn::TCPSocketData> const& socket)
{
    unsigned uid = 0;
    // A missing socket is treated like a failed lookup: the link is still made, but its messages
    // carry the empty identity.
    if (!socket || !Quarn::Platform::loopbackPeerUid(static_cast<int>(socket->socket()), uid)) {
        QTRACE(Quarn::eTraceHub, TraceAlways,
               << "The user of a new connection cannot be told: its messages carry no identity");
        return QByteArray();
    }
    // A user id of 1000 gives the text S-1-22-1-1000.
    return Quarn::Platform::sidToText(Quarn::Platform::sidForUser(uid)).toLatin1();
}

} // namespace

// A link made this way has id 0, which HubRouterContext::add refuses, and an empty identity.
HubRouterConnection::HubRouterConnection()
    : muiId(0), mbClose(false), mbShutdown(false), mbWaitForDisconnect(false), mbWaitForEndOfDay(false),
      muiShutdownTime(0), mbEnabled(false), muiAttachDeadline(Quarn::Context::systemTime() + ATTACH_MS),
      mbAttached(false)
{
}

// The attach deadline runs from this moment: a link made at 50000 with an ATTACH_MS of 10000 is
// closed by the first pass at 60000 or later that still finds it unattached.
HubRouterConnection::HubRouterConnection(boost::shared_ptr<Quarn::TCPSocketData> const& socket, unsigned id)
    : HubConnection(socket), muiId(id), mqIdentity(peerIdentity(socket)), mbClose(false), mbShutdown(false),
      mbWaitForDisconnect(false), mbWaitForEndOfDay(false), muiShutdownTime(0), mbEnabled(false),
      muiAttachDeadline(Quarn::Context::systemTime() + ATTACH_MS), mbAttached(false)
{
    setReadAhead();
}

bool HubRouterConnection::attached() const
{
    // A true answer is cached, so the manager is asked only until the process has attached. The
    // cache also keeps the link attached if the manager's row goes away later.
    if (mbAttached.load())
        return true;
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    if (address().isValid() || (manager && manager->process(muiId)))
        mbAttached.store(true);
    return mbAttached.load();
}

Quarn::MsgAddress HubRouterConnection::address() const
{
    std::lock_guard<std::mutex> lock(moAddressLock);
    return moAddress;
}

Quarn::MsgAddress HubRouterConnection::physicalAddress() const
{
    std::lock_guard<std::mutex> lock(moAddressLock);
    return moPhysicalAddress;
}

void HubRouterConnection::startShutdown(quint64 deadline)
{
    if (mbClose.load())
        return;
    // The deadline is stored before the flag. In the other order check could see the shutdown with
    // the time still 0 and close the link without any grace period.
    muiShutdownTime.store(deadline);
    mbShutdown.store(true);
}

void HubRouterConnection::enable(boost::shared_ptr<HubManagerProcess> const& process)
{
    {
        // Both addresses and the reply change under one lock, so check cannot take the reply
        // before the addresses that belong with it are set.
        std::lock_guard<std::mutex> lock(moAddressLock);
        moAddress = process->address();
        moPhysicalAddress = process->idAddress();
        mpoPendingReply = process->takeCreateReply();
    }
    unsigned const flags = process->flags();
    mbWaitForDisconnect.store((flags & HubManagerProcess::eFlagWaitForDisconnect) != 0);
    mbWaitForEndOfDay.store((flags & HubManagerProcess::eFlagWaitForEndOfDay) != 0);
    // A signal rather than a state: check takes it up on its own thread, raises the size cap and
    // clears it again.
    mbEnabled.store(true);
}

void HubRouterConnection::sendShutdown()
{
    // Cleared before the post is queued, so a later endOfDayLocked finds this link no longer
    // waiting and does not send the post twice. Waking the router-select thread is left to the
    // caller, which does it once for all links.
    mbWaitForEndOfDay.store(false);
    Quarn::Msg const post(Quarn::Authorization(), hubRouterAddress(), address(), QStringLiteral("HubRtrShutdownPost"),
                          Quarn::XmlList());
    addPending(PacketPointer(new Quarn::MsgPacket(post, muiId)));
}

// Runs one pass and returns how long the caller may wait before the next: -1 sets no limit, 0 asks
// for another pass at once. Every path that closes the link returns straight away, so no later
// step uses the closed socket.
long long HubRouterConnection::check(quint64 now, TCPSocketSelect& master, TCPSocketSelect* result)
{
    long long timeout = -1;
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    HubConnection::PacketPointer reply;
    {
        std::lock_guard<std::mutex> lock(moAddressLock);
        // The swap makes the reply leave once only. It is dispatched after the lock is released,
        // since dispatch may call address() on this same link and the mutex is not recursive.
        reply.swap(mpoPendingReply);
    }
    if (reply && router)
        router->dispatch(reply, &timeout);
    if (mbShutdown.load()) {
        quint64 const deadline = muiShutdownTime.load();
        // With a deadline of 90000 and a time of 88500 the wait is 1500. At 90000 the link is
        // closed, unless its process was enabled with the wait-for-disconnect flag.
        if (mbWaitForDisconnect.load() || now < deadline) {
            timeout = static_cast<long long>(deadline) - static_cast<long long>(now);
        } else {
            QTRACE(Quarn::eTraceHub, TraceDebug, << "Shutdown grace period has expired");
            mbClose.store(true);
        }
    }
    // Tested after the shutdown step, so a grace period that has just run out closes the link in
    // this same pass.
    if (mbClose.load()) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Close the connection");
        close(master, result);
        return timeout;
    }
    if (!attached()) {
        if (now >= muiAttachDeadline) {
            QTRACE(Quarn::eTraceHub, TraceNormal, << "Connection" << muiId << "of" << mqIdentity.constData()
                                                    << "did not attach in time: closed");
            close(master, result);
            return timeout;
        }
        // The unsigned difference cannot wrap, as now is below the deadline here. A shorter wait
        // already set, such as 0 after a dispatch, is kept.
        long long const left = static_cast<long long>(muiAttachDeadline - now);
        timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (mbEnabled.load()) {
        // The size cap of an enabled link, set on this thread, which alone
        // drives the receiver.
        setMaximumSize(std::min(ENABLED_MAXIMUM_SIZE, Quarn::IpcPacket::sizeCap()));
        mbEnabled.store(false);
    }
    std::size_t count = 0;
    if (!transferPending(count, master)) {
        close(master, result);
        return timeout;
    }
    receive(timeout, master, result);
    if (closed())
        return timeout;
    bool drained = false;
    // Several packets may leave in one pass while the socket takes them.
    for (unsigned i = 0; i < PACKETS_PER_PASS && sendQueueSize() != 0; ++i) {
        std::size_t const before = sendQueueSize();
        if (!checkSend(drained, master, result)) {
            close(master, result);
            return timeout;
        }
        // A queue that did not shrink means no whole packet left: stop here and let a later pass
        // go on.
        if (sendQueueSize() == before)
            break;
    }
    return timeout;
}

bool HubRouterConnection::mayEnter(Quarn::IpcPacket const& packet) const
{
    return isAttachRequest(packet) || attached();
}

void HubRouterConnection::receive(long long& timeout, TCPSocketSelect& master, TCPSocketSelect* result)
{
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    noteWait(result);
    for (unsigned i = 0; i < PACKETS_PER_PASS; ++i) {
        bool gotPacket = false;
        if (!checkReceive(gotPacket, master, result)) {
            close(master, result);
            return;
        }
        if (!gotPacket)
            return;
        HubConnection::PacketPointer const packet = getPacket(muiId);
        if (!packet)
            return;
        QTRACE(Quarn::eTraceHub, TraceVerbose, << "Got a packet, process it, connection id is" << muiId);
        QTRACE(Quarn::eTraceHub, TraceDebug, << "From" << packet->source());
        QTRACE(Quarn::eTraceHub, TraceDebug, << "For " << packet->destination());
        // Tested for each packet, so a process that sends more behind its attach request, before
        // the manager has its row, loses the link.
        if (!mayEnter(*packet)) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Connection" << muiId << "has not attached: refused"
                                                    << packetName(*packet) << "for" << packet->destination()
                                                    << "and closed the connection");
            close(master, result);
            return;
        }
        // Data packets must name the physical address as their source, all others the address
        // given by enable.
        if (packet->type() == Quarn::IpcPacket::eIpcTypeData) {
            Quarn::MsgAddress const expected = physicalAddress();
            if (packet->source() != expected.binary()) {
                QTRACE(Quarn::eTraceHub, TraceAlways, << "Data packet for" << packet->destination()
                                                        << "has invalid source address" << packet->source()
                                                        << "expected" << expected);
                close(master, result);
                return;
            }
        } else {
            Quarn::MsgAddress const expected = address();
            if (packet->source() != expected.binary()) {
                QTRACE(Quarn::eTraceHub, TraceAlways, << "Message packet" << packetName(*packet) << "for"
                                                        << packet->destination()
                                                        << "has invalid source address" << packet->source()
                                                        << "expected" << expected);
                close(master, result);
                return;
            }
        }
        // Whatever stamp the process wrote is replaced by the link's own.
        HubConnection::PacketPointer const stamped = Quarn::IpcPacket::withStamp(packet, mqIdentity);
        if (!stamped) {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Packet" << packetName(*packet) << "for" << packet->destination()
                                                    << "cannot carry its sender's stamp: closed the connection");
            close(master, result);
            return;
        }
        // Passing the timeout marks the call as made on the router-select thread: dispatch may
        // then put the packet straight on another local link and set the wait to 0. A refused
        // packet closes the link it came from.
        if (!router || !router->dispatch(stamped, &timeout)) {
            close(master, result);
            return;
        }
        // Read on while the socket has more: the read interest stays set,
        // so a pass that stopped early is followed by another.
        if (result == nullptr)
            break;
    }
    // Bytes already read ahead announce no readiness: a pass that stopped
    // after a packet with more of them held asks for the next pass at once.
    if (inputBuffered())
        timeout = 0;
}
