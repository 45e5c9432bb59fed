/*
 * Carries a thread's messages over one TCP link to the hub on the local host and over a standalone
 * queue, both watched through one select set. Construction connects and then attaches by a request
 * and a reply; if either fails, the object still exists but has no open link. Outgoing packets
 * wait in a send queue and incoming ones go to the caller's receive queue. The traffic itself
 * moves inside wait() and the flush calls, so a thread that calls none of them neither sends nor
 * receives. release() detaches from the hub and closes both paths.
 */
#include "baselibrary/msghandlerattached.h"

#include "baselibrary/contextfailure.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgqueue.h"
#include "baselibrary/msgreceivequeue.h"
#include "baselibrary/threadendpoint.h"
#include "baselibrary/trace.h"
#include "baselibrary/xmllisttrace.h"

#include "platform/processapi.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <atomic>
#include <boost/thread/thread.hpp>

namespace Quarn {

namespace {

// A hub listening on another port passes it to the processes it starts in
// QUARN_HUB_PORT.
unsigned int portFromEnvironment()
{
    // An unset variable, text that is not a number, 0 and anything above 65535 all give the
    // default port; 70000 parses, for instance, but fails the range test.
    bool ok = false;
    unsigned int const port = qEnvironmentVariable("QUARN_HUB_PORT").toUInt(&ok);
    return ok && port > 0 && port <= 65535 ? port : MsgHandlerAttached::DEFAULT_HUB_PORT;
}

// Read from the environment once, when the program's statics are set up. A later setHubPort()
// affects connections made after it and leaves an open link alone. The value is atomic because
// transports on several threads share it.
std::atomic<unsigned int> gHubPort{portFromEnvironment()};

QString const SOCKET_NAME = QStringLiteral("IPC");
QString const ATTACH_REQUEST = QStringLiteral("HubMgrAttachRequest");
QString const ATTACH_REPLY = QStringLiteral("HubMgrAttachReply");
QString const DETACH_POST = QStringLiteral("HubRtrConnectionDetachPost");
QString const IPC_CLOSED_POST = QStringLiteral("MsgIpcClosedPost");

constexpr long long CONNECT_PERIOD_MS = 120000;
constexpr unsigned int LAST_ATTEMPT = 120;
// The attempt count stops before LAST_ATTEMPT, so starting at 119 gives exactly one try. Starting
// at 1 would allow 119, but with pauses of at least 1300 ms the 120000 ms period ends first, after
// 93 tries at most.
constexpr unsigned int ONLY_ATTEMPT = 119;
constexpr long long COMPLETE_LIMIT_MS = 30000;
constexpr long long REPLY_LIMIT_MS = 30000;
constexpr long long DETACH_LIMIT_MS = 10000;
constexpr unsigned int SOCKET_BUFFER_SIZE = 0x20000;
// A secret file longer than this is not a secret the hub wrote.
constexpr qint64 SECRET_CAP = 4096;

// The hub's local secret, proving to the hub that this process may attach.
// Empty when the file is missing, unreadable or too long. Never traced.
QByteArray readSecret()
{
    QString const path = MsgHandlerAttached::secretPath();
    if (path.isEmpty())
        return QByteArray();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        QTRACE(eTraceMsg, TraceAlways, << "Failed to read hub secret file" << path);
        ContextFailure::note(ContextFailure::eCauseSecret, path);
        return QByteArray();
    }
    // A file of exactly 4096 bytes is still accepted. The read below has the same cap, so a file
    // that grows after this test cannot bring in more.
    if (file.size() > SECRET_CAP) {
        QTRACE(eTraceMsg, TraceAlways, << "Hub secret file" << path << "is too long");
        ContextFailure::note(ContextFailure::eCauseSecret, path);
        return QByteArray();
    }
    // Trimming drops white space around the secret, such as a newline at the end of the file.
    return file.read(SECRET_CAP).trimmed();
}

// 1000 + 3000 / (10 - d) ms, d the last digit of the wall clock's millisecond:
// 1300 to 4000 ms, spreading the retries of processes started together.
long long backOff()
{
    long long const digit = QDateTime::currentMSecsSinceEpoch() % 10;
    return 1000 + 3000 / (10 - digit);
}

} // namespace

unsigned int MsgHandlerAttached::hubPort()
{
    return gHubPort.load();
}

