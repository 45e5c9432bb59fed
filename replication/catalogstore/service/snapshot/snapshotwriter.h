#ifndef REPLICATION_CATALOGSTORE_SERVICE_SNAPSHOT_SNAPSHOTWRITER_H
#define REPLICATION_CATALOGSTORE_SERVICE_SNAPSHOT_SNAPSHOTWRITER_H

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mdevent.h"
#include "replication/catalogstore/mdrules.h"
#include "replication/catalogstore/service/snapshot/posfile.h"
#include "replication/catalogstore/service/writer.h"
#include "replication/common/repbrowser.h"
#include "replication/common/repmetadata.h"

#include "baselibrary/childmanager.h"
#include "baselibrary/lucenecomm.h"
#include "baselibrary/msg.h"
#include "baselibrary/pagedlist.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <cstdint>

class ReaderLink;

// A writer thread of the snapshot service. Given one queued snapshot of one
// store, it turns the snapshot's closed event file into object records of
// the snapshot index: per changed object, the previous born record becomes
// a life record ending at this snapshot and a new born record starts here,
// with name, location and the repository's metadata. Then it writes the
// snapshot's retention records and reports the item done or not done. A
// delete-snapshot item is handed to the store's retirement thread.
//
// Restart safety: before a batch is written, the position of its first
// event goes to the position file beside the event file; a later attempt at
// the same item searches from there for the first object whose records are
// missing, and on its way deletes any older born record an object it passes
// over still has. A failure of the index or reader connection reports the item not
// done, so the pool hands it out again (connections are made anew first).
// The event file and its position file go only once the server has
// confirmed the commit of the records made from them; a refused commit (a
// server back before its index was opened) counts as a lost connection.
//
// Everything runs on the writer's thread; the batch lists are swapped each
// pass so that the metadata of one batch is fetched while the previous one
// is written.
class SnapshotWriter : public Writer {
public:
    // One changed object of a batch: its latest event, the name and
    // location of an older new-file or rename event of it in this snapshot,
    // where its group starts in the event file, whether it was created in
    // this snapshot and the sequence of its last index request.
    struct WriteEvent {
        WriteEvent(FileEvent const& event, QString const& location, QString const& name, std::uint64_t position,
                   bool isNew)
            : moEvent(event), msLocation(location), msName(name), mulPosition(position), mbNew(isNew),
              mulRequestSequence(0)
        {
        }
        FileEvent moEvent;
        QString msLocation;
        QString msName;
        std::uint64_t mulPosition;
        bool mbNew;
        std::uint64_t mulRequestSequence;
    };

    static constexpr int BATCH_SIZE = 100;
    static constexpr unsigned LIST_PAGE_SIZE = 32768;
    static constexpr unsigned LIST_MEMORY = 16777216;

    explicit SnapshotWriter(QString const& name);
    ~SnapshotWriter() override;

    bool commitAll() override;
    virtual void checkFreeze();
    virtual void resetBatches();

    // The name of the closed event file's position file.
    static QString positionPath(QString const& eventFilePath) { return eventFilePath + QStringLiteral(".pos"); }

protected:
    Quarn::MsgResult handleDataPost(Quarn::Msg const& msg) override;
    void body() override;

private:
    bool connectIndexes();
    void disconnectIndexes();
    bool indexesValid() const;
    bool processSnapshotRecords();
    // Commits the snapshot index; false when the server did not confirm it.
    bool commitSnapshotRecords();
    bool batchSnapshotObjectRecords(int max);
    bool requestBulkMetadata(int& count);
    bool writeBulkSnapshotRecords(QList<RepBrowser::DescribedS>& metadata);
    bool writeCurrentSnapshotRecord(WriteEvent& entry, RepMetadata const& metadata);
    bool getBornRecord(Quarn::LuceneComm::Reply& reply, QString& name, QString& location, WriteEvent const& entry);
    void getRepositoryFilename(FileEvent const& event, QString& name, QString& location);
    bool readEvent(std::uint64_t& position, boost::shared_ptr<FileEvent>& event);
    bool findRestartPosition();
    // Deletes the object's born records of instances other than this one: a
    // service stopped between adding an object's new born record and
    // deleting the one it replaces leaves both.
    bool deleteOlderBorn(QString const& fileId, unsigned instance);
    bool writeSnapshotRecordRetention(bool hasEventFile);
    bool deleteSnapshot(DeleteSnapshotEvent const& event);
    // A search on the slow snapshot connection; the hit count, -1 on failure.
    int countHits(Quarn::LuceneComm::Command const& query);
    // Waits for the reader's reply with that cookie; invalid when none came.
    Quarn::Msg askReader(Quarn::Msg request, QString const& cookie);
    void logEntry(unsigned level, QString const& text, QList<QString> const& values = {});
    // An error entry with one integer parameter.
    void logNumber(QString const& text, unsigned number);
    bool connectionLost() const;

    MdDb moSnapshotDb;
    MdDb moSlowSnapshotDb;
    MdDb moRetentionDb;
    boost::shared_ptr<ReaderLink> mpoBrowser;
    RepBrowser moReader;
    QString msSnapshotId;
    boost::shared_ptr<SnapshotEvent> mpoSnapshotEvent;
    QByteArray mqSnapshotData;
    boost::shared_ptr<Quarn::PagedList> mpoEventList;
    MdRules moRules;
    QString msSourceMachine;
    QString msStoreName;
    boost::shared_ptr<QList<WriteEvent>> mpoBuildBatch;
    boost::shared_ptr<QList<WriteEvent>> mpoWriteBatch;
    boost::shared_ptr<FileEvent> mpoCurrentEvent;
    boost::shared_ptr<FileEvent> mpoNextEvent;
    std::uint64_t mulPosition;
    bool mbRestartLifeWritten;
    bool mbEndOfEvents;
    boost::shared_ptr<PosFile> mpoPosFile;
    Quarn::LuceneComm::Command moBornQuery;
    bool mbNotRecordedLogged;
    QHash<QString, QString> mtDirectoryPaths;
    boost::shared_ptr<Quarn::MsgCondition> mpoCondition;
};

#endif
