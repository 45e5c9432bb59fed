/*
 * Carries items between threads in a mutex-guarded deque, in two forms that differ in how the
 * owner is woken. The attached form sends a byte over a loopback TCP connection to itself, so a
 * select on sockets also wakes for queue items; the standalone form signals a condition variable.
 * Any thread may add, but the context that constructed a queue must set it up and release it. Both
 * forms signal only when an item lands in an empty queue, so the reader of the attached form must
 * dequeue until it gets false before it selects again.
 */
#include "baselibrary/msgqueue.h"

#include "baselibrary/ipcpacket.h"
#include "baselibrary/msg.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/threadendpoint.h"
#include "baselibrary/trace.h"

#include <chrono>

namespace Quarn {

namespace {

constexpr long long CONNECT_LIMIT_MS = 5000;
constexpr unsigned int DRAIN_CHUNK = 256;

NetAddress loopbackAny()
{
    // Port 0 lets the system pick a free port, so several queues on one machine don't collide.
    return NetAddress(QHostAddress::LocalHost, 0);
}

bool sameEndpoint(NetAddress const& first, NetAddress const& second)
{
    return first == second && first.getPort() == second.getPort();
}

} // namespace

// ---- MsgQueue -----------------------------------------------------------

MsgQueue::MsgQueue() : muiOwner(ThreadEndpoint::contextId()), mbInvalid(true), muiConnections(0) {}

MsgQueue::~MsgQueue() = default;

bool MsgQueue::isValid() const
{
    std::lock_guard<std::mutex> lock(moMutex);
    return !mbInvalid;
}

unsigned int MsgQueue::size() const
{
    std::lock_guard<std::mutex> lock(moMutex);
    return static_cast<unsigned int>(mtItems.size());
}

void MsgQueue::addConnection()
{
    std::lock_guard<std::mutex> lock(moMutex);
    if (!mbInvalid)
        ++muiConnections;
}

void MsgQueue::removeConnection()
{
    std::lock_guard<std::mutex> lock(moMutex);
    // A removal can come after release() has zeroed the count; without this test the unsigned
    // value would wrap to its maximum.
    if (muiConnections > 0)
        --muiConnections;
}

unsigned int MsgQueue::connections() const
{
    std::lock_guard<std::mutex> lock(moMutex);
    return muiConnections;
}

Msg const* MsgQueue::message(boost::any const& item)
{
    return boost::any_cast<Msg>(&item);
}

// Expects the caller to hold moMutex, since it walks mtItems without locking. Name and source
// alone decide: a message with both equal but other contents still counts as a duplicate, and an
// item that is not a Msg never does.
bool MsgQueue::duplicate(boost::any const& item) const
{
    Msg const* incoming = message(item);
    if (incoming == nullptr)
        return false;
    for (boost::any const& queued : mtItems) {
        Msg const* other = message(queued);
        if (other != nullptr && other->name() == incoming->name() && other->source() == incoming->source())
            return true;
    }
    return false;
}

// ---- MsgQueueAttached ---------------------------------------------------

MsgQueueAttached::MsgQueueAttached()
    : msName(QStringLiteral("MsgQueue ") + QString::number(muiOwner)),
      mpoSendSocket(new TCPSocketData(msName + QStringLiteral(" Send"))),
      mpoRecvSocket(new TCPSocketData(msName + QStringLiteral(" Recv")))
{
    QTRACE(eTraceMsg, TraceNormal, << "IN/OUT:Constructor" << msName);
}

MsgQueueAttached::~MsgQueueAttached()
{
    QTRACE(eTraceMsg, TraceNormal, << "IN/OUT:Destructor" << msName);
}

bool MsgQueueAttached::initialize(TCPSocketSelect& select)
{
    QTRACE_IN(eTraceMsg, << "initialize" << msName);
    std::lock_guard<std::mutex> lock(moMutex);
    // A repeated call on a working queue keeps its sockets. A failed attempt leaves mbInvalid set,
    // so the owner may call again.
    if (!mbInvalid)
        return true;
    if (ThreadEndpoint::contextId() != muiOwner) {
        QTRACE(eTraceMsg, TraceAlways, << "Wrong thread trying to initialize queue" << msName);
        return false;
    }
    TCPSocketListen listener(msName + QStringLiteral(" Listen"), loopbackAny(), 1);
    if (!listener.isValid()) {
        QTRACE(eTraceMsg, TraceAlways, << "Failed to create listen socket" << msName);
        return false;
    }
    boost::shared_ptr<TCPSocketData> sender(
        new TCPSocketData(msName + QStringLiteral(" Send"), listener.localAddress(), loopbackAny()));
    if (!sender->isValid()) {
        QTRACE(eTraceMsg, TraceAlways, << "Failed to connect listen socket" << msName);
        return false;
    }
    mpoSendSocket = sender;
    // One deadline covers all accept attempts, so a foreign connection can't extend the wait: if
    // it arrives after 1200 ms, the next accept() gets 3800 ms.
    long long const deadline = ThreadEndpoint::now() + CONNECT_LIMIT_MS;
    for (;;) {
        long long const now = ThreadEndpoint::now();
        if (now >= deadline) {
            QTRACE(eTraceMsg, TraceAlways, << "Timed out connection to listen socket" << msName);
            break;
        }
        boost::shared_ptr<TCPSocketData> accepted = listener.accept(msName + QStringLiteral(" Recv"), deadline - now);
        if (!accepted) {
            QTRACE(eTraceMsg, TraceAlways, << "Failed to accept connection" << msName << listener.lastError());
            continue;
        }
        // Anyone on this machine may connect to the listener: only the
        // connection from our own sending socket (same host and port) counts.
        if (!sameEndpoint(accepted->remoteAddress(), sender->localAddress())) {
            QTRACE(eTraceMsg, TraceAlways, << "Got connection from" << accepted->remoteAddress() << "not"
                                           << sender->localAddress() << "to" << listener.localAddress());
            continue;
        }
        if (!sender->complete(CONNECT_LIMIT_MS)) {
            QTRACE(eTraceMsg, TraceAlways, << "Failed to complete connection to" << listener.localAddress());
            break;
        }
        QTRACE(eTraceMsg, TraceVerbose, << "Connected" << msName);
        // The receiving end is in place and in the select set before the queue turns valid. add()
        // waits for the same mutex, so it sees either an invalid queue or a complete connection.
        mpoRecvSocket = accepted;
        select.set(mpoRecvSocket, TCPSocketSelect::eSelectRead);
        mbInvalid = false;
        break;
    }
    if (mbInvalid)
        mpoSendSocket->close();
    QTRACE_OUT(eTraceMsg, << "initialize" << msName << !mbInvalid);
    return !mbInvalid;
}

// Called with moMutex held, right after the push. A size of 1 marks the change from empty to
// filled, the only case that sends a byte: three items added in a row to an empty queue cost one
// byte, which relies on the owner taking all three after one wake-up.
bool MsgQueueAttached::wakeUp(char const* failureText)
{
    if (!mpoSendSocket->isValid())
        return true;
    if (mtItems.size() != 1)
        return true;
    char const byte = 0;
    for (;;) {
        if (mpoSendSocket->send(&byte, 1) == 1)
            return true;
        TCPError const error = mpoSendSocket->lastError();
        // A full send buffer means unread bytes are already there to wake the owner, so this one
        // isn't needed.
        if (error == eTCPErrorWouldBlock)
            return true;
        if (error == eTCPErrorInterrupted || error == eTCPErrorNoBuffers)
            continue;
        QTRACE(eTraceMsg, TraceDebug, << failureText << msName << error);
        return false;
    }
}

bool MsgQueueAttached::add(boost::any const& item, bool once)
{
    std::lock_guard<std::mutex> lock(moMutex);
    if (mbInvalid) {
        QTRACE(eTraceMsg, TraceDebug, << "Queue is invalid" << msName);
        return false;
    }
    // A duplicate needs no wake-up of its own, as the queue isn't empty. Only a Msg can be a
    // duplicate, so message(item) isn't null in the trace.
    if (once && duplicate(item)) {
        QTRACE(eTraceMsg, TraceDebug, << message(item)->name() << "on queue" << true);
        return true;
    }
    mtItems.push_back(item);
    return wakeUp(once ? "Failed to send wakup byte" : "Failed to send wakeup byte");
}

bool MsgQueueAttached::enqueue(boost::any const& item)
{
    bool const result = add(item, false);
    QTRACE(eTraceMsg, TraceVerbose, << "OUT:enqueue" << msName << result);
    return result;
}

bool MsgQueueAttached::enqueueOnce(boost::any const& item)
{
    bool const result = add(item, true);
    QTRACE(eTraceMsg, TraceVerbose, << "OUT:enqueueOnce" << msName << result);
    return result;
}

bool MsgQueueAttached::dequeue(boost::any& item, TCPSocketSelect const* ready, TCPSocketSelect& select)
{
    unsigned int const caller = ThreadEndpoint::contextId();
    if (caller != muiOwner) {
        QTRACE(eTraceMsg, TraceAlways, << "Attempt to dequeue from thread" << caller << "not" << muiOwner);
        return false;
    }
    // Only the owner replaces the sockets, so it may read them unlocked.
    boost::shared_ptr<TCPSocketData> receiver = mpoRecvSocket;
    // The wake-up bytes are drained before an item is taken. In the other order, a byte sent just
    // after the queue was seen empty could be swallowed and its item would lie unnoticed; this way
    // the worst case is a spare wake-up that finds nothing. If ready lacks the socket, the bytes
    // stay unread but an item is still taken.
    if (isValid() && (ready == nullptr || ready->isSet(receiver, TCPSocketSelect::eSelectRead))) {
        char bytes[DRAIN_CHUNK];
        for (;;) {
            unsigned int const count = receiver->recv(bytes, DRAIN_CHUNK);
            // A full chunk may leave more behind: 300 bytes are read as 256, then 44, and the
            // short read ends the drain. With exactly 256, the second read gives 0 and
            // eTCPErrorWouldBlock ends it.
            if (count == DRAIN_CHUNK)
                continue;
            if (count > 0)
                break;
            TCPError const error = receiver->lastError();
            if (error == eTCPErrorWouldBlock)
                break;
            if (error == eTCPErrorInterrupted || error == eTCPErrorNoBuffers)
                continue;
            QTRACE(eTraceMsg, TraceAlways, << "Unexpected error" << error << msName);
            // release() locks moMutex itself and std::mutex isn't recursive, so the lock below
            // must not be taken before the drain. It also clears the items, so this call then
            // returns false.
            release(select);
            break;
        }
    }
    std::lock_guard<std::mutex> lock(moMutex);
    bool const found = !mtItems.empty();
    if (found) {
        item = std::move(mtItems.front());
        mtItems.pop_front();
    }
    QTRACE(eTraceMsg, TraceVerbose, << "OUT:dequeue" << msName << found);
    return found;
}

// Expects moMutex held and the owner as caller. The receiver leaves the select set before it is
// closed; items still queued are dropped, and later add() calls fail on mbInvalid.
void MsgQueueAttached::releaseLocked(TCPSocketSelect& select)
{
    select.clear(mpoRecvSocket, TCPSocketSelect::eSelectAll);
    mpoSendSocket->close();
    mpoRecvSocket->close();
    muiConnections = 0;
    mtItems.clear();
    mbInvalid = true;
}

void MsgQueueAttached::release(TCPSocketSelect& select)
{
    QTRACE(eTraceMsg, TraceVerbose, << "IN:release" << msName);
    unsigned int const caller = ThreadEndpoint::contextId();
    std::lock_guard<std::mutex> lock(moMutex);
    if (caller != muiOwner) {
        if (!mbInvalid)
            QTRACE(eTraceMsg, TraceAlways, << "Context" << caller << "is not allowed to release message queue for context"
                                           << muiOwner);
        return;
    }
    if (!mbInvalid)
        releaseLocked(select);
    QTRACE(eTraceMsg, TraceNormal, << "OUT:release" << msName);
}

// ---- MsgQueueStandalone -------------------------------------------------

MsgQueueStandalone::MsgQueueStandalone()
{
    // Usable from the start, unlike the attached form, which stays invalid until initialize()
    // succeeds.
    mbInvalid = false;
}

MsgQueueStandalone::~MsgQueueStandalone() = default;

bool MsgQueueStandalone::add(boost::any const& item, bool once)
{
    std::lock_guard<std::mutex> lock(moMutex);
    if (mbInvalid)
        return false;
    if (once) {
        bool const seen = duplicate(item);
        QTRACE(eTraceMsg, TraceDebug, << "enqueueOnce" << (message(item) ? message(item)->name() : QString())
                                      << "new" << !seen);
        if (seen)
            return true;
    }
    mtItems.push_back(item);
    // wait() blocks only while the queue is empty, so further items need no signal.
    if (mtItems.size() == 1)
        moCondition.notify_all();
    return true;
}

bool MsgQueueStandalone::enqueue(boost::any const& item)
{
    return add(item, false);
}

bool MsgQueueStandalone::enqueueOnce(boost::any const& item)
{
    return add(item, true);
}

// Returns false only for a released queue; a timeout returns true with eIpcResultTimeout, so
// callers must read result. A timeout of 0 just looks, and a negative one waits without limit. A
// positive one becomes a fixed deadline, so spurious wake-ups don't prolong it.
bool MsgQueueStandalone::wait(IpcResult& result, long long timeoutMs)
{
    result = eIpcResultOk;
    std::unique_lock<std::mutex> lock(moMutex);
    if (timeoutMs == 0) {
        if (mbInvalid) {
            result = eIpcResultClosed;
            return false;
        }
        if (mtItems.empty())
            result = eIpcResultTimeout;
        return true;
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (mbInvalid) {
            result = eIpcResultClosed;
            return false;
        }
        if (!mtItems.empty())
            return true;
        if (timeoutMs < 0) {
            moCondition.wait(lock);
        } else if (moCondition.wait_until(lock, deadline) == std::cv_status::timeout) {
            // An item or a release may have come in just as the time ran out, so the state is
            // checked once more: a late item still gives eIpcResultOk.
            if (mbInvalid) {
                result = eIpcResultClosed;
                return false;
            }
            if (mtItems.empty())
                result = eIpcResultTimeout;
            return true;
        }
    }
}

bool MsgQueueStandalone::dequeue(boost::any& item)
{
    std::lock_guard<std::mutex> lock(moMutex);
    // Covers a released queue as well, since release() empties it.
    if (mtItems.empty())
        return false;
    item = std::move(mtItems.front());
    mtItems.pop_front();
    return true;
}

void MsgQueueStandalone::release()
{
    QTRACE(eTraceMsg, TraceVerbose, << "IN:release");
    unsigned int const caller = ThreadEndpoint::contextId();
    std::lock_guard<std::mutex> lock(moMutex);
    if (caller != muiOwner) {
        if (!mbInvalid)
            QTRACE(eTraceMsg, TraceAlways, << "Context" << caller << "is not allowed to release message queue for context"
                                           << muiOwner);
        return;
    }
    // A second release by the owner changes nothing. In the first, queued items are lost, and
    // mbInvalid must be set before the notify so that a woken wait() returns eIpcResultClosed.
    if (!mbInvalid) {
        muiConnections = 0;
        mtItems.clear();
        mbInvalid = true;
        // A waiting owner is this thread, but wake anyone anyway.
        moCondition.notify_all();
    }
    QTRACE(eTraceMsg, TraceNormal, << "OUT:release");
}

} // namespace Quarn
