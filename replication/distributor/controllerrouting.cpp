// The controller's main road: taking entries out of the input lists, deciding
// which dispatchers carry each one, and turning the dispatchers'
// acknowledgements back into driver acknowledgements and journal positions.

#include "replication/distributor/controller.h"
#include "replication/distributor/netconnection.h"

#include "filtertools/logrecord.h"

#include "baselibrary/context.h"
#include "baselibrary/extent.h"
#include "baselibrary/trace.h"

#include <QByteArray>
#include <QMap>

#include <boost/make_shared.hpp>

#include <vector>

#define ROUTING_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString hex(std::uint64_t value)
{
    return QStringLiteral("0x") + QString::number(value, 16);
}

unsigned captureMode(LogRecord const& record)
{
    return record.flags & LOG_FLAG_COMMS_MODE_MASK;
}

QString messageText(LogRecord const& record)
{
    return record.item.msg.text == nullptr ? QString() : QString::fromUtf8(record.item.msg.text);
}

// Packs a view made by the controller and reads it back as a distributor
// entry from this node; null when the record library refuses the view.
DisLogEntryPtr entryFromView(LogRecord& view, Quarn::MachineName const& source)
{
    LogSegments segments;
    if (logRecordConvert(eLogConvertPack, &view, &segments) != eLogRecordOk)
        return DisLogEntryPtr();
    QByteArray packed;
    for (std::uint32_t i = 0; i < segments.count; ++i) {
        LogBuffer const& segment = segments.segment[i];
        ROUTING_TRACE(TraceDebug, << "Buffer" << i << "Size" << segment.length);
        ROUTING_TRACE(TraceDebug, << "Put buffer" << i << "at" << packed.size() << "Size" << segment.length);
        packed.append(segment.data, static_cast<int>(segment.length));
    }
    DisLogEntryPtr const entry = boost::make_shared<DisLogEntry>(source);
    Quarn::Extent cursor(packed.constData(), static_cast<unsigned>(packed.size()));
    if (!entry->logEntry().receive(cursor))
        return DisLogEntryPtr();
    return entry;
}

} // namespace

unsigned Controller::currentRuleSetId() const
{
    return mpRules ? mpRules->ruleSetId() : 0u;
}

Quarn::MsgResult Controller::processLogs(Quarn::Msg const&)
{
    if (mbSwitchingRules) {
        ROUTING_TRACE(TraceNormal, << "Ignore logs, we are switching current rules");
        return Quarn::eMsgResultHandled;
    }
    do {
        mbMoreLogs = false;
        forceDiskCacheIfStalled();
        LogListEntry item;
        if (mbSyncStarted && mpSyncList) {
            ROUTING_TRACE(TraceVerbose, << "Process Sync List");
            while (mpSyncList->next(item)) {
                moSyncAckController.add(item.mpoDisLogEntry->sequence());
                processLogEntry(item.mpoDisLogEntry);
            }
        }
        if (mbAsyncStarted && mpAsyncList) {
            ROUTING_TRACE(TraceVerbose, << "Process Async List");
            while (mpAsyncList->next(item))
                processLogEntry(item.mpoDisLogEntry);
        }
        // A journal's entries wait where they are while a dispatcher that
        // keeps pace is full: its acknowledgements wake this loop again.
        bool const held = (mpLogList || mpExchangeLogList) && journalHeld();
        if (mpLogList && !held) {
            ROUTING_TRACE(TraceVerbose, << "Process Log List");
            mbMoreLogs = processJournalEntry();
        }
        if (mpExchangeLogList && !held) {
            ROUTING_TRACE(TraceVerbose, << "Process Exchange Log List");
            if (mpExchangeLogList->next(item)) {
                processLogEntry(item.mpoDisLogEntry);
                mbMoreLogs = true;
            }
        }
        boost::mutex::scoped_lock lock(moNetConnectionsMutex);
        for (NetConnectionPtr const& connection : mqNetConnections)
            processNetEntry(connection);
    } while (mbMoreLogs);
    forceDiskCacheIfStalled();
    return Quarn::eMsgResultHandled;
}

