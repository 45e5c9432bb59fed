#ifndef REPLICATION_REPOSITORY_SINK_H
#define REPLICATION_REPOSITORY_SINK_H

#include "replication/repository/durablehandles.h"
#include "replication/repository/sinkhandle.h"
#include "replication/repository/store.h"
#include "replication/repository/versioningrules.h"

#include "replication/common/datasink.h"
#include "replication/common/logentry.h"

#include "baselibrary/msg.h"
#include "baselibrary/nottobackup.h"

#include <QChar>
#include <QList>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

class Manager;

// The repository's data sink of one store: the data sink's receiving
// machinery bound to one Store and to the shared stream store. The
// subclasses (Windows, Exchange, Posix) apply each replicated operation in
// processLog through the store, the open-handle table and the versioning
// decisions offered here.
//
// Everything runs on the sink's own thread except wantsPing (the collector's
// thread: it reads the state and sets store bytes) and versionedRules /
// dedupAllowed, which the in-process resynchronisation receiver also calls.
// Those two read one whole VersioningRules set that load swaps in under
// moRulesLock; the set itself never changes once published.
class Sink : public DataSink {
public:
    static inline QString const USER_SNAPSHOT_REQUEST = QStringLiteral("RepositoryUserSnapshotRequest");
    static inline QString const USER_SNAPSHOT_REPLY = QStringLiteral("RepositoryUserSnapshotReply");
    // In a user snapshot's reply: the snapshot was taken while the store
    // needed a resynchronisation.
    static inline QString const NEED_RESYNC = QStringLiteral("NeedResync");
    static constexpr std::uint32_t NO_HANDLE = SinkHandleTable::NO_HANDLE;
    // What the in-process resynchronisation receiver asks of the sink's own
    // thread: a change of rule set, a path to synchronise again.
    static inline QString const RESYNC_RULE_SET = QStringLiteral("RepositoryResyncRuleSet");
    static inline QString const RESYNC_PATH = QStringLiteral("RepositoryResyncPath");
    // Once the store could not keep its changes, the sink looks for disk
    // space again on this timer, and with each entry at most once a second.
    static inline QString const SPACE_LOOK = QStringLiteral("RepositorySpaceLook");
    static constexpr unsigned SPACE_LOOK_MS = 5000;
    // Space counts as back once every file system of the store and of the
    // stream store has this much free, or a tenth of its size when that is
    // less.
    static constexpr std::uint64_t SPACE_BACK_BYTES = 64u << 20;
    // In the store's directory from a restart asked for because space came
    // back until the store is taken up again.
    static inline QString const RESUME_FILE = QStringLiteral("resume");

    // owner may be empty (tests): the stream store is then the store's. The
    // store is held with one count for the sink's life.
    Sink(boost::shared_ptr<Manager> const& owner, Quarn::MsgAddress const& acknowledge, QString const& name,
         ReplayStreamPtr const& stream, LogListPtr const& logList, Store::Pointer const& store,
         Qt::CaseSensitivity caseSensitivity, QChar separator);
    ~Sink() override;

    // ---- The data sink's operations
    bool load() override;
    void sendAck(std::uint64_t sequence) override;
    void sendNak(std::uint64_t sequence) override;
    // Open files stay open: only traced.
    void closeAllFiles() override;
    bool requestResync(QString const& type, Quarn::MsgAddress const& requester) override;
    bool startResyncAcceptor(Quarn::MsgAddress& receiver, Quarn::XmlList const& parameters) override;
    bool targetIsEmpty() override;
    bool keepDestinationFiles() override { return false; }
    bool syncToLatest() override { return false; }
    // The store's wish to hear the source's clock ("pingDue").
    bool wantsPing() override;
    void sourceUp(std::uint32_t time) override;
    // The source's time during a resynchronisation ("timeStamp").
    void snapshotStartTime(std::uint32_t time) override;
    void sourceDown() override;
    void startResync() override;
    void endResync() override;
    void threadMain() override;
    void run() override;
    void resyncSnapshot(QString const& label) override;
    void setRetiring(bool retiring) override;
    // Entries are acknowledged once the stream store and the store have
    // written out what they changed; after a failed write nothing more is
    // acknowledged in this run, and the store stays marked as not stopped
    // cleanly.
    bool acknowledgesDurableOnly() const override { return static_cast<bool>(mpoStore); }
    bool makeDurable() override;
    // False from the first failed write, node or block the store could not
    // allocate on: what comes after is not applied. Once that is so, each
    // entry lets the sink look for space again (lookForSpace).
    bool keepsChanges() const override;
    // Whether every file system the store and its stream store write to has
    // room again.
    bool spaceIsBack() const;

