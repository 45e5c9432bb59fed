// The controller's worker-thread and dispatcher start-up, its start-up
// operations (rules, the wait for a worker) and its small handlers.

#include "replication/distributor/collectorsstopping.h"
#include "replication/distributor/controller.h"
#include "replication/distributor/distributorcleanup.h"
#include "replication/distributor/dispatcher.h"
#include "replication/distributor/logcollector.h"
#include "replication/distributor/loggingops.h"
#include "replication/distributor/netcollector.h"
#include "replication/distributor/netconnection.h"

#include "baselibrary/context.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include <boost/make_shared.hpp>

#define CONTROLLER_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const CONNECTED = QStringLiteral("MsgConnectedPost");
QString const DISCONNECTED = QStringLiteral("MsgDisconnectedPost");
QString const DISPATCHER_READY = QStringLiteral("DispatcherReadyPost");
QString const NODE_MANAGER = QStringLiteral("NodeWarden");

QString filterTypeName(int filterType)
{
    switch (filterType) {
    case eFilterFilesystem:
        return QStringLiteral("eFilterFilesystem");
    case eFilterExchange:
        return QStringLiteral("eFilterExchange");
    default:
        return QStringLiteral("eFilterInvalid");
    }
}

QList<unsigned> unsignedPolicies(QList<int> const& policies)
{
    QList<unsigned> out;
    out.reserve(policies.size());
    for (int const policy : policies)
        out.append(static_cast<unsigned>(policy));
    return out;
}

} // namespace

// ---------------------------------------------------------- worker threads

bool Controller::waitForThread(Quarn::MsgAddress& address, QString const& cookie)
{
    for (;;) {
        Quarn::Msg const message = Quarn::Msg::wait(QStringList{CONNECTED, DISCONNECTED}, -1);
        if (!message.isValid()) {
            CONTROLLER_TRACE(TraceAlways, << "Failed to get message from thread");
            return false;
        }
        if (message.getCookie() != cookie)
            continue;
        if (message.name() == CONNECTED) {
            address = message.source();
            mqOwnThreads.append(address);
            return true;
        }
        CONTROLLER_TRACE(TraceAlways, << "Thread failed to connect" << cookie);
        return false;
    }
}

bool Controller::startLogger()
{
    CONTROLLER_TRACE(TraceNormal, << "Create logger collector thread");
    mpLoggingList = std::make_shared<MemoryLogList>(0, 0);
    QString const name = QStringLiteral("Distributor Logops");
    std::shared_ptr<MemoryLogList> const list = mpLoggingList;
    // Made here, so that its comms link to this thread; the thread runs a
    // copy, which keeps the list alive through the alias.
    LoggingOps logger(name, boost::shared_ptr<MemoryLogList>(list.get(), [list](MemoryLogList*) {}));
    moThreads.add(boost::make_shared<boost::thread>([logger]() mutable { logger(); }));
    if (!waitForThread(moLoggerAddress, name)) {
        CONTROLLER_TRACE(TraceAlways, << "Logger failed to connect");
        return false;
    }
    CONTROLLER_TRACE(TraceNormal, << "Logger is ready");
    moLoggerNotify = Quarn::Msg(moLoggerAddress, QStringLiteral("ControllerGotLogs"), Quarn::XmlList());
    return true;
}

bool Controller::startCleanup()
{
    CONTROLLER_TRACE(TraceNormal, << "Create cleanup collector thread");
    QString const name = QStringLiteral("Distributor Cleanup");
    // Made here, so that its comms link to this thread; the thread runs a copy.
    Cleanup cleanup(name);
    moThreads.add(boost::make_shared<boost::thread>([cleanup]() mutable { cleanup(); }));
    CONTROLLER_TRACE(TraceNormal, << "Wait for cleanup to become ready");
    if (!waitForThread(moCleanupAddress, name)) {
        CONTROLLER_TRACE(TraceAlways, << "cleanup failed to connect");
        return false;
    }
    CONTROLLER_TRACE(TraceNormal, << "cleanup is ready");
    return true;
}

