#ifndef QUARN_PLATFORM_MOUNTTABLE_H
#define QUARN_PLATFORM_MOUNTTABLE_H

#include <QByteArray>
#include <QList>
#include <QString>

namespace Quarn::Platform {

// The mounts the calling process sees, as the kernel lists them in
// /proc/self/mountinfo: in mount order, so that of two mounts at one place the
// later lies on top. Paths are kept as the kernel writes them with its octal
// escapes undone. The table is a copy taken by load() or parse(); it does not
// follow later mounts. One thread uses an object at a time.
class MountTable {
public:
    struct MountS {
        unsigned muiId = 0;
        unsigned muiParentId = 0;
        unsigned muiMajor = 0;
        unsigned muiMinor = 0;
        QString msRoot;          // the directory of the file system mounted here ("/" for its root)
        QString msMountPoint;
        QString msMountOptions;  // options of this mount ("rw,relatime")
        QString msType;          // "btrfs", "ext4", "fuse.capturefilter", ...
        QString msSource;        // "/dev/loop0"
        QString msSuperOptions;  // options of the file system ("rw,subvolid=5,subvol=/")
    };

    MountTable() = default;

    // Reads the calling process's mounts; false (and an empty table) when they
    // cannot be read, with error = errno.
    bool load(unsigned& error);
    // Takes the mounts from mountinfo text; malformed lines are skipped.
    void parse(QByteArray const& text);

    QList<MountS> const& mounts() const { return mtMounts; }

    // The mount whose file system holds path's data: of the mounts whose mount
    // point holds path, the one with the longest mount point, the last listed
    // of equals. With skipFuse, FUSE file systems (the capture daemon's mounts
    // over protected trees) are looked through, so the file system beneath
    // answers. Null when no mount holds path (path is absolute and normal).
    MountS const* holderOf(QString const& path, bool skipFuse) const;

    // The mount points at or below directory, deepest first (the order in
    // which they can be unmounted).
    QStringList mountPointsBelow(QString const& directory) const;

    // Path of the data of path (held by mount) inside that mount's file system.
    static QString pathInFileSystem(MountS const& mount, QString const& path);

    // A mountinfo field with the kernel's "\ooo" escapes undone.
    static QString unescape(QByteArray const& field);

private:
    QList<MountS> mtMounts;
};

} // namespace Quarn::Platform

#endif
