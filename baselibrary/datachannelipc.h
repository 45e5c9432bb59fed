#ifndef QUARN_DATACHANNELIPC_H
#define QUARN_DATACHANNELIPC_H

#include "baselibrary/datachannel.h"
#include "baselibrary/datachanneldetails.h"

#include <QElapsedTimer>

#include <boost/shared_ptr.hpp>
#include <deque>

namespace Quarn {

class DataPacket;
class Messaging;

// The packet transport: each buffer travels as one data packet through the
// thread's messaging and the hubs. With synchronization "Windowed" the
// receiver answers each data packet with an empty acknowledgement and the
// sender keeps at most the buffer count unacknowledged (credits). Packets are
// reused once the link has sent them (the pool, oldest first); a packet in
// the pool is touched only after it is marked transmitted. A receiver takes
// packets only from the peer it was set up with, with the channel's
// authorization. Used by the thread whose messaging carries it.
class DatachannelImplIPC : public DatachannelImpl {
public:
    static bool ipcSetupReceive(XmlList const& sendDetails, DatachannelSetup& setup);
    static bool ipcSetupSend(XmlList const& receiveDetails, DatachannelSetup& setup);

    DatachannelImplIPC(boost::shared_ptr<MsgCondition> const& condition, DatachannelSetup& setup,
                       Authorization const& authorization);
    ~DatachannelImplIPC() override;

    Datachannel::Result send(Extent const& extent, bool flush) override;
    using DatachannelImpl::send;
    Datachannel::Result receive(Extent& extent) override;
    using DatachannelImpl::receive;
    Datachannel::Result available(Extent& extent) override;
    unsigned availableSize() override;
    Datachannel::Result flush() override;
    Datachannel::Result getReceiveBuffer(Extent& extent) override;
    Datachannel::Result releaseBuffer() override;
    Datachannel::Result getSendBuffer(Extent& extent) override;
    Datachannel::Result sendBuffer(unsigned length) override;
    Datachannel::Result used(unsigned count) override;
    void applyThrottle() override;
    XmlList receiveDetails() override;
    Datachannel::Result connect(XmlList const& receiveDetails) override;
    Datachannel::Compression compression() override;
    void compression(Datachannel::Compression compression) override;

    // The longest a sender waits for acknowledgements before it reports
    // eMessagePending.
    static unsigned const WAIT_PERIOD = 1000;

private:
    Datachannel::Result acquireSendPacket();
    Datachannel::Result putData();
    Datachannel::Result getData();
    boost::shared_ptr<DataPacket> newPacket(unsigned capacity, unsigned channel, unsigned control);
    bool fromPeer(DataPacket const& packet) const;
    bool compressing() const;

    unsigned muiAckId;
    unsigned muiCredits;
    unsigned muiBufferCount;
    Datachannel::Synchronization meSynchronization;
    bool mbCompressOnSend;
    boost::shared_ptr<DataPacket> mpoCurrent;
    unsigned muiTickLeft;
    unsigned muiTickLength;
    QElapsedTimer moTick;
    boost::shared_ptr<Messaging> mpoMessaging;
    MsgAddress moReturnAddress;
    bool mbLocal;
    std::deque<boost::shared_ptr<DataPacket>> mtPool;
};

} // namespace Quarn

#endif
