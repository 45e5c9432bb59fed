// The controller's operations over every dispatcher at once, and its orderly
// shut-down.

#include "replication/distributor/collectorsstopping.h"
#include "replication/distributor/controller.h"
#include "replication/distributor/dispatcher.h"

#include "baselibrary/trace.h"

#define CONTROLLER_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

constexpr quint64 MAXIMUM_RATE = 1000000000ull;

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

} // namespace

void Controller::forceDiskCacheIfStalled()
{
    bool const stalled = processSyncAcks() || processAsyncAcks() || processLogAcks();
    if (!stalled)
        return;
    CONTROLLER_TRACE(TraceNormal, << "Filter has stalled force disk cache");
    for (auto it = mqDispatchers.cbegin(); it != mqDispatchers.cend(); ++it) {
        // A destination on this node that keeps pace lets the stall hold the
        // capture back: its journal holds on disk what a cache would write
        // again, and its acknowledgements end the stall soon.
        if (it.value()->keepsPace()) {
            CONTROLLER_TRACE(TraceVerbose, << "Dispatcher" << it.key() << "keeps pace, no disk cache");
            continue;
        }
        it.value()->startDiskCache();
    }
}

bool Controller::retireOldDispatchers()
{
    int const current = static_cast<int>(mpRules->ruleSetId());
    for (auto it = mqDispatchers.cbegin(); it != mqDispatchers.cend(); ++it) {
        if (it.value()->ruleSet() == current)
            continue;
        CONTROLLER_TRACE(TraceNormal, << "Retire dispatcher" << it.key());
        if (it.value()->streamType() == Dispatcher::eKindRemote) {
            // No destination of the rules in force is that node's: what it
            // holds goes with it.
            bool inDiskCache = false;
            CONTROLLER_TRACE(TraceAlways, << "Dispatcher" << it.key() << "drops" << it.value()->queuedBytes(inDiskCache)
                                          << "bytes" << (inDiskCache ? "with its disk cache" : ""));
            systemLog(eLogLevelWarning,
                      QStringLiteral("Replication to node %1m is no longer required: what was held for it is dropped"),
                      it.value()->node().fullName());
        }
        it.value()->send(QStringLiteral("ControllerRetire"));
    }
    return true;
}

void Controller::dispatcherSummary()
{
    for (auto it = mqDispatchers.cbegin(); it != mqDispatchers.cend(); ++it) {
        DispatcherInfoPtr const& info = it.value();
        CONTROLLER_TRACE(TraceDebug, << "*** Dispatcher summary for ID ****" << info->id() << info->streamType()
                                     << filterTypeName(info->filterType()) << "For ruleset" << info->ruleSet());
        if (info->streamType() == Dispatcher::eKindRemote)
            CONTROLLER_TRACE(TraceDebug, << "Destination" << info->node().fullName() << "Bandwidth File"
                                         << info->schedule() << "Compression" << info->compression());
        else
            CONTROLLER_TRACE(TraceDebug, << "Original Source" << info->source().fullName());
    }
}

void Controller::networkOutRate(quint64& minimum, quint64& maximum, quint64& value)
{
    minimum = 0;
    maximum = MAXIMUM_RATE;
    quint64 sum = 0;
    for (auto it = mqDispatchers.cbegin(); it != mqDispatchers.cend(); ++it) {
        if (it.value()->streamType() != Dispatcher::eKindRemote)
            continue;
        boost::shared_ptr<Quarn::SampleCollector> const samples = it.value()->sampleCollector();
        if (samples) {
            qint64 const average = samples->averageSamples();
            sum += average > 0 ? static_cast<quint64>(average) : 0;
        }
    }
    qint64 const resync = mpResyncNetOutSamples ? mpResyncNetOutSamples->averageSamples() : 0;
    sum += resync > 0 ? static_cast<quint64>(resync) : 0;
    value = sum > maximum ? maximum : sum;
}

void Controller::cacheUsage(quint64& minimum, quint64& maximum, quint64& value, QString& state, bool local)
{
    minimum = 0;
    maximum = 0;
    value = 0;
    state = QStringLiteral("1");
    int const current = static_cast<int>(mpRules->ruleSetId());
    quint64 selected = 0;
    bool onDisk = false;
    DispatcherInfoPtr first;
    for (auto it = mqDispatchers.cbegin(); it != mqDispatchers.cend(); ++it) {
        DispatcherInfoPtr const& info = it.value();
        bool const remote = info->streamType() == Dispatcher::eKindRemote;
        if (info->ruleSet() != current || remote == local) {
            CONTROLLER_TRACE(TraceDebug, << "Ignore dispatcher" << info->id());
            continue;
        }
        bool inDiskCache = false;
        value += info->queuedBytes(inDiskCache);
        onDisk = onDisk || inDiskCache;
        if (!first)
            first = info;
        ++selected;
    }
    if (selected == 0) {
        CONTROLLER_TRACE(TraceDebug, << "no suitable dispatchers");
        return;
    }
    if (onDisk) {
        maximum = selected * first->maxDiskCache();
        state = QStringLiteral("0");
    } else {
        maximum = selected * (mulMaxMemoryCache & 0xffffffffull);
    }
}

void Controller::shutdown()
{
    if (mpLogList) {
        FileLogState const state = mpLogList->state();
        moStateFile.writeFinal(state);
        CONTROLLER_TRACE(TraceNormal, << "Final state file is" << state.mulCurrentAck << state.mulCurrentPosition
                                      << state.msCurrentFile);
    }
    if (mpExchangeLogList) {
        FileLogState const state = mpExchangeLogList->state();
        moExchangeStateFile.writeFinal(state);
        CONTROLLER_TRACE(TraceNormal, << "Final exchange state file is" << state.mulCurrentAck
                                      << state.mulCurrentPosition << state.msCurrentFile);
    }
    collectorsStopping.store(true);
    if (mpLogList)
        mpLogList->resetTotal();
    for (auto const& list : {mpSyncList, mpAsyncList, mpLoggingList}) {
        if (list)
            list->resetTotal();
    }
    for (auto it = mqDispatchers.cbegin(); it != mqDispatchers.cend(); ++it)
        it.value()->send(QStringLiteral("ChildMgrShutdownPost"));
    for (Quarn::MsgAddress const& address :
         {moLoggerAddress, moNetCollectorAddress, moCleanupAddress, moAsyncCollectorAddress, moSyncCollectorAddress}) {
        if (address.isValid())
            Quarn::Msg(address, QStringLiteral("ControllerShutdown"), Quarn::XmlList()).send();
    }
}
