// The snapshots part of Store: numbering instances, taking the snapshots of
// policies, users, resynchronisations and validations, the ordered list of
// snapshot files, deleting snapshots in two steps and freeing what only a
// deleted snapshot kept, and the deduplication and analysis of snapshots.

#include "replication/repository/store.h"

#include "replication/repository/dedup.h"
#include "replication/repository/dedupfile.h"
#include "replication/repository/filenode.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/snapshotfile.h"
#include "replication/repository/streamhandle.h"
#include "replication/repository/streams.h"

#include "baselibrary/trace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

namespace {

QString const SNAPSHOT_IN_USE =
    QStringLiteral("The snapshot is in use.\n Note, it is not possible to delete the latest snapshot");
QString const SNAPSHOT_UNAVAILABLE = QStringLiteral("The snapshot is unavailable, it may have already been retied");
QString const INVALID_ID = QStringLiteral("Invalid Id");

// The instance of a name made of the prefix and exactly 10 digits; 0 for any
// other name.
std::uint32_t numbered(QString const& name, QString const& prefix)
{
    // With the prefix "dedup", "dedup0000000007" gives 7, while "dedup7" fails on its length. Ten
    // zeros also give 0, so instance 0 cannot be told from a name that does not match.
    if (name.size() != prefix.size() + 10 || !name.startsWith(prefix))
        return 0;
    for (qsizetype i = prefix.size(); i < name.size(); ++i) {
        // isDigit() also accepts the decimal digits of other scripts. Their codes lie above '9',
        // so the second test leaves only 0 to 9.
        if (!name[i].isDigit() || name[i].unicode() > '9')
            return 0;
    }
    bool ok = false;
    qulonglong const value = name.mid(prefix.size()).toULongLong(&ok);
    // Ten digits reach 9999999999, more than 32 bits hold. Without the range check 4294967297
    // would be cut to 1 and taken for another instance.
    return ok && value <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(value) : 0;
}

} // namespace

// ---- Taking snapshots --------------------------------------------------------

