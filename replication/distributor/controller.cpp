/*
 * Runs the distributor's controller, from waiting for the services it depends on to joining its
 * threads. distributorStart waits for two contexts, then builds a Controller and calls run, which
 * registers message handlers, brings up state files, rules, dispatchers, routes and collectors in
 * that order, and then waits for messages. From there the work is done in handlers on the
 * controller's thread, each behind a sender check. A handler's exit result ends the wait and leads
 * to the same shutdown path that a failed start takes. A marker file on disk tells the next run
 * whether this one ended cleanly.
 */
#include "replication/distributor/controller.h"

#include "replication/distributor/inputwatermarks.h"
#include "replication/distributor/netconnection.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/timer.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <boost/make_shared.hpp>

#include <algorithm>

#define CONTROLLER_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const REPLICATION = QStringLiteral("Replication");
QString const NODE_MANAGER = QStringLiteral("NodeWarden");
QString const NEW_RULES_REQUEST = QStringLiteral("DistribNewRulesRequest");
QString const GOT_LOGS = QStringLiteral("CollectorGotLogs");
QString const HUB_SHUTDOWN = QStringLiteral("HubRtrShutdownPost");

void stateLog(LogProcessStateE state)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log != nullptr)
        log->initialiseStateLogging(REPLICATION, Controller::PROCESS_NAME, state).sendMessage();
}

// A free function, because distributorStart must report failures before a Controller exists.
// Without a logging context the text reaches the trace only.
void processLog(unsigned level, QString const& text)
{
    CONTROLLER_TRACE(TraceAlways, << "System log" << level << text);
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(REPLICATION, static_cast<LogLevelE>(level), Quarn::Log::Attributes()) << text;
    log->sendMessage();
}

// How often a wait for a context says again what it waits for, in seconds.
int const WAIT_TRACE_SECONDS = 60;

// Waits until the hub reports the context at `address` ready, tracing
// `waiting` (what it waits for) first and at every minute without the
// notice; false when the wait ends otherwise or the hub says it will not be.
bool waitUntilReady(Quarn::MsgAddress const& address, char const* waiting)
{
    CONTROLLER_TRACE(TraceNormal, << waiting);
    Quarn::XmlList body;
    body.clear();
    body.set(QStringLiteral("Address"), address.toXml(), Quarn::XmlList::eSetModify);
    Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Router), QStringLiteral("HubRtrRegisterNotifyOnReadyPost"), body)
        .send(true);
    for (;;) {
        Quarn::Msg const reply = Quarn::Msg::wait(QStringLiteral("HubRtrProcessReadyPost"), WAIT_TRACE_SECONDS);
        // Only a timeout repeats the wait; any other invalid reply ends it as a failure.
        if (!reply.isValid() && reply.lastError() == Quarn::eMsgResultTimeout) {
            CONTROLLER_TRACE(TraceNormal, << waiting);
            continue;
        }
        if (!reply.isValid())
            return false;
        // Another context's notice (one asked for earlier) is not this one's.
        Quarn::XmlList const watched = reply.get(QStringLiteral("Address"), Quarn::XmlList());
        // Name and group are compared, but not the machine. A notice that carries no address, or
        // an invalid one, is taken as the answer to this wait.
        if (!watched.isEmpty()) {
            Quarn::MsgAddress const notified(watched);
            if (notified.isValid() && (notified.name() != address.name() || notified.group() != address.group()))
                continue;
        }
        // A notice without a Success value counts as not ready.
        return reply.get(QStringLiteral("Success"), false);
    }
}

} // namespace

// ------------------------------------------------------------ thread group

void Controller::ThreadGroup::add(boost::shared_ptr<boost::thread> const& thread)
{
    boost::lock_guard<boost::mutex> lock(moMutex);
    mqThreads.append(thread);
}

