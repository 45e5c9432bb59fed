/*
 * Runs the life cycle of a component and its children: threads, processes and peers. initialize()
 * registers the message handlers; each handler may move the state through state(next) and ends in
 * finish(), whose checkState() completes a thaw, enforces the freeze limit, or answers
 * eMsgResultExit once a stop has emptied mtChildren. Router posts and thread messages carry a
 * child from CMStarting to CMRunning and at last off that list, which the wait conditions watch.
 * The step to CMFrozen is left to checkForFreeze() or simpleFreezeCheckState(). initialize() has
 * to come first, and release() last.
 */
#include "baselibrary/childmanager.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/messaging.h"
#include "baselibrary/msghandler.h"
#include "baselibrary/trace.h"

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace Quarn {

namespace {

// These strings are agreed between components: FREEZE_REQUEST, for example, is sent to children
// and is also a name this manager answers to. Both ends have to spell a name alike, so changing
// one here cuts off whoever still uses the former spelling.
QString const SHUTDOWN_POST = QStringLiteral("ChildMgrShutdownPost");
QString const HUB_SHUTDOWN_POST = QStringLiteral("HubRtrShutdownPost");
QString const CONNECTED_POST = QStringLiteral("MsgConnectedPost");
QString const DISCONNECTED_POST = QStringLiteral("MsgDisconnectedPost");
QString const PROCESS_READY_POST = QStringLiteral("HubRtrProcessReadyPost");
QString const PROCESS_EXITED_POST = QStringLiteral("HubRtrProcessExitedPost");
QString const IPC_CLOSED_POST = QStringLiteral("MsgIpcClosedPost");
QString const FREEZE_REQUEST = QStringLiteral("ChildMgrFreezeRequest");
QString const FREEZE_REPLY = QStringLiteral("ChildMgrFreezeReply");
QString const THAW_REQUEST = QStringLiteral("ChildMgrThawRequest");
QString const THAW_REPLY = QStringLiteral("ChildMgrThawReply");
QString const NOTIFY_READY_POST = QStringLiteral("HubRtrRegisterNotifyOnReadyPost");
QString const NOTIFY_EXIT_POST = QStringLiteral("HubRtrRegisterNotifyOnExitPost");
QString const UNNOTIFY_EXIT_POST = QStringLiteral("HubRtrUnregisterNotifyOnExitPost");
QString const CONTEXT_READY_POST = QStringLiteral("HubMgrContextReadyPost");
// Carries an address in XML form: sendToRouter() writes it, and the ready and exit handlers read
// it back to find the child meant.
QString const ADDRESS = QStringLiteral("Address");
QString const SUCCESS = QStringLiteral("Success");
QString const REASON = QStringLiteral("Reason");
QString const NODE_MANAGER = QStringLiteral("NodeWarden");
// How long a release whose hub has gone waits for its threads to end: a
// thread still busy with the hub's last requests is then left to end with
// the process, as a stop must end.
constexpr int THREAD_END_SECONDS = 5;
// How often a release that waits for its children looks for threads that
// ended without ever connecting, which no message announces.
constexpr int UNCONNECTED_LOOK_SECONDS = 1;

// The router is not asked about a thread with such an address: it counts as running as soon as it
// connects, and no ready or exit notice is registered for it.
bool standalone(MsgAddress const& address)
{
    return address.type() == eAddressLocal;
}

// Both ends are included. The test leans on the order of the states (starting, running, freezing,
// frozen, thawing, stopping, stopped), so CMRunning to CMThawing means a child that is up and has
// not been told to stop. A new state has to be placed where these ranges still hold.
bool between(ChildManager::State state, ChildManager::State low, ChildManager::State high)
{
    return state >= low && state <= high;
}

XmlList successBody(bool success)
{
    XmlList body;
    body.set(SUCCESS, success, XmlList::eSetModify);
    return body;
}

// The reason is there for the requester; the reply handlers in this manager look at Success alone.
XmlList refusalBody(QString const& reason)
{
    XmlList body;
    body.set(REASON, reason, XmlList::eSetModify);
    body.set(SUCCESS, false, XmlList::eSetModify);
    return body;
}

void traceNotInitialized(char const* operation)
{
    QTRACE(eTraceChildManager, TraceAlways, << "ASSERT: mbInitialized" << operation << "NOT INITIALIZED");
}

// The freeze limit of childmanager.cfg; the default when absent or zero.
unsigned int configuredFreezeLimit()
{
    // Zero doubles as "not configured", so an empty config path or a file that does not load ends
    // in the default. A limit of zero therefore cannot be configured.
    unsigned int seconds = 0;
    if (!FixedPath::config().isEmpty()) {
        Config config;
        if (config.load(FixedPath::config() + QStringLiteral("/childmanager.cfg"), QString()))
            config.get(seconds, QStringLiteral("FreezeLimit"));
    }
    return seconds == 0 ? ChildManager::DEFAULT_FREEZE_LIMIT : seconds;
}

} // namespace

// ---- State names ----------------------------------------------------------

Trace& operator<<(Trace& trace, ChildManager::State const& state)
{
    // Indexed by the numeric value of the state, so the order has to follow the enumeration: value
    // 2 prints CMFreezing. A value outside 0 to 6 prints nothing.
    static char const* const NAMES[] = {"CMStarting", "CMRunning", "CMFreezing", "CMFrozen",
                                        "CMThawing",  "CMStopping", "CMStopped"};
    int const value = static_cast<int>(state);
    if (value >= 0 && value < 7)
        trace << NAMES[value];
    return trace;
}

// ---- Internal conditions --------------------------------------------------

// Met once the awaited child is running, failed to start or is gone, or the
// manager is stopping; mbOk tells whether it became ready.
class ChildManager::ConditionReady : public MsgCondition {
public:
    // The child pointer is a copy, so the wait can go on asking about the child after a handler
    // has taken it off the list. The manager is held by reference and has to outlive the
    // condition.
    ConditionReady(ChildManager& manager, ChildPointer const& child) : moManager(manager), moChild(child), mbOk(false) {}
    bool done() override
    {
        // Once met, the condition stays met and mbOk keeps the answer of that moment, whatever
        // happens to the child afterwards.
        if (!mbDone)
            mbDone = moManager.ready(mbOk, moChild);
        return mbDone;
    }
    bool ok() const { return mbOk; }

private:
    ChildManager& moManager;
    ChildPointer moChild;
    bool mbOk;
};

// Met once the awaited child has left the manager's list.
class ChildManager::ConditionExited : public MsgCondition {
public:
    ConditionExited(ChildManager& manager, ChildPointer const& child) : moManager(manager), moChild(child), mbOk(false) {}
    bool done() override
    {
        if (!mbDone)
            mbDone = moManager.exited(mbOk, moChild);
        return mbDone;
    }
    bool ok() const { return mbOk; }

private:
    ChildManager& moManager;
    ChildPointer moChild;
    bool mbOk;
};

// Met once the manager has no children left or, in a process attached to
// its hub, once the hub link has gone: the children's exit notices come
// through the hub, so none can arrive after that.
class ChildManager::ConditionChildrenExited : public MsgCondition {
public:
    explicit ConditionChildrenExited(ChildManager& manager)
        : moManager(manager), mbAttached(Context::type() == Context::eContextAttached)
    {
    }
    bool done() override
    {
        if (!mbDone) {
            // A thread that died before it connected sends nothing, so it is looked for at each
            // check; otherwise the list might never become empty.
            moManager.dropThreadsEndedUnconnected();
            mbDone = moManager.mtChildren.isEmpty();
        }
        // Asked after the list, so that a normal end with no children left is not reported as a
        // lost hub.
        if (!mbDone && mbAttached && moHub.done()) {
            QTRACE(eTraceChildManager, TraceAlways,
                   << "The hub has gone, children's exits can no longer be heard:" << moManager.mtChildren.size());
            mbDone = true;
        }
        return mbDone;
    }

private:
    ChildManager& moManager;
    bool const mbAttached;
    Msg::HubDisconnected moHub;
};

// Met once the freeze is over; mbOk tells whether the component runs again.
class ChildManager::ConditionThawed : public MsgCondition {
public:
    explicit ConditionThawed(ChildManager& manager) : moManager(manager), mbOk(false) {}
    bool done() override
    {
        // A stop also ends this wait: thawed(bool&) then reports done and leaves mbOk false.
        if (!mbDone)
            mbDone = moManager.thawed(mbOk);
        return mbDone;
    }
    bool ok() const { return mbOk; }

private:
    ChildManager& moManager;
    bool mbOk;
};

// ---- Child ----------------------------------------------------------------

ChildManager::Child::Child()
    : msName(), moAddress(), meState(CMStopped), mbPeer(false), meWaitForExit(eWaitForExit), meFreeze(eFreeze),
      meShutdownOnExit(eDoNotShutdownOnExit)
{
}

// A thread has no address yet; handleThreadConnect() fills it in. Its exit is waited for in every
// case, because it has to be joined.
ChildManager::Child::Child(boost::shared_ptr<boost::thread> const& thread, QString const& name, Freeze freeze,
                           ShutdownOnExit shutdownOnExit)
    : moThread(thread), msName(name), moAddress(), meState(CMStarting), mbPeer(false), meWaitForExit(eWaitForExit),
      meFreeze(freeze), meShutdownOnExit(shutdownOnExit)
{
}

// Here the address is known from the start, and the caller chooses whether a stop waits for the
// exit.
ChildManager::Child::Child(QString const& name, MsgAddress const& address, WaitForExit waitForExit, Freeze freeze,
                           ShutdownOnExit shutdownOnExit)
    : msName(name), moAddress(address), meState(CMStarting), mbPeer(false), meWaitForExit(waitForExit),
      meFreeze(freeze), meShutdownOnExit(shutdownOnExit)
{
}

ChildManager::Child::~Child()
{
    QTRACE(eTraceChildManager, TraceNormal, << "IN/OUT:Child Destructor" << msName);
}

void ChildManager::Child::state(State state)
{
    meState = state;
}

bool ChildManager::Child::sendMessage(QString const& name, XmlList const& body, QString const& cookie,
                                      bool flush) const
{
    QTRACE(eTraceChildManager, TraceDebug, << "Send" << name << "to" << msName << moAddress);
    // A thread that has not connected ends up here: nothing is sent. shutdown() and freeze()
    // ignore this result, so what such a thread missed has to be sent again when it connects.
    if (!moAddress.isValid())
        return false;
    Msg msg(moAddress, name, body, eMsgDoNotCompress);
    msg.setCookie(cookie);
    return msg.send(flush);
}

bool ChildManager::Child::send(QString const& name, XmlList const& body, QString const& cookie) const
{
    return sendMessage(name, body, cookie, false);
}

bool ChildManager::Child::sendFlushed(QString const& name, XmlList const& body, QString const& cookie) const
{
    return sendMessage(name, body, cookie, true);
}

// The result tells the caller whether it may drop the child from its list at once, not whether a
// post went out.
bool ChildManager::Child::shutdown()
{
    // The stop has been given already. A second call, as handleThreadConnect() may make while the
    // manager is stopping, posts nothing more and gives the same answer.
    if (meState > CMThawing)
        return meWaitForExit == eDoNotWaitForExit;
    if (!mbPeer)
        send(SHUTDOWN_POST, XmlList(), QString());
    // The state changes even when the post could not go, and that is how handleThreadConnect()
    // knows that a late thread still has to be told. A peer is neither told nor moved to another
    // state. A child nobody waits for goes straight to CMStopped.
    if (!mbPeer)
        state(meWaitForExit == eWaitForExit ? CMStopping : CMStopped);
    return meWaitForExit == eDoNotWaitForExit;
}

void ChildManager::Child::join()
{
    // A thread can be joined once, and dropThreadsEndedUnconnected() or release() may have done it
    // already; a process has no thread at all.
    if (moThread && moThread->joinable())
        moThread->join();
}

bool ChildManager::Child::freeze()
{
    QTRACE(eTraceChildManager, TraceVerbose, << "IN:Child freeze" << msName);
    bool result = false;
    // Applies to a running child that takes part in freezes. One still starting is left alone here
    // and frozen by the handler that sees it become ready.
    if (meState == CMRunning && meFreeze == eFreeze) {
        send(FREEZE_REQUEST, XmlList(), QString());
        state(CMFreezing);
        result = true;
    }
    QTRACE(eTraceChildManager, TraceNormal, << "OUT:Child freeze" << msName << result);
    return result;
}

// ---- Manager: set-up and release -----------------------------------------

unsigned int ChildManager::muiNextId = 1;
boost::mutex ChildManager::moIdMutex;

ChildManager::ChildManager()
    : meState(CMStarting), moRouter(MsgAddress::Router), mbInitialized(false), mbFreezeSuccessful(false),
      mbThawSuccessful(false), meHonorHubShutdown(eDoNotHonorHubShutdown), muiFreezeLimit(DEFAULT_FREEZE_LIMIT)
{
}

ChildManager::~ChildManager() = default;

QString ChildManager::nextId()
{
    // The counter is shared by all managers of the process, which may live in different threads.
    // The first call returns "1", the next "2".
    boost::lock_guard<boost::mutex> lock(moIdMutex);
    return QString::number(muiNextId++);
}

bool ChildManager::initialized(char const* operation) const
{
    if (!mbInitialized)
        traceNotInitialized(operation);
    return mbInitialized;
}

void ChildManager::registerHandler(QString const& name, Handler handler)
{
    // The lambda holds a bare this pointer, so the manager has to outlive the registration;
    // release() takes the handlers out again.
    moHandlers.add(name, MsgHandlerPointer(new MsgHandlerFunction([this, handler](Msg const& msg) {
                       return (this->*handler)(msg);
                   })));
}

// Takes the initial state as given, without going through state(next), so no child is told
// anything and no deferred message is requeued. The freeze limit is read here, so a later change
// to the configuration has no effect until the next call.
void ChildManager::initialize(State initial, HonorHubShutdown honor)
{
    QTRACE(eTraceChildManager, TraceVerbose, << "IN:initialize" << initial);
    meState = initial;
    meHonorHubShutdown = honor;
    muiFreezeLimit = configuredFreezeLimit();
    if (Context::current() != nullptr) {
        boost::shared_ptr<Messaging> const messaging = Context::messaging();
        if (messaging && messaging->valid())
            messaging->handler().notifyIpcClosed();
    }
    registerHandler(SHUTDOWN_POST, &ChildManager::handleShutdown);
    // When hub shutdowns are not honoured the name stays free, and addMsgHandler() accepts a
    // handler of the caller for it.
    if (honor == eHonorHubShutdown)
        registerHandler(HUB_SHUTDOWN_POST, &ChildManager::handleShutdown);
    registerHandler(CONNECTED_POST, &ChildManager::handleThreadConnect);
    registerHandler(DISCONNECTED_POST, &ChildManager::handleThreadDisconnect);
    registerHandler(PROCESS_READY_POST, &ChildManager::handleProcessReady);
    registerHandler(PROCESS_EXITED_POST, &ChildManager::handleProcessExit);
    registerHandler(IPC_CLOSED_POST, &ChildManager::handleIpcClosed);
    registerHandler(FREEZE_REQUEST, &ChildManager::handleFreezeRequest);
    registerHandler(FREEZE_REPLY, &ChildManager::handleFreezeReply);
    registerHandler(THAW_REQUEST, &ChildManager::handleThawRequest);
    registerHandler(THAW_REPLY, &ChildManager::handleThawReply);
    mbInitialized = true;
    QTRACE(eTraceChildManager, TraceNormal, << "OUT:initialize");
}

void ChildManager::release()
{
    QTRACE(eTraceChildManager, TraceVerbose, << "IN:release" << meState << childCount());
    if (!mbInitialized)
        return;
    // What is kept is what the wait below depends on: the stop itself, and the messages by which
    // threads and processes report that they are ready or gone. Freeze and thaw requests find no
    // handler here from now on.
    QStringList kept{SHUTDOWN_POST,       CONNECTED_POST,      DISCONNECTED_POST,
                     PROCESS_READY_POST,  PROCESS_EXITED_POST, IPC_CLOSED_POST};
    if (meHonorHubShutdown == eHonorHubShutdown)
        kept << HUB_SHUTDOWN_POST;
    moHandlers.removeAllExcept(kept);
    // Children nobody waits for are dropped first, else the wait below would also last until they
    // exit. The loop runs over a copy because it removes from the list.
    for (ChildPointer const& child : ChildList(mtChildren))
        if (child->meWaitForExit != Child::eWaitForExit)
            mtChildren.removeOne(child);
    if (!mtChildren.isEmpty()) {
        // The post goes to this context itself and is taken during the wait below, where
        // handleShutdown() passes the stop on to the children. When the manager is stopping
        // already, they have been told.
        if (meState != CMStopping)
            Msg(Context::address(), SHUTDOWN_POST, XmlList(), eMsgDoNotCompress).send(false);
        // The wait is cut into one-second turns so that the condition is checked even when no
        // message comes; a timeout just starts the next turn.
        ConditionChildrenExited condition(*this);
        while (Msg::wait(condition, UNCONNECTED_LOOK_SECONDS) == eMsgResultTimeout) {
        }
        if (!mtChildren.isEmpty()) {
            // The hub has gone with children still listed. The threads are
            // told to stop here (the stop posted above may never have been
            // taken), and each uses what its manager owns: it is given a
            // while to end.
            shutdownNow();
            // One deadline serves all threads together. If the first takes 3 of the 5 seconds, the
            // second has 2000 milliseconds left.
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(THREAD_END_SECONDS);
            for (ChildPointer const& child : mtChildren) {
                boost::shared_ptr<boost::thread> const thread = child->thread();
                if (!thread || !thread->joinable())
                    continue;
                auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                // Past the deadline the remaining time would be negative; it is raised to 0, so a
                // thread that has already ended is still joined and not reported as late.
                if (!thread->timed_join(boost::posix_time::milliseconds(std::max<long long>(0, left.count()))))
                    QTRACE(eTraceChildManager, TraceAlways, << "Thread" << child->name() << "did not end in time");
            }
        }
    }
    // The handlers go before the list is cleared, and clearing mbInitialized makes a second
    // release() return at once.
    moHandlers.removeAll();
    mtChildren.clear();
    mbInitialized = false;
    QTRACE(eTraceChildManager, TraceNormal, << "OUT:release");
}

bool ChildManager::reserved(QString const& name) const
{
    // Names whose handlers belong to the manager: callers can neither add to them nor remove them,
    // since a lost exit or disconnect handler would leave waits without an end. A built-in handler
    // added in initialize() has to be named here too.
    static QStringList const NAMES{SHUTDOWN_POST,   CONNECTED_POST, DISCONNECTED_POST, PROCESS_READY_POST,
                                   PROCESS_EXITED_POST, IPC_CLOSED_POST, FREEZE_REQUEST, FREEZE_REPLY,
                                   THAW_REQUEST,    THAW_REPLY};
    return NAMES.contains(name) || (name == HUB_SHUTDOWN_POST && meHonorHubShutdown == eHonorHubShutdown);
}

bool ChildManager::addMsgHandler(QString const& name, MsgHandlerPointer const& handler)
{
    // A refusal shows only in the result; nothing is traced.
    if (reserved(name) || !handler)
        return false;
    moHandlers.add(name, handler);
    return true;
}

void ChildManager::removeMsgHandler(QString const& name)
{
    if (!reserved(name))
        moHandlers.remove(name);
}

// ---- Requesters -----------------------------------------------------------

MsgAddress ChildManager::parent() const
{
    return moParent.isValid() ? moParent : Context::parentAddress();
}

bool ChildManager::ownAddress(MsgAddress const& address) const
{
    return address.isValid() && address == Context::address();
}

bool ChildManager::linkedThread(MsgAddress const& address)
{
    if (!address.isValid() || Context::current() == nullptr)
        return false;
    boost::shared_ptr<Messaging> const messaging = Context::messaging();
    if (!messaging)
        return false;
    // The table belongs to the messaging object and is guarded by its mutex, so the look-up has to
    // finish under the lock.
    std::lock_guard<std::mutex> lock(messaging->moTableMutex);
    return messaging->mtConnectedQueues.contains(address.binary());
}

// Shut-down and freeze requests come only from the component itself, its
// parent or a thread linked to it, the local hub's manager or router, or the
// node manager.
bool ChildManager::allowedRequester(MsgAddress const& source) const
{
    if (!source.isValid())
        return false;
    if (ownAddress(source) || linkedThread(source))
        return true;
    MsgAddress const parentAddress = parent();
    if (parentAddress.isValid() && source == parentAddress)
        return true;
    // For this address type the id decides alone, and none of the later tests is tried.
    if (source.type() == eAddressHubLink)
        return source.id() == MsgAddress::Manager || source.id() == MsgAddress::Router;
    if (source == MsgAddress(MsgAddress::Manager) || source == MsgAddress(MsgAddress::Router))
        return true;
    MachineName const& machine = Context::machineName();
    if (source.type() == eAddressAttached && source.machine() == machine &&
        (source.id() == MsgAddress::Manager || source.id() == MsgAddress::Router))
        return true;
    // Name and group both have to match, and the sender has to be on this machine or have a local
    // address. The routed type is turned down even when the names and the machine match.
    if (source.name() == NODE_MANAGER && source.group() == NODE_MANAGER &&
        (source.type() != eAddressAttachedRouted) && (source.machine() == machine || source.type() == eAddressLocal))
        return true;
    return false;
}

void ChildManager::sendToRouter(QString const& name, MsgAddress const& address, bool flush) const
{
    // The body names the component the request is about, while the message itself goes to the
    // router. The same form serves to register for a ready or exit notice and to cancel one.
    XmlList body;
    body.set(ADDRESS, address.toXml(), XmlList::eSetModify);
    Msg(moRouter, name, body, eMsgDoNotCompress).send(flush);
}

// ---- Children -------------------------------------------------------------

bool ChildManager::addChild(ChildPointer const& child)
{
    if (!initialized("addChild") || !child)
        return false;
    mtChildren.append(child);
    // A thread tells its address when it connects, so the router can be asked about it no sooner.
    // A process is registered right away, and the answer arrives in handleProcessReady().
    if (child->moThread)
        child->address(MsgAddress());
    else
        sendToRouter(NOTIFY_READY_POST, child->address(), false);
    child->state(CMStarting);
    // A process whose start was under way when the stop came (its creation
    // answered after it) is stopped like those the stop found; else the
    // manager would wait for its exit for ever. A thread is told once it
    // connects.
    if (meState == CMStopping && !child->moThread) {
        // True means that nobody waits for this child's exit, so it can leave the list now.
        if (child->shutdown()) {
            mtChildren.removeOne(child);
        } else {
            // Its creation is answered once it has attached, and the stop may
            // end it before the ready registration reaches the router, which
            // then waits for it like one not yet started. Its exit is heard
            // either way: when it comes, or at once if it came already.
            sendToRouter(NOTIFY_EXIT_POST, child->address(), false);
        }
    }
    return true;
}

void ChildManager::dropThreadsEndedUnconnected()
{
    // Runs over a copy, since the loop takes children off the list.
    for (ChildPointer const& child : ChildList(mtChildren)) {
        boost::shared_ptr<boost::thread> const thread = child->thread();
        // A thread with a valid address has connected, and its end is announced by a disconnect
        // message that handleThreadDisconnect() takes.
        if (!thread || child->address().isValid())
            continue;
        // A join with a limit of 0 does not block: it either finds the thread ended and joins it,
        // or leaves it listed for the next look. A thread that is no longer joinable counts as
        // ended.
        if (thread->joinable() && !thread->timed_join(boost::posix_time::milliseconds(0)))
            continue;
        QTRACE(eTraceChildManager, TraceAlways, << "Thread" << child->name() << "ended before it connected");
        mtChildren.removeOne(child);
        child->state(CMStopped);
    }
}

bool ChildManager::addPeer(ChildPointer const& child, bool running)
{
    if (!initialized("addPeer") || !child)
        return false;
    // Threads are refused because a peer is neither told to stop nor joined, and a thread needs
    // both.
    if (child->moThread) {
        QTRACE(eTraceChildManager, TraceAlways, << "Failed to add a thread as a peer" << child->name());
        return false;
    }
    // The mark keeps Child::shutdown() from stopping the peer, and it makes childrenFrozen() and
    // childrenThawed() pass over it.
    child->mbPeer = true;
    if (running) {
        // A running peer can only be heard to exit; one still starting is first awaited as ready,
        // and handleProcessReady() then asks for its exit notice.
        sendToRouter(NOTIFY_EXIT_POST, child->address(), false);
        child->state(CMRunning);
    } else {
        sendToRouter(NOTIFY_READY_POST, child->address(), false);
        child->state(CMStarting);
    }
    mtChildren.append(child);
    return true;
}

bool ChildManager::removeChild(ChildPointer const& child)
{
    if (!child)
        return false;
    if (child->mbPeer) {
        QTRACE(eTraceChildManager, TraceAlways, << "Attempt to remove peer with a call to removeChild");
        return false;
    }
    // A thread leaves the list through its disconnect, where it is also joined; taking it off here
    // would skip the join.
    if (child->moThread) {
        QTRACE(eTraceChildManager, TraceAlways, << "Attempt to remove a thread is an error");
        return false;
    }
    if (!mtChildren.contains(child)) {
        QTRACE(eTraceChildManager, TraceDebug, << "Unknown child" << child->name());
        return false;
    }
    // In these states the exit notice has been registered and has to be cancelled. A child in
    // CMStarting has not got that far.
    if (between(child->state(), CMRunning, CMThawing))
        sendToRouter(UNNOTIFY_EXIT_POST, child->address(), false);
    // Leaving the list is what exited() tests, so a waitForExit() on this child ends as if it had
    // exited.
    mtChildren.removeOne(child);
    child->state(CMStopped);
    return true;
}

bool ChildManager::removePeer(ChildPointer const& child)
{
    if (!child)
        return false;
    if (!child->mbPeer) {
        QTRACE(eTraceChildManager, TraceAlways, << "Attempt to remove non-peer with a call to removePeer");
        return false;
    }
    if (!mtChildren.contains(child)) {
        QTRACE(eTraceChildManager, TraceDebug, << "Unknown peer" << child->name());
        return false;
    }
    if (between(child->state(), CMRunning, CMThawing))
        sendToRouter(UNNOTIFY_EXIT_POST, child->address(), false);
    mtChildren.removeOne(child);
    child->state(CMStopped);
    return true;
}

ChildManager::ChildPointer ChildManager::child(QString const& name) const
{
    // With equal names the first one added wins; no match gives an empty pointer.
    for (ChildPointer const& child : mtChildren)
        if (child->name() == name)
            return child;
    return ChildPointer();
}

ChildManager::ChildPointer ChildManager::child(MsgAddress const& address) const
{
    // A thread not yet connected holds an empty address, which a search for an invalid address
    // could match; handleProcessReady() therefore checks validity first.
    for (ChildPointer const& child : mtChildren)
        if (child->address() == address)
            return child;
    return ChildPointer();
}

bool ChildManager::ready(bool& ok, ChildPointer const& child) const
{
    // The result says whether the wait is over, and ok whether it ended well. ok is never set to
    // false here, so the caller has to start it as false. A stopping manager or a child off the
    // list ends the wait without success.
    if (meState == CMStopping || !mtChildren.contains(child))
        return true;
    if (child->state() == CMStarting)
        return false;
    if (between(child->state(), CMRunning, CMThawing))
        ok = true;
    return true;
}

bool ChildManager::exited(bool& ok, ChildPointer const& child) const
{
    if (mtChildren.contains(child))
        return false;
    ok = true;
    return true;
}

bool ChildManager::waitForReady(ChildPointer const& child)
{
    if (!initialized("waitForReady") || !child)
        return false;
    bool ok = false;
    // Answers at once when the outcome is already known; otherwise the message handlers that run
    // during the wait change what ready() sees.
    if (ready(ok, child))
        return ok;
    ConditionReady condition(*this, child);
    return Msg::wait(condition, -1) == eMsgResultOk && condition.ok();
}

bool ChildManager::waitForExit(ChildPointer const& child)
{
    if (!initialized("waitForExit") || !child)
        return false;
    bool ok = false;
    // A child that was never added counts as exited, so the result is true straight away.
    if (exited(ok, child))
        return ok;
    ConditionExited condition(*this, child);
    return Msg::wait(condition, -1) == eMsgResultOk && condition.ok();
}

// ---- Life cycle -----------------------------------------------------------

bool ChildManager::contextReady()
{
    if (!initialized("contextReady"))
        return false;
    Msg(MsgAddress(MsgAddress::Manager), CONTEXT_READY_POST, XmlList(), eMsgDoNotCompress).send(false);
    // A stop that came while the context was still starting (a nested wait
    // may take it) stands: the context does not run again.
    if (meState == CMStopping || meState == CMStopped)
        return false;
    // Leaving CMStarting hands back the messages deferred so far. The result is false when the
    // component was running already.
    return state(CMRunning);
}

bool ChildManager::shutdown()
{
    if (meState == CMStopping || meState == CMStopped)
        return false;
    // Only posts: true means the stop is on its way, and the state changes when handleShutdown()
    // takes the message. That makes it usable from inside a handler that still works on the child
    // list.
    Msg(Context::address(), SHUTDOWN_POST, XmlList(), eMsgDoNotCompress).send(false);
    return true;
}

bool ChildManager::shutdownNow()
{
    if (meState == CMStopping || meState == CMStopped)
        return false;
    // Changes the state and tells the children before returning. The exit result still has to come
    // from checkState(), with a later message.
    state(CMStopping);
    return true;
}

bool ChildManager::deferred(Msg const& msg)
{
    if (!initialized("deferred"))
        return false;
    // True means the caller must not handle the message now: it is either dropped for good,
    // because the component is stopping, or kept until the state returns to CMRunning.
    switch (meState) {
    case CMRunning:
        return false;
    case CMStopping:
    case CMStopped:
        QTRACE(eTraceChildManager, TraceDebug, << "Dropped" << msg.name() << meState);
        return true;
    default:
        mtDeferred.append(msg);
        return true;
    }
}

bool ChildManager::state(State next)
{
    QTRACE(eTraceChildManager, TraceVerbose, << "IN:state" << meState << next);
    State const previous = meState;
    // Asking for the current state is no change and has no effect, so a second stop does not tell
    // the children again.
    if (next == previous)
        return false;
    meState = next;
    switch (next) {
    case CMRunning:
        // What deferred() collected while starting, freezing, frozen or thawing goes back to the
        // message queue, and the list is emptied so that nothing is handed back twice.
        if (!mtDeferred.isEmpty())
            Msg::requeue(mtDeferred);
        mtDeferred.clear();
        break;
    case CMStopping:
        // Deferred messages are given up, since the component will not run again to take them. The
        // children are walked in a copy because those nobody waits for are removed on the way.
        mtDeferred.clear();
        for (ChildPointer const& child : ChildList(mtChildren)) {
            // A process still starting may end before the router takes its
            // ready registration, which then stays unanswered: its exit is
            // asked for too, and is answered at once if it came already.
            bool const starting = !child->moThread && child->state() == CMStarting;
            if (child->shutdown())
                mtChildren.removeOne(child);
            else if (starting)
                sendToRouter(NOTIFY_EXIT_POST, child->address(), false);
        }
        break;
    case CMFreezing: {
        if (previous != CMRunning) {
            // Puts the old state back, so the result is false and the caller can tell that the
            // freeze was refused.
            meState = previous;
            break;
        }
        bool allRunning = true;
        // One freezing child that is not running refuses the whole freeze before anything is sent.
        // With A running and B still starting, neither is asked and the state returns to
        // CMRunning.
        for (ChildPointer const& child : mtChildren)
            if (child->freezes() != Child::eDoNotFreeze && child->state() != CMRunning)
                allRunning = false;
        if (!allRunning) {
            meState = CMRunning;
            break;
        }
        for (ChildPointer const& child : mtChildren)
            child->freeze();
        mbFreezeSuccessful = false;
        mbThawSuccessful = false;
        // The limit counts from here and covers the time spent freezing and the time spent frozen
        // together.
        moFreezeStart = std::chrono::steady_clock::now();
        break;
    }
    case CMFrozen:
        // The requester learns now that the freeze holds. A component that asked itself gets no
        // reply.
        if (moPendingRequest && !ownAddress(moPendingRequest.source()))
            Msg(moPendingRequest.source(), FREEZE_REPLY, successBody(true), eMsgDoNotCompress).send(false);
        mbFreezeSuccessful = true;
        // Taken as true until a child reports otherwise: handleThawReply() clears it on a failure.
        mbThawSuccessful = true;
        break;
    case CMThawing:
        if (previous != CMFrozen && previous != CMFreezing) {
            meState = previous;
            break;
        }
        for (ChildPointer const& child : mtChildren) {
            // A child still in CMFreezing is not asked yet; handleFreezeReply() sends its thaw
            // request once it reports that it froze. With A frozen and B freezing, only A is told
            // here.
            if (child->state() == CMFrozen) {
                child->send(THAW_REQUEST, XmlList(), QString());
                child->state(CMThawing);
            }
        }
        break;
    case CMStarting:
    case CMStopped:
        break;
    }
    if (meState != previous)
        QTRACE(eTraceChildManager, TraceDebug, << "State changed from" << previous << "to" << meState);
    QTRACE(eTraceChildManager, TraceNormal, << "OUT:state" << meState);
    // False also covers a refused freeze or thaw, where the previous state was put back.
    return meState != previous;
}

void ChildManager::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    QTRACE(eTraceChildManager, TraceVerbose, << "IN:checkState" << meState << msg.name() << childCount());
    State const entry = meState;
    // Every handled message is a chance to notice that the limit has passed; waitForThaw() covers
    // the time when no message comes.
    if (between(meState, CMFreezing, CMFrozen) && freezeExpired())
        freezeTimedOut();
    // The last child's thaw reply completes the thaw here. A stop completes in the same way: when
    // the last child has left the list, the result becomes eMsgResultExit.
    if (meState == CMThawing && childrenThawed())
        thawed();
    else if (meState == CMStopping && mtChildren.isEmpty())
        result = eMsgResultExit;
    if (meState != entry)
        changed = true;
    QTRACE(eTraceChildManager, TraceVerbose, << "OUT:checkState" << meState << msg.name() << childCount());
}