void MsgHandlerAttached::setHubPort(unsigned int port)
{
    gHubPort.store(port);
}

QString MsgHandlerAttached::secretPath()
{
    if (FixedPath::runtime().isEmpty())
        return QString();
    return FixedPath::runtime() + QStringLiteral("/hubsecret");
}

// A failure is neither thrown nor returned; the caller learns of it from status(). The machine
// name is an output, replaced by the one the hub reports. The receive queue is held by reference
// and is still used by release(), so it must outlive this object.
MsgHandlerAttached::MsgHandlerAttached(MachineName& machine, unsigned int contextId, Context::Type type,
                                       unsigned int flags,
                                       MsgReceiveQueue& receiveQueue, QString const& title, QString const& name,
                                       QString const& group)
    : MsgHandler(contextId), moReceiveQueue(receiveQueue), mpoQueue(new MsgQueueAttached()), mbDetaching(false),
      mbIpcClosedPost(false)
{
    if (connectToHub(flags) && !attach(machine, type, flags, title, name, group))
        disable(eIpcResultClosed, "attach failed");
    QTRACE(eTraceMsg, TraceNormal, << "OUT:Constructor" << mpoQueue->name());
}

MsgHandlerAttached::~MsgHandlerAttached()
{
    release();
}

bool MsgHandlerAttached::connectToHub(unsigned int flags)
{
    NetAddress const hub(QHostAddress::LocalHost, hubPort());
    // The deadline is tested only between attempts, so a try begun just before it can still take
    // its full completion limit and the pause after it.
    long long const deadline = ThreadEndpoint::now() + CONNECT_PERIOD_MS;
    unsigned int attempt = (flags & Context::eAttachOnce) ? ONLY_ATTEMPT : 1;
    for (; attempt < LAST_ATTEMPT && ThreadEndpoint::now() < deadline; ++attempt) {
        // Each attempt uses a new socket, and mpoSocket is set only once a connection is complete.
        // After the loop a null mpoSocket therefore means that no attempt succeeded.
        boost::shared_ptr<TCPSocketData> socket(new TCPSocketData(SOCKET_NAME, hub));
        if (!socket->isValid()) {
            QTRACE(eTraceMsg, TraceAlways, << "Failed to connect to the Hub" << socket->lastError());
        } else if (socket->complete(COMPLETE_LIMIT_MS)) {
            mpoSocket = socket;
            break;
        } else {
            QTRACE(eTraceMsg, TraceAlways, << "Failed to complete connection to the Hub" << socket->lastError()
                                           << "disable IPC socket");
            socket->disable(eTCPErrorDisabled);
        }
        // The hub starts the processes that attach to it: once the process
        // that started this one has gone, no hub is coming back for it to
        // attach to, and waiting out the attempts would keep it for two
        // minutes after the suite it belongs to has ended.
        if (Platform::starterHasEnded()) {
            QTRACE(eTraceMsg, TraceAlways, << "The process that started this one has ended; no more attempts");
            break;
        }
        long long const pause = backOff();
        QTRACE(eTraceMsg, TraceAlways, << "Wait" << pause << "msec");
        boost::this_thread::sleep(boost::posix_time::milliseconds(pause));
    }
    if (!mpoSocket) {
        ContextFailure::note(ContextFailure::eCauseNoHub, QString::number(hubPort()));
        return false;
    }
    // Only reading is watched at first. An idle socket is nearly always writable, so watching for
    // writing with nothing to send would make each select return at once; enqueue() turns it on
    // when there is a packet.
    moSelect.set(mpoSocket, TCPSocketSelect::eSelectRead);
    mpoSocket->setSendBufferSize(SOCKET_BUFFER_SIZE);
    mpoSocket->setRecvBufferSize(SOCKET_BUFFER_SIZE);
    moSender.setSocket(mpoSocket);
    moReceiver.setSocket(mpoSocket);
    moReceiver.setReadAhead(true);
    QTRACE(eTraceMsg, TraceNormal, << "Connected" << mpoSocket->localAddress());
    return true;
}

