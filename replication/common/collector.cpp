#include "replication/common/collector.h"

#include "replication/common/resyncrequiredbody.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <QSet>

using Quarn::Msg;
using Quarn::MsgAddress;
using Quarn::MsgResult;
using Quarn::XmlList;

#define COLLECTOR_TRACE(level, args) QTRACE(Quarn::eTraceApplication, level, args)

namespace {

QString const GOT_LOGS = QStringLiteral("CollectorGotLogsPost");
QString const SOURCE_DOWN = QStringLiteral("CollectorSourceDownPost");
QString const SOURCE_UP = QStringLiteral("CollectorSourceUpPost");
QString const RETIRE_NOW = QStringLiteral("CollectorRetireNowPost");
QString const RETIRED = QStringLiteral("CollectorRetiredPost");
QString const UNSTALLED = QStringLiteral("CollectorUnstalledPost");
QString const PING = QStringLiteral("DistribPingPost");
QString const PONG = QStringLiteral("DistribPongPost");
QString const UNDELIVERABLE = QStringLiteral("HubRtrUndeliverableMessagePost");
QString const LIST_STORES = QStringLiteral("DistribListStores");
QString const LIST_STORES_REPLY = QStringLiteral("DistribListStoresReply");
QString const RESYNC_REQUIRED = QStringLiteral("DistribResyncRequired");
QString const DISPATCHER_RETIRE = QStringLiteral("DispatcherRetire");
QString const MIRROR_DATA = QStringLiteral("DispatcherMirrorData");
QString const ACK_LOG = QStringLiteral("AckLog");
QString const DETAILS = QStringLiteral("DatachannelDetails");
QString const REPLICATION = QStringLiteral("Replication");

unsigned const SKIP_CHUNK = 64 * 1024;

void systemLog(QString const& category, QString const& text, QString const* parameter = nullptr)
{
    Quarn::Log* const log = Quarn::Context::logging();
    if (log == nullptr)
        return;
    log->initialiseMessage(category, eLogLevelFailure, Quarn::Log::Attributes()) << text;
    if (parameter != nullptr)
        *log << *parameter;
    log->sendMessage();
}

} // namespace

// ---- Conditions

class Collector::ConditionCheckAcks : public Quarn::MsgCondition {
public:
    explicit ConditionCheckAcks(Collector& collector) : moCollector(collector) {}
    bool done() override
    {
        if (!mbDone) {
            if (moCollector.state() == CMStopping)
                mbDone = true;
            else
                moCollector.checkAcks();
        }
        return mbDone;
    }

private:
    Collector& moCollector;
};

// Waits for the end of a stall: a sink's "CollectorUnstalledPost", or no
// live sink whose list is still stalled (a sink that ended releases it).
class Collector::ConditionUnstalled : public Quarn::MsgCondition {
public:
    explicit ConditionUnstalled(Collector& collector)
        : moCollector(collector),
          mpoHandler(new Quarn::MsgHandlerFunction([this](Msg const&) {
              mbDone = true;
              return Quarn::eMsgResultHandled;
          }))
    {
        moCollector.addMsgHandler(UNSTALLED, mpoHandler);
    }
    ~ConditionUnstalled() override { moCollector.removeMsgHandler(UNSTALLED); }
    bool done() override
    {
        if (!mbDone) {
            if (moCollector.state() == CMStopping) {
                mbDone = true;
            } else {
                moCollector.checkAcks();
                if (!moCollector.anySinkStalled())
                    mbDone = true;
            }
        }
        return mbDone;
    }
    void reset() override { mbDone = moCollector.state() == CMStopping; }

private:
    Collector& moCollector;
    Quarn::MsgHandlerPointer mpoHandler;
};

// ---- SinkInfo