bool Controller::createCollectors()
{
    bool const result = startCollectors();
    if (!result && mbCollectorsAborted)
        return false;

    CONTROLLER_TRACE(TraceNormal, << "Create net collector thread");
    QString const name = QStringLiteral("Distributor Collector Net");
    NetCollector::Hooks hooks;
    hooks.createConnection = [this](Quarn::Msg const& message) { return createNetConnection(message); };
    hooks.removeConnection = [this](NetConnectionPtr const& connection) { removeNetConnection(connection); };
    // The rule set in force names the nodes that send here, also when it
    // came after the collector started.
    hooks.acceptSender = [this](Quarn::MachineName const& node) { return acceptsNetSender(node); };
    // An entry's origin must be one the rule set routes entries from.
    moNetOriginCheck = [this](Quarn::MachineName const&, Quarn::MachineName const& origin) {
        return acceptsNetSender(origin);
    };
    NetCollector collector(name, hooks, mpNetInSamples);
    moThreads.add(boost::make_shared<boost::thread>([collector]() mutable { collector(); }));
    CONTROLLER_TRACE(TraceNormal, << "Wait for net collector to become ready");
    if (!waitForThread(moNetCollectorAddress, name)) {
        CONTROLLER_TRACE(TraceAlways, << "Net Collector failed to connect");
        CONTROLLER_TRACE(TraceAlways, << "Failed to start network collector");
        return false;
    }
    CONTROLLER_TRACE(TraceNormal, << "Net Collector is ready");
    return result;
}

bool Controller::startCollectors()
{
    mbCollectorsAborted = false;
    collectorsStopping.store(false);
    bool result = true;

    CONTROLLER_TRACE(TraceNormal, << "Create sync collector thread");
    mpSyncList = std::make_shared<MemoryLogList>(0, 0);
    {
        QString const name = QStringLiteral("Distributor Collector Sync");
        mpSyncCollectorOwner = std::make_unique<ChannelCollector>(name, false, mpSyncList);
        if (!msPortDirectory.isEmpty())
            mpSyncCollectorOwner->setPortDirectory(msPortDirectory);
        ChannelCollector* const collector = mpSyncCollectorOwner.get();
        moThreads.add(boost::make_shared<boost::thread>([collector] { collector->threadMain(); }));
        CONTROLLER_TRACE(TraceNormal, << "Wait for sync collector to become ready");
        if (waitForThread(moSyncCollectorAddress, name)) {
            CONTROLLER_TRACE(TraceNormal, << "Sync Collector is ready");
            mpSyncCollector = collector;
            moSyncAckController.setup(mpSyncCollector, muiMaxDelayForSyncChannel);
        } else {
            CONTROLLER_TRACE(TraceAlways, << "Sync Collector failed to connect");
            CONTROLLER_TRACE(TraceAlways, << "Failed to start sync collector");
            result = false;
        }
    }

    CONTROLLER_TRACE(TraceNormal, << "Create async collector thread");
    mpAsyncList = std::make_shared<MemoryLogList>(0, 0);
    {
        QString const name = QStringLiteral("Distributor Collector Async");
        mpAsyncCollectorOwner = std::make_unique<ChannelCollector>(name, true, mpAsyncList);
        if (!msPortDirectory.isEmpty())
            mpAsyncCollectorOwner->setPortDirectory(msPortDirectory);
        ChannelCollector* const collector = mpAsyncCollectorOwner.get();
        moThreads.add(boost::make_shared<boost::thread>([collector] { collector->threadMain(); }));
        CONTROLLER_TRACE(TraceNormal, << "Wait for async collector to become ready");
        if (waitForThread(moAsyncCollectorAddress, name)) {
            CONTROLLER_TRACE(TraceNormal, << "Async Collector is ready");
            mpAsyncCollector = collector;
        } else {
            CONTROLLER_TRACE(TraceAlways, << "Async Collector failed to connect");
            CONTROLLER_TRACE(TraceAlways, << "Failed to start async collector");
            result = false;
        }
    }

    if (!startLogCollector()) {
        CONTROLLER_TRACE(TraceAlways, << "Failed to start log collector");
        result = false;
    }

    if (mpRules->hasExchangeStreams()) {
        CONTROLLER_TRACE(TraceNormal, << "Start an exchange filter log reader");
        if (!startExchangeLogCollector()) {
            CONTROLLER_TRACE(TraceAlways, << "Failed to start exchange log collector");
            mbCollectorsAborted = true;
            return false;
        }
    }
    return result;
}

// What the lost journal held never reaches the stores: every store fed from
// here needs a resynchronisation, asked for once the controller handles its
// messages.
void Controller::resyncForLostState(QString const& reason)
{
    CONTROLLER_TRACE(TraceAlways, << "Journal state lost, resynchronisation needed:" << reason);
    Quarn::XmlList body;
    body.clear();
    body.set(QStringLiteral("InternalResyncNeededLocal"), true, Quarn::XmlList::eSetModify);
    body.set(QStringLiteral("InternalResyncNeededReason"), reason, Quarn::XmlList::eSetModify);
    Quarn::Msg(moOwnAddress, QStringLiteral("InternalResyncNeeded"), body).send();
}

