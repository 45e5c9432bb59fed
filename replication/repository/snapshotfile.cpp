/*
 * Keeps one snapshot's file: a fixed header held in memory as raw little-endian bytes, followed on
 * disk by a run of fixed-size entries that pair a file id with an instance. The constructor loads
 * the header, converts an older layout or creates the file, and marks the object invalid by
 * setting the instance to 0 when that fails. Setters change only the header in memory, so their
 * changes reach the disk with the next writeHeader or seal. Entries are appended after
 * openForAppend and read back after openForDelete, one mode at a time. One mutex guards header,
 * label, entry buffer and both file objects.
 */
#include "replication/repository/snapshotfile.h"

#include "replication/repository/repositorytrace.h"

#include "baselibrary/context.h"
#include "baselibrary/machinename.h"
#include "baselibrary/msgaddress.h"
#include "baselibrary/xmllist.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cstring>

namespace {

// Byte offsets into macHeader, which has the same layout in memory and on disk, so moving one
// makes existing files unreadable. The width is chosen at the call, not here: get64(DELETE_OFFSET)
// takes bytes 168 to 175, get32(LABEL_SIZE) takes 184 to 187, and the flags from RETIRE to
// NEED_RESYNC and from ANALYZED to INDEXED are single bytes.
constexpr unsigned LENGTH = 0;
constexpr unsigned VERSION = 8;
constexpr unsigned DIRECTORY_COUNT = 16;
constexpr unsigned FILE_COUNT = 24;
// Read by dedupTotals as mulStreams; setDedupTotals leaves it alone.
constexpr unsigned CALLER_FIGURE = 80;
constexpr unsigned DEDUPED_STREAMS = 88;
constexpr unsigned UNIQUE_STREAMS = 96;
constexpr unsigned DEDUPED_SIZE = 104;
constexpr unsigned UNIQUE_SIZE = 112;
constexpr unsigned TYPE = 120;
constexpr unsigned GENERATION = 124;
constexpr unsigned PREVIOUS_INSTANCE = 128;
constexpr unsigned SOURCE_TIME = 132;
constexpr unsigned REPOSITORY_TIME = 136;
constexpr unsigned POLICY = 140;
constexpr unsigned OP_ID = 144;
constexpr unsigned RULE_SET = 148;
constexpr unsigned DEDUP_STATE = 152;
constexpr unsigned RETIRE = 156;
constexpr unsigned RETIRED = 157;
constexpr unsigned NEED_RESYNC = 158;
constexpr unsigned DEDUP_OFFSET = 160;
constexpr unsigned DELETE_OFFSET = 168;
constexpr unsigned LOGICAL_SIZE = 176;
// Counts UTF-16 units, not bytes: a label of 5 units takes 10 bytes from LABEL on.
constexpr unsigned LABEL_SIZE = 184;
constexpr unsigned ANALYZED = 188;
constexpr unsigned MARKED_FOR_DELETION = 189;
constexpr unsigned INDEXED = 190;
// A number of bytes to clear from LABEL on, not an offset like the constants above.
constexpr unsigned OLD_LABEL_CLEARED = 192;

// Length of the handles that handleOf returns, and the place in them where the instance goes:
// bytes 20 to 23.
constexpr int HANDLE_SIZE = 32;
constexpr int HANDLE_INSTANCE = 20;

// Header times are unsigned 32-bit seconds since 1970, which last until 2106.
std::uint32_t nowSeconds()
{
    return static_cast<std::uint32_t>(QDateTime::currentSecsSinceEpoch());
}

} // namespace

// Three cases must stay apart: a file that opens is loaded, one that exists but cannot be opened
// makes the object invalid, and only a missing one is created. Without the middle check, a file
// that is merely locked or denied would be taken for a missing one. The constructor cannot return
// a failure, so callers have to ask isValid.
SnapshotFile::SnapshotFile(QString const& directory, std::uint32_t instance)
    : muiInstance(instance), msPath(directory + QLatin1Char('/') + fileName(instance)), macEntry{},
      moReadFile(32768)
{
    std::memset(macHeader, 0, sizeof macHeader);
    // 0 is the mark of an invalid object and so cannot name a snapshot; the disk is not touched.
    if (instance == 0) {
        REPOSITORY_TRACE(TraceAlways, << "Invalid instance value");
        return;
    }
    Quarn::RawFile file;
    if (file.open(msPath, Quarn::RawFile::eReadWrite)) {
        if (!openExisting(file))
            muiInstance = 0;
    } else if (QFileInfo::exists(msPath)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to open snapshot file" << msPath);
        muiInstance = 0;
    } else if (!createNew()) {
        muiInstance = 0;
    }
}

SnapshotFile::~SnapshotFile() = default;

// Pads to ten digits, enough for the largest 32-bit value, so names sort in instance order: 42
// gives snapshot0000000042.
QString SnapshotFile::fileName(std::uint32_t instance)
{
    return QStringLiteral("snapshot%1").arg(instance, 10, 10, QLatin1Char('0'));
}