Collector::SinkInfo::SinkInfo(boost::shared_ptr<boost::thread> const& thread, QString const& name,
                              LogListPtr const& logList, DataSinkPtr const& sink, MsgAddress const& pingAddress)
    : Child(thread, name, eFreeze, eDoNotShutdownOnExit), mpoLogList(logList), mpoSink(sink)
{
    moPing = Msg(pingAddress, PING, XmlList());
    moPing.setCookie(name);
}

void Collector::SinkInfo::ready()
{
    moGotLogs = Msg(address(), GOT_LOGS, XmlList());
    moSourceDown = Msg(address(), SOURCE_DOWN, XmlList());
}

// ---- Collector

Collector::Collector(Msg const& sourceData)
    : moSourceData(sourceData), muiCurrentRuleSet(0), muiPreviousRuleSet(0), mszText{}, mszDetails{},
      mbStalled(false), mpoAckWake(std::make_shared<AckWakeS>())
{
    if (moChannel)
        COLLECTOR_TRACE(TraceDebug, << "Channel Valid");
}

Collector::~Collector() = default;

QList<Collector::SinkInfoPtr> Collector::sinks() const
{
    QList<SinkInfoPtr> out;
    for (ChildPointer const& child : childList()) {
        SinkInfoPtr const info = boost::dynamic_pointer_cast<SinkInfo>(child);
        if (info)
            out.append(info);
    }
    return out;
}

void Collector::registerHandler(QString const& name, MsgResult (Collector::*handler)(Msg const&))
{
    addMsgHandler(name, Quarn::MsgHandlerPointer(
                            new Quarn::MsgHandlerFunction([this, handler](Msg const& msg) { return (this->*handler)(msg); })));
}

void Collector::run()
{
    initialize(CMRunning, eHonorHubShutdown);
    boost::shared_ptr<ConditionCheckAcks> const condition = boost::make_shared<ConditionCheckAcks>(*this);
    moDispatcher = moSourceData.source();
    muiCurrentRuleSet = moSourceData.get(QStringLiteral("RuleSet"), 0u);
    moRules = DisRules(muiCurrentRuleSet);
    moSource = Quarn::MachineName(moSourceData.get(QStringLiteral("Source"), QString()));
    moChannel = Quarn::Datachannel(condition, moSourceData.get(DETAILS, XmlList()), Quarn::Authorization());
    if (moChannel) {
        COLLECTOR_TRACE(TraceDebug, << "Channel Valid");
        std::lock_guard<std::mutex> lock(mpoAckWake->moLock);
        mpoAckWake->moChannel = moChannel;
    }
    XmlList reply;
    reply.set(DETAILS, moChannel.receiveDetails(), XmlList::eSetModify);
    moSourceData.reply(MIRROR_DATA, reply);
    ChildPointer const dispatcher(new Child(QStringLiteral("Dispatcher"), moDispatcher, Child::eDoNotWaitForExit,
                                            Child::eDoNotFreeze, Child::eShutdownOnExit));
    addPeer(dispatcher, false);
    registerHandler(LIST_STORES, &Collector::handleListStores);
    registerHandler(RETIRED, &Collector::handleSinkRetired);
    registerHandler(RESYNC_REQUIRED, &Collector::handleResyncRequired);
    registerHandler(DISPATCHER_RETIRE, &Collector::handleDispatcherRetire);
    receiveLoop();
    {
        std::lock_guard<std::mutex> lock(mpoAckWake->moLock);
        mpoAckWake->moChannel = Quarn::Datachannel();
    }
    moChannel.close();
    release();
}

void Collector::receiveLoop()
{
    startDataSinks();
    registerHandler(PONG, &Collector::handlePongPost);
    registerHandler(UNDELIVERABLE, &Collector::handleUndeliverable);
    while (state() != CMStopping)
        receiveOne();
}

void Collector::startDataSinks()
{
    if (!moRules.isValid()) {
        COLLECTOR_TRACE(TraceAlways, << "No rules");
        return;
    }
    for (DisStreamPtr const& stream : streams())
        startDataSink(stream);
}