std::shared_ptr<SnapshotFile> Store::newInstance(std::uint32_t type)
{
    // Makes the next snapshot and moves the store on to it, or returns null and leaves the store
    // at its current instance. The caller fills in the policy, label and so on afterwards and
    // writes the header again.
    std::shared_ptr<SnapshotFile> previous;
    {
        std::lock_guard<std::mutex> list(moSnapshotLock);
        previous = mpoSnapshot;
    }
    if (previous)
        previous->close();
    // The snapshot takes the records as they stand: none of them waits in
    // memory once it is there.
    writeHeldRecords();
    // The new number is only worked out here, say 8 after 7. setCurrentInstance() adopts it once
    // the file has been made, sealed and opened.
    std::uint32_t const before = currentInstance();
    std::uint32_t const instance = before + 1;
    bool const dedup = mbDedupSnapshots;
    char statistics[ControlS::STATISTICS_SIZE] = {};
    {
        // The statistics are copied out under the lock, so that they belong to one moment, and the
        // lock is free again before the snapshot file is written.
        std::lock_guard<std::mutex> files(moFilesLock);
        char bytes[ControlS::SIZE];
        moControl.encode(bytes);
        std::memcpy(statistics, bytes + ControlS::STATISTICS, sizeof statistics);
    }
    // Noted before the SnapshotFile is made, so that the failure path removes only a file that was
    // not there before this call.
    bool const existed = QFileInfo::exists(QDir(msSnapshotDirectory).filePath(SnapshotFile::fileName(instance)));
    auto snapshot = std::make_shared<SnapshotFile>(msSnapshotDirectory, instance);
    // Typed before it is listed: the deduplication thread marks only a
    // snapshot of a known type.
    snapshot->setType(static_cast<SnapshotFile::TypeE>(type), false);
    bool const ok = snapshot->isValid() && snapshot->seal(statistics, muiTimeStamp, before, dedup) &&
                    snapshot->openForAppend();
    if (!ok) {
        // Refused (a full disk): the store stays at its current instance,
        // and neither the control block nor the dedup file moves on.
        REPOSITORY_TRACE(TraceAlways, << "Failed to create snapshot file" << snapshot->path());
        snapshot->close();
        if (!existed)
            QFile::remove(snapshot->path());
        // The previous snapshot was closed above. As it stays the current one after a failure, it
        // has to be open for appending again.
        if (previous && !previous->openForAppend())
            REPOSITORY_TRACE(TraceAlways, << "Failed to reopen snapshot" << previous->path());
        return nullptr;
    }
    setCurrentInstance(instance);
    // Stays false when there is no dedup file, when snapshots are not deduplicated or when sealing
    // fails; no dedup job is queued then.
    bool sealed = false;
    if (mpoDedup) {
        // Without snapshot deduplication the collected stream ids are emptied out. With it they
        // are sealed under the new number, which is how dedupSnapshot() finds them when its job
        // comes up.
        if (!dedup) {
            if (!mpoDedup->reset())
                REPOSITORY_TRACE(TraceAlways, << "Failed to empty dedup file" << mpoDedup->path());
        } else {
            sealed = mpoDedup->seal(instance);
        }
    }
    {
        // The list and mpoSnapshot change under one lock, so that whoever holds it sees the
        // current snapshot as the last one listed. The new instance is the highest, so appending
        // keeps the list in ascending order.
        std::lock_guard<std::mutex> list(moSnapshotLock);
        mtSnapshots.append(snapshot);
        mpoSnapshot = snapshot;
        attachFiles();
    }
    {
        std::lock_guard<std::mutex> files(moFilesLock);
        // The control block is written only after the snapshot file exists. If the process stops
        // in between, loadSnapshots() finds a file numbered above muiInstance and removes it.
        moControl.muiLastInstance = before;
        moControl.muiInstance = instance;
        // The flag was about the snapshot that was the latest until now. That one is no longer
        // last, and the loop at the end queues its deletion.
        moControl.muiDeleteLastInstance = 0;
        writeControlLocked();
    }
    // Queued once the snapshot is listed: the deduplication thread may take
    // the job at once, and marks the snapshot it finds listed.
    if (sealed && mpoStreams) {
        // The versions announced before the snapshot keep their place in
        // the queue ahead of it.
        sendPendingDedup();
        Quarn::PagedQueue queue = mpoStreams->dedupQueue();
        Quarn::PagedQueue::Result const result = Dedup::dedupSnapshot(queue, muiStoreId, instance);
        if (result != Quarn::PagedQueue::eOk)
            REPOSITORY_TRACE(TraceAlways, << "Failed to queue snapshot dedup" << instance << result);
    }
    {
        // A snapshot deleted while it was the latest was only marked with retire(). Say 7 was
        // marked so: once 8 is listed, 7 is an earlier snapshot and its delete job can be queued.
        // The bound leaves out the new snapshot itself.
        std::lock_guard<std::mutex> list(moSnapshotLock);
        for (qsizetype i = 0; i + 1 < mtSnapshots.size(); ++i) {
            SnapshotFile& file = *mtSnapshots[i];
            if (file.isRetire() && !file.isRetired())
                queueDeleteLocked(file);
        }
    }
    return ok ? snapshot : nullptr;
}

// The caller must hold moSnapshotLock and have checked isRetired(). retire() asks for a deletion,
// while retired() records that it has been handed on, which keeps a later pass from queuing the
// same snapshot twice.
void Store::queueDeleteLocked(SnapshotFile& file)
{
    if (mpoStreams) {
        // Sent first, so that versions already announced stand in the queue ahead of the delete
        // job.
        sendPendingDedup();
        Quarn::PagedQueue queue = mpoStreams->dedupQueue();
        Quarn::PagedQueue::Result const result = Dedup::deleteSnapshot(queue, muiStoreId, file.instance());
        if (result != Quarn::PagedQueue::eOk)
            REPOSITORY_TRACE(TraceAlways, << "Failed to queue snapshot delete" << file.instance() << result);
    }
    file.retired();
    file.writeHeader();
}

