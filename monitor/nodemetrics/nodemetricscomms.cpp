/*
 * Carries the texts of the feed queue to the local director over a data channel, on a thread with
 * its own context. A connect message from the service thread leads to a request to the director;
 * the director's reply opens the channel, the service thread is told, and the queue is drained.
 * Later queue messages drain it again, and a disconnect message drops the channel. The channel and
 * the director's address are changed by handlers that run one at a time in this thread's message
 * loop, so they need no lock.
 */
#include "monitor/nodemetrics/nodemetricscomms.h"

#include "monitor/common/sendercheck.h"
#include "monitor/common/statreply.h"

#include "baselibrary/context.h"
#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>

#include <cstring>

#define COMMS_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

// The first three arrive from the service thread, the fourth goes back to it, and the last names
// the item holding the director's address.
QString const CONNECT_TO_LC = QStringLiteral("ConnectToLC");
QString const DISCONNECT_FROM_LC = QStringLiteral("DisconnectFromLC");
QString const PROCESS_QUEUE = QStringLiteral("ProcessQueue");
QString const INTERNAL_COMMS_UP = QStringLiteral("InternalCommsUp");
QString const ADDRESS = QStringLiteral("Address");

template <typename T>
Quarn::MsgHandlerPointer memberHandler(T* self, Quarn::MsgResult (T::*member)(Quarn::Msg const&))
{
    // The handler keeps self as a raw pointer, so the object must outlive its registered handlers.
    return boost::make_shared<Quarn::MsgHandlerFunction>(
        [self, member](Quarn::Msg const& msg) { return (self->*member)(msg); });
}

}

QString const NodeMetricsComms::THREAD_NAME = QStringLiteral("Node Statistics Comms");

NodeMetricsComms::NodeMetricsComms(Quarn::ThreadComms const& comms, std::shared_ptr<FeedQueue> const& queue)
    : moThreadComms(comms), mpoQueue(queue)
{
}

NodeMetricsComms::~NodeMetricsComms() = default;

Quarn::XmlList NodeMetricsComms::sendDetails(Quarn::MsgAddress const& director)
{
    // The buffer size offered here is the same constant that fits() tests against, so the two must
    // change together.
    return Quarn::Datachannel::sendDetails(Quarn::Datachannel::eTransportIPC, director,
                                           Quarn::Datachannel::eSynchronizationNone, StatReply::RECORD_BUFFER_SIZE, 0,
                                           Quarn::Datachannel::eCompressionDefault);
}

bool NodeMetricsComms::fits(QByteArray const& bytes, unsigned bufferSize)
{
    // Both limits count: 100 bytes fail against a 64-byte buffer, and a large channel buffer does
    // not raise the record limit.
    return static_cast<unsigned>(bytes.size()) <= bufferSize &&
           static_cast<unsigned>(bytes.size()) <= StatReply::RECORD_BUFFER_SIZE;
}

void NodeMetricsComms::run()
{
    bool const ran = Quarn::Context::run(
        [this] {
            // Without the link to the service thread no handler is registered and the body ends at
            // once.
            if (!moThreadComms.connect(Quarn::Log::eProxyUnchanged))
                return;
            initialize(CMRunning, eDoNotHonorHubShutdown);
            addMsgHandler(CONNECT_TO_LC, memberHandler(this, &NodeMetricsComms::handleConnectRequest));
            addMsgHandler(QLatin1String(StatReply::NODE_STAT_CONNECT_REPLY),
                          memberHandler(this, &NodeMetricsComms::handleConnection));
            addMsgHandler(DISCONNECT_FROM_LC, memberHandler(this, &NodeMetricsComms::handleDisconnect));
            addMsgHandler(PROCESS_QUEUE, memberHandler(this, &NodeMetricsComms::processQueue));
            mpoDone = boost::make_shared<ConditionDone>(*this);
            contextReady();
            Quarn::Msg::wait(*mpoDone, -1);
            // The channel is dropped while the context still exists, before the link to the
            // service thread is closed.
            moFeedChannel = Quarn::Datachannel();
            release();
            moThreadComms.disconnect();
        },
        Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay, THREAD_NAME);
    if (!ran)
        moThreadComms.failed();
}

