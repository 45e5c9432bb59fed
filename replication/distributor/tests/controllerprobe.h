#ifndef REPLICATION_DISTRIBUTOR_TESTS_CONTROLLERPROBE_H
#define REPLICATION_DISTRIBUTOR_TESTS_CONTROLLERPROBE_H

// What the routing, heartbeat and replication-control tests share: a view
// into one controller's members (the controller is built but never run: the
// test sets the state a start-up would have made), capture records made to
// measure, rule sets written under the test hub's rules base, and a context
// of the test attached under another process's name that records what it is
// sent.

#include "replication/distributor/controller.h"
#include "replication/distributor/tests/dispatchtesthub.h"
#include "test/support/msgwait.h"

#include "filtertools/logrecord.h"
#include "filtertools/tests/logrecordsamples.h"

#include "baselibrary/context.h"
#include "baselibrary/extent.h"
#include "baselibrary/fixedpath.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgcondition.h"
#include "baselibrary/xmllist.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <boost/make_shared.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

struct ControllerProbe {
    using LogLines = QList<QPair<unsigned, QString>>;

    // The state a start-up leaves before any entry is processed.
    static void prepare(Controller& c, LogLines& log)
    {
        c.moMachineName = Quarn::Context::machineName();
        c.moOwnAddress = Quarn::Context::address();
        c.moNodeMetricsAddress = Quarn::MsgAddress(QStringLiteral("NodeMetrics"), QStringLiteral("Stats"));
        c.mpRules = boost::make_shared<Rules>();
        c.mpSyncList = std::make_shared<MemoryLogList>();
        c.mpAsyncList = std::make_shared<MemoryLogList>();
        c.mpLoggingList = std::make_shared<MemoryLogList>();
        c.mbSyncStarted = true;
        c.mbAsyncStarted = true;
        c.mpNetInSamples = boost::make_shared<Quarn::SampleCollector>(1, 5);
        c.mpResyncNetInSamples = boost::make_shared<Quarn::SampleCollector>(1, 5);
        c.mpResyncNetOutSamples = boost::make_shared<Quarn::SampleCollector>(1, 5);
        c.mtControlLogHook = [&log](unsigned level, QString const& text) { log.append(qMakePair(level, text)); };
    }

    static RulesPtr& rules(Controller& c) { return c.mpRules; }
    static QHash<int, DispatcherInfoPtr>& dispatchers(Controller& c) { return c.mqDispatchers; }
    static QList<NetConnectionPtr>& netConnections(Controller& c) { return c.mqNetConnections; }
    static std::shared_ptr<FileLogList>& logList(Controller& c) { return c.mpLogList; }
    static std::shared_ptr<MemoryLogList>& syncList(Controller& c) { return c.mpSyncList; }
    static std::shared_ptr<MemoryLogList>& asyncList(Controller& c) { return c.mpAsyncList; }
    static std::shared_ptr<MemoryLogList>& loggingList(Controller& c) { return c.mpLoggingList; }
    static bool& loggingEnabled(Controller& c) { return c.mbLoggingEnabled; }
    static bool& switchingRules(Controller& c) { return c.mbSwitchingRules; }
    static bool& replicationStopped(Controller& c) { return c.mbReplicationStopped; }
    static bool& logFileSwitchPending(Controller& c) { return c.mbLogFileSwitchPending; }
    static std::uint64_t& maxFilterLogSize(Controller& c) { return c.mulMaxFilterLogSize; }
    static std::uint64_t& nextStateWrite(Controller& c) { return c.mulNextStateWrite; }
    static DistributorStateFile& stateFile(Controller& c) { return c.moStateFile; }
    static ChannelCollector*& syncCollector(Controller& c) { return c.mpSyncCollector; }
    static SyncAckController& syncAcks(Controller& c) { return c.moSyncAckController; }
    static Quarn::MsgAddress& resyncProcess(Controller& c) { return c.moResyncProcessAddress; }
    static DispatcherInfoPtr& resyncDispatcher(Controller& c) { return c.mpResyncDispatcher; }
    static boost::shared_ptr<Quarn::SampleCollector>& netInSamples(Controller& c) { return c.mpNetInSamples; }
    static boost::shared_ptr<Quarn::SampleCollector>& resyncNetInSamples(Controller& c)
    {
        return c.mpResyncNetInSamples;
    }
    static void snapshot(Controller& c, QString const& cookie, int mode, unsigned policy, unsigned ruleSet)
    {
        c.mbPerformingSnapshot = true;
        c.msCurrentSnapShotCookie = cookie;
        c.meCurrentSnapshotPolicyCommsMode = mode;
        c.muiSnapshotPolicyId = policy;
        c.muiSnapshotRuleSetId = ruleSet;
    }

