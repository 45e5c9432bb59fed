#ifndef QUARN_LOGKEEPER_WRITEHANDLER_H
#define QUARN_LOGKEEPER_WRITEHANDLER_H

#include "baselibrary/childmanager.h"
#include "baselibrary/lucenecomm.h"
#include "baselibrary/msg.h"
#include "baselibrary/threadcomms.h"
#include "logkeeper/recordqueue.h"
#include "logkeeper/writer.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <boost/shared_ptr.hpp>

#include <memory>

// The only writer of the log index, on a thread of its own: it takes the
// log keeper's requests off the writer's queue in order and carries them
// out, writing new records, acknowledging and clearing records and purging
// old ones, and keeps the per-source counts of error records (level 4) for
// the contexts that registered for them.
//
// A new record leaves the durable record queue only once the index has
// committed it; a record the server refuses as malformed goes to the
// rejected-records file; while the server cannot be reached the record stays
// first in the queue and is tried again after a pause.
//
// Everything here belongs to the handler's thread; the writer's queue is
// shared with the log keeper's thread under the writer's lock.
class WriteHandler : public Quarn::ChildManager {
public:
    // A pause between attempts at a record or a connection.
    static int const RETRY_SECONDS = 2;

    WriteHandler(Quarn::ThreadComms const& comms, boost::shared_ptr<Writer> const& writer, unsigned int port,
                 Quarn::MsgAddress const& keeper, QString const& savesDirectory,
                 std::shared_ptr<RecordQueue> const& queue);
    ~WriteHandler() override;

    // The thread's body.
    void run();

    // Whether a name is one the log keeper gives an attachment file: digits,
    // optionally "_" and digits, then ".html", ".txt", ".png", ".ui" or
    // ".att".
    static bool attachmentName(QString const& name);

private:
    using Counts = QPair<unsigned int, unsigned int>;

    bool connectIndex();
    Quarn::MsgResult handleRequestPost(Quarn::Msg const& msg);
    Quarn::MsgResult handleRegister(Quarn::Msg const& msg);
    Quarn::MsgResult handleUnregister(Quarn::Msg const& msg);

    // With checkFirst, a record the index holds already is not added again.
    void writeRecord(Writer::Request const& request, bool checkFirst = false);
    // Writes consecutive durable records in batches under one commit each.
    void writeRecords(QList<Writer::RequestPointer> records);
    // Waits the pause and connects again; false once stopping.
    bool pause();
    void recordWritten(unsigned int level, QString const& source);
    void update(Quarn::Msg const& msg);
    void purge(Quarn::Msg const& msg);
    void deleteAttachments(QString const& source, QString const& fileList) const;
    void countErrors();
    void sendCounts(QString const& source, Quarn::MsgAddress const& to) const;
    void sendCountsToAll(QString const& source) const;

    Quarn::ThreadComms moComms;
    boost::shared_ptr<Writer> mpoWriter;
    boost::shared_ptr<Quarn::LuceneComm> mpoIndex;
    bool mbProcessing;
    // The write selection is open (each record's write ends its own).
    bool mbSelected;
    QHash<QString, Counts> mtErrorCounts;
    QList<Quarn::MsgAddress> mtRequestors;
    unsigned int muiPort;
    Quarn::MsgAddress moKeeper;
    QString msAttachmentDirectory;
    std::shared_ptr<RecordQueue> mpoQueue;
    Quarn::LuceneComm::FieldOptions moOptions;
    Quarn::LuceneComm::Command moWriteSelect;
    Quarn::LuceneComm::Command moSearchSelect;
    Quarn::LuceneComm::Command moLookup;
    Quarn::LuceneComm::Command moRewrite;
    Quarn::LuceneComm::Command moErrorSearch;
    std::unique_ptr<Quarn::ChildManager::ConditionDone> mpoDone;
};

#endif