// The raw pointer serves only as a key to find the entry. The shared pointer is taken out under
// the lock and joined after the lock is released, so other threads can use the group while the
// join blocks. Returns false when the thread is not in the group, as on a second call for the same
// thread.
bool Controller::ThreadGroup::joinAndRemove(boost::thread* thread)
{
    boost::shared_ptr<boost::thread> found;
    {
        boost::lock_guard<boost::mutex> lock(moMutex);
        for (int i = 0; i < mqThreads.size(); ++i) {
            if (mqThreads[i].get() == thread) {
                found = mqThreads.takeAt(i);
                break;
            }
        }
    }
    if (!found)
        return false;
    if (found->joinable())
        found->join();
    return true;
}

// Empties the list under the lock and joins from the local copy. A thread added while the joins
// run stays in the group and is not waited for by this call.
void Controller::ThreadGroup::joinAll()
{
    QList<boost::shared_ptr<boost::thread>> threads;
    {
        boost::lock_guard<boost::mutex> lock(moMutex);
        threads.swap(mqThreads);
    }
    for (auto const& thread : threads) {
        if (thread->joinable())
            thread->join();
    }
}

int Controller::ThreadGroup::size() const
{
    boost::lock_guard<boost::mutex> lock(moMutex);
    return static_cast<int>(mqThreads.size());
}

// ------------------------------------------------------------- controller

Controller::Controller()
    : moMachineName(Quarn::Context::address().machine()),
      moStateFile(Quarn::FixedPath::runtime() + STATE_FILE, DistributorStateFile::eFilesystem),
      moExchangeStateFile(Quarn::FixedPath::runtime() + EXCHANGE_STATE_FILE, DistributorStateFile::eExchange),
      moConfig(CONFIG_FILE), mpSyncCollector(nullptr), mpAsyncCollector(nullptr), mbSyncStarted(false),
      mbAsyncStarted(false), mpRules(new Rules()), mbLoggingEnabled(false),
      muiStateFileWriteFrequency(DEFAULT_STATE_FILE_WRITE_FREQUENCY), mulNextStateWrite(0),
      mulMaxFilterLogSize(DEFAULT_MAX_FILTER_LOG_SIZE), mbLogFileSwitchPending(false),
      muiMaxDelayForSyncChannel(DEFAULT_MAX_DELAY_FOR_SYNC_CHANNEL),
      moNodeMetricsAddress(QStringLiteral("NodeMetrics"), QStringLiteral("Stats")),
      mpNetInSamples(new Quarn::SampleCollector(1, 5)), mpResyncNetInSamples(new Quarn::SampleCollector(1, 5)),
      mpResyncNetOutSamples(new Quarn::SampleCollector(1, 5)), mbSwitchingRules(false), mbMoreLogs(false),
      mulExpectedLogSequence(0), mulInputHighWatermark(DEFAULT_INPUT_HIGH_WATERMARK),
      mulInputLowWatermark(DEFAULT_INPUT_LOW_WATERMARK), mulMaxMemoryCache(DEFAULT_MAX_MEMORY_CACHE),
      mulMaxDiskCache(DEFAULT_MAX_DISK_CACHE), msDiskCachePath(Quarn::FixedPath::db()), miLastResyncBandwidth(0),
      mbLastResyncPaused(false), mbStarted(false), mbKeepFilterLogs(false),
      mulSpoofSequence((Quarn::Context::systemTime() / 1000) << 32), mbPerformingSnapshot(false),
      meCurrentSnapshotPolicyCommsMode(0), muiSnapshotPolicyId(0), muiSnapshotRuleSetId(0),
      mbSnapshotLogWanted(false), mbWritingSnapshotLog(false), mbReplicationStopped(false),
      mbUncleanPreviousRun(false), mbCollectorsAborted(false)
{
    if (moMachineName.fullName().isEmpty())
        moMachineName = Quarn::Context::machineName();

    // A key that is not configured leaves the default from the initialiser list in place.
    // MaxMemoryCache has to be read before the watermarks below, which may be derived from it.
    unsigned long long value = 0;
    if (moConfig.get(value, QStringLiteral("MaxMemoryCache")))
        mulMaxMemoryCache = value;
    if (moConfig.get(value, QStringLiteral("MaxDiskCache")))
        mulMaxDiskCache = value;
    QString path;
    if (moConfig.get(path, QStringLiteral("DiskCachePath")) && !path.isEmpty())
        msDiskCachePath = path;

    // mkpath also creates missing parent directories, so the fallback is taken only when the path
    // neither exists as a directory nor can be made one.
    if (!QFileInfo(msDiskCachePath).isDir() && !QDir().mkpath(msDiskCachePath)) {
        systemLog(2, QStringLiteral("Failed to create configured disk cache path, fallback to default"));
        msDiskCachePath = Quarn::FixedPath::config();
    }
    CONTROLLER_TRACE(TraceNormal, << "Disk Cache base path set to" << msDiskCachePath);

    // InputLowWatermark is looked up only beside a configured InputHighWatermark. Given alone it
    // is ignored, and both marks are computed from the memory cache size.
    if (moConfig.get(value, QStringLiteral("InputHighWatermark"))) {
        mulInputHighWatermark = value;
        if (moConfig.get(value, QStringLiteral("InputLowWatermark")))
            mulInputLowWatermark = value;
    } else {
        InputWatermarks const marks = InputWatermarks::fromMemoryCache(mulMaxMemoryCache);
        mulInputHighWatermark = marks.mulHigh;
        mulInputLowWatermark = marks.mulLow;
    }
    CONTROLLER_TRACE(TraceNormal, << "Input watermarks" << mulInputHighWatermark << mulInputLowWatermark);

    bool keep = false;
    if (moConfig.get(keep, QStringLiteral("KeepFilterLogs")))
        mbKeepFilterLogs = keep;
}

