#ifndef QUARN_MSGHANDLERATTACHED_H
#define QUARN_MSGHANDLERATTACHED_H

#include "baselibrary/buffer.h"
#include "baselibrary/context.h"
#include "baselibrary/ipcpacketreceive.h"
#include "baselibrary/ipcpacketsend.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msghandler.h"
#include "baselibrary/tcpsocketdata.h"
#include "baselibrary/tcpsocketselect.h"

#include <QString>

#include <boost/shared_ptr.hpp>
#include <deque>

namespace Quarn {

class MsgQueueAttached;
class MsgReceiveQueue;

// The transport of a context attached to the local hub: one loopback TCP
// connection to the hub router carrying framed packets both ways, and the
// context's inter-thread queue, whose wake-up socket sits in the same select
// set as the hub connection. One select wait serves packets from the hub,
// packets still to be written and items from the process's other threads;
// whatever arrives goes to the endpoint's receive queue.
//
// Construction is the attach: connect, send the attach request (with the
// hub's local secret) and wait for the hub manager's reply. The link is open
// while the hub socket is valid (status 0); a read, write or select failure
// closes it for good. Writes never block: packets wait in the send queue and
// the socket carries write interest only while packets wait. Packets are
// read with read-ahead (IpcPacketReceive): each loop reads until the receiver
// answers eIpcResultAgain, and a select that finds the hub socket readable
// is reported to the receiver. Everything runs on the owning context's
// thread; other threads only use the queue.
class MsgHandlerAttached : public MsgHandler {
public:
    static constexpr unsigned int DEFAULT_HUB_PORT = 30303;
    // The loopback port of the hub's router; a process-wide setting, taken
    // from QUARN_HUB_PORT when the process starts with it set.
    static unsigned int hubPort();
    static void setHubPort(unsigned int port);
    // The file of the run-time directory that holds the hub's local secret.
    static QString secretPath();

    MsgHandlerAttached(MachineName& machine, unsigned int contextId, Context::Type type, unsigned int flags,
                       MsgReceiveQueue& receiveQueue, QString const& title, QString const& name,
                       QString const& group);
    ~MsgHandlerAttached() override;

    bool wait(IpcResult& result, long long ms) override;
    bool nap(IpcResult& result, unsigned int ms) override;
    bool send(Msg const& msg) override;
    bool enqueue(boost::shared_ptr<IpcPacket> const& packet) override;
    bool flush(IpcResult& result) override;
    bool flushData(IpcResult& result, QString const& machine, unsigned int channel) override;
    boost::shared_ptr<MsgQueue> messageQueue() override;
    bool setMaximumSize(unsigned int bytes) override;
    unsigned int socket() const override;
    bool select(TCPSocketSelect& set) override;
    bool pending(TCPSocketSelect const& ready) override;
    bool enableStandaloneQueue() override;
    void notifyIpcClosed() override { mbIpcClosedPost = true; }
    void release() override;
    MsgAddress const& address() const override { return moAddress; }
    MsgAddress const& physicalAddress() const override { return moPhysicalAddress; }
    MsgAddress const& parentAddress() const override { return moParentAddress; }
    int status() const override;

private:
    bool linkOpen() const { return mpoSocket && mpoSocket->isValid(); }
    bool connectToHub(unsigned int flags);
    bool attach(MachineName& machine, Context::Type type, unsigned int flags, QString const& title, QString const& name,
                QString const& group);
    // True when nothing was queued into the receive queue.
    bool fillReceiveQueue(TCPSocketSelect const* ready);
    bool emptySendQueue(TCPSocketSelect const* ready, QByteArray const& machine, unsigned int channel);
    // The hub link failed: close it, then post or release the queue.
    void linkLost(char const* closeText);
    IpcResult disable(IpcResult reason, char const* why);
    bool flushQueue(IpcResult& result, QByteArray const& machine, unsigned int channel, bool data);

    MsgAddress moAddress;
    MsgAddress moPhysicalAddress;
    MsgAddress moParentAddress;
    MsgReceiveQueue& moReceiveQueue;
    TCPSocketSelect moSelect;
    TCPSocketSelect moClone;
    boost::shared_ptr<TCPSocketData> mpoSocket;
    std::deque<boost::shared_ptr<IpcPacket>> mtSendQueue;
    IpcPacketSend moSender;
    IpcPacketReceive moReceiver;
    boost::shared_ptr<MsgQueueAttached> mpoQueue;
    bool mbDetaching;
    QByteArray mqNoMachine;
    bool mbIpcClosedPost;
};

} // namespace Quarn

#endif