// Takes a policy snapshot through newInstance() and then completes its header. An event that
// cannot be sent is only traced: the snapshot exists by then, so the result is still true. Store 0
// has no snapshots and gives false.
bool Store::snapshot(std::uint8_t needResync, bool indexed, std::uint32_t policy, std::uint32_t opId,
                     std::uint32_t ruleSet, QList<std::uint32_t> const& ruleIds, QString const& label)
{
    if (muiStoreId == 0)
        return false;
    std::shared_ptr<SnapshotFile> const file = newInstance(SnapshotFile::ePolicy);
    if (!file)
        return false;
    file->setPolicy(policy, opId, ruleSet, needResync != 0);
    file->setIndexed(indexed);
    file->setLabel(label);
    file->writeHeader();
    if (!mpoEvent ||
        !mpoEvent->snapshot(muiTimeStamp, file->instance(), needResync != 0, policy, opId, ruleSet, ruleIds))
        REPOSITORY_TRACE(TraceAlways, << "Failed to send snapshot event");
    return true;
}

bool Store::userSnapshot(std::uint32_t needResync, std::uint32_t ruleSet, QString const& label)
{
    if (muiStoreId == 0)
        return false;
    std::shared_ptr<SnapshotFile> const file = newInstance(SnapshotFile::eUser);
    if (!file)
        return false;
    // newInstance() has set this type already, but with false for the second argument. It is set
    // again here to carry the caller's needResync.
    file->setType(SnapshotFile::eUser, needResync != 0);
    file->setIndexed(false);
    file->setLabel(label);
    file->writeHeader();
    if (!mpoEvent || !mpoEvent->userSnapshot(muiTimeStamp, file->instance(), needResync != 0, ruleSet, label))
        REPOSITORY_TRACE(TraceAlways, << "Failed to send user snapshot event");
    return true;
}

// Unlike snapshot() and userSnapshot(), this returns nothing, so a caller does not learn of a
// refused snapshot. The type matters later: updateSnapshot() converts only snapshots of type
// eSynchronization.
void Store::resyncSnapshot(std::uint32_t ruleSet, QString const& label)
{
    if (muiStoreId == 0)
        return;
    std::shared_ptr<SnapshotFile> const file = newInstance(SnapshotFile::eSynchronization);
    if (!file)
        return;
    file->setType(SnapshotFile::eSynchronization, false);
    // Marked as indexed, yet requestDeleteSnapshot() does not accept a snapshot of this type as
    // the later indexed one that lets an older one go.
    file->setIndexed(true);
    file->setLabel(label);
    file->writeHeader();
    if (!mpoEvent || !mpoEvent->resyncSnapshot(muiTimeStamp, file->instance(), ruleSet))
        REPOSITORY_TRACE(TraceAlways, << "Failed to send resync snapshot event");
}

// Returns the new current instance, or 0 when the snapshot could not be made. In store 0, where
// none is taken, it returns the instance as it stands.
std::uint32_t Store::validateSnapshot()
{
    if (muiStoreId == 0)
        return currentInstance();
    std::shared_ptr<SnapshotFile> const file = newInstance(SnapshotFile::eValidate);
    if (!file)
        return 0;
    file->setType(SnapshotFile::eValidate, false);
    file->setIndexed(false);
    file->setLabel(QStringLiteral("Validate"));
    file->writeHeader();
    {
        std::lock_guard<std::mutex> files(moFilesLock);
        // The control block remembers which snapshot is the validation's, and the delete flag
        // starts out clear for it. loadSnapshots() uses both fields on an upgraded store to mark
        // that snapshot for retirement.
        moControl.muiValidateInstance = file->instance();
        moControl.muiDeleteValidateInstance = 0;
        writeControlLocked();
    }
    return currentInstance();
}