// The handlers capture this object, so they must be gone from the messaging before its members are
// destroyed. run has normally joined the threads already; joining an empty group does nothing.
Controller::~Controller()
{
    for (auto it = mqHandlers.cbegin(); it != mqHandlers.cend(); ++it)
        Quarn::Msg::removeHandler(it.key(), it.value());
    mqHandlers.clear();
    moThreads.joinAll();
}

// A null parameter means that the text takes none, while an empty one is still passed to the log.
// With "%1i" in the text, the parameter "42" is logged as the number 42, and a parameter that is
// not a number as 0.
void Controller::systemLog(unsigned level, QString const& text, QString const& parameter) const
{
    CONTROLLER_TRACE(TraceAlways, << "System log" << level << text << parameter);
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(REPLICATION, static_cast<LogLevelE>(level), Quarn::Log::Attributes()) << text;
    // A "%1m" parameter takes a machine name, a "%1i" one a number; the
    // others are text.
    if (!parameter.isNull() && text.contains(QLatin1String("%1m")))
        *log << Quarn::MachineName(parameter);
    else if (!parameter.isNull() && text.contains(QLatin1String("%1i")))
        *log << parameter.toUInt();
    else if (!parameter.isNull())
        *log << parameter;
    log->sendMessage();
}

// Wraps the member function in a check of the sender, so handlers registered here need not repeat
// it. Registering a name again replaces its earlier handler, and the pointer is kept in mqHandlers
// because removal needs the same one.
void Controller::registerHandler(QString const& name, Handler handler, SenderE sender)
{
    unregisterHandler(name);
    Quarn::MsgHandlerPointer const pointer(
        new Quarn::MsgHandlerFunction([this, handler, sender, name](Quarn::Msg const& message) {
            if (!senderAllowed(message, sender)) {
                CONTROLLER_TRACE(TraceAlways, << "Refused" << name << "from" << message.source());
                // A refused message counts as handled, so it is dropped and the controller's wait
                // goes on.
                return Quarn::eMsgResultHandled;
            }
            return (this->*handler)(message);
        }));
    mqHandlers.insert(name, pointer);
    Quarn::Msg::addHandler(name, pointer);
}

// An unknown name is ignored, so run can unregister its list of names even after a start that
// failed early.
void Controller::unregisterHandler(QString const& name)
{
    auto const it = mqHandlers.find(name);
    if (it == mqHandlers.end())
        return;
    Quarn::Msg::removeHandler(name, it.value());
    mqHandlers.erase(it);
}

