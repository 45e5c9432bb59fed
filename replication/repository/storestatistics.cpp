// The statistics part of Store: what one store contributes to the
// repository's statistics page (HTML rows), to its binary statistics reply
// and to the repository statistics records. The figures are read while the
// store keeps changing: only the node cache figures are read under the
// block-file lock, the open files under the Passive lock and the snapshots
// under the snapshot-list lock, so one report is not a consistent cut.

#include "replication/repository/store.h"

#include "replication/repository/repositorytrace.h"
#include "replication/repository/snapshotfile.h"

#include "baselibrary/context.h"
#include "baselibrary/convertabledatasize.h"

#include <QtEndian>

// Collects the numbers that the three statistics reports share, so they draw on the same sources.
// A group whose guard fails (index not open or without a cache, block file not open, pointer file
// not open) keeps the values FiguresS starts with. The two locks are taken one after the other and
// not nested, so this method sets no lock order.
Store::FiguresS Store::figures()
{
    FiguresS figures;
    // One local copy, so the replay id, the flags and the three counters below come from the same
    // call and not from several.
    ControlS const control = this->control();
    figures.mulStoreId = muiStoreId;
    figures.muiReplayId = control.muiReplayId;
    figures.mbActive = control.mbActive;
    figures.mbMarkedForDeletion = control.mbMarkedForDeletion;
    figures.mulDirectories = control.matStatistics[0];
    figures.mulFiles = control.matStatistics[1];
    figures.mulDirtyFiles = control.matStatistics[2];
    {
        // The inner block ends the Passive lock before the block-file lock is taken further down.
        std::lock_guard<std::mutex> passive(moPassiveLock);
        figures.muiOpenFiles = static_cast<std::uint32_t>(mtFileNodes.size());
    }
    if (mbIndexOpen && moDirectoryIndex.cacheSize() != 0) {
        figures.mulDirectoryHits = moDirectoryIndex.cacheHits();
        figures.mulDirectoryMisses = moDirectoryIndex.cacheMisses();
        figures.muiDirectorySize = moDirectoryIndex.cacheSize();
    }
    {
        // mbNodesOpen is tested inside the lock, together with the reads of moFiles that depend on
        // it.
        std::lock_guard<std::mutex> files(moFilesLock);
        if (mbNodesOpen) {
            // Block counts become bytes here: with 10 blocks of which 4 are in use, the report
            // shows 10 and 4 times FILES_BLOCK_SIZE.
            figures.mulTotalNodeData = moFiles.totalBlockCount() * FILES_BLOCK_SIZE;
            figures.mulUsedNodeData = moFiles.usedBlockCount() * FILES_BLOCK_SIZE;
            figures.mulNodeHits = moFiles.cacheHits();
            figures.mulNodeMisses = moFiles.cacheMisses();
            figures.muiNodeSize = moFiles.cacheSize();
        }
    }
    if (moNodePointer.isOpen()) {
        figures.mulPointerHits = moNodePointer.cacheHits();
        figures.mulPointerMisses = moNodePointer.cacheMisses();
        figures.muiPointerSize = moNodePointer.cacheSize();
    }
    return figures;
}

// Packs a snapshot handle on the store's root directory. The binary reply and the statistics
// records build it once, before they take the snapshot lock, and pass the same bytes to each
// snapshot.
QByteArray Store::snapshotHandleBytes()
{
    return fileHandle(rootId(), 0, FileHandle::eSnapshot).toBytes();
}

