/*
 * Implements the handle that callers use for a one-way data channel and the base transport that
 * stands in when no real one is set up. A plain operation checks that the transport is valid, then
 * usually its direction and arguments, and only then calls the virtual method of the transport
 * behind the handle. The polled operations repeat a plain operation while it reports
 * eMessagePending and run one message-handling pass between tries, whose outcome stays in the
 * transport for lastPollResult. The static functions at the end pass calls on to the thread's
 * messaging and to data packets on behalf of the transports.
 */
#include "baselibrary/datachannel.h"

#include "baselibrary/context.h"
#include "baselibrary/datachanneldetails.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/messaging.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/trace.h"

#include <boost/function.hpp>

namespace Quarn {

namespace {

using Result = Datachannel::Result;

// The shared answer of the base transport's data operations. The front tests mbValid before it
// calls them, so a closed channel normally gives eDown there; this eInvalidRequest is what a
// caller sees when a valid transport does not override the operation.
Result refused(char const* operation)
{
    QTRACE(eTraceDatachannel, TraceDebug, << "IN/OUT:" << operation << "," << Datachannel::eInvalidRequest);
    return Datachannel::eInvalidRequest;
}

// Decides whether a polled loop may try again. Only eMessagePending counts; eTryAgain does not, so
// it ends a polled loop as an error does.
bool isRetry(Result result)
{
    return result == Datachannel::eMessagePending;
}

} // namespace

// Writes the result's name, using its number as the index: eDown is 6 and finds NAMES[6]. The
// table must therefore keep the order of the Result enumeration and grow with it.
Trace& operator<<(Trace& trace, Datachannel::Result result)
{
    static char const* const NAMES[] = {"eOk",           "eSendError",      "eReceiveError",   "eEOD",
                                        "eInvalidArgument", "eMessagePending", "eDown",         "eInvalidRequest",
                                        "eNoBuffer",     "eInternalError",  "eAuthorizationError", "eTryAgain",
                                        "eFlushFailed",  "eNotConnected"};
    // The unsigned cast turns a negative number into a very large one, so a single comparison
    // catches both ends of the range. A number outside the table writes nothing.
    auto const index = static_cast<unsigned>(result);
    if (index < sizeof(NAMES) / sizeof(NAMES[0]))
        trace << NAMES[index];
    return trace;
}

// ---- The base transport ----

DatachannelImpl::DatachannelImpl()
    : meTransport(Datachannel::eTransportNone),
      mbIsSend(false),
      muiId(0),
      mbValid(false),
      muiBufferSize(0),
      muiThrottle(0),
      meLastPollResult(eMsgResultOk),
      mbFlushAcks(true),
      mbConnected(false),
      mpoCondition(new MsgCondition)
{
}

// Copies the set-up record but leaves mbValid false and muiBufferSize zero. The transport's own
// constructor has to set them, otherwise the front answers eDown. The authorization is also turned
// into bytes for the peer's machine here. A null condition is replaced by a new one, because
// pollWait dereferences mpoCondition without a test.
DatachannelImpl::DatachannelImpl(boost::shared_ptr<MsgCondition> const& condition, DatachannelSetup const& setup,
                                 Authorization const& authorization)
    : moPeer(setup.moPeer),
      meTransport(Datachannel::eTransportNone),
      moAuthorization(authorization),
      mqAuthorization(authorization.binary(setup.moPeer.machine())),
      mbIsSend(setup.mbIsSend),
      muiId(setup.muiReceiveId),
      mbValid(false),
      muiBufferSize(0),
      muiThrottle(0),
      meLastPollResult(eMsgResultOk),
      mbFlushAcks(true),
      mbConnected(setup.mbConnected),
      mpoCondition(condition ? condition : boost::shared_ptr<MsgCondition>(new MsgCondition))
{
}

DatachannelImpl::~DatachannelImpl() = default;

Result DatachannelImpl::send(Extent const&, bool)
{
    return refused("send");
}

// The pointer forms of every transport: an extent over the caller's bytes.
Result DatachannelImpl::send(unsigned& sent, void const* data, unsigned length, bool flush)
{
    // The extent is const, yet its available() shrinks as the transport takes bytes from it, and
    // that is how the count is found. With length 100 and 30 bytes left afterwards, sent becomes
    // 70. On any result but eOk the caller's variable keeps its old value.
    Extent const extent(data, length);
    Result const result = send(extent, flush);
    if (result == Datachannel::eOk)
        sent = length - extent.available();
    return result;
}

Result DatachannelImpl::receive(Extent&)
{
    return refused("receive");
}

Result DatachannelImpl::receive(unsigned& received, void* data, unsigned length)
{
    // The extent covers the caller's memory, so the transport writes straight into it. The room
    // left over gives the count: 100 bytes offered and 60 still free means received is 40. It is
    // set only on eOk.
    Extent extent(data, length);
    Result const result = receive(extent);
    if (result == Datachannel::eOk)
        received = length - extent.available();
    return result;
}

Result DatachannelImpl::available(Extent&)
{
    return refused("available");
}

unsigned DatachannelImpl::availableSize()
{
    return 0;
}

Result DatachannelImpl::flush()
{
    return refused("flush");
}

Result DatachannelImpl::getReceiveBuffer(Extent&)
{
    return refused("getReceiveBuffer");
}

Result DatachannelImpl::releaseBuffer()
{
    return refused("releaseBuffer");
}

Result DatachannelImpl::getSendBuffer(Extent&)
{
    return refused("getSendBuffer");
}

Result DatachannelImpl::sendBuffer(unsigned)
{
    return refused("sendBuffer");
}

Result DatachannelImpl::used(unsigned)
{
    return refused("used");
}

// A transport that does not override this still has its rate stored and reported by throttle(),
// but the rate has no effect here.
void DatachannelImpl::applyThrottle() {}

XmlList DatachannelImpl::receiveDetails()
{
    return XmlList();
}

Result DatachannelImpl::connect(XmlList const&)
{
    return refused("connect");
}

Datachannel::Compression DatachannelImpl::compression()
{
    return Datachannel::eCompressionNone;
}

// The base ignores the setting, so compression() goes on answering eCompressionNone whatever was
// asked for.
void DatachannelImpl::compression(Datachannel::Compression) {}

Result DatachannelImpl::availableBufferCount(quint64&)
{
    return refused("availableBufferCount");
}

void DatachannelImpl::wake() {}

void DatachannelImpl::waitPeriod(unsigned) {}

// ---- The front ----

Datachannel::Datachannel() : mpoImpl(new DatachannelImpl) {}

Datachannel::~Datachannel() = default;

void Datachannel::close()
{
    // Replaces only this handle's transport. Other copies keep the old one, which is destroyed
    // when the last of them lets go. A fresh base transport is put in its place because the other
    // methods use mpoImpl without a null test; from here on id() is 0 and the data operations
    // answer eDown.
    mpoImpl.reset(new DatachannelImpl);
}

Datachannel::operator bool() const
{
    return mpoImpl->mbValid;
}

unsigned Datachannel::id() const
{
    return mpoImpl->muiId;
}

Datachannel::Transport Datachannel::transport() const
{
    return mpoImpl->meTransport;
}

bool Datachannel::connected() const
{
    return mpoImpl->mbConnected;
}

unsigned Datachannel::bufferSize() const
{
    return mpoImpl->muiBufferSize;
}

MsgResult Datachannel::lastPollResult() const
{
    return mpoImpl->meLastPollResult;
}

unsigned Datachannel::throttle() const
{
    // A rate has a meaning only on a valid send channel; a receive channel or a closed one reports
    // 0.
    return mpoImpl->mbValid && mpoImpl->mbIsSend ? mpoImpl->muiThrottle : 0;
}

void Datachannel::throttle(unsigned bytesPerSecond)
{
    if (!mpoImpl->mbValid || !mpoImpl->mbIsSend)
        return;
    // The rate must be stored before applyThrottle is called, since that call carries no argument
    // and the transport can only learn the new rate from the field.
    mpoImpl->muiThrottle = bytesPerSecond;
    mpoImpl->applyThrottle();
}

Datachannel::Compression Datachannel::compression() const
{
    return mpoImpl->compression();
}

void Datachannel::compression(Compression compression)
{
    // No test of mbValid is needed: a closed or never set up channel holds a base transport whose
    // mbIsSend is false, so the setting is dropped.
    if (mpoImpl->mbIsSend)
        mpoImpl->compression(compression);
}

void Datachannel::flushAcks(bool flush)
{
    if (mpoImpl->mbValid)
        mpoImpl->mbFlushAcks = flush;
}

XmlList Datachannel::receiveDetails() const
{
    // Only the receiving side has details to hand out. A send channel or one that is not valid
    // gives an empty list, not an error.
    if (!mpoImpl->mbValid || mpoImpl->mbIsSend)
        return XmlList();
    return mpoImpl->receiveDetails();
}

Result Datachannel::availableBufferCount(quint64& count)
{
    if (!mpoImpl->mbValid)
        return eDown;
    return mpoImpl->availableBufferCount(count);
}

void Datachannel::wake()
{
    // Needs no validity test because the base version does nothing. Where another thread calls
    // this, the same handle must not be closed or assigned at that moment, since both replace
    // mpoImpl.
    mpoImpl->wake();
}

void Datachannel::waitPeriod(unsigned milliseconds)
{
    mpoImpl->waitPeriod(milliseconds);
}

namespace {

// The front's checks: valid, then direction.
Result frontCheck(DatachannelImpl const& impl, bool wantSend, char const* wrongDirection)
{
    // Validity has to come first. A base transport has mbIsSend false, so with the tests swapped a
    // send on a closed channel would be reported as a wrong direction and not as eDown.
    if (!impl.mbValid)
        return Datachannel::eDown;
    if (impl.mbIsSend != wantSend) {
        QTRACE(eTraceDatachannel, TraceAlways, << wrongDirection);
        return Datachannel::eInvalidRequest;
    }
    return Datachannel::eOk;
}

// Hands the result through unchanged, so it can wrap a return statement. The operation is an
// argument and has run by the time the line is written.
Result traced(char const* operation, Result result)
{
    QTRACE(eTraceDatachannel, TraceDebug, << "OUT:" << operation << "," << result);
    return result;
}

} // namespace

Result Datachannel::send(Extent const& extent, bool flush)
{
    QTRACE(eTraceDatachannel, TraceDebug, << "IN:send");
    Result result = frontCheck(*mpoImpl, true, "Attempt to send a receive channel");
    if (result != eOk)
        return traced("send", result);
    // The state is tested before the argument, so an empty extent on a closed channel gives eDown
    // and not eInvalidArgument.
    if (extent.available() == 0 || extent.data() == nullptr)
        return traced("send", eInvalidArgument);
    return traced("send", mpoImpl->send(extent, flush));
}

Result Datachannel::send(unsigned& sent, void const* data, unsigned length, bool flush)
{
    Result result = frontCheck(*mpoImpl, true, "Attempt to send a receive channel");
    if (result != eOk)
        return result;
    if (length == 0 || data == nullptr)
        return eInvalidArgument;
    // Goes to the transport's own pointer form, which builds the extent and calls the virtual
    // send. It does not pass through the extent form above, so the checks are repeated here.
    return mpoImpl->send(sent, data, length, flush);
}

Result Datachannel::receive(Extent& extent)
{
    QTRACE(eTraceDatachannel, TraceDebug, << "IN:receive");
    Result result = frontCheck(*mpoImpl, false, "Attempt to receive on send channel");
    if (result != eOk)
        return traced("receive", result);
    if (extent.available() == 0 || extent.data() == nullptr)
        return traced("receive", eInvalidArgument);
    return traced("receive", mpoImpl->receive(extent));
}

Result Datachannel::receive(unsigned& received, void* data, unsigned length)
{
    Result result = frontCheck(*mpoImpl, false, "Attempt to receive on send channel");
    if (result != eOk)
        return result;
    if (length == 0 || data == nullptr)
        return eInvalidArgument;
    return mpoImpl->receive(received, data, length);
}

Result Datachannel::flush()
{
    Result result = frontCheck(*mpoImpl, true, "Attempt to flush a channel");
    if (result != eOk)
        return result;
    return mpoImpl->flush();
}

Result Datachannel::getSendBuffer(Extent& extent)
{
    Result result = frontCheck(*mpoImpl, true, "Attempt to get a send buffer on a receive channel");
    if (result != eOk)
        return result;
    return mpoImpl->getSendBuffer(extent);
}

Result Datachannel::getSendBuffer(void*& data, unsigned& size)
{
    Extent extent;
    Result const result = getSendBuffer(extent);
    // The caller's pointer and size are written only on eOk. After any other result they hold what
    // they held before and must not be used.
    if (result == eOk) {
        data = extent.data();
        size = extent.size();
    }
    return result;
}

Result Datachannel::sendBuffer(unsigned length)
{
    Result result = frontCheck(*mpoImpl, true, "Attempt to send a receive channel");
    if (result != eOk)
        return result;
    // Accepts 1 up to and including the buffer size: with a size of 4096, a length of 4096 passes
    // while 0 and 4097 are refused before the transport sees them.
    if (length == 0 || length > mpoImpl->muiBufferSize)
        return eInvalidArgument;
    return mpoImpl->sendBuffer(length);
}

Result Datachannel::getReceiveBuffer(Extent& extent)
{
    Result result = frontCheck(*mpoImpl, false, "Attempt to get a receive buffer on a send channel");
    if (result != eOk)
        return result;
    return mpoImpl->getReceiveBuffer(extent);
}

Result Datachannel::getReceiveBuffer(void const*& data, unsigned& size)
{
    Extent extent;
    Result const result = getReceiveBuffer(extent);
    if (result == eOk) {
        data = extent.data();
        size = extent.size();
    }
    return result;
}

Result Datachannel::releaseBuffer()
{
    Result result = frontCheck(*mpoImpl, false, "Attempt to release a buffer on a send channel");
    if (result != eOk)
        return result;
    return mpoImpl->releaseBuffer();
}

Result Datachannel::available(unsigned& bytes)
{
    // Valid is all that is asked here; the direction is not tested. A transport that does not
    // override availableSize reports 0 bytes with eOk.
    if (!mpoImpl->mbValid)
        return eDown;
    bytes = mpoImpl->availableSize();
    return eOk;
}

Result Datachannel::connect(XmlList const& receiveDetails)
{
    if (!mpoImpl->mbValid)
        return eDown;
    // A channel connects once. The flag is not set here; the transport changes it.
    if (mpoImpl->mbConnected)
        return eInvalidRequest;
    return mpoImpl->connect(receiveDetails);
}

// ---- Polled operations ----

bool Datachannel::pollWait()
{
    // The wait has a time limit of 0, so a timeout is the normal outcome and lets the loop go on.
    // Any other result, eMsgResultOk included, stops it. The result is stored first so that the
    // caller can learn from lastPollResult why the loop ended.
    MsgResult const result = Msg::wait(*mpoImpl->mpoCondition, 0);
    mpoImpl->meLastPollResult = result;
    if (result == eMsgResultTimeout)
        return true;
    QTRACE(eTraceDatachannel, TraceAlways, << "Msg::wait returned error" << msgResultText(result));
    return false;
}

Result Datachannel::receivePolled(Extent& extent)
{
    // Goes on until the extent is full. With room for 100 bytes and 60 received, the next pass
    // asks for the remaining 40 at once, without a message pass, because only a result other than
    // eOk leads to pollWait. An extent with no room at the start gives eInvalidArgument from
    // receive.
    for (;;) {
        Result const result = receive(extent);
        if (result == eOk && extent.available() == 0)
            return eOk;
        if (result != eOk && !isRetry(result)) {
            QTRACE(eTraceDatachannel, TraceAlways, << "receive returned error" << result);
            return result;
        }
        // When the wait ends the loop, the caller gets eMessagePending, which here means that the
        // operation was given up and not that it is still going on.
        if (result != eOk && !pollWait())
            return result;
    }
}

Result Datachannel::receivePolled(void* data, unsigned length)
{
    // The extent is local, so after a failure the caller cannot tell how many bytes arrived. The
    // extent form leaves that visible.
    Extent extent(data, length);
    return receivePolled(extent);
}

Result Datachannel::sendPolled(Extent const& extent)
{
    for (;;) {
        Result const result = send(extent, false);
        // A transport may take only part of the bytes and still answer eOk; the loop then sends
        // the rest, which the extent keeps track of. Each send is made with flush false, so a
        // caller that wants a flush asks for it separately.
        if (result == eOk && extent.available() == 0)
            return eOk;
        if (result != eOk && !isRetry(result) && result != eFlushFailed) {
            QTRACE(eTraceDatachannel, TraceAlways, << "send returned error" << result);
            return result;
        }
        if (result != eOk && !pollWait())
            return result;
    }
}

Result Datachannel::sendPolled(void const* data, unsigned length)
{
    Extent const extent(data, length);
    return sendPolled(extent);
}

namespace {

// The loop of the polled operations that end with one wait on eFlushFailed.
template <typename Operation>
Result polled(Operation const& operation, char const* error, bool flushFailedEnds,
              boost::function<bool()> const& wait)
{
    // Unlike the two loops above, one eOk is enough, as these operations have no partial progress
    // to follow. An eMessagePending that outlasts the waiting is returned as it is.
    for (;;) {
        Result const result = operation();
        if (result == Datachannel::eOk)
            return result;
        // With flushFailedEnds set, the operation is not called again after eFlushFailed:
        // sendBuffer, for one, is not given the same length twice. One message pass follows, its
        // outcome goes only into the last poll result, and the caller gets eOk. Without the flag,
        // eFlushFailed is returned as an error.
        if (result == Datachannel::eFlushFailed && flushFailedEnds) {
            wait();
            return Datachannel::eOk;
        }
        if (!isRetry(result)) {
            QTRACE(eTraceDatachannel, TraceAlways, << error << result);
            return result;
        }
        if (!wait())
            return result;
    }
}

} // namespace

Result Datachannel::flushPolled()
{
    // pollWait is private and the loop is a free function, so the wait is handed over as a lambda
    // made inside the class. The lambdas run only during this call, so what they capture outlives
    // them.
    return polled([this] { return flush(); }, "flush returned error", true, [this] { return pollWait(); });
}

Result Datachannel::getSendBufferPolled(Extent& extent)
{
    // Each pass goes through the front's getSendBuffer, so validity and direction are tested again
    // after every wait.
    return polled([this, &extent] { return getSendBuffer(extent); }, "getSendBuffer returned error", false,
                  [this] { return pollWait(); });
}

Result Datachannel::getSendBufferPolled(void*& data, unsigned& size)
{
    Extent extent;
    Result const result = getSendBufferPolled(extent);
    if (result == eOk) {
        data = extent.data();
        size = extent.size();
    }
    return result;
}

Result Datachannel::sendBufferPolled(unsigned length)
{
    return polled([this, length] { return sendBuffer(length); }, "sendBuffer returned error", true,
                  [this] { return pollWait(); });
}

Result Datachannel::getReceiveBufferPolled(Extent& extent)
{
    return polled([this, &extent] { return getReceiveBuffer(extent); }, "getReceiveBuffer returned error", false,
                  [this] { return pollWait(); });
}

Result Datachannel::getReceiveBufferPolled(void const*& data, unsigned& size)
{
    Extent extent;
    Result const result = getReceiveBufferPolled(extent);
    if (result == eOk) {
        data = extent.data();
        size = extent.size();
    }
    return result;
}

Result Datachannel::releaseBufferPolled()
{
    return polled([this] { return releaseBuffer(); }, "releaseBuffer returned error", false,
                  [this] { return pollWait(); });
}

Result Datachannel::availablePolled(Extent& extent)
{
    // The transport's available and used are called directly and not through a front method, so
    // validity is tested here, once, before the loop starts. The direction is left to the
    // transport.
    if (!mpoImpl->mbValid)
        return eDown;
    return polled([this, &extent] { return mpoImpl->available(extent); }, "available returned error", false,
                  [this] { return pollWait(); });
}

Result Datachannel::usedPolled(unsigned count)
{
    if (!mpoImpl->mbValid)
        return eDown;
    return polled([this, count] { return mpoImpl->used(count); }, "used returned error", true,
                  [this] { return pollWait(); });
}

// ---- The thread's messaging, for the transports ----

MsgAddress Datachannel::physicalAddress()
{
    // Prefers the messaging's physical address and falls back to the context's address when the
    // thread has no messaging or that address is not valid.
    boost::shared_ptr<Messaging> const messaging = Context::messaging();
    if (messaging && messaging->physicalAddress().isValid())
        return messaging->physicalAddress();
    return Context::address();
}

bool Datachannel::addDatachannel(Messaging& messaging, unsigned id, Transport transport)
{
    // The cast carries the number over unchanged, so Transport and DatachannelTransportE must give
    // the same number to the same transport.
    return messaging.addDatachannel(id, static_cast<DatachannelTransportE>(transport));
}

void Datachannel::removeDatachannel(Messaging& messaging, unsigned id)
{
    messaging.removeDatachannel(id);
}

unsigned Datachannel::dataTransportType(Messaging& messaging, unsigned transport)
{
    messaging.dataTransportType(transport);
    return transport;
}

bool Datachannel::sendPacket(Messaging& messaging, boost::shared_ptr<IpcPacket> const& packet)
{
    return messaging.sendPacket(packet);
}

bool Datachannel::flushData(Messaging& messaging, IpcResult& result)
{
    return messaging.flushData(result);
}

bool Datachannel::flushData(Messaging& messaging, IpcResult& result, QString const& machine, unsigned channel)
{
    return messaging.flushData(result, machine, channel);
}

bool Datachannel::flushLink(Messaging& messaging, IpcResult& result)
{
    // Calls the messaging's flush, not flushData as the two functions above do.
    return messaging.flush(result);
}

boost::shared_ptr<IpcPacket> Datachannel::receiveData(Messaging& messaging, IpcResult& result, unsigned channel,
                                                      long long ms)
{
    // The channel comes before the time in both calls. Both are integers, so swapping them would
    // compile through a silent conversion.
    return messaging.receiveData(result, channel, ms);
}

bool Datachannel::availableAcks(Messaging& messaging, unsigned& count, unsigned channel)
{
    return messaging.availableAcks(count, channel);
}

IpcResult Datachannel::nap(Messaging& messaging, unsigned ms)
{
    return messaging.nap(ms);
}

IpcResult Datachannel::dataAvailable(Messaging& messaging, unsigned channel)
{
    return messaging.dataAvailable(channel);
}

IpcResult Datachannel::dataAvailable(Messaging& messaging, QList<unsigned> const& channels, long long ms)
{
    return messaging.dataAvailable(channels, ms);
}

// ---- Data packets, for the packet transport ----

bool Datachannel::packetPrepareSend(DataPacket& packet, unsigned used, bool compress)
{
    return packet.prepareSend(used, compress);
}

bool Datachannel::packetPrepareReceive(DataPacket& packet)
{
    return packet.prepareReceive();
}

unsigned Datachannel::packetAppend(DataPacket& packet, Extent const& from)
{
    return packet.append(from);
}

unsigned Datachannel::packetTake(DataPacket& packet, Extent& to)
{
    return packet.take(to);
}

Extent Datachannel::packetData(DataPacket const& packet)
{
    return packet.data();
}

unsigned Datachannel::packetAvailable(DataPacket const& packet)
{
    return packet.available();
}

Extent Datachannel::packetAvailableExtent(DataPacket const& packet)
{
    return packet.availableExtent();
}

unsigned Datachannel::packetUsed(DataPacket& packet, unsigned count)
{
    return packet.used(count);
}

bool Datachannel::packetPrepared(DataPacket const& packet)
{
    return packet.prepared();
}

bool Datachannel::packetTransmitted(DataPacket const& packet)
{
    // Reads the packet's field directly, where the functions around it call a method.
    return packet.mbTransmitted;
}

unsigned Datachannel::packetControl(DataPacket const& packet)
{
    return packet.control();
}

} // namespace Quarn