void Collector::startDataSink(DisStreamPtr const& stream)
{
    QString const name = stream ? stream->name() : QString();
    if (name.isEmpty()) {
        COLLECTOR_TRACE(TraceAlways, << "Stream is not a data sink");
        return;
    }
    SinkInfoPtr info = boost::dynamic_pointer_cast<SinkInfo>(child(name));
    if (info) {
        COLLECTOR_TRACE(TraceNormal, << "Already have data sink" << name);
    } else {
        LogListPtr const list = boost::make_shared<LogList>();
        DataSinkPtr const sink = createDataSink(name, stream, list);
        if (!sink || !sink->isValid()) {
            systemLog(REPLICATION, QStringLiteral("Failed to start store '%1s'"), &name);
            return;
        }
        sink->setDispatcher(moDispatcher);
        // The channel's wait ends, and the acknowledgement check runs, as
        // soon as the sink's acknowledgement rises; else only at the end of
        // the wait's period, or with the next data.
        sink->setAckRaised([wake = mpoAckWake] {
            std::lock_guard<std::mutex> lock(wake->moLock);
            wake->moChannel.wake();
        });
        ReplayStreamPtr const replay = boost::dynamic_pointer_cast<ReplayStream>(stream);
        boost::shared_ptr<boost::thread> const thread(new boost::thread([sink] { sink->threadMain(); }));
        info = boost::make_shared<SinkInfo>(thread, name, list, sink,
                                            replay ? replay->sourceDistributor() : MsgAddress());
        addChild(info);
        if (waitForReady(info)) {
            COLLECTOR_TRACE(TraceNormal, << "data sink is ready" << name);
            info->ready();
            for (XmlList const& held : mtHeldResyncRequired.values(name))
                info->send(RESYNC_REQUIRED, held, QString());
        } else {
            COLLECTOR_TRACE(TraceAlways, << "Failed to create thread, invalid MsgConnectedPost message");
        }
        mtHeldResyncRequired.remove(name);
        // A sink that ended while starting serves no policy.
        if (!child(name))
            return;
    }
    for (unsigned const policy : stream->policyIds()) {
        COLLECTOR_TRACE(TraceVerbose, << "Add policy" << policy << "to hash");
        mtCurrentPolicies.insert(policy, info);
    }
}

void Collector::retireUnneededSinks()
{
    if (!moRules.isValid())
        return;
    QSet<unsigned> needed;
    for (DisStreamPtr const& stream : streams()) {
        ReplayStreamPtr const replay = boost::dynamic_pointer_cast<ReplayStream>(stream);
        if (replay)
            needed.insert(replay->replayId());
    }
    for (SinkInfoPtr const& info : sinks()) {
        ReplayStreamPtr const stream = info->sink()->stream();
        if (!stream || !needed.contains(stream->replayId())) {
            COLLECTOR_TRACE(TraceNormal, << "Replay thread" << info->name() << "no longer required");
            info->send(RETIRE_NOW, XmlList(), QString());
        } else {
            COLLECTOR_TRACE(TraceNormal, << "Replay thread" << info->name() << "needed for ruleset"
                                         << muiCurrentRuleSet);
        }
    }
}

bool Collector::anySinkStalled()
{
    for (SinkInfoPtr const& info : sinks()) {
        if (info->logList()->isStalled())
            return true;
    }
    return false;
}