bool Controller::startLogCollector()
{
    msLogDirectory = Quarn::FixedPath::home() + QStringLiteral("/filter/log");
    if (mpSyncCollector != nullptr) {
        QString const current = mpSyncCollector->currentLogPath();
        if (!current.isEmpty()) {
            int const cut = std::max(current.lastIndexOf(QLatin1Char('/')), current.lastIndexOf(QLatin1Char('\\')));
            msLogDirectory = cut > 0 ? current.left(cut) : current;
            CONTROLLER_TRACE(TraceNormal, << "Set Log dir to" << msLogDirectory);
        }
    }
    FileLogState const state = moStateFile.read(Quarn::FixedPath::rulesBase(), msLogDirectory);
    if (moStateFile.lostState())
        resyncForLostState(QStringLiteral("filter log state lost"));
    mpLogList = std::make_shared<FileLogList>(state, mulInputHighWatermark, mulInputLowWatermark, mbKeepFilterLogs);

    QString const name = QStringLiteral("Distributor Collector Log");
    QString const directory = msLogDirectory;
    std::shared_ptr<FileLogList> const list = mpLogList;
    ChannelCollector* const sync = mpSyncCollector;
    Quarn::ThreadComms const comms(name);
    moThreads.add(boost::make_shared<boost::thread>([comms, directory, list, sync] {
        LogCollector collector(comms, directory, list);
        if (sync != nullptr)
            collector.setNewJournalRequest([sync] { return sync->sendStartNewLogFile(); });
        collector.threadMain();
    }));
    msLogDirectory += QLatin1Char('/');
    CONTROLLER_TRACE(TraceNormal, << "Wait for log collector to become ready");
    Quarn::MsgAddress address;
    if (!waitForThread(address, name)) {
        CONTROLLER_TRACE(TraceAlways, << "Log Collector falied to start");
        return false;
    }
    CONTROLLER_TRACE(TraceNormal, << "Log Collector is ready");
    return true;
}

bool Controller::startExchangeLogCollector()
{
    CONTROLLER_TRACE(TraceNormal, << "Create exchange log collector thread");
    QString const directory = Quarn::FixedPath::home() + QStringLiteral("/filter/exchange");
    CONTROLLER_TRACE(TraceNormal, << "Set Log dir to" << directory);
    FileLogState const state = moExchangeStateFile.read(Quarn::FixedPath::rulesBase(), directory);
    if (moExchangeStateFile.lostState())
        resyncForLostState(QStringLiteral("exchange log state lost"));
    mpExchangeLogList =
        std::make_shared<FileLogList>(state, mulInputHighWatermark, mulInputLowWatermark, mbKeepFilterLogs);
    QString const name = QStringLiteral("Distributor Log Collector Exchange");
    std::shared_ptr<FileLogList> const list = mpExchangeLogList;
    Quarn::ThreadComms const comms(name);
    moThreads.add(boost::make_shared<boost::thread>([comms, directory, list] {
        LogCollector collector(comms, directory, list);
        collector.threadMain();
    }));
    CONTROLLER_TRACE(TraceNormal, << "Wait for exchange log collector to become ready");
    Quarn::MsgAddress address;
    if (!waitForThread(address, name)) {
        CONTROLLER_TRACE(TraceAlways, << "Exchange Log Collector failed to start");
        return false;
    }
    CONTROLLER_TRACE(TraceNormal, << "Exchange Log Collector is ready");
    return true;
}

// ------------------------------------------------------------- dispatchers

bool Controller::startDispatchers()
{
    if (!startRemoteDispatchers()) {
        CONTROLLER_TRACE(TraceAlways, << "Failed to start all remote dispatchers");
    } else if (!startLocalDispatchers()) {
        CONTROLLER_TRACE(TraceAlways, << "Failed to start all local dispatchers");
    } else {
        CONTROLLER_TRACE(TraceNormal, << "Started all dispatchers successfully");
    }
    dispatcherSummary();
    return true;
}

bool Controller::startRemoteDispatchers()
{
    int const ruleSetId = static_cast<int>(mpRules->ruleSetId());
    CONTROLLER_TRACE(TraceNormal, << "Start remote dispatchers for ruleset" << ruleSetId);
    adoptCacheDirectories(mpRules->destinations());
    for (Rules::Destination const& destination : mpRules->destinations()) {
        CONTROLLER_TRACE(TraceNormal, << "Start remote dispatcher" << destination.moNode.fullName()
                                      << filterTypeName(destination.miFilterType) << destination.mbCompression
                                      << destination.msSchedule);
        startRemoteDispatcher(destination, ruleSetId);
    }
    return true;
}

