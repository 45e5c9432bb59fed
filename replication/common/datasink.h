#ifndef REPLICATION_COMMON_DATASINK_H
#define REPLICATION_COMMON_DATASINK_H

#include "replication/common/disrules.h"
#include "replication/common/disstream.h"
#include "replication/common/durablepacer.h"
#include "replication/common/loglist.h"
#include "replication/common/resynctree.h"
#include "replication/common/statefile.h"

#include "baselibrary/buffer.h"
#include "baselibrary/childmanager.h"
#include "baselibrary/log.h"
#include "baselibrary/loglimiter.h"
#include "baselibrary/msgpending.h"
#include "baselibrary/nottobackup.h"
#include "baselibrary/threadcomms.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

// The replay side's worker for one destination store of one source: it runs
// on a thread of its own, takes the entries its collector queues on its
// LogList, applies them in sequence order through the subclass, keeps its
// progress in its state file, acknowledges, and runs the resynchronisation
// and validation protocol with a receiver (its one child) when the
// destination has fallen out of step.
//
// Subclasses (the repository's sinks, the mirror) supply what touches the
// destination. moLock guards the state, the comms mode and the partial path
// tree against the collector's thread, which reads them through commsMode(),
// hasPartialPaths(), isResyncing() and isValidating(). The collector reads
// the sequence number through ackSequence() from mulAckSequence, an atomic
// copy set once the state file holds the number, so that it never waits on
// the sink's state-file writes; everything else belongs to the sink's thread.
//
// A destination marked as needing a resynchronisation gets one without
// anybody asking: the mark sets the retry timer, and while it stands every
// request the sink makes on its own is a whole one (the paths that lost
// changes are then not known). Only a batch stream, whose runs follow its
// policy events, and a first synchronisation that a destination holding
// files refused (someone has to decide about those files) wait for a
// request. A resynchronisation that cannot start, or fails, is asked for
// again after a pause that doubles with every failure
// (RESYNC_RETRY_FIRST_MS up to RESYNC_RETRY_LAST_MS); one that succeeds
// keeps the pause reached, which starts afresh only once the destination
// has stayed in step for RESYNC_RETRY_LAST_MS, so that a destination whose
// writes fail again right after each run is not run again and again. Until
// the pause ends no partial resynchronisation is asked for, and
// a failure that repeats is recorded once per window (moRepeats) with the
// count of the others.
//
// An entry is acknowledged only once it was applied, or once a run that
// succeeded covers it: the entries taken while a run waits for the source's
// snapshot (the start mark) are applied as they come, so that a run that
// fails leaves nothing out. Only an initial synchronisation, whose receiver
// counts on a destination that nothing but itself has changed, takes no
// entries until it ends (mbHoldsEntries): then those before the start mark
// are acknowledged when it succeeded, and applied when it failed.
//
// A sink that acknowledges durable entries only holds what it applied until
// a durable point. While entries keep coming, moDurablePacer spaces the
// points a few times their cost apart, so that they share the syncs; once
// they stop, one comes within COMMIT_DELAY of the last; the first entries
// after a quiet spell are made durable at once. Only the data's handler and
// the commit timer's leave entries held: every other message handled under
// the destination's lock, and the end of the thread, finds them durable.
class DataSink : public Quarn::ChildManager {
public:
    enum StateE {
        eRunning = 0,
        eRunningDuringSnapshot = 1,
        eResyncNeedSnapshotCompleteMsg = 2,
        eResyncNeedCompletedMsg = 3,
        eResyncNeedStartLog = 4,
        eResyncNeedEndLog = 5,
        eValidate = 6
    };

    // The base of the subclasses' handles of files open on the destination.
    class OpenHandle {
    public:
        explicit OpenHandle(unsigned kind) : muiKind(kind) {}
        virtual ~OpenHandle() = default;
        virtual bool isValid() const { return true; }
        unsigned kind() const { return muiKind; }