// Sends the attach request and handles incoming traffic until the hub manager's reply arrives,
// then takes this transport's addresses from it. Returns false on a failed send, a closed link, a
// timeout or a reply it cannot accept; the constructor then disables the transport.
bool MsgHandlerAttached::attach(MachineName& machine, Context::Type type, unsigned int flags, QString const& title,
                                QString const& name, QString const& group)
{
    MsgAddress const manager(eAddressHubLink, MsgAddress::Manager);
    XmlList body;
    body.set(QStringLiteral("Title"), title, XmlList::eSetModify);
    if (type == Context::eContextAttached)
        body.set(QStringLiteral("Type"), QStringLiteral("Attached"), XmlList::eSetModify);
    else if (type == Context::eContextMonitored)
        body.set(QStringLiteral("Type"), QStringLiteral("Monitored"), XmlList::eSetModify);
    else
        QTRACE(eTraceMsg, TraceAlways, << "Should not get here with type" << static_cast<int>(type));
    body.set(QStringLiteral("OSPid"), static_cast<unsigned int>(QCoreApplication::applicationPid()),
             XmlList::eSetModify);
    body.set(QStringLiteral("ContextId"), muiContextId, XmlList::eSetModify);
    struct FlagKey {
        unsigned int muiBit;
        char const* mpcKey;
    };
    // Only these flags are passed on to the hub. Context::eAttachOnce is not among them, as it
    // only steers the connection loop on this side.
    static FlagKey const FLAG_KEYS[] = {{Context::eNotifyReady, "NotifyReady"},
                                        {Context::eWaitForDisconnect, "WaitForDisconnect"},
                                        {Context::eDoNotWaitAtStartOfDay, "DoNotWaitAtStartOfDay"},
                                        {Context::eWaitForEndOfDay, "WaitForEndOfDay"},
                                        {Context::ePersistent, "Persistent"}};
    // A flag that is not set is left out of the body, not sent as false.
    for (FlagKey const& key : FLAG_KEYS) {
        if (flags & key.muiBit)
            body.set(QString::fromLatin1(key.mpcKey), true, XmlList::eSetModify);
    }
    // A group is sent only together with a name; without one it is ignored here, and the address
    // below does not use it either.
    if (!name.isEmpty()) {
        QTRACE(eTraceMsg, TraceDebug, << "Add Name");
        body.set(QStringLiteral("Name"), name, XmlList::eSetModify);
        if (!group.isEmpty()) {
            QTRACE(eTraceMsg, TraceDebug, << "Add Group");
            body.set(QStringLiteral("Group"), group, XmlList::eSetModify);
        }
    }
    QTRACE(eTraceMsg, TraceDebug, << "Group" << group << "Name" << name);
    QTRACE(eTraceMsg, TraceDebug, << "Body" << body);
    // Added after the body was traced: the secret never reaches a trace.
    body.set(QStringLiteral("Secret"), QString::fromUtf8(readSecret()), XmlList::eSetModify);
    // Success here means only that the request is queued. It is written to the socket by the
    // wait() in the loop below.
    if (!send(Msg(manager, ATTACH_REQUEST, body))) {
        QTRACE(eTraceMsg, TraceAlways, << "Failed to send attach request to Hub");
        return false;
    }

    // One limit covers the whole exchange, so a stream of other messages cannot extend it.
    long long const deadline = ThreadEndpoint::now() + REPLY_LIMIT_MS;
    QList<Msg> kept;
    for (;;) {
        Msg reply;
        if (!moReceiveQueue.dequeue(reply)) {
            long long const left = deadline - ThreadEndpoint::now();
            IpcResult result = eIpcResultOk;
            // The time left is tested first because wait() takes a negative value as no limit,
            // which would turn an expired deadline into an endless wait.
            if (left <= 0 || !wait(result, left)) {
                QTRACE(eTraceMsg, TraceAlways, << "Failed to get reply message" << result);
                return false;
            }
            continue;
        }
        if (!reply.isValid()) {
            QTRACE(eTraceMsg, TraceAlways, << "Failed to get reply message" << eIpcResultCorrupt);
            return false;
        }
        if (reply.name() != ATTACH_REPLY) {
            QTRACE(eTraceMsg, TraceAlways, << "Got" << reply.name() << "wanted" << ATTACH_REPLY << "queue it");
            // Other messages may arrive before the reply. They are set aside here, because putting
            // them back at once would make the next dequeue return them again.
            kept.append(reply);
            continue;
        }
        if (reply.source().id() != MsgAddress::Manager) {
            QTRACE(eTraceMsg, TraceAlways, << "Incorrect message received, wanted message from" << 1
                                           << "got message from" << reply.source());
            return false;
        }
        QTRACE(eTraceMsg, TraceNormal, << "Hub manager has accepted attach request");
        bool haveMachine = true;
        bool haveProcess = true;
        QString const machineName = reply.getString(&haveMachine, QStringLiteral("MachineName"));
        if (haveMachine && !machineName.isEmpty())
            machine = MachineName(machineName);
        unsigned int const processId = reply.getUint32(&haveProcess, QStringLiteral("ProcessId"));
        // The machine name in the body must agree with the machine the reply came from, and the
        // process id must not be 0, since both become part of the physical address.
        if (!haveMachine || !haveProcess || machineName.isEmpty() || MachineName(machineName) != reply.source().machine()
            || processId == 0) {
            QTRACE(eTraceMsg, TraceAlways, << "Failed to get required" << ATTACH_REPLY << "data" << reply.body());
            return false;
        }
        bool haveParent = true;
        XmlList const parent = reply.getXmlList(&haveParent, QStringLiteral("ParentAddress"));
        // The parent address is optional; without it the member keeps its initial value and the
        // attach still succeeds.
        if (haveParent)
            moParentAddress = MsgAddress(parent);
        MachineName const local(machineName);
        moPhysicalAddress = MsgAddress(local, processId);
        // A named context is addressed by its name and group, an unnamed one by its process id.
        // The physical address is kept in both cases, and release() uses it to find the router.
        moAddress = name.isEmpty() ? moPhysicalAddress : MsgAddress(local, name, group);
        QTRACE(eTraceMsg, TraceNormal, << "Local machine name set to" << machineName);
        // Going backwards restores the order of arrival: with A and B set aside and C in the
        // queue, prepending B and then A gives A, B, C.
        for (qsizetype i = kept.size() - 1; i >= 0; --i)
            moReceiveQueue.prepend(kept[i]);
        return true;
    }
}

