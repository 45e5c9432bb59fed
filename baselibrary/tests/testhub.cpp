/*
 * Runs a small message server on a thread of its own and lets a test steer it through an outbox,
 * an inbox, flags and counters, all guarded by moMutex. The thread sleeps in a select; serve()
 * then reads packets and flushes queued ones, while handle() answers the attach exchanges or files
 * the message in the inbox. Calls from the test change the shared state first and then write a
 * byte to a loopback pair, which ends the select; results come back through moChanged. The
 * environment class must be set up before a context attaches, because it redirects the home and
 * registry variables and writes the secret the context presents.
 */
#include "baselibrary/tests/testhub.h"

#include "baselibrary/fixedpath.h"
#include "baselibrary/ipcpacket.h"
#include "baselibrary/ipcpacketreceive.h"
#include "baselibrary/ipcpacketsend.h"
#include "baselibrary/msghandlerattached.h"
#include "baselibrary/tcpsocketlisten.h"
#include "baselibrary/tcpsocketselect.h"
#include "baselibrary/tests/loopback.h"

#include <QDir>
#include <QFile>

#include <chrono>

namespace QuarnTest {

using namespace Quarn;

namespace {

QString const ATTACH_REQUEST = QStringLiteral("HubMgrAttachRequest");
QString const TRACE_REQUEST = QStringLiteral("HubMgrTraceBufferRequest");
QString const ENABLE_REQUEST = QStringLiteral("HubMgrConnectionEnableRequest");
QString const DETACH_POST = QStringLiteral("HubRtrConnectionDetachPost");
unsigned int const PEER_ID = 900;

} // namespace

// State of one accepted connection. It is created, used and destroyed on the hub thread alone, so
// its fields need no lock.
struct TestHub::Link {
    boost::shared_ptr<TCPSocketData> socket;
    IpcPacketSend sender;
    IpcPacketReceive receiver;
    // Packets in sending order. The front one stays here until the sender reports it complete.
    std::deque<boost::shared_ptr<IpcPacket>> queue;
    // A request to drop the link, set while serve() or handle() is still using it; run() destroys
    // the object after they return.
    bool close = false;
};

// Both listeners ask for port 0, so the system picks free ports and hubs in parallel test
// processes do not collide.
struct TestHub::Sockets {
    Sockets() : listener(QStringLiteral("TestHub"), loopback(0), 4), wakeListener(QStringLiteral("TestHubWake"), loopback(0), 1)
    {
        // The client end is written by wake(), the server end is watched by run().
        wake = connectPair(wakeListener);
    }
    TCPSocketListen listener;
    TCPSocketListen wakeListener;
    LoopbackPair wake;
};

TestHub::TestHub(QByteArray const& secret) : TestHub(secret, Options()) {}

TestHub::TestHub(QByteArray const& secret, Options const& options)
    : mqSecret(secret), moOptions(options), mbValid(false), muiPort(0), mbStop(false), mbCloseLink(false),
      muiAttaches(0), muiDetaches(0), muiRefusals(0), mpoSockets(new Sockets())
{
    // Without a listener and both wake ends no thread is started: the port stays 0, and the
    // destructor finds nothing to join.
    mbValid = mpoSockets->listener.isValid() && mpoSockets->wake.client && mpoSockets->wake.server;
    if (!mbValid)
        return;
    muiPort = mpoSockets->listener.localAddress().getPort();
    // Started last, since run() uses the sockets and the shared state at once.
    moThread = std::thread(&TestHub::run, this);
}

// Sets the stop flag before waking the thread, so the thread finds it on its next takeCommands().
// The join comes before any member is destroyed. Posts still in the outbox are dropped, because
// the stop flag is checked first.
TestHub::~TestHub()
{
    {
        std::lock_guard<std::mutex> lock(moMutex);
        mbStop = true;
    }
    if (moThread.joinable()) {
        wake();
        moThread.join();
    }
}

MsgAddress TestHub::peerAddress() const
{
    return MsgAddress(MachineName(moOptions.machine), PEER_ID);
}

MsgAddress TestHub::contextAddress() const
{
    return MsgAddress(MachineName(moOptions.machine), moOptions.processId);
}

// The value of the byte does not matter, its arrival does. A byte written while the thread is busy
// stays in the socket and ends the next select at once, so no wake-up is lost.
void TestHub::wake()
{
    char const byte = 0;
    mpoSockets->wake.client->send(&byte, 1);
}

// Returns as soon as the message is in the outbox. If there is no link when the hub thread takes
// it, the message is discarded, not kept for a later link.
void TestHub::post(QString const& name, XmlList const& body, QString const& cookie)
{
    {
        std::lock_guard<std::mutex> lock(moMutex);
        mtOutbox.push_back(Received{name, cookie, peerAddress(), contextAddress(), body});
    }
    wake();
}

// A close is applied before the outbox is drained. A post() followed at once by closeLink() may
// therefore lose the post, if the thread sees both in the same pass.
void TestHub::closeLink()
{
    {
        std::lock_guard<std::mutex> lock(moMutex);
        mbCloseLink = true;
    }
    wake();
}

// The predicate also covers messages that came in earlier, so a timeout of 0 polls the inbox. On
// false, received is left as it was.
bool TestHub::next(Received& received, long long timeoutMs)
{
    std::unique_lock<std::mutex> lock(moMutex);
    if (!moChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !mtInbox.empty(); }))
        return false;
    received = mtInbox.front();
    mtInbox.pop_front();
    return true;
}