// Deletes the validation snapshots. What can be done at once depends on whether the latest
// snapshot is itself one of them.
void Store::deleteValidateSnapshot()
{
    if (muiStoreId == 0)
        return;
    std::lock_guard<std::mutex> list(moSnapshotLock);
    if (mtSnapshots.isEmpty())
        return;
    SnapshotFile& current = *mtSnapshots.last();
    if (current.type() != SnapshotFile::eValidate) {
        // The latest is of another type, so all validation snapshots are earlier ones and can be
        // queued now. Those already retired are passed over, so calling this again queues nothing
        // twice.
        for (qsizetype i = 0; i + 1 < mtSnapshots.size(); ++i) {
            SnapshotFile& file = *mtSnapshots[i];
            if (file.type() == SnapshotFile::eValidate && !file.isRetired())
                queueDeleteLocked(file);
        }
        std::lock_guard<std::mutex> files(moFilesLock);
        moControl.muiValidateInstance = 0;
        moControl.muiDeleteValidateInstance = 0;
        writeControlLocked();
        return;
    }
    // The latest snapshot is still being appended to and cannot be queued. It is only marked, and
    // newInstance() queues it once a newer snapshot follows.
    current.retire();
    current.writeHeader();
    // Taken while moSnapshotLock is held, the same order as in loadSnapshots() and
    // deleteSnapshot(). Taking the two the other way round elsewhere could deadlock.
    std::lock_guard<std::mutex> files(moFilesLock);
    moControl.muiDeleteValidateInstance = 1;
    writeControlLocked();
}

// ---- The snapshot list -------------------------------------------------------

int Store::findSnapshotLocked(std::uint32_t instance, bool earlierOnly) const
{
    // With earlierOnly the latest snapshot is not searched. For an empty list the end is then -1;
    // the index is signed, so the loop does not run and the result is -1.
    qsizetype const end = earlierOnly ? mtSnapshots.size() - 1 : mtSnapshots.size();
    for (qsizetype i = 0; i < end; ++i) {
        if (mtSnapshots[i]->instance() == instance)
            return static_cast<int>(i);
    }
    return -1;
}

QList<std::uint32_t> Store::snapshotInstances() const
{
    std::lock_guard<std::mutex> list(moSnapshotLock);
    QList<std::uint32_t> instances;
    for (auto const& file : mtSnapshots)
        instances.append(file->instance());
    return instances;
}

std::shared_ptr<SnapshotFile> Store::snapshotFile(std::uint32_t instance) const
{
    // The shared pointer keeps the SnapshotFile object alive for the caller even if freeSnapshot()
    // takes it off the list meanwhile.
    std::lock_guard<std::mutex> list(moSnapshotLock);
    int const index = findSnapshotLocked(instance, false);
    return index < 0 ? nullptr : mtSnapshots[index];
}