// Decides from the message's source address alone, except that dispatchers are asked whether a
// message is theirs. A sender value that no case matches is refused.
bool Controller::senderAllowed(Quarn::Msg const& message, SenderE sender) const
{
    Quarn::MsgAddress const& source = message.source();
    switch (sender) {
    case eSenderAny:
        return true;
    case eSenderOwnThread:
        // The process's own threads reach the controller through its own
        // messaging, never through the hub.
        if (source.type() == Quarn::eAddressLocal || source == moOwnAddress)
            return true;
        // Threads and dispatchers with addresses of their own are matched one by one, so a new
        // kind of internal thread that is not in either container would have its messages refused.
        for (Quarn::MsgAddress const& own : mqOwnThreads) {
            if (own == source)
                return true;
        }
        for (auto it = mqDispatchers.cbegin(); it != mqDispatchers.cend(); ++it) {
            if (it.value()->isFromDispatcher(message))
                return true;
        }
        return false;
    case eSenderNodeManager:
        // Name and group must both match, and the source must be local or on this machine. A
        // routed attachment is refused even if it names this machine.
        return source.name() == NODE_MANAGER && source.group() == NODE_MANAGER &&
               source.type() != Quarn::eAddressAttachedRouted &&
               (source.type() == Quarn::eAddressLocal || source.machine() == moMachineName);
    case eSenderThisNode:
        return source.type() == Quarn::eAddressLocal ||
               (source.type() != Quarn::eAddressAttachedRouted && source.type() != Quarn::eAddressHubLink &&
                source.machine() == moMachineName);
    case eSenderOwnOrMaster:
        if (source.type() == Quarn::eAddressLocal ||
            (source.type() != Quarn::eAddressAttachedRouted && source.machine() == moMachineName))
            return true;
        // Until a master is known its name is empty and no remote source passes. The null test
        // covers the time outside run, which creates and releases mpMasterState.
        return mpMasterState && !mpMasterState->master().fullName().isEmpty() &&
               source.machine() == mpMasterState->master();
    }
    return false;
}

// The pending list is swapped out first, so a message that a handler puts back during the loop
// waits for a later call instead of changing the list being walked. Only new-rules requests are
// acted on; other names are traced and dropped.
void Controller::processStartupMessages()
{
    CONTROLLER_TRACE(TraceNormal, << "IN:processStartupMessages");
    QList<Quarn::Msg> messages;
    messages.swap(mqPendingStartupMessages);
    for (Quarn::Msg const& message : messages) {
        CONTROLLER_TRACE(TraceNormal, << "process startup msg" << message.name());
        if (message.name() == NEW_RULES_REQUEST)
            handleNewRules(message);
    }
}

bool Controller::openStateFiles()
{
    if (!moStateFile.open()) {
        CONTROLLER_TRACE(TraceAlways, << "Failed to open / create state file");
        systemLog(4, QStringLiteral("Distributor failed to start, failed to open state file"));
        return false;
    }
    if (!moExchangeStateFile.open()) {
        CONTROLLER_TRACE(TraceAlways, << "Failed to open / create exchange state file");
        systemLog(4, QStringLiteral("Distributor failed to start, failed to open exchange state file"));
        return false;
    }
    return true;
}

// Values that are not configured keep the defaults set by the constructor.
void Controller::readRunConfiguration()
{
    unsigned long long size = 0;
    if (moConfig.get(size, QStringLiteral("MaxFilterLogSize")))
        mulMaxFilterLogSize = size;
    unsigned int value = 0;
    if (moConfig.get(value, QStringLiteral("MaxDelayForSyncChannel")))
        muiMaxDelayForSyncChannel = value;
    if (moConfig.get(value, QStringLiteral("StateFileWriteFrequency")))
        muiStateFileWriteFrequency = value;
}

