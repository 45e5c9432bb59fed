#include "hub/hubmsgqueue.h"

#include "baselibrary/trace.h"

HubMsgQueue::HubMsgQueue(QString const& name) : msName(name) {}

void HubMsgQueue::tracePacket(char const* what, PacketPointer const& packet) const
{
    if (!packet)
        return;
    if (packet->type() == Quarn::IpcPacket::eIpcTypeMsg) {
        QTRACE(Quarn::eTraceHub, TraceDebug,
               << msName << what << "MsgPacket" << packet->destination() << packet->source()
               << static_cast<Quarn::MsgPacket const&>(*packet).name());
    } else {
        QTRACE(Quarn::eTraceHub, TraceDebug,
               << msName << what << "DataPacket" << packet->destination() << packet->source());
    }
}

bool HubMsgQueue::send(PacketPointer const& packet)
{
    tracePacket("Send", packet);
    {
        std::lock_guard<std::mutex> lock(moMutex);
        if (muiBound != 0 && mtPackets.size() >= muiBound && packet && mfDroppable(*packet)) {
            ++muiDropped;
            return true;
        }
        mtPackets.push_back(packet);
        moNotEmpty.notify_one();
    }
    return true;
}

bool HubMsgQueue::enqueue(Quarn::Msg const& message, unsigned connectionId)
{
    return send(PacketPointer(new Quarn::MsgPacket(message, connectionId)));
}

bool HubMsgQueue::enqueueFirst(Quarn::Msg const& message, unsigned connectionId)
{
    PacketPointer const packet(new Quarn::MsgPacket(message, connectionId));
    tracePacket("Send first", packet);
    std::lock_guard<std::mutex> lock(moMutex);
    mtPackets.push_front(packet);
    moNotEmpty.notify_one();
    return true;
}

HubMsgQueue::PacketPointer HubMsgQueue::receive(Clock::time_point const* deadline)
{
    PacketPointer packet;
    {
        std::unique_lock<std::mutex> lock(moMutex);
        if (deadline != nullptr) {
            if (!moNotEmpty.wait_until(lock, *deadline, [this] { return !mtPackets.empty(); }))
                return packet;
        } else {
            moNotEmpty.wait(lock, [this] { return !mtPackets.empty(); });
        }
        packet = mtPackets.front();
        mtPackets.pop_front();
    }
    tracePacket("Receive", packet);
    return packet;
}

std::size_t HubMsgQueue::size() const
{
    std::lock_guard<std::mutex> lock(moMutex);
    return mtPackets.size();
}

void HubMsgQueue::setBound(std::size_t most, std::function<bool(Quarn::IpcPacket const&)> droppable)
{
    std::lock_guard<std::mutex> lock(moMutex);
    muiBound = droppable ? most : 0;
    mfDroppable = std::move(droppable);
}

std::size_t HubMsgQueue::takeDropped()
{
    std::lock_guard<std::mutex> lock(moMutex);
    std::size_t const dropped = muiDropped;
    muiDropped = 0;
    return dropped;
}