// Rebuilds the snapshot list from the names in the directory and brings headers, dedup files and
// control block into agreement. It returns true only when the snapshot of the current instance was
// found and opened for appending.
bool Store::loadSnapshots()
{
    QDir const directory(msSnapshotDirectory);
    QList<std::uint32_t> snapshots;
    QList<std::uint32_t> sealed;
    for (QString const& name : directory.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (std::uint32_t const instance = numbered(name, SNAPSHOT)) {
            snapshots.append(instance);
        } else if (std::uint32_t const dedup = numbered(name, QStringLiteral("dedup"))) {
            sealed.append(dedup);
        } else if (!DedupFile::isCurrent(name)) {
            REPOSITORY_TRACE(TraceNormal, << "Remove" << name << "from" << msSnapshotDirectory);
            QFile::remove(directory.filePath(name));
        }
    }
    // The rest of the class takes the last entry for the latest snapshot, so the numbers must
    // ascend. The second list is sorted for the binary search below.
    std::sort(snapshots.begin(), snapshots.end());
    std::sort(sealed.begin(), sealed.end());
    // The local variable hides the method of the same name, even in its own initialiser; hence
    // this->.
    ControlS const control = this->control();
    std::uint32_t previous = 0;
    std::lock_guard<std::mutex> list(moSnapshotLock);
    mtSnapshots.clear();
    mpoSnapshot.reset();
    for (std::uint32_t const instance : snapshots) {
        auto file = std::make_shared<SnapshotFile>(msSnapshotDirectory, instance);
        // An unreadable file is left on disk but not listed, and its number does not become the
        // previous instance of the next one.
        if (!file->isValid()) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to load snapshot" << instance);
            continue;
        }
        bool write = false;
        // On an upgraded store the links between snapshots are set anew: files 3, 5 and 9 get the
        // previous instances 0, 3 and 5.
        if (mbUpgraded) {
            if (control.muiDeleteValidateInstance != 0 && instance == control.muiValidateInstance)
                file->retire();
            file->setPreviousInstance(previous);
            write = true;
        }
        SnapshotFile::DedupStateE const state = file->dedupState();
        // A sealed dedup file means that work is left, whatever the header says. dedupSnapshot()
        // writes eDeduplicated before it removes that file, so a stop between the two shows up
        // here and the snapshot goes back to pending.
        if (std::binary_search(sealed.begin(), sealed.end(), instance)) {
            if (state != SnapshotFile::eDedupProcessing && state != SnapshotFile::eDedupPending) {
                file->setDedupState(SnapshotFile::eDedupPending);
                write = true;
            }
        } else if (state != SnapshotFile::eDeduplicated && state != SnapshotFile::eNoDedup) {
            file->setDedupState(SnapshotFile::eNoDedup);
            write = true;
        }
        if (write)
            file->writeHeader();
        mtSnapshots.append(file);
        previous = instance;
    }
    // With files 6, 7 and 8 and a control block that names 7, file 8 goes and 7 is the latest
    // again.
    while (!mtSnapshots.isEmpty() && mtSnapshots.last()->instance() > control.muiInstance) {
        // A snapshot whose making was cut short before the control block
        // named it: it never was.
        REPOSITORY_TRACE(TraceAlways, << "Remove snapshot" << mtSnapshots.last()->instance()
                                      << "that the control block does not name" << control.muiInstance);
        QString const path = mtSnapshots.last()->path();
        mtSnapshots.removeLast();
        QFile::remove(path);
    }
    if (!mtSnapshots.isEmpty() && mtSnapshots.last()->instance() < control.muiInstance) {
        // The control block names a snapshot whose file was never made (a
        // store written before refused snapshots left it alone): the store
        // goes on from its last snapshot file. Nothing else has the store
        // while it opens.
        std::uint32_t const last = mtSnapshots.last()->instance();
        REPOSITORY_TRACE(TraceAlways, << "The control block names snapshot" << control.muiInstance
                                      << "but the last snapshot file is" << last << "; going on from it");
        // If the control block names 8 but the last file is 7 with previous instance 6, it is
        // rewritten to 7 and 6. The delete flag was set for another snapshot and is cleared.
        std::lock_guard<std::mutex> files(moFilesLock);
        moControl.muiInstance = last;
        moControl.muiLastInstance = mtSnapshots.last()->previousInstance();
        moControl.muiDeleteLastInstance = 0;
        writeControlLocked();
        setCurrentInstance(last);
    }
    // Only the snapshot of the current instance may be appended to. If the numbers still differ,
    // or the list is empty, mpoSnapshot stays null and the load fails.
    if (!mtSnapshots.isEmpty() && mtSnapshots.last()->instance() == currentInstance()) {
        if (mtSnapshots.last()->openForAppend())
            mpoSnapshot = mtSnapshots.last();
        else
            REPOSITORY_TRACE(TraceAlways, << "Failed to open snapshot" << currentInstance());
    }
    if (!mpoSnapshot)
        REPOSITORY_TRACE(TraceAlways, << "No current snapshot" << currentInstance());
    return static_cast<bool>(mpoSnapshot);
}

// ---- Deleting snapshots ------------------------------------------------------