// Fills macHeader from the file and brings it to the current layout. Runs without the lock, as
// only the constructor calls it, before another thread can know the object. A false return makes
// the constructor set the instance to 0.
bool SnapshotFile::openExisting(Quarn::RawFile& file)
{
    std::int64_t const got = file.readAt(macHeader, HEADER_AREA, 0);
    // A file may be shorter than the whole header area and still be accepted, as long as it holds
    // at least the old header.
    if (got < OLD_HEADER) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to read snapshot header" << msPath);
        return false;
    }
    // createNew stores INITIAL_SIZE in this field, so a zero here tells the older layout, whose
    // entries start right after the OLD_HEADER bytes.
    if (get64(DELETE_OFFSET) == 0) {
        // The modification time stands in for both header times. It has to be read before the
        // converted header is written, since that write changes it.
        std::uint32_t const modified =
            static_cast<std::uint32_t>(QFileInfo(msPath).lastModified().toSecsSinceEpoch());
        put32(VERSION, 0);
        put64(DELETE_OFFSET, OLD_HEADER);
        put32(SOURCE_TIME, modified);
        put32(REPOSITORY_TIME, modified);
        put32(LABEL_SIZE, 0);
        std::memset(macHeader + LABEL, 0, OLD_LABEL_CLEARED);
        // A failed write is only traced: the snapshot is usable from memory, and as long as the
        // field on disk is still 0 the next load converts it again.
        if (!file.writeAt(macHeader, LABEL, 0))
            REPOSITORY_TRACE(TraceAlways, << "Failed to write converted snapshot header" << msPath);
    } else if (get32(TYPE) != eOld) {
        if (got < HEADER_AREA) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to read snapshot header" << msPath);
        } else {
            // The size comes from the file: never read past the label area.
            std::uint32_t const units = get32(LABEL_SIZE);
            if (units > MAXIMUM_LABEL) {
                REPOSITORY_TRACE(TraceAlways, << "Label size" << units << "too large in" << msPath);
                // Has to be reset along with skipping the label, because writeHeaderLocked
                // computes its length from this field and would otherwise read beyond macHeader.
                put32(LABEL_SIZE, 0);
            } else {
                // The characters start uninitialized, which is fine only because the loop assigns
                // each one of them.
                msLabel = QString(static_cast<qsizetype>(units), Qt::Uninitialized);
                for (std::uint32_t i = 0; i < units; ++i)
                    msLabel[i] = QChar(qFromLittleEndian<quint16>(macHeader + LABEL + 2 * i));
            }
        }
    }
    traceHeader();
    return true;
}

// Builds the file under a temporary name and renames it at the end. The header is set in macHeader
// first, so after success memory and disk agree without a reload.
bool SnapshotFile::createNew()
{
    REPOSITORY_TRACE(TraceNormal, << "Create" << msPath << "as it does not exist");
    // The file takes its name only once its header is on the disk: a kill in
    // between leaves a temporary file, which the next load of the store
    // removes, rather than a snapshot without a header.
    QString const temporary = msPath + QStringLiteral(".new");
    // Clears away what an interrupted earlier attempt may have left under this name.
    QFile::remove(temporary);
    put32(VERSION, 1);
    put32(TYPE, eOld);
    // Entries begin here, behind the space kept for the header.
    put64(DELETE_OFFSET, INITIAL_SIZE);
    put32(GENERATION, 1);
    put32(LABEL_SIZE, 0);
    bool made = false;
    {
        Quarn::RawFile file;
        if (file.create(temporary, Quarn::RawFile::eReadWrite)) {
            char zeros[INITIAL_SIZE] = {};
            // The zeros stretch the file to INITIAL_SIZE, the value just stored as delete offset,
            // so that entries appended at the end of the file begin where openForDelete starts to
            // read. The header then goes over the zeros, and sync comes last because the rename
            // must not get ahead of the data.
            made = file.writeAt(zeros, INITIAL_SIZE, 0) && file.writeAt(macHeader, LABEL, 0) && file.sync();
            file.close();
        }
    }
    // The file is closed by now, as Windows does not normally rename an open one. QFile::rename
    // does not overwrite, so a snapshot that has appeared under the final name meanwhile is kept
    // and this call fails.
    if (!made || !QFile::rename(temporary, msPath)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to create snapshot file" << msPath);
        QFile::remove(temporary);
        return false;
    }
    return true;
}