// The counter is taken by reference so that the predicate reads its current value under the lock
// after each wake-up. Counts run for the life of the hub: to wait for a second attach, ask for 2,
// not for one more.
bool TestHub::waitForCount(unsigned int const& counter, unsigned int count, long long timeoutMs)
{
    std::unique_lock<std::mutex> lock(moMutex);
    return moChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return counter >= count; });
}

bool TestHub::waitForAttaches(unsigned int count, long long timeoutMs)
{
    return waitForCount(muiAttaches, count, timeoutMs);
}

bool TestHub::waitForDetaches(unsigned int count, long long timeoutMs)
{
    return waitForCount(muiDetaches, count, timeoutMs);
}

bool TestHub::waitForRefusals(unsigned int count, long long timeoutMs)
{
    return waitForCount(muiRefusals, count, timeoutMs);
}

// Call it after waitForAttaches(): the count and the body change under one lock, so once the count
// is seen the body is there too.
XmlList TestHub::lastAttachBody()
{
    std::lock_guard<std::mutex> lock(moMutex);
    return moLastAttachBody;
}

// Queues the packet without writing to the socket; serve() does the sending.
void TestHub::sendTo(Link& link, MsgAddress const& destination, MsgAddress const& source, QString const& name,
                     XmlList const& body, QString const& cookie)
{
    boost::shared_ptr<IpcPacket> packet(
        new MsgPacket(destination, source, QByteArray(), name, cookie, body, 0, false));
    link.queue.push_back(packet);
}