// The run marker says whether synchronous or asynchronous policies were in
// force: only their entries live in memory alone, so only then can an
// unclean end have lost something the journal will not bring back.
void Controller::checkRunMarker()
{
    QFile marker(Quarn::FixedPath::runtime() + RUN_MARKER);
    if (!marker.exists())
        return;
    // Stays empty when the marker cannot be opened, which is then treated like "0": no loss is
    // assumed. Trimming removes the newline that writeRunMarker adds, so "1\n" compares equal to
    // "1".
    QByteArray content;
    if (marker.open(QIODevice::ReadOnly))
        content = marker.read(16).trimmed();
    marker.close();
    CONTROLLER_TRACE(TraceAlways, << "Found the run marker of a previous run" << content);
    if (content != "1")
        return;
    mbUncleanPreviousRun = true;
    systemLog(3, QStringLiteral("The distributor did not shut down cleanly; synchronously or asynchronously "
                                "captured changes may have been lost, a resynchronization will be required"));
    // Sent to the controller's own address, so the resynchronization goes through
    // handleInternalResyncNeeded like other requests of this kind. It relies on run having set
    // moOwnAddress and registered that handler.
    Quarn::XmlList body;
    body.clear();
    body.set(QStringLiteral("InternalResyncNeededLocal"), true, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("InternalResyncNeededReason"), QStringLiteral("distributor ended uncleanly"),
             Quarn::XmlList::eSetModify);
    Quarn::Msg(moOwnAddress, QStringLiteral("InternalResyncNeeded"), body).send();
}

// A single synchronous or asynchronous policy is enough for "1": a set with nine journaled
// policies and one asynchronous writes "1\n", a set with journaled ones alone "0\n". A policy
// listed under several destinations is merely looked at again.
void Controller::writeRunMarker()
{
    // Every policy the rule set sends anywhere.
    QList<int> policies;
    for (Rules::Destination const& destination : mpRules->destinations())
        policies += destination.mtPolicies;
    for (Rules::ReplaySource const& source : mpRules->replaySources())
        policies += source.mtMirrorPolicies + source.mtRepositoryPolicies;
    bool inMemory = false;
    for (int const policy : policies) {
        CommsModeE const mode = mpRules->policyCommsMode(static_cast<unsigned>(policy));
        inMemory = inMemory || mode == eCommsSync || mode == eCommsAsync;
    }
    // QSaveFile replaces the old marker only on commit, so a failed write leaves the previous
    // content instead of a half-written file. Failure is traced and does not stop the controller.
    QSaveFile marker(Quarn::FixedPath::runtime() + RUN_MARKER);
    if (!marker.open(QIODevice::WriteOnly) || marker.write(inMemory ? "1\n" : "0\n") != 2 || !marker.commit())
        CONTROLLER_TRACE(TraceAlways, << "Failed to write the run marker");
}

void Controller::removeRunMarker()
{
    QFile::remove(Quarn::FixedPath::runtime() + RUN_MARKER);
}

