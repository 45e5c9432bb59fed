#ifndef REPLICATION_CATALOGSTORE_SERVICE_SNAPSHOT_SNAPSHOT_H
#define REPLICATION_CATALOGSTORE_SERVICE_SNAPSHOT_SNAPSHOT_H

#include "replication/catalogstore/rpoCheck.h"
#include "replication/catalogstore/service/queuedservice.h"
#include "replication/catalogstore/service/snapshot/snapshotwriter.h"
#include "replication/catalogstore/service/snapshot/storerecord.h"
#include "replication/catalogstore/service/threadpool.h"

#include <QByteArray>
#include <QString>

#include <boost/shared_ptr.hpp>

// The snapshot service's pool: one writer per store at a time, keyed by the
// replay id the writers report as "Id".
class WriterPool : public ThreadPool<unsigned int, StoreRec, SnapshotWriter> {
public:
    using ThreadPool::ThreadPool;

protected:
    unsigned int key(Quarn::XmlList const& body) override;
    QString keyString(unsigned int const& key) override { return QString::number(key); }
    bool eventRunnable(RecPtr& rec, bool inProgress) override;
    QString threadName() override { return QStringLiteral("mds-snapshot-writer-"); }
};

// The snapshot service: per store it collects the file events between two
// snapshots in the store's open event file; a snapshot writes its snapshot
// record (committed at once), closes the event file under a new name and
// queues the snapshot for the writers, which index the closed file. A
// resynchronisation snapshot is kept as a policy snapshot only when some
// policy of the store misses its recovery point; otherwise the repository
// releases it.
//
// Everything here runs on the service thread; the pool and writers share
// only the record table (see QueuedService).
class Snapshot : public QueuedService<unsigned int, StoreRec, WriterPool> {
public:
    // The longest wait for the store's answer to a repository message.
    static constexpr int REPLY_LIMIT_SECONDS = 60;
    static constexpr unsigned DEFAULT_WRITERS = 10;
    static constexpr unsigned DEFAULT_ERRORS = 3;
    static constexpr unsigned RESYNC_UPDATE = 4;

    Snapshot();
    ~Snapshot() override;

    bool commitAll() override;
    void checkFreeze() override;
    using QueuedService::processEvent;
    bool processEvent(MdEvent& event, boost::shared_ptr<StoreRec>& rec, Quarn::Buffer& extraData) override;
    bool eventKey(QList<unsigned int>& keys, MdEvent const& event) override;
    bool loadEventFiles() override;
    unsigned int maxThreads() override;
    unsigned int maxErrors() override;
    QString poolName() override { return QStringLiteral("Metadata Store Service Snapshot Writer Pool "); }

    bool processSnapshotEvent(MdEvent const& event, boost::shared_ptr<StoreRec>& rec);
    bool writeSnapshotRecord(SnapshotEvent const& event, bool isBackup);
    bool processResyncSnapshot(SnapshotEvent const& event);
    void updateResyncSnapshot(SnapshotEvent const& event);
    bool queueSnapshot(SnapshotEvent const& event, bool isCdp, boost::shared_ptr<StoreRec>& rec,
                       unsigned policyId, unsigned opId);
    bool queueDeleteSnapshot(MdEvent const& event, boost::shared_ptr<StoreRec>& rec);

    // The repository's "update resync snapshot" request: operation 4, the
    // snapshot handle, policy, operation, rule set, the not-Cdp byte and the
    // label with its 0 byte, padded to 52 + n bytes.
    static QByteArray resyncUpdate(QByteArray const& handle, unsigned policyId, unsigned opId, unsigned ruleSet,
                                   bool notCdp, QString const& label);
    // A kept resync snapshot as a policy snapshot of the chosen policy.
    static QByteArray rewrittenResync(SnapshotEvent const& event, unsigned policyId, unsigned opId);
    // A snapshot queue item: the event block, then the event file's name
    // when there is one.
    static QByteArray queueItem(QByteArray const& event, QString const* eventFile);

protected:
    unsigned configValue(QString const& key, unsigned fallback) const;

    boost::shared_ptr<RpoCheck> mpoRpoCheck;
    // The wait for the repository's answer; tests shorten it.
    int miReplyLimitSeconds = REPLY_LIMIT_SECONDS;
};

#endif
