/*
 * Carries a stream of bytes between two contexts in packets of the messaging subsystem. Both sides
 * work on one current packet: the sender fills it and hands it over when it is full or flushed,
 * the receiver drains it and then fetches the next. With windowed synchronization a data packet
 * costs the sender one credit, which the receiver returns as an empty acknowledgement on a
 * separate channel id. Packets already sent wait in a pool for reuse, data packets on the sender
 * and acknowledgements on the receiver. A call that cannot go on yet returns eMessagePending and
 * may be repeated, while a hard failure marks the channel invalid.
 */
#include "baselibrary/datachannelipc.h"

#include "baselibrary/context.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/messaging.h"
#include "baselibrary/trace.h"

#include <boost/pointer_cast.hpp>

#include <algorithm>

namespace Quarn {

namespace {

using Result = Datachannel::Result;

unsigned const CONTROL_DATA = 0;
unsigned const CONTROL_ACK = 1;

// Only the exact texts "None" and "OnSend" select those modes. A missing or different text gives
// windowed synchronization and no compression.
void readSettings(XmlList const& details, DatachannelSetup& setup)
{
    details.get(setup.muiAckId, QStringLiteral("IpcAckId"));
    details.get(setup.muiIpcBufferSize, QStringLiteral("IpcBufferSize"));
    details.get(setup.muiIpcBufferCount, QStringLiteral("IpcBufferCount"));
    QString text;
    if (details.get(text, QStringLiteral("IpcSynchronization")) && text == QLatin1String("None"))
        setup.meSynchronization = Datachannel::eSynchronizationNone;
    else
        setup.meSynchronization = Datachannel::eSynchronizationWindowed;
    if (details.get(text, QStringLiteral("IpcCompression")) && text == QLatin1String("OnSend"))
        setup.meCompression = Datachannel::eCompressionOnSend;
    else
        setup.meCompression = Datachannel::eCompressionNone;
}

} // namespace

// Registers the receive id as the last step, so details that fail a check leave nothing
// registered. The buffer count is not checked here: zero merely means that the receiver keeps no
// acknowledgement packets for reuse.
bool DatachannelImplIPC::ipcSetupReceive(XmlList const& sendDetails, DatachannelSetup& setup)
{
    boost::shared_ptr<Messaging> const messaging = Context::messaging();
    if (!messaging || !messaging->valid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No messaging subsystem");
        return false;
    }
    readSettings(sendDetails, setup);
    if (setup.muiIpcBufferSize == 0 || setup.muiIpcBufferSize > IpcPacket::sizeCap()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid buffer size supplied" << setup.muiIpcBufferSize);
        return false;
    }
    // Acknowledgements are addressed to this id, and zero stands for no id, so a windowed channel
    // could not return credits without it.
    if (setup.meSynchronization == Datachannel::eSynchronizationWindowed && setup.muiAckId == 0) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid send channel id supplied");
        return false;
    }
    if (Datachannel::dataTransportType(*messaging, Datachannel::eTransportIPC) != Datachannel::eTransportIPC) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Cannot create a IPC datachannel");
        return false;
    }
    Datachannel::addDatachannel(*messaging, setup.muiReceiveId, Datachannel::eTransportIPC);
    setup.mbConnected = true;
    return true;
}

bool DatachannelImplIPC::ipcSetupSend(XmlList const& receiveDetails, DatachannelSetup& setup)
{
    QString type;
    receiveDetails.get(type, QStringLiteral("Type"));
    // These are a sender's own details, with no receiver known yet. The channel starts unconnected
    // and refuses to send until connect supplies the receiver's details.
    if (type == QLatin1String("Send")) {
        setup.mbIsSend = true;
        setup.mbConnected = false;
        return true;
    }
    readSettings(receiveDetails, setup);
    if (setup.muiIpcBufferSize == 0 || setup.muiIpcBufferSize > IpcPacket::sizeCap()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid send channel buffer size supplied");
        return false;
    }
    if (setup.meSynchronization == Datachannel::eSynchronizationWindowed) {
        // The count is the sender's opening credit. With zero, no first packet could leave, and so
        // no acknowledgement could ever bring a credit back.
        if (setup.muiIpcBufferCount == 0) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Invalid send channel buffer count supplied");
            return false;
        }
        if (setup.muiAckId == 0) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Invalid send channel id supplied");
            return false;
        }
        boost::shared_ptr<Messaging> const messaging = Context::messaging();
        if (!messaging || !messaging->valid()) {
            QTRACE(eTraceDatachannel, TraceAlways, << "No messaging subsystem");
            return false;
        }
        // The sender listens on this id for acknowledgements. Without synchronization there are
        // none, so nothing is registered.
        Datachannel::addDatachannel(*messaging, setup.muiAckId, Datachannel::eTransportIPC);
    }
    setup.mbIsSend = true;
    setup.mbConnected = true;
    return true;
}