// Must run on the thread whose context the controller uses, since it takes that context's address
// as its own and handles messages there. It returns only after the threads in moThreads have been
// joined.
void Controller::run()
{
    stateLog(eLogProcessStarting);
    CONTROLLER_TRACE(TraceNormal, << "Install Message Handlers");
    // Needed before any message is handled, because senderAllowed compares sources with it.
    moOwnAddress = Quarn::Context::address();
    mpMasterState = std::make_unique<Quarn::MasterReachable>(
        Quarn::MasterReachable::Callback(new boost::function<void()>([] {})));

    registerSwitchingHandlers();
    registerHandler(QStringLiteral("CollectorGotStartSync"), &Controller::handleCollectorGotStartSync,
                    eSenderOwnThread);
    registerHandler(QStringLiteral("CollectorGotStartAsync"), &Controller::handleCollectorGotStartAsync,
                    eSenderOwnThread);
    registerHandler(QStringLiteral("ResyncCompletePost"), &Controller::handleResyncComplete);
    registerHandler(QStringLiteral("HubRtrProcessExitedPost"), &Controller::handleProcessExited);
    registerHandler(QStringLiteral("DispatcherRetired"), &Controller::handleDispatcherRetired, eSenderOwnThread);
    registerHandler(QStringLiteral("ControllerHeartbeat"), &Controller::handleHeartbeat, eSenderOwnThread);
    registerHandler(QStringLiteral("MonitorStatRequest"), &Controller::handleMonitorRequest);
    registerHandler(QStringLiteral("MonitorStatCancelRequest"), &Controller::handleMonitorCancel);
    registerHandler(QStringLiteral("DistributorStopReplication"), &Controller::handleStopReplication,
                    eSenderOwnOrMaster);
    registerHandler(QStringLiteral("DistributorStartReplication"), &Controller::handleStartReplication,
                    eSenderOwnOrMaster);
    registerHandler(QStringLiteral("DistributorPauseReplication"), &Controller::handlePauseReplication,
                    eSenderOwnOrMaster);
    registerHandler(QStringLiteral("DistributorResumeReplication"), &Controller::handleResumeReplication,
                    eSenderOwnOrMaster);
    registerHandler(QStringLiteral("ResncNwInPost"), &Controller::handleResyncNetworkIn);
    registerHandler(QStringLiteral("ResncNwOutPost"), &Controller::handleResyncNetworkOut);
    registerHandler(QStringLiteral("DistribPingPost"), &Controller::handlePingPost);
    registerHandler(QStringLiteral("SchedulerEventPost"), &Controller::handleSchedEvent);
    registerHandler(QStringLiteral("DistribGetRuleSetRequest"), &Controller::handleGetRuleSet);
    registerHandler(QStringLiteral("DistribFilterStatePost"), &Controller::handleFilterState, eSenderOwnThread);
    registerHandler(QStringLiteral("DiskSpaceCriticalPost"), &Controller::handleDiskSpaceCritical,
                    eSenderNodeManager);
    registerHandler(QStringLiteral("InternalResyncNeeded"), &Controller::handleInternalResyncNeeded, eSenderOwnThread);
    registerHandler(HUB_SHUTDOWN, &Controller::handleHubShutdown);

    readRunConfiguration();

    bool started = false;
    // The loop body runs once; it exists so that a failed step can break out to the common
    // shutdown below with started still false. The order matters: the routes are built from the
    // loaded rules and the running dispatchers, so both come first.
    do {
        if (!openStateFiles())
            break;
        if (!loadCurrentRules()) {
            CONTROLLER_TRACE(TraceAlways, << "Failed to load rules");
            systemLog(4, QStringLiteral("Distributor failed to start, failed to load rules"));
            break;
        }
        if (!startDispatchers()) {
            CONTROLLER_TRACE(TraceAlways, << "Failed to start dispatchers");
            systemLog(4, QStringLiteral("Distributor failed to start, failed to start dispatcher"));
            break;
        }
        CONTROLLER_TRACE(TraceNormal, << "create routes for rule set" << mpRules->ruleSetId());
        if (!mpRules->createRoutes(mqDispatchers)) {
            CONTROLLER_TRACE(TraceAlways, << "Failed to create routes");
            CONTROLLER_TRACE(TraceAlways, << "Failed to create routing tables");
            systemLog(4, QStringLiteral("Distributor failed to start, failed to create routing tables"));
            break;
        }
        if (!startLogger()) {
            CONTROLLER_TRACE(TraceAlways, << "Failed to start logging thread");
            systemLog(4, QStringLiteral("Distributor failed to start, failed to start logging"));
            break;
        }
        if (!startCleanup()) {
            CONTROLLER_TRACE(TraceAlways, << "Failed to start cleanup thread");
            systemLog(4, QStringLiteral("Distributor failed to start, failed to start cleanup"));
            break;
        }
        if (!createCollectors()) {
            CONTROLLER_TRACE(TraceAlways, << "Failed to create collectors");
            systemLog(4, QStringLiteral("Distributor failed to start, failed to start collectors"));
            break;
        }
        int const ruleSetId = static_cast<int>(mpRules->ruleSetId());
        // A set without its filter rules, or whose rules the capture daemon
        // refuses, leaves the daemon with the rules it had, or the last good
        // ones: capture is never off without a word.
        if (mpSyncCollector != nullptr && ruleSetId != 0) {
            bool const missing = mpRules->filterRulesMissing();
            // The steps short-circuit: nothing is installed when the filter rules are missing, and
            // the daemon is told to reload only after the installation succeeded. keepCaptureOn
            // then learns through its second argument whether there were rules that failed (true)
            // or none at all (false).
            bool const taken = !missing && installFilterRules(ruleSetId) && mpSyncCollector->sendReloadRules();
            if (!taken)
                keepCaptureOn(static_cast<unsigned>(ruleSetId), !missing);
        }
        if (mpExchangeLogList)
            exchangeFilterNewRules(ruleSetId);
        started = true;
    } while (false);

    if (started) {
        CONTROLLER_TRACE(TraceNormal, << "All threads initialized successfully");
        mbStarted = true;
        stateLog(eLogProcessStarted);
        // The old marker has to be examined before writeRunMarker replaces it.
        checkRunMarker();
        writeRunMarker();
        // Requests held back during start-up are replayed before log entries are processed, so
        // rules that arrived meanwhile are looked at first.
        processStartupMessages();
        registerHandler(GOT_LOGS, &Controller::processLogs, eSenderOwnThread);
        // Called once by hand, because a collector announces entries only when its list turns from
        // empty to not empty. Entries that arrived before the handler was registered would
        // otherwise lie there with no further message to wake the controller.
        processLogs(Quarn::Msg());
        // Readiness is announced to the hub only after the start has fully succeeded; a failed
        // start skips this.
        Quarn::Msg(Quarn::MsgAddress(Quarn::MsgAddress::Manager), QStringLiteral("HubMgrContextReadyPost"),
                   Quarn::XmlList())
            .send(true);
        Quarn::Timer::set(QStringLiteral("ControllerHeartbeat"), HEARTBEAT_MILLISECONDS, QString());
        // Blocks while handlers do the work, until one of them returns the exit result, as
        // handleHubShutdown does.
        Quarn::Msg::wait(-1);
        unregisterHandler(GOT_LOGS);
    }

    CONTROLLER_TRACE(TraceNormal, << "Time to exit collector");
    // Taken out first, so that no new rules, snapshots or collector starts are accepted while
    // shutdown is under way.
    for (QString const& name : {NEW_RULES_REQUEST, QStringLiteral("CollectorGotStartSync"),
                                QStringLiteral("ResyncSnapshotBeginRequest"), QStringLiteral("ResyncSnapshotEndPost"),
                                QStringLiteral("ResyncCompletePost")})
        unregisterHandler(name);
    shutdown();
    stateLog(eLogProcessShutdown);
    Quarn::Msg::flush();
    CONTROLLER_TRACE(TraceNormal, << "Wait for threads to exit");
    // The collectors' threads run code of the collector objects, so they must have ended before
    // the owners below are reset. The plain pointers are cleared first, so that they never point
    // to a destroyed collector.
    moThreads.joinAll();
    mpSyncCollector = nullptr;
    mpAsyncCollector = nullptr;
    mpSyncCollectorOwner.reset();
    mpAsyncCollectorOwner.reset();
    // A run that failed to start leaves an existing marker alone, so an unclean end noted by an
    // earlier run is still found by the next successful start.
    if (started)
        removeRunMarker();
    mpMasterState.reset();
    CONTROLLER_TRACE(TraceNormal, << "All threads gone, bye");
}

