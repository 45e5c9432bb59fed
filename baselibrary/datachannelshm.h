#ifndef QUARN_DATACHANNELSHM_H
#define QUARN_DATACHANNELSHM_H

#include "baselibrary/datachannel.h"
#include "baselibrary/datachanneldetails.h"

#include <boost/shared_ptr.hpp>
#include <functional>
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

// Moves records through a ring of equal blocks in one shared mapping. Two
// semaphores hand the blocks over: one holds as many counts as there are
// empty blocks, the other as many as there are full ones, and both ends step
// round the ring in one order, so neither ever touches a block the other
// holds. A block is the sender's between taking an empty count and giving a
// full one, and the receiver's between taking a full count and giving the
// empty one back; a block's length is stored before its full count is given,
// so the receiver never reads a length still being written.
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
    // A wait on one of the semaphores; beforeSleeping runs when the wait
    // finds no count and is about to sleep.
    Datachannel::Result waitOn(DatachannelSemaphore& semaphore, std::function<void()> const& beforeSleeping = nullptr);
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