// Takes no lock: it is called while the object is being constructed. A caller added later would
// have to hold moLock.
void SnapshotFile::traceHeader() const
{
    REPOSITORY_TRACE(TraceDebug, << "Length" << get64(LENGTH) << "Version" << get32(VERSION) << "DirectoryCount"
                                 << get64(DIRECTORY_COUNT) << "FileCount" << get64(FILE_COUNT) << "DedupedStreams"
                                 << get64(DEDUPED_STREAMS) << "UniqueStreams" << get64(UNIQUE_STREAMS)
                                 << "DedupedSize" << get64(DEDUPED_SIZE) << "UniqueSize" << get64(UNIQUE_SIZE));
    REPOSITORY_TRACE(TraceDebug, << "Type" << get32(TYPE) << "Generation" << get32(GENERATION)
                                 << "PreviousInstance" << get32(PREVIOUS_INSTANCE) << "SourceTime"
                                 << get32(SOURCE_TIME) << "RepositoryTime" << get32(REPOSITORY_TIME) << "Policy"
                                 << get32(POLICY) << "OpId" << get32(OP_ID) << "RuleSet" << get32(RULE_SET)
                                 << "DedupState" << get32(DEDUP_STATE));
    REPOSITORY_TRACE(TraceDebug, << "Retire" << (macHeader[RETIRE] != 0) << "Retired" << (macHeader[RETIRED] != 0)
                                 << "NeedResync" << (macHeader[NEED_RESYNC] != 0) << "DedupOffset"
                                 << get64(DEDUP_OFFSET) << "DeleteOffset" << get64(DELETE_OFFSET) << "LogicalSize"
                                 << get64(LOGICAL_SIZE) << "LabelSize" << get32(LABEL_SIZE) << "Label" << msLabel
                                 << "Analyzed" << (macHeader[ANALYZED] != 0) << "Indexed"
                                 << (macHeader[INDEXED] != 0));
}

// The four accessors below take no lock and check no range. Outside the constructor the caller
// holds moLock, and the offset should be one of the constants above. They convert byte order, so
// the file reads the same on any processor.
std::uint32_t SnapshotFile::get32(unsigned offset) const
{
    return qFromLittleEndian<quint32>(macHeader + offset);
}

std::uint64_t SnapshotFile::get64(unsigned offset) const
{
    return qFromLittleEndian<quint64>(macHeader + offset);
}

void SnapshotFile::put32(unsigned offset, std::uint32_t value)
{
    qToLittleEndian<quint32>(value, macHeader + offset);
}

void SnapshotFile::put64(unsigned offset, std::uint64_t value)
{
    qToLittleEndian<quint64>(value, macHeader + offset);
}

bool SnapshotFile::isValid() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return muiInstance != 0;
}

// Makes the changes of the setters lasting. Several setters may be called before one write, but
// another thread's writeHeader in between would store the half-made change.
bool SnapshotFile::writeHeader()
{
    std::lock_guard<std::mutex> lock(moLock);
    return writeHeaderLocked();
}

// Needs moLock held by the caller; the mutex is not recursive, so seal calls this rather than
// writeHeader.
bool SnapshotFile::writeHeaderLocked()
{
    if (muiInstance == 0)
        return false;
    // Writes only the used part of the label: with 5 units that is LABEL + 10 bytes. Remains of a
    // longer label may stay on disk behind it, but loading stops at LABEL_SIZE.
    unsigned const size = LABEL + 2 * get32(LABEL_SIZE);
    bool written = false;
    // Uses the file already open for appending if there is one, and otherwise opens it just for
    // this write.
    if (moWriteFile) {
        written = moWriteFile.writeAt(macHeader, size, 0);
    } else {
        Quarn::RawFile file;
        written = file.open(msPath, Quarn::RawFile::eReadWrite) && file.writeAt(macHeader, size, 0);
    }
    REPOSITORY_TRACE(TraceDebug, << "Written" << written);
    return written;
}

// Prepares reading the entries from the delete offset on. Refused while the file is open in either
// mode, which keeps the rule that at most one of moReadFile and moWriteFile is open.
bool SnapshotFile::openForDelete()
{
    std::lock_guard<std::mutex> lock(moLock);
    if (moReadFile || moWriteFile) {
        REPOSITORY_TRACE(TraceAlways, << "Snapshot file is already open" << msPath);
        return false;
    }
    if (!moReadFile.open(msPath, Quarn::RawFile::eReadOnlySequential))
        return false;
    if (!moReadFile.setPosition(static_cast<std::int64_t>(get64(DELETE_OFFSET)), Quarn::RawFile::eStart)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to position to delete offset" << msPath);
        // Closed again so that a later attempt is not refused as already open.
        moReadFile.close();
        return false;
    }
    return true;
}

// Places the file at its end, so that entries follow those already there. Until close,
// openForDelete is refused.
bool SnapshotFile::openForAppend()
{
    std::lock_guard<std::mutex> lock(moLock);
    if (moReadFile || moWriteFile) {
        REPOSITORY_TRACE(TraceAlways, << "Snapshot file is already open" << msPath);
        return false;
    }
    if (!moWriteFile.open(msPath, Quarn::RawFile::eReadWrite))
        return false;
    if (!moWriteFile.setPosition(0, Quarn::RawFile::eEnd)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to position to end of file" << msPath);
        moWriteFile.close();
        return false;
    }
    return true;
}

