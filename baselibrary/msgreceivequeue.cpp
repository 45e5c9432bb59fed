/*
 * Sorts what an endpoint receives into one message list and a packet list for each data channel,
 * and hands it out again. Messages pass authorized() on the way in; data packets need their
 * channel registered with addDatachannel() first. A waiting message outranks data: dataAvailable()
 * and dequeueData() answer eIpcResultMessagePending until dequeue() has emptied the message list,
 * so a reader of data must drain messages first. dataTransportType() judges a transport for a new
 * channel against the channels already registered.
 */
#include "baselibrary/msgreceivequeue.h"

#include "baselibrary/authorization.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/trace.h"

namespace Quarn {

MsgReceiveQueue::MsgReceiveQueue() = default;

MsgReceiveQueue::~MsgReceiveQueue()
{
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:Destruct");
}

bool MsgReceiveQueue::authorized(Msg const& msg) const
{
    // With no allowlist at all, each message is accepted without a lookup.
    if (mtAuthorizations.isEmpty())
        return true;
    auto const found = mtAuthorizations.constFind(msg.name());
    // A name that was never passed to addAuthorization() is open to every sender. This differs
    // from a name that is present with an empty list, where the loop below finds nothing and the
    // message is refused.
    if (found == mtAuthorizations.constEnd())
        return true;
    for (AuthorizationEntry const& entry : found.value()) {
        if (Authorization::equal(msg.authorization(), entry.mqAuthorization))
            return true;
    }
    return false;
}

// Equal authorizations share one entry with a use count: adding the same one twice gives a single
// entry with muiUses 2, which takes two removals to disappear.
void MsgReceiveQueue::addAuthorization(QString const& name, QByteArray const& authorization)
{
    auto found = mtAuthorizations.find(name);
    if (found == mtAuthorizations.end()) {
        QTRACE(eTraceMsg, TraceDebug, << "Add message name to hash" << name);
        found = mtAuthorizations.insert(name, QList<AuthorizationEntry>());
    }
    for (AuthorizationEntry& entry : found.value()) {
        if (entry.mqAuthorization == authorization) {
            ++entry.muiUses;
            return;
        }
    }
    found.value().append(AuthorizationEntry{authorization, 1});
}

// Undoes one addAuthorization() call. An unknown name or authorization is ignored.
void MsgReceiveQueue::removeAuthorization(QString const& name, QByteArray const& authorization)
{
    auto found = mtAuthorizations.find(name);
    if (found == mtAuthorizations.end())
        return;
    QList<AuthorizationEntry>& entries = found.value();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries[i].mqAuthorization == authorization) {
            // The name stays in the hash when its last entry goes. From then on authorized()
            // refuses that name; erasing the key as well would open it to every sender. The return
            // that follows keeps the loop from using the index on the shortened list.
            if (--entries[i].muiUses == 0)
                entries.removeAt(i);
            return;
        }
    }
}

void MsgReceiveQueue::enqueue(Msg const& msg)
{
    if (!authorized(msg)) {
        QTRACE(eTraceMsg, TraceDebug, << "Not authorized, give it to the bit bucket" << msg.name());
        return;
    }
    mtMessages.push_back(msg);
    QTRACE(eTraceMsg, TraceDebug, << "OUT:enqueue" << mtMessages.size());
}

// The message becomes the next one dequeue() returns, ahead of all that wait. Prepending A and
// then B therefore delivers B before A.
void MsgReceiveQueue::prepend(Msg const& msg)
{
    if (!authorized(msg)) {
        QTRACE(eTraceMsg, TraceDebug, << "Not authorized, give it to the bit bucket" << msg.name());
        return;
    }
    mtMessages.push_front(msg);
    QTRACE(eTraceMsg, TraceDebug, << "OUT:prepend" << mtMessages.size());
}

void MsgReceiveQueue::enqueueOnce(Msg const& msg)
{
    if (!authorized(msg)) {
        QTRACE(eTraceMsg, TraceDebug, << "Not authorized, give it to the bit bucket" << msg.name());
        return;
    }
    // Scans the whole list, so the cost grows with its length. On a match the older message keeps
    // its place and the new one is dropped, even if their contents differ.
    for (Msg const& queued : mtMessages) {
        if (queued.name() == msg.name() && queued.source() == msg.source())
            return;
    }
    mtMessages.push_back(msg);
    QTRACE(eTraceMsg, TraceDebug, << "OUT:enqueueOnce" << mtMessages.size());
}

bool MsgReceiveQueue::dequeue(Msg& msg)
{
    if (mtMessages.empty())
        return false;
    // Copied out before pop_front() destroys the element. When the list is empty, msg is left
    // untouched.
    msg = mtMessages.front();
    mtMessages.pop_front();
    return true;
}

