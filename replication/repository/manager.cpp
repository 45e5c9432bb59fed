/*
 * Runs the repository as a message-driven manager: start-up waits for the node manager and the
 * catalogue store, opens the stores found on disk and starts the worker threads, after which
 * messages drive the work until the manager stops. Handlers check the sender or put early requests
 * aside, then act on a store or pass the message to a child thread. The state machine in
 * checkState() drives freezing, thawing, stopping and the start of waiting collectors. The table
 * from replay id to store is shared under one lock. At the end the child threads are released
 * before the stores close, and the stores before the stream store.
 */
#include "replication/repository/manager.h"

#include "replication/repository/cleanup.h"
#include "replication/repository/dedup.h"
#include "replication/repository/metadatarequests.h"
#include "replication/repository/repstats.h"
#include "replication/repository/reader.h"
#include "replication/repository/restoreagent.h"
#include "replication/repository/collectorthread.h"
#include "replication/repository/event.h"
#include "replication/repository/eventchannel.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/sink.h"
#include "replication/repository/store.h"
#include "replication/repository/streams.h"

#include "replication/common/disrules.h"
#include "replication/common/filehandle.h"

#include "baselibrary/config.h"
#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/formattedtext.h"
#include "baselibrary/timer.h"

#include <QDir>

#include <limits>
#include <QFileInfo>

#include <boost/make_shared.hpp>

#include <cstdlib>

#include <algorithm>

using Quarn::ChildManager;
using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

namespace {

QString const UNDELIVERABLE_POST = QStringLiteral("HubRtrUndeliverableMessagePost");
QString const DISPATCHER_SOURCE_DATA = QStringLiteral("DispatcherSourceData");
QString const REQUEST_CHANNEL_REPLY = QStringLiteral("CatalogStoreRequestChannelReply");
QString const CHANNEL_REQ = QStringLiteral("CatalogStoreChannelReq");
QString const REQUEST_CHANNEL_REQ = QStringLiteral("CatalogStoreRequestChannelReq");
QString const REQUEST_CHANNEL_COMPLETE = QStringLiteral("CatalogStoreRequestChannelComplete");
QString const REPSTATS_NOTIFICATION = QStringLiteral("RepStatsNotificationPost");
QString const STATISTICS_REQUEST = QStringLiteral("RepositoryStatisticsRequest");
QString const STATISTICS_REPLY = QStringLiteral("RepositoryStatisticsReply");
QString const LOG_STATISTICS_POST = QStringLiteral("RepositoryLogStatisticsPost");
QString const RESTORE_POST = QStringLiteral("RepositoryRestorePost");
QString const STORE_LIST_REQUEST = QStringLiteral("RepositoryStoreListRequest");
QString const STORE_LIST_REPLY = QStringLiteral("RepositoryStoreListReply");
QString const USER_SNAPSHOT_REQUEST = QStringLiteral("RepositoryUserSnapshotRequest");
QString const USER_SNAPSHOT_REPLY = QStringLiteral("RepositoryUserSnapshotReply");
QString const DELETE_STORE_REQUEST = QStringLiteral("RepositoryDeleteStoreRequest");
QString const DELETE_STORE_REPLY = QStringLiteral("RepositoryDeleteStoreReply");
QString const DELETE_SNAPSHOT_REQUEST = QStringLiteral("RepositoryDeleteSnapshotRequest");
QString const DELETE_SNAPSHOT_REPLY = QStringLiteral("RepositoryDeleteSnapshotReply");
// This one name arms the timer, cancels it in run() and selects handleInternalTimerPost(), so all
// three uses have to keep the same string.
QString const INTERNAL_TIMER_POST = QStringLiteral("InternalTimerPost");
QString const RESTART_POST = QStringLiteral("RepositoryRestartPost");
QString const CONNECTED_POST = QStringLiteral("MsgConnectedPost");
QString const REGISTER_RULES_ID = QStringLiteral("NodeMgrRegisterNotifyRulesIdPost");
QString const NOTIFY_RULES_ID = QStringLiteral("NodeMgrNotifyRulesIdPost");
QString const UNREGISTER_RULES_ID = QStringLiteral("NodeMgrUnregisterNotifyRulesIdPost");
QString const RESTORE_SOURCE_NAME = QStringLiteral("MetadataRestoreName");
QString const REASON = QStringLiteral("Reason");
QString const SUCCESS = QStringLiteral("Success");
QString const REPLAY_ID = QStringLiteral("ReplayId");
QString const PRIVATE_INSTANCE = QStringLiteral("PrivateInstanceNumber");

QString const INVALID_REPLAY_ID = QStringLiteral("Invalid ReplayId");
QString const INVALID_ID = QStringLiteral("Invalid Id");
QString const STORE_UNAVAILABLE = QStringLiteral("The store is unavailable");
QString const STORE_IN_USE = QStringLiteral("The store is currently in use");
QString const SNAPSHOT_UNAVAILABLE = QStringLiteral("The snapshot is unavailable, it may have already been retied");
QString const SHUTTING_DOWN = QStringLiteral("The repository is shutting down");

char const LOCK_TRACE[] = "================ Lock Manager ================";
char const UNLOCK_TRACE[] = "+++++++++++++++ Unlock Manager +++++++++++++++";

// The failure form of a reply: it carries Reason and no Success entry. handleUserSnapshotReply()
// tells outcomes apart by these same two entries, so the two forms must not be mixed.
XmlList reasonBody(QString const& reason)
{
    XmlList body;
    body.set(REASON, reason, XmlList::eSetModify);
    return body;
}

XmlList successBody()
{
    XmlList body;
    body.set(SUCCESS, true, XmlList::eSetModify);
    return body;
}

// How often a wait for a peer says again what it waits for, in seconds.
int const PEER_WAIT_TRACE_SECONDS = 60;

// Met once a peer has left its starting state, or the manager no longer waits
// for it (it stops, or the peer left its list): what the manager's own wait
// for the peer then answers no longer waits.
class PeerSettled : public Quarn::MsgCondition {
public:
    PeerSettled(Quarn::ChildManager const& manager, Quarn::ChildManager::ChildPointer const& peer)
        : moManager(manager), mpoPeer(peer)
    {
    }
    bool done() override
    {
        // The answer latches: once the condition has been met it stays met, whatever state the
        // peer moves to later. The stopping and membership tests matter because a peer that never
        // appears would otherwise hold the manager in its start for ever, even after a stop was
        // asked for.
        if (!mbDone)
            mbDone = mpoPeer->state() != Quarn::ChildManager::CMStarting ||
                     moManager.state() == Quarn::ChildManager::CMStopping || !moManager.childList().contains(mpoPeer);
        return mbDone;
    }

private:
    // The manager is held by reference and must outlive the condition. The peer is held by shared
    // pointer, so its state can still be asked after it has left the manager's list.
    Quarn::ChildManager const& moManager;
    Quarn::ChildManager::ChildPointer const mpoPeer;
};

// The level names of the configuration's trace-lowering list.
bool levelFromName(QString const& name, TraceLevelE& level)
{
    static struct {
        char const* name;
        TraceLevelE level;
    } const LEVELS[] = {{"Always", TraceAlways},
                        {"Testing", TraceTesting},
                        {"Normal", TraceNormal},
                        {"Verbose", TraceVerbose},
                        {"Debug", TraceDebug}};
    // The comparison is exact, including case, so "debug" matches nothing. Without a match the
    // caller's level is left as it was and false is returned.
    for (auto const& entry : LEVELS) {
        if (name == QLatin1String(entry.name)) {
            level = entry.level;
            return true;
        }
    }
    return false;
}

} // namespace