    // ---- What the appliers use
    Store::Pointer const& store() const { return mpoStore; }
    Qt::CaseSensitivity caseSensitivity() const { return meCaseSensitivity; }
    QChar separator() const { return mcSeparator; }
    // The source path prefix the record paths start with.
    QString const& sourcePath() const { return msSourcePath; }
    // The full source path of the operation being applied.
    QString const& currentPath() const { return msCurrentPath; }
    void setCurrentPath(QString const& path) { msCurrentPath = path; }

    // The never-protect verdict for the current path.
    Quarn::NotToBackup::OpType operation(bool isDirectory);

    // Called from the resynchronisation receiver's thread: the sink's rules
    // and its partial-path list belong to the sink's thread, so the change
    // is posted there while the sink runs (and made at once otherwise).
    void requestRuleSet(unsigned ruleSetId);
    void requestResyncPath(QString const& path);

    // Versioning decisions (safe from the resynchronisation receiver too).
    bool versionedRules(QList<std::uint32_t>& rules, QStringList const& path) const;
    bool dedupAllowed(QStringList const& path) const;
    // The current whole set of tables.
    VersioningRules::Pointer versioning() const;
    // Whether the entry is a policy event of a backup (isBackup) or CDP
    // operation of this stream.
    bool backup(bool& isBackup, LogEntry const& entry);
    // Takes the policy snapshot a backup or CDP event asks for; always true.
    bool policyEvent(LogEntry const& entry);

    // The open-handle table, keyed by the source's open sequence number.
    void insert(std::uint32_t sequence, SinkHandle::Pointer const& handle);
    void insertMarker(std::uint32_t sequence, unsigned kind);
    // Never empty: an open this sink never saw becomes a needs-resync marker,
    // and then the store is due a resynchronisation (the changes made
    // through that open are lost otherwise).
    SinkHandle::Pointer handle(std::uint32_t sequence) { return handle(sequence, QString()); }
    // The same where the applier knows the source path the operation names:
    // an unknown open then asks for a partial resynchronisation of it.
    SinkHandle::Pointer handle(std::uint32_t sequence, QString const& path);
    SinkHandle::Pointer removeHandle(std::uint32_t sequence);
    bool hasActiveHandle(std::uint32_t sequence);

    // The current path wants a partial resynchronisation: queues it (the
    // first one waiting is logged) and leaves a needs-resync marker for the
    // sequence (none for NO_HANDLE).
    void askPartialResync(std::uint32_t sequence);
    // Changes that the store could not take were lost: a partial
    // resynchronisation of the path when there is one, else a full one
    // (logged once while it is required).
    void lostChanges(QString const& path, QString const& reason);

    // The store's by-path writes, with a missing path turned into a
    // resynchronisation of the current path; true when the store's call is.
    bool writePath(int operationType, QStringList const& path, QString const& stream, std::uint64_t offset,
                   void const* data, unsigned length, bool withinLength, Store::VersioningS const& versioning,
                   Store::DedupE dedup);
    bool truncatePath(int operationType, std::uint32_t time, QStringList const& path, QString const& stream,
                      std::uint64_t size, std::uint32_t options, bool flag, Store::VersioningS const& versioning,
                      Store::DedupE dedup);

    // The start of a run: the open handles of the last clean stop back, or
    // after a stop that was not clean those of the last acknowledged entry,
    // and after a restore of the store none, with a resynchronisation
    // required.
    void reopenStore();
    // The open-handle table to and from the store's state list, or from the
    // table of the last durable point.
    void saveHandles();
    void loadHandles();

