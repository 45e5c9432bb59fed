#ifndef REPLICATION_REPOSITORY_DURABLEHANDLES_H
#define REPLICATION_REPOSITORY_DURABLEHANDLES_H

#include "replication/repository/sinkhandle.h"

#include "baselibrary/rawfile.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>

class ActiveStream;
class Store;

// The sink's open-handle table as of its last durable point, so that a
// restart after a kill has the opens the acknowledged entries made.
//
// Two files of the store's directory ("openhandles.0" and ".1") each hold a
// paged list of records: a header (u32 format, u64 the sequence number of
// the last entry its table covers), the table in SinkHandleTable's saved form
// (its stream indexes one numbering for the file), and, in format 2, the
// changes made since, one record per durable point that changed the table:
//   u32 CHANGES, u32 CRC-32 of the rest of the record, u64 the sequence number
//   of the last entry the change covers, u32 count of removed handles and
//   their sequence numbers (u32 each), u32 count of handles added or changed
//   and for each its saved record (a byte string).
// Format 1 (a table alone) is read as it was written.
//
// A change is appended and synced before the entries it covers are
// acknowledged, and only when the table differs from the one written; the
// table of an acknowledged sequence number is then the one of the file whose
// header has the highest number not above it, with the changes up to it. A
// change that was cut off by a kill fails its check and ends the file. Once
// the changes of a file pass REWRITE_BYTES, the whole table goes to the
// other file (written under a temporary name, synced and renamed), which
// takes the next changes; the older table stays until the next rewrite. A
// clean stop removes both, and a run starts by writing its first table, so
// that only tables of the run that left them are ever taken.
class DurableHandles {
public:
    static inline QString const FILE_NAME = QStringLiteral("openhandles");
    static constexpr std::uint32_t FORMAT = 2;
    static constexpr std::uint32_t CHANGES = 0x53474843;
    static constexpr std::uint64_t REWRITE_BYTES = 64u << 10;

    explicit DurableHandles(QString const& directory);

    // Fills the table with the handles of the table that covers
    // `acknowledged`; false when no file holds one.
    bool load(Store& store, SinkHandleTable& table, std::uint64_t acknowledged);
    // The start of a run whose entries after `acknowledged` are still to
    // come: the table as it stands replaces both files.
    bool begin(SinkHandleTable& table, std::uint64_t acknowledged);
    // The entries up to `sequence` are durable: the table's change, when it
    // changed, is written out. False when it could not be: the entries it
    // covers must not be acknowledged, and the table of the last durable
    // point stays for a restart.
    bool keep(SinkHandleTable& table, std::uint64_t sequence);
    // Removes both files; false when one stays.
    bool discard();

    // For tests: asked before each write of a table or a change to the file
    // at path; false refuses the write, as a full disk would. Null (the
    // default) for none.
    using WriteHookT = bool (*)(QString const& path);
    static void setWriteHook(WriteHookT hook);

private:
    // The table's handle records by sequence number (the count left out),
    // each stream numbered as in the file being written.
    using Image = QMap<std::uint32_t, QByteArray>;

    QString path(unsigned slot) const;
    Image image(SinkHandleTable& table);
    // The whole table into the slot, which then takes the changes.
    bool write(unsigned slot, Image const& image, std::uint64_t sequence);
    bool append(Image const& image, std::uint64_t sequence);
    bool remove(unsigned slot);
    void forget();

    QString msDirectory;
    // The image of the table as the written file ends, and the file that
    // takes the changes; none is written in this run while mbWritten is
    // false.
    Image mtWritten;
    unsigned muiSlot = 0;
    bool mbWritten = false;
    Quarn::RawFile moFile;
    std::uint64_t mulEnd = 0;
    std::uint64_t mulChangeBytes = 0;
    // The numbers of the streams the written handles use, and the next one.
    QHash<ActiveStream const*, unsigned> mtNumbers;
    unsigned muiNextNumber = 1;
};

#endif
