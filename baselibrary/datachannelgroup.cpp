/*
 * Lets one thread wait for data on several packet channels and for its own messages together. A
 * request is armed by clearing its complete flag, either with a destination to fill or with the
 * wish for the channel's next packet buffer. The group's wait walks the armed requests, moves what
 * has arrived into them and turns to the messaging for a longer wait when none finished. Result
 * and progress live in the shared record, so the caller reads them from its own copy of the
 * request. A finished request is skipped until it is armed again.
 */
#include "baselibrary/datachannelgroup.h"

#include "baselibrary/context.h"
#include "baselibrary/messaging.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/trace.h"

namespace Quarn {

// ---- Requests ----

DatachannelRequest::DatachannelRequest() : mpoData(new Data) {}

DatachannelRequest::DatachannelRequest(Datachannel const& channel) : mpoData(new Data)
{
    datachannel(channel);
}

bool DatachannelRequest::datachannel(Datachannel const& channel)
{
    // A refused channel leaves an earlier one in place and changes just the result; a request
    // constructed with such a channel has none, so request and requestBuffer then return false.
    if (channel.transport() != Datachannel::eTransportIPC) {
        mpoData->meResult = Datachannel::eDown;
        return false;
    }
    mpoData->moChannel = channel;
    return true;
}

bool DatachannelRequest::request(void* data, unsigned length)
{
    return request(Extent(data, length));
}

bool DatachannelRequest::request(Extent const& destination)
{
    if (!mpoData->moChannel || destination.data() == nullptr || destination.size() == 0)
        return false;
    // The new extent covers the destination from its start, whatever part of it the caller had
    // used. The memory is written during wait and must stay alive until the request is complete.
    mpoData->moDestination = Extent(destination.data(), destination.size());
    mpoData->mbBufferWanted = false;
    mpoData->meResult = Datachannel::eOk;
    mpoData->mbComplete = false;
    return true;
}

bool DatachannelRequest::requestBuffer()
{
    if (!mpoData->moChannel)
        return false;
    unsigned held = 0;
    mpoData->moChannel.available(held);
    // A packet partly read by a copy request or handed out earlier is dropped with its unread
    // bytes, because getReceiveBuffer refuses while the channel still holds a packet.
    if (held != 0 || mpoData->mbBufferWanted)
        mpoData->moChannel.releaseBuffer();
    mpoData->moDestination = Extent();
    mpoData->meResult = Datachannel::eOk;
    mpoData->mbComplete = false;
    mpoData->mbBufferWanted = true;
    return true;
}

bool DatachannelRequest::getBuffer(Extent& buffer) const
{
    if (!mpoData->moChannel || !mpoData->mbBufferWanted || !mpoData->mbComplete ||
        mpoData->meResult != Datachannel::eOk)
        return false;
    // The extent points into the packet the channel holds, so it must not be used after
    // releaseBuffer.
    buffer = Extent(mpoData->moDestination.data(), mpoData->moDestination.size());
    return true;
}

bool DatachannelRequest::releaseBuffer()
{
    if (!mpoData->moChannel || !mpoData->mbBufferWanted)
        return false;
    mpoData->moChannel.releaseBuffer();
    mpoData->mbBufferWanted = false;
    mpoData->mbComplete = false;
    return true;
}

unsigned DatachannelRequest::hash() const
{
    auto const identity = reinterpret_cast<quintptr>(mpoData.get());
    return static_cast<unsigned>(identity ^ (identity >> 32));
}

DatachannelRequest::operator bool() const
{
    // A buffer request has an empty destination until its buffer arrives, so it tests false while
    // it is pending.
    return static_cast<bool>(mpoData->moChannel) && mpoData->moDestination.size() != 0;
}

// ---- Groups ----

DatachannelGroup::DatachannelGroup() = default;

bool DatachannelGroup::add(DatachannelRequest const& request)
{
    unsigned const id = request.mpoData->moChannel.id();
    if (mtRequests.contains(id))
        return false;
    mtRequests.insert(id, request);
    mtIds.append(id);
    // With this off, getData queues its acknowledgements without flushing them packet by packet;
    // wait has a flush of its own.
    request.mpoData->moChannel.flushAcks(false);
    return true;
}

bool DatachannelGroup::remove(DatachannelRequest const& request)
{
    request.mpoData->moChannel.flushAcks(true);
    // The entry is found by channel id, so another request on the same channel removes it too.
    unsigned const id = request.mpoData->moChannel.id();
    if (mtRequests.remove(id) == 0)
        return false;
    mtIds.removeOne(id);
    return true;
}

namespace {

void completeWith(DatachannelRequest::Data& data, Datachannel::Result result, bool& completed)
{
    data.meResult = result;
    data.mbComplete = true;
    completed = true;
}

} // namespace

bool DatachannelGroup::wait(MsgResult& result)
{
    QTRACE(eTraceDatachannel, TraceDebug, << "IN:wait");
    boost::shared_ptr<Messaging> const messaging = Context::messaging();
    if (!messaging || !messaging->valid())
        return false;
    for (;;) {
        bool completed = false;
        bool retry = false;
        bool messageWaiting = false;
        bool flushDue = false;
        QTRACE(eTraceDatachannel, TraceDebug, << "Process" << mtRequests.size() << "requests");
        for (auto it = mtRequests.begin(); it != mtRequests.end(); ++it) {
            DatachannelRequest::Data& data = *it.value().mpoData;
            if (data.mbComplete)
                continue;
            Datachannel& channel = data.moChannel;
            QTRACE(eTraceDatachannel, TraceDebug, << "Channel" << channel.id());
            // Turns until this request finishes or nothing more is there for it. With 100 bytes
            // wanted and packets of 60, the first packet is fetched and copied, leaving 40 to
            // fill; the second fills those and completes the request, and its last 20 bytes stay
            // in the channel for the next request.
            for (;;) {
                unsigned held = 0;
                Datachannel::Result got = channel.available(held);
                QTRACE(eTraceDatachannel, TraceDebug, << "Available" << held);
                if (got != Datachannel::eOk) {
                    QTRACE(eTraceDatachannel, TraceAlways, << "available returned error" << got);
                    completeWith(data, got, completed);
                    break;
                }
                if (held != 0 && !data.mbBufferWanted) {
                    // Limited to the bytes already held, so receive is satisfied from the current
                    // packet and does not go on to fetch another.
                    unsigned const count = std::min(held, data.moDestination.available());
                    unsigned received = 0;
                    got = channel.receive(received, data.moDestination.at(), count);
                    if (got != Datachannel::eOk) {
                        QTRACE(eTraceDatachannel, TraceAlways, << "receive returned error" << got);
                        completeWith(data, got, completed);
                        break;
                    }
                    data.moDestination.used(received);
                    if (data.moDestination.available() > 0)
                        continue;
                    completeWith(data, Datachannel::eOk, completed);
                    break;
                }
                IpcResult const ready = Datachannel::dataAvailable(*messaging, channel.id());
                if (ready == eIpcResultAgain) {
                    retry = true;
                    break;
                }
                if (ready == eIpcResultMessagePending) {
                    messageWaiting = true;
                    break;
                }
                if (ready != eIpcResultOk)
                    break;
                flushDue = true;
                Extent buffer;
                got = channel.getReceiveBuffer(buffer);
                if (got == Datachannel::eOk && data.mbBufferWanted) {
                    data.moDestination = buffer;
                    completeWith(data, Datachannel::eOk, completed);
                    break;
                }
                // These two results are no failure: a copy request goes round again, a buffer
                // request ends its turn and stays armed.
                if (got != Datachannel::eOk && got != Datachannel::eMessagePending &&
                    got != Datachannel::eInvalidRequest) {
                    QTRACE(eTraceDatachannel, TraceAlways, << "receive returned error" << got);
                    completeWith(data, got, completed);
                    break;
                }
                if (got != Datachannel::eOk && data.mbBufferWanted)
                    break;
            }
        }
        if (completed) {
            QTRACE(eTraceDatachannel, TraceDebug, << "OUT:wait ," << true);
            return true;
        }
        // The starting value serves the case where a message is already known to wait: the sleep
        // is skipped and control goes straight to the message handling below.
        IpcResult waited = eIpcResultMessagePending;
        if (!messageWaiting) {
            if (retry) {
                waited = Datachannel::nap(*messaging, 0);
                if (waited == eIpcResultTimeout)
                    waited = Datachannel::dataAvailable(*messaging, mtIds, -1);
            } else {
                waited = Datachannel::dataAvailable(*messaging, mtIds, -1);
            }
        }
        if (flushDue) {
            IpcResult flushed = eIpcResultOk;
            Datachannel::flushLink(*messaging, flushed);
        }
        if (waited == eIpcResultOk || waited == eIpcResultTimeout)
            continue;
        if (waited != eIpcResultMessagePending) {
            QTRACE(eTraceDatachannel, TraceAlways, << "dataAvailable returned error" << waited);
            return false;
        }
        // Nothing sets this condition, so a timeout is the normal end once the waiting messages
        // were handled. Other outcomes reach the caller through result, which the failures above
        // leave untouched.
        MsgCondition never;
        result = Msg::wait(never, 0);
        if (result != eMsgResultTimeout) {
            QTRACE(eTraceDatachannel, TraceAlways, << "Msg::wait returned error" << result);
            return false;
        }
    }
}

} // namespace Quarn
