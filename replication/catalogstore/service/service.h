#ifndef REPLICATION_CATALOGSTORE_SERVICE_SERVICE_H
#define REPLICATION_CATALOGSTORE_SERVICE_SERVICE_H

#include "replication/catalogstore/mddb.h"
#include "replication/catalogstore/mdevent.h"
#include "replication/catalogstore/mdrules.h"
#include "replication/catalogstore/permlist/permlist.h"
#include "replication/catalogstore/service/eventjournal.h"

#include "baselibrary/buffer.h"
#include "baselibrary/config.h"
#include "baselibrary/datachannel.h"
#include "baselibrary/lucenechildmanager.h"
#include "baselibrary/msg.h"
#include "baselibrary/xmllist.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>

// The keys of a metadata service's configuration file, read in file order;
// false, with the trace of the first key that is missing or wrong, when the
// file does not describe a service. Shared by the services and by the
// catalogue store's service manager, which reads the same files.
bool readServiceConfig(unsigned int& version, unsigned int& serviceType, QString& serviceName,
                       QString& serviceExe, bool& reposConnection, bool& rawData, QList<int>& eventTypes,
                       Quarn::XmlList const& config);

// The code of a data-operation name of "EventTypes", in any letter case; -1
// for a name outside the table.
int dataOpCode(QString const& name);

// The base of every metadata service process. It owns the process's life:
// the start-up handshake with the service manager of the catalogue store
// that started it (its parent context), the service configuration file, the
// event channel on which the store feeds it events, the deleted-store list
// whose stores' events are dropped, freeze handling and the orderly end. A
// concrete service supplies setup(), processEvent(), its commit and freeze
// behaviour and hook().
//
// The handshake messages and store deletes are taken only from the parent;
// the parent's exit stops the service. Everything runs on the one thread that
// calls run(); nothing is locked.
//
// A service that commits its writes itself, in batches (batchEvents() in its
// setup), takes the events it journals() on through its journal: each is
// appended before the channel gets its buffer back and stays there until a
// commit of the batch is confirmed (commitBatch()), so that a kill of the
// service, the store or a search server loses none. A start writes what an
// earlier run left in the journal again, in replaying() mode, before the
// next event; an event that the channel still held as well is then taken
// off it unprocessed. A batch is committed once it holds BATCH_EVENTS
// events, BATCH_MS after its first event, BATCH_IDLE_MS after its last one,
// before a freeze and at the end. While a commit is not confirmed the batch
// is held: the service reconnects and writes it again until a commit is.
class Service : public Quarn::LuceneChildManager {
public:
    static inline QString const LOG_CATEGORY = QStringLiteral("Catalogstore");

    Service(unsigned int version, unsigned int dbKind);
    ~Service() override;

    void checkState(bool& handled, Quarn::MsgResult& result, Quarn::Msg const& msg) override;
    bool commitAll() override = 0;
    virtual void checkFreeze() = 0;
    virtual bool processArgs(Quarn::XmlList const& args);
    virtual bool loadConfig();
    virtual bool setup();
    virtual void hook();
    // Whether the service's connections to the catalogue's servers are
    // lost: a server ended, or refused a write it could not carry out (an
    // index it cannot write). An event that failed then is held and tried
    // again once reconnectDatabase() has connected them anew, never given
    // up.
    virtual bool databaseLost() const;
    virtual bool reconnectDatabase();
    // The base body drops the events of deleted stores and keeps the list;
    // run() calls it, and it calls the concrete service's override.
    virtual bool processEvent(MdEvent& event, Quarn::Buffer& extraData) = 0;
    virtual Quarn::MsgResult handleDeleteStoreMsg(Quarn::Msg const& msg);

    // The process body; returns when the service ends.
    void run();

    bool updateDeletedStoreList(unsigned int storeId);
    bool removeDeletedStore(unsigned int storeId);
    bool isDeletedStore(unsigned int storeId) const;
    bool checkVersion(unsigned int fileVersion) const { return fileVersion == muiVersion; }
    bool createDataChannel(Quarn::Msg const& channelRequest);