// The channel becomes valid only at the end, so one built without working messaging stays invalid
// and its destructor unregisters nothing. Credits start at the full window: a count of 4 allows
// four packets before the first acknowledgement is needed.
DatachannelImplIPC::DatachannelImplIPC(boost::shared_ptr<MsgCondition> const& condition, DatachannelSetup& setup,
                                       Authorization const& authorization)
    : DatachannelImpl(condition, setup, authorization),
      muiAckId(setup.muiAckId),
      muiCredits(setup.muiIpcBufferCount),
      muiBufferCount(setup.muiIpcBufferCount),
      meSynchronization(setup.meSynchronization),
      mbCompressOnSend(setup.meCompression == Datachannel::eCompressionOnSend),
      muiTickLeft(0),
      muiTickLength(1000),
      mpoMessaging(Context::messaging()),
      mbLocal(false)
{
    muiBufferSize = setup.muiIpcBufferSize;
    if (!mpoMessaging) {
        QTRACE(eTraceDatachannel, TraceAlways, << "No messaging subsystem");
        return;
    }
    if (!mpoMessaging->valid()) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Invalid messaging subsystem");
        return;
    }
    MsgAddress const physical = Datachannel::physicalAddress();
    moReturnAddress = moPeer.returnAddress(physical, 0);
    // Packets to this context's own address are handed over in place, never
    // transmitted: they are reused once the receiver let go of them, and are
    // not compressed.
    mbLocal = moPeer.binary() == physical.binary();
    meTransport = Datachannel::eTransportIPC;
    mbValid = true;
}

DatachannelImplIPC::~DatachannelImplIPC()
{
    // Each side unregisters the id it listens on, the receiver its data id and a connected
    // windowed sender its acknowledgement id. When the thread has no context any more, the
    // messaging is left alone.
    if (mpoMessaging && mbValid && Context::current() != nullptr) {
        if (!mbIsSend)
            Datachannel::removeDatachannel(*mpoMessaging, muiId);
        else if (mbConnected && meSynchronization == Datachannel::eSynchronizationWindowed && muiAckId != 0)
            Datachannel::removeDatachannel(*mpoMessaging, muiAckId);
    }
    mtPool.clear();
}

bool DatachannelImplIPC::compressing() const
{
    // The setting itself is kept for a local peer, so compression() can report compression on send
    // while the packets go out uncompressed.
    return mbCompressOnSend && !mbLocal;
}

// The channel is the id the far side listens on: the data id for data, the acknowledgement id for
// acknowledgements, which are made with capacity 0.
boost::shared_ptr<DataPacket> DatachannelImplIPC::newPacket(unsigned capacity, unsigned channel, unsigned control)
{
    return boost::shared_ptr<DataPacket>(
        new DataPacket(moPeer.binary(), moReturnAddress.binary(), mqAuthorization, capacity, channel, control));
}

// ---- Sender ----

