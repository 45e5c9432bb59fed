#include "filterdriver/fuse/qfinlinesync.h"

#include "filterdriver/fuse/qfcontext.h"
#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qffile.h"
#include "filterdriver/fuse/qflogging.h"
#include "filterdriver/fuse/qflogitem.h"
#include "filterdriver/fuse/qfmatch.h"
#include "filterdriver/fuse/qfsynthetic.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr std::size_t STREAM_CHUNK = 32 * 1024;
constexpr std::size_t ATTRIBUTE_BUFFER = 64 * 1024;

// The synthetic opens of the two passes.
constexpr std::uint32_t ATTRIBUTES_ACCESS = 0x1D0002;
constexpr std::uint32_t STREAM_ACCESS = 0x100002;
constexpr std::uint32_t DISPOSITION_OPEN_IF = 3;
constexpr std::uint32_t DISPOSITION_OVERWRITE_IF = 5;
constexpr std::uint32_t SHARE_READ_WRITE_DELETE = 7;

// Access lists travel in the security descriptor, not as attributes.
bool isAclAttribute(char const* name)
{
    return std::strcmp(name, "system.posix_acl_access") == 0 || std::strcmp(name, "system.posix_acl_default") == 0;
}

// The context of one pass over the file opened as file.
QfStatus passContext(QfStreamHandleContext const& context, QfFile const& file, std::uint32_t openCode,
                     std::uint32_t access, std::uint32_t disposition, QfContextPtr& pass)
{
    QfStatus const status = QfCreateStreamHandleContextFromTemplate(context, file, pass);
    if (!QfSuccess(status))
        return status;
    pass->muiOpenCode = openCode;
    pass->muiDesiredAccess = access;
    pass->muiCreateDisposition = disposition;
    pass->muiShareAccess = SHARE_READ_WRITE_DELETE;
    pass->muiCreateOptions &= ~1u;
    return STATUS_SUCCESS;
}

// The file the sync reads: a handle of its own on the object (reopened
// through the object's handle, so that no name is resolved again), or the
// name resolved beneath the volume.
QfStatus openObject(QfStreamHandleContext const& context, std::string const& path, int object, bool content,
                    QfFile& file)
{
    if (object < 0)
        return QFilterFileOpenEx(path, content ? eQfOpenRead : eQfOpenAttributes, 0, context.mpoInstance, file);
    std::string const handle = "/proc/self/fd/" + std::to_string(object);
    int const fd = content ? open(handle.c_str(), O_RDONLY | O_CLOEXEC) : fcntl(object, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return QfStatusFromErrno(errno);
    file.miHandle = fd;
    file.mpoInstance = context.mpoInstance;
    file.msPath = path;
    return STATUS_SUCCESS;
}

// Every extended attribute of the file but its access lists, each as a
// set-EA record; attributes the file system does not keep are none.
QfStatus logExtendedAttributes(QfFile const& file, QfStreamHandleContext& pass)
{
    std::string const path = "/proc/self/fd/" + std::to_string(file.miHandle);
    std::vector<char> names(ATTRIBUTE_BUFFER);
    ssize_t const length = listxattr(path.c_str(), names.data(), names.size());
    if (length < 0) {
        if (errno == ENOTSUP)
            return STATUS_SUCCESS;
        QF_TRACE(QF_NORMAL, "Failed  to read extended attribute, 0x%x", QfStatusFromErrno(errno));
        return QfStatusFromErrno(errno);
    }
    std::vector<char> value(ATTRIBUTE_BUFFER);
    for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
        char const* const name = names.data() + at;
        at += std::strlen(name) + 1;
        if (isAclAttribute(name))
            continue;
        ssize_t const size = getxattr(path.c_str(), name, value.data(), value.size());
        std::vector<std::uint8_t> entry;
        if (size < 0 || !QfEaEntry(name, value.data(), static_cast<std::size_t>(size), entry)) {
            QF_TRACE(QF_NORMAL, "Extended attribute '%s' skipped: %s", name,
                     size < 0 ? std::strerror(errno) : "too long to log");
            continue;
        }
        QfStatus const status = QFilterLogFileSetEa(pass, name, value.data(), static_cast<std::uint32_t>(size));
        if (!QfSuccess(status))
            return status;
    }
    return STATUS_SUCCESS;
}

