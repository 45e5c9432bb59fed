#ifndef QUARN_PLATFORM_DIRECTORYLISTING_H
#define QUARN_PLATFORM_DIRECTORYLISTING_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace Quarn::Platform {

// One entry of a directory as the file system holds it: its name in the
// bytes on disk and its own status (a symbolic link's, never its target's).
struct DirectoryEntryS {
    QByteArray mqName;
    unsigned muiMode = 0;           // st_mode
    std::uint64_t muiSize = 0;      // st_size
    std::uint64_t muiAllocated = 0; // bytes allocated (st_blocks * 512)
    std::uint64_t muiDevice = 0;    // st_dev
    std::uint64_t muiInode = 0;     // st_ino
    unsigned muiLinks = 0;          // st_nlink
    std::int64_t miModified = 0;    // seconds since 1970
    unsigned muiModifiedNanoseconds = 0; // within the second of miModified
    unsigned muiOwner = 0;          // st_uid
};

// The kind of file an entry is (a symbolic link is a link, whatever it points to).
bool isDirectoryEntry(DirectoryEntryS const& entry);
bool isRegularFileEntry(DirectoryEntryS const& entry);
bool isSymbolicLinkEntry(DirectoryEntryS const& entry);
// What kind of special file a mode is, as people read it ("FIFO", "socket",
// "character device", "block device"); empty for a regular file, a
// directory or a link, the kinds the suite protects.
QString specialFileKind(unsigned mode);

// Lists a directory without following a link: a directory path whose last
// component is a symbolic link is refused (ELOOP or ENOTDIR). "." and ".."
// are left out; an entry that vanishes while it is listed is left out too.
// False, with the system error, when the directory cannot be opened or read
// to its end: a listing is whole or nothing, never a shorter one that looks
// complete.
bool listDirectory(QString const& directory, QList<DirectoryEntryS>& entries, unsigned& error);

// The status of one named entry of a directory, without following it.
bool lookUpEntry(QString const& directory, QByteArray const& name, DirectoryEntryS& entry, unsigned& error);

// The status of the file at path: with followLink that of what a symbolic
// link there points to, without it the link's own. Links in the folders
// above are followed either way. The name is path's last component.
bool pathStatus(QString const& path, bool followLink, DirectoryEntryS& entry, unsigned& error);

// The status of an open file; the name stays empty.
bool openFileStatus(int descriptor, DirectoryEntryS& entry, unsigned& error);

} // namespace Quarn::Platform

#endif