// Maps a replay id to the store that serves it; static, so it is shared by the whole process.
// openStore(), storeInfoList(), eraseStore() and deleteStore() hold moStoreLock around it.
// setRules() fills it during initialize(), before startFixedThreads() creates the worker threads.
QHash<std::uint32_t, StoreInfo> Manager::mtStoreTable;
boost::mutex Manager::moStoreLock;
bool Manager::mbLowerTrace = false;
// Pairs of module number and level, in that order. readConfiguration() rebuilds the list and
// lowerTrace() applies it, so the two must run in that sequence.
QList<QPair<unsigned, TraceLevelE>> Manager::mtLowerTraceList;

Manager::Manager() : Manager(StreamsFactory()) {}

Manager::Manager(StreamsFactory const& streamsFactory)
    : muiStatisticsLogInterval(0), moStreamsFactory(streamsFactory), mbReadyToHub(false)
{
    // An empty factory selects the ordinary Streams class; the default constructor depends on
    // this, since it passes an empty one. initialize() can therefore call the factory without
    // testing it.
    if (!moStreamsFactory)
        moStreamsFactory = [] { return boost::make_shared<Streams>(); };
}

Manager::~Manager()
{
    REPOSITORY_TRACE(TraceDebug, << "Manager Destructor");
}

// ---------------------------------------------------------------- run

bool Manager::run(boost::shared_ptr<Manager> const& self)
{
    // Stays false when the configured paths are incomplete or initialize() fails, and main.cpp
    // turns that into exit code 1. Once the message loop has been entered the result is true,
    // however the loop later ends.
    bool started = false;
    logState(eLogProcessStarting);
    // This is the base class's initialize with a starting state, not the manager's own
    // initialize() called further down. The last part of checkState() acts only while the manager
    // is in CMStarting.
    ChildManager::initialize(CMStarting, eHonorHubShutdown);

    QString const repository = Quarn::FixedPath::repository();
    // All four paths are needed, so one empty path is enough to refuse the start. The test comes
    // before any handler is registered or any directory is made, and the traces name each path so
    // that the empty one can be found.
    if (repository.isEmpty() || Quarn::FixedPath::repositoryStores().isEmpty() ||
        Quarn::FixedPath::repositoryStreams().isEmpty() || Quarn::FixedPath::repositoryStreamData().isEmpty()) {
        REPOSITORY_TRACE(TraceAlways, << "!!!!!!! Invalid Configuration !!!!!!!!!!");
        REPOSITORY_TRACE(TraceAlways, << "FixedPathO::repository()" << repository);
        REPOSITORY_TRACE(TraceAlways, << "FixedPathO::repositoryStores()" << Quarn::FixedPath::repositoryStores());
        REPOSITORY_TRACE(TraceAlways, << "FixedPathO::repositoryStreams()" << Quarn::FixedPath::repositoryStreams());
        REPOSITORY_TRACE(TraceAlways,
                         << "FixedPathO::repositoryStreamData()" << Quarn::FixedPath::repositoryStreamData());
        logFailure(QStringLiteral("Repository configuratiion is invalid, shutting down"));
    } else {
        // Kept as a weak reference, so the manager does not keep itself alive. It must be set
        // before a thread is created, because the worker threads, collectors and restore agents
        // are given a shared pointer obtained from it.
        mpoSelf = self;
        msBaseDirectory = repository;
        moCatalogStoreAddress = MsgAddress(CATALOG_STORE, CATALOG_STORE);
        // restart() posts to this address from wherever it is called; until the address is set
        // here, restart() can do no more than raise its flag.
        moAddress = Quarn::Context::address();

        // Registered ahead of the waits for the peers, so that losing the hub during start-up can
        // still call shutdown(). PeerSettled then sees the stopping state and ends the wait.
        addHandler(UNDELIVERABLE_POST, &Manager::handleUndeliverableMessagePost);
        // The requests are taken from the first moment: while the manager
        // starts they are kept and handed in again once it runs. So the hub,
        // and whoever waits for this context, may count it started now; its
        // start of day is not held while the repository waits for the node
        // manager and the catalogue store.
        registerRequestHandlers();
        reportReadyToHub();

        if (!initialize()) {
            logFailure(QStringLiteral("Unable to initialize the repository, shutting down"));
        } else {
            started = true;
            // A delay of 0 asks for the first report without waiting a whole interval;
            // handleInternalTimerPost() then sets the timer again with the configured interval. An
            // interval of 0 switches periodic statistics off, here and in the other places that
            // test it.
            if (muiStatisticsLogInterval != 0)
                setStatisticsTimer(0);
            startFixedThreads();
            // The wait has no time limit and lasts until the manager is done. Messages are handled
            // from within it, so a handler that blocks holds up the whole manager.
            ConditionDone done(*this);
            Msg::wait(done, -1);
            shutDownStores();
        }
    }
    // Reached on the failure paths as well, where shutDownStores() has not run. After an orderly
    // end it is the second call, because shutDownStores() already released the children before
    // closing the stores.
    release();
    Quarn::Timer::cancel(INTERNAL_TIMER_POST);
    mtCollectors.clear();
    logState(eLogProcessShutdown);
    return started;
}

void Manager::shutDownStores()
{
    // The order matters. Children are released first, so that they no longer use the stores; the
    // stores shut down while the stream store they were initialised with still exists; then the
    // stream store's thread ends and the object goes. The event is dropped before the channel it
    // was made from.
    REPOSITORY_TRACE(TraceAlways, << "Cleanup Stores Begin");
    mpoRepStats.reset();
    release();
    Store::shutdown();
    if (mpoStreams)
        mpoStreams->endThread();
    mpoStreams.reset();
    REPOSITORY_TRACE(TraceAlways, << "Cleanup Stores End");
    mpoEvent.reset();
    mpoEventChannel.reset();
    REPOSITORY_TRACE(TraceAlways, << "All stores have saved state");
}

void Manager::addHandler(QString const& name, Handler handler)
{
    // The function object captures a bare this and the member pointer, so a registered handler may
    // be called only while the manager exists.
    addMsgHandler(name, Quarn::MsgHandlerPointer(new Quarn::MsgHandlerFunction(
                            [this, handler](Msg const& msg) { return (this->*handler)(msg); })));
}

void Manager::registerRequestHandlers()
{
    // These are registered before initialize() has opened anything, so a handler that needs the
    // stores must begin with deferred(). The handlers that skip it are the two for the catalogue
    // store's channel, the one for replication statistics and the one for the restart post; they
    // merely pass messages on or test a flag.
    addHandler(DISPATCHER_SOURCE_DATA, &Manager::handleDispatcherSourceData);
    addHandler(REQUEST_CHANNEL_REPLY, &Manager::handleRequestChannelReply);
    addHandler(CHANNEL_REQ, &Manager::handleCatalogStoreChannel);
    addHandler(REQUEST_CHANNEL_REQ, &Manager::handleCatalogStoreChannel);
    addHandler(REQUEST_CHANNEL_COMPLETE, &Manager::handleCatalogStoreChannel);
    addHandler(REPSTATS_NOTIFICATION, &Manager::handleRepStatsNotificationPost);
    addHandler(STATISTICS_REQUEST, &Manager::handleStatisticsRequest);
    addHandler(LOG_STATISTICS_POST, &Manager::handleLogStatisticsPost);
    addHandler(RESTORE_POST, &Manager::handleRestorePost);
    addHandler(STORE_LIST_REQUEST, &Manager::handleStoreListRequest);
    addHandler(USER_SNAPSHOT_REQUEST, &Manager::handleUserSnapshotRequest);
    addHandler(USER_SNAPSHOT_REPLY, &Manager::handleUserSnapshotReply);
    addHandler(DELETE_STORE_REQUEST, &Manager::handleDeleteStoreRequest);
    addHandler(DELETE_SNAPSHOT_REQUEST, &Manager::handleDeleteSnapshotRequest);
    addHandler(INTERNAL_TIMER_POST, &Manager::handleInternalTimerPost);
    addHandler(RESTART_POST, &Manager::handleRestartPost);
}