void Collector::receiveOne()
{
    if (mbStalled) {
        ConditionUnstalled condition(*this);
        while (mbStalled) {
            MsgResult const result = Msg::wait(condition, -1);
            COLLECTOR_TRACE(TraceVerbose, << "Thread has unstalled");
            mbStalled = false;
            if (result != Quarn::eMsgResultOk) {
                COLLECTOR_TRACE(TraceAlways, << "IPC error");
                shutdownNow();
                break;
            }
            if (state() == CMStopping)
                break;
            if (anySinkStalled()) {
                mbStalled = true;
                condition.reset();
            } else {
                COLLECTOR_TRACE(TraceVerbose, << "All threads has unstalled");
            }
        }
    }
    if (state() == CMStopping)
        return;
    if (!moHeader.receive(moChannel)) {
        if (state() != CMStopping) {
            COLLECTOR_TRACE(TraceAlways, << "Failed to receive log header");
            systemLog(REPLICATION, QStringLiteral("Terminal Error: Failed to receive replication data"));
            state(CMStopping);
        }
        return;
    }
    if (moHeader.type() != LogHeader::eLogTypeEntry) {
        COLLECTOR_TRACE(TraceAlways, << "Received unexpected log type" << moHeader.type());
        return;
    }
    LogEntryPtr const entry = boost::make_shared<LogEntry>();
    if (!receiveBody(*entry)) {
        COLLECTOR_TRACE(TraceAlways, << "Failed to make log from message");
        if (state() != CMStopping) {
            systemLog(QStringLiteral("Mirror"), QStringLiteral("Failed to receive replication data"));
            resyncAllSinks(QStringLiteral("failed to decode log"));
        }
        return;
    }
    entry->reindex(nullptr, nullptr);
    LogRecord const* const record = entry->record();
    unsigned const ruleSet = record ? record->ruleSet : 0;
    if (ruleSet > muiCurrentRuleSet) {
        muiPreviousRuleSet = muiCurrentRuleSet;
        muiCurrentRuleSet = ruleSet;
        moRules = DisRules(muiCurrentRuleSet);
        COLLECTOR_TRACE(TraceNormal, << "Start additional data sinks for rule set" << muiCurrentRuleSet);
        mtPreviousPolicies.clear();
        mtPreviousPolicies.swap(mtCurrentPolicies);
        startDataSinks();
        retireUnneededSinks();
        COLLECTOR_TRACE(TraceNormal, << "Current Policy" << muiCurrentRuleSet << "Hash size"
                                     << static_cast<int>(mtCurrentPolicies.size()) << "Previous Policy"
                                     << muiPreviousRuleSet << "Hash size"
                                     << static_cast<int>(mtPreviousPolicies.size()));
    }
    COLLECTOR_TRACE(TraceVerbose, << "PolicyIdList size" << static_cast<int>(moHeader.policyIds().size())
                                  << entry->sequence());
    QList<SinkInfoPtr> chosen;
    for (unsigned const policy : moHeader.policyIds()) {
        QList<SinkInfoPtr> found;
        if (ruleSet == muiCurrentRuleSet) {
            COLLECTOR_TRACE(TraceDebug, << "Check" << policy << "Current Policies" << ruleSet);
            found = mtCurrentPolicies.values(policy);
        } else if (ruleSet == muiPreviousRuleSet) {
            COLLECTOR_TRACE(TraceDebug, << "Check" << policy << "Previous Policies" << ruleSet);
            found = mtPreviousPolicies.values(policy);
        } else {
            COLLECTOR_TRACE(TraceVerbose, << "Ruleset" << ruleSet << "not" << muiCurrentRuleSet << "or"
                                          << muiPreviousRuleSet);
        }
        if (found.isEmpty())
            COLLECTOR_TRACE(TraceVerbose, << "Received log for unhandled policy" << policy);
        for (SinkInfoPtr const& info : found) {
            if (!chosen.contains(info))
                chosen.append(info);
        }
    }
    for (SinkInfoPtr const& info : chosen) {
        COLLECTOR_TRACE(TraceDebug, << entry->sequence() << "for target" << info->sink()->stream()->storeName());
        handOver(info, entry);
    }
}

