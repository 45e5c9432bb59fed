#ifndef REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUDRECEIVER_H
#define REPLICATION_CATALOGSTORE_WEBSERVICE_CLOUDRECEIVER_H

#include "replication/catalogstore/cloudversionmanager/cloudversionmanager.h"
#include "replication/catalogstore/mdevent.h"
#include "replication/catalogstore/mdrules.h"
#include "replication/catalogstore/posfile.h"
#include "replication/catalogstore/webservice/cloud.h"
#include "replication/common/alignedpackbuffer.h"

#include "restoreclient/restoreacceptor/receiver.h"

#include "baselibrary/pagedlist.h"
#include "baselibrary/threadcomms.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class FileIOCloud;
class Session;

// The receiving end of a cloud copy: a restore receiver on a thread of the
// cloud service whose files go into the cloud through the cloud file I/O.
// Each rrSettings is one batch: it logs in to the cloud, turns the batch
// file's version events into items of one store (this machine, location 0),
// has the repository's agent stream them, and for every complete file writes
// the version's catalogue records, stores them beside it as "db_entries" and
// notes the item in the batch's position file. A batch that ends cleanly
// deletes its batch and position files; a cloud failure keeps both so the
// next attempt resumes at the last item completed before the job's first
// failed item (the position never passes a failed one); versions the repository
// did not give are kept in a rewritten batch file and given up after
// MAX_ATTEMPTS attempts. The outcome goes back to the controller as rrStopped.
//
// Everything runs on the receiver's thread; the cloud, its session and the
// file I/O built on it are replaced together per batch, the file I/O first,
// so a session never outlives its cloud.
class CloudReceiver : public Receiver {
public:
    static constexpr int STATUS_FAILURE = 0x04;
    static constexpr int STATUS_CONNECTION = 0x24;
    static constexpr int STATUS_BROKEN_REQUEST = 0x44;
    static constexpr int STATUS_COMPLETED = 0x80;
    static constexpr int STATUS_COMPLETED_ERRORS = 0x100;
    static constexpr unsigned MAX_ATTEMPTS = 3;

    CloudReceiver(Quarn::MsgAddress const& controller, boost::shared_ptr<FileIOCloud> const& fileIO,
                  QString const& name);
    ~CloudReceiver() override;

    // The thread body.
    void operator()();

    // "<store>/<filter>/<kind word>/<sequence>/<object id text>"; the store
    // is bytes 8 to 15 of the decoded id (0 unless it decodes to 32 bytes).
    static QString cloudVersionPath(QString const& objectId, std::uint64_t sequence, unsigned filterType, int kind);
    // One batch-file record: the event's raw data, its type, the family id
    // and (only in rewritten batches) the attempts already failed.
    static QByteArray eventRecord(QByteArray const& event, unsigned type, unsigned long long familyId,
                                  unsigned attempts);
    static bool readEventRecord(QByteArray const& record, QByteArray& event, unsigned& type,
                                unsigned long long& familyId, unsigned& attempts);

protected:
    bool commitAll() override;
    Quarn::MsgResult processSettings(Quarn::Msg const& msg) override;
    bool extractSettings(Quarn::XmlList const& settings) override;
    bool sortRestoreItems(Quarn::XmlList const& settings) override;
    void finishedBatches() override;
    void endJob() override;
    void deleteTarget(QString const& path) override;
    void createBatchFileList(Quarn::XmlList& list) override;
    bool writeFileMetadata() override;
    bool preFileClose(bool complete, std::uint32_t restoreId) override;
    void itemIssue(std::uint32_t restoreId, QString const& text, int kind) override;
    void logCompletedMessage(std::uint64_t bytes, bool success, int errors, int warnings,
                             QString const& store) override;
    void logError(QString const& text, Quarn::MachineName const& machine) override;
    void sendProgressUpdate() override {}
    Quarn::MsgAddress finishWithCurrentAgent(bool deletePartial) override;
    // A cloud call that breaks while the store's records are written ends
    // the job as a connection failure: the batch stays, with its position,
    // for the next attempt.
    Quarn::MsgResult processRestoreChannelReply(Quarn::Msg const& msg) override;
    bool processRecord() override;

private:
    void run();
    void resetMembers();
    bool checkExitReason() const;
    void sendCloudStopped(bool success);
    bool createItemList(Quarn::XmlList& item, MdEvent const& event);
    bool loadEventRules(MdEvent const& event);
    // Writes the batch again with only the versions that failed on the
    // repository's side or gave no item; false when none is left to try
    // again.
    bool keepFailedVersions();
    void log(LogLevelE level, QString const& text, QStringList const& values);
    FileIOCloud* cloudIO() const;

    Quarn::ThreadComms moController;
    QString msCloud;
    QString msCloudApp;
    std::shared_ptr<Cloud> mpoCloud;
    std::shared_ptr<Session> mpoSession;
    boost::shared_ptr<FileIOCloud> mpoPlaceholder;
    Quarn::XmlList moErrors;
    QString msEventFile;
    boost::shared_ptr<Quarn::PagedList> mpoEventList;
    MdRules moRules;
    CloudVersionManager moVersionManager;
    std::shared_ptr<Quarn::ChildManager::ConditionDone> mpoCondition;
    // Item id -> batch record, for the one store of a batch.
    std::map<std::uint32_t, QByteArray> mtEventMap;
    std::unique_ptr<PosFile> mpoPosFile;
    std::uint32_t muiRestartId = 0;
    // Items that failed on the repository's side, and whether any item
    // failed on the cloud's side (a connection failure).
    QSet<std::uint32_t> mtFailedIds;
    // Batch records of versions no item could be made of (their rules
    // could not be loaded): kept like the failed ones.
    std::vector<QByteArray> mtNoItem;
    bool mbCloudFailure = false;
    // The store was dropped as a whole (no agent, a broken channel).
    bool mbStoreFailure = false;
    // The batch file gave no item at all.
    bool mbEmptyBatch = false;
    bool mbJobOpen = false;
    // An item of this job failed: the position file no longer moves on.
    bool mbPositionHeld = false;
};

#endif