// The flag is raised before the post is sent, because handleRestartPost() ignores a post that
// arrives while the flag is down. The detour through a message lets the process end on the
// manager's own thread rather than on the caller's.
void Manager::restart()
{
    mbRestart.store(true);
    if (moAddress.isValid())
        Msg(moAddress, RESTART_POST, XmlList()).send(true);
}

// Without the flag set by restart() the post has no effect, so a message of this name from
// elsewhere cannot end the process.
MsgResult Manager::handleRestartPost(Msg const&)
{
    if (!mbRestart.load())
        return Quarn::eMsgResultHandled;
    REPOSITORY_TRACE(TraceAlways, << "The repository ends, to be started again");
    Quarn::Log* const log = Quarn::Context::logging();
    if (log != nullptr) {
        log->initialiseMessage(NAME, eLogLevelInformation, Quarn::Log::Attributes())
            << QStringLiteral("The repository ends, to be started again with what its stores acknowledged");
        log->sendMessage();
    }
    // The log entry has to leave before the process does. _Exit() runs no destructors and returns
    // to nobody, so shutDownStores() is skipped and the stores do not get their orderly close; the
    // next start works with what is on disk.
    Msg::flush();
    std::_Exit(Quarn::Context::RESTART_EXIT_CODE);
}

// Called once initialize() has succeeded, since the threads work with the stores and streams it
// set up. Each thread is added as a child, and checkState() does not report the repository as
// running while a child is still starting.
void Manager::startFixedThreads()
{
    boost::shared_ptr<Manager> const self = mpoSelf.lock();
    boost::shared_ptr<Thread> const cleanup(new Cleanup(self));
    addChild(boost::make_shared<Child>(Thread::start(cleanup), Cleanup::NAME, Child::eFreeze,
                                       Child::eDoNotShutdownOnExit));
    boost::shared_ptr<Thread> const dedup(new Dedup(self));
    addChild(boost::make_shared<Child>(Thread::start(dedup), Dedup::NAME, Child::eFreeze,
                                       Child::eDoNotShutdownOnExit));
    boost::shared_ptr<Thread> const statistics(new RepStats(self));
    // Besides being in the child list this child is kept in a member, because
    // handleRepStatsNotificationPost() forwards to it directly. shutDownStores() resets that
    // member before it releases the children.
    mpoRepStats = boost::make_shared<Child>(Thread::start(statistics), RepStats::TITLE, Child::eFreeze,
                                            Child::eDoNotShutdownOnExit);
    addChild(mpoRepStats);
    boost::shared_ptr<Thread> const requests(new MetadataRequests(self));
    addChild(boost::make_shared<Child>(Thread::start(requests), MetadataRequests::NAME, Child::eFreeze,
                                       Child::eDoNotShutdownOnExit));
    startReader();
}

void Manager::startReader()
{
    boost::shared_ptr<Thread> const reader(new Reader(mpoSelf.lock()));
    // Added with eDoNotFreeze, unlike the four other fixed threads, which are added with eFreeze.
    addChild(boost::make_shared<Child>(Thread::start(reader), Reader::TITLE, Child::eDoNotFreeze,
                                       Child::eDoNotShutdownOnExit));
}

void Manager::logState(LogProcessStateE state)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log != nullptr)
        log->initialiseStateLogging(NAME, NAME, state).sendMessage();
}

// The trace is written even when the context has no log, so a failure early in the start still
// leaves a line behind.
void Manager::logFailure(QString const& text)
{
    REPOSITORY_TRACE(TraceAlways, << text);
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(NAME, eLogLevelFailure, Quarn::Log::Attributes()) << text;
    log->sendMessage();
}

void Manager::reportReadyToHub()
{
    // Whether the post could be sent is remembered, because checkState() uses it to choose how to
    // enter the running state: directly when the hub has been told, through contextReady() when it
    // has not.
    mbReadyToHub = Msg(MsgAddress(MsgAddress::Manager), QStringLiteral("HubMgrContextReadyPost"), XmlList(),
                       Quarn::eMsgDoNotCompress)
                       .send(true);
}

void Manager::setStatisticsTimer(unsigned milliseconds)
{
    Quarn::Timer::set(INTERNAL_TIMER_POST, milliseconds, QString());
}

// ---------------------------------------------------------------- start-up

bool Manager::initialize()
{
    // Each step needs the one before it, and the result becomes true only at the very end, so
    // leaving early at any point makes run() report a failed start. Nothing here starts the fixed
    // threads; that is left to run() after success.
    REPOSITORY_TRACE_IN(<< "initialize");
    bool result = false;
    Msg rulesId;
    // mkpath() also succeeds when the directory already exists, so a restart passes here just as a
    // first start does.
    if (!QDir().mkpath(QFileInfo(msBaseDirectory).absoluteFilePath())) {
        logFailure(QStringLiteral("Failed to create repository base directory"));
        REPOSITORY_TRACE(TraceAlways, << "Failed to create repository base directory" << msBaseDirectory);
    } else if (waitForNodeManager(rulesId)) {
        char const* const waiting = "Wait for the metadata store to become ready";
        REPOSITORY_TRACE(TraceNormal, << waiting);
        ChildPointer const catalogStore = boost::make_shared<Child>(
            CATALOG_STORE, moCatalogStoreAddress, Child::eDoNotWaitForExit, Child::eDoNotFreeze,
            Child::eDoNotShutdownOnExit);
        // This peer stays in the child list for the life of the manager, whereas the node manager
        // is removed after its answer. The readiness test in checkState() therefore covers the
        // catalogue store too.
        addPeer(catalogStore, false);
        if (waitForPeer(catalogStore, waiting)) {
            REPOSITORY_TRACE(TraceDebug, << "Metadata Store has gone ready, we can start");
            mpoEventChannel = boost::make_shared<EventChannel>(
                *this, QDir(msBaseDirectory).filePath(EventChannel::NAME), moCatalogStoreAddress);
            if (!*mpoEventChannel) {
                REPOSITORY_TRACE(TraceDebug, << "Failed to setup event channel");
            } else {
                readConfiguration();
                lowerTrace();
                // Streams takes its settings through a static call, which must come before the
                // factory builds the object. Store::initialize() in turn must come before the
                // first Store::open() below.
                Quarn::ConfigLocal const configuration(CONFIGURATION_FILE);
                Streams::configuration(configuration);
                mpoStreams = moStreamsFactory();
                Store::initialize(configuration, mpoStreams, mpoEventChannel);
                if (!mpoStreams || !*mpoStreams) {
                    REPOSITORY_TRACE(TraceAlways, << "The stream store cannot be used");
                    mpoStreams.reset();
                } else {
                    // From here to the end of the block no step can turn the result back to false.
                    // That keeps the pair whole: the thread begun here is ended by
                    // shutDownStores(), which run() calls only after a successful start.
                    mpoStreams->beginThread();
                    // A stop that was not clean may have left blocks that
                    // nothing names.
                    Store::reclaimLeakedBlocks();
                    // A store with the all-zero id is never kept.
                    Store::Pointer zero = Store::open(0, Store::NotForDeletion);
                    // The store is first made inactive and let go, then asked for again with
                    // ForDeletion and erased. Either open may yield nothing, which is the normal
                    // case. Id 0 has to stay unused because deleteStore() takes 0 to mean that no
                    // store was found.
                    if (zero) {
                        zero->setActive(false);
                        zero.reset();
                    }
                    zero = Store::open(0, Store::ForDeletion);
                    if (zero) {
                        zero->erase();
                        zero.reset();
                    }
                    // Opens the stores on disk, so it needs both the stream store and
                    // Store::initialize(). The rules message was fetched before all this, while
                    // the node manager was still a peer.
                    setRules(rulesId);
                    mpoEvent = boost::make_shared<Event>(mpoEventChannel, 0, 0);
                    result = true;
                }
            }
        }
    }
    REPOSITORY_TRACE_OUT(<< "initialize ," << result);
    return result;
}