// ---- Traffic ------------------------------------------------------------

bool MsgHandlerAttached::send(Msg const& msg)
{
    // Returning true means that the packet was queued, not that it has left the process.
    if (!msg.isValid())
        return false;
    boost::shared_ptr<IpcPacket> packet;
    if (msg.rawData())
        packet.reset(new DataMsgPacket(msg, 0));
    else
        packet.reset(new MsgPacket(msg, 0));
    return enqueue(packet);
}

bool MsgHandlerAttached::enqueue(boost::shared_ptr<IpcPacket> const& packet)
{
    QTRACE_IN(eTraceMsg, << "enqueue");
    bool result = false;
    if (packet) {
        QTRACE(eTraceMsg, TraceVerbose, << "Destination" << packet->destination());
        QTRACE(eTraceMsg, TraceVerbose, << "Source     " << packet->source());
    }
    if (packet && *packet && linkOpen()) {
        mtSendQueue.push_back(packet);
        // While the link is open, the packet at the front of the send queue is the one loaded in
        // moSender, and the socket is watched for writing as long as the queue has entries. Only
        // the first packet sets this up; later ones are loaded by emptySendQueue() as their turn
        // comes.
        if (mtSendQueue.size() == 1) {
            moSender.set(packet);
            moSelect.set(mpoSocket, TCPSocketSelect::eSelectWrite);
        }
        result = true;
    }
    QTRACE_OUT(eTraceMsg, << "enqueue ," << result);
    return result;
}

void MsgHandlerAttached::linkLost(char const* closeText)
{
    // The socket leaves the select set before it is closed, because a select on a closed handle
    // fails.
    moSelect.clear(mpoSocket, TCPSocketSelect::eSelectAll);
    QTRACE(eTraceMsg, TraceAlways, << closeText);
    mpoSocket->close();
    // With the post wanted, the owner is told by a message from its own address and the standalone
    // queue stays usable. Otherwise that queue is released too, so that wait() finds nothing left
    // to listen to and reports eIpcResultClosed.
    if (mbIpcClosedPost) {
        Msg post(Authorization(), moAddress, moAddress, IPC_CLOSED_POST, XmlList());
        moReceiveQueue.enqueue(post);
    } else {
        QTRACE(eTraceMsg, TraceNormal, << "Release standalone queue" << mpoQueue->name());
        mpoQueue->release(moSelect);
    }
}

