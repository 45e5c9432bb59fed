#ifndef QUARN_DATACHANNELSHM_H
#define QUARN_DATACHANNELSHM_H

#include "baselibrary/datachannel.h"
#include "baselibrary/datachanneldetails.h"

#include <boost/shared_ptr.hpp>
#include <memory>

namespace Quarn {

class DatachannelSemaphore;
class Messaging;

// One block descriptor at the start of the shared block: where the block's
// data lies and how many bytes the sender put into it.
struct ShmBlock {
    quint32 muiOffset;
    quint32 muiSize;
    quint32 muiReserved;
};
static_assert(sizeof(ShmBlock) == 12, "a block descriptor has 12 bytes");

// The shared-memory transport: a ring of N fixed-size blocks in one shared
// block and two counting semaphores, the send semaphore counting free blocks
// and the receive semaphore counting filled ones. Both sides walk the ring in
// the same order. A block belongs to the sender from the moment it takes its
// count from the send semaphore until it posts the receive semaphore, and to
// the receiver from its receive wait until it posts the send semaphore; the
// descriptor's size is written before the post that publishes it.
class DatachannelImplShm : public DatachannelImpl {
public:
    static bool shmSetupReceive(XmlList const& sendDetails, DatachannelSetup& setup);
    static bool shmSetupSend(XmlList const& receiveDetails, DatachannelSetup& setup);
    // The layout of N blocks of S bytes: header bytes, slot bytes, total.
    static unsigned headerSize(unsigned count);
    static unsigned slotSize(unsigned size);
    static quint64 totalSize(unsigned count, unsigned size);

    DatachannelImplShm(boost::shared_ptr<MsgCondition> const& condition, DatachannelSetup& setup,
                       Authorization const& authorization);
    ~DatachannelImplShm() override;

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
    XmlList receiveDetails() override;
    Datachannel::Result connect(XmlList const& receiveDetails) override;
    void wake() override;

private:
    ShmBlock* block(unsigned index) const;
    Datachannel::Result waitOn(DatachannelSemaphore& semaphore);
    Datachannel::Result acquireSendBlock();
    void sealBuffer();
    Datachannel::Result putData();
    Datachannel::Result getData();

    unsigned muiCount;
    SharedMemoryProvider moProvider;
    std::shared_ptr<SharedMemory> mpoMemory;
    unsigned muiIndex;
    Extent moCurrent;
    bool mbHeld;
    boost::shared_ptr<Messaging> mpoMessaging;
    unsigned muiWaitPeriod;
    boost::shared_ptr<DatachannelSemaphore> mpoSendSemaphore;
    boost::shared_ptr<DatachannelSemaphore> mpoReceiveSemaphore;
};

} // namespace Quarn

#endif
