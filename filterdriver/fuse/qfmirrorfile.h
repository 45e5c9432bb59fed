#ifndef FILTERDRIVER_FUSE_QFMIRRORFILE_H
#define FILTERDRIVER_FUSE_QFMIRRORFILE_H

#include "filterdriver/fuse/qfstatus.h"

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

// The file operations of the mirror port. They are done on the backing
// directories of the volumes, never through a capture mount, so nothing
// they do is captured. A mirror path is the path users see; it names the
// attached volume whose mount point is its longest prefix and is resolved
// beneath that volume's backing directory only: "..", an absolute symbolic
// link or one that climbs out are refused, whatever the path says.

// Create options and attributes of a create that the port reads.
constexpr std::uint32_t QF_MIRROR_DIRECTORY_FILE = 0x1;
constexpr std::uint32_t QF_MIRROR_NON_DIRECTORY_FILE = 0x40;
constexpr std::uint32_t QF_MIRROR_DELETE_ON_CLOSE = 0x1000;
constexpr std::uint32_t QF_MIRROR_BACKUP_INTENT = 0x4000;
constexpr std::uint32_t QF_MIRROR_ATTRIBUTE_DIRECTORY = 0x10;

// A status of a path or a name that leads out of its volume.
constexpr QfStatus QF_MIRROR_STATUS_OUTSIDE = 0xC0000022;  // access denied
constexpr QfStatus QF_MIRROR_STATUS_NOT_SAME_DEVICE = 0xC00000D4;
constexpr QfStatus QF_MIRROR_STATUS_FAIL_CHECK = 0xC0000229;

// One file opened through the mirror port. The descriptors close, and a
// delete-on-close file is deleted, when the last reference goes, so an
// operation that holds a reference never sees them closed under it. The
// other fields are fixed at the create, but for the name beneath the
// volume's backing directory, which renames change (moNameLock guards it),
// and mbLink, set once the name has become a symbolic link.
struct QfMirrorHandle {
    std::uint64_t muiId = 0;
    int miFile = -1;
    int miVolume = -1;          // the backing directory of its volume
    std::string msVolume;       // the volume's mount point
    std::uint32_t muiOptions = 0;  // with the backup-intent bit
    std::uint32_t muiFileId = 0;
    bool mbDirectory = false;
    std::atomic<bool> mbLink{false};  // the name is now a symbolic link; miFile is no longer it

    std::string name() const
    {
        std::lock_guard<std::mutex> lock(moNameLock);
        return msRelative;
    }
    void setName(std::string const& relative)
    {
        std::lock_guard<std::mutex> lock(moNameLock);
        msRelative = relative;
    }

    QfMirrorHandle() = default;
    QfMirrorHandle(QfMirrorHandle const&) = delete;
    QfMirrorHandle& operator=(QfMirrorHandle const&) = delete;
    ~QfMirrorHandle();

private:
    mutable std::mutex moNameLock;
    std::string msRelative;
};

using QfMirrorHandlePtr = std::shared_ptr<QfMirrorHandle>;

// Opens or creates path. exists 0 deletes what is at the name first;
// disposition and options are those of the record (0 supersede, 1 open,
// 2 create, 3 open-if, 4 overwrite, 5 overwrite-if).
QfStatus QfMirrorCreateFile(std::string const& path, std::uint32_t fileId, std::uint32_t exists,
                            std::uint32_t attributes, std::uint32_t disposition, std::uint32_t options,
                            QfMirrorHandlePtr& handle);

// Writes length bytes at offset (all ones: at the end of file); written is
// what was written before a failure or the end.
QfStatus QfMirrorWriteAt(QfMirrorHandle const& handle, std::uint64_t offset, char const* data, std::uint32_t length,
                         std::uint32_t& written);

// Sets the last-access and last-write times (seconds since 1970) whose
// flags are given; 0xFFFFFFFF leaves one as it is. With advanceOnly a time
// only moves forward.
QfStatus QfMirrorSetTimes(QfMirrorHandle const& handle, bool setAccess, std::uint32_t accessTime, bool setWrite,
                          std::uint32_t writeTime, bool advanceOnly);

// The owner and group of a symbolic link the handle holds, by its name and
// without following it (-1 leaves one as it is): all the security a link
// has of its own.
QfStatus QfMirrorSetLinkOwner(QfMirrorHandle const& handle, std::uint32_t uid, std::uint32_t gid);

// Sets the end of file; with advanceOnly it only grows.
QfStatus QfMirrorSetEndOfFile(QfMirrorHandle const& handle, std::uint64_t size, bool advanceOnly);

// Applies a chain of extended-attribute entries (next-entry offset, flags,
// name length, value length, the name and its NUL, the value); an entry
// with no value removes its attribute.
QfStatus QfMirrorSetEa(QfMirrorHandle const& handle, char const* buffer, std::uint32_t length);

// The name operations (mirror thread): a rename replaces what is at the new
// name and moves the handle's name; a link replaces a file at the new name;
// a delete removes the handle's name; a symbolic link replaces the empty
// file the handle created by a link to target.
QfStatus QfMirrorRename(QfMirrorHandle& handle, std::string const& newPath);
QfStatus QfMirrorLink(QfMirrorHandle const& handle, std::string const& newPath);
QfStatus QfMirrorDelete(QfMirrorHandle const& handle);
QfStatus QfMirrorMakeSymlink(QfMirrorHandle& handle, char const* target, std::uint32_t length);

#endif
