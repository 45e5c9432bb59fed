/*
 * Holds the state the hub's threads share and runs the hub's body. One HubState object, made on
 * first use, keeps names, addresses, contexts, ports and the secret, while the inbound queues are
 * separate function statics built at load. The queue functions only pick a queue and pass the
 * packet or message on. hubMain drains old packets, builds the multiplexer, manager and router
 * contexts, fills the process table, writes the secret and then runs HubManager on the calling
 * thread. The contexts are cleared only after that object is gone, because its destructor joins
 * the threads that use them.
 */
#include "hub/hubmain.h"

#include "hub/hubmanagercontext.h"
#include "hub/hubroutercontext.h"

#include "hub/hubmanager.h"
#include "hub/hubmpxauth.h"
#include "hub/hubmpxcontext.h"
#include "hub/hubos.h"
#include "hub/hubservice.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/trace.h"
#include "platform/atomicfile.h"
#include "platform/semaphoreapi.h"
#include "shadowcopylibrary/shadowcopy.h"

#include <QDir>
#include <QFile>

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using Quarn::MsgAddress;

namespace {

// Slots are numbered from 1, so a slot's index in the tables of this size is slot - 1.
unsigned const HUB_THREAD_COUNT = 8;

char const* const THREAD_NAMES[HUB_THREAD_COUNT] = {"hubmanager",      "hubrouter",    "hubmultiplexer",
                                                    "hubdatachannel",  "hubrouterselect", "hubmpxselect",
                                                    "hubos",           "hublogger"};

QString const NODE_WARDEN = QStringLiteral("NodeWarden");

unsigned const DEFAULT_ROUTER_PORT = 30303;

// Takes the port as a decimal number; an unset, malformed or too large value gives the default.
// For example "0" is kept as 0, while "70000" parses but exceeds 65535 and so yields 30303.
unsigned portFromEnvironment()
{
    bool ok = false;
    unsigned const port = qEnvironmentVariable("QUARN_HUB_PORT").toUInt(&ok);
    return ok && port <= 65535 ? port : DEFAULT_ROUTER_PORT;
}

// Only the fields that may change while threads run are guarded: the router port by being atomic,
// the listener port and the secret each by a mutex of their own. The rest must not be written
// while another hub thread can read it.
struct HubState {
    Quarn::MachineName moMachineName;
    Utf8Key moMachineKey;
    MsgAddress matThreadAddresses[HUB_THREAD_COUNT];
    MsgAddress moNodeWardenAddress;
    boost::shared_ptr<HubManagerContext> mpoManagerContext;
    boost::shared_ptr<HubRouterContext> mpoRouterContext;
    boost::shared_ptr<HubMpxContext> mpoMpxContext;
    HubDeliveryFunction moDelivery;
    std::atomic<unsigned> muiRouterPort{portFromEnvironment()};
    std::mutex moListenerLock;
    std::condition_variable moListenerChanged;
    unsigned muiListenerPort = 0;
    std::mutex moSecretLock;
    QByteArray mqSecret;
};

HubState& state()
{
    static HubState hubState;
    return hubState;
}

HubMsgQueue& managerQueue()
{
    static HubMsgQueue queue(QStringLiteral("Manager"));
    return queue;
}

HubMsgQueue& routerQueue()
{
    static HubMsgQueue queue(QStringLiteral("Router"));
    return queue;
}

HubMsgQueue& multiplexerQueue()
{
    static HubMsgQueue queue(QStringLiteral("Multiplexer"));
    return queue;
}

HubMsgQueue& datachannelQueue()
{
    static HubMsgQueue queue(QStringLiteral("Datachannel"));
    return queue;
}

// Log records waiting for the logger, at most: a flood of them is dropped
// (the logger says how many) rather than held in memory without end.
constexpr std::size_t LOGGER_BACKLOG = 10000;

// The bound is given a predicate that picks message packets named LogKeeperLocalWriteLog. The type
// is tested first because the cast to MsgPacket holds only for message packets. An exit request
// has another name, so the predicate does not pick it.
HubMsgQueue& makeLoggerQueue()
{
    static HubMsgQueue queue(QStringLiteral("Logger"));
    queue.setBound(LOGGER_BACKLOG, [](Quarn::IpcPacket const& packet) {
        return packet.type() == Quarn::IpcPacket::eIpcTypeMsg &&
               static_cast<Quarn::MsgPacket const&>(packet).name() == QLatin1String("LogKeeperLocalWriteLog");
    });
    return queue;
}

HubMsgQueue& loggerQueue()
{
    static HubMsgQueue& queue = makeLoggerQueue();
    return queue;
}

// Built at load, so that the queues exist before any thread can reach them.
struct QueuesAtLoad {
    QueuesAtLoad()
    {
        managerQueue();
        routerQueue();
        multiplexerQueue();
        datachannelQueue();
        loggerQueue();
    }
} const queuesAtLoad;

} // namespace