bool Manager::waitForPeer(ChildPointer const& peer, char const* waiting)
{
    // The wait is cut into pieces of 60 seconds so that the trace can be repeated. For a peer that
    // turns ready after 150 seconds the line appears at about 60 and 120. The second look at
    // done() avoids a misleading line when the peer settled just as the time ran out.
    // waitForReady() then gives the real verdict.
    PeerSettled settled(*this, peer);
    while (Msg::wait(settled, PEER_WAIT_TRACE_SECONDS) == Quarn::eMsgResultTimeout && !settled.done())
        REPOSITORY_TRACE(TraceNormal, << waiting);
    return waitForReady(peer);
}

bool Manager::waitForNodeManager(Msg& rulesId)
{
    // The node manager is a peer only for the length of this exchange: it is added, asked for the
    // rules id, told to stop notifying, and removed. Both ways out after addPeer() remove it
    // again, so it cannot influence later state checks of the children.
    char const* const waiting = "Wait for the node manager to become ready";
    REPOSITORY_TRACE(TraceNormal, << waiting);
    MsgAddress const nodeManager(NODE_MANAGER, NODE_MANAGER);
    ChildPointer const peer = boost::make_shared<Child>(NODE_MANAGER, nodeManager, Child::eDoNotWaitForExit,
                                                        Child::eDoNotFreeze, Child::eDoNotShutdownOnExit);
    addPeer(peer, false);
    if (!waitForPeer(peer, waiting)) {
        removePeer(peer);
        return false;
    }
    MsgResult result = Quarn::eMsgResultOk;
    {
        // The condition exists before the registration is sent, so an answer that comes back at
        // once is not missed.
        ConditionMsg condition(*this, NOTIFY_RULES_ID);
        peer->send(REGISTER_RULES_ID, XmlList(), QString());
        for (;;) {
            result = Msg::wait(condition, -1);
            rulesId = condition.message();
            // Only the node manager of this machine tells the rules in force.
            if (result != Quarn::eMsgResultOk || !rulesId.isValid() || rulesId.source() == nodeManager)
                break;
            REPOSITORY_TRACE(TraceAlways, << "Ignore" << NOTIFY_RULES_ID << "from" << rulesId.source());
            // A notification from another sender is discarded and the condition armed afresh;
            // without the reset the next wait would see the refused message again. The loop ends
            // with the right sender, a failed wait or an invalid message.
            condition.reset();
        }
    }
    // Sent whether or not a usable answer came, because the registration went out in either case.
    // The result is judged only after the peer has been cleaned up.
    peer->send(UNREGISTER_RULES_ID, XmlList(), QString());
    removePeer(peer);
    if (result != Quarn::eMsgResultOk || !rulesId.isValid()) {
        logFailure(QStringLiteral("Failed to obtain current rule set from the Node Manager"));
        return false;
    }
    return true;
}

void Manager::readConfiguration()
{
    Quarn::ConfigLocal const configuration(CONFIGURATION_FILE);
    configuration.get(muiStatisticsLogInterval, QStringLiteral("StatisticsLogInterval"));
    configuration.get(mbLowerTrace, QStringLiteral("LowerTrace"));
    // Emptied before the early return, so that a list from an earlier read cannot survive in this
    // static member when lowering is off.
    mtLowerTraceList.clear();
    XmlList levels;
    if (!mbLowerTrace || !configuration.get(levels, QStringLiteral("TraceLevelList")))
        return;
    QList<QPair<QString, unsigned>> const modules = Quarn::Trace::moduleList();
    for (Quarn::XmlListIterator item = levels.first(); !item.isNull(); item.next()) {
        if (item.type() != XmlList::eTypeString)
            continue;
        QString const moduleName = item.name();
        auto const module = std::find_if(modules.begin(), modules.end(), [&](QPair<QString, unsigned> const& entry) {
            return entry.first == moduleName;
        });
        // An entry counts only if its name is a known trace module and its text a known level;
        // otherwise it is passed over silently. An entry named after a module with the value
        // "Verbose" yields the pair of that module's number and TraceVerbose.
        TraceLevelE level = TraceAlways;
        if (module != modules.end() && levelFromName(item.getString(), level))
            mtLowerTraceList.append(qMakePair(module->second, level));
        if (item.isLast())
            break;
    }
}

void Manager::lowerTrace()
{
    REPOSITORY_TRACE(TraceTesting, << "mbLowerTrace" << mbLowerTrace);
    if (!mbLowerTrace)
        return;
    // The stored pair is module then level, while lowerLevel() takes the level first, hence the
    // swapped order.
    for (QPair<unsigned, TraceLevelE> const& entry : mtLowerTraceList)
        Quarn::Trace::lowerLevel(entry.second, entry.first);
}

bool Manager::setRules(Msg const& rulesIdMessage)
{
    // A message without RulesId gives id 0. When the resulting rules are not valid, the stores are
    // still opened and entered in the table, but each is set inactive below.
    DisRules const rules(rulesIdMessage.get(QStringLiteral("RulesId"), 0u));
    QDir const stores(Quarn::FixedPath::repositoryStores());
    QStringList const names = stores.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (QString const& name : names) {
        bool ok = false;
        // A store directory is named by its id as exactly 16 hexadecimal digits.
        // "00000000010000a1" gives 0x10000a1, while "10000a1" is skipped for its length and a name
        // of 16 zeros for its value.
        std::uint64_t const storeId = name.toULongLong(&ok, 16);
        if (!ok || name.size() != 16 || storeId == 0)
            continue;
        // The id stays taken while its directory is there, also when the
        // store does not open for use (marked for deletion and waiting to be
        // erased, or damaged): a store created under it would write over
        // that store's files.
        mtStoreIds.insert(storeId);
        Store::Pointer const store = Store::open(storeId, Store::NotForDeletion);
        if (!store || !store->isOpen())
            continue;
        // Only an open store gets a place in the table. The names are sorted and insert()
        // replaces, so if two directories held stores with the same replay id, the one later in
        // name order would be found by openStore().
        StoreInfo const info(*store);
        REPOSITORY_TRACE(TraceNormal, << "Store" << Quarn::hex << storeId << "ReplayId" << info.replayId());
        store->setActive(rules.isValid() && rules.replayStream(info.replayId()));
        mtStoreTable.insert(info.replayId(), info);
    }
    return true;
}

Store::Pointer Manager::openStore(ReplayStream const& stream, bool posix)
{
    std::uint32_t const replayId = stream.replayId();
    // The lock is held through both the lookup and the creation. Otherwise two threads asking for
    // the same new replay id could both miss it in the table and create two stores. Code called
    // under it must not come back for the same lock, which is not recursive.
    boost::mutex::scoped_lock lock(moStoreLock);
    auto const known = mtStoreTable.constFind(replayId);
    if (known != mtStoreTable.constEnd()) {
        Store::Pointer const store = Store::open(known.value().storeId(), Store::NotForDeletion);
        // A store that now serves another replay id is not this stream's.
        if (store && store->replayId() != replayId)
            return Store::Pointer();
        return store;
    }
    // The first choice for the store id is the replay id itself; if that is taken, 2^24 is added
    // until a free value turns up. Replay id 5 tries 0x5, then 0x1000005, then 0x2000005, so the
    // low 24 bits stay those of the replay id. The test against the maximum stops the sum from
    // wrapping round to a small id.
    std::uint64_t storeId = replayId;
    std::uint64_t const step = std::uint64_t(1) << 24;
    while (mtStoreIds.count(storeId) != 0) {
        if (storeId > std::numeric_limits<std::uint64_t>::max() - step) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to find a valid StoreId");
            return Store::Pointer();
        }
        storeId += step;
    }
    Store::Pointer const store = Store::create(storeId, Store::streamOf(stream), posix);
    // The id and the table entry are recorded only after the store exists, so a failed creation
    // leaves the id free for the next attempt.
    if (store) {
        mtStoreIds.insert(storeId);
        mtStoreTable.insert(replayId, StoreInfo(*store));
    }
    return store;
}

