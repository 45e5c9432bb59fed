#include "baselibrary/datachannelshm.h"

#include "baselibrary/context.h"
#include "baselibrary/datachannelsemaphore.h"
#include "baselibrary/messaging.h"
#include "baselibrary/trace.h"

#include <algorithm>

namespace Quarn {

namespace {

using Result = Datachannel::Result;

unsigned const WAIT_PERIOD = 1000;
// No channel shares more than this.
quint64 const LARGEST_BLOCK = quint64(1) << 30;

} // namespace

unsigned DatachannelImplShm::headerSize(unsigned count)
{
    return 12 * count + ((count & 1) != 0 ? 4 : 0);
}

unsigned DatachannelImplShm::slotSize(unsigned size)
{
    return (size + 7) & ~7u;
}

quint64 DatachannelImplShm::totalSize(unsigned count, unsigned size)
{
    return quint64(12) * count + ((count & 1) != 0 ? 4 : 0) + quint64(count) * ((quint64(size) + 7) & ~quint64(7));
}

bool DatachannelImplShm::shmSetupReceive(XmlList const& sendDetails, DatachannelSetup& setup)
{
    unsigned size = 0;
    unsigned count = 0;
    if (!sendDetails.get(size, QStringLiteral("ShmBufferSize")) || size == 0) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid buffer size supplied");
        return false;
    }
    if (!sendDetails.get(count, QStringLiteral("ShmBufferCount")) || count == 0) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid buffer count supplied");
        return false;
    }
    quint64 const total = totalSize(count, size);
    if (total > LARGEST_BLOCK) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid buffer size supplied" << size << count);
        return false;
    }
    boost::shared_ptr<Messaging> const messaging = Context::messaging();
    if (!messaging || !messaging->valid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No messaging subsystem");
        return false;
    }
    datachannelPrepareReceive();
    if (!setup.moProvider.allocate(static_cast<unsigned>(total))) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to allocate shared memory");
        return false;
    }
    setup.mpoMemory = datachannelAttach(setup.moProvider.id());
    if (!setup.mpoMemory) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to attach to shared memory");
        setup.moProvider.release();
        return false;
    }
    setup.mpoSendSemaphore.reset(new DatachannelSemaphore(count, count));
    if (!setup.mpoSendSemaphore->isValid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to initialize send semaphore");
        setup.mpoSendSemaphore.reset();
        setup.mpoMemory.reset();
        setup.moProvider.release();
        return false;
    }
    // The receiver's wake may stand beside a full ring: one count more.
    setup.mpoReceiveSemaphore.reset(new DatachannelSemaphore(0u, count + 1));
    if (!setup.mpoReceiveSemaphore->isValid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to initialize receive semaphore");
        setup.mpoSendSemaphore.reset();
        setup.mpoReceiveSemaphore.reset();
        setup.mpoMemory.reset();
        setup.moProvider.release();
        return false;
    }
    Datachannel::addDatachannel(*messaging, setup.muiReceiveId, Datachannel::eTransportMemory);
    auto* blocks = reinterpret_cast<ShmBlock*>(setup.mpoMemory->base());
    unsigned const header = headerSize(count);
    unsigned const slot = slotSize(size);
    for (unsigned i = 0; i < count; ++i)
        blocks[i] = ShmBlock{header + i * slot, 0, 0};
    setup.muiShmBufferSize = size;
    setup.muiShmBufferCount = count;
    setup.mbConnected = true;
    return true;
}

