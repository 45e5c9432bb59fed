#ifndef QUARN_LOGKEEPER_RECORDQUEUE_H
#define QUARN_LOGKEEPER_RECORDQUEUE_H

#include "baselibrary/lucenecomm.h"
#include "baselibrary/pagedqueue.h"
#include "logkeeper/writer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace Quarn {
class MsgCondition;
}

// The numbered records that the log keeper has given out and the index has
// not yet committed, kept on disk in the saves directory ("queue/records"),
// so that a record survives a kill of the log keeper or of its search server
// and is written after the restart with the number it had.
//
// A record goes in (put) before anyone else sees it and leaves (release) only
// after the index has committed it. A record the search server refuses as
// malformed is appended, with its number and the server's reason, to the
// rejected-records file ("RejectedRecords" in the saves directory, mode 0640)
// and then leaves the queue, so one bad record neither blocks the queue nor
// vanishes.
//
// Records that arrive together go in as one group, on disk with one sync.
// They are taken one by one as any record is; a group leaves the queue only
// once each of its records was released, so a group of which a part was
// written when the log keeper stopped comes back whole after the restart,
// where the index is asked which of its numbers it already holds.
//
// Any thread may put; one thread at a time takes, writes and releases (the
// log keeper's thread at start-up, the writer's thread after).
class RecordQueue {
public:
    // One queued record: its number and its add request.
    struct Entry {
        unsigned long long sequence = 0;
        Writer::Request request;
    };

    enum TakeE { eTaken = 0, eEmpty = 1, eUnreadable = 2, eFailed = 3 };
    enum WriteE { eWritten = 0, eRejected = 1, eNotWritten = 2 };

    explicit RecordQueue(QString const& savesDirectory);

    // Opens the queue, making it when it is not there.
    bool open();
    bool isOpen() const { return static_cast<bool>(moQueue); }
    QString const& rejectedPath() const { return msRejectedPath; }

    // Appends a record; returns once it is on disk.
    bool put(unsigned long long sequence, Writer::Request const& request);
    // Appends the records (their numbers set) as one group, or as few
    // groups as their size allows; returns once they are on disk. The number
    // of records, from the first, that went in.
    qsizetype put(QList<Writer::RequestPointer> const& requests);
    // The first record, held until release or reject. A record that does not
    // decode is set aside in the rejected file and eUnreadable returned.
    TakeE take(Entry& entry);
    // The record after those held, held with them, so that several are
    // written under one commit and released together. eEmpty when there is
    // none, or when it lies on the next page (release first). A record that
    // does not decode is set aside at once, stays held and gives eUnreadable.
    TakeE takeFurther(Entry& entry);
    // Lets every held record go, or gives them all back to be taken again.
    // The disk keeps a group until the last of its records is let go.
    bool release();
    bool relinquish();
    // Sets the held record aside with the reason, then releases it.
    bool reject(Entry const& entry, QString const& reason);
    // Sets a record aside with the reason and leaves it held.
    bool setAside(Entry const& entry, QString const& reason);

    // Writes one record into the index and commits it: selects with
    // writeSelect unless selected says the write selection is open, adds,
    // and ends the selection, which commits it (selected is then false).
    // With checkFirst, a record whose number the
    // index already holds (a write whose answer was lost) is not added again.
    // eRejected when the server refused the record as malformed (reason set);
    // eNotWritten on any other failure (reason set when the server gave one).
    static WriteE write(Quarn::LuceneComm& index, Quarn::MsgCondition& condition,
                        Quarn::LuceneComm::Command const& writeSelect, Quarn::LuceneComm::Command const& searchSelect,
                        Entry const& entry, bool checkFirst, QString& reason, bool& selected);

    // Writes several records into the index under one selection and one
    // commit; with checkFirst, those whose number the index already holds
    // (a batch committed before its records left the queue, or whose answer
    // was lost) are left out. True once the
    // batch is committed; then reasons holds, for each entry, why the
    // server refused it as malformed (empty for a record written). False on
    // any other failure: nothing of the batch may leave the queue.
    static bool writeBatch(Quarn::LuceneComm& index, Quarn::MsgCondition& condition,
                           Quarn::LuceneComm::Command const& writeSelect,
                           Quarn::LuceneComm::Command const& searchSelect, QList<Entry> const& entries,
                           bool checkFirst, QStringList& reasons);

    static QByteArray encode(unsigned long long sequence, Writer::Request const& request);
    static QByteArray encode(QList<Writer::RequestPointer> const& requests);
    static bool decode(QByteArray const& bytes, Entry& entry);
    // The records of a queued record: one, or the records of a group.
    static bool decode(QByteArray const& bytes, QList<Entry>& entries);

private:
    bool appendRejected(unsigned long long sequence, QString const& reason, QString const& record);
    // Decodes what a take received into the held records; an undecodable
    // record is set aside.
    TakeE decodeTaken(void const* data, unsigned size);
    // The next held record not yet handed out, or the next queued one.
    TakeE hand(Entry& entry);
    bool releaseQueue();

    QString msBase;
    QString msRejectedPath;
    Quarn::PagedQueue moQueue;
    // The records of the queued records held, in order: the first
    // miReleased of them were released, the first miHanded handed out.
    QList<Entry> mtHeld;
    qsizetype miReleased = 0;
    qsizetype miHanded = 0;
    // Queued records held (groups, single and undecodable records).
    unsigned int muiHeldRecords = 0;
};

#endif
