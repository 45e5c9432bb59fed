#ifndef REPLICATION_REPOSITORY_SNAPSHOTFILE_H
#define REPLICATION_REPOSITORY_SNAPSHOTFILE_H

#include "replication/repository/streamhandle.h"

#include "baselibrary/bufferedfile.h"
#include "baselibrary/rawfile.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <mutex>

namespace Quarn {
class MachineName;
class XmlList;
} // namespace Quarn

// The file that describes one snapshot of a store: "snapshot" and the
// instance as 10 digits, in the store's snapshot directory. A header says when
// and how the snapshot was taken, what it counted and how far its
// deduplication and retirement went; after it, from DeleteOffset on, come
// 16-byte entries (u32 zero, u32 birth instance, u64 file id), one per file
// version that stopped being current while this snapshot was the newest.
//
// Header (little-endian): 0 u64 length (0), 8 u32 version (1; 0 for a file
// converted from the old form), 16 the 64-byte statistics block (directory
// count, file count, further counters), 80 u64 caller's figure, 88 four u64
// dedup totals (deduped streams, unique streams, deduped size, unique size),
// 120 u32 type, generation, previous instance, source time, repository time,
// policy, op id, rule set, dedup state, 156 u8 retire, retired, need resync,
// 160 u64 dedup offset, delete offset, logical size, 184 u32 label size,
// 188 u8 analysed, marked for deletion, indexed, 320 the label (UTF-16LE, at
// most 1023 units). The header is written as its first 320 + 2 x label size
// bytes and read as up to 2368.
//
// The object is valid while its instance is not 0. moLock guards every member;
// at most one of the read file (entries from DeleteOffset) and the write file
// (appending entries) is open at a time.
class SnapshotFile {
public:
    enum TypeE : std::uint32_t { eOld = 0, eInitial = 1, ePolicy = 2, eUser = 3, eSynchronization = 4, eValidate = 5 };
    enum DedupStateE : std::uint32_t { eNoDedup = 0, eDedupPending = 1, eDedupProcessing = 2, eDeduplicated = 3 };

    static constexpr unsigned HEADER_AREA = 2368;
    static constexpr unsigned LABEL = 320;
    static constexpr unsigned MAXIMUM_LABEL = 1023;
    static constexpr unsigned OLD_HEADER = 512;
    static constexpr unsigned INITIAL_SIZE = 4096;
    static constexpr unsigned ENTRY_SIZE = 16;
    static constexpr unsigned STATISTICS = 16;
    static constexpr unsigned STATISTICS_SIZE = 64;

    // Opens the snapshot file of the instance in the directory, creating it
    // when it does not exist.
    SnapshotFile(QString const& directory, std::uint32_t instance);
    ~SnapshotFile();
    SnapshotFile(SnapshotFile const&) = delete;
    SnapshotFile& operator=(SnapshotFile const&) = delete;

    static QString fileName(std::uint32_t instance);

    bool isValid() const;
    QString const& path() const { return msPath; }

    bool writeHeader();
    bool openForDelete();
    bool openForAppend();
    bool writeEntry(std::uint64_t fileId, std::uint32_t instance);
    bool writeEntry(char const* entry);
    // The next entry into entry(); false at the end.
    bool readEntry();
    char const* entry() const { return macEntry; }
    std::uint32_t entryInstance() const;
    std::uint64_t entryFileId() const;
    bool rewindEntries();
    bool close();
    bool remove();

    bool seal(char const* statistics, std::uint32_t sourceTime, std::uint32_t previousInstance, bool dedup);
    void setPolicy(std::uint32_t policy, std::uint32_t opId, std::uint32_t ruleSet, bool needResync);
    void setType(TypeE type, bool needResync);
    void setIndexed(bool indexed);
    void setLabel(QString const& label);
    void setDedupState(DedupStateE state);
    void setDedupOffset(std::uint64_t offset);
    void setDeleteOffset(std::uint64_t offset);
    void setPreviousInstance(std::uint32_t instance);
    // Writes the four totals; the caller's own figure at offset 80 stays.
    void setDedupTotals(DedupStatisticsS const& totals);
    void setStatistics(char const* statistics);
    void setAnalysis(std::uint64_t logicalSize, std::uint64_t directoryCount, std::uint64_t fileCount);
    void markForDeletion();
    bool convertToPolicy(std::uint32_t policy, std::uint32_t opId, std::uint32_t ruleSet, bool indexed,
                         QString const& label);
    void retire();
    void retired();

    std::uint32_t instance() const;
    std::uint32_t version() const;
    std::uint32_t previousInstance() const;
    TypeE type() const;
    std::uint32_t generation() const;
    std::uint32_t sourceTime() const;
    std::uint32_t repositoryTime() const;
    std::uint32_t policy() const;
    std::uint32_t opId() const;
    std::uint32_t ruleSet() const;
    bool needResync() const;
    bool isRetire() const;
    bool isRetired() const;
    bool isAnalyzed() const;
    bool isMarkedForDeletion() const;
    bool isIndexed() const;
    DedupStateE dedupState() const;
    std::uint64_t dedupOffset() const;
    std::uint64_t deleteOffset() const;
    std::uint64_t logicalSize() const;
    std::uint64_t directoryCount() const;
    std::uint64_t fileCount() const;
    void statistics(char* statistics) const;
    DedupStatisticsS dedupTotals() const;
    QString label() const;
    // The header as it stands in memory.
    QByteArray header() const;

    // Adds the snapshot as a "SnapShotEntry" item for the store's statistics,
    // named by the 32-byte snapshot handle given (its instance word is set
    // here); false when the snapshot is not listed (initial, validation or
    // retiring snapshots).
    bool statistics(Quarn::XmlList& list, QByteArray const& snapshotHandle) const;
    // Adds the snapshot as a "Snapshot" item for the repository statistics
    // when it is listed and its source time lies within from..to (both 0: any).
    bool repStats(Quarn::XmlList& list, Quarn::MachineName const& machine, QString const& store,
                  QString const& instanceType, std::uint32_t replayId, QByteArray const& snapshotHandle,
                  std::uint32_t from, std::uint32_t to) const;

    static QString typeName(TypeE type);

private:
    bool writeHeaderLocked();
    bool listed() const;
    QByteArray handleOf(QByteArray const& snapshotHandle) const;
    bool openExisting(Quarn::RawFile& file);
    bool createNew();
    void traceHeader() const;
    std::uint32_t get32(unsigned offset) const;
    std::uint64_t get64(unsigned offset) const;
    void put32(unsigned offset, std::uint32_t value);
    void put64(unsigned offset, std::uint64_t value);
    void setLabelLocked(QString const& label);

    mutable std::mutex moLock;
    std::uint32_t muiInstance;
    QString msPath;
    char macHeader[HEADER_AREA];
    char macEntry[ENTRY_SIZE];
    Quarn::BufferedFile moReadFile;
    Quarn::RawFile moWriteFile;
    QString msLabel;
};

#endif
