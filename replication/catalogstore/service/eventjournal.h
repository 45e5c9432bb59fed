#ifndef REPLICATION_CATALOGSTORE_SERVICE_EVENTJOURNAL_H
#define REPLICATION_CATALOGSTORE_SERVICE_EVENTJOURNAL_H

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

// The events a metadata service has taken off its channel whose writes are
// not yet committed by the search servers. Each event is appended before
// the channel gets its buffer back, and the journal is emptied once the
// service's commit is confirmed, so that what the channel no longer holds,
// the journal does. A start finds what an earlier run left (entries()).
//
// The file is a sequence of entries, each a little-endian u32 length of the
// event record, a little-endian u32 length of its extra data, the record and
// the extra data. An entry cut short (the process ended in its write) ends
// the sequence and is dropped. The appends reach the file at once (no
// buffering of the process), which is what a kill of the process needs; the
// journal is not synced. Used by the service's thread alone.
class EventJournal {
public:
    struct EntryS {
        QByteArray record;
        QByteArray extra;
    };

    // Opens or creates the file and reads the entries it holds; false when
    // the file cannot be opened (traced).
    bool open(QString const& path);
    void close();
    bool isOpen() const { return moFile.isOpen(); }

    // The entries in the file, oldest first.
    QList<EntryS> const& entries() const { return mtEntries; }
    qsizetype count() const { return mtEntries.size(); }
    bool isEmpty() const { return mtEntries.isEmpty(); }

    // False (traced) when the entry could not be written whole.
    bool append(QByteArray const& record, QByteArray const& extra);
    // Takes the last entry back out.
    bool dropLast();
    // Empties the file.
    bool clear();

private:
    QFile moFile;
    QList<EntryS> mtEntries;
    // Where each entry begins in the file, and where the next one goes.
    QList<qint64> mtStarts;
    qint64 mlEnd = 0;
};

#endif