bool Controller::startLocalDispatchers()
{
    int const ruleSetId = static_cast<int>(mpRules->ruleSetId());
    CONTROLLER_TRACE(TraceNormal, << "Start local dispatchers for ruleset" << ruleSetId);
    for (Rules::ReplaySource const& source : mpRules->replaySources()) {
        if (!source.mtMirrorPolicies.isEmpty()) {
            CONTROLLER_TRACE(TraceNormal, << "Start local mirror dispatcher for source" << source.moSource.fullName()
                                          << filterTypeName(source.miFilterType));
            startLocalDispatcher(Dispatcher::eKindMirror, source, source.miFilterType, source.mtMirrorPolicies,
                                 ruleSetId);
        }
        if (!source.mtRepositoryPolicies.isEmpty()) {
            CONTROLLER_TRACE(TraceNormal, << "Start local repository dispatcher for source"
                                          << source.moSource.fullName() << filterTypeName(source.miFilterType));
            startLocalDispatcher(Dispatcher::eKindRepository, source, source.miFilterType,
                                 source.mtRepositoryPolicies, ruleSetId);
        }
    }
    return true;
}

// Starts the dispatcher's thread and waits until it is ready. A dispatcher
// that ends before it is ready ends the wait with its disconnect notice.
bool Controller::startDispatcherThread(DispatcherInfoPtr const& info, QString const& name, bool remote)
{
    DispatcherPtr const dispatcher = boost::make_shared<Dispatcher>(name, info);
    boost::shared_ptr<boost::thread> const thread = Dispatcher::start(dispatcher);
    info->setThread(thread.get());
    moThreads.add(thread);
    CONTROLLER_TRACE(TraceNormal, << (remote ? "Wait for remote dispatcher" : "Wait for local dispatcher")
                                  << info->id() << "to become ready");
    if (waitForDispatcherReady(name, thread))
        return true;
    moThreads.joinAndRemove(thread.get());
    return false;
}

// The ready notice of the dispatcher thread `name`. The wait also ends when
// the thread reports its end (its disconnect notice) or has ended without
// one, so that a dispatcher that dies unready is not waited for for ever.
bool Controller::waitForDispatcherReady(QString const& name, boost::shared_ptr<boost::thread> const& thread)
{
    for (;;) {
        Quarn::Msg const message = Quarn::Msg::wait(QStringList{DISPATCHER_READY, DISCONNECTED}, 1);
        if (message.isValid()) {
            if (message.name() == DISPATCHER_READY) {
                mqOwnThreads.append(message.source());
                return true;
            }
            if (message.getCookie() == name) {
                CONTROLLER_TRACE(TraceAlways, << "Dispatcher" << name << "ended before it was ready");
                return false;
            }
            continue;
        }
        if (message.lastError() != Quarn::eMsgResultTimeout) {
            CONTROLLER_TRACE(TraceAlways, << "Invalid MsgConnectedPost");
            return false;
        }
        if (thread && thread->timed_join(boost::posix_time::milliseconds(0))) {
            CONTROLLER_TRACE(TraceAlways, << "Dispatcher" << name << "thread ended before it was ready");
            return false;
        }
    }
}

