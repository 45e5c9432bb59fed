#ifndef REPLICATION_DISTRIBUTOR_CONTROLLER_H
#define REPLICATION_DISTRIBUTOR_CONTROLLER_H

#include "replication/distributor/accountnames.h"
#include "replication/distributor/channelcollector.h"
#include "replication/distributor/dispatcherinfo.h"
#include "replication/distributor/distributorstatefile.h"
#include "replication/distributor/fileloglist.h"
#include "replication/distributor/memoryloglist.h"
#include "replication/distributor/monitorrequests.h"
#include "replication/distributor/rules.h"
#include "replication/distributor/syncackcontroller.h"

#include "baselibrary/config.h"
#include "baselibrary/machinename.h"
#include "baselibrary/masterreachable.h"
#include "baselibrary/msg.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/rawfile.h"
#include "baselibrary/samplecollector.h"

#include <QHash>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <cstdint>
#include <functional>
#include <memory>

class NetConnection;
using NetConnectionPtr = boost::shared_ptr<NetConnection>;

// The distributor's controller: one object on the process's main thread that
// owns the configuration, the state files, the current rule set and every
// worker thread (port and journal collectors, the logging and clean-up
// threads, one dispatcher per destination), runs every message handler of the
// process and routes each captured change to its dispatchers.
//
// Every member is used on the main thread only, one handler at a time and
// without locks, except mqNetConnections, which the net collector also
// changes, always under moNetConnectionsMutex. The input lists and the
// DispatcherInfo objects are shared with worker threads and guard themselves.
// Every thread started is in moThreads until it is joined: a retired
// dispatcher's at once, the others at the end of run().
class Controller {
    friend class ControllerTestAccess;

public:
    static inline QString const PROCESS_NAME = QStringLiteral("Distributor");
    static inline QString const CONFIG_FILE = QStringLiteral("distributor.cfg");
    static inline QString const STATE_FILE = QStringLiteral("/dis-state");
    static inline QString const EXCHANGE_STATE_FILE = QStringLiteral("/dis-exchange-state");
    // Present in the run-time directory while the process runs; found at
    // start-up it tells of a previous run that did not end in order.
    static inline QString const RUN_MARKER = QStringLiteral("/dis-running");
    // In the run-time directory while the rule set asked for is not the one
    // in force: one line for people saying why (the run script shows it).
    static inline QString const RULES_NOTICE = QStringLiteral("/dis-rules-not-in-force");

    static constexpr std::uint64_t DEFAULT_MAX_MEMORY_CACHE = 104857600ull;
    static constexpr std::uint64_t DEFAULT_MAX_DISK_CACHE = 4294967296ull;
    static constexpr std::uint64_t DEFAULT_INPUT_HIGH_WATERMARK = 115343360ull;
    static constexpr std::uint64_t DEFAULT_INPUT_LOW_WATERMARK = 57671680ull;
    static constexpr std::uint64_t DEFAULT_MAX_FILTER_LOG_SIZE = 104857600ull;
    static constexpr std::uint32_t DEFAULT_MAX_DELAY_FOR_SYNC_CHANNEL = 200u;
    static constexpr std::uint32_t DEFAULT_STATE_FILE_WRITE_FREQUENCY = 2u;
    static constexpr int HEARTBEAT_MILLISECONDS = 1000;

    Controller();
    ~Controller();
    Controller(Controller const&) = delete;
    Controller& operator=(Controller const&) = delete;

    // Start-up, message loop, shut-down.
    void run();

    // Puts a rule set in force, for this thread and the net threads.
    void setRules(RulesPtr const& rules);
    // For the net collector's and the links' threads: the rule set in force,
    // and whether it routes entries from the node.
    RulesPtr netRules();
    bool acceptsNetSender(Quarn::MachineName const& node);
    // For the net collector's thread.
    NetConnectionPtr createNetConnection(Quarn::Msg const& message);
    void removeNetConnection(NetConnectionPtr const& connection);