    private:
        unsigned muiKind;
    };
    using OpenHandlePtr = boost::shared_ptr<OpenHandle>;

    static inline QString const RESYNC_INITIAL = QStringLiteral("Initial");
    static inline QString const RESYNC_FULL = QStringLiteral("Full");
    static inline QString const RESYNC_PARTIAL = QStringLiteral("Partial");
    static inline QString const RESYNC_VALIDATE = QStringLiteral("Validate");

    static constexpr unsigned RESYNC_RETRY_FIRST_MS = 1000;
    static constexpr unsigned RESYNC_RETRY_LAST_MS = 60000;
    static constexpr unsigned long long REPEAT_WINDOW_MS = 600000;

    // The name is one plain path component: it names the state file in the
    // run-time directory. A sink given another is not valid.
    DataSink(QString const& name, QString const& logCategory, ReplayStreamPtr const& stream,
             LogListPtr const& logList, ResyncTreePtr const& partialPaths);
    ~DataSink() override;

    // Whether a sink name may name its state file.
    static bool validName(QString const& name);

    void checkState(bool& changed, Quarn::MsgResult& result, Quarn::Msg const& msg) override;
    virtual void loadState();
    virtual void saveState();
    virtual bool load() = 0;
    virtual bool processLog(LogEntry& entry) = 0;
    virtual void sendAck(std::uint64_t sequence) = 0;
    virtual void sendNak(std::uint64_t sequence) = 0;
    virtual void closeAllFiles() = 0;
    virtual Quarn::Log::Attributes resyncLogTags(bool required, QString const& reason) const;
    virtual void logResyncRequired(QString const& reason, bool withTags, LogLevelE level);
    virtual bool requestResync(QString const& type, Quarn::MsgAddress const& requester);
    // Starts the receiver of a resynchronisation and waits until it is ready;
    // an implementation whose receiver may send before its ready is seen
    // names it first with receiverStarting().
    virtual bool startResyncAcceptor(Quarn::MsgAddress& receiver, Quarn::XmlList const& parameters) = 0;
    virtual bool targetIsEmpty() = 0;
    virtual bool keepDestinationFiles() = 0;
    virtual bool syncToLatest() = 0;
    virtual bool hasPartialPaths();
    virtual bool wantsPing();
    virtual void sourceUp(std::uint32_t time);
    virtual void snapshotStartTime(std::uint32_t time);
    virtual void sourceDown();
    virtual void startResync();
    virtual void endResync();
    virtual void threadMain();
    virtual void run();
    virtual bool retire();
    virtual void resyncSnapshot(QString const& name);
    virtual void setRetiring(bool retiring) { mbRetiring = retiring; }
    // A sink whose destination keeps what processLog applied where a crash
    // can still lose it answers true: its entries then reach the state file
    // and are acknowledged only once makeDurable has written them out.
    virtual bool acknowledgesDurableOnly() const { return false; }
    // Writes out and syncs what processLog applied so far; false when that
    // could not be done, and nothing held is then acknowledged.
    virtual bool makeDurable() { return true; }
    // False once the destination can no longer keep what it takes (a write
    // out failed in this run): entries are then neither applied nor
    // acknowledged, so that the source sends them again after the restart
    // and each is applied once.
    virtual bool keepsChanges() const { return true; }
    // Held over each message the sink's thread handles. A destination that
    // another thread changes too (a receiver inside the same process) hands
    // back the lock both threads take; by default nothing is held.
    virtual std::unique_lock<std::recursive_mutex> holdTarget() { return {}; }
    // The dispatcher the sink acknowledges to: the only sender whose
    // "AckLog" it takes. Set before the sink's thread starts.
    void setDispatcher(Quarn::MsgAddress const& dispatcher) { moDispatcher = dispatcher; }
    Quarn::MsgAddress const& dispatcher() const { return moDispatcher; }
    // Called, on the sink's thread, each time the acknowledged sequence
    // rises, so that the collector sends it on without waiting for its
    // next turn; never for a synchronous sink, which acknowledges itself.
    // Set before the sink's thread starts.
    void setAckRaised(std::function<void()> const& raised) { mfAckRaised = raised; }