void Controller::adoptCacheDirectories(QList<Rules::Destination> const& destinations)
{
    QDir const remote(DispatcherInfo::cacheRoot(msDiskCachePath) + QStringLiteral("remote"));
    if (!remote.exists())
        return;
    QSet<QString> claimed;
    for (Rules::Destination const& destination : destinations)
        claimed.insert(QFileInfo(DispatcherInfo::cacheDirectoryName(destination.moNode, Quarn::MachineName(),
                                                                     Dispatcher::eKindRemote, destination.msSchedule,
                                                                     destination.miFilterType))
                           .fileName());
    for (QFileInfo const& folder : remote.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                                                        QDir::Name)) {
        QString const name = folder.fileName();
        if (claimed.contains(name) || folder.isSymLink())
            continue;
        QDir const orphan(folder.absoluteFilePath());
        if (orphan.entryList(QDir::Files | QDir::NoSymLinks).isEmpty())
            continue;
        // The connection to the node of the longest name that can own it,
        // the first of its schedules: whatever the schedule, the entries
        // are for that node.
        Rules::Destination const* heir = nullptr;
        qsizetype longest = -1;
        for (Rules::Destination const& destination : destinations) {
            qsizetype length = 0;
            if (DispatcherInfo::remoteCacheOf(name, destination.moNode, destination.miFilterType, length) &&
                length > longest) {
                heir = &destination;
                longest = length;
            }
        }
        if (heir == nullptr) {
            CONTROLLER_TRACE(TraceNormal, << "No destination takes the disk cache" << folder.absoluteFilePath());
            continue;
        }
        QString const target =
            remote.absoluteFilePath(QFileInfo(DispatcherInfo::cacheDirectoryName(
                                                  heir->moNode, Quarn::MachineName(), Dispatcher::eKindRemote,
                                                  heir->msSchedule, heir->miFilterType))
                                        .fileName());
        QDir const existing(target);
        if (existing.exists() && !existing.entryList(QDir::Files | QDir::NoSymLinks).isEmpty()) {
            CONTROLLER_TRACE(TraceAlways, << "The disk cache" << folder.absoluteFilePath() << "stays beside"
                                          << target << ", which holds a cache of its own");
            continue;
        }
        if (existing.exists())
            QDir().rmdir(target);
        if (!QDir().rename(folder.absoluteFilePath(), target)) {
            CONTROLLER_TRACE(TraceAlways, << "Failed to move the disk cache" << folder.absoluteFilePath() << "to"
                                          << target);
            continue;
        }
        CONTROLLER_TRACE(TraceNormal, << "The disk cache" << folder.absoluteFilePath() << "is now" << target);
        systemLog(eLogLevelInformation,
                  QStringLiteral("The replication data held for node %1m under another bandwidth schedule is sent "
                                 "with its current one"),
                  heir->moNode.fullName());
    }
}

bool Controller::startRemoteDispatcher(Rules::Destination const& destination, int ruleSetId)
{
    DispatcherInfoPtr const info = boost::make_shared<DispatcherInfo>(
        destination.moNode, Quarn::MachineName(), unsignedPolicies(destination.mtPolicies), Dispatcher::eKindRemote,
        mulMaxMemoryCache, mulMaxDiskCache, ruleSetId, destination.msSchedule, destination.miFilterType,
        msDiskCachePath);
    // A connection kept across a change of its schedule keeps the cache
    // directory it opened; a new one beside it takes one of its own.
    for (auto it = mqDispatchers.cbegin(); it != mqDispatchers.cend(); ++it) {
        if (it.value()->directory().absolutePath() == info->directory().absolutePath()) {
            info->relocateCache(info->directory().absolutePath() + QLatin1Char('-') + QString::number(info->id()));
            break;
        }
    }
    if (destination.mbCompression)
        info->setCompression(2);
    CONTROLLER_TRACE(TraceNormal, << "Start Dispatcher" << info->id());
    QString const name = QStringLiteral("Distributor Remotedis") + QString::number(info->id());
    if (!startDispatcherThread(info, name, true)) {
        systemLog(4, QStringLiteral("Failed to start dispatcher for node %1m"), destination.moNode.fullName());
        return false;
    }
    info->prepareWakeMessage();
    CONTROLLER_TRACE(TraceNormal, << "Remote Dispatcher" << info->id() << "is ready");
    systemLog(2, QStringLiteral("Will distribute replication data to %1m"), destination.moNode.fullName());
    mqDispatchers.insert(info->id(), info);
    return true;
}

bool Controller::startLocalDispatcher(int streamType, Rules::ReplaySource const& source, int filterType,
                                      QList<int> const& policies, int ruleSetId)
{
    DispatcherInfoPtr const info = boost::make_shared<DispatcherInfo>(
        moMachineName, source.moSource, unsignedPolicies(policies), streamType, mulMaxMemoryCache, mulMaxDiskCache,
        ruleSetId, QString(), filterType, msDiskCachePath);
    CONTROLLER_TRACE(TraceNormal, << "Start Dispatcher" << info->id());
    QString const name = QStringLiteral("Distributor Localdis") + QString::number(info->id());
    if (!startDispatcherThread(info, name, false)) {
        systemLog(2, QStringLiteral("Failed to start mirror for source node %1m"), source.moSource.fullName());
        return false;
    }
    info->prepareWakeMessage();
    CONTROLLER_TRACE(TraceNormal, << "Local Dispatcher" << info->id() << "is ready");
    systemLog(2,
              streamType == Dispatcher::eKindMirror ? QStringLiteral("Will mirror data for source node %1m")
                                                    : QStringLiteral("Will reposit data for source node %1m"),
              source.moSource.fullName());
    mqDispatchers.insert(info->id(), info);
    return true;
}