Result DatachannelImplIPC::acquireSendPacket()
{
    // The credit is taken when a packet is acquired, not when it is sent, so a packet held back by
    // the throttle is sent later without paying twice. This flag marks that the credit must be
    // given back if no packet results.
    bool tookCredit = false;
    if (meSynchronization == Datachannel::eSynchronizationWindowed) {
        if (muiCredits == 0) {
            QTRACE(eTraceDatachannel, TraceDebug, << "available ACKs" << muiCredits);
            // The messaging waits for acknowledgements without limit: it is
            // asked only once one (or a message) is there, after at most one
            // wait period.
            IpcResult ready = Datachannel::dataAvailable(*mpoMessaging, muiAckId);
            if (ready == eIpcResultAgain) {
                Datachannel::nap(*mpoMessaging, WAIT_PERIOD);
                ready = Datachannel::dataAvailable(*mpoMessaging, muiAckId);
            }
            // If the second question also finds nothing, the call that could wait without limit is
            // left out, and the caller gets eMessagePending with the credits still at zero.
            if (ready != eIpcResultAgain)
                Datachannel::availableAcks(*mpoMessaging, muiCredits, muiAckId);
            QTRACE(eTraceDatachannel, TraceDebug, << "available ACKs" << muiCredits);
            if (muiCredits == 0)
                return Datachannel::eMessagePending;
        }
        --muiCredits;
        tookCredit = true;
    }
    if (mbLocal) {
        // A packet handed over in place is free again once the receiver let
        // go of it.
        if (!mtPool.empty() && mtPool.front().use_count() == 1) {
            // A count of 1 means that the pool holds the last reference. If the oldest packet is
            // still in use, a new one is made below instead of waiting.
            mpoCurrent = mtPool.front();
            mtPool.pop_front();
            mpoCurrent->transmitted();
            return Datachannel::eOk;
        }
    } else if (!mtPool.empty() && !Datachannel::packetTransmitted(*mtPool.front()) &&
               mtPool.size() >= muiBufferCount) {
        // The pool has reached the buffer count and its oldest packet is not out yet, so data is
        // pushed out for about one wait period before the pool may grow. With a count of 4, three
        // unsent packets still allow a new one and four do not; with a count of 0 a single unsent
        // packet is enough to wait.
        IpcResult result = eIpcResultOk;
        QElapsedTimer timer;
        timer.start();
        while (!Datachannel::packetTransmitted(*mtPool.front()) &&
               Datachannel::flushData(*mpoMessaging, result, moPeer.machine().fullName(), muiId) &&
               timer.elapsed() < WAIT_PERIOD) {
        }
        if (!Datachannel::packetTransmitted(*mtPool.front())) {
            // Without this the window would shrink by one for good, since a packet that was never
            // sent is never acknowledged.
            if (tookCredit)
                ++muiCredits;
            return Datachannel::eMessagePending;
        }
    }
    if (!mbLocal && !mtPool.empty() && Datachannel::packetTransmitted(*mtPool.front())) {
        mpoCurrent = mtPool.front();
        mtPool.pop_front();
        return Datachannel::eOk;
    }
    mpoCurrent = newPacket(muiBufferSize, muiId, CONTROL_DATA);
    if (!*mpoCurrent) {
        mpoCurrent.reset();
        if (tookCredit)
            ++muiCredits;
        mbValid = false;
        return Datachannel::eInternalError;
    }
    return Datachannel::eOk;
}