    // Read-only views for tests and traces.
    std::uint64_t maxMemoryCache() const { return mulMaxMemoryCache; }
    std::uint64_t maxDiskCache() const { return mulMaxDiskCache; }
    std::uint64_t inputHighWatermark() const { return mulInputHighWatermark; }
    std::uint64_t inputLowWatermark() const { return mulInputLowWatermark; }
    bool keepFilterLogs() const { return mbKeepFilterLogs; }
    QString const& diskCachePath() const { return msDiskCachePath; }
    std::uint64_t spoofSequence() const { return mulSpoofSequence; }

private:
    // Every worker thread the controller started and has not yet joined.
    class ThreadGroup {
    public:
        void add(boost::shared_ptr<boost::thread> const& thread);
        // Joins the thread and forgets it; false when it is not in the group.
        bool joinAndRemove(boost::thread* thread);
        void joinAll();
        int size() const;

    private:
        mutable boost::mutex moMutex;
        QList<boost::shared_ptr<boost::thread>> mqThreads;
    };

    using Handler = Quarn::MsgResult (Controller::*)(Quarn::Msg const&);
    // Who may send a message to the controller.
    enum SenderE {
        eSenderAny = 0,
        eSenderOwnThread = 1,
        eSenderNodeManager = 2,
        eSenderOwnOrMaster = 3,
        // A process of this node (never a route through a link).
        eSenderThisNode = 4
    };

    // Start-up and shut-down order.
    void registerHandler(QString const& name, Handler handler, SenderE sender = eSenderAny);
    void unregisterHandler(QString const& name);
    bool senderAllowed(Quarn::Msg const& message, SenderE sender) const;
    bool openStateFiles();
    void readRunConfiguration();
    void checkRunMarker();
    // Asks every store fed from here for a resynchronisation: a journal's
    // resume point was lost.
    void resyncForLostState(QString const& reason);
    void writeRunMarker();
    void removeRunMarker();
    void processStartupMessages();
    Quarn::MsgResult handleHubShutdown(Quarn::Msg const& message);
    Quarn::MsgResult handleInternalResyncNeeded(Quarn::Msg const& message);
    void joinThreads();
    void systemLog(unsigned level, QString const& text, QString const& parameter = QString()) const;

    // Worker and dispatcher start-up.
    bool startLogger();
    bool startCleanup();
    bool createCollectors();
    bool startCollectors();
    bool startLogCollector();
    bool startExchangeLogCollector();
    bool startDispatchers();
    bool startRemoteDispatchers();
    bool startLocalDispatchers();
    bool startRemoteDispatcher(Rules::Destination const& destination, int ruleSetId);
    // At start of day: the disk cache of a connection that no destination
    // names any more (its schedule changed while it held entries) moves to
    // the directory of a destination of the same node and filter type that
    // has no cache of its own, so that its entries are sent.
    void adoptCacheDirectories(QList<Rules::Destination> const& destinations);
    bool startLocalDispatcher(int streamType, Rules::ReplaySource const& source, int filterType,
                              QList<int> const& policies, int ruleSetId);
    bool startDispatcherThread(DispatcherInfoPtr const& info, QString const& name, bool remote);
    bool waitForDispatcherReady(QString const& name, boost::shared_ptr<boost::thread> const& thread);
    void startAdditionalRemoteDispatchers(QList<Rules::Destination> const& destinations, int ruleSetId);
    void startAdditionalLocalDispatchers(int streamType, QList<Rules::ReplaySource> const& sources, int ruleSetId);
    Quarn::MsgResult handleDispatcherRetired(Quarn::Msg const& message);

