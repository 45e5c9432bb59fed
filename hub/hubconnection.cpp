/*
 * Moves packets between the hub's threads and one TCP socket. Other threads put packets on the
 * pending list; the select thread shifts them to the send queue with transferPending, where add
 * tries to send at once and checkSend carries on when the socket is ready again. The master set
 * holds what the link waits for, and the result set holds what the last wait found. Since an
 * encrypted socket may need to read in order to send, or write in order to receive, both
 * directions share the read and write bits, and each must leave standing a bit the other still
 * needs.
 */
#include "hub/hubconnection.h"

#include "baselibrary/trace.h"

using Quarn::TCPSocketSelect;

HubConnection::HubConnection() : mpoSocket(new Quarn::TCPSocketData(QStringLiteral("Unknown"))) {}

HubConnection::HubConnection(boost::shared_ptr<Quarn::TCPSocketData> const& socket)
    : mpoSocket(socket), moSender(socket), moReceiver(socket)
{
}

HubConnection::~HubConnection() = default;

// The send queue is emptied but the pending list stays. Packets that must survive a change of
// socket have to go back through recoverUnsentPackets before this call.
void HubConnection::setSocket(boost::shared_ptr<Quarn::TCPSocketData> const& socket)
{
    mpoSocket = socket;
    moSender.setSocket(socket);
    moReceiver.setSocket(socket);
    mtSendQueue.clear();
}

void HubConnection::setMaximumSize(unsigned size)
{
    moReceiver.setMaximumSize(size);
}

bool HubConnection::closed() const
{
    return !mpoSocket || !mpoSocket->isValid();
}

void HubConnection::close(TCPSocketSelect& master, TCPSocketSelect* result)
{
    if (!mpoSocket)
        return;
    // A socket disabled by a failed send or receive still holds its handle:
    // it leaves the sets before the handle is closed, or the next wait fails.
    master.clear(*mpoSocket, TCPSocketSelect::eSelectAll);
    if (result != nullptr)
        result->clear(*mpoSocket, TCPSocketSelect::eSelectAll);
    mpoSocket->close();
}

// When the one direction cannot be shut down, the whole socket is closed and leaves the sets.
void HubConnection::shutdown(Quarn::TCPShutdownType direction, TCPSocketSelect& master, TCPSocketSelect* result)
{
    if (!mpoSocket || !mpoSocket->shutdown(direction))
        close(master, result);
}

void HubConnection::waitToSend(TCPSocketSelect& master)
{
    if (!mpoSocket->sendNeedsReadable()) {
        master.set(*mpoSocket, TCPSocketSelect::eSelectReadWrite);
        return;
    }
    // The send is held up until something can be read, so waiting for writability would wake the
    // thread for nothing; the write bit stays only if a receive needs it.
    master.set(*mpoSocket, TCPSocketSelect::eSelectRead);
    if (!mpoSocket->recvNeedsWritable())
        master.clear(*mpoSocket, TCPSocketSelect::eSelectWrite);
}

bool HubConnection::add(TCPSocketSelect& master, PacketPointer const& packet)
{
    mtSendQueue.push_back(packet);
    // An earlier packet is still being written, and the sender must not be given another before it
    // is done. checkSend takes this one up in its turn.
    if (mtSendQueue.size() > 1)
        return true;
    moSender.set(packet);
    if (mpoSocket->established()) {
        Quarn::IpcResult const sent = moSender.send();
        if (sent == Quarn::eIpcResultOk) {
            mtSendQueue.pop_front();
        } else if (sent == Quarn::eIpcResultAgain) {
            waitToSend(master);
        } else {
            QTRACE(Quarn::eTraceHub, TraceAlways, << "Connection has closed or had an error");
            // The packet stays in the send queue, where recoverUnsentPackets can still find it.
            return false;
        }
    } else {
        // Nothing is sent before the socket is established, but the sender already holds the
        // packet, so a later checkSend can start on it.
        master.set(*mpoSocket, TCPSocketSelect::eSelectWriteOnly);
    }
    return true;
}