// Expects a prepared current packet. When the throttle holds it back, it stays current and
// prepared, and the next send, flush or used tries it again. Once the messaging has taken it, it
// is no longer current, so eFlushFailed means the packet is already handed over and must not be
// sent again.
Result DatachannelImplIPC::putData()
{
    if (muiThrottle != 0) {
        qint64 elapsed = moTick.isValid() ? moTick.elapsed() : qint64(muiTickLength);
        if (elapsed >= muiTickLength) {
            muiTickLeft = muiThrottle;
            muiTickLength = 1000;
            moTick.restart();
            elapsed = 0;
        }
        QTRACE(eTraceDatachannel, TraceDebug, << "Throttle" << muiThrottle << "Elapsed" << elapsed << "Tick"
                                               << muiTickLength << "Left" << muiTickLeft);
        // The allowance is spent, so this sleeps at most for the rest of the tick. Even after a
        // full sleep it returns eMessagePending, which gives the caller a chance to handle
        // messages; the repeated call then finds the tick over and refills the allowance.
        if (muiTickLeft == 0) {
            IpcResult const napped =
                Datachannel::nap(*mpoMessaging, static_cast<unsigned>(muiTickLength - elapsed));
            if (napped == eIpcResultOk || napped == eIpcResultTimeout || napped == eIpcResultMessagePending)
                return Datachannel::eMessagePending;
            mbValid = false;
            return Datachannel::eInternalError;
        }
        unsigned const wire = mpoCurrent->size();
        if (wire < muiTickLeft) {
            muiTickLeft -= wire;
        } else {
            QTRACE(eTraceDatachannel, TraceDebug, << "Have exhausted allowed data transfer");
            // A packet larger than the remaining allowance is still sent whole, and the excess
            // lengthens the tick. With a throttle of 1000 and 1000 left, a packet of 2500 exceeds
            // it by 1500, so the tick grows from 1000 to 2500 ms and the average rate holds. The
            // 64-bit product is needed because an excess above 4294967 bytes times 1000 no longer
            // fits in 32 bits.
            muiTickLength += static_cast<unsigned>(quint64(wire - muiTickLeft) * 1000 / muiThrottle);
            muiTickLeft = 0;
        }
    }
    boost::shared_ptr<DataPacket> const packet = mpoCurrent;
    if (!Datachannel::sendPacket(*mpoMessaging, packet)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to send data buffer");
        mbValid = false;
        return Datachannel::eSendError;
    }
    // Remote packets are always kept, as the pool is where their transmission is checked. Local
    // ones are kept up to the buffer count, but at least one, and beyond that this side just lets
    // go of them.
    if (!mbLocal || mtPool.size() < std::max(muiBufferCount, 1u))
        mtPool.push_back(packet);
    mpoCurrent.reset();
    IpcResult result = eIpcResultOk;
    if (!Datachannel::flushData(*mpoMessaging, result)) {
        // A pending message merely interrupted the flush, so the channel stays valid.
        if (result == eIpcResultMessagePending)
            return Datachannel::eFlushFailed;
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to flush data buffer," << result);
        mbValid = false;
        return Datachannel::eSendError;
    }
    return Datachannel::eOk;
}

// The extent's position advances as bytes are copied, so after eMessagePending the caller repeats
// the call with the same extent and goes on where it stopped. With a buffer size of 4096, 10000
// bytes fill and send two packets, and the remaining 1808 stay in the current packet until more
// data or a flush comes.
Result DatachannelImplIPC::send(Extent const& extent, bool flushAtEnd)
{
    if (!mbConnected) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Attempt to get a send buffer on an unconnected channel");
        return Datachannel::eNotConnected;
    }
    while (extent.available() != 0) {
        if (!mpoCurrent) {
            Result const result = acquireSendPacket();
            if (result != Datachannel::eOk)
                return result;
        }
        // A packet left over from a throttled attempt is already prepared and must go out before
        // new bytes are appended to a fresh one.
        if (Datachannel::packetPrepared(*mpoCurrent)) {
            QTRACE(eTraceDatachannel, TraceDebug, << "Attempt to resend the packet on a throttle channel");
            Result const result = putData();
            if (result != Datachannel::eOk)
                return result;
            continue;
        }
        unsigned const left = Datachannel::packetAppend(*mpoCurrent, extent);
        QTRACE(eTraceDatachannel, TraceVerbose, << "Attempt to transfer" << "Left" << extent.available());
        if (left == 0) {
            Datachannel::packetPrepareSend(*mpoCurrent, muiBufferSize, compressing());
            Result const result = putData();
            if (result != Datachannel::eOk)
                return result;
        }
    }
    return flushAtEnd ? flush() : Datachannel::eOk;
}

Result DatachannelImplIPC::flush()
{
    if (!mpoCurrent)
        return Datachannel::eOk;
    if (!mbConnected) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Attempt to get a send buffer on an unconnected channel");
        return Datachannel::eNotConnected;
    }
    if (!Datachannel::packetPrepared(*mpoCurrent)) {
        // Only the filled part is sent: a buffer of 4096 with 4000 still free goes out with 96
        // bytes.
        unsigned const usedBytes = muiBufferSize - Datachannel::packetAvailable(*mpoCurrent);
        // An empty packet is kept for the next data rather than sent.
        if (usedBytes == 0)
            return Datachannel::eOk;
        Datachannel::packetPrepareSend(*mpoCurrent, usedBytes, compressing());
    }
    return putData();
}

