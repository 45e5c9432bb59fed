#ifndef QUARN_DATACHANNEL_H
#define QUARN_DATACHANNEL_H

#include "baselibrary/authorization.h"
#include "baselibrary/extent.h"
#include "baselibrary/ipcresult.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

namespace Quarn {

class DatachannelImpl;
class DataPacket;
class IpcPacket;
class Messaging;
class MsgCondition;
struct DatachannelSetup;
bool DatachannelGetStandardData(XmlList const& details, DatachannelSetup& setup);
class Trace;

// A one-way bulk-data stream between two contexts: a send channel in one and
// a receive channel in the other, carried by shared memory, files or data
// packets. A Datachannel is a handle: copies share one transport, which ends
// when the last copy lets go. The handle always points to a transport; a
// channel that was never set up, or was closed, holds a base transport that
// is not valid. Used by the thread that made it.
class Datachannel {
public:
    enum Result {
        eOk = 0,
        eSendError = 1,
        eReceiveError = 2,
        eEOD = 3,
        eInvalidArgument = 4,
        eMessagePending = 5,
        eDown = 6,
        eInvalidRequest = 7,
        eNoBuffer = 8,
        eInternalError = 9,
        eAuthorizationError = 10,
        eTryAgain = 11,
        eFlushFailed = 12,
        eNotConnected = 13
    };
    enum Transport {
        eTransportNone = 0,
        eTransportBest = 1,
        eTransportIPC = 2,
        eTransportMemory = 3,
        eTransportFile = 4
    };
    enum Synchronization { eSynchronizationDefault = 0, eSynchronizationNone = 1, eSynchronizationWindowed = 2 };
    enum Compression { eCompressionDefault = 0, eCompressionNone = 1, eCompressionOnSend = 2 };

    Datachannel();
    // Set up from send details (a receive channel, or this side's own
    // unconnected send channel) or from receive details (a send channel).
    Datachannel(boost::shared_ptr<MsgCondition> const& condition, XmlList const& details,
                Authorization const& authorization);
    // The default packet sender and receiver on channel id 0.
    Datachannel(boost::shared_ptr<MsgCondition> const& condition, MsgAddress const& peer, unsigned bufferSize,
                Compression compression, Authorization const& authorization);
    Datachannel(boost::shared_ptr<MsgCondition> const& condition, MsgAddress const& peer,
                Authorization const& authorization);
    ~Datachannel();

    static XmlList sendDetails(Transport transport, MsgAddress const& destination, Synchronization synchronization,
                               unsigned bufferSize, unsigned bufferCount, Compression compression);
    static XmlList sendDetails(QString const& basePath, quint64 pageSize, unsigned bufferSize);
    // Removes the state file and the unread data files of a file channel.
    static void discard(XmlList const& details);

    void close();

    explicit operator bool() const;
    bool isValid() const { return static_cast<bool>(*this); }
    unsigned id() const;
    Transport transport() const;
    bool connected() const;
    unsigned bufferSize() const;
    MsgResult lastPollResult() const;
    unsigned throttle() const;
    void throttle(unsigned bytesPerSecond);
    Compression compression() const;
    void compression(Compression compression);
    void flushAcks(bool flush);
    XmlList receiveDetails() const;
    Result availableBufferCount(quint64& count);
    // From any thread of the receiving process: the receiving thread's wait
    // for data ends as at the end of its period, so that it gives its
    // messages and its condition a turn now. A transport that cannot be woken
    // so waits out its period.
    void wake();
    // On the receiving thread: its waits for data end after at most
    // milliseconds (0: the transport's own period), the next one counted from
    // now, so that a deadline of its own (a timer's message) is seen that soon
    // after it passes. A transport without a period of its own ignores it.
    void waitPeriod(unsigned milliseconds);

    Result send(Extent const& extent, bool flush);
    Result send(unsigned& sent, void const* data, unsigned length, bool flush);
    Result receive(Extent& extent);
    Result receive(unsigned& received, void* data, unsigned length);
    Result flush();
    Result getSendBuffer(Extent& extent);
    Result getSendBuffer(void*& data, unsigned& size);
    Result sendBuffer(unsigned length);
    Result getReceiveBuffer(Extent& extent);
    Result getReceiveBuffer(void const*& data, unsigned& size);
    Result releaseBuffer();
    Result available(unsigned& bytes);
    Result connect(XmlList const& receiveDetails);

    // Operations that give the thread's messages a turn while they wait.
    Result receivePolled(Extent& extent);
    Result receivePolled(void* data, unsigned length);
    Result sendPolled(Extent const& extent);
    Result sendPolled(void const* data, unsigned length);
    Result flushPolled();
    Result getSendBufferPolled(Extent& extent);
    Result getSendBufferPolled(void*& data, unsigned& size);
    Result sendBufferPolled(unsigned length);
    Result getReceiveBufferPolled(Extent& extent);
    Result getReceiveBufferPolled(void const*& data, unsigned& size);
    Result releaseBufferPolled();
    Result availablePolled(Extent& extent);
    Result usedPolled(unsigned count);

private:
    friend class DatachannelImplShm;
    friend class DatachannelImplFile;
    friend class DatachannelImplIPC;
    friend class DatachannelGroup;
    friend bool DatachannelGetStandardData(XmlList const& details, DatachannelSetup& setup);