    static void snapshotLog(Controller& c, QString const& path)
    {
        c.mbSnapshotLogWanted = true;
        c.moSnapshotLogFile.create(path, Quarn::RawFile::eReadWrite);
    }
    static bool writingSnapshotLog(Controller const& c) { return c.mbWritingSnapshotLog; }
    static void closeSnapshotLog(Controller& c) { c.moSnapshotLogFile.close(); }
    static void processLogs(Controller& c) { c.processLogs(Quarn::Msg()); }
    static void processLogEntry(Controller& c, DisLogEntryPtr const& entry) { c.processLogEntry(entry); }
    static bool processLogAcks(Controller& c) { return c.processLogAcks(); }
    static void spoofRulesLoaded(Controller& c, int previous) { c.spoofRulesLoaded(previous); }
    static void spoofPolicyEvent(Controller& c, QString const& policy, int rule)
    {
        c.spoofPolicyEvent(policy, QStringLiteral("Backup"), rule, 3, QStringLiteral("None"), QStringLiteral("t"));
    }
    static void heartbeat(Controller& c) { c.handleHeartbeat(Quarn::Msg()); }
    static void sendResyncBandwidth(Controller& c) { c.sendResyncBandwidth(); }
    static void networkInRate(Controller& c, quint64& minimum, quint64& maximum, quint64& current)
    {
        c.networkInRate(minimum, maximum, current);
    }
    static Quarn::MsgResult handle(Controller& c, QString const& name, Quarn::Msg const& message)
    {
        using Handler = Quarn::MsgResult (Controller::*)(Quarn::Msg const&);
        static QHash<QString, Handler> const handlers{
            {QStringLiteral("ResncNwInPost"), &Controller::handleResyncNetworkIn},
            {QStringLiteral("ResncNwOutPost"), &Controller::handleResyncNetworkOut},
            {QStringLiteral("ResyncCompletePost"), &Controller::handleResyncComplete},
            {QStringLiteral("HubRtrProcessExitedPost"), &Controller::handleProcessExited},
            {QStringLiteral("DistributorStopReplication"), &Controller::handleStopReplication},
            {QStringLiteral("DistributorStartReplication"), &Controller::handleStartReplication},
            {QStringLiteral("DistributorPauseReplication"), &Controller::handlePauseReplication},
            {QStringLiteral("DistributorResumeReplication"), &Controller::handleResumeReplication},
            {QStringLiteral("DiskSpaceCriticalPost"), &Controller::handleDiskSpaceCritical},
            {QStringLiteral("DistribFilterStatePost"), &Controller::handleFilterState},
            {QStringLiteral("ResyncSnapshotBeginRequest"), &Controller::handleSnapshotBegin},
            {QStringLiteral("ResyncSnapshotEndPost"), &Controller::handleSnapshotEnd}};
        return (c.*handlers.value(name))(message);
    }
    static bool installFilterRules(Controller& c, int ruleSetId) { return c.installFilterRules(ruleSetId); }
    // Follows the node manager's master reports, as a running controller does.
    static void watchMaster(Controller& c)
    {
        c.mpMasterState = std::make_unique<Quarn::MasterReachable>(
            Quarn::MasterReachable::Callback(new boost::function<void()>([] {})));
    }
    static bool replicationControlAllowed(Controller const& c, Quarn::Msg const& message)
    {
        return c.senderAllowed(message, Controller::eSenderOwnOrMaster);
    }
};