QString hubThreadName(unsigned slot)
{
    // Slot 0 needs no test of its own: 0 - 1 wraps to the largest unsigned value, which fails the
    // range check just as 9 does (9 - 1 = 8).
    if (slot - 1 >= HUB_THREAD_COUNT)
        return QString();
    return QString::fromLatin1(THREAD_NAMES[slot - 1]);
}

// Sets the name, its UTF-8 key and the addresses built from it together, as isHubThreadAddress
// compares the key while the address getters return the stored addresses. Those getters return
// references into the shared state, so a later call changes what they refer to.
void setHubMachineName(Quarn::MachineName const& name)
{
    HubState& hub = state();
    hub.moMachineName = name;
    hub.moMachineKey = Utf8Key(name.toUtf8());
    // The order of this list does not matter: each address is stored at its own slot number minus
    // one, where the getters look for it.
    static MsgAddress::WellKnownE const ORDER[HUB_THREAD_COUNT] = {
        MsgAddress::Manager,           MsgAddress::Router, MsgAddress::RouterSelect, MsgAddress::Multiplexer,
        MsgAddress::MultiplexerSelect, MsgAddress::Datachannel, MsgAddress::OS,       MsgAddress::Logger};
    for (MsgAddress::WellKnownE slot : ORDER)
        hub.matThreadAddresses[slot - 1] = MsgAddress(name, slot);
    hub.moNodeWardenAddress = MsgAddress(name, NODE_WARDEN, NODE_WARDEN);
}

Quarn::MachineName const& hubMachineName()
{
    return state().moMachineName;
}

Utf8Key const& hubMachineKey()
{
    return state().moMachineKey;
}

MsgAddress const& hubManagerAddress()
{
    return state().matThreadAddresses[MsgAddress::Manager - 1];
}

MsgAddress const& hubRouterAddress()
{
    return state().matThreadAddresses[MsgAddress::Router - 1];
}

MsgAddress const& hubMultiplexerAddress()
{
    return state().matThreadAddresses[MsgAddress::Multiplexer - 1];
}

MsgAddress const& hubDatachannelAddress()
{
    return state().matThreadAddresses[MsgAddress::Datachannel - 1];
}

MsgAddress const& hubRouterSelectAddress()
{
    return state().matThreadAddresses[MsgAddress::RouterSelect - 1];
}

MsgAddress const& hubMpxSelectAddress()
{
    return state().matThreadAddresses[MsgAddress::MultiplexerSelect - 1];
}

MsgAddress const& hubOSAddress()
{
    return state().matThreadAddresses[MsgAddress::OS - 1];
}

MsgAddress const& hubLoggerAddress()
{
    return state().matThreadAddresses[MsgAddress::Logger - 1];
}

MsgAddress const& nodeWardenAddress()
{
    return state().moNodeWardenAddress;
}

bool isHubThreadAddress(Quarn::BinaryAddress const& address)
{
    // An id of 0 wraps to a huge value in the subtraction and is refused, so the one comparison
    // checks both ends of 1..8. The machine must match too, as the id alone does not say whose
    // thread it is.
    return address.id() - 1 < HUB_THREAD_COUNT && state().moMachineKey == address.machine();
}

boost::shared_ptr<HubManagerContext> hubManagerContext()
{
    return state().mpoManagerContext;
}

void setHubManagerContext(HubManagerContext* context)
{
    state().mpoManagerContext.reset(context);
}

boost::shared_ptr<HubRouterContext> hubRouterContext()
{
    return state().mpoRouterContext;
}

void setHubRouterContext(HubRouterContext* context)
{
    state().mpoRouterContext.reset(context);
}

boost::shared_ptr<HubMpxContext> hubMpxContext()
{
    return state().mpoMpxContext;
}

void setHubMpxContext(boost::shared_ptr<HubMpxContext> const& context)
{
    state().mpoMpxContext = context;
}

void setHubDelivery(HubDeliveryFunction const& deliver)
{
    state().moDelivery = deliver;
}

// A function set by setHubDelivery takes the message and the router is not asked. Otherwise the
// local copy of the router pointer keeps the context alive during the dispatch, and connection 0
// marks the message as made inside the hub.
bool hubDeliver(Quarn::Msg const& message)
{
    HubDeliveryFunction const& deliver = state().moDelivery;
    if (deliver)
        return deliver(message);
    boost::shared_ptr<HubRouterContext> const router = hubRouterContext();
    if (!router) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "No router to deliver" << message.name() << "to"
                                                << message.destination());
        return false;
    }
    return router->dispatch(message, 0);
}