    // Start-up operations and small handlers.
    bool loadCurrentRules();
    // What captures while the set in force at the start has no filter rules
    // the capture daemon took: the rules the daemon holds, else the last
    // good ones the node manager keeps, else nothing.
    enum CaptureE { eCaptureLastGiven = 0, eCaptureLastGood = 1, eCaptureOff = 2 };
    // A rule set whose filter rules are missing (or that the capture daemon
    // refused) is not put in force: logged at level 4, with the notice for
    // the run script saying what captures instead. At the start that is what
    // the daemon holds, or what keepCaptureOn gave it; a new set leaves the
    // set in force as it was. clearRulesNotice once a set is in force.
    void rulesNotInForce(unsigned ruleSetId, bool starting, bool refused = false,
                         CaptureE capture = eCaptureLastGiven);
    void clearRulesNotice();
    // The start's set could not give the capture daemon its filter rules:
    // the daemon is asked which rules it holds; holding none, it is given
    // the last good rules the node manager keeps. Says what captures.
    void keepCaptureOn(unsigned ruleSetId, bool refused);
    bool exchangeFilterNewRules(int ruleSetId);
    bool waitForThread(Quarn::MsgAddress& address, QString const& cookie);
    Quarn::MsgResult handlePingPost(Quarn::Msg const& message);
    Quarn::MsgResult handleCollectorGotStartSync(Quarn::Msg const& message);
    Quarn::MsgResult handleCollectorGotStartAsync(Quarn::Msg const& message);
    Quarn::MsgResult handleMonitorRequest(Quarn::Msg const& message);
    Quarn::MsgResult handleMonitorCancel(Quarn::Msg const& message);
    Quarn::MsgResult handleGetRuleSet(Quarn::Msg const& message);
    Quarn::MsgResult handleSchedEvent(Quarn::Msg const& message);

    // Dispatcher-wide operations and shut-down.
    void forceDiskCacheIfStalled();
    bool retireOldDispatchers();
    void dispatcherSummary();
    void networkOutRate(quint64& minimum, quint64& maximum, quint64& value);
    void cacheUsage(quint64& minimum, quint64& maximum, quint64& value, QString& state, bool local);
    void shutdown();

    // Log processing, routing, heartbeat and replication control
    Quarn::MsgResult processLogs(Quarn::Msg const& message);
    bool processJournalEntry();
    // Whether a dispatcher that keeps pace is full, so that no journal entry
    // is taken now.
    bool journalHeld() const;
    void processNetEntry(NetConnectionPtr const& connection);
    void processLogEntry(DisLogEntryPtr const& entry);
    void routeEntry(DisLogEntryPtr const& entry, RulesPtr const& rules, QList<unsigned> const& policyIds);
    bool processSyncAcks();
    bool processAsyncAcks();
    bool processLogAcks();
    void resolveRecordSids(DisLogEntryPtr const& entry);
    void spoofRulesLoaded(int previousRuleSetId);
    void spoofLogMsg(int code, int ruleId, QString const& text);
    void spoofPolicyEvent(QString const& policy, QString const& operation, int rule, int opId,
                          QString const& trigger, QString const& tag);
    void processQueuedSnapshotRequests();
    Quarn::MsgResult handleSnapshotBegin(Quarn::Msg const& message);
    void endResync();
    void causeResync(bool local, QString const& reason);
    Quarn::MsgResult handleHeartbeat(Quarn::Msg const& message);
    void sendResyncBandwidth();
    void networkInRate(quint64& minimum, quint64& maximum, quint64& current);
    Quarn::MsgResult handleResyncNetworkIn(Quarn::Msg const& message);
    Quarn::MsgResult handleResyncNetworkOut(Quarn::Msg const& message);
    Quarn::MsgResult handleResyncComplete(Quarn::Msg const& message);
    Quarn::MsgResult handleProcessExited(Quarn::Msg const& message);
    Quarn::MsgResult handleStopReplication(Quarn::Msg const& message);
    Quarn::MsgResult handleStartReplication(Quarn::Msg const& message);
    Quarn::MsgResult handlePauseReplication(Quarn::Msg const& message);
    Quarn::MsgResult handleResumeReplication(Quarn::Msg const& message);
    Quarn::MsgResult handleDiskSpaceCritical(Quarn::Msg const& message);
    Quarn::MsgResult handleFilterState(Quarn::Msg const& message);
    bool stopFilter();
    bool installFilterRules(int ruleSetId);
    // Replaces the capture daemon's rules file with the file at source; a
    // missing source removes it (nothing is captured). False when the copy
    // failed, the daemon's file left as it was.
    bool installFilterRulesFrom(QString const& source);
    unsigned currentRuleSetId() const;
    // Packs a record view the controller made and processes it as an entry
    // of this node.
    void processSpoofedView(LogRecord& view);
    void forwardToDispatchers(Quarn::Msg const& message, bool pause);
    void sendToNodeMetrics(QString const& name, Quarn::XmlList const& body);
    // A system-log entry of the category "Replication".
    void controlLog(unsigned level, QString const& text);
    // A journal list's resume point advanced since the last state-file write.
    bool mbStateAdvanced = false;
    bool mbExchangeStateAdvanced = false;
    // Takes the system-log entries instead of the log when set (tests).
    std::function<void(unsigned, QString const&)> mtControlLogHook;
    friend struct ControllerProbe;
    // End of log processing, routing, heartbeat and replication control