// ---------------------------------------------------------------- senders

bool Manager::fromThisMachine(MsgAddress const& source) const
{
    // Ids from Manager to Logger inclusive are the hub's own contexts and do not count as ordinary
    // senders, even though they are on this machine.
    return source.type() == Quarn::eAddressAttached && source.machine() == Quarn::Context::machineName() &&
           !(source.id() >= MsgAddress::Manager && source.id() <= MsgAddress::Logger);
}

bool Manager::fromOwnThread(MsgAddress const& source) const
{
    // Being in the child list is not enough, because peers such as the catalogue store are listed
    // there as well; the child must also have a thread.
    ChildPointer const found = child(source);
    return found && found->thread();
}

// ---------------------------------------------------------------- handlers

MsgResult Manager::handleUndeliverableMessagePost(Msg const& msg)
{
    // Only the hub's router returns messages it could not deliver.
    MsgAddress const& source = msg.source();
    if (source.type() != Quarn::eAddressAttached || source.machine() != Quarn::Context::machineName() ||
        source.id() != MsgAddress::Router) {
        REPOSITORY_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << source);
        return Quarn::eMsgResultHandled;
    }
    MsgAddress const destination(msg.getXmlList(nullptr, QStringLiteral("Destination")));
    // Losing the catalogue store is merely traced and the repository carries on. An undeliverable
    // message to an id from 1 to 9, both included, means the hub is gone and stops the manager; id
    // 10 would have no effect.
    if (destination == moCatalogStoreAddress) {
        REPOSITORY_TRACE(TraceAlways, << "Lost connection to Metadata Store");
    } else if (destination.id() >= 1 && destination.id() <= 9) {
        REPOSITORY_TRACE(TraceAlways, << "Lost connection to hub");
        shutdown();
    }
    return Quarn::eMsgResultHandled;
}