bool Store::requestDeleteSnapshot(QString& reason, std::uint32_t instance)
{
    // The first step of a deletion: it checks the request, sends the event and marks the snapshot,
    // but frees nothing. deleteSnapshot() queues the job, and freeSnapshot() does the work.
    if (muiStoreId == 0) {
        REPOSITORY_TRACE(TraceNormal, << "No snapshots in store 0");
        reason = INVALID_ID;
        return false;
    }
    std::lock_guard<std::mutex> list(moSnapshotLock);
    if (instance == currentInstance()) {
        REPOSITORY_TRACE(TraceNormal, << "Cannot delete active snapshot");
        reason = SNAPSHOT_IN_USE;
        return false;
    }
    int const index = findSnapshotLocked(instance, true);
    if (index < 0) {
        REPOSITORY_TRACE(TraceNormal, << "Cannot find the snapshot, ignore" << instance);
        reason = SNAPSHOT_UNAVAILABLE;
        return false;
    }
    SnapshotFile& file = *mtSnapshots[index];
    // An indexed snapshot may go only if a later indexed one remains that is not a
    // resynchronisation. With 4 an indexed policy snapshot, 5 an indexed resynchronisation and 6
    // not indexed, deleting 4 is refused.
    if (file.isIndexed()) {
        bool later = false;
        for (qsizetype i = index + 1; i < mtSnapshots.size() && !later; ++i)
            later = mtSnapshots[i]->isIndexed() && mtSnapshots[i]->type() != SnapshotFile::eSynchronization;
        if (!later) {
            REPOSITORY_TRACE(TraceNormal, << "Cannot delete last indexed snapshot" << instance);
            reason = SNAPSHOT_IN_USE;
            return false;
        }
    }
    // A repeated request succeeds without sending a second event.
    if (file.isMarkedForDeletion() || file.isRetired())
        return true;
    // The event goes first: if it cannot be sent, the snapshot stays unmarked and the request can
    // be made again.
    if (!mpoEvent || !mpoEvent->deleteSnapshot(instance)) {
        reason = INVALID_ID;
        return false;
    }
    file.markForDeletion();
    file.writeHeader();
    return true;
}

bool Store::deleteSnapshotById(QString& reason, std::uint32_t instance)
{
    return requestDeleteSnapshot(reason, instance);
}

// The second step of a deletion. An unknown instance counts as done and gives true, so a repeated
// call for a snapshot already freed does no harm.
bool Store::deleteSnapshot(std::uint32_t instance)
{
    if (muiStoreId == 0)
        return true;
    std::lock_guard<std::mutex> list(moSnapshotLock);
    int const index = findSnapshotLocked(instance, false);
    if (index < 0) {
        REPOSITORY_TRACE(TraceNormal, << "Invalid snapshot number" << instance);
        return true;
    }
    SnapshotFile& file = *mtSnapshots[index];
    // The latest snapshot is still in use, so it is only marked here and in the control block;
    // newInstance() queues it when the next one is made.
    if (index == mtSnapshots.size() - 1) {
        file.retire();
        file.writeHeader();
        std::lock_guard<std::mutex> files(moFilesLock);
        moControl.muiDeleteLastInstance = 1;
        writeControlLocked();
    } else if (!file.isRetired()) {
        queueDeleteLocked(file);
    }
    return true;
}

// Turns a resynchronisation snapshot into a policy snapshot once the policy's details are known.
// An unknown instance or another type is left as it is and still gives true.
bool Store::updateSnapshot(std::uint32_t instance, std::uint32_t policy, std::uint32_t opId, std::uint32_t ruleSet,
                           std::uint8_t indexed, QString const& label)
{
    if (muiStoreId == 0)
        return true;
    std::lock_guard<std::mutex> list(moSnapshotLock);
    int const index = findSnapshotLocked(instance, false);
    if (index < 0) {
        REPOSITORY_TRACE(TraceNormal, << "Invalid snapshot number" << instance);
        return true;
    }
    SnapshotFile& file = *mtSnapshots[index];
    if (file.type() != SnapshotFile::eSynchronization) {
        REPOSITORY_TRACE(TraceNormal, << "Not a resync snapshot" << instance);
        return true;
    }
    file.convertToPolicy(policy, opId, ruleSet, indexed != 0, label);
    file.writeHeader();
    return true;
}