    // Collector side, under the lock.
    std::uint64_t ackSequence() const;
    bool isResyncing() const;
    bool isValidating() const;

    bool isValid() const { return mbValid; }
    bool isPaused() const { return mbPaused; }
    bool isRetiring() const { return mbRetiring; }
    StateE sinkState() const;
    QString const& name() const { return moThreadLink.name(); }
    Quarn::MsgAddress const& collectorAddress() const { return moThreadLink.address(); }
    ReplayStreamPtr const& stream() const { return mpoStream; }
    // The stream's mode from construction on, so that the collector never
    // acknowledges a sync policy for a sink that has not loaded yet.
    CommsModeE commsMode() const;
    StateFile const& stateFile() const { return moStateFile; }
    std::uint64_t stateSequence() const { return moStateFile.sequenceNumber(); }
    bool streamResyncRequired() const { return mpoStream && mpoStream->resyncRequired(); }
    bool resyncRequired() const { return (moStateFile.flags() & StateFile::RESYNC_REQUIRED) != 0; }
    // Whether the sink asks for the resynchronisations its destination needs
    // on its own; a sink whose every run somebody else asks for (a test's
    // script of runs) answers false.
    virtual bool asksOnItsOwn() const { return true; }
    // Whether the sink asks for a whole resynchronisation on its own now:
    // the destination is marked, and neither a batch stream nor a refused
    // first synchronisation leaves the request to someone else.
    bool startsOwnFullResync() const;
    // The request the sink makes when it asks on its own: "Full" while it
    // starts its own whole one, else "Partial" while paths wait, else empty.
    QString ownResyncType() const;
    boost::shared_ptr<DisRules> const& rules() const { return mpoRules; }
    QString const& resyncType() const { return msResyncType; }
    Quarn::NotToBackup const& notToBackup() const { return moNotToBackup; }

    static char const* stateName(StateE state);

protected:
    bool updateState(ReplayStreamPtr const& stream, QString const& description, QString const& sourcePath,
                     QString const& target, QString const& targetDisplay, CommsModeE commsMode);
    bool setResyncRequired(bool value);
    bool addResyncPath(QString const& path, bool force);
    void traceResyncPaths(int level) const;
    void pause();
    void resume();
    void setAck(std::uint64_t sequence);
    void recordProcessed(LogEntry const& entry);
    // The entries held since the last durable point go to the state file
    // and are acknowledged once makeDurable succeeds; false when it failed.
    // evenEmpty asks makeDurable also when no entry is held.
    bool commitProcessed(bool evenEmpty = false);
    // After a run of entries: the held ones are made durable now when the
    // last durable point is long enough ago, else the commit timer is set
    // for when it will be. A synchronous sink's sender waits for each
    // acknowledgement, so it commits at once.
    void commitWhenDue();
    void nakOrAck(std::uint64_t sequence);
    void forceAck();
    void processDeferredLog();
    OpenHandlePtr findHandle(unsigned id);
    bool handleIsKind1(unsigned id);
    bool handleIsKind2(unsigned id);
    bool handleIsKind3(unsigned id);
    QHash<unsigned, OpenHandlePtr>& openHandles() { return mtOpenHandles; }
    // A snapshot's start or a change of rules: the open handles are closed,
    // and kept for a grace period in which their next writes still find them.
    void closeIntoGrace(std::uint32_t time, char const* label);
    void logMessage(LogLevelE level, Quarn::Log::Attributes const& tags, QString const& format,
                    QList<QString> const& args);
    bool makeRulesCurrent(unsigned ruleSetId);
    // Sets the retry that came due while a receiver was still going, once
    // it has gone.
    void retryOnceReceiverGone();
    // Whether a record of a failure that repeats (`key`) may be written now;
    // when it may, `heldBack` is how many were not written since the last.
    bool admitRepeated(QString const& key, unsigned& heldBack);