// Appends one HTML table to the caller's list, one string per row. The rows leave out the closing
// TD and TR tags, which HTML allows.
void Store::statistics(QStringList& html)
{
    REPOSITORY_TRACE_IN(<< "statistics (Html)" << Quarn::hex << muiStoreId);
    QString const row = QStringLiteral("<TR><TD>%1<TD align=\"right\">%2");
    // The form of arg with two strings replaces both markers in one pass, so a percent sign inside
    // a value is not taken for a marker.
    auto add = [&html, &row](char const* label, QString const& value) {
        html << row.arg(QString::fromLatin1(label), value);
    };
    auto number = [&add](char const* label, std::uint64_t value) { add(label, QString::number(value)); };
    auto flag = [&add](char const* label, bool value) {
        add(label, value ? QStringLiteral("true") : QStringLiteral("false"));
    };
    auto amount = [&add](char const* label, std::uint64_t bytes) {
        add(label, Quarn::ConvertableDataSize::normalised(bytes));
    };
    html << QStringLiteral("<TABLE>");
    // Hexadecimal, padded with zeros to ten digits: id 0x2a is shown as 000000002a. A longer id is
    // not cut.
    add("StoreId", QStringLiteral("%1").arg(muiStoreId, 10, 16, QLatin1Char('0')));
    // A store that is not open gets its id and this one row; figures() is not called for it.
    if (!isOpen()) {
        add("Waiting for Deletion", QString());
    } else {
        FiguresS const f = figures();
        std::size_t snapshots = 0;
        {
            // The lock covers just the count, so the rows are formatted without holding up users
            // of the snapshot list.
            std::lock_guard<std::mutex> lock(moSnapshotLock);
            snapshots = static_cast<std::size_t>(mtSnapshots.size());
        }
        flag("Active", f.mbActive);
        flag("Marked for Deletion", f.mbMarkedForDeletion);
        number("Directories", f.mulDirectories);
        number("Files", f.mulFiles);
        number("Dirty Files", f.mulDirtyFiles);
        number("Open Files", f.muiOpenFiles);
        number("Directory Cache Hits", f.mulDirectoryHits);
        number("Directory Cache Misses", f.mulDirectoryMisses);
        number("Directory Cache Size", f.muiDirectorySize);
        amount("File Node Total Data", f.mulTotalNodeData);
        amount("File Node Used Data", f.mulUsedNodeData);
        number("File Node Cache Hits", f.mulNodeHits);
        number("File Node Cache Misses", f.mulNodeMisses);
        number("File Node Cache Size", f.muiNodeSize);
        number("File Pointer Cache Hits", f.mulPointerHits);
        number("File Pointer Cache Misses", f.mulPointerMisses);
        number("File Pointer Cache Size", f.muiPointerSize);
        number("Snapshots", snapshots);
    }
    html << QStringLiteral("</Table>");
    REPOSITORY_TRACE_OUT(<< "statistics (Html)");
}

// Fills the binary reply with one named value per figure. Names are looked up by readers, so a
// renamed key is a change of the protocol and not of the wording.
void Store::statistics(Quarn::XmlList& list)
{
    using Quarn::XmlList;
    REPOSITORY_TRACE_IN(<< "statistics (Binary)" << Quarn::hex << muiStoreId);
    FiguresS const f = figures();
    // std::uint64_t is unsigned long on some platforms and unsigned long long on others. The cast
    // gives XmlList::set the same argument type on both; the u32 helper does the same for
    // unsigned.
    auto u64 = [&list](char const* name, std::uint64_t value) {
        list.set(QString::fromLatin1(name), static_cast<unsigned long long>(value), XmlList::eSetModify);
    };
    auto u32 = [&list](char const* name, std::uint32_t value) {
        list.set(QString::fromLatin1(name), static_cast<unsigned>(value), XmlList::eSetModify);
    };
    auto flag = [&list](char const* name, bool value) {
        list.set(QString::fromLatin1(name), value, XmlList::eSetModify);
    };
    u64("StoreId", f.mulStoreId);
    u32("ReplayId", f.muiReplayId);
    flag("StoreActive", f.mbActive);
    flag("StoreMarkedForDeletion", f.mbMarkedForDeletion);
    // The key has always been spelt so; readers look it up by this name.
    u64("StoreDirecoryCount", f.mulDirectories);
    u64("StoreFileCount", f.mulFiles);
    u64("StoreFileDirtyCount", f.mulDirtyFiles);
    u64("StoreFileTotalData", f.mulTotalNodeData);
    u64("StoreFileUsedData", f.mulUsedNodeData);
    u32("StoreFileOpenCount", f.muiOpenFiles);
    u64("StoreDirectoryCacheHits", f.mulDirectoryHits);
    u64("StoreDirectoryCacheMisses", f.mulDirectoryMisses);
    u32("StoreDirectoryCacheSize", f.muiDirectorySize);
    u64("StoreNodeCacheHits", f.mulNodeHits);
    u64("StoreNodeCacheMisses", f.mulNodeMisses);
    u32("StoreNodeCacheSize", f.muiNodeSize);
    u64("StorePointerCacheHits", f.mulPointerHits);
    u64("StorePointerCacheMisses", f.mulPointerMisses);
    u32("StorePointerCacheSize", f.muiPointerSize);
    // Set in the reply even when the store has no snapshots, so a reader finds the SnapShotList
    // key in either case.
    XmlList snapshots;
    snapshots.clear();
    QByteArray const handle = snapshotHandleBytes();
    {
        std::lock_guard<std::mutex> lock(moSnapshotLock);
        for (std::shared_ptr<SnapshotFile> const& snapshot : mtSnapshots)
            snapshot->statistics(snapshots, handle);
    }
    list.set(QStringLiteral("SnapShotList"), snapshots, XmlList::eSetModify);
    REPOSITORY_TRACE_OUT(<< "statistics (Binary)");
}