    // ---- Rule-set switching, resynchronisation snapshot windows, store
    // requests and the resync-required state shown by node statistics.
    // All on the controller's thread; the waits of a switch or a listing run
    // other handlers, so a second request of the same kind is held in its
    // pending list and served after the first.
    Quarn::MsgResult handleNewRules(Quarn::Msg const& message);
    void clearRules();
    void registerSwitchingHandlers();
    Quarn::MsgResult handleSnapshotEnd(Quarn::Msg const& message);
    Quarn::MsgResult handleEndSnapshotFound(Quarn::Msg const& message);
    Quarn::MsgResult handleAbortResync(Quarn::Msg const& message);
    void selectResyncDispatcher(Quarn::MsgAddress const& destination, unsigned policyId);
    void sendResyncronizing(int value);
    Quarn::MsgResult handleListStores(Quarn::Msg const& message);
    bool findStore(Quarn::MsgAddress& address, QString const& sourceNode, QString const& storeType,
                   QString const& storeName) const;
    Quarn::MsgResult handleValidate(Quarn::Msg const& message);
    Quarn::MsgResult handleResync(Quarn::Msg const& message);
    Quarn::MsgResult handleResyncRequired(Quarn::Msg const& message);
    Quarn::MsgResult handleNodeMetricsResyncRequired(Quarn::Msg const& message);
    void purgeNodeResyncHash();
    void sendNodeResyncState(unsigned nodeId, unsigned replayId, bool required);
    // The node's run, when it differs from the one last sent.
    void sendNodeRunState(unsigned nodeId);
    // Rule-set requests that came while a switch ran, oldest first.
    QList<Quarn::Msg> mqPendingNewRulesRequests;
    // The StoreDetails lists of the last listing, in arrival order.
    QList<Quarn::XmlList> mqStores;
    bool mbListingStores = false;
    QList<Quarn::Msg> mqPendingListRequests;
    // ui node id -> replay id -> that store needs a resynchronisation.
    QHash<unsigned, QHash<unsigned, bool>> mqNodeResyncHash;
    // Per ui node id, the run each replay id reported (0 none, 1 a
    // resynchronisation, 2 a validation), and the run the node statistics
    // were last told of.
    QHash<unsigned, QHash<unsigned, unsigned>> mqNodeRunningHash;
    QHash<unsigned, unsigned> mqNodeRunShown;
    // The hub router reports the resync sender's exit.
    bool mbResyncExitWatched = false;
    friend struct SwitchingProbe;
    // End of rule-set switching, snapshots, store requests, resync state