unsigned hubRouterPort()
{
    return state().muiRouterPort.load();
}

void setHubRouterPort(unsigned port)
{
    state().muiRouterPort.store(port);
}

unsigned hubListenerPort()
{
    HubState& hub = state();
    std::lock_guard<std::mutex> lock(hub.moListenerLock);
    return hub.muiListenerPort;
}

void setHubListenerPort(unsigned port)
{
    HubState& hub = state();
    std::lock_guard<std::mutex> lock(hub.moListenerLock);
    hub.muiListenerPort = port;
    hub.moListenerChanged.notify_all();
}

// The predicate is tested before the first wait and after each wake-up, so a port that is already
// set returns at once and a spurious wake-up does not end the wait. When the time runs out with no
// listener the result is 0.
unsigned waitForHubListener(long long timeoutMs)
{
    HubState& hub = state();
    std::unique_lock<std::mutex> lock(hub.moListenerLock);
    hub.moListenerChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&hub] { return hub.muiListenerPort != 0; });
    return hub.muiListenerPort;
}

QByteArray hubSecret()
{
    HubState& hub = state();
    std::lock_guard<std::mutex> lock(hub.moSecretLock);
    return hub.mqSecret;
}

void setHubSecret(QByteArray const& secret)
{
    HubState& hub = state();
    std::lock_guard<std::mutex> lock(hub.moSecretLock);
    hub.mqSecret = secret;
}

bool queueToManager(Quarn::Msg const& message, unsigned connectionId)
{
    return managerQueue().enqueue(message, connectionId);
}

bool queueToRouter(Quarn::Msg const& message, unsigned connectionId)
{
    return routerQueue().enqueue(message, connectionId);
}

bool queueToMultiplexer(Quarn::Msg const& message, unsigned connectionId)
{
    return multiplexerQueue().enqueue(message, connectionId);
}

bool queueToDatachannel(Quarn::Msg const& message, unsigned connectionId)
{
    return datachannelQueue().enqueue(message, connectionId);
}

bool queueToLogger(Quarn::Msg const& message, unsigned connectionId)
{
    return loggerQueue().enqueue(message, connectionId);
}

bool queuePacketToManager(HubMsgQueue::PacketPointer const& packet)
{
    return managerQueue().send(packet);
}

bool queuePacketToRouter(HubMsgQueue::PacketPointer const& packet)
{
    return routerQueue().send(packet);
}

bool queuePacketToMultiplexer(HubMsgQueue::PacketPointer const& packet)
{
    return multiplexerQueue().send(packet);
}

bool queuePacketToDatachannel(HubMsgQueue::PacketPointer const& packet)
{
    return datachannelQueue().send(packet);
}

bool queuePacketToLogger(HubMsgQueue::PacketPointer const& packet)
{
    return loggerQueue().send(packet);
}

HubMsgQueue::PacketPointer dequeueForManager(HubMsgQueue::Clock::time_point const* deadline)
{
    return managerQueue().receive(deadline);
}

HubMsgQueue::PacketPointer dequeueForRouter(HubMsgQueue::Clock::time_point const* deadline)
{
    return routerQueue().receive(deadline);
}

HubMsgQueue::PacketPointer dequeueForMultiplexer(HubMsgQueue::Clock::time_point const* deadline)
{
    return multiplexerQueue().receive(deadline);
}

HubMsgQueue::PacketPointer dequeueForDatachannel(HubMsgQueue::Clock::time_point const* deadline)
{
    return datachannelQueue().receive(deadline);
}

HubMsgQueue::PacketPointer dequeueForLogger(HubMsgQueue::Clock::time_point const* deadline)
{
    return loggerQueue().receive(deadline);
}

// The router select, multiplexer select and OS slots fall to the default: they have no inbound
// queue, so a caller that walks the slots must test for null.
HubMsgQueue* hubQueue(unsigned slot)
{
    switch (slot) {
    case MsgAddress::Manager:
        return &managerQueue();
    case MsgAddress::Router:
        return &routerQueue();
    case MsgAddress::Multiplexer:
        return &multiplexerQueue();
    case MsgAddress::Datachannel:
        return &datachannelQueue();
    case MsgAddress::Logger:
        return &loggerQueue();
    default:
        return nullptr;
    }
}