// Packs an entry: bytes 0 to 3 stay zero, 4 to 7 hold the instance and 8 to 15 the file id. It
// takes no lock itself, since the overload it calls does.
bool SnapshotFile::writeEntry(std::uint64_t fileId, std::uint32_t instance)
{
    char entry[ENTRY_SIZE] = {};
    qToLittleEndian<quint32>(instance, entry + 4);
    qToLittleEndian<quint64>(fileId, entry + 8);
    return writeEntry(entry);
}

// Expects a whole packed entry of ENTRY_SIZE bytes. Returns false when openForAppend has not
// succeeded before, or when fewer bytes were written.
bool SnapshotFile::writeEntry(char const* entry)
{
    std::lock_guard<std::mutex> lock(moLock);
    REPOSITORY_TRACE(TraceDebug, << "Write SnapshotEntry" << qFromLittleEndian<quint32>(entry + 4) << Quarn::hex
                                 << qFromLittleEndian<quint64>(entry + 8));
    return moWriteFile && moWriteFile.write(entry, ENTRY_SIZE) == ENTRY_SIZE;
}

// Moves on by one entry and keeps it in macEntry for entryInstance and entryFileId, which are
// meaningful only after a true return. False covers the end of the file, a read error and a file
// that is not open alike.
bool SnapshotFile::readEntry()
{
    std::lock_guard<std::mutex> lock(moLock);
    if (!moReadFile || moReadFile.read(macEntry, ENTRY_SIZE) != ENTRY_SIZE)
        return false;
    REPOSITORY_TRACE(TraceDebug, << "Read SnapshotEntry" << qFromLittleEndian<quint32>(macEntry + 4) << Quarn::hex
                                 << qFromLittleEndian<quint64>(macEntry + 8));
    return true;
}

// This and entryFileId lock separately, so one thread must do the whole loop of reading and
// asking; a readEntry from another thread in between would pair values of two entries.
std::uint32_t SnapshotFile::entryInstance() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return qFromLittleEndian<quint32>(macEntry + 4);
}

std::uint64_t SnapshotFile::entryFileId() const
{
    std::lock_guard<std::mutex> lock(moLock);
    return qFromLittleEndian<quint64>(macEntry + 8);
}

// Goes by the offset now in the header, so after a setDeleteOffset the reading restarts at the new
// place, not where openForDelete began.
bool SnapshotFile::rewindEntries()
{
    std::lock_guard<std::mutex> lock(moLock);
    return moReadFile && moReadFile.setPosition(static_cast<std::int64_t>(get64(DELETE_OFFSET)), Quarn::RawFile::eStart);
}

// Since at most one of the two is open, closing the first one found is enough. With neither open,
// the result is that of closing moWriteFile.
bool SnapshotFile::close()
{
    std::lock_guard<std::mutex> lock(moLock);
    if (moReadFile)
        return moReadFile.close();
    return moWriteFile.close();
}

// Deletes the file through an open handle: the one in use if there is one, or else one opened
// here. The file goes when that handle is closed, so a failing close makes the result false as
// well.
bool SnapshotFile::remove()
{
    std::lock_guard<std::mutex> lock(moLock);
    if (!moReadFile && !moWriteFile && !moWriteFile.open(msPath, Quarn::RawFile::eReadWrite))
        return false;
    // The cast gives both arms of the conditional the same base type, so that the reference binds
    // to the member itself.
    Quarn::RawFile& file = moReadFile ? static_cast<Quarn::RawFile&>(moReadFile) : moWriteFile;
    if (!file.deleteOnClose())
        return false;
    return file.close();
}

// Completes the snapshot's header and writes it at once, all under one lock, so no other thread
// sees or stores it half filled. The statistics argument must point to STATISTICS_SIZE bytes.
bool SnapshotFile::seal(char const* statistics, std::uint32_t sourceTime, std::uint32_t previousInstance, bool dedup)
{
    std::lock_guard<std::mutex> lock(moLock);
    std::memcpy(macHeader + STATISTICS, statistics, STATISTICS_SIZE);
    put32(SOURCE_TIME, sourceTime);
    put32(REPOSITORY_TIME, nowSeconds());
    put32(PREVIOUS_INSTANCE, previousInstance);
    put32(DEDUP_STATE, dedup ? eDedupPending : eNoDedup);
    // The two counts traced come from the header, so this has to follow the copying of the
    // statistics.
    REPOSITORY_TRACE(TraceNormal, << "Snapshot" << muiInstance << "DirectoryCount" << get64(DIRECTORY_COUNT)
                                  << "FileCount" << get64(FILE_COUNT));
    return writeHeaderLocked();
}