bool Controller::journalHeld() const
{
    for (DispatcherInfoPtr const& dispatcher : mqDispatchers) {
        if (dispatcher && dispatcher->holdsJournal()) {
            ROUTING_TRACE(TraceVerbose, << "Dispatcher" << dispatcher->id() << "is full, the journal waits");
            return true;
        }
    }
    return false;
}

bool Controller::processJournalEntry()
{
    // The driver has begun its new file once the collector appends to any
    // file after the full one, whatever that file holds by now: nothing on a
    // quiet tree, already more than the limit after a burst of writes.
    if (mbLogFileSwitchPending && mpLogList->lastFileName() != msFullLogFile) {
        ROUTING_TRACE(TraceNormal, << "Filter log file switched to" << mpLogList->lastFileName());
        mbLogFileSwitchPending = false;
        processQueuedSnapshotRequests();
    }
    LogListEntry item;
    if (!mpLogList->next(item))
        return false;
    DisLogEntryPtr const& entry = item.mpoDisLogEntry;
    std::uint64_t const sequence = entry->sequence();
    if (sequence != mulExpectedLogSequence)
        ROUTING_TRACE(TraceNormal, << "Discontinuity, got" << hex(sequence) << "expected" << hex(mulExpectedLogSequence));
    mulExpectedLogSequence = sequence + 1;

    // The file first: a move onto the next file between the two reads then
    // shows as that file's small position rather than as the old file's.
    QString const file = mpLogList->lastFileName();
    std::uint64_t const position = mpLogList->lastAddedPosition();
    if (!mbLogFileSwitchPending && position >= mulMaxFilterLogSize && mpSyncCollector != nullptr) {
        ROUTING_TRACE(TraceNormal, << "Switch filter log file size now" << position);
        mpSyncCollector->sendStartNewLogFile();
        msFullLogFile = file;
        mbLogFileSwitchPending = true;
    }
    processLogEntry(entry);
    return true;
}

void Controller::processNetEntry(NetConnectionPtr const& connection)
{
    LogListItem item;
    if (!connection || !connection->nextLog(item))
        return;
    DisLogEntryPtr const& entry = item.mpoEntry;
    unsigned const current = currentRuleSetId();
    LogRecord const* const record = entry->logEntry().record();
    unsigned const entryRuleSet = record != nullptr ? record->ruleSet : 0u;
    if (current == 0) {
        ROUTING_TRACE(TraceNormal, << "Discard log message, we currently have no rules");
        entry->setAckCount(0);
        mbMoreLogs = true;
    } else if (entryRuleSet > current) {
        ROUTING_TRACE(TraceNormal, << "Log Message using new rule set" << entryRuleSet
                                   << "process this when we get the new rules");
        connection->requeueLog(item);
    } else {
        routeEntry(entry, mpRules, item.mtRules);
        mbMoreLogs = true;
    }
}