Quarn::MsgResult NodeMetricsComms::handleConnectRequest(Quarn::Msg const& msg)
{
    if (!SenderCheck::fromThread(msg, moThreadComms.address()))
        return Quarn::eMsgResultHandled;
    // A missing item gives an invalid address, and the return below then leaves the earlier
    // director and channel as they were.
    Quarn::MsgAddress const director(msg.get(ADDRESS, Quarn::XmlList()));
    if (!director.isValid()) {
        COMMS_TRACE(TraceAlways, << "Invalid lc address, cant connect");
        return Quarn::eMsgResultHandled;
    }
    // Stored before the request goes out, because handleConnection compares the reply's sender
    // with it. A newer request replaces it, so a late reply from another director is ignored.
    moDirector = director;
    Quarn::Msg request(director, QLatin1String(StatReply::NODE_STAT_CONNECT_REQUEST), Quarn::XmlList());
    request.set(QLatin1String(StatReply::NODE_STAT_CONNECT_DETAILS), sendDetails(director),
                Quarn::XmlList::eSetModify);
    if (!request.send())
        COMMS_TRACE(TraceAlways, << "Failed to send connect request to" << director);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult NodeMetricsComms::handleConnection(Quarn::Msg const& msg)
{
    COMMS_TRACE(TraceNormal, << "IN::handleConnection");
    if (!SenderCheck::fromContext(msg, moDirector))
        return Quarn::eMsgResultHandled;
    boost::shared_ptr<Quarn::MsgCondition> const condition = boost::make_shared<ConditionDone>(*this);
    // This replaces an earlier channel even when the connection fails; the member is then empty
    // and drain() discards what it takes.
    moFeedChannel = Quarn::Datachannel(condition, msg.body(), Quarn::Authorization());
    if (!moFeedChannel) {
        COMMS_TRACE(TraceAlways, << "Failed to connect datachannel to local director");
        return Quarn::eMsgResultHandled;
    }
    moThreadComms.send(INTERNAL_COMMS_UP, Quarn::XmlList());
    // Texts already waiting go out now, without a further queue message.
    drain();
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult NodeMetricsComms::handleDisconnect(Quarn::Msg const& msg)
{
    if (!SenderCheck::fromThread(msg, moThreadComms.address()))
        return Quarn::eMsgResultHandled;
    // Texts taken from here until the next successful reply are discarded.
    moFeedChannel = Quarn::Datachannel();
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult NodeMetricsComms::processQueue(Quarn::Msg const& msg)
{
    if (!SenderCheck::fromThread(msg, moThreadComms.address()))
        return Quarn::eMsgResultHandled;
    drain();
    return Quarn::eMsgResultHandled;
}

void NodeMetricsComms::drain()
{
    QString text;
    // Each text leaves the queue whether or not it can be sent, so one bad text does not hold up
    // the next and nothing old waits for a later director.
    while (mpoQueue->take(text)) {
        if (!moFeedChannel) {
            COMMS_TRACE(TraceVerbose, << "Cant send, currently not connected to LC");
            continue;
        }
        QByteArray const bytes = text.toUtf8();
        if (!fits(bytes, moFeedChannel.bufferSize())) {
            COMMS_TRACE(TraceAlways, << "Stat feed of" << bytes.size() << "bytes does not fit a buffer, refused");
            continue;
        }
        void* data = nullptr;
        unsigned size = 0;
        // The size returned is checked too, since the copy below relies on it. On failure this
        // text is lost and the loop goes on.
        if (moFeedChannel.getSendBufferPolled(data, size) != Quarn::Datachannel::eOk || size < bytes.size()) {
            COMMS_TRACE(TraceAlways, << "Failed to get buffer to send");
            continue;
        }
        // An empty text skips the copy but is still sent, as a buffer of length 0.
        if (!bytes.isEmpty())
            std::memcpy(data, bytes.constData(), static_cast<std::size_t>(bytes.size()));
        if (moFeedChannel.sendBufferPolled(static_cast<unsigned>(bytes.size())) != Quarn::Datachannel::eOk)
            COMMS_TRACE(TraceAlways, << "Failed to send stat feed onto local director");
        else
            COMMS_TRACE(TraceVerbose, << "Sent stat feed onto local director");
    }
}