// Also makes the snapshot an ePolicy one, whatever its type was; convertToPolicy is the variant
// that checks the type first.
void SnapshotFile::setPolicy(std::uint32_t policy, std::uint32_t opId, std::uint32_t ruleSet, bool needResync)
{
    std::lock_guard<std::mutex> lock(moLock);
    put32(TYPE, ePolicy);
    put32(POLICY, policy);
    put32(OP_ID, opId);
    put32(RULE_SET, ruleSet);
    macHeader[NEED_RESYNC] = needResync ? 1 : 0;
}

void SnapshotFile::setType(TypeE type, bool needResync)
{
    std::lock_guard<std::mutex> lock(moLock);
    put32(TYPE, type);
    macHeader[NEED_RESYNC] = needResync ? 1 : 0;
}

void SnapshotFile::setIndexed(bool indexed)
{
    std::lock_guard<std::mutex> lock(moLock);
    macHeader[INDEXED] = indexed ? 1 : 0;
}

void SnapshotFile::setLabel(QString const& label)
{
    std::lock_guard<std::mutex> lock(moLock);
    setLabelLocked(label);
}

// Keeps msLabel and the label bytes in the header in step; changing one without the other would
// make the listing and the file disagree. Needs moLock held. A label beyond MAXIMUM_LABEL units is
// cut.
void SnapshotFile::setLabelLocked(QString const& label)
{
    msLabel = label.left(MAXIMUM_LABEL);
    unsigned const units = static_cast<unsigned>(msLabel.size());
    // Clears the whole area first, so that header() shows no rest of a longer label.
    std::memset(macHeader + LABEL, 0, HEADER_AREA - LABEL);
    for (unsigned i = 0; i < units; ++i)
        qToLittleEndian<quint16>(msLabel.at(i).unicode(), macHeader + LABEL + 2 * i);
    put32(LABEL_SIZE, units);
}

void SnapshotFile::setDedupState(DedupStateE state)
{
    std::lock_guard<std::mutex> lock(moLock);
    put32(DEDUP_STATE, state);
}

void SnapshotFile::setDedupOffset(std::uint64_t offset)
{
    std::lock_guard<std::mutex> lock(moLock);
    put64(DEDUP_OFFSET, offset);
}

void SnapshotFile::setDeleteOffset(std::uint64_t offset)
{
    std::lock_guard<std::mutex> lock(moLock);
    put64(DELETE_OFFSET, offset);
}

void SnapshotFile::setPreviousInstance(std::uint32_t instance)
{
    std::lock_guard<std::mutex> lock(moLock);
    put32(PREVIOUS_INSTANCE, instance);
}

// mulStreams is not stored: dedupTotals reads that one from CALLER_FIGURE, which this leaves
// unchanged.
void SnapshotFile::setDedupTotals(DedupStatisticsS const& totals)
{
    std::lock_guard<std::mutex> lock(moLock);
    put64(DEDUPED_STREAMS, totals.mulIndexedStreams);
    put64(UNIQUE_STREAMS, totals.mulUniqueStreams);
    put64(DEDUPED_SIZE, totals.mulIndexedData);
    put64(UNIQUE_SIZE, totals.mulUniqueData);
}

void SnapshotFile::setStatistics(char const* statistics)
{
    std::lock_guard<std::mutex> lock(moLock);
    std::memcpy(macHeader + STATISTICS, statistics, STATISTICS_SIZE);
}

// The ANALYZED flag is what lets the listings show the logical size, and for eOld snapshots the
// two counts as well.
void SnapshotFile::setAnalysis(std::uint64_t logicalSize, std::uint64_t directoryCount, std::uint64_t fileCount)
{
    std::lock_guard<std::mutex> lock(moLock);
    put64(LOGICAL_SIZE, logicalSize);
    put64(DIRECTORY_COUNT, directoryCount);
    put64(FILE_COUNT, fileCount);
    macHeader[ANALYZED] = 1;
}

// Does not hide the snapshot: listed ignores this flag, and repStats reports it.
void SnapshotFile::markForDeletion()
{
    std::lock_guard<std::mutex> lock(moLock);
    macHeader[MARKED_FOR_DELETION] = 1;
}

// Applies only to an eSynchronization snapshot and changes nothing for another type. Check and
// change share one lock, so of two threads converting at once only the first gets true.
bool SnapshotFile::convertToPolicy(std::uint32_t policy, std::uint32_t opId, std::uint32_t ruleSet, bool indexed,
                                   QString const& label)
{
    std::lock_guard<std::mutex> lock(moLock);
    if (get32(TYPE) != eSynchronization)
        return false;
    put32(POLICY, policy);
    put32(OP_ID, opId);
    put32(RULE_SET, ruleSet);
    macHeader[INDEXED] = indexed ? 1 : 0;
    setLabelLocked(label);
    put32(TYPE, ePolicy);
    return true;
}

// Takes the snapshot out of both listings, as listed rejects one with RETIRE set. The zeroed
// figures count as analyzed.
void SnapshotFile::retire()
{
    std::lock_guard<std::mutex> lock(moLock);
    put64(LOGICAL_SIZE, 0);
    put64(DIRECTORY_COUNT, 0);
    macHeader[RETIRE] = 1;
    macHeader[ANALYZED] = 1;
}