// Appends one Instance record for the store and then a Snapshot record for each snapshot that
// reports something for from and to. The range goes to the snapshots unread; the Instance record
// does not depend on it.
void Store::statistics(QList<QPair<QString, Quarn::XmlList>>& items, std::uint32_t from, std::uint32_t to)
{
    using Quarn::XmlList;
    REPOSITORY_TRACE_IN(<< "statistics (RepStat)" << Quarn::hex << muiStoreId);
    FiguresS const f = figures();
    // Used for the Instance record and passed to the snapshots too, so that both kinds of record
    // carry the same type, as they do the same machine, store name and replay id.
    QString const instanceType = filterName();
    XmlList instance;
    instance.clear();
    auto u64 = [&instance](char const* name, std::uint64_t value) {
        instance.set(QString::fromLatin1(name), static_cast<unsigned long long>(value), XmlList::eSetModify);
    };
    auto u32 = [&instance](char const* name, std::uint32_t value) {
        instance.set(QString::fromLatin1(name), static_cast<unsigned>(value), XmlList::eSetModify);
    };
    instance.set(QStringLiteral("Destination"), Quarn::Context::address().machine().fullName(),
                 XmlList::eSetModify);
    instance.set(QStringLiteral("Machine"), moSourceMachine.fullName(), XmlList::eSetModify);
    instance.set(QStringLiteral("Store"), msName, XmlList::eSetModify);
    instance.set(QStringLiteral("InstanceType"), instanceType, XmlList::eSetModify);
    u64("Id", f.mulStoreId);
    u32("ReplayId", f.muiReplayId);
    instance.set(QStringLiteral("Active"), f.mbActive, XmlList::eSetModify);
    instance.set(QStringLiteral("MarkedForDeletion"), f.mbMarkedForDeletion, XmlList::eSetModify);
    u64("DirectoryCount", f.mulDirectories);
    u64("FileCount", f.mulFiles);
    u64("DirectoryCacheHits", f.mulDirectoryHits);
    u64("DirectoryCacheMisses", f.mulDirectoryMisses);
    u32("DirectoryCacheSize", f.muiDirectorySize);
    u64("TotalNodeData", f.mulTotalNodeData);
    u64("UsedNodeData", f.mulUsedNodeData);
    u64("NodeCacheHits", f.mulNodeHits);
    u64("NodeCacheMisses", f.mulNodeMisses);
    u32("NodeCacheSize", f.muiNodeSize);
    u64("PointerCacheHits", f.mulPointerHits);
    u64("PointerCacheMisses", f.mulPointerMisses);
    u32("PointerCacheSize", f.muiPointerSize);
    items.append(qMakePair(QStringLiteral("Instance"), instance));
    QByteArray const handle = snapshotHandleBytes();
    // Held to the end of the method, so the list of snapshots cannot change under the loop by way
    // of code that takes this lock.
    std::lock_guard<std::mutex> lock(moSnapshotLock);
    for (std::shared_ptr<SnapshotFile> const& snapshot : mtSnapshots) {
        XmlList one;
        one.clear();
        // A snapshot that returns false contributes no record, and the loop goes on with the next
        // one.
        if (!snapshot->repStats(one, moSourceMachine, msName, instanceType, f.muiReplayId, handle, from, to))
            continue;
        // repStats puts its values in a nested list named Snapshot. It is lifted out here so that
        // the record holds the values directly, as the Instance record does.
        XmlList entry;
        if (one.get(entry, QStringLiteral("Snapshot")))
            items.append(qMakePair(QStringLiteral("Snapshot"), entry));
    }
    REPOSITORY_TRACE_OUT(<< "statistics (RepStats)");
}