bool DatachannelImplShm::shmSetupSend(XmlList const& receiveDetails, DatachannelSetup& setup)
{
    QString type;
    receiveDetails.get(type, QStringLiteral("Type"));
    if (type == QLatin1String("Send")) {
        setup.mbIsSend = true;
        setup.mbConnected = false;
        return true;
    }
    unsigned long long pid = 0;
    unsigned long long sendHandle = 0;
    unsigned long long receiveHandle = 0;
    unsigned size = 0;
    unsigned count = 0;
    if (!receiveDetails.get(pid, QStringLiteral("ProcessId"))) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No process id supplied");
        return false;
    }
    if (!receiveDetails.get(sendHandle, QStringLiteral("SendHandle"))) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No send handle supplied");
        return false;
    }
    if (!receiveDetails.get(receiveHandle, QStringLiteral("ReceiveHandle"))) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No receive handle supplied");
        return false;
    }
    if (!receiveDetails.get(size, QStringLiteral("ShmBufferSize")) || size == 0) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid send channel buffer size supplied");
        return false;
    }
    if (!receiveDetails.get(count, QStringLiteral("ShmBufferCount")) || count == 0) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid send channel count size supplied");
        return false;
    }
    SharedMemoryId const id(receiveDetails, QStringLiteral("MemoryId"));
    std::shared_ptr<SharedMemory> memory;
    if (id && id.size() >= totalSize(count, size))
        memory = datachannelAttach(id);
    if (!memory) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to attach to shared memory");
        return false;
    }
    auto const* blocks = reinterpret_cast<ShmBlock const*>(memory->base());
    for (unsigned i = 0; i < std::min(count, 4u); ++i)
        QTRACE(eTraceDatachannel, TraceDebug, << "Block" << i << "Offset" << blocks[i].muiOffset << "Size"
                                               << blocks[i].muiSize);
    boost::shared_ptr<DatachannelSemaphore> send(new DatachannelSemaphore(DatachannelSemaphore::eOpen, pid, sendHandle, count));
    if (!send->isValid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to duplicate send semaphore");
        return false;
    }
    boost::shared_ptr<DatachannelSemaphore> receive(
        new DatachannelSemaphore(DatachannelSemaphore::eOpen, pid, receiveHandle, count + 1));
    if (!receive->isValid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to duplicate receive semaphore");
        return false;
    }
    setup.mpoMemory = memory;
    setup.mpoSendSemaphore = send;
    setup.mpoReceiveSemaphore = receive;
    setup.muiShmBufferSize = size;
    setup.muiShmBufferCount = count;
    setup.mbIsSend = true;
    setup.mbConnected = true;
    return true;
}

DatachannelImplShm::DatachannelImplShm(boost::shared_ptr<MsgCondition> const& condition, DatachannelSetup& setup,
                                       Authorization const& authorization)
    : DatachannelImpl(condition, setup, authorization),
      muiCount(setup.muiShmBufferCount),
      moProvider(setup.moProvider),
      mpoMemory(setup.mpoMemory),
      muiIndex(0),
      mbHeld(false),
      mpoMessaging(Context::messaging()),
      muiWaitPeriod(WAIT_PERIOD),
      mpoSendSemaphore(setup.mpoSendSemaphore),
      mpoReceiveSemaphore(setup.mpoReceiveSemaphore)
{
    muiBufferSize = setup.muiShmBufferSize;
    if (!mpoMessaging) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No messaging subsystem");
        return;
    }
    if (!mpoMessaging->valid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid messaging subsystem");
        return;
    }
    meTransport = Datachannel::eTransportMemory;
    mbValid = true;
    if (mbIsSend && mpoSendSemaphore)
        mpoSendSemaphore->setHeartbeat(muiWaitPeriod);
    if (!mbIsSend && mpoReceiveSemaphore)
        mpoReceiveSemaphore->setHeartbeat(muiWaitPeriod);
}

DatachannelImplShm::~DatachannelImplShm()
{
    if (!mbIsSend && mpoMessaging && Context::current() != nullptr && mpoSendSemaphore)
        Datachannel::removeDatachannel(*mpoMessaging, muiId);
    if (mpoSendSemaphore)
        mpoSendSemaphore->close();
    if (mpoReceiveSemaphore)
        mpoReceiveSemaphore->close();
}

ShmBlock* DatachannelImplShm::block(unsigned index) const
{
    return reinterpret_cast<ShmBlock*>(mpoMemory->base()) + index;
}

void DatachannelImplShm::wake()
{
    if (!mbIsSend && mpoReceiveSemaphore)
        mpoReceiveSemaphore->wake();
}

Result DatachannelImplShm::waitOn(DatachannelSemaphore& semaphore, std::function<void()> const& beforeSleeping)
{
    Result const result = semaphore.wait(beforeSleeping);
    if (result == Datachannel::eMessagePending)
        semaphore.setHeartbeat(muiWaitPeriod);
    else if (result == Datachannel::eInternalError)
        mbValid = false;
    return result;
}

// ---- Sender ----