MsgResult Manager::handleDispatcherSourceData(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    // Only a dispatcher of this machine hands the repository a source.
    if (!fromThisMachine(msg.source())) {
        REPOSITORY_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    QString const source = msg.get(QStringLiteral("Source"), QString());
    // Indexing creates an empty slot for a source seen for the first time, so the test below has
    // to cope with a slot that has no collector.
    CollectorSlotS& slot = mtCollectors[source];
    if (slot.mpoCollector && slot.mpoCollector->state() != CMStopped) {
        // One collector per source: the old one stops before its successor
        // starts (startPendingCollectors).
        REPOSITORY_TRACE(TraceNormal, << "Stop" << slot.mpoCollector->name() << "before its successor starts");
        // There is one place for a waiting message, and a newer one replaces it. If A is running
        // when B and then C arrive for the same source, B is dropped and C starts once A has
        // stopped.
        slot.moPending = msg;
        slot.mpoCollector->shutdown();
        return Quarn::eMsgResultHandled;
    }
    startCollector(source, msg);
    return Quarn::eMsgResultHandled;
}

void Manager::startCollector(QString const& source, Msg const& msg)
{
    QString const name = CollectorThread::threadName(source);
    REPOSITORY_TRACE(TraceNormal, << "Start" << name);
    boost::shared_ptr<Thread> const thread(new CollectorThread(mpoSelf.lock(), name, msg));
    ChildPointer const collector = boost::make_shared<CollectorInfo>(Thread::start(thread), name);
    addChild(collector);
    // When startPendingCollectors() calls this, the source is already a key, so the lookup inserts
    // nothing into the container that it is iterating over.
    CollectorSlotS& slot = mtCollectors[source];
    slot.mpoCollector = collector;
    // msg may be a reference to this very field, when the call comes from
    // startPendingCollectors(). It must therefore be cleared last, after the collector thread has
    // been constructed from it.
    slot.moPending = Msg();
}

void Manager::startPendingCollectors()
{
    // checkState() calls this each time it runs, which is how a collector that has just stopped
    // gets its successor. Outside the running state the waiting messages stay in their slots, so
    // nothing new starts during a freeze or a stop.
    if (state() != CMRunning)
        return;
    for (auto slot = mtCollectors.begin(); slot != mtCollectors.end(); ++slot) {
        if (slot->moPending.isValid() && (!slot->mpoCollector || slot->mpoCollector->state() == CMStopped))
            startCollector(slot.key(), slot->moPending);
    }
}

MsgResult Manager::handleRequestChannelReply(Msg const& msg)
{
    // The catalogue store's answer, for the metadata-requests thread.
    if (msg.source() != moCatalogStoreAddress) {
        REPOSITORY_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    // The thread is looked up by name, so this literal has to match the name under which
    // startFixedThreads() adds the metadata-requests child. Until that child exists the reply is
    // dropped.
    ChildPointer const requests = child(QStringLiteral("Repository Metadata Requests"));
    if (requests)
        requests->send(msg.name(), msg.body(), msg.getCookie());
    return Quarn::eMsgResultHandled;
}

MsgResult Manager::handleCatalogStoreChannel(Msg const& msg)
{
    // Only the repository's own threads speak to the catalogue store
    // through the manager.
    if (!fromOwnThread(msg.source())) {
        REPOSITORY_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    // The message is sent anew from the manager, so the answer comes back to the manager and
    // handleRequestChannelReply() passes it on. The cookie travels both ways, which leaves the
    // requesting thread a means to match the answer to its request.
    Msg forward(moCatalogStoreAddress, msg.name(), msg.body(), Quarn::eMsgDoNotCompress);
    forward.setCookie(msg.getCookie());
    if (msg.rawData())
        forward.rawData(msg.rawData());
    forward.send(false);
    return Quarn::eMsgResultHandled;
}

MsgResult Manager::handleRepStatsNotificationPost(Msg const& msg)
{
    if (!fromOwnThread(msg.source())) {
        REPOSITORY_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    // The member is empty before startFixedThreads() and again once shutDownStores() has begun;
    // notifications that arrive then are dropped.
    if (mpoRepStats)
        mpoRepStats->send(msg.name(), msg.body(), QString());
    return Quarn::eMsgResultHandled;
}

MsgResult Manager::handleLogStatisticsPost(Msg const& msg)
{
    if (!deferred(msg))
        logStatistics(eLogLevelInformation);
    return Quarn::eMsgResultHandled;
}

MsgResult Manager::handleInternalTimerPost(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    Quarn::Context::traceHandles(TraceTesting);
    logStatistics(eLogLevelNotice);
    // The timer is set again only after the report has been made, so a slow report delays the next
    // one and reports do not pile up.
    if (muiStatisticsLogInterval != 0)
        setStatisticsTimer(muiStatisticsLogInterval);
    return Quarn::eMsgResultHandled;
}

MsgResult Manager::handleRestorePost(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    if (msg.source() != MsgAddress(RESTORE_SOURCE_NAME, CATALOG_STORE)) {
        REPOSITORY_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    // The id makes the name unique, so several restores can run side by side as separate children.
    QString const name = QStringLiteral("Repository Restore ") + nextId();
    boost::shared_ptr<Manager> const self = mpoSelf.lock();
    if (!self)
        return Quarn::eMsgResultHandled;
    // The agent speaks to its receiver alone; it ends with the restore job.
    boost::shared_ptr<Thread> const agent(new RestoreAgent(self, name, msg));
    addChild(boost::make_shared<Child>(Thread::start(agent), name, Child::eDoNotFreeze, Child::eDoNotShutdownOnExit));
    REPOSITORY_TRACE(TraceNormal, << "Started" << name);
    return Quarn::eMsgResultHandled;
}

// ---------------------------------------------------------------- stores

QList<StoreInfo> Manager::storeInfoList()
{
    REPOSITORY_TRACE(TraceDebug, << LOCK_TRACE);
    QList<StoreInfo> list;
    {
        // A copy is taken under the lock and the lock given up before the caller opens stores or
        // builds a reply. A store in the copy may be gone by the time it is used, which is why
        // callers test the result of Store::open().
        boost::lock_guard<boost::mutex> lock(moStoreLock);
        list = mtStoreTable.values();
    }
    REPOSITORY_TRACE(TraceDebug, << UNLOCK_TRACE);
    return list;
}

void Manager::eraseStore(std::uint32_t replayId, std::uint64_t storeId)
{
    REPOSITORY_TRACE(TraceDebug, << LOCK_TRACE);
    {
        boost::lock_guard<boost::mutex> lock(moStoreLock);
        auto const found = mtStoreTable.find(replayId);
        // Both ids must match. If the replay id has meanwhile been given to another store, that
        // entry stays. The store id is not removed from mtStoreIds here.
        if (found != mtStoreTable.end() && found.value().storeId() == storeId)
            mtStoreTable.erase(found);
    }
    REPOSITORY_TRACE(TraceDebug, << UNLOCK_TRACE);
}

Manager::MachineStoreList Manager::machineStoreList()
{
    QList<StoreInfo> infos = storeInfoList();
    // The grouping below compares each store only with the last group made, so equal machines,
    // names and types must be neighbours. Stores (M, A, T), (M, A, T) and (M, B, T) give one
    // machine with two names, the first of which holds one type with two ids.
    std::sort(infos.begin(), infos.end());
    MachineStoreList machines;
    for (StoreInfo const& info : infos) {
        QString const& machine = info.machine().string();
        if (machines.isEmpty() || machines.last().msMachine != machine) {
            REPOSITORY_TRACE(TraceDebug, << "Add machine");
            machines.append(MachineEntryS{machine, {}});
        }
        QList<NameEntryS>& names = machines.last().mtNames;
        if (names.isEmpty() || names.last().msName != info.name()) {
            REPOSITORY_TRACE(TraceDebug, << "Add store");
            names.append(NameEntryS{info.name(), {}});
        }
        QList<TypeEntryS>& types = names.last().mtTypes;
        if (types.isEmpty() || types.last().msType != info.type()) {
            REPOSITORY_TRACE(TraceDebug, << "Add type");
            types.append(TypeEntryS{info.type(), {}});
        }
        REPOSITORY_TRACE(TraceDebug, << "Append Store id");
        types.last().mtStoreIds.append(info.storeId());
    }
    return machines;
}

MsgResult Manager::handleStoreListRequest(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    QList<StoreInfo> infos = storeInfoList();
    std::sort(infos.begin(), infos.end());
    XmlList body;
    for (StoreInfo const& info : infos) {
        Store::Pointer const store = Store::open(info.storeId(), Store::NotForDeletion);
        if (!store || !store->isOpen())
            continue;
        XmlList entry;
        entry.set(QStringLiteral("Active"), store->isActive(), XmlList::eSetModify);
        entry.set(QStringLiteral("Machine"), info.machine().string(), XmlList::eSetModify);
        entry.set(QStringLiteral("Name"), info.name(), XmlList::eSetModify);
        entry.set(QStringLiteral("Type"), info.type(), XmlList::eSetModify);
        entry.set(REPLAY_ID, info.replayId(), XmlList::eSetModify);
        entry.set(QStringLiteral("MarkedForDeletion"), store->isMarkedForDeletion(), XmlList::eSetModify);
        // The id goes out packed as the bytes of a file handle rather than as a number.
        FileHandle const handle(0, info.storeId(), FileHandle::eFileId, 0);
        entry.set(QStringLiteral("StoreId"), handle.toBytes(), XmlList::eSetModify);
        // eSetCreate adds a further item under the same name, so the list grows by one Entry per
        // store; the single values above use eSetModify.
        body.set(QStringLiteral("Entry"), entry, XmlList::eSetCreate);
    }
    msg.reply(STORE_LIST_REPLY, body);
    return Quarn::eMsgResultHandled;
}

bool Manager::deleteStore(QString& reason, std::uint32_t replayId)
{
    if (replayId == 0) {
        reason = INVALID_REPLAY_ID;
        return false;
    }
    // Set in advance for the two early returns that follow. After success the text is still there,
    // so the caller must look at the result and not at the reason.
    reason = STORE_UNAVAILABLE;
    std::uint64_t storeId = 0;
    REPOSITORY_TRACE(TraceDebug, << LOCK_TRACE);
    {
        boost::lock_guard<boost::mutex> lock(moStoreLock);
        auto const found = mtStoreTable.constFind(replayId);
        if (found != mtStoreTable.constEnd())
            storeId = found->storeId();
    }
    REPOSITORY_TRACE(TraceDebug, << UNLOCK_TRACE);
    if (storeId == 0)
        return false;
    Store::Pointer const store = Store::open(storeId, Store::NotForDeletion);
    // The lock has been released since the lookup, so the store is checked once more: it must
    // still exist and still serve this replay id.
    if (!store || store->replayId() != replayId)
        return false;
    // This marks the store and does not erase it; the table entry stays until eraseStore() is
    // called. A refusal is reported to the requester as the store being in use.
    if (store->markForDeletion())
        return true;
    reason = STORE_IN_USE;
    return false;
}

MsgResult Manager::handleDeleteStoreRequest(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    QString reason;
    bool const deleted = deleteStore(reason, msg.getUint32(nullptr, REPLAY_ID));
    msg.reply(DELETE_STORE_REPLY, deleted ? successBody() : reasonBody(reason));
    return Quarn::eMsgResultHandled;
}

bool Manager::deleteSnapshot(QString& reason, QByteArray const& id)
{
    // The length is tested before the bytes are read as a handle, and the type before the store
    // number is used. An id of the wrong kind thus never reaches Store::open().
    if (id.size() != static_cast<int>(FileHandle::SIZE)) {
        reason = INVALID_ID;
        return false;
    }
    FileHandle const handle = FileHandle::fromBytes(id);
    if (handle.uiType != FileHandle::eSnapshot) {
        reason = INVALID_REPLAY_ID;
        return false;
    }
    Store::Pointer const store = Store::open(handle.ulStore, Store::NotForDeletion);
    if (!store) {
        reason = SNAPSHOT_UNAVAILABLE;
        return false;
    }
    return store->deleteSnapshotById(reason, handle.uiInstance);
}

MsgResult Manager::handleDeleteSnapshotRequest(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    QString reason;
    QByteArray id;
    // A request without an id is treated like one with an empty id, which deleteSnapshot() refuses
    // by its length with a proper reason.
    if (!msg.body().get(id, QStringLiteral("Id")))
        id.clear();
    bool const deleted = deleteSnapshot(reason, id);
    msg.reply(DELETE_SNAPSHOT_REPLY, deleted ? successBody() : reasonBody(reason));
    return Quarn::eMsgResultHandled;
}

// ---------------------------------------------------------------- user snapshots

MsgResult Manager::handleUserSnapshotRequest(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    // The manager does not know which collector serves the replay id, so it asks all of them and
    // keeps the original request until one answers. The unique id is sent along and comes back in
    // the replies, which keeps several requests for the same replay id apart.
    PendingUserSnapshotS pending{msg, Quarn::Context::uniqueId(), {}, msg.getUint32(nullptr, REPLAY_ID)};
    if (pending.muiReplayId == 0) {
        msg.reply(USER_SNAPSHOT_REPLY, reasonBody(INVALID_REPLAY_ID));
        return Quarn::eMsgResultHandled;
    }
    XmlList body;
    body.set(QStringLiteral("Label"), msg.get(QStringLiteral("Label"), QString()), XmlList::eSetModify);
    body.set(REPLAY_ID, pending.muiReplayId, XmlList::eSetModify);
    body.set(PRIVATE_INSTANCE, pending.muiPrivateInstance, XmlList::eSetModify);
    for (ChildPointer const& child : childList()) {
        // Only collectors that accepted the message are remembered. Counting one that could not be
        // reached would leave the request waiting for an answer that cannot come.
        if (boost::dynamic_pointer_cast<CollectorInfo>(child) && child->state() != CMStopped &&
            child->send(USER_SNAPSHOT_REQUEST, body, QString()))
            pending.mtCollectors.append(child);
    }
    // With no collector to ask, no collector can serve the replay id.
    if (pending.mtCollectors.isEmpty()) {
        REPOSITORY_TRACE(TraceNormal, << "No collector to ask for a user snapshot of" << pending.muiReplayId);
        msg.reply(USER_SNAPSHOT_REPLY, reasonBody(INVALID_REPLAY_ID));
        return Quarn::eMsgResultHandled;
    }
    REPOSITORY_TRACE(TraceNormal, << "Asked" << static_cast<int>(pending.mtCollectors.size())
                                  << "collector(s) for a user snapshot of" << pending.muiReplayId);
    mtUserSnapshotRequests.push_back(pending);
    return Quarn::eMsgResultHandled;
}

MsgResult Manager::handleUserSnapshotReply(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    std::uint32_t const instance = msg.getUint32(nullptr, PRIVATE_INSTANCE);
    auto const pending =
        std::find_if(mtUserSnapshotRequests.begin(), mtUserSnapshotRequests.end(),
                     [instance](PendingUserSnapshotS const& entry) { return entry.muiPrivateInstance == instance; });
    // Normal for late answers: once one collector has settled the request the entry is gone, and
    // what the others say about it no longer matters.
    if (pending == mtUserSnapshotRequests.end())
        return Quarn::eMsgResultHandled;
    // Only a collector that was asked answers.
    auto const asked = std::find_if(pending->mtCollectors.begin(), pending->mtCollectors.end(),
                                    [&msg](ChildPointer const& child) { return child->address() == msg.source(); });
    if (asked == pending->mtCollectors.end()) {
        REPOSITORY_TRACE(TraceAlways, << "Refused" << msg.name() << "from" << msg.source());
        return Quarn::eMsgResultHandled;
    }
    QString const reason = msg.getString(nullptr, REASON);
    // A reply has three meanings. Success settles the request, and so does a reason, as a failure;
    // neither means that this collector does not serve the replay id. With three asked, if the
    // first says neither and the second succeeds, the requester hears success and the third reply
    // finds no entry.
    if (msg.getBool(nullptr, SUCCESS)) {
        XmlList body = successBody();
        body.set(Sink::NEED_RESYNC, msg.getBool(nullptr, Sink::NEED_RESYNC), XmlList::eSetModify);
        pending->moRequest.reply(USER_SNAPSHOT_REPLY, body);
        mtUserSnapshotRequests.erase(pending);
    } else if (!reason.isEmpty()) {
        pending->moRequest.reply(USER_SNAPSHOT_REPLY, reasonBody(reason));
        mtUserSnapshotRequests.erase(pending);
    } else {
        pending->mtCollectors.erase(asked);
        // Collectors that have stopped will not answer, so they are dropped along with the one
        // that declined. When nobody is left, the replay id is served by no collector and the
        // requester is told so.
        pending->mtCollectors.erase(std::remove_if(pending->mtCollectors.begin(), pending->mtCollectors.end(),
                                                   [](ChildPointer const& child) {
                                                       return child->state() == CMStopped;
                                                   }),
                                    pending->mtCollectors.end());
        if (pending->mtCollectors.isEmpty()) {
            REPOSITORY_TRACE(TraceNormal, << "No collector serves" << pending->muiReplayId);
            pending->moRequest.reply(USER_SNAPSHOT_REPLY, reasonBody(INVALID_REPLAY_ID));
            mtUserSnapshotRequests.erase(pending);
        }
    }
    return Quarn::eMsgResultHandled;
}

void Manager::answerPendingUserSnapshots()
{
    for (auto pending = mtUserSnapshotRequests.begin(); pending != mtUserSnapshotRequests.end();) {
        pending->mtCollectors.erase(std::remove_if(pending->mtCollectors.begin(), pending->mtCollectors.end(),
                                                   [](ChildPointer const& child) {
                                                       return child->state() == CMStopped;
                                                   }),
                                    pending->mtCollectors.end());
        if (pending->mtCollectors.isEmpty()) {
            // The body is empty, with neither Success nor Reason: the last collectors stopped
            // before they could say whether they serve the replay id. This differs from the
            // invalid replay id sent when the last one declines.
            pending->moRequest.reply(USER_SNAPSHOT_REPLY, XmlList());
            pending = mtUserSnapshotRequests.erase(pending);
        } else {
            ++pending;
        }
    }
}

// Gives each requester still waiting a definite answer when the manager stops, since the
// collectors will no longer supply one.
void Manager::failPendingUserSnapshots(QString const& reason)
{
    for (PendingUserSnapshotS const& pending : mtUserSnapshotRequests)
        pending.moRequest.reply(USER_SNAPSHOT_REPLY, reasonBody(reason));
    mtUserSnapshotRequests.clear();
}

// ---------------------------------------------------------------- state

void Manager::freezeStores()
{
    // checkState() calls this after the children have frozen and the stream store has been
    // flushed. Stores that are not open are passed over, here and in thawStores().
    for (Store::Pointer const& store : Store::storeList()) {
        if (store->isOpen())
            store->freeze();
    }
}

void Manager::thawStores()
{
    for (Store::Pointer const& store : Store::storeList()) {
        if (store->isOpen())
            store->thaw();
    }
}

void Manager::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    REPOSITORY_TRACE(TraceDebug, << "IN:checkState" << changed << result << msg.name() << state() << childCount());
    // Comes before the base class's step, so that requests whose collectors have all stopped are
    // answered even if that step changes the manager's state.
    answerPendingUserSnapshots();
    ChildManager::checkState(changed, result, msg);
    // The first branch runs once on entering a state and the second on later calls that find the
    // state unchanged. One-time actions therefore belong in the first, and waiting for the
    // children to catch up in the second.
    if (changed) {
        switch (state()) {
        case CMRunning:
            if (muiStatisticsLogInterval != 0) {
                logStatistics(eLogLevelNotice);
                setStatisticsTimer(muiStatisticsLogInterval);
            }
            break;
        case CMFreezing: {
            Quarn::Log* const log = Quarn::Context::logging();
            if (log != nullptr) {
                log->initialiseMessage(NAME, eLogLevelNotice, Quarn::Log::Attributes())
                    << QStringLiteral("Preparing to freeze repository");
                log->sendMessage();
            }
            // The stream store is told of the freeze as soon as it begins, while the children are
            // still freezing; its flush and the freezing of the stores wait until childrenFrozen()
            // holds.
            if (mpoStreams)
                mpoStreams->freeze(true);
            break;
        }
        case CMFrozen:
            if (muiStatisticsLogInterval != 0)
                logStatistics(eLogLevelNotice);
            break;
        case CMThawing: {
            Quarn::Log* const log = Quarn::Context::logging();
            if (log != nullptr) {
                log->initialiseMessage(NAME, eLogLevelNotice, Quarn::Log::Attributes())
                    << QStringLiteral("Preparing to thaw repository");
                log->sendMessage();
            }
            // The stream store is thawed before the stores, the reverse of the order in which they
            // were frozen as a whole, because the stores work on top of it.
            if (mpoStreams)
                mpoStreams->freeze(false);
            thawStores();
            break;
        }
        case CMStopping:
            failPendingUserSnapshots(SHUTTING_DOWN);
            if (mpoStreams)
                mpoStreams->shutdown();
            break;
        default:
            break;
        }
    } else {
        switch (state()) {
        case CMFreezing:
            // What is pending in the stream store is flushed before the stores freeze, and
            // frozen() is reported only after both, so nobody is told of a frozen repository that
            // is still writing.
            if (childrenFrozen()) {
                if (mpoStreams)
                    mpoStreams->flush();
                freezeStores();
                frozen();
                Quarn::Log* const log = Quarn::Context::logging();
                if (log != nullptr) {
                    log->initialiseMessage(NAME, eLogLevelInformation, Quarn::Log::Attributes())
                        << QStringLiteral("Repository is frozen");
                    log->sendMessage();
                }
                // Holds this call until the freeze is over. The freeze may also end in a stop, so
                // any state other than running makes the message loop exit instead of going on.
                waitForThaw();
                if (log != nullptr) {
                    log->initialiseMessage(NAME, eLogLevelInformation, Quarn::Log::Attributes())
                        << QStringLiteral("Repository is thawed");
                    log->sendMessage();
                }
                if (state() != CMRunning)
                    result = Quarn::eMsgResultExit;
            }
            break;
        default:
            break;
        }
    }
    // Started once the clean-up thread has connected and no other fixed
    // thread is still starting (a freeze would be refused meanwhile).
    if (state() == CMStarting) {
        ChildPointer const cleanup = child(Cleanup::NAME);
        // Before startFixedThreads() has added the clean-up child the lookup yields nothing, so
        // activity of the peers during initialize() does not count as started. The loop then
        // withdraws readiness while any listed child, the catalogue store included, is still
        // starting.
        bool ready = (msg.name() == CONNECTED_POST && msg.getCookie() == Cleanup::NAME) ||
                     (cleanup && cleanup->state() != CMStarting);
        for (ChildPointer const& fixed : childList())
            ready = ready && fixed->state() != CMStarting;
        if (ready) {
            logState(eLogProcessStarted);
            // The state change stands to the left of the "or" so that it is carried out even when
            // changed is already true.
            changed = (mbReadyToHub ? state(CMRunning) : contextReady()) || changed;
        }
    }
    startPendingCollectors();
    REPOSITORY_TRACE(TraceDebug, << "OUT:checkState" << changed << result << msg.name() << state() << childCount());
}

// ---------------------------------------------------------------- statistics

void Manager::logStatistics(LogLevelE level)
{
    QStringList html;
    if (mpoStreams)
        mpoStreams->statistics(html);
    std::uint64_t unprocessed = 0;
    if (mpoEventChannel && mpoEventChannel->unprocessedEvents(unprocessed) && unprocessed != 0)
        html.append(QStringLiteral("<H2>Unprocessed Store Events %1</H2>").arg(unprocessed));
    // Both maps are sorted, so the report lists machines in order and, within each, stores by
    // name. Stores that share machine and name add their fragments to one list, which operator[]
    // creates on first use.
    QMap<QString, QMap<QString, QStringList>> grouped;
    for (Store::Pointer const& store : Store::storeList()) {
        if (!store->isOpen())
            continue;
        QString const machine = StoreInfo::machineKey(store->sourceMachine().fullName());
        store->statistics(grouped[machine][store->name()]);
    }
    for (auto machine = grouped.constBegin(); machine != grouped.constEnd(); ++machine) {
        html.append(QStringLiteral("<H2>Machine: ") + machine.key() + QStringLiteral("</H2>"));
        for (QStringList const& fragments : machine.value())
            html.append(fragments);
    }
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(NAME, level, Quarn::Log::Attributes())
        << QStringLiteral("Repository statistics %1h") << Quarn::Html(html.join(QString()));
    log->sendMessage();
}

MsgResult Manager::handleStatisticsRequest(Msg const& request)
{
    if (deferred(request))
        return Quarn::eMsgResultHandled;
    bool const binary = request.get(QStringLiteral("Binary"), false);
    MachineStoreList const machines = machineStoreList();
    REPOSITORY_TRACE(TraceDebug, << "Machine(s)" << static_cast<int>(machines.size()));
    XmlList body;
    if (!binary) {
        // The readable form is one flat sequence of Line items whose order is that of the page:
        // the stream store first, then machine, name and type headings with the statistics of
        // their stores.
        QStringList html;
        if (mpoStreams)
            mpoStreams->statistics(html);
        for (MachineEntryS const& machine : machines) {
            html.append(QStringLiteral("<H2>Machine: ") + StoreInfo::machineKey(machine.msMachine) +
                        QStringLiteral("</H2>"));
            for (NameEntryS const& name : machine.mtNames) {
                for (TypeEntryS const& type : name.mtTypes) {
                    html.append(QStringLiteral("<H3>Store: ") + name.msName + QLatin1Char(':') + type.msType +
                                QStringLiteral("</H3>"));
                    for (std::uint64_t const storeId : type.mtStoreIds) {
                        Store::Pointer const store = Store::open(storeId, Store::NotForDeletion);
                        if (store)
                            store->statistics(html);
                    }
                }
            }
        }
        for (QString const& line : html)
            body.set(QStringLiteral("Line"), line, XmlList::eSetCreate);
        request.reply(STATISTICS_REPLY, body);
        return Quarn::eMsgResultHandled;
    }
    if (mpoStreams)
        mpoStreams->statistics(body);
    // Without any store the reply has no MachineList entry at all, rather than an empty one.
    if (!machines.isEmpty()) {
        XmlList machineList;
        for (MachineEntryS const& machine : machines) {
            XmlList machineItem;
            // The machine's name is sent as stored, while the readable form above passes it
            // through StoreInfo::machineKey() first.
            machineItem.set(QStringLiteral("MachineName"), machine.msMachine, XmlList::eSetModify);
            XmlList storeList;
            for (NameEntryS const& name : machine.mtNames) {
                XmlList storeItem;
                storeItem.set(QStringLiteral("StoreName"), name.msName, XmlList::eSetModify);
                XmlList typeList;
                for (TypeEntryS const& type : name.mtTypes) {
                    XmlList typeItem;
                    typeItem.set(QStringLiteral("InstanceType"), type.msType, XmlList::eSetModify);
                    XmlList instances;
                    for (std::uint64_t const storeId : type.mtStoreIds) {
                        Store::Pointer const store = Store::open(storeId, Store::NotForDeletion);
                        // A store that has gone since the list was copied is left out. Its type is
                        // still reported, if need be with an empty InstanceList.
                        if (!store)
                            continue;
                        XmlList instance;
                        store->statistics(instance);
                        REPOSITORY_TRACE(TraceDebug, << "Got statistics" << instance.toBinary());
                        instances.set(QStringLiteral("Instance"), instance, XmlList::eSetCreate);
                    }
                    typeItem.set(QStringLiteral("InstanceList"), instances, XmlList::eSetModify);
                    // The name InstanceType is used at two levels: inside the item it is the
                    // type's text, and here it is the key under which the whole item joins the
                    // list. A reader of the reply has to tell them apart by depth.
                    typeList.set(QStringLiteral("InstanceType"), typeItem, XmlList::eSetCreate);
                }
                storeItem.set(QStringLiteral("InstanceTypeList"), typeList, XmlList::eSetModify);
                storeList.set(QStringLiteral("Store"), storeItem, XmlList::eSetCreate);
            }
            machineItem.set(QStringLiteral("StoreList"), storeList, XmlList::eSetModify);
            machineList.set(QStringLiteral("Machine"), machineItem, XmlList::eSetCreate);
        }
        body.set(QStringLiteral("MachineList"), machineList, XmlList::eSetModify);
    }
    request.reply(STATISTICS_REPLY, body);
    return Quarn::eMsgResultHandled;
}