    // The parts of the thread's messaging that the transports use.
    static MsgAddress physicalAddress();
    static bool addDatachannel(Messaging& messaging, unsigned id, Transport transport);
    static void removeDatachannel(Messaging& messaging, unsigned id);
    static unsigned dataTransportType(Messaging& messaging, unsigned transport);
    static bool sendPacket(Messaging& messaging, boost::shared_ptr<IpcPacket> const& packet);
    static bool flushData(Messaging& messaging, IpcResult& result);
    static bool flushData(Messaging& messaging, IpcResult& result, QString const& machine, unsigned channel);
    static bool flushLink(Messaging& messaging, IpcResult& result);
    static boost::shared_ptr<IpcPacket> receiveData(Messaging& messaging, IpcResult& result, unsigned channel,
                                                    long long ms);
    static bool availableAcks(Messaging& messaging, unsigned& count, unsigned channel);
    static IpcResult nap(Messaging& messaging, unsigned ms);
    static IpcResult dataAvailable(Messaging& messaging, unsigned channel);
    static IpcResult dataAvailable(Messaging& messaging, QList<unsigned> const& channels, long long ms);

    // The parts of a data packet that the packet transport uses.
    static bool packetPrepareSend(DataPacket& packet, unsigned used, bool compress);
    static bool packetPrepareReceive(DataPacket& packet);
    static unsigned packetAppend(DataPacket& packet, Extent const& from);
    static unsigned packetTake(DataPacket& packet, Extent& to);
    static Extent packetData(DataPacket const& packet);
    static unsigned packetAvailable(DataPacket const& packet);
    static Extent packetAvailableExtent(DataPacket const& packet);
    static unsigned packetUsed(DataPacket& packet, unsigned count);
    static bool packetPrepared(DataPacket const& packet);
    static bool packetTransmitted(DataPacket const& packet);
    static unsigned packetControl(DataPacket const& packet);

    // One message-handling pass; true when the polled loop may go on.
    bool pollWait();
    void setUp(boost::shared_ptr<MsgCondition> const& condition, XmlList const& details,
               Authorization const& authorization);

    boost::shared_ptr<DatachannelImpl> mpoImpl;
};

Trace& operator<<(Trace& trace, Datachannel::Result result);

// The transport under a Datachannel. The base class is no transport: it is
// not valid and refuses every data operation. Fields are set by the
// transport's constructor from its set-up record and then changed only by
// the transport (valid, connected) and the front (throttle, poll result,
// acknowledgement flushing).
class DatachannelImpl {
public:
    DatachannelImpl();
    DatachannelImpl(boost::shared_ptr<MsgCondition> const& condition, DatachannelSetup const& setup,
                    Authorization const& authorization);
    virtual ~DatachannelImpl();

    virtual Datachannel::Result send(Extent const& extent, bool flush);
    // The pointer forms go through the extent forms for every transport.
    Datachannel::Result send(unsigned& sent, void const* data, unsigned length, bool flush);
    virtual Datachannel::Result receive(Extent& extent);
    Datachannel::Result receive(unsigned& received, void* data, unsigned length);
    virtual Datachannel::Result available(Extent& extent);
    virtual unsigned availableSize();
    virtual Datachannel::Result flush();
    virtual Datachannel::Result getReceiveBuffer(Extent& extent);
    virtual Datachannel::Result releaseBuffer();
    virtual Datachannel::Result getSendBuffer(Extent& extent);
    virtual Datachannel::Result sendBuffer(unsigned length);
    virtual Datachannel::Result used(unsigned count);
    virtual void applyThrottle();
    virtual XmlList receiveDetails();
    virtual Datachannel::Result connect(XmlList const& receiveDetails);
    virtual Datachannel::Compression compression();
    virtual void compression(Datachannel::Compression compression);
    virtual Datachannel::Result availableBufferCount(quint64& count);
    virtual void wake();
    virtual void waitPeriod(unsigned milliseconds);

    MsgAddress moPeer;
    Datachannel::Transport meTransport;
    Authorization moAuthorization;
    QByteArray mqAuthorization;
    bool mbIsSend;
    unsigned muiId;
    bool mbValid;
    unsigned muiBufferSize;
    unsigned muiThrottle;
    MsgResult meLastPollResult;
    bool mbFlushAcks;
    bool mbConnected;
    boost::shared_ptr<MsgCondition> mpoCondition;

private:
    DatachannelImpl(DatachannelImpl const&) = delete;
    DatachannelImpl& operator=(DatachannelImpl const&) = delete;
};

} // namespace Quarn

#endif