// Moves everything available into the receive queue, from the standalone queue first and then from
// the hub. The return value is true when nothing was queued, so callers negate it. A null ready
// set means that no select has run yet, and the hub socket is then tried without asking.
bool MsgHandlerAttached::fillReceiveQueue(TCPSocketSelect const* ready)
{
    QTRACE_IN(eTraceMsg, << "fillReceiveQueue");
    bool queued = false;
    boost::any item;
    while (mpoQueue->dequeue(item, ready, moSelect)) {
        // While detaching, input is still taken but thrown away. Reading must go on, since that is
        // how the closing of the link is noticed.
        if (mbDetaching) {
            QTRACE(eTraceMsg, TraceDebug, << "Detaching, give it to the bit bucket");
            continue;
        }
        if (Msg const* msg = MsgQueue::message(item))
            moReceiveQueue.enqueue(*msg);
        else if (auto const* packet = boost::any_cast<boost::shared_ptr<IpcPacket>>(&item))
            moReceiveQueue.enqueue(*packet);
        queued = true;
    }
    if (linkOpen() && (ready == nullptr || ready->isSet(mpoSocket, TCPSocketSelect::eSelectRead))) {
        if (ready != nullptr)
            moReceiver.noteReadable();
        // Reads until the receiver answers eIpcResultAgain, so one readable signal can yield many
        // packets. Both eIpcResultOk and eIpcResultPending mean that a packet is ready to be
        // taken.
        for (;;) {
            IpcResult const result = moReceiver.receive();
            if (result == eIpcResultOk || result == eIpcResultPending) {
                boost::shared_ptr<IpcPacket> const packet = moReceiver.get(0);
                if (mbDetaching) {
                    QTRACE(eTraceMsg, TraceDebug, << "Detaching, give it to the bit bucket");
                } else {
                    moReceiveQueue.enqueue(packet);
                    queued = true;
                }
                continue;
            }
            if (result == eIpcResultAgain)
                break;
            if (!mbDetaching)
                QTRACE(eTraceMsg, TraceAlways, << "Unexpected error receiving packet" << result);
            linkLost("close IPC socket");
            // The post that linkLost() queued counts as input, so wait() returns success and the
            // owner can read it before a closed link is reported.
            if (mbIpcClosedPost)
                queued = true;
            break;
        }
    }
    QTRACE_OUT(eTraceMsg, << "fillReceiveQueue ," << !queued);
    return !queued;
}

// Writes packets until the queue is empty, the socket takes no more or the link fails. Returns
// true when this call emptied the queue, or when it has just sent a data packet for the given
// machine and channel. An empty machine name matches nothing, which is how wait() and flush()
// switch that test off.
bool MsgHandlerAttached::emptySendQueue(TCPSocketSelect const* ready, QByteArray const& machine,
                                        unsigned int channel)
{
    QTRACE_IN(eTraceMsg, << "emptySendQueue");
    bool result = false;
    // Without a select result the wish to write stands in for readiness, so a queued packet is
    // tried at once; if the socket is full, the sender answers eIpcResultAgain.
    bool const writable = ready != nullptr ? ready->isSet(mpoSocket, TCPSocketSelect::eSelectWrite)
                                           : moSelect.isSet(mpoSocket, TCPSocketSelect::eSelectWrite);
    while (writable && linkOpen() && !mtSendQueue.empty()) {
        IpcResult const sent = moSender.send();
        QTRACE(eTraceMsg, TraceDebug, << "After send" << sent);
        if (sent == eIpcResultOk || sent == eIpcResultPending) {
            // The local pointer keeps the packet alive after the pop, for the test that follows.
            boost::shared_ptr<IpcPacket> const packet = mtSendQueue.front();
            mtSendQueue.pop_front();
            bool matched = false;
            if (!machine.isEmpty() && packet->type() == IpcPacket::eIpcTypeData
                && static_cast<DataPacket&>(*packet).channelId() == channel
                && packet->machine().toQByteArray() == machine)
                matched = true;
            if (mtSendQueue.empty()) {
                QTRACE(eTraceMsg, TraceDebug, << "Send queue is empty");
                // With nothing left to send, write interest must go, or the next select would
                // return at once for a writable socket.
                moSelect.clear(mpoSocket, TCPSocketSelect::eSelectWrite);
                result = true;
                break;
            }
            QTRACE(eTraceMsg, TraceDebug, << "Send queue has" << mtSendQueue.size() << "entries");
            // The next packet is loaded before a match can leave the loop; otherwise moSender
            // would still hold the packet already sent when the next call comes.
            moSender.set(mtSendQueue.front());
            if (matched) {
                result = true;
                break;
            }
            continue;
        }
        if (sent == eIpcResultAgain)
            break;
        if (!mbDetaching)
            QTRACE(eTraceMsg, TraceAlways, << "Unexpected error sending packet" << sent);
        linkLost("disable IPC socket");
        break;
    }
    QTRACE_OUT(eTraceMsg, << "emptySendQueue ," << result);
    return result;
}