// Reads exactly the body the header announced and decodes it from memory, so
// that a body that does not decode is skipped whole and the channel stays in
// step for the next header.
bool Collector::receiveBody(LogEntry& entry)
{
    unsigned const size = moHeader.bodySize();
    if (size == 0)
        return false;
    if (size > LOG_RECORD_BUFFER_MAX) {
        skipBytes(size);
        return false;
    }
    mqBody.resize(static_cast<qsizetype>(size));
    if (moChannel.receivePolled(mqBody.data(), size) != Quarn::Datachannel::eOk) {
        if (state() != CMStopping) {
            COLLECTOR_TRACE(TraceAlways, << "Failed to receive the log body");
            state(CMStopping);
        }
        return false;
    }
    Quarn::Extent cursor(mqBody.constData(), size);
    return entry.receive(cursor, mszText, mszDetails) && cursor.available() == 0;
}

void Collector::skipBytes(unsigned size)
{
    QByteArray chunk(static_cast<qsizetype>(SKIP_CHUNK), '\0');
    while (size != 0) {
        unsigned const n = qMin(size, SKIP_CHUNK);
        if (moChannel.receivePolled(chunk.data(), n) != Quarn::Datachannel::eOk) {
            state(CMStopping);
            return;
        }
        size -= n;
    }
}

void Collector::handOver(SinkInfoPtr const& info, LogEntryPtr const& entry)
{
    if (info->sink()->ackSequence() >= entry->sequence())
        return;
    if (info->logList()->add(entry) == 1) {
        info->gotLogs().sendOnce();
        return;
    }
    if (info->logList()->isStalled()) {
        COLLECTOR_TRACE(TraceVerbose, << "Thread has stalled" << info->name());
        mbStalled = true;
    }
}

void Collector::resyncAllSinks(QString const& reason)
{
    XmlList body;
    body.set(ResyncRequiredBody::REASON, reason, XmlList::eSetModify);
    for (SinkInfoPtr const& info : sinks())
        info->send(RESYNC_REQUIRED, body, QString());
}

void Collector::checkAcks()
{
    COLLECTOR_TRACE(TraceDebug, << "Check acks");
    QList<QPair<unsigned, std::uint64_t>> items;
    for (SinkInfoPtr const& info : sinks()) {
        DataSinkPtr const& sink = info->sink();
        if (sink->commsMode() != eCommsSync && sink->stream()) {
            COLLECTOR_TRACE(TraceDebug, << "Get the current sequence number");
            std::uint64_t const sequence = sink->ackSequence();
            COLLECTOR_TRACE(TraceDebug, << "Got the current sequence number" << Quarn::hex << sequence);
            for (unsigned const policy : sink->stream()->policyIds())
                items.append(qMakePair(policy, sequence));
        }
        if (sink->hasPartialPaths())
            info->gotLogs().sendOnce();
        if (sink->wantsPing())
            info->ping().send();
    }
    while (!items.isEmpty()) {
        auto const [policy, first] = items.takeFirst();
        std::uint64_t sequence = first;
        COLLECTOR_TRACE(TraceDebug, << "Find any other acks for policy" << policy << "among"
                                    << static_cast<int>(items.size()) << "other acks");
        for (auto it = items.begin(); it != items.end();) {
            if (it->first == policy) {
                if (it->second < sequence)
                    sequence = it->second;
                COLLECTOR_TRACE(TraceDebug, << "Remove matching policy, ack now" << Quarn::hex << sequence);
                it = items.erase(it);
            } else {
                COLLECTOR_TRACE(TraceDebug, << "Policy" << it->first << "does not match");
                ++it;
            }
        }
        auto const last = mtLastAcknowledged.constFind(policy);
        if (last == mtLastAcknowledged.cend() || last.value() < sequence) {
            mtLastAcknowledged.insert(policy, sequence);
            Msg ack(moDispatcher, ACK_LOG, XmlList());
            ack.set(QStringLiteral("OrigSource"), moSource, XmlList::eSetModify);
            ack.set(QStringLiteral("SequenceNumber"), static_cast<unsigned long long>(sequence), XmlList::eSetModify);
            ack.set(QStringLiteral("Policy"), policy, XmlList::eSetModify);
            ack.send();
        }
    }
}

// ---- Handlers