void Controller::processLogEntry(DisLogEntryPtr const& entry)
{
    LogEntry& logEntry = entry->logEntry();
    LogRecord const* record = logEntry.record();
    if (record == nullptr) {
        ROUTING_TRACE(TraceAlways, << "Log entry without a record, acknowledged at once");
        entry->setAckCount(0);
        return;
    }
    bool send = true;
    QList<unsigned> policies = logEntry.rules();
    unsigned entryRuleSet = record->ruleSet;
    std::uint64_t const sequence = record->sequence;
    unsigned const mode = captureMode(*record);
    unsigned const current = currentRuleSetId();
    bool const local = entry->source() == moMachineName;
    ROUTING_TRACE(TraceVerbose, << "Got log entry type" << record->packetType << entry->source().fullName()
                                << hex(sequence) << "Sync" << mode << record->ruleSet << policies.size());

    bool markSnapshot = false;
    if (record->packetType == ePacketLogMsg) {
        std::uint32_t const code = record->item.msg.type;
        QString const text = messageText(*record);
        bool const snapshotAccepted = mbPerformingSnapshot &&
                                      static_cast<int>(mode) == meCurrentSnapshotPolicyCommsMode &&
                                      text == msCurrentSnapShotCookie;
        switch (code) {
        case BINARY_LOG_TYPE_STARTUP:
            if (mode == eCommsJournaled && local && policies.isEmpty() && current != 0) {
                ROUTING_TRACE(TraceNormal, << "Handle BINARY_LOG_TYPE_STARTUP");
                policies = mpRules->localPolicyList(eCommsAny, eFilterFilesystem);
                if (!policies.isEmpty())
                    logEntry.addRules(policies);
                entryRuleSet = current;
            }
            break;
        case BINARY_LOG_TYPE_RULES_LOADED:
            if (policies.isEmpty()) {
                ROUTING_TRACE(TraceNormal, << "Handle BINARY_LOG_TYPE_RULES_LOADED");
                policies = mpRules->localPolicyList(static_cast<CommsModeE>(mode), eFilterFilesystem);
                if (!policies.isEmpty())
                    logEntry.addRules(policies);
                if (entryRuleSet == 0 && current != 0) {
                    ROUTING_TRACE(TraceNormal, << "Change rules loaded log to contain" << current);
                    logEntry.setRuleSet(current);
                    entryRuleSet = current;
                }
            }
            break;
        case BINARY_LOG_TYPE_SNAPSHOT_START:
            ROUTING_TRACE(TraceNormal, << "Got a start snapshot" << mbPerformingSnapshot
                                       << meCurrentSnapshotPolicyCommsMode << mode << text);
            if (snapshotAccepted) {
                if (mbSnapshotLogWanted)
                    mbWritingSnapshotLog = true;
                markSnapshot = true;
            } else {
                send = false;
                ROUTING_TRACE(TraceNormal, << "Reject start snapshot, cookie" << text << "current cookie"
                                           << msCurrentSnapShotCookie);
            }
            break;
        case BINARY_LOG_TYPE_SNAPSHOT_END:
            if (snapshotAccepted) {
                ROUTING_TRACE(TraceNormal, << "Got a END SNAPSHOT LOG");
                markSnapshot = true;
            } else {
                send = false;
                ROUTING_TRACE(TraceNormal, << "Reject end snapshot, cookie" << text << "current cookie"
                                           << msCurrentSnapShotCookie);
            }
            break;
        case BINARY_LOG_TYPE_PING_TEST:
            if (mode == eCommsJournaled && local && policies.isEmpty() && current != 0) {
                ROUTING_TRACE(TraceNormal, << "Got BINARY_LOG_TYPE_PING_TEST");
                policies = mpRules->localPolicyList(eCommsAny, eFilterFilesystem);
            }
            break;
        default:
            break;
        }
    }
    if (markSnapshot) {
        if (logEntry.record()->ruleSet == 0) {
            logEntry.setRuleSet(muiSnapshotRuleSetId);
            entryRuleSet = muiSnapshotRuleSetId;
        }
        if (policies.isEmpty()) {
            policies = {muiSnapshotPolicyId};
            logEntry.addRules(policies);
        }
    }

    if (logEntry.record()->packetType == ePacketPolicyEvent) {
        if (mode == eCommsSync)
            moSyncAckController.ack(sequence);
        if (logEntry.record()->ruleSet != 0) {
            ROUTING_TRACE(TraceNormal, << "Policy event using rules" << logEntry.record()->ruleSet);
        } else {
            ROUTING_TRACE(TraceNormal, << "Change Policy event to use rules" << current);
            logEntry.setRuleSet(current);
            entryRuleSet = current;
        }
    }

    record = logEntry.record();
    if (mbWritingSnapshotLog && static_cast<int>(mode) == meCurrentSnapshotPolicyCommsMode) {
        unsigned const kind = record->packetType;
        if (kind != ePacketLogHeader && kind != ePacketWrite && kind != ePacketWritePathPosix &&
            kind != ePacketWritePathWin) {
            if (kind == ePacketLogMsg && record->item.msg.type == BINARY_LOG_TYPE_SNAPSHOT_END &&
                messageText(*record) == msCurrentSnapShotCookie)
                mbWritingSnapshotLog = false;
            ROUTING_TRACE(TraceVerbose, << "Write sync log to file");
            Quarn::Extent const body = logEntry.body();
            if (moSnapshotLogFile.write(body.data(), body.size()) != body.size())
                ROUTING_TRACE(TraceAlways, << "Failed to write sync log to file");
        }
    }

    if (!send || policies.isEmpty() || sequence == 0) {
        ROUTING_TRACE(TraceVerbose, << "Do not send log" << hex(sequence) << "onwards");
        entry->setAckCount(0);
        return;
    }
    resolveRecordSids(entry);
    if (current == 0) {
        ROUTING_TRACE(TraceNormal, << "Discard log message, we currently have no rules");
        entry->setAckCount(0);
        return;
    }
    if (current < entryRuleSet) {
        ROUTING_TRACE(TraceAlways, << "Got log with ruleset" << entryRuleSet << "We are currently running ruleset"
                                   << current << "Discard, this should not happen in local case!!");
        entry->setAckCount(0);
        return;
    }
    QList<unsigned> policyIds;
    for (unsigned const ruleId : policies) {
        unsigned const policyId = mpRules->lookupPolicy(ruleId);
        if (!policyIds.contains(policyId))
            policyIds.append(policyId);
        if (mbLoggingEnabled && mpLoggingList) {
            ROUTING_TRACE(TraceVerbose, << "Send log" << hex(sequence) << "onto logging thread");
            // The logging list keeps the rule id where a journal list keeps
            // the record's position.
            LogListEntry logged;
            logged.mpoDisLogEntry = entry;
            logged.mulPosition = ruleId;
            if (mpLoggingList->add(logged) && moLoggerNotify.isValid())
                moLoggerNotify.sendOnce();
        }
    }
    if ((logEntry.record()->flags & LOG_FLAG_BLOCKED) != 0) {
        entry->setAckCount(0);
        return;
    }
    routeEntry(entry, mpRules, policyIds);
}

