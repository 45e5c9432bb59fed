#ifndef REPLICATION_REPOSITORY_DURABLEHANDLES_H
#define REPLICATION_REPOSITORY_DURABLEHANDLES_H

#include "replication/repository/sinkhandle.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

class Store;

// The sink's open-handle table as of its last durable point, so that a
// restart after a kill has the opens the acknowledged entries made. Two
// files of the store's directory hold the last two tables written, each
// after a header record (u32 format 1, u64 the sequence number of the last
// entry it covers) in SinkHandleTable's saved form. A table is written, and
// made durable, before the entries it covers are acknowledged, and only
// when it differs from the last one written; the table of an acknowledged
// sequence number is then the one with the highest number not above it. A
// clean stop removes both, and a run starts by writing its first table, so
// that only tables of the run that left them are ever taken.
class DurableHandles {
public:
    static inline QString const FILE_NAME = QStringLiteral("openhandles");
    static constexpr std::uint32_t FORMAT = 1;

    explicit DurableHandles(QString const& directory);

    // Fills the table with the handles of the table that covers
    // `acknowledged`; false when no file holds one.
    bool load(Store& store, SinkHandleTable& table, std::uint64_t acknowledged);
    // The start of a run whose entries after `acknowledged` are still to
    // come: the table as it stands replaces both files.
    bool begin(SinkHandleTable& table, std::uint64_t acknowledged);
    // The entries up to `sequence` are durable: the table, when it changed,
    // replaces the older file. False when it could not be written: the
    // entries it covers must not be acknowledged, and the table of the last
    // durable point stays for a restart.
    bool keep(SinkHandleTable& table, std::uint64_t sequence);
    // Removes both files; false when one stays.
    bool discard();

private:
    QString path(unsigned slot) const;
    bool write(unsigned slot, QList<QByteArray> const& records, std::uint64_t sequence);
    bool remove(unsigned slot);

    QString msDirectory;
    // The image of the last table written, and its file; none is written
    // in this run while mbWritten is false.
    QList<QByteArray> mtWritten;
    unsigned muiSlot = 0;
    bool mbWritten = false;
};

#endif
