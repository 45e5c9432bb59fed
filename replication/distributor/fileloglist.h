#ifndef REPLICATION_DISTRIBUTOR_FILELOGLIST_H
#define REPLICATION_DISTRIBUTOR_FILELOGLIST_H

#include "replication/distributor/disloglist.h"
#include "replication/distributor/filelogstate.h"

#include <QList>
#include <QString>
#include <QStringList>

// The entries read from the driver's journal files, grouped by file (oldest
// first; the last is the file being appended to), with a reader that walks
// them across files and the resume point the controller saves: the highest
// sequence pruned, the position of the last entry pruned and the oldest file
// still listed. Pruning removes the leading acknowledged entries; a file
// whose entries are all gone and that is not the last is finished and
// deleted (kept with KeepFilterLogs, postponed while removals are held, in
// the order the files finished). The last file is never removed.
//
// The list mutex guards everything; the collector adds (one entry or a run
// at a time), the controller reads, prunes and copies the resume point.
class FileLogList : public DisLogList {
public:
    FileLogList(FileLogState const& state, std::uint64_t highWatermark, std::uint64_t lowWatermark,
                bool keepFilterLogs);

    void nextFile(QString const& path, std::uint64_t startPosition);
    // Appends to the last file; may wait for the controller. True when
    // exactly one unread entry is then in the list. Refused (reported) when
    // no file is listed or the element has no entry.
    bool add(LogListEntry const& entry);
    // Appends a run of entries read together under one lock, then may wait
    // for the controller once. True when the reader had read everything
    // before them (every unread entry is one of these). Refused (reported)
    // as a whole when no file is listed or an element has no entry.
    bool add(QList<LogListEntry> const& entries);
    bool next(LogListEntry& entry);
    bool prune(bool& stalled, bool forceAcks);
    void setKeepFilterLogs(bool keep);
    bool keepFilterLogs() const;
    QString readFileName() const;
    std::uint64_t readFilePosition() const;
    std::uint64_t lastAddedPosition() const;
    // The file the collector appends to; empty before the first.
    QString lastFileName() const;
    FileLogState state() const;
    int fileCount() const;
    void display() const;

private:
    struct LogFile {
        QString msPath;
        std::uint64_t mulPosition = 0;
        QList<LogListEntry> mtEntries;
    };

    void removeFile(QString const& path);

    FileLogState moState;
    QList<LogFile> mqFileList;
    int miReadFile;
    int miReadIndex;
    std::uint64_t mulLastAddedPosition;
    bool mbKeepFilterLogs;
    bool mbHoldRemovals;
    QStringList mqPendingRemovals;
};

#endif
