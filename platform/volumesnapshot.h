#ifndef QUARN_PLATFORM_VOLUMESNAPSHOT_H
#define QUARN_PLATFORM_VOLUMESNAPSHOT_H

#include "platform/volumetable.h"

#include <QList>
#include <QString>

namespace Quarn::Platform {

// One snapshot set: for each volume added, a read-only copy of its backing
// directory as it was at one instant, exposed read-only at
// "<set folder>/<letter>", outside every capture mount.
//
// Backends: "btrfs" takes a read-only snapshot of the subvolume that holds the
// backing directory, kept in the folder ".quarnsnapshots" at the top of that
// file system (reached through a mount of the file system's top level that
// lives only while a snapshot is made or removed, so a capture mount over the
// tree is never in the way); "lvm" takes an LVM snapshot of the logical volume
// that holds the backing directory and mounts it read-only. Either way the
// backing directory's place inside the copy is bound read-only at the letter's
// folder.
//
// The set's folder lies in the snapshot root (the run-time directory's
// "snapshots") and is named "set-<pid>-<random>" after the process that owns
// it. Its file "state" records the owner (pid and start time) and, before each
// step that leaves something behind, what has to be undone; so sweep() can
// release a set whose owner ended without releasing it. A persistent set is
// kept when its owner ends and is never swept.
//
// Needs root. Mounts are made in the caller's mount namespace. One thread uses
// an object; release() is explicit (the destructor leaves everything as it is).
class VolumeSnapshotSet {
public:
    // The step that failed and its system error number.
    struct FailureS {
        QString msStep;
        unsigned muiError = 0;
    };

    static QString const STATE_FILE_NAME;   // "state"
    static QString const BTRFS_FOLDER;      // ".quarnsnapshots"

    // root: the folder that holds the sets.
    explicit VolumeSnapshotSet(QString const& root);

    // Makes the set's folder (and root when missing).
    bool open(bool persistent, FailureS& failure);

    // Takes the snapshot of one volume; device is the read-only folder that
    // shows the backing directory as it was. On failure nothing of this volume
    // is left behind. A volume with backend "none" fails with EOPNOTSUPP.
    bool add(VolumeTable::VolumeS const& volume, QString& device, FailureS& failure);

    // Releases every snapshot of the set, the newest first, and removes the
    // set's folder. Goes on past a failure (reporting the first) and keeps the
    // records of what could not be released, for the sweep.
    bool release(FailureS& failure);

    QString const& folder() const { return msFolder; }
    int count() const { return static_cast<int>(mtRecords.size()); }

    // Releases the sets under root whose owner has ended (persistent sets
    // aside); returns the number of snapshots removed.
    static unsigned sweep(QString const& root);

    // The LVM tool: QUARN_LVM_PROGRAM when set (tests), else the system's lvm.
    static QString lvmProgram();

private:
    struct RecordS {
        QString msLetter;
        QString msBackend;     // "btrfs" or "lvm"
        QString msSource;      // the device the file system was mounted from
        QString msFileSystem;  // btrfs: the file system's id (hex); lvm: the volume group
        QString msName;        // btrfs: the snapshot's path in the file system; lvm: "vg/lv"
        QString msType;        // lvm: the file-system type to mount
        QString msExposure;    // the read-only folder shown to the caller
    };

    bool addBtrfs(VolumeTable::VolumeS const& volume, QString& device, FailureS& failure);
    bool addLvm(VolumeTable::VolumeS const& volume, QString& device, FailureS& failure);
    bool saveState(FailureS& failure);
    // Appends the record and saves the state before the step it guards.
    bool record(RecordS const& entry, FailureS& failure);
    // Takes back a record whose snapshot failed half-way.
    void undo(RecordS const& entry);

    static bool releaseRecord(RecordS const& entry, QString const& folder, FailureS& failure);
    static bool removeSetFolder(QString const& folder);

    QString msRoot;
    QString msFolder;
    QString msName;
    bool mbPersistent;
    unsigned muiOwner;
    quint64 muiOwnerStart;
    QList<RecordS> mtRecords;
};

} // namespace Quarn::Platform

#endif