// Checks the source itself, since the hub can appear in several forms: as the hub link, as the
// plain router or manager address, or as an attached address on this machine with one of those two
// ids. A refused message is dropped; an accepted one ends the wait in run.
Quarn::MsgResult Controller::handleHubShutdown(Quarn::Msg const& message)
{
    Quarn::MsgAddress const& source = message.source();
    bool const fromHub = source.type() == Quarn::eAddressHubLink ||
                         source == Quarn::MsgAddress(Quarn::MsgAddress::Router) ||
                         source == Quarn::MsgAddress(Quarn::MsgAddress::Manager) ||
                         (source.type() == Quarn::eAddressAttached && source.machine() == moMachineName &&
                          (source.id() == Quarn::MsgAddress::Router || source.id() == Quarn::MsgAddress::Manager));
    if (!fromHub) {
        CONTROLLER_TRACE(TraceAlways, << "Refused the hub's shut-down from" << source);
        return Quarn::eMsgResultHandled;
    }
    CONTROLLER_TRACE(TraceNormal, << "The hub is shutting down");
    return Quarn::eMsgResultExit;
}

Quarn::MsgResult Controller::handleInternalResyncNeeded(Quarn::Msg const& message)
{
    // A message that does not say which kind is meant asks for a local resynchronization.
    bool const local = message.get(QStringLiteral("InternalResyncNeededLocal"), true);
    QString const reason = message.get(QStringLiteral("InternalResyncNeededReason"), QString());
    CONTROLLER_TRACE(TraceNormal, << "Internal resync needed" << local << reason);
    causeResync(local, reason);
    // A new journal is requested only when the message asks for it, and not while a switch is
    // already pending, so several unreadable records do not start several files.
    if (message.get(QStringLiteral("InternalResyncNeededNewJournal"), false) && mpSyncCollector != nullptr &&
        mpLogList && !mbLogFileSwitchPending) {
        // The collector cannot read on in the current file: the daemon
        // begins a new one, which the collector goes on with.
        CONTROLLER_TRACE(TraceAlways, << "Switch filter log file after a record that cannot be read");
        // The name of the current file is noted before the command, while it is still the last
        // one. If the command fails, the pending flag stays false and a later message can try
        // again.
        msFullLogFile = mpLogList->lastFileName();
        mbLogFileSwitchPending = mpSyncCollector->sendStartNewLogFile();
    }
    return Quarn::eMsgResultHandled;
}