// Sets RETIRE again as well, so a retired snapshot stays out of the listings even if retire was
// never called on this object.
void SnapshotFile::retired()
{
    std::lock_guard<std::mutex> lock(moLock);
    put64(LOGICAL_SIZE, 0);
    put64(DIRECTORY_COUNT, 0);
    macHeader[RETIRE] = 1;
    macHeader[ANALYZED] = 1;
    macHeader[RETIRED] = 1;
}

// Defines a getter that evaluates the expression under the lock and returns by value, the result
// being made before the lock is released. The expression must not call a method that locks, or the
// thread would deadlock on itself.
#define SNAPSHOT_GETTER(type, name, expression)                                                                     \
    type SnapshotFile::name() const                                                                                \
    {                                                                                                              \
        std::lock_guard<std::mutex> lock(moLock);                                                                  \
        return expression;                                                                                         \
    }

SNAPSHOT_GETTER(std::uint32_t, instance, muiInstance)
SNAPSHOT_GETTER(std::uint32_t, version, get32(VERSION))
SNAPSHOT_GETTER(std::uint32_t, previousInstance, get32(PREVIOUS_INSTANCE))
SNAPSHOT_GETTER(SnapshotFile::TypeE, type, static_cast<TypeE>(get32(TYPE)))
SNAPSHOT_GETTER(std::uint32_t, generation, get32(GENERATION))
SNAPSHOT_GETTER(std::uint32_t, sourceTime, get32(SOURCE_TIME))
SNAPSHOT_GETTER(std::uint32_t, repositoryTime, get32(REPOSITORY_TIME))
SNAPSHOT_GETTER(std::uint32_t, policy, get32(POLICY))
SNAPSHOT_GETTER(std::uint32_t, opId, get32(OP_ID))
SNAPSHOT_GETTER(std::uint32_t, ruleSet, get32(RULE_SET))
SNAPSHOT_GETTER(bool, needResync, macHeader[NEED_RESYNC] != 0)
SNAPSHOT_GETTER(bool, isRetire, macHeader[RETIRE] != 0)
SNAPSHOT_GETTER(bool, isRetired, macHeader[RETIRED] != 0)
SNAPSHOT_GETTER(bool, isAnalyzed, macHeader[ANALYZED] != 0)
SNAPSHOT_GETTER(bool, isMarkedForDeletion, macHeader[MARKED_FOR_DELETION] != 0)
SNAPSHOT_GETTER(bool, isIndexed, macHeader[INDEXED] != 0)
SNAPSHOT_GETTER(SnapshotFile::DedupStateE, dedupState, static_cast<DedupStateE>(get32(DEDUP_STATE)))
SNAPSHOT_GETTER(std::uint64_t, dedupOffset, get64(DEDUP_OFFSET))
SNAPSHOT_GETTER(std::uint64_t, deleteOffset, get64(DELETE_OFFSET))
SNAPSHOT_GETTER(std::uint64_t, logicalSize, get64(LOGICAL_SIZE))
SNAPSHOT_GETTER(std::uint64_t, directoryCount, get64(DIRECTORY_COUNT))
SNAPSHOT_GETTER(std::uint64_t, fileCount, get64(FILE_COUNT))
SNAPSHOT_GETTER(QString, label, msLabel)
SNAPSHOT_GETTER(QByteArray, header, QByteArray(macHeader, HEADER_AREA))

#undef SNAPSHOT_GETTER

void SnapshotFile::statistics(char* statistics) const
{
    std::lock_guard<std::mutex> lock(moLock);
    std::memcpy(statistics, macHeader + STATISTICS, STATISTICS_SIZE);
}

DedupStatisticsS SnapshotFile::dedupTotals() const
{
    std::lock_guard<std::mutex> lock(moLock);
    DedupStatisticsS totals;
    totals.mulStreams = get64(CALLER_FIGURE);
    totals.mulIndexedStreams = get64(DEDUPED_STREAMS);
    totals.mulUniqueStreams = get64(UNIQUE_STREAMS);
    totals.mulIndexedData = get64(DEDUPED_SIZE);
    totals.mulUniqueData = get64(UNIQUE_SIZE);
    return totals;
}

// The value may come straight from a file, so one outside the enumeration is possible and gives
// "Unknown".
QString SnapshotFile::typeName(TypeE type)
{
    switch (type) {
    case eOld:
        return QStringLiteral("Old");
    case eInitial:
        return QStringLiteral("Initial");
    case ePolicy:
        return QStringLiteral("Policy");
    case eUser:
        return QStringLiteral("User");
    case eSynchronization:
        return QStringLiteral("Synchronization");
    case eValidate:
        return QStringLiteral("Validate");
    }
    return QStringLiteral("Unknown");
}