void MsgReceiveQueue::enqueue(boost::shared_ptr<IpcPacket> const& packet)
{
    if (!packet) {
        QTRACE(eTraceMsg, TraceVerbose, << "Got unknown IPC packet, give it to the bit bucket");
        return;
    }
    // Both message types go through the message overload of enqueue(), so the authorization test
    // applies to them too.
    switch (packet->type()) {
    case IpcPacket::eIpcTypeMsg:
    case IpcPacket::eIpcTypeDataMsg:
        QTRACE(eTraceMsg, TraceVerbose, << "Got a message, queue it");
        enqueue(Msg(packet));
        QTRACE(eTraceMsg, TraceVerbose, << "Receive Message queue has" << mtMessages.size() << "items");
        return;
    case IpcPacket::eIpcTypeData: {
        QTRACE(eTraceMsg, TraceVerbose, << "Got data, queue it");
        // The cast has no check at run time; it relies on type() reporting eIpcTypeData for
        // DataPacket objects alone.
        unsigned int const channel = static_cast<DataPacket&>(*packet).channelId();
        auto found = mtChannels.find(channel);
        if (found == mtChannels.end()) {
            QTRACE(eTraceMsg, TraceVerbose, << "Unknown datachannel" << channel << "give data to the bit bucket");
            return;
        }
        found.value().mtPackets.push_back(packet);
        QTRACE(eTraceMsg, TraceVerbose, << "Channel" << channel << "receive Data queue has"
                                        << found.value().mtPackets.size() << "items");
        return;
    }
    }
    QTRACE(eTraceMsg, TraceVerbose, << "Got unknown IPC packet, give it to the bit bucket");
}

// Registering a channel a second time changes nothing: the first transport and the packets already
// queued stay.
void MsgReceiveQueue::addDatachannel(unsigned int channel, DatachannelTransportE transport)
{
    if (!mtChannels.contains(channel))
        mtChannels.insert(channel, Channel{transport, {}});
}

// Packets still queued for the channel are dropped with it.
void MsgReceiveQueue::removeDatachannel(unsigned int channel)
{
    if (mtChannels.remove(channel) == 0)
        QTRACE(eTraceMsg, TraceDebug, << "failed to erase the channel" << channel);
}

// An unregistered channel gives eIpcResultAgain here, just like an empty one; dequeueData() is the
// call that tells them apart.
IpcResult MsgReceiveQueue::dataAvailable(unsigned int channel) const
{
    if (!mtMessages.empty())
        return eIpcResultMessagePending;
    auto const found = mtChannels.constFind(channel);
    if (found != mtChannels.constEnd() && !found.value().mtPackets.empty())
        return eIpcResultOk;
    return eIpcResultAgain;
}

IpcResult MsgReceiveQueue::dataAvailable(QList<unsigned int> const& channels) const
{
    if (!mtMessages.empty())
        return eIpcResultMessagePending;
    // The first channel with data ends the search. The result does not say which one it was, so
    // the caller has to try them.
    for (unsigned int channel : channels) {
        auto const found = mtChannels.constFind(channel);
        if (found != mtChannels.constEnd() && !found.value().mtPackets.empty())
            return eIpcResultOk;
    }
    return eIpcResultAgain;
}

// The packet is null unless result is eIpcResultOk. The tests run in a fixed order: waiting
// message, unknown channel (eIpcResultClosed), empty channel (eIpcResultAgain).
boost::shared_ptr<IpcPacket> MsgReceiveQueue::dequeueData(IpcResult& result, unsigned int channel)
{
    boost::shared_ptr<IpcPacket> packet;
    if (!mtMessages.empty()) {
        result = eIpcResultMessagePending;
        return packet;
    }
    auto found = mtChannels.find(channel);
    if (found == mtChannels.end()) {
        result = eIpcResultClosed;
        return packet;
    }
    if (found.value().mtPackets.empty()) {
        result = eIpcResultAgain;
        return packet;
    }
    packet = found.value().mtPackets.front();
    found.value().mtPackets.pop_front();
    result = eIpcResultOk;
    return packet;
}

unsigned int MsgReceiveQueue::availableAcks(unsigned int channel)
{
    auto found = mtChannels.find(channel);
    if (found == mtChannels.end())
        return 0;
    // The count is taken before the list is cleared, so a second call returns 0 until more packets
    // arrive.
    unsigned int const count = static_cast<unsigned int>(found.value().mtPackets.size());
    found.value().mtPackets.clear();
    return count;
}

void MsgReceiveQueue::dataTransportType(unsigned int& transport) const
{
    // Values above 4 are outside the enum and pass through unchanged.
    if (transport > eTransportFile)
        return;
    if (transport == eTransportNone) {
        QTRACE(eTraceMsg, TraceAlways, << "Should not be given transport type" << transport);
        return;
    }
    // With no channel yet, best becomes memory. With IPC channels present it becomes IPC, and a
    // memory channel causes a refusal because a second one is not allowed.
    if (transport == eTransportBest) {
        if (mtChannels.isEmpty()) {
            transport = eTransportMemory;
            return;
        }
        unsigned int const first = mtChannels.constBegin().value().meTransport;
        if (first == eTransportMemory) {
            QTRACE(eTraceMsg, TraceAlways, << "Can only have one memory datachannel per thread");
            transport = eTransportNone;
            return;
        }
        transport = first;
        return;
    }
    for (auto it = mtChannels.constBegin(); it != mtChannels.constEnd(); ++it) {
        if (it.value().meTransport != transport) {
            QTRACE(eTraceMsg, TraceAlways, << "Cannot mix IPC and Memory datachannels");
            transport = eTransportNone;
            return;
        }
    }
    // The loop has shown that every existing channel has the requested transport, so a non-empty
    // hash means a second memory or file channel. IPC passes, as it may have several channels.
    if (transport == eTransportMemory && !mtChannels.isEmpty()) {
        QTRACE(eTraceMsg, TraceAlways, << "Can only have one memory datachannel per thread");
        transport = eTransportNone;
    } else if (transport == eTransportFile && !mtChannels.isEmpty()) {
        QTRACE(eTraceMsg, TraceAlways, << "Can only have one file datachannel per thread");
        transport = eTransportNone;
    }
}

} // namespace Quarn