    // Steps of the message handling, reachable for subclasses and tests.
    Quarn::MsgResult handleGotLogs(Quarn::Msg const& msg);
    bool handleLog(LogEntry& entry);
    bool changeRuleSet(unsigned ruleSetId);
    void changeState(StateE state);
    void performResync();
    // The receiver being started: what it sends before the sink takes it for
    // started is kept, and handled once it is. A receiver whose whole run
    // ended before its ready was seen, and whose reply was kept, did start.
    void receiverStarting(ChildPointer const& child);
    bool keptReplyOfStartingReceiver() const;
    void sendResyncAtSnapshot();
    void resyncFailed();
    void logWhileAwaitingSnapshotComplete(LogEntry& entry);
    void logWhileAwaitingStartLog(LogEntry& entry);
    bool logWhileAwaitingEndLog(LogEntry& entry);
    void endOfSnapshotStep(LogEntry& entry);

    QString msLogCategory;
    Quarn::ThreadComms moThreadLink;
    bool mbValid;
    bool mbPaused;
    bool mbRetiring;
    mutable boost::mutex moLock;
    StateFile moStateFile;
    CommsModeE meCommsMode;
    StateE meState;
    QString msResyncType;
    Quarn::MsgAddress moRequester;
    std::uint64_t mulStartSnapshotSequence;
    std::uint64_t mulEndSnapshotSequence;
    std::uint32_t muiTimeOverride;
    // The run under way takes no entries until it ends (the sink is paused
    // meanwhile): an initial synchronisation.
    bool mbHoldsEntries = false;
    Quarn::MsgAddress moReceiver;
    // Its address is known once its thread or process has connected.
    ChildPointer mpoStartingReceiver;
    QList<Quarn::Msg> mqKeptFromReceiver;
    // A kept reply of the receiver waits in the sink's queue: its going is
    // not a run that ended without a reply.
    bool mbReplyRequeued = false;
    QString msCookie;
    QString msOperationName;
    QString msStreamDescription;
    QString msSourcePath;
    QString msTargetDisplay;
    ReplayStreamPtr mpoStream;
    QByteArray mqDeferred;
    std::uint32_t muiErrorCount;
    Quarn::NotToBackup moNotToBackup;
    LogListPtr mpoLogList;
    bool mbProcessing;
    Quarn::Msg moSelfPost;
    boost::shared_ptr<Quarn::MsgPending> mpoPending;
    boost::shared_ptr<DisRules> mpoRules;
    bool mbBatchResyncWasRequired;
    QHash<unsigned, OpenHandlePtr> mtOpenHandles;
    QHash<unsigned, OpenHandlePtr> mtClosedHandles;
    std::uint32_t muiGraceDeadline;
    ResyncTreePtr mpoPartialPaths;
    Quarn::MsgAddress moDispatcher;
    std::function<void()> mfAckRaised;
    std::atomic<std::uint64_t> mulAckSequence{0};
    // The last entry processed but not yet durable, and its body size (for
    // sinks that acknowledge durable entries only).
    std::uint64_t mulHeldSequence = 0;
    std::uint32_t muiHeldSize = 0;
    // Durable points of entries that keep coming are spaced this many times
    // what the last one took, at most DURABLE_LONGEST apart and no more than
    // DURABLE_BYTES of entries; once the entries stop, one comes COMMIT_DELAY
    // after the last. The syncs then take at most about a forty-first of the
    // sink's time (a run of small files shares one point among hundreds of
    // them), an acknowledgement waits at most a second in a steady flow and a
    // few milliseconds after a run, and what the source keeps for the
    // acknowledgements stays far below its memory cache.
    static constexpr unsigned DURABLE_SPACING = 40;
    static constexpr std::chrono::milliseconds COMMIT_DELAY{20};
    static constexpr std::chrono::milliseconds DURABLE_LONGEST{1000};
    static constexpr std::uint64_t DURABLE_BYTES = 16u << 20;
    // When the next durable point of held entries is due (commitWhenDue).
    DurablePacer moDurablePacer{DURABLE_SPACING, COMMIT_DELAY, DURABLE_LONGEST, DURABLE_BYTES};
    // The pause before a failed resynchronisation is asked for again (0:
    // none failed yet), the monotonic time it ends, and the request to ask
    // again. A success leaves the pause: it starts afresh only once
    // RESYNC_RETRY_LAST_MS have passed since the last success
    // (mulResyncSucceededAt, monotonic; 0: none yet).
    unsigned muiResyncRetryMs = 0;
    unsigned long long mulResyncRetryAt = 0;
    unsigned long long mulResyncSucceededAt = 0;
    QString msRetryType;
    Quarn::LogLimiter moRepeats{1, REPEAT_WINDOW_MS};
    // The paths the running partial resynchronisation was handed, and
    // whether the run that is ending failed: a failed run's paths wait for
    // the next one instead of being dropped with the run.
    QStringList mtPartialPathsSent;
    bool mbRunFailed = false;
    // A first synchronisation was refused because the destination holds
    // files: the whole one waits for somebody's request.
    bool mbAwaitsRequest = false;
    // A retry came due while the receiver of a run that had already ended
    // had not gone yet: it is asked for once that receiver has gone.
    bool mbRetryAwaitsReceiver = false;
    // The run the node statistics were last told of: 0 none, 1 a
    // resynchronisation, 2 a validation.
    unsigned muiRunningAnnounced = 0;

private:
    // Whether the commit timer is set for held entries.
    bool mbCommitTimerSet = false;