// Tells whether the snapshot appears in the listings: eInitial, eValidate and unknown types do
// not, nor does one being retired. Takes no lock, as both callers hold it already.
bool SnapshotFile::listed() const
{
    std::uint32_t const type = get32(TYPE);
    return (type == eOld || type == ePolicy || type == eUser || type == eSynchronization) && macHeader[RETIRE] == 0;
}

// Puts this snapshot's instance into a copy of the given handle. The copy is cut or zero-filled to
// 32 bytes first, so the write at byte 20 stays inside even for an empty argument. Instance 258
// becomes the bytes 02 01 00 00.
QByteArray SnapshotFile::handleOf(QByteArray const& snapshotHandle) const
{
    QByteArray handle = snapshotHandle.left(HANDLE_SIZE);
    handle.append(QByteArray(HANDLE_SIZE - handle.size(), '\0'));
    qToLittleEndian<quint32>(muiInstance, handle.data() + HANDLE_INSTANCE);
    return handle;
}

// Adds one entry to the list, or returns false and leaves the list alone when the snapshot is not
// listed. The fields present depend on the type and on whether an analysis was made, so a reader
// must cope with missing ones.
bool SnapshotFile::statistics(Quarn::XmlList& list, QByteArray const& snapshotHandle) const
{
    using Quarn::XmlList;
    std::lock_guard<std::mutex> lock(moLock);
    if (!listed())
        return false;
    TypeE const type = static_cast<TypeE>(get32(TYPE));
    bool const analyzed = macHeader[ANALYZED] != 0;
    XmlList entry;
    entry.clear();
    entry.set(QStringLiteral("Id"), handleOf(snapshotHandle), XmlList::eSetCreate);
    entry.set(QStringLiteral("Type"), typeName(type), XmlList::eSetCreate);
    entry.set(QStringLiteral("SourceTime"), get32(SOURCE_TIME), XmlList::eSetCreate);
    entry.set(QStringLiteral("RepositoryTime"), get32(REPOSITORY_TIME), XmlList::eSetCreate);
    if (analyzed) {
        entry.set(QStringLiteral("Analyzed"), true, XmlList::eSetCreate);
        entry.set(QStringLiteral("LogicalSize"), static_cast<unsigned long long>(get64(LOGICAL_SIZE)),
                  XmlList::eSetCreate);
    }
    // An eOld snapshot shows counts only once ANALYZED is set.
    if (type != eOld || analyzed) {
        entry.set(QStringLiteral("FileCount"), static_cast<unsigned long long>(get64(FILE_COUNT)), XmlList::eSetCreate);
        entry.set(QStringLiteral("DirectoryCount"), static_cast<unsigned long long>(get64(DIRECTORY_COUNT)),
                  XmlList::eSetCreate);
    }
    if (type != eOld) {
        entry.set(QStringLiteral("DedupStreams"), static_cast<unsigned long long>(get64(DEDUPED_STREAMS)),
                  XmlList::eSetCreate);
        entry.set(QStringLiteral("UniqueStreams"), static_cast<unsigned long long>(get64(UNIQUE_STREAMS)),
                  XmlList::eSetCreate);
        entry.set(QStringLiteral("DedupSize"), static_cast<unsigned long long>(get64(DEDUPED_SIZE)),
                  XmlList::eSetCreate);
        entry.set(QStringLiteral("UniqueSize"), static_cast<unsigned long long>(get64(UNIQUE_SIZE)),
                  XmlList::eSetCreate);
        entry.set(QStringLiteral("NeedResync"), macHeader[NEED_RESYNC] != 0, XmlList::eSetCreate);
        entry.set(QStringLiteral("DedupState"), get32(DEDUP_STATE), XmlList::eSetCreate);
        if (type == ePolicy) {
            entry.set(QStringLiteral("Policy"), get32(POLICY), XmlList::eSetCreate);
            entry.set(QStringLiteral("OpId"), get32(OP_ID), XmlList::eSetCreate);
            entry.set(QStringLiteral("Ruleset"), get32(RULE_SET), XmlList::eSetCreate);
        }
        if (!msLabel.isEmpty())
            entry.set(QStringLiteral("Label"), msLabel, XmlList::eSetCreate);
        entry.set(QStringLiteral("Indexed"), macHeader[INDEXED] != 0, XmlList::eSetCreate);
    }
    list.set(QStringLiteral("SnapShotEntry"), entry, XmlList::eSetCreate);
    REPOSITORY_TRACE(TraceDebug, << "Add entry" << muiInstance);
    return true;
}