void TestHub::handle(Link& link, Msg const& msg)
{
    MachineName const machine(moOptions.machine);
    MsgAddress const manager(machine, MsgAddress::Manager);
    if (msg.name() == ATTACH_REQUEST) {
        // A request without "Secret" yields an empty string, so the second test keeps a hub with
        // an empty secret from accepting it. The refusal has no reply: the closed link is the
        // answer.
        if (msg.get(QStringLiteral("Secret"), QString()).toUtf8() != mqSecret || mqSecret.isEmpty()) {
            link.close = true;
            std::lock_guard<std::mutex> lock(moMutex);
            ++muiRefusals;
            moChanged.notify_all();
            return;
        }
        // The queue is first in, first out: early posts A and B leave as A, B, attach reply.
        for (QString const& name : moOptions.earlyPosts)
            sendTo(link, contextAddress(), peerAddress(), name, XmlList(), QString());
        XmlList reply;
        reply.set(QStringLiteral("MachineName"),
                  moOptions.replyMachine.isEmpty() ? moOptions.machine : moOptions.replyMachine, XmlList::eSetModify);
        reply.set(QStringLiteral("ProcessId"), moOptions.processId, XmlList::eSetModify);
        sendTo(link, contextAddress(), manager, QStringLiteral("HubMgrAttachReply"), reply, msg.getCookie());
        // Counted once the reply is queued, which is before it is written, so a test may see the
        // count before the context has its answer.
        std::lock_guard<std::mutex> lock(moMutex);
        ++muiAttaches;
        moLastAttachBody = msg.body();
        moChanged.notify_all();
    } else if (msg.name() == TRACE_REQUEST) {
        sendTo(link, contextAddress(), manager, QStringLiteral("HubMgrTraceBufferReply"), moOptions.traceBufferReply,
               msg.getCookie());
    } else if (msg.name() == ENABLE_REQUEST) {
        if (moOptions.answerEnable)
            sendTo(link, contextAddress(), MsgAddress(machine, MsgAddress::Router),
                   QStringLiteral("HubRtrConnectionEnableReply"), XmlList(), msg.getCookie());
    } else if (msg.name() == DETACH_POST) {
        link.close = true;
        std::lock_guard<std::mutex> lock(moMutex);
        ++muiDetaches;
        moChanged.notify_all();
    } else {
        std::lock_guard<std::mutex> lock(moMutex);
        mtInbox.push_back(Received{msg.name(), msg.getCookie(), msg.source(), msg.destination(), msg.body()});
        moChanged.notify_all();
    }
}

// Reads until the socket has nothing more, then writes until the queue is empty or the socket
// takes no more. Results other than ok, pending and again mark the link for closing.
void TestHub::serve(Link& link)
{
    for (;;) {
        IpcResult const result = link.receiver.receive();
        if (result == eIpcResultOk || result == eIpcResultPending) {
            Msg const msg(link.receiver.get(0));
            if (msg.isValid())
                handle(link, msg);
            // Stops at once: packets behind this one stay unread and queued replies unsent.
            if (link.close)
                return;
            continue;
        }
        if (result != eIpcResultAgain)
            link.close = true;
        break;
    }
    while (!link.close && !link.queue.empty()) {
        // A sender that is still pending holds a partly sent packet and must finish it before it
        // is given another.
        if (!link.sender.pending())
            link.sender.set(link.queue.front());
        IpcResult const result = link.sender.send();
        if (result == eIpcResultOk) {
            link.queue.pop_front();
            continue;
        }
        if (result != eIpcResultAgain)
            link.close = true;
        break;
    }
}

// Takes over everything the test has asked for, in a fixed order: stop, close, posts.
bool TestHub::takeCommands(std::unique_ptr<Link>& link)
{
    std::lock_guard<std::mutex> lock(moMutex);
    if (mbStop)
        return false;
    if (mbCloseLink) {
        mbCloseLink = false;
        link.reset();
    }
    // Drained even without a link, which is what discards posts made while no context is
    // connected.
    while (!mtOutbox.empty()) {
        Received const out = mtOutbox.front();
        mtOutbox.pop_front();
        if (link)
            sendTo(*link, out.destination, out.source, out.name, out.body, out.cookie);
    }
    return true;
}