Result DatachannelImplIPC::getSendBuffer(Extent& extent)
{
    if (!mbConnected) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Attempt to get a send buffer on an unconnected channel");
        return Datachannel::eNotConnected;
    }
    // The current packet may hold appended bytes or wait for a resend, so it cannot be given out
    // as an empty buffer.
    if (mpoCurrent)
        return Datachannel::eInvalidRequest;
    Result const result = acquireSendPacket();
    if (result == Datachannel::eOk) {
        Extent const data = Datachannel::packetData(*mpoCurrent);
        extent = Extent(data.data(), data.size());
    }
    return result;
}

Result DatachannelImplIPC::sendBuffer(unsigned length)
{
    if (!mbConnected)
        return Datachannel::eNotConnected;
    if (!mpoCurrent) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Attempt to send a buffer when no buffer is present");
        return Datachannel::eInvalidRequest;
    }
    if (!Datachannel::packetPrepareSend(*mpoCurrent, length, compressing())) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Unable to prepare a buffer to send");
        return Datachannel::eInvalidRequest;
    }
    return putData();
}

// Moves the position in the extent that available gave out. For a sender, count is the number of
// bytes written there: with a buffer of 100, used(60) keeps the packet and a following used(40)
// sends it. For a receiver it is the number of bytes read, and a drained packet is dropped so that
// the next call fetches another.
Result DatachannelImplIPC::used(unsigned count)
{
    if (!mbConnected) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Attempt to use an unconnected channel");
        return Datachannel::eNotConnected;
    }
    if (!mpoCurrent) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Attempt to use a buffer when no buffer is present");
        return Datachannel::eInvalidRequest;
    }
    if (mbIsSend) {
        // The bytes were counted by the call that prepared the packet, so a repeated call ignores
        // count and only tries to send again.
        if (Datachannel::packetPrepared(*mpoCurrent)) {
            QTRACE(eTraceDatachannel, TraceDebug, << "Attempt to resend the packet on a throttle channel");
            return putData();
        }
        Datachannel::packetUsed(*mpoCurrent, count);
        if (Datachannel::packetAvailable(*mpoCurrent) != 0)
            return Datachannel::eOk;
        Datachannel::packetPrepareSend(*mpoCurrent, muiBufferSize, compressing());
        return putData();
    }
    Datachannel::packetUsed(*mpoCurrent, count);
    if (Datachannel::packetAvailable(*mpoCurrent) == 0)
        mpoCurrent.reset();
    return Datachannel::eOk;
}

// A new limit starts with a full allowance at once; zero turns throttling off, as putData then
// skips the whole calculation.
void DatachannelImplIPC::applyThrottle()
{
    muiTickLeft = muiThrottle;
    if (muiThrottle != 0) {
        muiTickLength = 1000;
        moTick.start();
    }
}

Datachannel::Compression DatachannelImplIPC::compression()
{
    return mbCompressOnSend ? Datachannel::eCompressionOnSend : Datachannel::eCompressionNone;
}

void DatachannelImplIPC::compression(Datachannel::Compression compression)
{
    // Takes effect with the next packet to be prepared, not with one already waiting for a resend.
    // A later connect replaces it with the setting in the receiver's details.
    mbCompressOnSend = compression == Datachannel::eCompressionOnSend;
}

// ---- Receiver ----

bool DatachannelImplIPC::fromPeer(DataPacket const& packet) const
{
    MsgAddress const source(packet.source());
    if (!source.isValid())
        return false;
    if (source == moPeer)
        return true;
    // An empty machine name or an id of 0, on either side, matches anything in that field. A peer
    // known with id 0 accepts id 7 from its machine, while a peer with id 5 refuses it.
    bool const machines = source.machine().fullName().isEmpty() || moPeer.machine().fullName().isEmpty() ||
                          source.machine() == moPeer.machine();
    bool const ids = source.id() == 0 || moPeer.id() == 0 || source.id() == moPeer.id();
    return machines && ids;
}