void Controller::routeEntry(DisLogEntryPtr const& entry, RulesPtr const& rules, QList<unsigned> const& policyIds)
{
    Rules::PolicyHash const routes = rules->dispatcherHash(entry->source());
    // Ordered by dispatcher id, so that queueing follows one fixed order.
    QMap<int, QList<unsigned>> perDispatcher;
    std::uint32_t acks = 0;
    for (unsigned const policyId : policyIds) {
        ROUTING_TRACE(TraceVerbose, << "Process policy" << policyId);
        auto const route = routes.constFind(static_cast<int>(policyId));
        if (route == routes.constEnd())
            continue;
        for (int const dispatcherId : route.value()) {
            QList<unsigned>& listed = perDispatcher[dispatcherId];
            if (!listed.contains(policyId)) {
                listed.append(policyId);
                ++acks;
            }
        }
    }
    if (perDispatcher.isEmpty()) {
        ROUTING_TRACE(TraceVerbose, << "Log has no route");
        entry->setAckCount(0);
        return;
    }
    ROUTING_TRACE(TraceVerbose, << "Have" << perDispatcher.size() << "dispatchers to send log too and need" << acks
                                << "acks");
    // Set before any dispatcher sees the entry: an early acknowledgement must
    // not complete an entry that other dispatchers have still to carry.
    entry->setAckCount(acks);
    for (auto it = perDispatcher.cbegin(); it != perDispatcher.cend(); ++it) {
        auto const dispatcher = mqDispatchers.constFind(it.key());
        if (dispatcher != mqDispatchers.constEnd() && dispatcher.value()) {
            dispatcher.value()->add(entry, it.value());
        } else {
            ROUTING_TRACE(TraceNormal, << "Dispatcher" << it.key() << "has gone, acknowledge its share");
            entry->ack(static_cast<std::uint32_t>(it.value().size()));
        }
    }
    ROUTING_TRACE(TraceVerbose, << "Expect" << acks << "acks for log entry" << hex(entry->sequence()));
}