// The attributes pass: open, security, times and attributes, extended
// attributes, close (the close even after a failure).
QfStatus logAttributes(QfStreamHandleContext& context, std::string const& path, int object)
{
    QfFile file;
    QfStatus status = openObject(context, path, object, false, file);
    if (!QfSuccess(status)) {
        QF_TRACE(QF_NORMAL, "Sync attributes failed (0x%x): '%s'", status, path.c_str());
        return status;
    }
    QfContextPtr pass;
    status = passContext(context, file, eQfOpCreate, ATTRIBUTES_ACCESS, DISPOSITION_OVERWRITE_IF, pass);
    if (QfSuccess(status)) {
        struct stat properties {};
        status = QFilterLogFileOpen(*pass);
        if (QfSuccess(status))
            status = QFilterLogFileSetSecurity(*pass);
        if (QfSuccess(status) && fstat(file.miHandle, &properties) != 0) {
            status = QfStatusFromErrno(errno);
            QF_TRACE(QF_NORMAL, "Failed  to read basic attributes, 0x%x", status);
        }
        if (QfSuccess(status)) {
            timespec const times[2] = {properties.st_atim, properties.st_mtim};
            status = QFilterLogFileSetAttributes(*pass, times);
        }
        if (QfSuccess(status))
            logExtendedAttributes(file, *pass);
        QFilterLogFileClose(*pass);
    }
    QFilterFileClose(file);
    if (QfSuccess(status))
        QF_TRACE(QF_INFORM, "Sync attributes: '%s'", path.c_str());
    else
        QF_TRACE(QF_NORMAL, "Sync attributes failed (0x%x): '%s'", status, path.c_str());
    return status;
}

// The content pass: open, the data in 32 KiB writes, the times, close (the
// close even after a failure).
QfStatus logContent(QfStreamHandleContext& context, std::string const& path, int object, struct stat const& probed)
{
    QF_TRACE(QF_INFORM, "Sync: '%s', Length %ld bytes", path.c_str(), static_cast<long>(probed.st_size));
    QfFile file;
    QfStatus status = openObject(context, path, object, true, file);
    // What is read must be the file that was looked at.
    struct stat opened {};
    if (QfSuccess(status) && (fstat(file.miHandle, &opened) != 0 || !S_ISREG(opened.st_mode) ||
                              opened.st_dev != probed.st_dev || opened.st_ino != probed.st_ino))
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    if (!QfSuccess(status)) {
        if (file.miHandle >= 0)
            QFilterFileClose(file);
        QF_TRACE(QF_NORMAL, "Sync stream failed (0x%x): '%s'", status, path.c_str());
        return status;
    }
    QfContextPtr pass;
    status = passContext(context, file, eQfOpOpen, STREAM_ACCESS, DISPOSITION_OPEN_IF, pass);
    if (QfSuccess(status))
        status = QFilterLogFileOpen(*pass);
    if (QfSuccess(status)) {
        std::vector<std::uint8_t> chunk(STREAM_CHUNK);
        std::uint64_t offset = 0;
        for (;;) {
            std::size_t filled = 0;
            while (filled < chunk.size()) {
                std::size_t read = 0;
                status = QFilterFileRead(file, chunk.data() + filled, offset + filled, chunk.size() - filled, read);
                if (!QfSuccess(status) || read == 0)
                    break;
                filled += read;
            }
            if (!QfSuccess(status) || filled == 0)
                break;
            status = QFilterLogFileWrite(*pass, chunk.data(), static_cast<std::uint32_t>(filled), offset);
            if (!QfSuccess(status))
                break;
            offset += filled;
            if (filled < chunk.size())
                break;
        }
        // The writes gave a copy made from the log the time they were
        // replayed at: the file's own times follow them.
        struct stat written {};
        if (QfSuccess(status) && fstat(file.miHandle, &written) != 0)
            status = QfStatusFromErrno(errno);
        if (QfSuccess(status)) {
            timespec const times[2] = {written.st_atim, written.st_mtim};
            status = QFilterLogFileSetAttributes(*pass, times);
        }
        if (!QfSuccess(status))
            QF_TRACE(QF_NORMAL, "Failed to sync '%s'", path.c_str());
    }
    if (pass != nullptr)
        QFilterLogFileClose(*pass);
    QFilterFileClose(file);
    if (QfSuccess(status))
        QF_TRACE(QF_INFORM, "Sync stream: '%s'", path.c_str());
    else
        QF_TRACE(QF_NORMAL, "Sync stream failed (0x%x): '%s'", status, path.c_str());
    return status;
}

} // namespace

QfStatus QfInlineSync(QfStreamHandleContext& context, QfParsedName const& target, int object)
{
    if (!context.isFull() || context.mpoInstance == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::string const& path = target.msFullName;
    QfFile probe;
    QfStatus status = openObject(context, path, object, false, probe);
    struct stat properties {};
    if (QfSuccess(status) && fstat(probe.miHandle, &properties) != 0)
        status = QfStatusFromErrno(errno);
    if (probe.miHandle >= 0)
        QFilterFileClose(probe);
    if (!QfSuccess(status)) {
        QF_TRACE(QF_NORMAL, "Failed to get file/dir status for '%s' 0x%x", path.c_str(), status);
        return status;
    }
    if (S_ISDIR(properties.st_mode)) {
        QF_TRACE(QF_NORMAL, "In line sync not implemented for directory, '%s'", path.c_str());
        return STATUS_INVALID_PARAMETER;
    }
    if (!S_ISREG(properties.st_mode)) {
        QF_TRACE(QF_NORMAL, "In line sync not implemented for special file, '%s'", path.c_str());
        return STATUS_INVALID_PARAMETER;
    }
    status = logAttributes(context, path, object);
    QF_TRACE(QF_INFORM, "Stream info for '%s': ", path.c_str());
    if (QfSuccess(status))
        status = logContent(context, path, object, properties);
    return status;
}