// Waits for one data packet for at most the wait period and makes it the current one. Timeouts and
// pending messages leave the channel usable; other failures invalidate it.
Result DatachannelImplIPC::getData()
{
    IpcResult result = eIpcResultOk;
    boost::shared_ptr<IpcPacket> const received =
        Datachannel::receiveData(*mpoMessaging, result, muiId, static_cast<long long>(WAIT_PERIOD));
    if (!received) {
        if (result == eIpcResultMessagePending || result == eIpcResultTimeout || result == eIpcResultAgain)
            return Datachannel::eMessagePending;
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to receive data buffer," << result);
        mbValid = false;
        return Datachannel::eReceiveError;
    }
    boost::shared_ptr<DataPacket> const packet = boost::dynamic_pointer_cast<DataPacket>(received);
    if (!packet || !*packet) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to prepare the data buffer");
        mbValid = false;
        return Datachannel::eReceiveError;
    }
    // Checked before the acknowledgement is made, so a refused packet returns no credit to its
    // sender.
    if (!fromPeer(*packet) ||
        (!mqAuthorization.isEmpty() && !Authorization::equal(mqAuthorization, packet->authorization()))) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Authorization of the data buffer failed");
        mbValid = false;
        return Datachannel::eAuthorizationError;
    }
    if (meSynchronization == Datachannel::eSynchronizationWindowed) {
        // The credit goes back when the packet is fetched, before its data is read. As the next
        // packet is fetched only after the current one is gone, the sender is still held to the
        // pace of the receiver.
        boost::shared_ptr<DataPacket> ack;
        bool const free = !mtPool.empty() && (mbLocal ? mtPool.front().use_count() == 1
                                                       : Datachannel::packetTransmitted(*mtPool.front()));
        if (free) {
            ack = mtPool.front();
            mtPool.pop_front();
            if (mbLocal)
                ack->transmitted();
        } else {
            ack = newPacket(0, muiAckId, CONTROL_ACK);
        }
        // Appending in sending order keeps the oldest acknowledgement in front, which is the one
        // tested for reuse above. Beyond the window size the packet is not kept.
        if (mtPool.size() < muiBufferCount)
            mtPool.push_back(ack);
        Datachannel::packetPrepareSend(*ack, 0, false);
        Datachannel::sendPacket(*mpoMessaging, ack);
        // Off while the channel belongs to a group.
        if (mbFlushAcks) {
            IpcResult flushed = eIpcResultOk;
            Datachannel::flushData(*mpoMessaging, flushed);
        }
    }
    if (!Datachannel::packetPrepareReceive(*packet)) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Failed to prepare the data buffer");
        mbValid = false;
        return Datachannel::eReceiveError;
    }
    // Set only after the last check, so a failed call leaves no half-prepared packet for receive
    // to read.
    mpoCurrent = packet;
    return Datachannel::eOk;
}

// Returns eOk only when the extent is full, fetching as many packets as that takes. On
// eMessagePending the bytes already copied stay counted in the extent, so repeating the call
// continues behind them.
Result DatachannelImplIPC::receive(Extent& extent)
{
    while (extent.available() != 0) {
        if (!mpoCurrent) {
            Result const result = getData();
            if (result != Datachannel::eOk)
                return result;
        }
        if (Datachannel::packetTake(*mpoCurrent, extent) == 0)
            mpoCurrent.reset();
    }
    return Datachannel::eOk;
}

Result DatachannelImplIPC::getReceiveBuffer(Extent& extent)
{
    // Fetching now would replace the held packet and lose its unread bytes; it must be drained or
    // released first.
    if (mpoCurrent) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Attempt to get a receive buffer when a buffer is present");
        return Datachannel::eInvalidRequest;
    }
    Result const result = getData();
    if (result == Datachannel::eOk) {
        Extent const data = Datachannel::packetData(*mpoCurrent);
        extent = Extent(data.data(), data.size());
    }
    return result;
}