    bool isValid() const { return mbValid; }
    void setValid(bool valid) { mbValid = valid; }
    bool processing() const { return mbProcessing; }
    void setProcessing(bool processing) { mbProcessing = processing; }

    // The most events of a batch, the longest a batch stays open, and how
    // long without an event closes one.
    static constexpr qsizetype BATCH_EVENTS = 50000;
    static constexpr qint64 BATCH_MS = 1000;
    static constexpr qint64 BATCH_IDLE_MS = 20;

    // Commits the open batch (commitAll()), logs the events whose records
    // the servers refused as malformed, and empties the journal. While the
    // commit is not confirmed the batch is held (see the class comment);
    // false when the service stopped first, the journal then keeping the
    // batch.
    bool commitBatch();
    bool batchOpen() const { return !moJournal.isEmpty(); }
    // Whether the journal's events are being written again.
    bool replayingJournal() const { return mbReplayingJournal; }

    QString const& serviceName() const { return msServiceName; }
    QList<int> const& eventTypes() const { return mtEventTypes; }
    unsigned int serviceType() const { return muiServiceType; }
    QList<unsigned int> const& deletedStores() const { return moDeletedStores.list(); }
    // "<catalogue store service directory>/<name>_deleted_stores".
    static QString deletedStoresPath(QString const& serviceName);
    // "<catalogue store service directory>/<name>_journal".
    static QString journalPath(QString const& serviceName);

protected:
    // The hooks of a batching service (see the class comment).
    void batchEvents() { mbBatched = true; }
    // Whether the writes of the event may be left uncommitted by
    // processEvent(); false unless overridden.
    virtual bool journals(MdEvent const& event) const;
    // While true, every write replaces what an earlier run may have written
    // for the same event.
    virtual void replaying(bool replay);
    // The records of the events whose writes the last commitAll() found
    // refused by a server as malformed; forgotten once taken.
    virtual QList<QByteArray> takeRefusedEvents();

    MdDb moDb;
    Quarn::Config moConfig;
    MdRules moRules;
    unsigned int muiServiceType;
    QList<int> mtEventTypes;
    QString msServiceName;
    QString msConfigName;
    bool mbReposConnection;
    bool mbRawData;
    Quarn::XmlList moChannelDetails;
    Quarn::Datachannel moChannel;
    unsigned int muiVersion;
    bool mbValid;
    unsigned int muiDbKind;
    PermList<unsigned int> moDeletedStores;
    bool mbProcessing;

private:
    // The next message of one name from the parent; others of that name are
    // refused and traced.
    class ConditionParentMsg;

    void logError(QString const& text);
    void logEventError(QString const& text, MdEvent const* event);
    void eventLoop();
    // Holds an event that failed while the servers were lost: waits, with a
    // pause that doubles up to a limit, reconnects and processes it again,
    // until it is processed or the service stops. True when processed.
    bool holdAndRetry(MdEvent& event, Quarn::Buffer& extraData);
    // Writes the journal's events again; false when the servers were lost
    // meanwhile.
    bool writeJournalAgain();
    // The rules of an event, as the loop loads them; the failure text, else
    // empty.
    QString loadEventRules(MdEvent const& event);
    // After a journaled event: commits a batch that is full or old, else
    // sees that the idle commit will come.
    void afterJournaledEvent();
    Quarn::MsgResult handleBatchTimer();
    // After a confirmed commit: logs the events whose writes were refused
    // as malformed and empties the journal.
    void closeBatch();
    void end();

    bool mbBatched = false;
    EventJournal moJournal;
    // The last event of the journal found at start: the channel may hold it
    // still, as its first buffer.
    QByteArray mqRedelivered;
    QElapsedTimer moBatchAge;
    QElapsedTimer moSinceEvent;
    bool mbBatchTimer = false;
    bool mbReplayingJournal = false;
    bool mbHoldingBatch = false;
    // Some write of the open batch did not reach its server (a connection
    // lost, a server that refused): the batch is written again, whole,
    // before a commit may confirm it.
    bool mbBatchCut = false;
};

#endif