    // The state file's sequence number, for the collector.
    void publishAckSequence();
    // Tells the node's distributor, for the node statistics, whether the
    // destination needs a resynchronisation and which run it has under way.
    void announceResyncRequired(bool value) const;
    // holdsTarget: the handler runs under holdTarget().
    void registerHandler(QString const& name, Quarn::MsgResult (DataSink::*handler)(Quarn::Msg const&),
                         bool deferrable, bool holdsTarget = true);
    bool fromReceiver(Quarn::Msg const& msg) const;
    // True when `msg` came from the receiver being started and was kept.
    bool keptFromReceiver(Quarn::Msg const& msg);
    // A resynchronisation of `type` could not start or failed: it is asked
    // for again after the next pause.
    void retryResyncLater(QString const& type);
    // The destination is marked: its own whole resynchronisation is asked
    // for after the first pause, unless one is asked for already.
    void armOwnResync();
    bool resyncRetryDue() const;
    Quarn::MsgResult handleResyncRetry(Quarn::Msg const& msg);
    Quarn::MsgResult handleCommitDue(Quarn::Msg const& msg);
    Quarn::MsgResult handleSourceUp(Quarn::Msg const& msg);
    Quarn::MsgResult handleSourceDown(Quarn::Msg const& msg);
    Quarn::MsgResult handleValidate(Quarn::Msg const& msg);
    Quarn::MsgResult handleResync(Quarn::Msg const& msg);
    Quarn::MsgResult handleResyncRequired(Quarn::Msg const& msg);
    Quarn::MsgResult handleAckLog(Quarn::Msg const& msg);
    Quarn::MsgResult handleRetire(Quarn::Msg const& msg);
    Quarn::MsgResult handleResyncReply(Quarn::Msg const& msg);
    Quarn::MsgResult handleResyncSnapshotMirrorReply(Quarn::Msg const& msg);
    Quarn::MsgResult handleResyncSnapshotComplete(Quarn::Msg const& msg);
};

using DataSinkPtr = boost::shared_ptr<DataSink>;

#endif
