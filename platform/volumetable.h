#ifndef QUARN_PLATFORM_VOLUMETABLE_H
#define QUARN_PLATFORM_VOLUMETABLE_H

#include <QList>
#include <QString>

namespace Quarn::Platform {

// The machine's protected trees, "volumes.cfg" in the configuration
// directory: what the suite calls a volume. Each volume has a drive letter
// (for the fields and keys that hold one letter), the mount point users see,
// the backing directory that holds the data (the capture daemon mounts its
// file system over the mount point after taking a handle on the backing
// directory; the two are usually the same path) and the snapshot backend.
//
// File layout (a typed list): one list item named "Volume" per volume, in
// order, holding the string items "Letter", "MountPoint", "BackingDirectory"
// and "Snapshot" ("btrfs", "lvm" or "none").
//
// A table is read whole and checked whole: a file with any bad entry gives no
// volumes at all, so that no caller acts on half a table. Letters are single
// ASCII letters, kept in upper case and unique without regard to case; paths
// are absolute, without "." or ".." components, kept without repeated or
// trailing separators; no two volumes share a mount point or a backing
// directory, and no mount point lies inside another. Lookups compare paths
// case-sensitively. An object is read by one thread at a time.
class VolumeTable {
public:
    enum SnapshotBackendE { eSnapshotNone = 0, eSnapshotBtrfs = 1, eSnapshotLvm = 2 };

    enum ResultE {
        eVolumeTableOk = 0,
        eVolumeTableMissing = 1,     // no file: no volumes
        eVolumeTableUnreadable = 2,  // the file cannot be read or is no typed list
        eVolumeTableInvalid = 3      // an entry is incomplete, malformed or clashes with another
    };

    struct VolumeS {
        QString msLetter;            // "D"
        QString msMountPoint;        // "/srv/data"
        QString msBackingDirectory;  // "/srv/data"
        SnapshotBackendE meSnapshot = eSnapshotNone;
    };

    static QString const FILE_NAME;
    // A table is a few lines per volume; anything near this size is not one.
    static constexpr qint64 MAXIMUM_FILE_BYTES = 1024 * 1024;

    // The table of this installation: FILE_NAME in the configuration
    // directory of the directory layout (empty before it is known).
    static QString defaultPath();

    // An empty table (result eVolumeTableMissing) until load().
    VolumeTable();

    // Reads the table at path (defaultPath() without an argument), replacing
    // what the object held. eVolumeTableOk and eVolumeTableMissing leave a
    // usable table (empty when missing); the other results leave it empty
    // with errorText() saying what is wrong.
    ResultE load();
    ResultE load(QString const& path);

    ResultE result() const { return meResult; }
    // Usable: read, or missing (no volumes).
    bool isValid() const { return meResult == eVolumeTableOk || meResult == eVolumeTableMissing; }
    QString const& errorText() const { return msError; }
    QString const& path() const { return msPath; }

    QList<VolumeS> const& volumes() const { return mtVolumes; }

    // Null when no volume matches. A letter is found in either case.
    VolumeS const* volumeByLetter(QString const& letter) const;
    VolumeS const* volumeByMountPoint(QString const& mountPoint) const;
    // The volume whose mount point holds path (the mount point itself or
    // anything below it).
    VolumeS const* volumeForPath(QString const& path) const;

    static QString snapshotBackendName(SnapshotBackendE backend);
    static bool snapshotBackendFromName(QString const& name, SnapshotBackendE& backend);

    // The normal form of an absolute path as the table keeps it; false for a
    // relative path or one with "." or ".." components.
    static bool normalPath(QString const& path, QString& normal);
    // Whether inner is outer itself or lies below it (both in normal form).
    static bool pathIsInside(QString const& inner, QString const& outer);

private:
    ResultE fail(ResultE result, QString const& error);

    QString msPath;
    QList<VolumeS> mtVolumes;
    ResultE meResult;
    QString msError;
};

} // namespace Quarn::Platform

#endif