Result DatachannelImplShm::acquireSendBlock()
{
    Result const result = waitOn(*mpoSendSemaphore);
    if (result != Datachannel::eOk)
        return result;
    quint32 const offset = block(muiIndex)->muiOffset;
    if (quint64(offset) + muiBufferSize > mpoMemory->size()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid block offset" << offset);
        mbValid = false;
        return Datachannel::eInternalError;
    }
    moCurrent = Extent(mpoMemory->base() + offset, muiBufferSize);
    mbHeld = true;
    return Datachannel::eOk;
}

Result DatachannelImplShm::getSendBuffer(Extent& extent)
{
    if (!mbConnected) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Attempt to get a send buffer on an unconnected channel");
        return Datachannel::eNotConnected;
    }
    if (mbHeld)
        return Datachannel::eInvalidRequest;
    Result const result = acquireSendBlock();
    if (result == Datachannel::eOk) {
        extent = moCurrent;
        return result;
    }
    if (result == Datachannel::eMessagePending)
        return result;
    mbValid = false;
    return Datachannel::eInternalError;
}

void DatachannelImplShm::sealBuffer()
{
    block(muiIndex)->muiSize = moCurrent.offset();
}

Result DatachannelImplShm::putData()
{
    if (moCurrent.offset() == 0) {
        // An empty block would take the receiver down: its count goes back
        // to the free blocks instead.
        QTRACE(eTraceDatachannel, TraceNormal, << "0 < moBuffer.offset()");
        mbHeld = false;
        moCurrent = Extent();
        if (!mpoSendSemaphore->post()) {
            mbValid = false;
            return Datachannel::eSendError;
        }
        return Datachannel::eOk;
    }
    if (!mpoReceiveSemaphore->post()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to add data buffer to receive queue");
        mbValid = false;
        return Datachannel::eSendError;
    }
    muiIndex = (muiIndex + 1) % muiCount;
    mbHeld = false;
    return Datachannel::eOk;
}

Result DatachannelImplShm::sendBuffer(unsigned length)
{
    if (!mbConnected)
        return Datachannel::eNotConnected;
    if (!mbHeld || length == 0 || length > moCurrent.size())
        return Datachannel::eInvalidRequest;
    moCurrent = Extent(moCurrent.data(), moCurrent.size());
    moCurrent.used(length);
    return flush();
}

Result DatachannelImplShm::flush()
{
    if (!mbConnected)
        return Datachannel::eNotConnected;
    if (!mbHeld)
        return Datachannel::eOk;
    sealBuffer();
    return putData();
}

Result DatachannelImplShm::send(Extent const& extent, bool flushAtEnd)
{
    if (!mbConnected)
        return Datachannel::eNotConnected;
    while (extent.available() != 0) {
        if (!mbHeld) {
            Result const result = acquireSendBlock();
            if (result != Datachannel::eOk)
                return result;
        }
        unsigned const moved = moCurrent.putAvailable(extent);
        QTRACE(eTraceDatachannel, TraceVerbose, << "Attempt to transfer" << moved << "Left" << extent.available());
        if (moCurrent.available() == 0) {
            sealBuffer();
            Result const result = putData();
            if (result != Datachannel::eOk)
                return result;
        }
    }
    return flushAtEnd ? flush() : Datachannel::eOk;
}

// ---- Receiver ----

Result DatachannelImplShm::getData()
{
    // No full block yet: what this thread has posted goes out before it
    // waits, not once the wait's period is over.
    Result const result = waitOn(*mpoReceiveSemaphore, [this] {
        IpcResult sent = eIpcResultOk;
        Datachannel::flushLink(*mpoMessaging, sent);
    });
    if (result != Datachannel::eOk)
        return result;
    ShmBlock const descriptor = *block(muiIndex);
    if (descriptor.muiSize > muiBufferSize ||
        quint64(descriptor.muiOffset) + descriptor.muiSize > mpoMemory->size()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "muiBufferSize >= rtBlock.uiSize" << descriptor.muiSize);
        mbValid = false;
        return Datachannel::eReceiveError;
    }
    if (descriptor.muiSize == 0) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to receive an empty data buffer");
        mbValid = false;
        return Datachannel::eReceiveError;
    }
    moCurrent = Extent(mpoMemory->base() + descriptor.muiOffset, descriptor.muiSize);
    mbHeld = true;
    return Datachannel::eOk;
}

Result DatachannelImplShm::receive(Extent& extent)
{
    while (extent.available() != 0) {
        if (!mbHeld) {
            Result const result = getData();
            if (result != Datachannel::eOk)
                return result;
        }
        moCurrent.getAvailable(extent);
        if (moCurrent.available() == 0) {
            Result const result = releaseBuffer();
            if (result != Datachannel::eOk)
                return result;
        }
    }
    return Datachannel::eOk;
}