namespace ControllerTesting {

int const WAIT_SECONDS = 60;
// Policy ids of the fixture policies: Documents (journaled, rules 1-10),
// Projects (sync, rules 11-20).
unsigned const DOCUMENTS = 1;
unsigned const PROJECTS = 11;

inline Quarn::XmlList emptyList()
{
    Quarn::XmlList made;
    made.clear();
    return made;
}

template <typename T> Quarn::XmlList with(Quarn::XmlList made, QString const& name, T const& value)
{
    made.set(name, value, Quarn::XmlList::eSetCreate);
    return made;
}

// A replication stream of the policies to a node.
inline Quarn::XmlList replication(QString const& target, unsigned nodeId, QStringList const& policies,
                                  QString const& schedule)
{
    Quarn::XmlList const machine = with(with(emptyList(), QStringLiteral("Name"), target), QStringLiteral("OsType"), 3u);
    Quarn::XmlList made = with(emptyList(), QStringLiteral("TargetMachines"),
                               with(emptyList(), QStringLiteral("Machine"), machine));
    made = with(made, QStringLiteral("NodeId"), nodeId);
    made = with(made, QStringLiteral("NetworkCompression"), false);
    Quarn::XmlList names = emptyList();
    for (QString const& name : policies)
        names = with(names, QStringLiteral("Policy"), name);
    made = with(made, QStringLiteral("Policies"), names);
    made = with(made, QStringLiteral("ScheduleFile"), schedule);
    return with(made, QStringLiteral("BatchMode"), false);
}

// A repository stream of Projects (or Documents) from `source` into this node.
inline Quarn::XmlList repository(unsigned replayId, QString const& source, QString const& self,
                                 bool documents = false)
{
    Quarn::XmlList made = with(emptyList(), QStringLiteral("ReplayId"), replayId);
    made = with(made, QStringLiteral("NodeId"), 2u);
    made = with(made, QStringLiteral("SourceMachine"),
                with(with(emptyList(), QStringLiteral("Name"), source), QStringLiteral("OsType"), 3u));
    made = with(made, QStringLiteral("Route"), with(emptyList(), QStringLiteral("Name"), self));
    Quarn::XmlList const policy =
        with(with(emptyList(), QStringLiteral("FirstRule"), documents ? 1u : 11u), QStringLiteral("DataOp"),
             documents ? 1u : 4u);
    made = with(made, QStringLiteral("Policies"),
                with(emptyList(), documents ? QStringLiteral("Documents") : QStringLiteral("Projects"), policy));
    Quarn::XmlList store = with(emptyList(), QStringLiteral("StoreName"), QStringLiteral("Store %1").arg(replayId));
    store = with(store, QStringLiteral("Target"), QStringLiteral("/store/%1").arg(replayId));
    return with(made, QStringLiteral("Repository"), store);
}

inline bool writeFile(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Writes rule set `id` of the fixture policies and the streams; its filter
// rules are `filterRules` unless null.
inline bool writeRuleSet(unsigned id, QList<Quarn::XmlList> const& replications, QList<Quarn::XmlList> const& replays,
                         QByteArray const& filterRules = QByteArray())
{
    QString const directory = Quarn::FixedPath::rules(id);
    if (!QDir().mkpath(directory))
        return false;
    QFile::remove(directory + QLatin1Char('/') + DisRules::POLICY_RULES);
    if (!QFile::copy(QStringLiteral(QUARN_SOURCE_DIR "/replication/common/tests/fixtures/ruleset/") +
                         DisRules::POLICY_RULES,
                     directory + QLatin1Char('/') + DisRules::POLICY_RULES))
        return false;
    auto file = [&directory](QString const& name, QString const& item, QList<Quarn::XmlList> const& stanzas) {
        Quarn::XmlList content = emptyList();
        for (Quarn::XmlList const& stanza : stanzas)
            content.set(item, stanza, Quarn::XmlList::eSetCreate);
        return writeFile(directory + QLatin1Char('/') + name,
                         stanzas.isEmpty() ? QByteArray("<quarnxmllist>\n</quarnxmllist>\n") : content.toBinary());
    };
    bool written = file(DisRules::DISPATCHER_RULES, QStringLiteral("ReplicationStream"), replications) &&
                   file(DisRules::FORWARD_RULES, QStringLiteral("ForwardStream"), {}) &&
                   file(DisRules::REPLAY_RULES, QStringLiteral("ReplayStream"), replays);
    if (!filterRules.isNull())
        written = written && writeFile(directory + QStringLiteral("/filterrules.cfg"), filterRules);
    return written;
}

struct EntryShape {
    std::uint64_t sequence = 1;
    QList<unsigned> rules;
    unsigned ruleSet = 1;
    unsigned mode = eCommsJournaled;
    std::uint32_t packetType = ePacketWritePathPosix;
    std::uint32_t extraFlags = 0;
    std::uint32_t messageType = 0;
    QByteArray messageText;
};

// An entry of `source` made to the shape.
inline DisLogEntryPtr makeEntry(EntryShape const& shape, Quarn::MachineName const& source)
{
    LogRecordSamples::Sample sample(shape.packetType, shape.sequence, 1, 16);
    LogRecord* const view = sample.record();
    view->flags = shape.mode | shape.extraFlags;
    view->ruleSet = shape.ruleSet;
    std::vector<std::uint32_t> rules(shape.rules.cbegin(), shape.rules.cend());
    view->rules.length = static_cast<std::uint32_t>(rules.size() * 4);
    view->rules.data = rules.empty() ? nullptr : reinterpret_cast<char*>(rules.data());
    QByteArray text = shape.messageText;
    if (shape.packetType == ePacketLogMsg) {
        view->item.msg.type = shape.messageType;
        view->item.msg.text = text.data();
    }
    std::vector<unsigned char> const bytes = LogRecordSamples::pack(view);
    DisLogEntryPtr const entry = boost::make_shared<DisLogEntry>(source);
    Quarn::Extent cursor(reinterpret_cast<char const*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    if (bytes.empty() || !entry->logEntry().receive(cursor))
        return DisLogEntryPtr();
    return entry;
}

// What a dispatcher's queue holds: sequence and policies of each entry.
inline QList<QPair<std::uint64_t, QList<unsigned>>> drain(DispatcherInfo& info)
{
    QList<QPair<std::uint64_t, QList<unsigned>>> out;
    boost::condition_variable condition;
    LogListItem item;
    while (info.list().nextSend(item, condition) != DispatcherLogList::eNextNone)
        out.append(qMakePair(item.mpoEntry->sequence(), item.mtRules));
    return out;
}

// Serves this context's messages until `predicate` holds.
inline bool waitUntil(std::function<bool()> const& predicate, int seconds = WAIT_SECONDS)
{
    return serveUntil(predicate, seconds);
}

// A context of the test attached to the hub under another process's name,
// on a thread of its own, recording the name and body of every message.
class Recorder {
public:
    struct Received {
        QString msName;
        Quarn::XmlList moBody;
    };

    Recorder(QString const& name, QString const& group) : msName(name), msGroup(group) {}
    ~Recorder() { stop(); }

    // Where messages to the recorder go.
    Quarn::MsgAddress address() const { return Quarn::MsgAddress(msName, msGroup); }

    bool start()
    {
        std::promise<bool> attached;
        std::future<bool> done = attached.get_future();
        moThread = std::thread([this, &attached] {
            bool const ran = Quarn::Context::run(
                [this, &attached] {
                    attached.set_value(true);
                    while (!mbStop) {
                        Quarn::Msg const message = Quarn::Msg::receive(1);
                        if (!message.isValid()) {
                            if (message.lastError() == Quarn::eMsgResultTimeout)
                                continue;
                            return;
                        }
                        std::lock_guard<std::mutex> lock(moMutex);
                        mtReceived.push_back(Received{message.name(), message.body().clone()});
                    }
                },
                Quarn::Context::eContextAttached, Quarn::Context::eDoNotWaitAtStartOfDay,
                QStringLiteral("Test ") + msName, msName, msGroup);
            if (!ran)
                attached.set_value(false);
        });
        return done.get();
    }

    void stop()
    {
        mbStop = true;
        if (moThread.joinable())
            moThread.join();
    }

    std::vector<Received> received(QString const& name = QString())
    {
        std::lock_guard<std::mutex> lock(moMutex);
        std::vector<Received> out;
        for (Received const& item : mtReceived) {
            if (name.isEmpty() || item.msName == name)
                out.push_back(item);
        }
        return out;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(moMutex);
        mtReceived.clear();
    }

private:
    QString msName;
    QString msGroup;
    std::thread moThread;
    std::atomic<bool> mbStop{false};
    std::mutex moMutex;
    std::vector<Received> mtReceived;
};

} // namespace ControllerTesting

#endif