    ThreadGroup moThreads;
    Quarn::MachineName moMachineName;
    DistributorStateFile moStateFile;
    DistributorStateFile moExchangeStateFile;
    Quarn::ConfigLocal moConfig;
    QHash<int, DispatcherInfoPtr> mqDispatchers;
    std::shared_ptr<FileLogList> mpLogList;
    std::shared_ptr<FileLogList> mpExchangeLogList;
    std::shared_ptr<MemoryLogList> mpSyncList;
    std::shared_ptr<MemoryLogList> mpAsyncList;
    std::shared_ptr<MemoryLogList> mpLoggingList;
    Quarn::Msg moLoggerNotify;
    boost::mutex moNetConnectionsMutex;
    QList<NetConnectionPtr> mqNetConnections;
    // Which origins a link may carry, by the rule set in force (called on
    // the links' threads).
    std::function<bool(Quarn::MachineName const&, Quarn::MachineName const&)> moNetOriginCheck;
    // The rule set in force as the net collector's and the links' threads
    // read it: set with mpRules (setRules), guarded by moNetRulesMutex. A
    // rule set object is never changed once built.
    boost::mutex moNetRulesMutex;
    RulesPtr mpNetRules;
    ChannelCollector* mpSyncCollector;
    ChannelCollector* mpAsyncCollector;
    bool mbSyncStarted;
    bool mbAsyncStarted;
    Quarn::MsgAddress moNetCollectorAddress;
    Quarn::MsgAddress moAsyncCollectorAddress;
    Quarn::MsgAddress moSyncCollectorAddress;
    Quarn::MsgAddress moLoggerAddress;
    // The rule set in force; changed only through setRules.
    RulesPtr mpRules;
    bool mbLoggingEnabled;
    Quarn::MsgAddress moResyncProcessAddress;
    std::uint32_t muiStateFileWriteFrequency;
    std::uint64_t mulNextStateWrite;
    std::uint64_t mulMaxFilterLogSize;
    // Asked the driver for a new journal file, which it has not begun while
    // the collector still appends to msFullLogFile.
    bool mbLogFileSwitchPending;
    QString msFullLogFile;
    std::uint32_t muiMaxDelayForSyncChannel;
    QList<Quarn::Msg> mqQueuedSnapshotRequests;
    SyncAckController moSyncAckController;
    Quarn::MsgAddress moNodeMetricsAddress;
    MonitorRequests moMonitorRequests;
    // Account names written into the records that carry identifiers only.
    AccountNames moAccountNames;
    boost::shared_ptr<Quarn::SampleCollector> mpNetInSamples;
    boost::shared_ptr<Quarn::SampleCollector> mpResyncNetInSamples;
    boost::shared_ptr<Quarn::SampleCollector> mpResyncNetOutSamples;
    bool mbSwitchingRules;
    Quarn::MsgAddress moCleanupAddress;
    Quarn::MsgAddress moOwnAddress;
    bool mbMoreLogs;
    std::uint64_t mulExpectedLogSequence;
    std::uint64_t mulInputHighWatermark;
    std::uint64_t mulInputLowWatermark;
    std::uint64_t mulMaxMemoryCache;
    std::uint64_t mulMaxDiskCache;
    QString msDiskCachePath;
    DispatcherInfoPtr mpResyncDispatcher;
    int miLastResyncBandwidth;
    bool mbLastResyncPaused;
    bool mbStarted;
    QList<Quarn::Msg> mqPendingStartupMessages;
    bool mbKeepFilterLogs;
    QList<Quarn::Msg> mqPendingRuleSetRequests;
    std::uint64_t mulSpoofSequence;
    QString msLogDirectory;

    // Snapshot logging.
    bool mbPerformingSnapshot;
    QString msCurrentSnapShotCookie;
    int meCurrentSnapshotPolicyCommsMode;
    unsigned muiSnapshotPolicyId;
    unsigned muiSnapshotRuleSetId;
    bool mbSnapshotLogWanted;
    bool mbWritingSnapshotLog;
    Quarn::RawFile moSnapshotLogFile;

    // Replication control.
    bool mbReplicationStopped;

    // Handler bookkeeping: the registered handlers by message name, the
    // addresses of the worker threads (every sender of the process's own
    // posts), and the run marker's state.
    QHash<QString, Quarn::MsgHandlerPointer> mqHandlers;
    QList<Quarn::MsgAddress> mqOwnThreads;
    std::unique_ptr<ChannelCollector> mpSyncCollectorOwner;
    std::unique_ptr<ChannelCollector> mpAsyncCollectorOwner;
    bool mbUncleanPreviousRun;
    // The node manager's view of this node's master, which may also send
    // replication control.
    std::unique_ptr<Quarn::MasterReachable> mpMasterState;
    // A collector failure that ends the collector start-up at once.
    bool mbCollectorsAborted;
    // The capture daemon's port directory; empty for its default.
    QString msPortDirectory;
    // The last good filter rules the node manager keeps (the rules of the
    // last set put in force), as its rules-id reply names them; empty when
    // it keeps none.
    QString msLastGoodFilterRules;
};

// The start-up handshake with the node manager and the node statistics, then
// one controller's run.
void distributorStart();

#endif