// Does rounds of receiving, sending and waiting on the select. True means that messages are in the
// receive queue; otherwise result tells whether time ran out or the link is gone. The first round
// runs before any select, so waiting input and output are dealt with without blocking.
bool MsgHandlerAttached::wait(IpcResult& result, long long ms)
{
    QTRACE_IN(eTraceMsg, << "wait" << ms);
    result = eIpcResultOk;
    long long const deadline = ms > 0 ? ThreadEndpoint::now() + ms : 0;
    TCPSocketSelect const* ready = nullptr;
    // A wait that may block lets the select tell whether a drained hub
    // socket has more; one that may not reads it now.
    if (ms == 0)
        moReceiver.noteReadable();
    for (;;) {
        bool const queued = !fillReceiveQueue(ready);
        if (linkOpen())
            emptySendQueue(ready, mqNoMachine, 0);
        // What the last round queued (the closed-link post among it) is
        // delivered before the closed link is reported.
        if (!queued && mpoQueue->connections() == 0 && !linkOpen()) {
            QTRACE(eTraceMsg, TraceDebug, << "No standalone queues and IPC socket closed");
            result = eIpcResultClosed;
            break;
        }
        long long left = -1;
        // A poll does one round and never reaches the select.
        if (ms == 0) {
            if (!queued)
                result = eIpcResultTimeout;
            break;
        }
        if (ms > 0) {
            left = deadline - ThreadEndpoint::now();
            if (left <= 0) {
                result = eIpcResultTimeout;
                break;
            }
        }
        if (queued)
            break;
        // The select overwrites the set it is given with what is ready, so it works on a copy and
        // moSelect keeps what is to be watched. The next round reads its readiness from that copy.
        moSelect.clone(moClone);
        TCPError const error = moClone.wait(left);
        if (error == eTCPErrorNone || error == eTCPErrorInterrupted) {
            ready = &moClone;
            continue;
        }
        if (error == eTCPErrorTimeout) {
            result = eIpcResultTimeout;
            break;
        }
        QTRACE(eTraceMsg, TraceAlways, << "Timeout" << ms << left);
        moSelect.debug(TraceAlways, QStringLiteral("MsgHandlerAttached::wait moSelect"));
        moClone.debug(TraceAlways, QStringLiteral("MsgHandlerAttached::wait moClone"));
        QTRACE(eTraceMsg, TraceAlways, << "Unexpected error waiting on select" << error);
        // A failed select would most likely fail again, so both paths are shut down and the caller
        // sees a closed link instead of looping on the error.
        result = disable(eIpcResultClosed, "select failed");
        break;
    }
    QTRACE_OUT(eTraceMsg, << "wait" << result);
    return result == eIpcResultOk;
}

// Waits for activity without reading or sending anything. It returns false in every case, so the
// caller must look at result: eIpcResultMessagePending means that a socket became ready, perhaps
// only for writing, or that the select was interrupted. A wait() is still needed to move the
// traffic.
bool MsgHandlerAttached::nap(IpcResult& result, unsigned int ms)
{
    QTRACE_IN(eTraceMsg, << "nap" << ms);
    moSelect.clone(moClone);
    TCPError const error = moClone.nap(ms);
    if (error == eTCPErrorNone || error == eTCPErrorInterrupted) {
        result = eIpcResultMessagePending;
    } else if (error == eTCPErrorTimeout) {
        result = eIpcResultTimeout;
    } else {
        QTRACE(eTraceMsg, TraceAlways, << "Timeout" << ms);
        moSelect.debug(TraceAlways, QStringLiteral("MsgHandlerAttached::nap moSelect"));
        moClone.debug(TraceAlways, QStringLiteral("MsgHandlerAttached::nap moClone"));
        QTRACE(eTraceMsg, TraceAlways, << "Unexpected error waiting on select");
        result = disable(eIpcResultClosed, "select failed");
    }
    QTRACE_OUT(eTraceMsg, << "nap" << result);
    return false;
}