bool Controller::processSyncAcks()
{
    ROUTING_TRACE(TraceDebug, << "Process sync Acks");
    bool stalled = false;
    if (!mpSyncList)
        return false;
    while (mpSyncList->pruneOneItem(stalled)) {
        std::uint64_t const sequence = mpSyncList->lastAck();
        ROUTING_TRACE(TraceVerbose, << "Sync ack, sequence number" << hex(sequence));
        moSyncAckController.ack(sequence);
    }
    return stalled;
}

bool Controller::processAsyncAcks()
{
    ROUTING_TRACE(TraceDebug, << "Process async Acks");
    bool stalled = false;
    if (!mpAsyncList)
        return false;
    if (mpAsyncList->prune(stalled))
        ROUTING_TRACE(TraceVerbose, << "Last Log Full ack was" << hex(mpAsyncList->lastAck()));
    return stalled;
}

bool Controller::processLogAcks()
{
    ROUTING_TRACE(TraceDebug, << "Process Log Acks");
    bool stalled = false;
    if (mpLogList && mpLogList->prune(stalled, false)) {
        FileLogState const state = mpLogList->state();
        ROUTING_TRACE(TraceVerbose, << "Last Log Full ack was" << hex(state.mulCurrentAck) << state.msCurrentFile
                                    << state.mulCurrentPosition);
        mbStateAdvanced = true;
    }
    if (mpExchangeLogList) {
        bool exchangeStalled = false;
        if (mpExchangeLogList->prune(exchangeStalled, false)) {
            FileLogState const state = mpExchangeLogList->state();
            ROUTING_TRACE(TraceVerbose, << "Last Exchange Log Full ack was" << hex(state.mulCurrentAck)
                                        << state.msCurrentFile << state.mulCurrentPosition);
            mbExchangeStateAdvanced = true;
        }
    }
    std::uint64_t const now = Quarn::Context::systemTime();
    if (now < mulNextStateWrite)
        return stalled;
    ROUTING_TRACE(TraceDebug, << "Write to state file at " << now);
    // An advance made between two due times is written at the next one, and
    // a failed write stays due until one succeeds.
    if (mpLogList && (mbStateAdvanced || moStateFile.retryPending())) {
        ROUTING_TRACE(TraceVerbose, << "Write filesystem state file");
        if (moStateFile.write(mpLogList->state()))
            mbStateAdvanced = false;
    }
    if (mpExchangeLogList && (mbExchangeStateAdvanced || moExchangeStateFile.retryPending())) {
        ROUTING_TRACE(TraceVerbose, << "Write exchange state file");
        if (moExchangeStateFile.write(mpExchangeLogList->state()))
            mbExchangeStateAdvanced = false;
    }
    mulNextStateWrite = now + static_cast<std::uint64_t>(muiStateFileWriteFrequency) * 1000u;
    return stalled;
}

void Controller::resolveRecordSids(DisLogEntryPtr const& entry)
{
    moAccountNames.resolveRecordSids(entry->logEntry());
}

void Controller::processSpoofedView(LogRecord& view)
{
    DisLogEntryPtr const entry = entryFromView(view, moMachineName);
    if (!entry) {
        ROUTING_TRACE(TraceAlways, << "Failed to make a log record of type" << view.packetType);
        return;
    }
    processLogEntry(entry);
}