MsgResult Collector::handleListStores(Msg const& msg)
{
    COLLECTOR_TRACE(TraceNormal, << "Collector handle list stores");
    XmlList reply;
    for (SinkInfoPtr const& info : sinks()) {
        DataSinkPtr const& sink = info->sink();
        ReplayStreamPtr const& stream = sink->stream();
        if (!stream)
            continue;
        XmlList details;
        details.set(QStringLiteral("StoreType"),
                    stream->type() == DisStream::eRepository ? QStringLiteral("Repository") : QStringLiteral("Mirror"),
                    XmlList::eSetModify);
        details.set(QStringLiteral("SourceNode"), stream->sourceMachine().fullName().section(QLatin1Char('@'), 0, 0),
                    XmlList::eSetModify);
        details.set(QStringLiteral("SourceName"), stream->sourceKey(), XmlList::eSetModify);
        details.set(QStringLiteral("StoreName"), stream->storeName(), XmlList::eSetModify);
        details.set(QStringLiteral("StoreNeedsResync"), (sink->stateFile().flags() & StateFile::RESYNC_REQUIRED) != 0,
                    XmlList::eSetModify);
        details.set(QStringLiteral("StoreResycing"), sink->isResyncing(), XmlList::eSetModify);
        details.set(QStringLiteral("StoreValidating"), sink->isValidating(), XmlList::eSetModify);
        details.set(QStringLiteral("StoreAddress"), info->address().toXml(), XmlList::eSetModify);
        reply.set(QStringLiteral("StoreDetails"), details, XmlList::eSetCreate);
    }
    msg.reply(LIST_STORES_REPLY, reply);
    return Quarn::eMsgResultHandled;
}

void Collector::forgetSink(MsgAddress const& address, bool byAddress, SinkInfoPtr const& info)
{
    auto drop = [&](QMultiHash<unsigned, SinkInfoPtr>& hash, char const* text) {
        for (auto it = hash.begin(); it != hash.end();) {
            if (byAddress ? it.value()->address() == address : it.value() == info) {
                COLLECTOR_TRACE(TraceNormal, << text);
                it = hash.erase(it);
            } else {
                ++it;
            }
        }
    };
    drop(mtCurrentPolicies, "Found thread to retire in the current hash");
    drop(mtPreviousPolicies, "Found thread to retire in the previous hash");
}

MsgResult Collector::handleSinkRetired(Msg const& msg)
{
    COLLECTOR_TRACE(TraceNormal, << "handle a data sink retiring");
    forgetSink(msg.source(), true, SinkInfoPtr());
    return Quarn::eMsgResultHandled;
}

void Collector::pruneGoneSinks()
{
    QList<SinkInfoPtr> const live = sinks();
    QSet<SinkInfo*> alive;
    for (SinkInfoPtr const& info : live)
        alive.insert(info.get());
    QList<SinkInfoPtr> gone;
    for (auto const& hash : {&mtCurrentPolicies, &mtPreviousPolicies}) {
        for (auto it = hash->cbegin(); it != hash->cend(); ++it) {
            if (!alive.contains(it.value().get()) && !gone.contains(it.value()))
                gone.append(it.value());
        }
    }
    for (SinkInfoPtr const& info : gone) {
        COLLECTOR_TRACE(TraceNormal, << "Data sink" << info->name() << "has ended");
        forgetSink(MsgAddress(), false, info);
    }
}