// The shared loop of both flushes. With data false the goal is an empty send queue. With data true
// it is enough that a data packet for the machine and channel has gone out: with X, a matching Y
// and Z queued, the loop can end after Y and leave Z waiting.
bool MsgHandlerAttached::flushQueue(IpcResult& result, QByteArray const& machine, unsigned int channel, bool data)
{
    result = eIpcResultOk;
    TCPSocketSelect const* ready = nullptr;
    for (;;) {
        if (!linkOpen()) {
            result = eIpcResultClosed;
            break;
        }
        bool const done = emptySendQueue(ready, machine, channel);
        if (data ? done : mtSendQueue.empty())
            break;
        // Input is read while output waits, so a hub that is itself held up writing to this
        // process can move on and take the packets.
        bool const queued = !fillReceiveQueue(ready);
        // Tested again because the read above may have closed the link, and the select below has
        // no time limit.
        if (!linkOpen()) {
            result = eIpcResultClosed;
            break;
        }
        moSelect.clone(moClone);
        TCPError const error = moClone.wait(-1);
        if (error == eTCPErrorNone || error == eTCPErrorInterrupted) {
            if (queued)
                break;
            ready = &moClone;
            continue;
        }
        if (error == eTCPErrorTimeout) {
            result = eIpcResultTimeout;
            break;
        }
        QString const label = data ? QStringLiteral("MsgHandlerAttached::flushData") : QStringLiteral("MsgHandlerAttached::flush");
        moSelect.debug(TraceAlways, label + QStringLiteral(" moSelect"));
        moClone.debug(TraceAlways, label + QStringLiteral(" moClone"));
        QTRACE(eTraceMsg, TraceAlways, << "Unexpected error waiting on select" << error);
        result = disable(eIpcResultClosed, "select failed");
        break;
    }
    return result == eIpcResultOk;
}

bool MsgHandlerAttached::flush(IpcResult& result)
{
    QTRACE_IN(eTraceMsg, << "flush");
    bool answer = true;
    result = eIpcResultOk;
    // With nothing queued the flush succeeds at once, even when the link is closed.
    if (!mtSendQueue.empty())
        answer = flushQueue(result, mqNoMachine, 0, false);
    QTRACE_OUT(eTraceMsg, << "flush ," << answer);
    return answer;
}

bool MsgHandlerAttached::flushData(IpcResult& result, QString const& machine, unsigned int channel)
{
    QTRACE_IN(eTraceMsg, << "flushData" << channel);
    bool const answer = flushQueue(result, machine.toUtf8(), channel, true);
    QTRACE_OUT(eTraceMsg, << "flushData" << channel);
    return answer;
}

// ---- State --------------------------------------------------------------

boost::shared_ptr<MsgQueue> MsgHandlerAttached::messageQueue()
{
    QTRACE(eTraceMsg, TraceNormal, << "IN/OUT:messageQueue" << mpoQueue->name());
    // The caller shares ownership, so the queue object can outlive this transport, although
    // disable() will have released it.
    return mpoQueue;
}

bool MsgHandlerAttached::setMaximumSize(unsigned int bytes)
{
    moReceiver.setMaximumSize(bytes);
    return true;
}

unsigned int MsgHandlerAttached::socket() const
{
    unsigned int const handle = linkOpen() ? static_cast<unsigned int>(mpoSocket->socket()) : ~0u;
    QTRACE(eTraceMsg, TraceDebug, << "IN/OUT:socket ," << handle);
    return handle;
}