void TestHub::run()
{
    std::unique_ptr<Link> link;
    boost::shared_ptr<TCPSocketData> const waker = mpoSockets->wake.server;
    for (;;) {
        if (!takeCommands(link))
            break;
        // Tries to send new posts before sleeping; what does not fit is left for the write event.
        if (link && !link->queue.empty()) {
            serve(*link);
            if (link->close)
                link.reset();
        }
        TCPSocketSelect select;
        select.set(*waker, TCPSocketSelect::eSelectRead);
        // The listener is watched only while there is no link, so a second context waits in the
        // backlog until the first is gone.
        if (link) {
            select.set(link->socket, TCPSocketSelect::eSelectRead);
            // An idle socket is nearly always writable; asking for this with an empty queue would
            // make the loop spin.
            if (!link->queue.empty())
                select.set(link->socket, TCPSocketSelect::eSelectWrite);
        } else {
            select.set(mpoSockets->listener.socket(), TCPSocketSelect::eSelectRead);
        }
        TCPError const error = select.wait(-1);
        if (error != eTCPErrorNone)
            continue;
        if (select.isSet(*waker, TCPSocketSelect::eSelectRead)) {
            char bytes[64];
            // A short read ends the loop. Three posts may leave three bytes, read in one call; one
            // takeCommands() then handles all three. Draining comes before that call, so a later
            // command leaves a fresh byte.
            while (waker->recv(bytes, sizeof bytes) == sizeof bytes) {
            }
        }
        if (!link && select.isSet(mpoSockets->listener.socket(), TCPSocketSelect::eSelectRead)) {
            boost::shared_ptr<TCPSocketData> accepted = mpoSockets->listener.accept(QStringLiteral("TestHubLink"), 0);
            if (accepted) {
                link.reset(new Link());
                link->socket = accepted;
                link->sender.setSocket(accepted);
                link->receiver.setSocket(accepted);
                link->receiver.setMaximumSize(IpcPacket::sizeCap());
            }
        }
        // Posts made before the context's latest packet go out ahead of the
        // answers to it.
        if (!takeCommands(link))
            break;
        // The link is tested again because takeCommands() may just have dropped it.
        if (link && (select.isSet(link->socket, TCPSocketSelect::eSelectRead)
                     || select.isSet(link->socket, TCPSocketSelect::eSelectWrite))) {
            serve(*link);
            if (link->close)
                link.reset();
        }
    }
}

// ---- HubEnvironment -----------------------------------------------------

QByteArray const HubEnvironment::SECRET = QByteArrayLiteral("0123456789abcdef-test-secret");

// The old variables are saved before anything is changed, and any failed step leaves isValid()
// false.
HubEnvironment::HubEnvironment()
    : mbValid(false), mqSavedHome(qgetenv("QUARN_HOME")), mqSavedRegistry(qgetenv("QUARN_REGISTRY"))
{
    if (!moDir.isValid())
        return;
    QString const registry = moDir.filePath(QStringLiteral("registry.cfg"));
    QFile empty(registry);
    if (!empty.open(QIODevice::WriteOnly))
        return;
    empty.close();
    QString const home = moDir.filePath(QStringLiteral("home"));
    if (!QDir().mkpath(home + QStringLiteral("/runtime")))
        return;
    qputenv("QUARN_REGISTRY", QFile::encodeName(registry));
    qputenv("QUARN_HOME", QFile::encodeName(home));
    // Must follow the two variables, so that the paths are worked out again from the temporary
    // directory. The secret is written last, and only if that succeeded.
    FixedPath::reset();
    mbValid = FixedPath::initialize() && writeSecret(SECRET);
}

HubEnvironment::~HubEnvironment()
{
    FixedPath::reset();
    MsgHandlerAttached::setHubPort(MsgHandlerAttached::DEFAULT_HUB_PORT);
    // A null value means the variable was not set before, so it is removed, not set to an empty
    // string.
    if (mqSavedHome.isNull())
        qunsetenv("QUARN_HOME");
    else
        qputenv("QUARN_HOME", mqSavedHome);
    if (mqSavedRegistry.isNull())
        qunsetenv("QUARN_REGISTRY");
    else
        qputenv("QUARN_REGISTRY", mqSavedRegistry);
}

void HubEnvironment::usePort(unsigned int port)
{
    MsgHandlerAttached::setHubPort(port);
}

// Truncates first, so a shorter secret leaves no tail of the old one. A running hub keeps its own
// copy: writing a different secret here makes later attaches be refused.
bool HubEnvironment::writeSecret(QByteArray const& secret)
{
    QFile file(MsgHandlerAttached::secretPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    return file.write(secret) == secret.size();
}

} // namespace QuarnTest