Result DatachannelImplIPC::releaseBuffer()
{
    if (!mpoCurrent) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Attempt to release a receive buffer when no buffer is present");
        return Datachannel::eInvalidRequest;
    }
    // Unread bytes are lost and extents into the packet become invalid. For a local peer, letting
    // go here is what allows the sender to reuse the packet.
    mpoCurrent.reset();
    return Datachannel::eOk;
}

// ---- Either side ----

unsigned DatachannelImplIPC::availableSize()
{
    // Counts unread bytes on a receiver and free room on a sender. It never fetches a packet,
    // unlike available below.
    return mpoCurrent ? Datachannel::packetAvailable(*mpoCurrent) : 0;
}

Result DatachannelImplIPC::available(Extent& extent)
{
    if (!mbConnected) {
        QTRACE(eTraceDatachannel, TraceAlways, << "Attempt to get available data on an unconnected channel");
        return Datachannel::eNotConnected;
    }
    if (!mpoCurrent) {
        // For a windowed sender this already costs a credit, and for either side it can wait for
        // up to a wait period.
        Result const result = mbIsSend ? acquireSendPacket() : getData();
        if (result != Datachannel::eOk)
            return result;
    }
    extent = Datachannel::packetAvailableExtent(*mpoCurrent);
    return Datachannel::eOk;
}

// Describes the receiver under the keys that ipcSetupSend and connect read on the other side. The
// peer address is this side's return address, which the sender will use as its destination.
XmlList DatachannelImplIPC::receiveDetails()
{
    XmlList details;
    details.set(QStringLiteral("Type"), "Receive", XmlList::eSetCreate);
    details.set(QStringLiteral("Transport"), "IPC", XmlList::eSetCreate);
    if (muiAckId != 0)
        details.set(QStringLiteral("IpcAckId"), muiAckId, XmlList::eSetCreate);
    details.set(QStringLiteral("ReceiveId"), muiId, XmlList::eSetCreate);
    details.set(QStringLiteral("PeerAddress"), moReturnAddress.toXml(), XmlList::eSetCreate);
    details.set(QStringLiteral("IpcBufferSize"), muiBufferSize, XmlList::eSetCreate);
    details.set(QStringLiteral("IpcBufferCount"), muiBufferCount, XmlList::eSetCreate);
    if (meSynchronization == Datachannel::eSynchronizationNone)
        details.set(QStringLiteral("IpcSynchronization"), "None", XmlList::eSetCreate);
    else if (meSynchronization == Datachannel::eSynchronizationWindowed)
        details.set(QStringLiteral("IpcSynchronization"), "Windowed", XmlList::eSetCreate);
    details.set(QStringLiteral("IpcCompression"), mbCompressOnSend ? "OnSend" : "None", XmlList::eSetCreate);
    return details;
}

// The checks fill a local setup, so refused details leave the channel's own fields as they were.
Result DatachannelImplIPC::connect(XmlList const& receiveDetails)
{
    DatachannelSetup setup;
    Result const checked = datachannelCheckReceiveDetails(receiveDetails, Datachannel::eTransportIPC, setup);
    if (checked != Datachannel::eOk)
        return checked;
    if (!ipcSetupSend(receiveDetails, setup))
        return Datachannel::eInternalError;
    // The receiver's details decide the channel: its id, address and window.
    moPeer = setup.moPeer;
    muiId = setup.muiReceiveId;
    muiBufferSize = setup.muiIpcBufferSize;
    muiBufferCount = setup.muiIpcBufferCount;
    // A new connection starts with the full window, whatever credits were left before.
    muiCredits = setup.muiIpcBufferCount;
    muiAckId = setup.muiAckId;
    meSynchronization = setup.meSynchronization;
    mbCompressOnSend = setup.meCompression == Datachannel::eCompressionOnSend;
    // These values derive from the peer's address and so must be computed again after it was
    // replaced.
    MsgAddress const physical = Datachannel::physicalAddress();
    moReturnAddress = moPeer.returnAddress(physical, 0);
    mbLocal = moPeer.binary() == physical.binary();
    mqAuthorization = moAuthorization.binary(moPeer.machine());
    mbConnected = true;
    return Datachannel::eOk;
}

} // namespace Quarn