void Controller::spoofRulesLoaded(int previousRuleSetId)
{
    std::vector<std::uint32_t> rules;
    if (mpRules) {
        for (unsigned const id : mpRules->localPolicyList(eCommsAny, eFilterFilesystem))
            rules.push_back(id);
    }
    QByteArray text = QByteArray::number(previousRuleSetId);
    LogRecord view{};
    view.sequence = ++mulSpoofSequence;
    view.packetType = ePacketLogMsg;
    view.time = static_cast<std::uint32_t>(Quarn::Context::systemTime() / 1000u);
    view.ruleSet = currentRuleSetId();
    view.rules.length = static_cast<std::uint32_t>(rules.size() * sizeof(std::uint32_t));
    view.rules.data = rules.empty() ? nullptr : reinterpret_cast<char*>(rules.data());
    view.item.msg.type = BINARY_LOG_TYPE_RULES_LOADED;
    view.item.msg.level = 1;
    view.item.msg.text = text.data();
    processSpoofedView(view);
}

void Controller::spoofLogMsg(int code, int ruleId, QString const& text)
{
    ROUTING_TRACE(TraceNormal, << "IN:spoofLogMsg" << code << ruleId << text);
    std::uint32_t rule = static_cast<std::uint32_t>(ruleId);
    QByteArray utf8 = text.toUtf8();
    LogRecord view{};
    view.sequence = ++mulSpoofSequence;
    view.packetType = ePacketLogMsg;
    view.time = static_cast<std::uint32_t>(Quarn::Context::systemTime() / 1000u);
    view.ruleSet = currentRuleSetId();
    view.rules.length = sizeof(rule);
    view.rules.data = reinterpret_cast<char*>(&rule);
    view.item.msg.type = static_cast<std::uint32_t>(code);
    view.item.msg.level = 1;
    view.item.msg.text = utf8.data();
    // A window's markers carry its policy's capture mode, as the driver's
    // copies on its synchronous and asynchronous ports do: the window takes
    // only markers of its own mode, so a made-up marker of another mode
    // would never open or close a synchronous or asynchronous window.
    if ((code == static_cast<int>(BINARY_LOG_TYPE_SNAPSHOT_START) ||
         code == static_cast<int>(BINARY_LOG_TYPE_SNAPSHOT_END)) &&
        mbPerformingSnapshot)
        view.flags = static_cast<std::uint32_t>(meCurrentSnapshotPolicyCommsMode) & LOG_FLAG_COMMS_MODE_MASK;
    processSpoofedView(view);
}

void Controller::spoofPolicyEvent(QString const& policy, QString const& operation, int rule, int opId,
                                  QString const& trigger, QString const& tag)
{
    std::uint32_t ruleId = static_cast<std::uint32_t>(rule);
    QByteArray policyText = policy.toUtf8();
    QByteArray operationText = operation.toUtf8();
    QByteArray triggerText = trigger.toUtf8();
    QByteArray tagText = tag.toUtf8();
    LogRecord view{};
    view.sequence = ++mulSpoofSequence;
    view.packetType = ePacketPolicyEvent;
    view.time = static_cast<std::uint32_t>(Quarn::Context::systemTime() / 1000u);
    view.ruleSet = currentRuleSetId();
    view.rules.length = sizeof(ruleId);
    view.rules.data = reinterpret_cast<char*>(&ruleId);
    view.item.policyEvent.rule = ruleId;
    view.item.policyEvent.operationId = static_cast<std::uint32_t>(opId);
    view.item.policyEvent.policy = policyText.data();
    view.item.policyEvent.operation = operationText.data();
    view.item.policyEvent.trigger = triggerText.data();
    view.item.policyEvent.tag = tagText.data();
    processSpoofedView(view);
}

void Controller::processQueuedSnapshotRequests()
{
    QList<Quarn::Msg> const queued = mqQueuedSnapshotRequests;
    mqQueuedSnapshotRequests.clear();
    for (Quarn::Msg const& request : queued)
        handleSnapshotBegin(request);
}
