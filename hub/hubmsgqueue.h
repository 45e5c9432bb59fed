#ifndef HUB_HUBMSGQUEUE_H
#define HUB_HUBMSGQUEUE_H

#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"

#include <QString>

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

// The inbound packet queue of one queue-driven hub thread. Any thread may
// append; only the owning thread takes packets out, oldest first, in the order
// in which the appends took the mutex. The mutex guards the packet list only
// and is never held while a packet is handled; every append signals the
// not-empty condition once. The queue grows without bound, unless a bound is
// set: then a packet the bound's rule lets go is dropped (and counted) while
// the queue holds that many packets; the others are always queued.
class HubMsgQueue {
public:
    using Clock = std::chrono::steady_clock;
    using PacketPointer = boost::shared_ptr<Quarn::IpcPacket>;

    explicit HubMsgQueue(QString const& name);

    QString const& name() const { return msName; }

    // Appends the packet and wakes the receiver; always true.
    bool send(PacketPointer const& packet);
    // Appends the message as a message packet with the given packet id.
    bool enqueue(Quarn::Msg const& message, unsigned connectionId);
    // Puts the message ahead of every packet waiting (a stop request that
    // must not wait behind a backlog).
    bool enqueueFirst(Quarn::Msg const& message, unsigned connectionId);
    // The oldest packet, waiting for one; null deadline: without limit. An
    // empty pointer only when the deadline passed with the queue empty.
    PacketPointer receive(Clock::time_point const* deadline);

    std::size_t size() const;

    // At most `most` packets once full, dropping those `droppable` accepts.
    void setBound(std::size_t most, std::function<bool(Quarn::IpcPacket const&)> droppable);
    // The packets dropped since the last call.
    std::size_t takeDropped();

private:
    HubMsgQueue(HubMsgQueue const&) = delete;
    HubMsgQueue& operator=(HubMsgQueue const&) = delete;

    void tracePacket(char const* what, PacketPointer const& packet) const;

    QString const msName;
    mutable std::mutex moMutex;
    std::condition_variable moNotEmpty;
    std::deque<PacketPointer> mtPackets;
    std::size_t muiBound = 0;  // 0: none
    std::function<bool(Quarn::IpcPacket const&)> mfDroppable;
    std::size_t muiDropped = 0;
};

#endif
