#ifndef FILTERDRIVER_FUSE_QFFILE_H
#define FILTERDRIVER_FUSE_QFFILE_H

#include "filterdriver/fuse/qfstatus.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct QfVolumeContext;

// The daemon's own file I/O (configuration, rules, trace and journal files,
// later the files it reads and writes for the suite). A path inside a
// volume's mount point is opened relative to the volume's backing handle
// (its "instance"), so the daemon's own I/O never passes through its mount
// and is never captured.

// Open modes.
enum QfOpenModeE : unsigned {
    eQfOpenRead = 1,        // existing file, reading
    eQfOpenWrite = 2,       // a new file replacing any of the same name
    eQfOpenAppend = 3,      // writing at the end, created when missing
    eQfOpenAttributes = 4   // properties only, of the object itself (a link is not followed)
};

// Create options.
constexpr unsigned QF_FILE_DIRECTORY_FILE = 0x1;

// Files the daemon creates are readable by root and the suite's group only.
constexpr unsigned QF_FILE_MODE = 0640;
constexpr unsigned QF_DIRECTORY_MODE = 0750;

// An open file: the descriptor (-1 when none), the volume it was opened on
// (null outside every volume) and the path it was opened by.
struct QfFile {
    int miHandle = -1;
    QfVolumeContext* mpoInstance = nullptr;
    std::string msPath;
};

// The daemon's own directories (run-time, configuration, trace, journal)
// must be directories owned by the daemon's user that no one else may write
// to; STATUS_ACCESS_DENIED, traced, otherwise.
QfStatus QfCheckPrivateDirectory(std::string const& path);

// The attached volume whose mount point holds path; null when none.
QfVolumeContext* QfInstanceForPath(std::string const& path);

QfStatus QFilterFileOpenEx(std::string const& path, unsigned mode, unsigned createOptions, QfVolumeContext* instance,
                           QfFile& file);
// Opens on the volume that holds path, if any.
QfStatus QFilterFileOpen(std::string const& path, unsigned mode, unsigned createOptions, QfFile& file);
QfStatus QFilterFileClose(QfFile& file);
QfStatus QFilterFileRead(QfFile& file, void* buffer, std::uint64_t offset, std::size_t length, std::size_t& bytesRead);
// Writes at the file's current position (the end, in append mode).
QfStatus QFilterFileWrite(QfFile& file, void const* buffer, std::size_t length);
QfStatus QFilterFileQuerySize(QfFile& file, std::uint64_t& size);
// Seconds since 1970; either output may be null. The modification time is
// the earlier of the last-write and change times unless
// "FileTimeFromModifyOnly" is set.
QfStatus QFilterFileQueryTimes(QfFile& file, std::uint32_t* creation, std::uint32_t* modification);
// The owner as a binary security identifier (S-1-22-1-uid).
QfStatus QFilterFileQueryOwner(QfFile& file, std::vector<std::uint8_t>& owner);
QfStatus QFilterFileDeleteEx(std::string const& path, QfVolumeContext* instance);
// Makes a directory and its missing parents (mode 0750).
QfStatus QFilterFileMakePath(std::string const& path, QfVolumeContext* instance);

// Opens relative beneath the directory handle base (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS): neither "..", an absolute
// path nor a symbolic link may lead out of base. flags are open(2) flags
// (O_CLOEXEC is added). The descriptor, or -1 with errno set (EXDEV for a
// way out).
int QfOpenBeneath(int base, char const* relative, int flags, unsigned mode);

#endif