// Copies the watched sockets into the caller's set, so that the caller can run a select of its own
// and hand the outcome to pending(). With the link closed the set is emptied and the answer is
// false.
bool MsgHandlerAttached::select(TCPSocketSelect& set)
{
    QTRACE_IN(eTraceMsg, << "select");
    bool result = false;
    if (!linkOpen()) {
        set.zero(TCPSocketSelect::eSelectAll);
    } else {
        moSelect.clone(set);
        result = true;
    }
    QTRACE_OUT(eTraceMsg, << "select" << result);
    return result;
}

bool MsgHandlerAttached::pending(TCPSocketSelect const& ready)
{
    // Being ready to write counts as pending too: queued packets leave only when wait() or a flush
    // is called.
    if (linkOpen()
        && (ready.isSet(mpoSocket, TCPSocketSelect::eSelectRead) || ready.isSet(mpoSocket, TCPSocketSelect::eSelectWrite)))
        return true;
    return mpoQueue->size() != 0;
}

bool MsgHandlerAttached::enableStandaloneQueue()
{
    QTRACE(eTraceMsg, TraceVerbose, << "IN:enableStandaloneQueue" << mpoQueue->name());
    bool const result = mpoQueue->initialize(moSelect);
    QTRACE(eTraceMsg, TraceVerbose, << "OUT:enableStandaloneQueue" << mpoQueue->name() << result);
    return result;
}

int MsgHandlerAttached::status() const
{
    return linkOpen() ? 0 : -1;
}

// Shuts both paths down without posting a message, unlike linkLost(). The socket may be null here
// when no connection was ever made. The reason is returned unchanged so that callers can assign it
// to their result in one step.
IpcResult MsgHandlerAttached::disable(IpcResult reason, char const* why)
{
    QTRACE(eTraceMsg, TraceDebug, << "disable handler" << mpoQueue->name() << why);
    if (mpoSocket) {
        moSelect.clear(mpoSocket, TCPSocketSelect::eSelectAll);
        QTRACE(eTraceMsg, TraceAlways, << "disable IPC socket");
        mpoSocket->close();
    }
    mpoQueue->release(moSelect);
    QTRACE(eTraceMsg, TraceDebug, << "StandaloneQueue" << mpoQueue->name() << mpoQueue.use_count());
    moSelect.zero(TCPSocketSelect::eSelectAll);
    return reason;
}

void MsgHandlerAttached::release()
{
    unsigned int const caller = ThreadEndpoint::contextId();
    QTRACE(eTraceMsg, TraceDebug, << "IN:release" << mpoQueue->name() << muiContextId << caller);
    if (mbReleased)
        return;
    if (caller != muiContextId) {
        QTRACE(eTraceMsg, TraceAlways, << "Context" << caller << "is not allowed to release messaging for context"
                                       << muiContextId);
        return;
    }
    // Set before any traffic moves, so that fillReceiveQueue() discards what arrives from here on.
    mbDetaching = true;
    // A transport that never attached, or has lost its link, has nobody to tell and goes straight
    // to disable().
    if (linkOpen() && ThreadEndpoint::isValid()) {
        MsgAddress const router(moPhysicalAddress.machine(), MsgAddress::Router);
        boost::shared_ptr<IpcPacket> const packet(
            new MsgPacket(Msg(Authorization(), moAddress, router, DETACH_POST, XmlList()), 0));
        IpcResult result = eIpcResultOk;
        // The detach post goes to the back of the queue, so packets queued earlier are sent ahead
        // of it.
        if (enqueue(packet) && flush(result)) {
            // Only the sending side is closed. The hub sees the end of the stream, while this side
            // can still read until the hub closes its end.
            mpoSocket->shutdown(eTCPShutdownSend);
            Msg dropped;
            while (moReceiveQueue.dequeue(dropped))
                QTRACE(eTraceMsg, TraceDebug, << "Detaching, give it to the bit bucket");
            long long const deadline = ThreadEndpoint::now() + DETACH_LIMIT_MS;
            for (;;) {
                // While detaching, discarded input does not end a wait(), so a call normally lasts
                // until the link closes or the 10000 ms are used up. The time left must be above 0
                // here, because a negative value would wait without limit.
                long long const left = deadline - ThreadEndpoint::now();
                if (!linkOpen() || left <= 0 || !wait(result, left))
                    break;
            }
        }
    }
    disable(eIpcResultClosed, "released");
    mbReleased = true;
    QTRACE(eTraceMsg, TraceDebug, << "OUT:release");
}

} // namespace Quarn