// Frees what only this snapshot kept and hands the remaining entries to the snapshot before it,
// then removes the file. False leaves the snapshot listed.
bool Store::freeSnapshot(std::uint32_t instance)
{
    if (muiStoreId == 0)
        return true;
    std::shared_ptr<SnapshotFile> file;
    std::shared_ptr<SnapshotFile> previous;
    {
        // Both files are held by shared pointers, so the lock need not be kept while the entries
        // are worked through. The latest snapshot is never found here, because the search covers
        // earlier ones only.
        std::lock_guard<std::mutex> list(moSnapshotLock);
        int const index = findSnapshotLocked(instance, true);
        if (index < 0) {
            REPOSITORY_TRACE(TraceNormal, << "Eeek cannot find the snapshot, ignore" << instance);
            return true;
        }
        file = mtSnapshots[index];
        if (index > 0)
            previous = mtSnapshots[index - 1];
    }
    if (!file->openForDelete()) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to open snapshot for delete" << file->path());
        return false;
    }
    // Stays 0 when there is no earlier snapshot. Every birth then passes the test in the loop
    // below, so previous is not used there while it is null.
    std::uint32_t older = 0;
    if (previous) {
        older = previous->instance();
        if (!previous->openForAppend()) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to open previous snapshot" << previous->path());
            file->close();
            return false;
        }
    }
    // Tracing reads the entries to the end, so they must be rewound, or the loop that frees them
    // would find none.
    if (Quarn::Trace::getLevel(Quarn::eTraceApplication) >= TraceDebug) {
        while (file->readEntry())
            REPOSITORY_TRACE(TraceDebug, << "Entry" << file->entryInstance() << Quarn::hex << file->entryFileId());
        file->rewindEntries();
    }
    bool ok = true;
    // isMarkedForDeletion() is the store's own here, not the file's: once the store itself is to
    // go, freeing single versions is pointless.
    while (ok && !isMarkedForDeletion() && file->readEntry()) {
        std::uint32_t const birth = file->entryInstance();
        std::uint64_t const fileId = file->entryFileId();
        // Snapshot 3 is taken as instance 3 begins, so a version born in 3 or later is not part of
        // it. When 5 is deleted and 3 comes before it, births 3 and 4 are freed, while birth 2 is
        // still seen by snapshot 3 and its entry moves there.
        if (birth >= older) {
            REPOSITORY_TRACE(TraceNormal, << "Free instance" << birth << "of" << Quarn::hex << fileId);
            std::uint64_t node = 0;
            // A node is released only if freeing the instance yields one, and MustExist is passed
            // so that the lookup is for an existing node.
            if (moNodePointer.freeInstanceNode(node, fileId, birth) && node != 0) {
                if (std::shared_ptr<FileNode> fileNode = passiveHandle(node, MustExist))
                    fileNode->releaseReference();
            }
        } else if (!previous->writeEntry(file->entry())) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to move entry to" << previous->path());
            ok = false;
        }
    }
    if (previous)
        previous->close();
    if (!ok) {
        file->close();
        return false;
    }
    if (isMarkedForDeletion()) {
        file->close();
        return true;
    }
    file->remove();
    std::lock_guard<std::mutex> list(moSnapshotLock);
    // Looked up again, because the lock was released during the work and the earlier index may no
    // longer fit the list.
    int const index = findSnapshotLocked(instance, true);
    if (index >= 0)
        mtSnapshots.removeAt(index);
    return true;
}

// ---- Deduplication and analysis ---------------------------------------------