    // The store lock: the sink's thread holds it over each message it
    // handles, a resynchronisation receiver over each of its file I/O calls,
    // so the store's live tree and active handles (which have no lock of
    // their own) are changed by one thread at a time. Recursive: a held call
    // may reach another that takes it.
    std::unique_lock<std::recursive_mutex> holdStore() const
    {
        return std::unique_lock<std::recursive_mutex>(moStoreLock);
    }
    std::unique_lock<std::recursive_mutex> holdTarget() override { return holdStore(); }

protected:
    Quarn::MsgResult handleUserSnapshotRequest(Quarn::Msg const& msg);
    // "AckLog" or "NakLog": the stream's policies, its source machine and
    // the sequence number.
    Quarn::Msg acknowledgement(QString const& name, std::uint64_t sequence) const;
    // The log message of a partial resynchronisation that starts waiting.
    void logPartialResync(QString const& path);

    Quarn::MsgResult handleResyncRuleSet(Quarn::Msg const& msg);
    Quarn::MsgResult handleResyncPath(Quarn::Msg const& msg);
    Quarn::MsgResult handleSpaceLook(Quarn::Msg const& msg);

private:
    bool acknowledge(QString const& name, std::uint64_t sequence);
    // A store that could not keep its changes has only what it acknowledged
    // on disk, beside what its failed writes left, and the stream store's
    // state in memory is not that of its files. Once space is back the
    // repository starts again (Manager::restart), which takes the store up
    // from what it acknowledged as after a kill, with the resynchronisation
    // that asks for; the sink says why and leaves RESUME_FILE for the next
    // run, which logs that the store resumed. At most once a second (`now`
    // from the entries), or whenever the timer asks (force).
    void lookForSpace(bool force);
    void setSpaceTimer();
    // The open-handle table of the entries being made durable written out
    // with them; false when a table that does not match may be taken after
    // a kill.
    bool keepHandles();
    void setVersioning(VersioningRules::Pointer const& rules);
    bool partialPathsWaiting() const;

    Qt::CaseSensitivity meCaseSensitivity;
    QChar mcSeparator;
    boost::shared_ptr<Manager> mpoOwner;
    Store::Pointer mpoStore;
    Quarn::MsgAddress moOwnAddress;
    Quarn::MsgAddress moAcknowledge;
    mutable std::mutex moRulesLock;
    // The sink thread's own address while it runs; guarded by moThreadLock.
    mutable std::mutex moThreadLock;
    Quarn::MsgAddress moThreadAddress;
    mutable std::recursive_mutex moStoreLock;
    VersioningRules::Pointer mpoVersioning;
    QString msCurrentPath;
    // The store was found not stopped cleanly; the first load asks for a
    // resynchronisation.
    bool mbUncleanStop;
    // The store was taken up again after its disk filled up; the first load
    // says so, with the store's name.
    bool mbResumedAfterFull = false;
    // What the store and its stream store failed to allocate so far.
    std::uint64_t allocationFailures() const;
    // The store could not write out its changes in this run.
    bool mbCannotKeep = false;
    // When the space was last looked for, and whether the restart was asked
    // for.
    std::chrono::steady_clock::time_point mtSpaceLook;
    bool mbRestartAsked = false;
    // The stream store's failed data writes when the sink was made: one more
    // means data the sink applied is not in the store.
    std::uint64_t mulWriteFailures = 0;
    // Likewise the nodes, stream nodes and indirect blocks the store and its
    // stream store could not allocate.
    std::uint64_t mulAllocationFailures = 0;
    // The store's clock when its changes were last written out: once they
    // cannot be, it goes back there, so that the entries sent again after
    // the restart keep their own times.
    std::uint32_t muiDurableClock = 0;
    // The open-handle table of the last durable point, for a restart after
    // a kill; with a store only. Once a table could not be written out
    // (mbHandlesKept false), nothing more is acknowledged.
    std::unique_ptr<DurableHandles> mpoDurableHandles;
    bool mbHandlesKept = true;
};

#endif
