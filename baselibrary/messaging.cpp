#include "baselibrary/messaging.h"

#include "baselibrary/ipcpacket.h"
#include "baselibrary/msghandler.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/msghandlerstandalone.h"
#include "baselibrary/msgqueue.h"
#include "baselibrary/threadendpoint.h"
#include "baselibrary/trace.h"

#include <QSet>

#include <mutex>

namespace Quarn {

namespace {

QString const LOG_MESSAGE = QStringLiteral("LogKeeperLocalWriteLog");
QString const CONNECTED_POST = QStringLiteral("MsgConnectedPost");
QString const DISCONNECTED_POST = QStringLiteral("MsgDisconnectedPost");
QString const ENABLE_REQUEST = QStringLiteral("HubMgrConnectionEnableRequest");
QString const ENABLE_REPLY = QStringLiteral("HubRtrConnectionEnableReply");

// Names of posts whose arrival is traced at TraceVerbose.
std::mutex gQuietMutex;
QSet<QString> gQuietArrivals;

TraceLevelE arrivalLevel(QString const& name)
{
    std::lock_guard<std::mutex> const lock(gQuietMutex);
    return gQuietArrivals.contains(name) ? TraceDebug : TraceVerbose;
}

constexpr long long LONG_SLICE_MS = 300000;
constexpr long long LONG_WAIT_MS = 600000;
constexpr long long HALVING_MS = 2000;
constexpr unsigned int UNLIMITED_PACKET = 2147483647u;

// The longest single wait of a receive with `left` milliseconds to go: long
// waits are cut into slices, and the deadline is checked after each.
long long receiveSlice(long long left)
{
    if (left > LONG_WAIT_MS)
        return LONG_SLICE_MS;
    if (left > HALVING_MS)
        return left / 2;
    return left;
}

// A local post: empty body, `cookie`, from `source` to `destination`.
Msg localPost(MsgAddress const& source, MsgAddress const& destination, QString const& name, QString const& cookie)
{
    Msg post(Authorization(), source, destination, name, XmlList());
    post.setCookie(cookie);
    return post;
}

} // namespace

// Msg keeps its last error private; the endpoint hands out invalid messages
// carrying the reason a receive found nothing.
Msg Messaging::failedMessage(MsgResult error)
{
    Msg nothing;
    nothing.meLastError = error;
    return nothing;
}

Messaging::Messaging()
    : muiContextId(0), mbReleased(true), mbUI(false), mpoHandler(new MsgHandler(0))
{
}

Messaging::Messaging(MachineName& machine, unsigned int contextId, Context::Type type, unsigned int flags,
                     QString const& title, QString const& name, QString const& group)
    : muiContextId(contextId), mbReleased(true), mbUI(false)
{
    QTRACE(eTraceMsg, TraceVerbose, << "IN:Constructor" << contextId << hex << flags << title << name << group);
    boost::shared_ptr<MsgHandlerAttached> attached(
        new MsgHandlerAttached(machine, contextId, type, flags, moReceiveQueue, title, name, group));
    if (attached->status() == -1) {
        mpoHandler.reset(new MsgHandler(0));
    } else {
        mpoHandler = attached;
        moAddress = attached->address();
        moPhysicalAddress = attached->physicalAddress();
        moParentAddress = attached->parentAddress();
        if (type == Context::eContextAttached && moAddress.isValid()) {
            moLoggingAddress = MsgAddress(moAddress.machine(), MsgAddress::Logger);
            QTRACE(eTraceMsg, TraceDebug, << "Logging address set to" << moLoggingAddress);
        }
        mbReleased = false;
    }
    QTRACE(eTraceMsg, TraceNormal, << "OUT:Constructor ," << valid());
}

Messaging::Messaging(unsigned int contextId)
    : muiContextId(contextId), mbReleased(false), mbUI(false)
{
    boost::shared_ptr<MsgHandlerStandalone> standalone(new MsgHandlerStandalone(contextId, moReceiveQueue));
    mpoHandler = standalone;
    moAddress = standalone->address();
    moPhysicalAddress = standalone->physicalAddress();
    moParentAddress = standalone->parentAddress();
}

Messaging::~Messaging()
{
    QTRACE(eTraceMsg, TraceNormal, << "IN:Destructor" << muiContextId);
    release();
    QTRACE(eTraceMsg, TraceVerbose, << "OUT:Destructor" << muiContextId);
}

bool Messaging::valid() const
{
    return mpoHandler->status() != -1;
}

// ---- Sending ------------------------------------------------------------

bool Messaging::sendLinked(Msg const& msg, bool once, bool& found)
{
    std::lock_guard<std::mutex> lock(moTableMutex);
    auto const entry = mtConnectedQueues.find(msg.destination().binary());
    found = entry != mtConnectedQueues.end();
    if (!found)
        return false;
    boost::any const item(msg);
    boost::shared_ptr<MsgQueue> const queue = entry.value();
    if (once ? queue->enqueueOnce(item) : queue->enqueue(item)) {
        QTRACE(eTraceMsg, TraceDebug, << "enqueue to" << msg.destination());
        return true;
    }
    QTRACE(eTraceMsg, TraceDebug, << "Failed to enqueue message, remove queue" << msg.destination());
    queue->removeConnection();
    mtConnectedQueues.erase(entry);
    return false;
}

bool Messaging::send(Msg const& msg)
{
    QTRACE_IN(eTraceMsg, << "send" << msg.destination());
    bool result = false;
    if (!msg.isValid()) {
        QTRACE(eTraceMsg, TraceDebug, << "Invalid message");
    } else if (msg.destination() == moAddress) {
        QTRACE(eTraceMsg, TraceDebug, << "Loopback");
        moReceiveQueue.enqueue(msg);
        result = true;
    } else {
        bool found = false;
        result = sendLinked(msg, false, found);
        if (!found)
            result = mpoHandler->send(msg);
    }
    QTRACE_OUT(eTraceMsg, << "send ," << result);
    return result;
}

bool Messaging::send(Msg const& msg, bool flushAfter)
{
    if (!send(msg))
        return false;
    if (mbUI)
        return Msg::wait(0) == eMsgResultOk;
    if (flushAfter) {
        IpcResult result = eIpcResultOk;
        return flush(result);
    }
    return true;
}

bool Messaging::sendOnce(Msg const& msg)
{
    QTRACE_IN(eTraceMsg, << "sendOnce" << msg.name() << msg.destination());
    bool result = false;
    if (!msg.isValid()) {
        result = false;
    } else if (msg.destination() == moAddress) {
        moReceiveQueue.enqueueOnce(msg);
        result = true;
    } else {
        bool found = false;
        result = sendLinked(msg, true, found);
    }
    QTRACE_OUT(eTraceMsg, << "sendOnce" << msg.name() << msg.destination() << result);
    return result;
}

bool Messaging::sendPacket(boost::shared_ptr<IpcPacket> const& packet)
{
    QTRACE_IN(eTraceMsg, << "send (PACKET)");
    bool result = false;
    if (!packet) {
        result = false;
    } else if (packet->destination() == moPhysicalAddress.binary()) {
        moReceiveQueue.enqueue(packet);
        result = true;
    } else {
        bool linked = false;
        {
            std::lock_guard<std::mutex> lock(moTableMutex);
            linked = mtConnectedQueues.contains(packet->destination());
        }
        if (linked)
            QTRACE(eTraceMsg, TraceAlways, << "Cannot send packets between threads");
        else
            result = mpoHandler->enqueue(packet);
    }
    QTRACE_OUT(eTraceMsg, << "send (PACKET) ," << result);
    return result;
}

bool Messaging::flush(IpcResult& result)
{
    return mpoHandler->flush(result);
}

bool Messaging::flushData(IpcResult& result)
{
    if (!moReceiveQueue.isEmpty()) {
        result = eIpcResultMessagePending;
        return false;
    }
    if (!mpoHandler->flush(result))
        return false;
    if (!moReceiveQueue.isEmpty()) {
        result = eIpcResultMessagePending;
        return false;
    }
    return true;
}

bool Messaging::flushData(IpcResult& result, QString const& machine, unsigned int channel)
{
    if (!moReceiveQueue.isEmpty()) {
        result = eIpcResultMessagePending;
        return false;
    }
    if (!mpoHandler->flushData(result, machine, channel))
        return false;
    if (!moReceiveQueue.isEmpty()) {
        result = eIpcResultMessagePending;
        return false;
    }
    return true;
}

// ---- Receiving ----------------------------------------------------------

void Messaging::traceArrivalsQuietly(QStringList const& names)
{
    std::lock_guard<std::mutex> const lock(gQuietMutex);
    for (QString const& name : names)
        gQuietArrivals.insert(name);
}

Msg Messaging::receive(IpcResult& result, long long ms)
{
    QTRACE_IN(eTraceMsg, << "receive" << ms);
    result = eIpcResultOk;
    long long const deadline = ms > 0 ? ThreadEndpoint::now() + ms : 0;
    Msg msg = failedMessage(eMsgResultTimeout);
    if (ms == 0 && moReceiveQueue.isEmpty()) {
        if (!mpoHandler->wait(result, 0) && result != eIpcResultTimeout)
            msg = failedMessage(eMsgResultIpcError);
    }
    while (msg.lastError() != eMsgResultIpcError) {
        Msg next;
        if (moReceiveQueue.dequeue(next)) {
            TraceLevelE const level = arrivalLevel(next.name());
            // The wait that follows such an arrival is as quiet as it was.
            mbQuietWait = level != TraceVerbose;
            QTRACE(eTraceMsg, level, << "message" << next.name() << "from" << next.source());
            if (next.source().type() == eAddressLocal && next.name() == LOG_MESSAGE) {
                if (!moLoggingAddress.isValid()) {
                    QTRACE(eTraceMsg, TraceDebug, << "Give proxy log message to the bit bucket");
                } else {
                    Msg forward(moLoggingAddress, next.name(), next.body());
                    send(forward);
                    QTRACE(eTraceMsg, TraceDebug, << "#### Proxy a log message ####");
                }
                continue;
            }
            msg = next;
            break;
        }
        if (ms < 0) {
            QTRACE(eTraceMsg, mbQuietWait ? TraceDebug : TraceVerbose, << "Wait for message");
            if (!mpoHandler->wait(result, -1) && result != eIpcResultTimeout)
                msg = failedMessage(eMsgResultIpcError);
            continue;
        }
        if (ms == 0) {
            result = eIpcResultTimeout;
            msg = failedMessage(eMsgResultTimeout);
            break;
        }
        long long const left = deadline - ThreadEndpoint::now();
        QTRACE(eTraceMsg, TraceDebug, << "Left" << left);
        if (left <= 0) {
            result = eIpcResultTimeout;
            msg = failedMessage(eMsgResultTimeout);
            break;
        }
        QTRACE(eTraceMsg, TraceDebug, << left << "milliseconds left");
        long long const slice = receiveSlice(left);
        QTRACE(eTraceMsg, mbQuietWait ? TraceDebug : TraceVerbose, << "Wait" << slice << "msec for message");
        if (!mpoHandler->wait(result, slice) && result != eIpcResultTimeout)
            msg = failedMessage(eMsgResultIpcError);
    }
    QTRACE_OUT(eTraceMsg, << "receive" << ms << result << msg.isValid());
    return msg;
}

boost::shared_ptr<IpcPacket> Messaging::receiveData(IpcResult& result, unsigned int channel, long long ms)
{
    QTRACE_IN(eTraceMsg, << "receiveData" << channel << ms);
    long long const deadline = ms > 0 ? ThreadEndpoint::now() + ms : 0;
    boost::shared_ptr<IpcPacket> packet = moReceiveQueue.dequeueData(result, channel);
    while (!packet && result == eIpcResultAgain) {
        if (ms == 0) {
            if (mpoHandler->wait(result, 0)) {
                packet = moReceiveQueue.dequeueData(result, channel);
                if (!packet && result == eIpcResultAgain)
                    result = eIpcResultTimeout;
            }
            break;
        }
        long long wait = -1;
        if (ms < 0) {
            QTRACE(eTraceMsg, TraceVerbose, << "Wait for data");
        } else {
            wait = deadline - ThreadEndpoint::now();
            if (wait <= 0) {
                result = eIpcResultTimeout;
                break;
            }
            QTRACE(eTraceMsg, TraceVerbose, << "Wait" << wait << "msec for data");
        }
        if (!mpoHandler->wait(result, wait))
            break;
        packet = moReceiveQueue.dequeueData(result, channel);
    }
    QTRACE_OUT(eTraceMsg, << "receiveData" << channel << ms << static_cast<bool>(packet));
    return packet;
}

IpcResult Messaging::dataAvailable(unsigned int channel) const
{
    return moReceiveQueue.dataAvailable(channel);
}

IpcResult Messaging::dataAvailable(QList<unsigned int> const& channels, long long ms)
{
    QTRACE_IN(eTraceMsg, << "dataAvailable");
    long long const deadline = ms > 0 ? ThreadEndpoint::now() + ms : 0;
    IpcResult answer = moReceiveQueue.dataAvailable(channels);
    while (ms != 0 && answer == eIpcResultAgain) {
        long long wait = -1;
        if (ms < 0) {
            QTRACE(eTraceMsg, TraceVerbose, << "Wait for message");
        } else {
            wait = deadline - ThreadEndpoint::now();
            if (wait <= 0) {
                answer = eIpcResultTimeout;
                break;
            }
            QTRACE(eTraceMsg, TraceVerbose, << "Wait" << wait << "msec for message");
        }
        IpcResult result = eIpcResultOk;
        if (!mpoHandler->wait(result, wait)) {
            answer = result;
            break;
        }
        answer = moReceiveQueue.dataAvailable(channels);
    }
    QTRACE_OUT(eTraceMsg, << "dataAvailable ," << answer);
    return answer;
}

bool Messaging::availableAcks(unsigned int& count, unsigned int channel)
{
    QTRACE_IN(eTraceMsg, << "availableAcks" << count << channel);
    count += moReceiveQueue.availableAcks(channel);
    while (count == 0 && moReceiveQueue.isEmpty()) {
        QTRACE(eTraceMsg, TraceVerbose, << "Wait for Acks");
        IpcResult result = eIpcResultOk;
        if (!mpoHandler->wait(result, -1))
            break;
        count += moReceiveQueue.availableAcks(channel);
    }
    QTRACE_OUT(eTraceMsg, << "availableAcks" << count << channel);
    return count != 0;
}

IpcResult Messaging::nap(unsigned int ms)
{
    if (!moReceiveQueue.isEmpty())
        return eIpcResultMessagePending;
    if (ms != 0)
        QTRACE(eTraceMsg, TraceVerbose, << "Wait" << ms << "msec for message");
    IpcResult result = eIpcResultOk;
    mpoHandler->wait(result, ms);
    return result;
}

bool Messaging::pending()
{
    if (!moReceiveQueue.isEmpty())
        return true;
    IpcResult result = eIpcResultOk;
    mpoHandler->wait(result, 0);
    return result != eIpcResultTimeout;
}

unsigned int Messaging::socket() const
{
    return mpoHandler->socket();
}

bool Messaging::select(TCPSocketSelect& set)
{
    return mpoHandler->select(set);
}

bool Messaging::pending(TCPSocketSelect const& set)
{
    return mpoHandler->pending(set);
}

bool Messaging::haveStandaloneContexts()
{
    QTRACE(eTraceMsg, TraceDebug, << "IN:haveStandaloneContexts");
    bool const result = mpoHandler->enableStandaloneQueue();
    QTRACE(eTraceMsg, TraceDebug, << "OUT:haveStandaloneContexts ," << result);
    return result;
}

bool Messaging::enableConnection()
{
    QTRACE_IN(eTraceMsg, << "enableConnection");
    Msg const request(MsgAddress(eAddressHubLink, 1), ENABLE_REQUEST, XmlList());
    if (!send(request)) {
        QTRACE(eTraceMsg, TraceAlways, << "Failed to send enable connection request to the Hub");
        return false;
    }
    MsgAddress const router(moPhysicalAddress.machine(), MsgAddress::Router);
    QList<Msg> kept;
    for (;;) {
        IpcResult result = eIpcResultOk;
        Msg const reply = receive(result, -1);
        if (!reply.isValid()) {
            QTRACE(eTraceMsg, TraceAlways, << "Failed to receive enable connection reply from the Hub" << result);
            return false;
        }
        if (reply.name() == ENABLE_REPLY && reply.source() == router) {
            QTRACE(eTraceMsg, TraceNormal, << "Connected");
            if (!mpoHandler->setMaximumSize(UNLIMITED_PACKET))
                return false;
            requeue(kept);
            QTRACE_OUT(eTraceMsg, << "enableConnection" << true);
            return true;
        }
        QTRACE(eTraceMsg, TraceAlways, << "Incorrect reply, wanted" << ENABLE_REPLY << "from" << router << "got"
                                       << reply.name() << "from" << reply.source());
        kept.append(reply);
    }
}

bool Messaging::requeue(QList<Msg> const& messages)
{
    for (Msg const& msg : messages)
        moReceiveQueue.prepend(msg);
    return true;
}

// ---- Linking thread endpoints -------------------------------------------

bool Messaging::connectQueue(Messaging* other)
{
    boost::shared_ptr<MsgQueue> const queue = other ? other->mpoHandler->messageQueue() : boost::shared_ptr<MsgQueue>();
    if (!queue || !queue->isValid()) {
        QTRACE(eTraceMsg, TraceDebug, << "The other context does not have a message queue");
        return false;
    }
    std::lock_guard<std::mutex> lock(moTableMutex);
    BinaryAddress const& key = other->moAddress.binary();
    auto const existing = mtConnectedQueues.find(key);
    if (existing != mtConnectedQueues.end()) {
        if (existing.value()->isValid()) {
            QTRACE(eTraceMsg, TraceDebug, << "Already connected to other context" << other->moAddress);
            return false;
        }
        // A context that ended under the same address, and was never sent to
        // since, left its released queue here: the new one takes its place.
        QTRACE(eTraceMsg, TraceDebug, << "Replace the released queue of" << other->moAddress);
        mtConnectedQueues.erase(existing);
    }
    queue->addConnection();
    mtConnectedQueues.insert(key, queue);
    return true;
}

bool Messaging::disconnectQueue(MsgAddress const& address)
{
    std::lock_guard<std::mutex> lock(moTableMutex);
    for (auto it = mtConnectedQueues.constBegin(); it != mtConnectedQueues.constEnd(); ++it)
        QTRACE(eTraceMsg, TraceDebug, << it.key() << it.value().use_count());
    auto const entry = mtConnectedQueues.find(address.binary());
    if (entry == mtConnectedQueues.end())
        return false;
    entry.value()->removeConnection();
    mtConnectedQueues.erase(entry);
    return true;
}

MsgAddress Messaging::connect(boost::shared_ptr<Messaging> const& other, QString const& name, unsigned int proxy)
{
    QTRACE(eTraceMsg, TraceDebug, << "IN:connect" << name);
    MsgAddress result;
    if (other) {
        if (!mpoHandler->enableStandaloneQueue()) {
            // Nothing can reach this endpoint: nothing is linked.
        } else if (!connectQueue(other.get())) {
            QTRACE(eTraceMsg, TraceAlways, << "Failed to connect to other context");
        } else if (other->connectQueue(this)) {
            if (send(localPost(moAddress, other->moAddress, CONNECTED_POST, name))) {
                result = other->moAddress;
                if (!moLoggingAddress.isValid() && proxy == eLogProxy && result.type() == eAddressAttached) {
                    moLoggingAddress = result;
                    QTRACE(eTraceMsg, TraceDebug, << "Log to" << moLoggingAddress);
                }
            }
        } else {
            QTRACE(eTraceMsg, TraceAlways, << "Failed to connect other context");
            disconnectQueue(other->moAddress);
        }
        if (!result.isValid())
            other->failed(name);
    }
    QTRACE(eTraceMsg, TraceDebug, << "OUT:connect" << name << result);
    return result;
}

bool Messaging::disconnect(MsgAddress const& address, QString const& name)
{
    QTRACE(eTraceMsg, TraceTesting, << "IN:disconnect" << address << name);
    if (!name.isEmpty())
        send(localPost(moAddress, address, DISCONNECTED_POST, name));
    if (address == moLoggingAddress)
        moLoggingAddress = MsgAddress();
    bool const result = disconnectQueue(address);
    QTRACE(eTraceMsg, TraceTesting, << "OUT:disconnect" << result);
    return result;
}

void Messaging::failed(QString const& name)
{
    QTRACE(eTraceMsg, TraceTesting, << "IN:failed" << name);
    boost::shared_ptr<MsgQueue> const queue = mpoHandler->messageQueue();
    if (queue)
        queue->enqueue(boost::any(localPost(moAddress, moAddress, DISCONNECTED_POST, name)));
    QTRACE(eTraceMsg, TraceTesting, << "OUT:failed" << name);
}

// ---- Wait handlers and authorization ------------------------------------

void Messaging::addWaitHandler(QString const& name, QByteArray const& authorization, MsgHandlerPointer const& handler)
{
    QTRACE(eTraceMsg, TraceDebug, << "Prepend" << name);
    mtWaitHandlers[name].prepend(MsgHandlerListEntry{handler, authorization});
    if (!authorization.isEmpty())
        moReceiveQueue.addAuthorization(name, authorization);
}

void Messaging::removeWaitHandler(QString const& name, MsgHandlerPointer const& handler)
{
    auto found = mtWaitHandlers.find(name);
    if (found == mtWaitHandlers.end())
        return;
    QList<MsgHandlerListEntry>& entries = found.value();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries[i].mpoHandler.get() != handler.get())
            continue;
        QTRACE(eTraceMsg, TraceDebug, << "Remove" << name << "at" << i);
        QByteArray const authorization = entries[i].mqAuthorization;
        entries.removeAt(i);
        if (!authorization.isEmpty())
            moReceiveQueue.removeAuthorization(name, authorization);
        break;
    }
    if (entries.isEmpty())
        mtWaitHandlers.erase(found);
}