bool Store::dedupSnapshot(Quarn::ChildManager& thread, std::uint32_t instance, Quarn::Buffer& buffer)
{
    // Works off the stream ids sealed for one instance. True means that the job is finished, also
    // when there was nothing to do; false keeps the dedup file, so that a later run can go on from
    // the saved offset.
    if (muiStoreId == 0 || instance > currentInstance() || !mpoStreams)
        return true;
    DedupFile dedup;
    if (!dedup.openForRead(msSnapshotDirectory, instance))
        return true;
    std::shared_ptr<SnapshotFile> file;
    {
        std::lock_guard<std::mutex> list(moSnapshotLock);
        int const index = findSnapshotLocked(instance, false);
        // For a snapshot of type eOld, or one no longer listed, file stays null: its streams are
        // still deduplicated, from the start, but no state or totals are recorded.
        if (index >= 0 && mtSnapshots[index]->type() != SnapshotFile::eOld) {
            file = mtSnapshots[index];
            dedup.seek(file->dedupOffset());
            file->setDedupState(SnapshotFile::eDedupProcessing);
            file->writeHeader();
        }
    }
    DedupStatisticsS totals;
    bool result = true;
    std::uint64_t streamId = 0;
    // result is tested before the next id is read. After a failure no further read takes place,
    // and lastReadPosition() still belongs to the stream that failed.
    while (result && !isMarkedForDeletion() && dedup.read(streamId))
        result = mpoStreams->dedupStream(thread, streamId, totals, buffer);
    REPOSITORY_TRACE(TraceNormal, << "Deduped" << totals.mulIndexedStreams << "Unique" << totals.mulUniqueStreams
                                  << "DedupedSize" << totals.mulIndexedData << "UniqueSize" << totals.mulUniqueData);
    if (file) {
        std::lock_guard<std::mutex> list(moSnapshotLock);
        // totals covers this run alone, so it is added to what earlier runs stored: 40 streams
        // before a failure and 60 after it are recorded as 100.
        DedupStatisticsS sum = file->dedupTotals();
        sum.mulIndexedStreams += totals.mulIndexedStreams;
        sum.mulUniqueStreams += totals.mulUniqueStreams;
        sum.mulIndexedData += totals.mulIndexedData;
        sum.mulUniqueData += totals.mulUniqueData;
        file->setDedupTotals(sum);
        if (!result)
            file->setDedupOffset(dedup.lastReadPosition());
        else
            file->setDedupState(SnapshotFile::eDeduplicated);
        file->writeHeader();
    }
    if (result) {
        // Removed only after the header says eDeduplicated. In the opposite order, a stop in
        // between would lose the ids with the snapshot not yet marked as done.
        dedup.remove();
        if (mpoEvent)
            mpoEvent->snapshotDeduped(instance);
    } else {
        dedup.close();
    }
    return result;
}

// Stores the result of an analysis in the snapshot's header. The snapshot may have been freed
// meanwhile, so an unknown instance is only traced.
void Store::snapshotAnalyzed(std::uint32_t instance, std::uint64_t logicalSize, std::uint64_t directoryCount,
                             std::uint64_t fileCount)
{
    std::lock_guard<std::mutex> list(moSnapshotLock);
    if (mtSnapshots.isEmpty()) {
        REPOSITORY_TRACE(TraceNormal, << "No snapshots");
        return;
    }
    for (auto const& file : mtSnapshots) {
        if (file->instance() != instance) {
            REPOSITORY_TRACE(TraceDebug, << "Instance" << file->instance());
            continue;
        }
        file->setAnalysis(logicalSize, directoryCount, fileCount);
        REPOSITORY_TRACE(TraceNormal, << "analyzed" << logicalSize << directoryCount << fileCount);
        file->writeHeader();
        return;
    }
    REPOSITORY_TRACE(TraceNormal, << "Did not find instance" << instance);
}

// The three sizes are set only when the result is true; otherwise the caller's values stay as they
// were.
bool Store::isSnapshotAnalyzed(std::uint64_t& logicalSize, std::uint64_t& directoryCount, std::uint64_t& fileCount,
                               std::uint32_t instance) const
{
    std::lock_guard<std::mutex> list(moSnapshotLock);
    int const index = findSnapshotLocked(instance, false);
    if (index < 0 || !mtSnapshots[index]->isAnalyzed())
        return false;
    logicalSize = mtSnapshots[index]->logicalSize();
    directoryCount = mtSnapshots[index]->directoryCount();
    fileCount = mtSnapshots[index]->fileCount();
    return true;
}

// An instance that is not listed counts as retiring too, so a caller need not tell a snapshot on
// its way out from one already gone.
bool Store::isSnapshotRetiring(std::uint32_t instance) const
{
    std::lock_guard<std::mutex> list(moSnapshotLock);
    int const index = findSnapshotLocked(instance, false);
    return index < 0 || mtSnapshots[index]->isRetire();
}