MsgResult Collector::handleResyncRequired(Msg const& msg)
{
    COLLECTOR_TRACE(TraceNormal, << "handle a resync required");
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    ResyncRequiredBody const body(msg.body());
    if (Quarn::MachineName(body.source()) != moSource) {
        COLLECTOR_TRACE(TraceNormal, << "Ignore resync required, its from original node" << body.source()
                                     << "This replay is for" << moSource.fullName());
        return Quarn::eMsgResultHandled;
    }
    XmlList out;
    out.set(ResyncRequiredBody::REASON, body.reason(), XmlList::eSetModify);
    for (SinkInfoPtr const& info : sinks()) {
        ReplayStreamPtr const& stream = info->sink()->stream();
        bool wanted = body.policies().isEmpty();
        if (!wanted && stream) {
            for (unsigned const policy : stream->policyIds()) {
                if (body.policies().contains(policy)) {
                    wanted = true;
                    break;
                }
            }
        }
        // A sink still starting has no address yet: it is told once ready.
        if (wanted && !info->send(RESYNC_REQUIRED, out, QString())) {
            COLLECTOR_TRACE(TraceNormal, << "Data sink" << info->name() << "not ready, hold the resync required");
            mtHeldResyncRequired.insert(info->name(), out);
        }
    }
    return Quarn::eMsgResultHandled;
}

MsgResult Collector::handleDispatcherRetire(Msg const& msg)
{
    if (deferred(msg))
        return Quarn::eMsgResultHandled;
    if (msg.source() != moDispatcher) {
        COLLECTOR_TRACE(TraceAlways, << "Ignore DispatcherRetire not from the dispatcher");
        return Quarn::eMsgResultHandled;
    }
    COLLECTOR_TRACE(TraceNormal, << "handle dispatcher retired (load rule set 0)");
    for (SinkInfoPtr const& info : sinks())
        info->send(RETIRE_NOW, XmlList(), QString());
    state(CMStopping);
    return Quarn::eMsgResultHandled;
}

MsgResult Collector::handlePongPost(Msg const& msg)
{
    COLLECTOR_TRACE(TraceVerbose, << "Got a pong from the source distributor");
    QString const cookie = msg.getCookie();
    XmlList body;
    body.set(QStringLiteral("When"), msg.get(QStringLiteral("When"), 0u), XmlList::eSetModify);
    for (SinkInfoPtr const& info : sinks()) {
        COLLECTOR_TRACE(TraceDebug, << "Check next thread" << info->name());
        if (info->name() == cookie) {
            info->send(SOURCE_UP, body, QString());
            break;
        }
    }
    return Quarn::eMsgResultHandled;
}

MsgResult Collector::handleUndeliverable(Msg const& msg)
{
    COLLECTOR_TRACE(TraceVerbose, << "Got an undeliverable message");
    if (msg.get(QStringLiteral("Name"), QString()) == PING) {
        QString const cookie = msg.get(QStringLiteral("Cookie"), QString());
        for (SinkInfoPtr const& info : sinks()) {
            if (info->name() == cookie) {
                info->sourceDown().sendOnce();
                break;
            }
        }
    }
    return Quarn::eMsgResultNotHandled;
}

void Collector::checkState(bool& changed, MsgResult& result, Msg const& msg)
{
    COLLECTOR_TRACE(TraceDebug, << "IN:checkState" << changed << result << msg.name() << state() << childCount());
    ChildManager::checkState(changed, result, msg);
    if (changed) {
        switch (state()) {
        case CMFreezing:
            COLLECTOR_TRACE(TraceNormal, << "Preparing to freeze collector for" << moSource.fullName());
            break;
        case CMFrozen:
            COLLECTOR_TRACE(TraceNormal, << "Collector for " << moSource.fullName() << "is frozen");
            break;
        case CMThawing:
            COLLECTOR_TRACE(TraceNormal, << "Collector for " << moSource.fullName() << "is thawing");
            break;
        case CMRunning:
            COLLECTOR_TRACE(TraceNormal, << "Collector for " << moSource.fullName() << "is thawed");
            break;
        default:
            break;
        }
    } else {
        simpleFreezeCheckState(changed, result, msg);
        if (changed) {
            for (SinkInfoPtr const& info : sinks())
                info->gotLogs().sendOnce();
        }
    }
    pruneGoneSinks();
    COLLECTOR_TRACE(TraceDebug, << "OUT:checkState" << changed << result << msg.name() << state() << childCount());
}