MsgResult ChildManager::finish(State entry, MsgResult result, Msg const& msg)
{
    display();
    // Starts out true when the handler itself moved the state, so checkState() is told of that
    // change as well as of its own.
    bool changed = meState != entry;
    checkState(changed, result, msg);
    return result;
}

void ChildManager::display() const
{
    QTRACE(eTraceChildManager, TraceDebug, << "State" << meState << "children" << childCount());
    for (ChildPointer const& child : mtChildren)
        QTRACE(eTraceChildManager, TraceDebug,
               << child->name() << child->state() << child->address() << "thread" << bool(child->thread()) << "peer"
               << child->peer() << "wait" << (child->waitForExit() == Child::eWaitForExit) << "freeze"
               << (child->freezes() == Child::eFreeze) << "shutdown" << (child->shutdownOnExit() == Child::eShutdownOnExit));
}

// ---- Built-in handlers ----------------------------------------------------

MsgResult ChildManager::handleShutdown(Msg const& msg)
{
    State const entry = meState;
    if (allowedRequester(msg.source()))
        state(CMStopping);
    else
        QTRACE(eTraceChildManager, TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
    // With no children listed, an accepted stop turns into eMsgResultExit within this very call;
    // otherwise that waits for the message by which the last child leaves.
    return finish(entry, eMsgResultHandled, msg);
}

MsgResult ChildManager::handleThreadConnect(Msg const& msg)
{
    State const entry = meState;
    MsgResult result = eMsgResultNotHandled;
    // The cookie holds the name under which the thread was added, the only link to it before its
    // address is known.
    ChildPointer found = child(msg.getCookie());
    if (!found) {
        QTRACE(eTraceChildManager, TraceDebug, << "Unknown thread" << msg.getCookie());
    } else {
        result = eMsgResultHandled;
        found->address(msg.source());
        // A standalone thread is running from this moment. Any other is registered with the router
        // first and becomes CMRunning in handleProcessReady().
        if (found->state() == CMStarting) {
            if (standalone(msg.source()))
                found->state(CMRunning);
            else
                sendToRouter(NOTIFY_READY_POST, msg.source(), false);
        } else if (found->state() == CMStopping) {
            // The stop came before the thread had an address, so the first post could not be sent.
            found->send(SHUTDOWN_POST, XmlList(), QString());
        }
        // The child may have arrived in the middle of a change of the whole component. addChild()
        // tells a thread nothing during a stop, so one still starting gets the stop here, while
        // one already in CMStopping is left as it is.
        switch (meState) {
        case CMFreezing:
            found->freeze();
            break;
        case CMStopping:
            found->shutdown();
            break;
        case CMFrozen:
        case CMThawing:
            QTRACE(eTraceChildManager, TraceAlways, << "Should not get here" << meState);
            break;
        default:
            break;
        }
    }
    return finish(entry, result, msg);
}

MsgResult ChildManager::handleThreadDisconnect(Msg const& msg)
{
    State const entry = meState;
    MsgResult result = eMsgResultNotHandled;
    ChildPointer found;
    for (ChildPointer const& child : mtChildren) {
        // Tests for a thread as well as for the name, because a process of the same name may stand
        // earlier in the list.
        if (child->thread() && child->name() == msg.getCookie()) {
            found = child;
            break;
        }
    }
    if (found) {
        result = eMsgResultHandled;
        mtChildren.removeOne(found);
        // Cancels the exit notice that handleProcessReady() registered; none was registered for a
        // standalone thread.
        if (between(found->state(), CMRunning, CMThawing) && !standalone(found->address()))
            sendToRouter(UNNOTIFY_EXIT_POST, found->address(), true);
        if (found->shutdownOnExit() == Child::eShutdownOnExit)
            shutdown();
        // The disconnect comes before the thread has quite ended, so the join waits for the rest.
        // The child is off the list by now, so checks of the list no longer count it.
        found->join();
        found->state(CMStopped);
    }
    return finish(entry, result, msg);
}

MsgResult ChildManager::handleProcessReady(Msg const& msg)
{
    State const entry = meState;
    MsgAddress const address(msg.getXmlList(nullptr, ADDRESS));
    ChildPointer const found = address.isValid() ? child(address) : ChildPointer();
    if (found) {
        // A failed ready post means the process was gone before it became ready. A thread stays
        // listed until its disconnect arrives, which also joins it.
        if (!msg.getBool(nullptr, SUCCESS)) {
            QTRACE(eTraceChildManager, TraceAlways, << found->name() << "Has exited unexpectedly");
            if (!found->thread()) {
                mtChildren.removeOne(found);
                found->state(CMStopped);
            }
        } else if (found->state() == CMStopping) {
            // A process told to stop while it was starting: the stop may have
            // gone before it could take it, and its exit must still be heard,
            // or the wait for it never ends. A thread's end comes as its
            // disconnect.
            if (!found->thread()) {
                sendToRouter(NOTIFY_EXIT_POST, found->address(), false);
                found->send(SHUTDOWN_POST, XmlList(), QString());
            }
        } else {
            // From ready onwards the exit is what matters, so its notice is asked for before the
            // child counts as running.
            if (!(found->thread() && standalone(found->address())))
                sendToRouter(NOTIFY_EXIT_POST, found->address(), false);
            found->state(CMRunning);
            // A child that became ready while the component was freezing or stopping missed the
            // request sent to the others and gets it now.
            switch (meState) {
            case CMFreezing:
                found->freeze();
                break;
            case CMStopping:
                found->shutdown();
                break;
            case CMFrozen:
            case CMThawing:
                QTRACE(eTraceChildManager, TraceAlways, << "Should not get here" << meState);
                break;
            default:
                break;
            }
        }
    }
    return finish(entry, eMsgResultNotHandled, msg);
}

MsgResult ChildManager::handleProcessExit(Msg const& msg)
{
    State const entry = meState;
    MsgAddress const address(msg.getXmlList(nullptr, ADDRESS));
    // The requester of the freeze has gone and can no longer ask for the thaw, so the component
    // thaws on its own. The request is cleared first, which keeps thawed() from replying to it.
    if (address.isValid() && moPendingRequest && moPendingRequest.source() == address) {
        moPendingRequest = Msg();
        if (meState == CMFreezing || meState == CMFrozen)
            state(CMThawing);
        else if (meState != CMThawing)
            QTRACE(eTraceChildManager, TraceAlways, << "Should not get here" << meState);
    }
    bool stop = false;
    for (ChildPointer const& child : ChildList(mtChildren)) {
        // A child in CMStarting stays listed: its failure is reported by a ready post without
        // success. Threads are left to their disconnect.
        if (!child->thread() && address.isValid() && child->address() == address && child->state() != CMStarting) {
            mtChildren.removeOne(child);
            child->state(CMStopped);
            if (child->shutdownOnExit() == Child::eShutdownOnExit)
                stop = true;
        }
    }
    // The stop is asked for after the loop, once for the message, however many of the children
    // demand it.
    if (stop)
        shutdown();
    return finish(entry, eMsgResultNotHandled, msg);
}

MsgResult ChildManager::handleIpcClosed(Msg const& msg)
{
    State const entry = meState;
    if (ownAddress(msg.source())) {
        bool stop = Context::id() == 1;
        for (ChildPointer const& child : ChildList(mtChildren)) {
            // With the connection closed no exit notice can arrive for a process, so each one is
            // taken as gone; a wait for it would otherwise not end. Threads still report their own
            // end.
            if (!child->thread()) {
                mtChildren.removeOne(child);
                child->state(CMStopped);
                if (child->shutdownOnExit() == Child::eShutdownOnExit)
                    stop = true;
            }
        }
        if (stop)
            shutdown();
    }
    return finish(entry, eMsgResultNotHandled, msg);
}

// ---- Freeze and thaw ------------------------------------------------------

MsgResult ChildManager::handleFreezeRequest(Msg const& msg)
{
    State const entry = meState;
    if (!allowedRequester(msg.source())) {
        QTRACE(eTraceChildManager, TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        msg.reply(FREEZE_REPLY, refusalBody(QStringLiteral("NotAllowed")), eMsgDoNotCompress, false);
        return finish(entry, eMsgResultHandled, msg);
    }
    switch (meState) {
    case CMRunning:
        // Fails when a freezing child is not running; the requester is then refused and no request
        // is kept.
        if (!state(CMFreezing)) {
            msg.reply(FREEZE_REPLY, refusalBody(QStringLiteral("Failed")), eMsgDoNotCompress, false);
        } else {
            // Has to be stored before finish() runs, since reaching CMFrozen sends the reply to
            // this source.
            moPendingRequest = msg;
            // Should the requester exit before it asks for the thaw, handleProcessExit() hears of
            // it through this notice and ends the freeze.
            if (!ownAddress(msg.source()))
                sendToRouter(NOTIFY_EXIT_POST, msg.source(), false);
        }
        break;
    case CMStarting:
        msg.reply(FREEZE_REPLY, refusalBody(QStringLiteral("Starting")), eMsgDoNotCompress, false);
        break;
    case CMFreezing:
        msg.reply(FREEZE_REPLY, refusalBody(QStringLiteral("Freezing")), eMsgDoNotCompress, false);
        break;
    case CMFrozen:
        msg.reply(FREEZE_REPLY, refusalBody(QStringLiteral("Frozen")), eMsgDoNotCompress, false);
        break;
    case CMThawing:
        msg.reply(FREEZE_REPLY, refusalBody(QStringLiteral("Thawing")), eMsgDoNotCompress, false);
        break;
    case CMStopping:
    case CMStopped:
        msg.reply(FREEZE_REPLY, refusalBody(QStringLiteral("Shutdown")), eMsgDoNotCompress, false);
        break;
    }
    return finish(entry, eMsgResultHandled, msg);
}

MsgResult ChildManager::handleFreezeReply(Msg const& msg)
{
    State const entry = meState;
    if (meState == CMFreezing || meState == CMThawing) {
        ChildPointer const found = child(msg.source());
        if (found) {
            if (found->state() == CMFreezing) {
                bool const success = msg.getBool(nullptr, SUCCESS);
                // One child that cannot freeze ends the attempt: it counts as running again and
                // the others are thawed. The requester gets its refusal from thawed(), once they
                // all run.
                if (!success) {
                    found->state(CMRunning);
                    state(CMThawing);
                } else if (meState == CMFreezing) {
                    found->state(CMFrozen);
                } else {
                    // The freeze was given up while this child was still working on it, so it is
                    // thawed as soon as it reports.
                    found->send(THAW_REQUEST, XmlList(), QString());
                    found->state(CMThawing);
                }
            } else if (found->state() < CMStopping) {
                QTRACE(eTraceChildManager, TraceAlways, << "Should not get here" << found->state());
            }
        }
    } else if (meState == CMFrozen && !ownAddress(msg.source())) {
        QTRACE(eTraceChildManager, TraceAlways, << "Should not get here" << meState);
    }
    return finish(entry, eMsgResultHandled, msg);
}

MsgResult ChildManager::handleThawRequest(Msg const& msg)
{
    State const entry = meState;
    if (meState == CMFreezing || meState == CMFrozen) {
        // Only the component that asked for the freeze can end it.
        if (!moPendingRequest || msg.source() != moPendingRequest.source()) {
            msg.reply(THAW_REPLY, refusalBody(QStringLiteral("DidNotFreeze")), eMsgDoNotCompress, false);
        } else if (childrenThawed()) {
            if (!thawed())
                msg.reply(THAW_REPLY, refusalBody(QStringLiteral("Failed")), eMsgDoNotCompress, false);
        } else if (!state(CMThawing)) {
            msg.reply(THAW_REPLY, refusalBody(QStringLiteral("Failed")), eMsgDoNotCompress, false);
        } else {
            // Replaces the freeze request, so that the reply sent by thawed() answers this
            // message.
            moPendingRequest = msg;
        }
    } else {
        msg.reply(THAW_REPLY, refusalBody(QStringLiteral("NotFrozen")), eMsgDoNotCompress, false);
    }
    return finish(entry, eMsgResultHandled, msg);
}

MsgResult ChildManager::handleThawReply(Msg const& msg)
{
    State const entry = meState;
    ChildPointer const found = child(msg.source());
    if (found) {
        // One failure is enough to make the final reply report it. The child counts as running all
        // the same, else childrenThawed() would never hold and the component would stay in
        // CMThawing.
        if (!msg.getBool(nullptr, SUCCESS))
            mbThawSuccessful = false;
        found->state(CMRunning);
    }
    return finish(entry, eMsgResultHandled, msg);
}

bool ChildManager::childrenFrozen() const
{
    if (!initialized("childrenFrozen"))
        return false;
    // True for an empty list, so a component without children can freeze at once. Peers and
    // children that do not freeze are passed over, as no reply is awaited from them.
    return std::all_of(mtChildren.begin(), mtChildren.end(), [](ChildPointer const& child) {
        return child->peer() || child->freezes() == Child::eDoNotFreeze || child->state() == CMFrozen;
    });
}

bool ChildManager::childrenThawed() const
{
    if (!initialized("childrenThawed"))
        return false;
    return std::all_of(mtChildren.begin(), mtChildren.end(), [](ChildPointer const& child) {
        return child->peer() || child->freezes() == Child::eDoNotFreeze || child->state() == CMRunning;
    });
}

bool ChildManager::frozen()
{
    if (!initialized("frozen"))
        return false;
    return state(CMFrozen);
}

bool ChildManager::thaw()
{
    if (!initialized("thaw"))
        return false;
    return state(CMThawing);
}

bool ChildManager::thawed()
{
    if (!initialized("thawed"))
        return false;
    if (moPendingRequest && !ownAddress(moPendingRequest.source())) {
        // Tells which answer the requester is still waiting for. If CMFrozen was reached, it has
        // had its freeze reply and now gets the thaw reply. If the freeze broke off earlier, as
        // when a child refused, it gets a freeze reply without success.
        if (mbFreezeSuccessful)
            moPendingRequest.reply(THAW_REPLY, successBody(mbThawSuccessful), eMsgDoNotCompress, false);
        else
            moPendingRequest.reply(FREEZE_REPLY, successBody(false), eMsgDoNotCompress, false);
        // Cancels the exit notice registered when the freeze request was accepted.
        sendToRouter(UNNOTIFY_EXIT_POST, moPendingRequest.source(), false);
    }
    moPendingRequest = Msg();
    // Comes after the replies and the clearing of the request, and hands back the messages
    // deferred during the freeze.
    return state(CMRunning);
}

bool ChildManager::thawed(bool& ok) const
{
    // Done without success in every state but running, frozen and thawing. CMFreezing is among
    // them, so waitForThaw() has to be called after the move to CMFrozen.
    switch (meState) {
    case CMRunning:
        ok = true;
        return true;
    case CMFrozen:
    case CMThawing:
        return false;
    default:
        return true;
    }
}

bool ChildManager::freezeExpired() const
{
    return std::chrono::steady_clock::now() - moFreezeStart >= std::chrono::seconds(muiFreezeLimit);
}

// The freeze lasted longer than allowed: thaw as if the requester had asked.
void ChildManager::freezeTimedOut()
{
    QTRACE(eTraceChildManager, TraceAlways, << "Freeze time limit reached, thawing" << muiFreezeLimit << meState);
    // Children that all run already send no thaw reply that could finish the thaw later, so it is
    // finished here.
    if (childrenThawed())
        thawed();
    else
        state(CMThawing);
}

bool ChildManager::waitForThaw()
{
    if (!initialized("waitForThaw"))
        return false;
    bool ok = false;
    if (thawed(ok))
        return ok;
    ConditionThawed condition(*this);
    for (;;) {
        int seconds = -1;
        if (between(meState, CMFreezing, CMFrozen)) {
            // Worked out anew in each turn, from the start of the freeze. With a limit of 30
            // seconds and 12.4 gone, 17.6 are left and the wait gets 18. Once the limit has passed
            // the rest is negative, and the wait still gets 1.
            auto const left = std::chrono::seconds(muiFreezeLimit) - (std::chrono::steady_clock::now() - moFreezeStart);
            seconds = std::max(1, static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count()));
        }
        MsgResult const result = Msg::wait(condition, seconds);
        // No message came in time to make checkState() look at the limit, so it is checked here;
        // the loop then waits for the thaw to finish.
        if (result == eMsgResultTimeout && between(meState, CMFreezing, CMFrozen)) {
            if (freezeExpired())
                freezeTimedOut();
            continue;
        }
        // The thaw may have begun during a timed wait. The state is then no longer frozen, and the
        // next turn waits without the freeze limit.
        if (result == eMsgResultTimeout)
            continue;
        // A stop meets the condition too, but with ok() false, so the caller does not carry on as
        // if it were running.
        return result == eMsgResultOk && condition.ok();
    }
}

bool ChildManager::checkForFreeze()
{
    // True tells the caller to carry on; false comes from a freeze that ended in something other
    // than running, such as a stop.
    if (!initialized("checkForFreeze"))
        return true;
    if (meState == CMFreezing && childrenFrozen()) {
        // The move to CMFrozen sends the freeze reply and has to come before the wait, which would
        // end at once in CMFreezing.
        frozen();
        return waitForThaw();
    }
    return true;
}

void ChildManager::simpleFreezeCheckState(bool& changed, MsgResult& result, Msg const&)
{
    // Same signature as checkState(), but it acts only on a pending freeze, and it holds the
    // calling handler inside waitForThaw() until the freeze is over.
    if (meState != CMFreezing)
        return;
    if (childrenFrozen()) {
        frozen();
        waitForThaw();
        // Anything but CMRunning after the wait means the component is not to go on.
        if (meState != CMRunning)
            result = eMsgResultExit;
    }
    if (meState != CMFreezing)
        changed = true;
}

// ---- Public wait conditions -----------------------------------------------

ChildManager::ConditionDone::ConditionDone(ChildManager& manager) : moManager(manager) {}

ChildManager::ConditionDone::~ConditionDone() = default;

bool ChildManager::ConditionDone::done()
{
    // Reacts to CMStopping alone, and stays met once it has been seen.
    if (!mbDone && moManager.state() == CMStopping)
        mbDone = true;
    return mbDone;
}

ChildManager::ConditionMsg::ConditionMsg(ChildManager& manager, QString const& name)
    : moManager(manager), msName(name),
      moHandler(new MsgHandlerFunction([this](Msg const& msg) { return handler(msg); }))
{
    // Listening starts with construction, so a condition made before the request is sent also
    // catches an answer that arrives before the wait begins.
    Msg::addHandler(msName, moHandler);
}

ChildManager::ConditionMsg::~ConditionMsg()
{
    // The handler points back to this object, so it must not stay registered after the object is
    // gone.
    Msg::removeHandler(msName, moHandler);
}

MsgResult ChildManager::ConditionMsg::handler(Msg const& msg)
{
    // A later message of the same name replaces the one kept. Not handled is returned so that the
    // condition only looks on and does not claim the message.
    moMessage = msg;
    return eMsgResultNotHandled;
}

bool ChildManager::ConditionMsg::done()
{
    // A stop of the manager ends the wait as well, so the caller has to look at the message to see
    // whether one really came.
    if (!mbDone && (moManager.state() == CMStopping || moMessage.isValid()))
        mbDone = true;
    return mbDone;
}

void ChildManager::ConditionMsg::reset()
{
    MsgCondition::reset();
    // Without this the message already caught would meet the condition again at once.
    moMessage = Msg();
}

void ChildManager::ConditionMsg::name(QString const& name)
{
    QTRACE(eTraceChildManager, TraceVerbose, << "IN:ConditionMsg name" << msName << name);
    // The handler is moved only when the name differs; the condition is cleared in either case, so
    // the same name can be awaited again.
    if (name != msName) {
        Msg::removeHandler(msName, moHandler);
        Msg::addHandler(name, moHandler);
        msName = name;
    }
    mbDone = false;
    moMessage = Msg();
    QTRACE(eTraceChildManager, TraceNormal, << "OUT:ConditionMsg name" << msName);
}

ChildManager::ConditionMsgWithCookie::ConditionMsgWithCookie(ChildManager& manager, QString const& name,
                                                             QString const& cookie)
    : ConditionMsg(manager, name), msCookie(cookie)
{
}

ChildManager::ConditionMsgWithCookie::~ConditionMsgWithCookie() = default;

MsgResult ChildManager::ConditionMsgWithCookie::handler(Msg const& msg)
{
    QTRACE(eTraceChildManager, TraceDebug, << "Cookie" << msg.getCookie());
    // A message with another cookie leaves the one kept untouched, so answers to other requests of
    // the same name do not end the wait.
    if (msg.getCookie() == msCookie) {
        QTRACE(eTraceChildManager, TraceDebug, << "Captured" << msg.name() << msCookie);
        moMessage = msg;
    }
    return eMsgResultNotHandled;
}

} // namespace Quarn