void Controller::startAdditionalRemoteDispatchers(QList<Rules::Destination> const& destinations, int ruleSetId)
{
    CONTROLLER_TRACE(TraceNormal, << "Start additional remote dispatchers");
    // Each destination keeps the dispatcher of its node, schedule and filter
    // type. One whose schedule changed keeps the node's dispatcher that no
    // destination kept: what that one holds for the node (its queue, its
    // disk cache, the entries not yet acknowledged) goes on from where it
    // is, in order, under the new schedule, where a new dispatcher would
    // have started behind it and the retired one dropped it all.
    QList<DispatcherInfoPtr> matched;
    QSet<DispatcherInfo*> taken;
    for (Rules::Destination const& destination : destinations) {
        DispatcherInfoPtr found;
        for (auto it = mqDispatchers.cbegin(); it != mqDispatchers.cend(); ++it) {
            DispatcherInfoPtr const& info = it.value();
            if (info->streamType() == Dispatcher::eKindRemote && !taken.contains(info.get()) &&
                info->node() == destination.moNode && info->schedule() == destination.msSchedule &&
                info->filterType() == destination.miFilterType) {
                found = info;
                break;
            }
        }
        if (found)
            taken.insert(found.get());
        matched.append(found);
    }
    for (qsizetype i = 0; i < destinations.size(); ++i) {
        if (matched[i])
            continue;
        Rules::Destination const& destination = destinations[i];
        for (auto it = mqDispatchers.cbegin(); it != mqDispatchers.cend(); ++it) {
            DispatcherInfoPtr const& info = it.value();
            if (info->streamType() == Dispatcher::eKindRemote && !taken.contains(info.get()) &&
                info->ruleSet() != ruleSetId && info->node() == destination.moNode &&
                info->filterType() == destination.miFilterType) {
                CONTROLLER_TRACE(TraceNormal, << "Keep dispatcher" << info->id() << "for"
                                              << destination.moNode.fullName() << "with the schedule"
                                              << destination.msSchedule << "instead of" << info->schedule());
                info->setSchedule(destination.msSchedule);
                matched[i] = info;
                taken.insert(info.get());
                break;
            }
        }
    }
    for (qsizetype i = 0; i < destinations.size(); ++i) {
        Rules::Destination const& destination = destinations[i];
        DispatcherInfoPtr const& found = matched[i];
        if (found) {
            CONTROLLER_TRACE(TraceNormal, << "Already have a matching dispatcher for" << destination.moNode.fullName()
                                          << destination.msSchedule << filterTypeName(destination.miFilterType));
            found->setRuleSet(ruleSetId);
            found->setCompression(destination.mbCompression ? 2 : 1);
            Quarn::XmlList body;
            body.clear();
            body.set(QStringLiteral("Id"), static_cast<unsigned>(ruleSetId), Quarn::XmlList::eSetModify);
            found->send(QStringLiteral("ContNewRules"), body);
        } else {
            CONTROLLER_TRACE(TraceNormal, << "Start additional remote dispatcher" << destination.moNode.fullName()
                                          << destination.msSchedule << filterTypeName(destination.miFilterType));
            startRemoteDispatcher(destination, ruleSetId);
        }
    }
}

void Controller::startAdditionalLocalDispatchers(int streamType, QList<Rules::ReplaySource> const& sources,
                                                 int ruleSetId)
{
    CONTROLLER_TRACE(TraceNormal, << "Start additional local dispatchers");
    for (Rules::ReplaySource const& source : sources) {
        QList<int> const& policies =
            streamType == Dispatcher::eKindMirror ? source.mtMirrorPolicies : source.mtRepositoryPolicies;
        if (policies.isEmpty())
            continue;
        DispatcherInfoPtr found;
        for (auto it = mqDispatchers.cbegin(); it != mqDispatchers.cend(); ++it) {
            if (it.value()->streamType() == streamType && it.value()->source() == source.moSource) {
                found = it.value();
                break;
            }
        }
        if (found) {
            found->setRuleSet(ruleSetId);
            Quarn::XmlList body;
            body.clear();
            body.set(QStringLiteral("Id"), static_cast<unsigned>(ruleSetId), Quarn::XmlList::eSetModify);
            found->send(QStringLiteral("ContNewRules"), body);
            CONTROLLER_TRACE(TraceNormal, << "No need to start additional local dispatcher"
                                          << source.moSource.fullName());
        } else {
            CONTROLLER_TRACE(TraceNormal, << "Start additional local dispatcher" << source.moSource.fullName());
            startLocalDispatcher(streamType, source, source.miFilterType, policies, ruleSetId);
        }
    }
}