NetConnectionPtr Controller::createNetConnection(Quarn::Msg const& message)
{
    // The watermarks are 64-bit but the connection takes 32 bits. A mark of 5368709120 becomes
    // 4294967295, where a plain cast would wrap it to 1073741824.
    auto const clamp = [](std::uint64_t value) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xffffffffull));
    };
    NetConnectionPtr const connection =
        boost::make_shared<NetConnection>(message, moOwnAddress, clamp(mulInputHighWatermark), clamp(mulInputLowWatermark),
                                          moNetOriginCheck);
    // The connection is built before the lock is taken, so the mutex covers just the list.
    boost::lock_guard<boost::mutex> lock(moNetConnectionsMutex);
    mqNetConnections.append(connection);
    return connection;
}

// Matches by channel id rather than by pointer, and removes the first match only. A null
// connection or one that is not listed is ignored, so a repeated removal does no harm.
void Controller::removeNetConnection(NetConnectionPtr const& connection)
{
    if (!connection)
        return;
    boost::lock_guard<boost::mutex> lock(moNetConnectionsMutex);
    for (int i = 0; i < mqNetConnections.size(); ++i) {
        if (mqNetConnections[i]->channel().id() == connection->channel().id()) {
            mqNetConnections.removeAt(i);
            return;
        }
    }
}

// ------------------------------------------------------------ entry

void distributorStart()
{
    // The two services are awaited one after the other, and if either fails to become ready the
    // function returns without creating a Controller.
    if (!waitUntilReady(Quarn::MsgAddress(NODE_MANAGER, NODE_MANAGER), "Wait for the node manager to become ready")) {
        processLog(4, QStringLiteral("Node Manager failed to go ready in a timely manner"));
        return;
    }
    if (!waitUntilReady(Quarn::MsgAddress(QStringLiteral("NodeMetrics"), QStringLiteral("Stats")),
                        "Wait for the node stats to become ready")) {
        processLog(4, QStringLiteral("Node Metrics failed to go ready in a timely manner"));
        return;
    }
    CONTROLLER_TRACE(TraceNormal, << "Context initialized, create controller object");
    {
        // The inner block ends the controller's life here, so its handlers are removed before the
        // final trace and while the caller's context still exists.
        Controller controller;
        controller.run();
    }
    CONTROLLER_TRACE(TraceNormal, << "Controller exited, distributor process exiting");
}