// Like statistics, but adds where the snapshot is kept, limits by source time and uses other
// names: DedupStreamCount for DedupStreams, for instance, and the deduplication state as text. The
// two sets of names are separate outputs, so a change to one does not carry over to the other.
bool SnapshotFile::repStats(Quarn::XmlList& list, Quarn::MachineName const& machine, QString const& store,
                            QString const& instanceType, std::uint32_t replayId, QByteArray const& snapshotHandle,
                            std::uint32_t from, std::uint32_t to) const
{
    using Quarn::XmlList;
    std::lock_guard<std::mutex> lock(moLock);
    if (!listed())
        return false;
    std::uint32_t const sourceTime = get32(SOURCE_TIME);
    // Both bounds are inclusive, and only 0 for both turns the limit off. From 100 to 200 takes in
    // 100 and 200; from 100 to 0 matches nothing, since 0 is then an ordinary upper bound.
    if ((from != 0 || to != 0) && (sourceTime < from || sourceTime > to))
        return false;
    TypeE const type = static_cast<TypeE>(get32(TYPE));
    bool const analyzed = macHeader[ANALYZED] != 0;
    XmlList entry;
    entry.clear();
    entry.set(QStringLiteral("Destination"), Quarn::Context::address().machine().fullName(), XmlList::eSetCreate);
    entry.set(QStringLiteral("Machine"), machine.fullName(), XmlList::eSetCreate);
    entry.set(QStringLiteral("Store"), store, XmlList::eSetCreate);
    entry.set(QStringLiteral("InstanceType"), instanceType, XmlList::eSetCreate);
    entry.set(QStringLiteral("Id"), handleOf(snapshotHandle), XmlList::eSetCreate);
    entry.set(QStringLiteral("ReplayId"), replayId, XmlList::eSetCreate);
    // The repository statistics have always spelt this type so.
    entry.set(QStringLiteral("Type"), type == eSynchronization ? QStringLiteral("Syncronization") : typeName(type),
              XmlList::eSetCreate);
    entry.set(QStringLiteral("SourceTime"), sourceTime, XmlList::eSetCreate);
    entry.set(QStringLiteral("RepositoryTime"), get32(REPOSITORY_TIME), XmlList::eSetCreate);
    if (analyzed) {
        entry.set(QStringLiteral("Analyzed"), true, XmlList::eSetCreate);
        entry.set(QStringLiteral("LogicalSize"), static_cast<unsigned long long>(get64(LOGICAL_SIZE)),
                  XmlList::eSetCreate);
    }
    entry.set(QStringLiteral("MarkedForDeletion"), macHeader[MARKED_FOR_DELETION] != 0, XmlList::eSetCreate);
    if (type != eOld || analyzed) {
        entry.set(QStringLiteral("FileCount"), static_cast<unsigned long long>(get64(FILE_COUNT)), XmlList::eSetCreate);
        entry.set(QStringLiteral("DirectoryCount"), static_cast<unsigned long long>(get64(DIRECTORY_COUNT)),
                  XmlList::eSetCreate);
    }
    if (type != eOld) {
        // Indexed by the stored state, so the order must follow DedupStateE, and the bound 4 below
        // must follow the number of texts.
        static QString const DEDUP_STATES[] = {QStringLiteral("No Deduplication"),
                                               QStringLiteral("Deduplication Pending"),
                                               QStringLiteral("Deduplication Processing"),
                                               QStringLiteral("Deduplicated")};
        std::uint32_t const state = get32(DEDUP_STATE);
        entry.set(QStringLiteral("DedupStreamCount"), static_cast<unsigned long long>(get64(DEDUPED_STREAMS)),
                  XmlList::eSetCreate);
        entry.set(QStringLiteral("UniqueStreamCount"), static_cast<unsigned long long>(get64(UNIQUE_STREAMS)),
                  XmlList::eSetCreate);
        entry.set(QStringLiteral("DedupSize"), static_cast<unsigned long long>(get64(DEDUPED_SIZE)),
                  XmlList::eSetCreate);
        entry.set(QStringLiteral("UniqueSize"), static_cast<unsigned long long>(get64(UNIQUE_SIZE)),
                  XmlList::eSetCreate);
        entry.set(QStringLiteral("NeedResync"), macHeader[NEED_RESYNC] != 0, XmlList::eSetCreate);
        // A state from the file that has no text is shown as its number, which also keeps the
        // index inside the array.
        entry.set(QStringLiteral("DedupState"), state < 4 ? DEDUP_STATES[state] : QString::number(state),
                  XmlList::eSetCreate);
        if (type == ePolicy) {
            entry.set(QStringLiteral("Policy"), get32(POLICY), XmlList::eSetCreate);
            entry.set(QStringLiteral("OpId"), get32(OP_ID), XmlList::eSetCreate);
            entry.set(QStringLiteral("Ruleset"), get32(RULE_SET), XmlList::eSetCreate);
        }
        if (!msLabel.isEmpty())
            entry.set(QStringLiteral("Label"), msLabel, XmlList::eSetCreate);
        entry.set(QStringLiteral("Indexed"), macHeader[INDEXED] != 0, XmlList::eSetCreate);
    }
    list.set(QStringLiteral("Snapshot"), entry, XmlList::eSetCreate);
    REPOSITORY_TRACE(TraceDebug, << "Add entry" << muiInstance);
    return true;
}
