#ifndef REPLICATION_RESYNC_DIRSCANWINDOWS_H
#define REPLICATION_RESYNC_DIRSCANWINDOWS_H

#include "replication/resync/dirscan.h"

#include <QString>

// A listing of a directory of the machine's own file system. Entries carry
// the attributes of their own status, never a link's target: 0x10 for a
// directory, 0x400 with the symbolic-link reparse tag for a symbolic link,
// 0x200 for a file with holes. Names are the file system's bytes in the
// suite's form (platform/filenames.h), whether UTF-8 or not. A FIFO, a
// socket or a device is not protected: it is left out of the listing and
// named in skippedNames().
// A directory that cannot be listed, or whose listing breaks off, gives a
// scan that is not valid, never an empty one.
class DirscanWindows : public Dirscan {
public:
    static constexpr unsigned REPARSE_POINT_ATTRIBUTE = 0x400;
    static constexpr unsigned SPARSE_ATTRIBUTE = 0x200;
    static constexpr unsigned SYMLINK_REPARSE_TAG = 0xA000000C;

    // The whole directory, sorted by compare.
    DirscanWindows(Quarn::PagedList::CompareFunction const& compare, quint64 id, QString const& directory);
    // One named entry of a directory, positioned on it at once.
    DirscanWindows(quint64 id, QString const& directory, QString const& name);
    // A scan that is not valid.
    DirscanWindows();

    bool next() override;
    QString name() const override { return msName; }

    // The system error of a listing that failed; 0 otherwise.
    unsigned error() const { return muiError; }

private:
    QString msName;
    unsigned muiError;
};

#endif