QList<MsgHandlerListEntry> Messaging::waitHandlers(Msg const& msg) const
{
    return mtWaitHandlers.value(msg.name());
}

void Messaging::addAuthorization(QString const& name, Authorization const& authorization)
{
    addAuthorization(name, authorization.binary(moAddress.machine()));
}

void Messaging::removeAuthorization(QString const& name, Authorization const& authorization)
{
    removeAuthorization(name, authorization.binary(moAddress.machine()));
}

void Messaging::addAuthorization(QString const& name, QByteArray const& authorization)
{
    moReceiveQueue.addAuthorization(name, authorization);
}

void Messaging::removeAuthorization(QString const& name, QByteArray const& authorization)
{
    moReceiveQueue.removeAuthorization(name, authorization);
}

bool Messaging::addDatachannel(unsigned int channel, DatachannelTransportE transport)
{
    moReceiveQueue.addDatachannel(channel, transport);
    return true;
}

void Messaging::removeDatachannel(unsigned int channel)
{
    moReceiveQueue.removeDatachannel(channel);
}

void Messaging::dataTransportType(unsigned int& transport) const
{
    moReceiveQueue.dataTransportType(transport);
}

void Messaging::release()
{
    unsigned int const caller = ThreadEndpoint::contextId();
    QTRACE(eTraceMsg, TraceNormal, << "IN:release" << muiContextId << caller);
    if (!mbReleased) {
        if (caller == muiContextId) {
            if (!mtWaitHandlers.isEmpty()) {
                QTRACE(eTraceMsg, TraceDebug, << mtWaitHandlers.size() << "message(s) still have handler(s)");
                for (auto it = mtWaitHandlers.constBegin(); it != mtWaitHandlers.constEnd(); ++it)
                    QTRACE(eTraceMsg, TraceDebug, << it.key() << it.value().size());
            }
            mtWaitHandlers.clear();
            mpoHandler->release();
            mbReleased = true;
        } else {
            QTRACE(eTraceMsg, TraceNormal, << "Context" << caller << "is not allowed to disable messaging for context"
                                           << muiContextId);
        }
    }
    QTRACE(eTraceMsg, TraceVerbose, << "OUT:release");
}

} // namespace Quarn