Result DatachannelImplShm::getReceiveBuffer(Extent& extent)
{
    if (mbHeld)
        return Datachannel::eInvalidRequest;
    Result const result = getData();
    if (result == Datachannel::eOk)
        extent = moCurrent;
    return result;
}

Result DatachannelImplShm::releaseBuffer()
{
    if (!mbHeld)
        return Datachannel::eInvalidRequest;
    if (!mpoSendSemaphore->post()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to release receive buffer back to send queue");
        mbValid = false;
        return Datachannel::eSendError;
    }
    muiIndex = (muiIndex + 1) % muiCount;
    mbHeld = false;
    moCurrent = Extent();
    return Datachannel::eOk;
}

// ---- Either side ----

unsigned DatachannelImplShm::availableSize()
{
    return mbHeld ? moCurrent.available() : 0;
}

Result DatachannelImplShm::available(Extent& extent)
{
    if (!mbConnected) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Attempt to get available data on an unconnected channel");
        return Datachannel::eNotConnected;
    }
    if (!mbHeld) {
        Result const result = mbIsSend ? acquireSendBlock() : getData();
        if (result != Datachannel::eOk)
            return result;
    }
    extent = moCurrent.availableExtent();
    return Datachannel::eOk;
}

Result DatachannelImplShm::used(unsigned count)
{
    if (!mbConnected) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Attempt to use an unconnected channel");
        return Datachannel::eNotConnected;
    }
    if (!mbHeld) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Attempt to use a buffer when no buffer is present");
        return Datachannel::eInvalidRequest;
    }
    if (count > moCurrent.available())
        return Datachannel::eInvalidArgument;
    moCurrent.used(count);
    if (moCurrent.available() != 0)
        return Datachannel::eOk;
    if (mbIsSend) {
        sealBuffer();
        return putData();
    }
    return releaseBuffer();
}

XmlList DatachannelImplShm::receiveDetails()
{
    XmlList details;
    details.set(QStringLiteral("Type"), "Receive", XmlList::eSetCreate);
    details.set(QStringLiteral("Transport"), "Memory", XmlList::eSetCreate);
    details.set(QStringLiteral("PeerAddress"), Datachannel::physicalAddress().toXml(), XmlList::eSetCreate);
    details.set(QStringLiteral("ReceiveId"), muiId, XmlList::eSetCreate);
    details.set(QStringLiteral("ShmBufferSize"), muiBufferSize, XmlList::eSetCreate);
    details.set(QStringLiteral("ShmBufferCount"), muiCount, XmlList::eSetCreate);
    details.set(QStringLiteral("MemoryId"), moProvider.id().toXml(), XmlList::eSetCreate);
    details.set(QStringLiteral("ProcessId"), static_cast<unsigned long long>(Context::OSPid()), XmlList::eSetCreate);
    details.set(QStringLiteral("SendHandle"), static_cast<unsigned long long>(mpoSendSemaphore->handle()),
                XmlList::eSetCreate);
    details.set(QStringLiteral("ReceiveHandle"), static_cast<unsigned long long>(mpoReceiveSemaphore->handle()),
                XmlList::eSetCreate);
    return details;
}

Result DatachannelImplShm::connect(XmlList const& receiveDetails)
{
    DatachannelSetup setup;
    Result const checked = datachannelCheckReceiveDetails(receiveDetails, Datachannel::eTransportMemory, setup);
    if (checked != Datachannel::eOk)
        return checked;
    if (!shmSetupSend(receiveDetails, setup) || !setup.mbConnected)
        return Datachannel::eInternalError;
    // The receiver's block decides the ring: size, count and id come with it.
    mpoMemory = setup.mpoMemory;
    mpoSendSemaphore = setup.mpoSendSemaphore;
    mpoReceiveSemaphore = setup.mpoReceiveSemaphore;
    muiBufferSize = setup.muiShmBufferSize;
    muiCount = setup.muiShmBufferCount;
    muiId = setup.muiReceiveId;
    moPeer = setup.moPeer;
    muiIndex = 0;
    mpoSendSemaphore->setHeartbeat(muiWaitPeriod);
    mbConnected = true;
    return Datachannel::eOk;
}

} // namespace Quarn