bool HubConnection::checkSend(bool& drained, TCPSocketSelect& master, TCPSocketSelect* result)
{
    if (mtSendQueue.empty() || result == nullptr)
        return true;
    // Noted before the send, which may change what the socket waits for. The parameter drained is
    // only ever set to true here, so the caller must clear it first.
    bool const waitedForRead = mpoSocket->sendNeedsReadable();
    if (!result->isSet(*mpoSocket, TCPSocketSelect::eSelectWrite) &&
        !(waitedForRead && result->isSet(*mpoSocket, TCPSocketSelect::eSelectRead)))
        return true;
    Quarn::IpcResult const sent = moSender.send();
    if (sent == Quarn::eIpcResultOk) {
        mtSendQueue.pop_front();
        if (mtSendQueue.empty()) {
            if (!mpoSocket->recvNeedsWritable())
                master.clear(*mpoSocket, TCPSocketSelect::eSelectWrite);
            drained = true;
        } else {
            moSender.set(mtSendQueue.front());
            // While the send waited for input, waitToSend may have taken the write bit away; the
            // next packet needs it back.
            if (waitedForRead)
                master.set(*mpoSocket, TCPSocketSelect::eSelectWrite);
        }
        return true;
    }
    if (sent == Quarn::eIpcResultAgain) {
        // If the send waited for writability before and still does, the bits already fit and are
        // left alone.
        if (waitedForRead || mpoSocket->sendNeedsReadable())
            waitToSend(master);
        return true;
    }
    QTRACE(Quarn::eTraceHub, TraceAlways, << "Connection has closed or had an error");
    return false;
}

bool HubConnection::readable(TCPSocketSelect const* result) const
{
    return mpoSocket->bufferedInput() ||
           (result != nullptr && (result->isSet(*mpoSocket, TCPSocketSelect::eSelectRead) ||
                                  (mpoSocket->recvNeedsWritable() &&
                                   result->isSet(*mpoSocket, TCPSocketSelect::eSelectWrite))));
}

void HubConnection::noteWait(TCPSocketSelect const* result)
{
    if (readable(result))
        moReceiver.noteReadable();
}

bool HubConnection::checkReceive(bool& gotPacket, TCPSocketSelect& master, TCPSocketSelect* result)
{
    bool const waitedForWrite = mpoSocket->recvNeedsWritable();
    // Input the receiver has read ahead counts too, as no wait would announce it.
    if (!readable(result) && !moReceiver.inputHeld())
        return true;
    Quarn::IpcResult const received = moReceiver.receive();
    if (received == Quarn::eIpcResultOk || received == Quarn::eIpcResultPending) {
        gotPacket = true;
    } else if (received != Quarn::eIpcResultAgain) {
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Connection has closed or had an error");
        return false;
    }
    if (mpoSocket->recvNeedsWritable())
        master.set(*mpoSocket, TCPSocketSelect::eSelectWrite);
    else if (waitedForWrite && mtSendQueue.empty())
        master.clear(*mpoSocket, TCPSocketSelect::eSelectWrite);
    return true;
}

HubConnection::PacketPointer HubConnection::getPacket(unsigned id)
{
    return moReceiver.get(id);
}

bool HubConnection::inputBuffered() const
{
    return mpoSocket && mpoSocket->isValid() && (mpoSocket->bufferedInput() || moReceiver.inputHeld());
}

void HubConnection::setReadAhead()
{
    moReceiver.setReadAhead(true);
}

bool HubConnection::addPending(PacketPointer const& packet)
{
    std::lock_guard<std::mutex> lock(moPendingLock);
    // Tested under the same lock as the push, so when several threads add to an empty list, one of
    // them gets true and wakes the select thread.
    bool const wasEmpty = mtPending.empty();
    mtPending.push_back(packet);
    return wasEmpty;
}

bool HubConnection::prependPending(PacketPointer const& packet)
{
    std::lock_guard<std::mutex> lock(moPendingLock);
    bool const wasEmpty = mtPending.empty();
    mtPending.push_front(packet);
    return wasEmpty;
}

bool HubConnection::transferPending(std::size_t& count, TCPSocketSelect& master)
{
    // Counts the packets already queued plus those handed to add, even if add sent them at once: 2
    // queued and 3 pending give 5.
    count = mtSendQueue.size();
    std::lock_guard<std::mutex> lock(moPendingLock);
    while (!mtPending.empty()) {
        PacketPointer const packet = mtPending.front();
        mtPending.pop_front();
        // On failure the packet has already moved to the send queue and is not counted; the rest
        // stay pending.
        if (!add(master, packet))
            return false;
        ++count;
    }
    return true;
}

bool HubConnection::recoverUnsentPackets()
{
    if (mtSendQueue.empty())
        return false;
    moSender.setSocket(mpoSocket);
    std::lock_guard<std::mutex> lock(moPendingLock);
    while (!mtSendQueue.empty()) {
        // Going from back to front keeps the order: with A, B in the send queue and C pending, the
        // list becomes B, C and then A, B, C. A packet written in part goes back whole.
        mtPending.push_front(mtSendQueue.back());
        mtSendQueue.pop_back();
    }
    return true;
}

void HubConnection::discardPending()
{
    std::lock_guard<std::mutex> lock(moPendingLock);
    mtPending.clear();
}

std::size_t HubConnection::pendingSize() const
{
    std::lock_guard<std::mutex> lock(moPendingLock);
    return mtPending.size();
}
