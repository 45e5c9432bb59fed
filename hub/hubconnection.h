#ifndef HUB_HUBCONNECTION_H
#define HUB_HUBCONNECTION_H

#include "baselibrary/ipcpacket.h"
#include "baselibrary/ipcpacketreceive.h"
#include "baselibrary/ipcpacketsend.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketselect.h"

#include <boost/shared_ptr.hpp>

#include <deque>
#include <mutex>

// One TCP link of the hub with its two packet lists. The select thread that
// owns the link alone touches the socket, the send queue, the sender and the
// receiver; any thread may hand packets over through the pending list, which
// moPendingLock guards. A packet leaves the send queue only once it is written
// whole; the first packet of the send queue is the one being written. The
// socket may be an encrypted one: packets are sent once it is established,
// the readiness it waits for decides what the select sets hold, and bytes it
// has decrypted but not handed out are read without waiting for readiness,
// and so are bytes the receiver has read ahead.
class HubConnection {
public:
    using PacketPointer = boost::shared_ptr<Quarn::IpcPacket>;

    HubConnection();
    explicit HubConnection(boost::shared_ptr<Quarn::TCPSocketData> const& socket);
    virtual ~HubConnection();

    // One service pass; the milliseconds after which the link needs another
    // pass, -1 for none.
    virtual long long check(quint64 now, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result) = 0;
    virtual bool closed() const;
    virtual bool checkSend(bool& drained, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    virtual bool add(Quarn::TCPSocketSelect& master, PacketPointer const& packet);

    void setSocket(boost::shared_ptr<Quarn::TCPSocketData> const& socket);
    boost::shared_ptr<Quarn::TCPSocketData> const& socket() const { return mpoSocket; }
    void setMaximumSize(unsigned size);
    void close(Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    void shutdown(Quarn::TCPShutdownType direction, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    bool checkReceive(bool& gotPacket, Quarn::TCPSocketSelect& master, Quarn::TCPSocketSelect* result);
    PacketPointer getPacket(unsigned id);
    // Bytes wait inside the socket that no readiness announces: the link
    // wants its next pass at once.
    bool inputBuffered() const;
    // Packets are read in blocks (IpcPacketReceive read-ahead): for links
    // whose socket is read by this object alone for its whole life. Such a
    // link calls noteWait with each wait's result once, before the
    // checkReceive calls of that pass.
    void setReadAhead();
    void noteWait(Quarn::TCPSocketSelect const* result);

    // True when the list was empty before: the caller wakes the select thread.
    bool addPending(PacketPointer const& packet);
    bool prependPending(PacketPointer const& packet);
    bool transferPending(std::size_t& count, Quarn::TCPSocketSelect& master);
    bool recoverUnsentPackets();
    void discardPending();

    std::size_t sendQueueSize() const { return mtSendQueue.size(); }
    std::size_t pendingSize() const;

private:
    // After a send that would block: the readiness the socket waits for.
    void waitToSend(Quarn::TCPSocketSelect& master);
    // Whether the wait found what a read of the socket needs.
    bool readable(Quarn::TCPSocketSelect const* result) const;

    HubConnection(HubConnection const&) = delete;
    HubConnection& operator=(HubConnection const&) = delete;

    boost::shared_ptr<Quarn::TCPSocketData> mpoSocket;
    mutable std::mutex moPendingLock;
    std::deque<PacketPointer> mtPending;
    std::deque<PacketPointer> mtSendQueue;
    Quarn::IpcPacketSend moSender;
    Quarn::IpcPacketReceive moReceiver;
};

#endif