Quarn::MsgResult Controller::handleDispatcherRetired(Quarn::Msg const& message)
{
    CONTROLLER_TRACE(TraceNormal, << "Handle dispatcher retired");
    for (auto it = mqDispatchers.begin(); it != mqDispatchers.end(); ++it) {
        if (!it.value()->isFromDispatcher(message))
            continue;
        CONTROLLER_TRACE(TraceNormal, << "Found retired dispatcher, remove from list");
        moThreads.joinAndRemove(it.value()->thread());
        mqOwnThreads.removeAll(message.source());
        mqDispatchers.erase(it);
        break;
    }
    return Quarn::eMsgResultHandled;
}

// ------------------------------------------------- start-up operations

bool Controller::loadCurrentRules()
{
    Quarn::Msg(Quarn::MsgAddress(NODE_MANAGER, NODE_MANAGER), QStringLiteral("NodeMgrGetRulesIdRequest"),
               Quarn::XmlList())
        .send(true);
    CONTROLLER_TRACE(TraceNormal, << "Send get rules id request, wait for reply");
    Quarn::Msg const reply = Quarn::Msg::wait(QStringLiteral("NodeMgrGetRulesIdReply"), -1);
    if (!reply.isValid()) {
        CONTROLLER_TRACE(TraceAlways, << "Failed to get reply for rules id request");
        return false;
    }
    mbLoggingEnabled = false;
    msLastGoodFilterRules = reply.get(QStringLiteral("LastGoodFilterRules"), QString());
    unsigned const id = reply.get(QStringLiteral("ActiveRulesId"), 0u);
    if (id == 0) {
        CONTROLLER_TRACE(TraceNormal, << "We currently have no rules");
        setRules(boost::make_shared<Rules>());
        clearRulesNotice();
        return true;
    }
    setRules(boost::make_shared<Rules>(static_cast<int>(id)));
    if (!mpRules->isValid()) {
        CONTROLLER_TRACE(TraceAlways, << "Failed to load current rules" << id);
        return false;
    }
    // Without its filter rules the set would capture nothing: once the
    // collectors run, the capture daemon is asked what it holds, and this
    // set routes what it captures (keepCaptureOn).
    clearRulesNotice();
    mbLoggingEnabled = mpRules->hasLoggingStreams();
    return true;
}

void Controller::keepCaptureOn(unsigned ruleSetId, bool refused)
{
    bool loaded = false;
    std::uint32_t version = 0;
    // A daemon that does not answer keeps what it holds, which cannot be
    // told: it is taken to hold the rules it was last given.
    bool const answered = mpSyncCollector->rulesInForce(loaded, version);
    CaptureE capture = answered && !loaded ? eCaptureOff : eCaptureLastGiven;
    if (capture == eCaptureOff && !msLastGoodFilterRules.isEmpty() && QFileInfo::exists(msLastGoodFilterRules)) {
        CONTROLLER_TRACE(TraceAlways, << "The capture daemon holds no rules: giving it the last good ones"
                                      << msLastGoodFilterRules);
        if (installFilterRulesFrom(msLastGoodFilterRules) && mpSyncCollector->sendReloadRules() &&
            mpSyncCollector->rulesInForce(loaded, version) && loaded)
            capture = eCaptureLastGood;
    }
    rulesNotInForce(ruleSetId, true, refused, capture);
}

void Controller::rulesNotInForce(unsigned ruleSetId, bool starting, bool refused, CaptureE capture)
{
    QString const why = refused ? QStringLiteral("the capture daemon refused its filter rules file")
                                : QStringLiteral("its filter rules file is missing");
    QString instead = QStringLiteral("the rule set in force stays");
    if (starting) {
        switch (capture) {
        case eCaptureLastGiven:
            instead = QStringLiteral("capture goes on under the filter rules the capture daemon was last given");
            break;
        case eCaptureLastGood:
            instead = QStringLiteral("capture goes on under the last good filter rules the node manager keeps");
            break;
        case eCaptureOff:
            instead = QStringLiteral("the capture daemon holds no filter rules: capture is off");
            break;
        }
    }
    QString const text = QStringLiteral("Rule set %1i cannot be put in force: ") + why + QStringLiteral("; ") + instead;
    systemLog(eLogLevelFailure, text, QString::number(ruleSetId));
    QSaveFile notice(Quarn::FixedPath::runtime() + RULES_NOTICE);
    QByteArray const line = QString(text).replace(QStringLiteral("%1i"), QString::number(ruleSetId)).toUtf8() + " (" +
                            QFile::encodeName(Quarn::FixedPath::rules(ruleSetId)) + "/filterrules.cfg)\n";
    if (!notice.open(QIODevice::WriteOnly) || notice.write(line) != line.size() || !notice.commit())
        CONTROLLER_TRACE(TraceAlways, << "Failed to write the rules notice");
}