// The hub takes over the secret only once the file is written, so a failure at any step leaves the
// stored secret as it was. On success the file and hubSecret hold the same text.
bool createHubSecret()
{
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to make the hub secret");
        return false;
    }
    // The 32 random bytes become 64 hexadecimal characters, so the secret is plain text that can
    // travel as a message field.
    QByteArray const secret =
        QByteArray(reinterpret_cast<char const*>(random), static_cast<qsizetype>(sizeof random)).toHex();
    QDir().mkpath(Quarn::FixedPath::runtime());
    QString const path = Quarn::FixedPath::runtime() + QStringLiteral("/hubsecret");
    // A file left by an earlier run is removed first, so the new one gets the
    // mode below whatever the old one had.
    QFile::remove(path);
    unsigned error = 0;
    bool written = false;
    {
        Quarn::Platform::FileLock lock(path);
        written = lock.isLocked() && Quarn::Platform::replaceFile(path, secret, 0640, error);
    }
    QFile::remove(path + QStringLiteral(".lock"));
    if (!written) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to write the hub secret file" << path
                                                << Quarn::TraceErrorCode(error));
        return false;
    }
    setHubSecret(secret);
    return true;
}

// The early returns leave none of the contexts made here in the shared state: the multiplexer
// context is still local when its start fails, and a failed manager context is cleared again. The
// result starts as 1 and becomes 0 only when HubManager::run reports success.
int hubMain()
{
    // Packets left by an earlier hub of this process have no reader.
    HubMsgQueue::Clock::time_point const now = HubMsgQueue::Clock::now();
    // A deadline of now makes receive return without waiting once a queue is empty; slots without
    // a queue give null and are skipped.
    for (unsigned slot = 1; slot <= HUB_THREAD_COUNT; ++slot) {
        HubMsgQueue* const queue = hubQueue(slot);
        while (queue != nullptr && queue->receive(&now)) {
        }
    }
    // Shared segments and semaphores of processes that ended without releasing them.
    unsigned const swept = Quarn::Platform::sweepSegmentsOfEndedProcesses() + Quarn::Platform::sweepSemaphores();
    if (swept != 0)
        QTRACE(Quarn::eTraceHub, TraceNormal, << "Removed" << swept << "shared objects of ended processes");
    // Snapshots held by snapshot helpers that were killed before releasing them.
    Quarn::ShadowCopy::sweepAbandonedSnapshots();
    // The multiplexer context settles the machine name from the profile.
    boost::shared_ptr<HubMpxContext> const multiplexer(new HubMpxContext());
    if (multiplexer->initialize() != 0) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to initialize 'multiplexer' context");
        return 1;
    }
    QString const name = hubMachineName().fullName();
    // Without the suite key the hub still runs alone: its links to other
    // hubs then fail their authentication.
    if (!HubMpxAuth::ensureSuiteKey())
        QTRACE(Quarn::eTraceHub, TraceAlways, << "No suite key, links to other hubs will fail");
    reportProgress();
    setHubManagerContext(new HubManagerContext());
    boost::shared_ptr<HubManagerContext> const manager = hubManagerContext();
    if (!*manager) {
        QTRACE(Quarn::eTraceHub, TraceAlways, << "Failed to initialize 'manager' context");
        setHubManagerContext(nullptr);
        return 1;
    }
    manager->setProcessRunning(&processRunning);
    reportProgress();
    setHubRouterContext(new HubRouterContext());
    setHubMpxContext(multiplexer);
    QTRACE(Quarn::eTraceHub, TraceNormal, << "Machine name is" << name);
    unsigned const osPid = Quarn::Context::OSPid();
    // The rows must exist before HubManager runs: its startThreads looks them up by address and
    // gives up at the first one missing.
    for (unsigned slot = 1; slot <= HUB_THREAD_COUNT; ++slot) {
        manager->createHubProcess(slot, osPid, slot);
        reportProgress();
    }
    int result = 1;
    boost::shared_ptr<HubManagerProcess> const row = manager->process(hubManagerAddress().binary());
    // The order of the tests matters: the secret file is written only when the router context is
    // up and the manager's row exists, so a start that fails earlier writes no secret.
    if (hubRouterContext()->initialize() == 0 && row && createHubSecret()) {
        HubManager hub(row, hubThreadName(MsgAddress::Manager));
        result = hub.run() ? 0 : 1;
        QFile::remove(Quarn::FixedPath::runtime() + QStringLiteral("/hubsecret"));
    }
    // HubManager's destructor has joined its threads at the end of the block above, so none of
    // them still uses the contexts when they are cleared.
    setHubMpxContext(boost::shared_ptr<HubMpxContext>());
    setHubRouterContext(nullptr);
    setHubManagerContext(nullptr);
    return result;
}