void Controller::clearRulesNotice()
{
    QFile::remove(Quarn::FixedPath::runtime() + RULES_NOTICE);
}

bool Controller::exchangeFilterNewRules(int ruleSetId)
{
    // The Exchange filter does not exist on this platform.
    CONTROLLER_TRACE(TraceAlways, << "Failed to create exchange interface" << ruleSetId);
    return false;
}

// ---------------------------------------------------------- small handlers

Quarn::MsgResult Controller::handlePingPost(Quarn::Msg const& message)
{
    Quarn::XmlList body;
    body.clear();
    body.set(QStringLiteral("When"), static_cast<unsigned>(Quarn::Context::systemTime() / 1000),
             Quarn::XmlList::eSetModify);
    message.reply(QStringLiteral("DistribPongPost"), body);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleCollectorGotStartSync(Quarn::Msg const&)
{
    mbSyncStarted = true;
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleCollectorGotStartAsync(Quarn::Msg const&)
{
    mbAsyncStarted = true;
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleMonitorRequest(Quarn::Msg const& message)
{
    QString const kind = message.get(QStringLiteral("MonitorRequestStringItem"), QString());
    if (kind == QStringLiteral("ResyncProgress")) {
        if (moResyncProcessAddress.isValid())
            Quarn::Msg(moResyncProcessAddress, QStringLiteral("MonitorStatRequest"), message.body()).send();
        return Quarn::eMsgResultHandled;
    }
    moMonitorRequests.addRequest(message);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleMonitorCancel(Quarn::Msg const& message)
{
    moMonitorRequests.removeRequest(message);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleGetRuleSet(Quarn::Msg const& message)
{
    if (mbSwitchingRules) {
        mqPendingRuleSetRequests.append(message.clone());
        return Quarn::eMsgResultHandled;
    }
    Quarn::XmlList body;
    body.clear();
    body.set(QStringLiteral("Value"), mpRules ? mpRules->ruleSetId() : 0u, Quarn::XmlList::eSetModify);
    message.reply(QStringLiteral("DistribGetRuleSetReply"), body);
    return Quarn::eMsgResultHandled;
}

Quarn::MsgResult Controller::handleSchedEvent(Quarn::Msg const& message)
{
    // Each found flag is cleared when its key is missing.
    bool policyFound = true;
    bool operationFound = true;
    bool ruleFound = true;
    bool operationIdFound = true;
    bool modeFound = true;
    QString const policy = message.getString(&policyFound, QStringLiteral("Policy"));
    QString const operation = message.getString(&operationFound, QStringLiteral("Operation"));
    unsigned const ruleId = message.getUint32(&ruleFound, QStringLiteral("RuleId"));
    unsigned const operationId = message.getUint32(&operationIdFound, QStringLiteral("OperationId"));
    QString const mode = message.getString(&modeFound, QStringLiteral("CommsMode"));
    if (!policyFound || !operationFound || !ruleFound || !operationIdFound || !modeFound) {
        CONTROLLER_TRACE(TraceAlways, << "Unable to decode SchedEvent");
        return Quarn::eMsgResultHandled;
    }
    Quarn::XmlList const trigger = message.get(QStringLiteral("TriggerData"), Quarn::XmlList());
    QString manual = QStringLiteral("None");
    QString tag = QStringLiteral("None");
    QString value;
    if (trigger.get(value, QStringLiteral("ManualTrigger")))
        manual = value;
    if (trigger.get(value, QStringLiteral("UserTag")))
        tag = value;
    if (mpSyncCollector != nullptr) {
        CONTROLLER_TRACE(TraceNormal, << "Inject policy event for" << policy << operation);
        mpSyncCollector->sendInjectPolicyEvent(policy, operation, ruleId, operationId, mode, manual, tag);
    } else {
        CONTROLLER_TRACE(TraceNormal, << "spoof policy event for" << policy << operation);
        spoofPolicyEvent(policy, operation, static_cast<int>(ruleId), static_cast<int>(operationId), manual, tag);
    }
    return Quarn::eMsgResultHandled;
}
