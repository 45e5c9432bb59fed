#include "filterdriver/fuse/qfmirror.h"

#include "filterdriver/fuse/qfdebug.h"
#include "filterdriver/fuse/qfevent.h"
#include "filterdriver/fuse/qfglobals.h"
#include "filterdriver/fuse/qflist.h"
#include "filterdriver/fuse/qfmirrorcache.h"
#include "filterdriver/fuse/qfmirrorfile.h"
#include "filterdriver/fuse/qfmirrorrecord.h"
#include "filterdriver/fuse/qfmirrorsecurity.h"
#include "filterdriver/fuse/qfport.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr unsigned MAXIMUM_MIRROR_CLIENTS = 100;
// A mirror message carries a capture record with its data behind it.
constexpr std::size_t MAXIMUM_MIRROR_MESSAGE = 4 * 1024 * 1024;

// Validity bits of a set-attributes record, and the advance-only bit of it
// and of a truncate.
constexpr std::uint32_t SETATTR_ACCESS = 0x8;
constexpr std::uint32_t SETATTR_WRITE = 0x10;
constexpr std::uint32_t SETATTR_CREATION = 0x20;
constexpr std::uint32_t SETATTR_CHANGE = 0x40;
constexpr std::uint32_t SETATTR_ATTRIBUTES = 0x80;
constexpr std::uint32_t ADVANCE_ONLY = 0x100;

// One operation for the mirror thread, shared by its sender, who waits for
// it to be done, and the list or the thread that has it; moLock guards
// mbDone and muiStatus.
struct Work {
    std::function<QfStatus()> moRun;
    std::mutex moLock;
    std::condition_variable moCondition;
    bool mbDone = false;
    QfStatus muiStatus = STATUS_INVALID_PARAMETER;

    void finish(QfStatus status)
    {
        std::lock_guard<std::mutex> lock(moLock);
        muiStatus = status;
        mbDone = true;
        moCondition.notify_all();
    }

    QfStatus wait()
    {
        std::unique_lock<std::mutex> lock(moLock);
        moCondition.wait(lock, [this] { return mbDone; });
        return muiStatus;
    }
};

using WorkPtr = std::shared_ptr<Work>;

// The mirror port's state. moFilesLock guards moFiles (every open mirror
// handle, keyed by its id); moWorkLock guards moWork (first in, first out)
// and mbAccepting, which is true from the start until the stop; moEvent
// wakes the mirror thread. The state lives as long as the process, so a
// handle released late never meets it gone.
struct MirrorState {
    std::mutex moFilesLock;
    QfList<QfMirrorHandlePtr> moFiles;
    std::mutex moWorkLock;
    QfList<WorkPtr> moWork;
    bool mbAccepting = false;
    std::atomic<bool> mbEnd{false};
    QfEvent moEvent;
    std::thread moThread;
    std::atomic<std::uint64_t> muiNextId{0};
};

MirrorState& mirror()
{
    static MirrorState* const state = new MirrorState;
    return *state;
}

// A fresh id, never 0 or all ones; ids start at a random point each run so
// a stale id of an earlier run names nothing.
std::uint64_t nextId()
{
    for (;;) {
        std::uint64_t const id = mirror().muiNextId.fetch_add(1);
        if (id != 0 && id != QF_MIRROR_NO_HANDLE)
            return id;
    }
}

// Enables the rights the mirror needs on the calling thread: to open,
// write and change the owner and mode of any file as the backup side of a
// system does. Each goes on by itself; the first failure ends the loop.
QfStatus QfMirrorSetPrivileges()
{
    static constexpr unsigned PRIVILEGES[] = {CAP_FOWNER, CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FSETID};
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        QfStatus const status = QfStatusFromErrno(errno);
        QF_TRACE(QF_NORMAL, "NtOpenProcessToken failed, status 0x%x", status);
        return status;
    }
    long index = 0;
    for (unsigned const privilege : PRIVILEGES) {
        unsigned const word = privilege / 32;
        std::uint32_t const bit = 1u << (privilege % 32);
        QfStatus status = STATUS_SUCCESS;
        if ((data[word].permitted & bit) == 0) {
            status = STATUS_ACCESS_DENIED;
        } else {
            data[word].effective |= bit;
            if (syscall(SYS_capset, &header, data) != 0)
                status = QfStatusFromErrno(errno);
        }
        if (!QfSuccess(status)) {
            QF_TRACE(QF_NORMAL, "ZwAdjustPrivilegesToken to add %ld (%ld) failed, status 0x%x",
                     static_cast<long>(privilege), index, status);
            return status;
        }
        ++index;
    }
    return STATUS_SUCCESS;
}

void QfMirrorThread()
{
    MirrorState& state = mirror();
    QfMirrorSetPrivileges();
    while (!state.mbEnd) {
        state.moEvent.wait();
        state.moEvent.clear();
        for (;;) {
            WorkPtr work;
            {
                std::lock_guard<std::mutex> lock(state.moWorkLock);
                if (!state.moWork.removeFirst(work))
                    break;
            }
            work->finish(work->moRun());
            if (state.mbEnd)
                break;
        }
    }
    QF_TRACE(QF_NORMAL, "Mirror thread terminating");
}

// Has the mirror thread run an operation and waits for it.
QfStatus QfMirrorQueueWork(std::function<QfStatus()> run)
{
    MirrorState& state = mirror();
    auto work = std::make_shared<Work>();
    work->moRun = std::move(run);
    {
        std::lock_guard<std::mutex> lock(state.moWorkLock);
        if (!state.mbAccepting)
            return QF_MIRROR_STATUS_CANCELLED;
        if (state.moWork.append(work) == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    state.moEvent.set();
    return work->wait();
}

// Finds an id on the open-handle list and takes a reference on its handle.
QfStatus QfMirrorValidFileHandle(std::uint64_t id, QfMirrorHandlePtr& handle)
{
    handle.reset();
    if (id == 0 || id == QF_MIRROR_NO_HANDLE) {
        QF_TRACE(QF_NORMAL, "Request to validate NULL mirror file handle");
        return STATUS_INVALID_PARAMETER;
    }
    MirrorState& state = mirror();
    {
        std::lock_guard<std::mutex> lock(state.moFilesLock);
        for (auto* node = state.moFiles.first(); node != nullptr; node = node->mpoNext) {
            if (node->muiKey == id) {
                handle = node->moPayload;
                break;
            }
        }
    }
    if (handle == nullptr) {
        QF_TRACE(QF_NORMAL, "Mirror file handle not on open file list");
        return QF_MIRROR_STATUS_INVALID_HANDLE;
    }
    if (handle->miFile < 0 && !handle->mbLink) {
        QF_TRACE(QF_NORMAL, "Mirror file handle contains invalid file object");
        handle.reset();
        return QF_MIRROR_STATUS_INVALID_HANDLE;
    }
    if (handle->miVolume < 0) {
        QF_TRACE(QF_NORMAL, "Mirror file handle contains invalid instance");
        handle.reset();
        return QF_MIRROR_STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}

// Validation for an operation: any failure is reported as an invalid
// parameter.
QfStatus validate(std::uint64_t id, QfMirrorHandlePtr& handle)
{
    return QfSuccess(QfMirrorValidFileHandle(id, handle)) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Takes a handle off the open-handle list; it closes once no operation
// holds it any more.
QfStatus QfMirrorClose(std::uint64_t id)
{
    QfMirrorHandlePtr handle;
    QfStatus const status = validate(id, handle);
    if (!QfSuccess(status))
        return status;
    MirrorState& state = mirror();
    QfMirrorHandlePtr removed;
    {
        std::lock_guard<std::mutex> lock(state.moFilesLock);
        for (auto* node = state.moFiles.first(); node != nullptr; node = node->mpoNext) {
            if (node->muiKey == id) {
                removed = state.moFiles.remove(node);
                break;
            }
        }
    }
    // A CLOSE that raced this one took it first.
    if (removed == nullptr) {
        QF_TRACE(QF_NORMAL, "Mirror file handle not on open file list");
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Reads a descriptor of a record; false, traced, when it is none.
bool readDescriptor(std::uint32_t fileId, LogBuffer const& descriptor, std::uint32_t information,
                    QfMirrorSecurity& security)
{
    QfStatus const status = QfMirrorReadSecurity(reinterpret_cast<std::uint8_t const*>(descriptor.data),
                                                 descriptor.length, information, security);
    if (!QfSuccess(status)) {
        QF_TRACE(QF_NORMAL, "File %ld: Invalid secuirty descriptor received", static_cast<long>(fileId));
        return false;
    }
    return true;
}

QfStatus QfMirrorCreate(LogItemCreateWin const& fields, std::uint64_t& replyHandle)
{
    if (fields.path.path == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::string const path = fields.path.path;
    // A descriptor is kept only when it reads as one.
    QfMirrorSecurity security;
    bool const secured =
        fields.security.length != 0 &&
        readDescriptor(fields.fileId, fields.security, QF_SECURITY_OWNER | QF_SECURITY_GROUP | QF_SECURITY_DACL,
                       security);
    std::uint64_t id = 0;
    QfStatus const status = QfMirrorQueueWork([&]() -> QfStatus {
        QfMirrorHandlePtr handle;
        QfStatus created = QfMirrorCreateFile(path, fields.fileId, fields.exists, fields.attributes,
                                              fields.options >> 24, fields.options & 0xFFFFFF, handle);
        if (!QfSuccess(created))
            return created;
        if (secured) {
            created = QfMirrorApplySecurity(handle->miFile, security);
            if (!QfSuccess(created)) {
                QF_TRACE(QF_NORMAL, "File %u: security of the create not applied, 0x%x", fields.fileId, created);
                return created;
            }
        }
        MirrorState& state = mirror();
        std::uint64_t const newId = nextId();
        handle->muiId = newId;
        std::lock_guard<std::mutex> lock(state.moFilesLock);
        if (state.moFiles.append(handle, newId) == nullptr) {
            QF_TRACE(QF_NORMAL, "Failed to allocate mirror file handle");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        id = newId;
        QfMirrorDropCachedName(*handle, handle->name());
        QfMirrorDropCachedObject(*handle);
        return STATUS_SUCCESS;
    });
    replyHandle = QfSuccess(status) ? id : QF_MIRROR_NO_HANDLE;
    return status;
}

// A WRITE, or with byPath a WIN WRITEPATH, whose data are written in place
// from the message.
QfStatus QfMirrorWrite(QfMirrorHandle const& handle, std::uint64_t offset, LogBuffer const& data, bool byPath)
{
    std::uint32_t written = 0;
    QfStatus const status = QfMirrorWriteAt(handle, offset, data.data, data.length, written);
    if (!QfSuccess(status))
        return status;
    if (written < data.length) {
        if (byPath)
            QF_TRACE(QF_NORMAL, "Writepath size error. Request %ld, wrote %ld", static_cast<long>(data.length),
                     static_cast<long>(written));
        else
            QF_TRACE(QF_NORMAL, "File %ld: Write size error. Request %ld, wrote %ld",
                     static_cast<long>(handle.muiFileId), static_cast<long>(data.length), static_cast<long>(written));
        return QF_MIRROR_STATUS_FAIL_CHECK;
    }
    return STATUS_SUCCESS;
}

QfStatus QfMirrorSetAttributes(QfMirrorHandle const& handle, LogItemSetAttrWin const& fields)
{
    std::uint32_t const flags = fields.flags;
    // Creation and change times are the file system's own here, and a
    // Linux file keeps none of the attribute bits a record carries.
    if ((flags & (SETATTR_CREATION | SETATTR_CHANGE | SETATTR_ATTRIBUTES)) != 0)
        QF_TRACE(QF_VERBOSE, "File %u: creation time, change time and attributes 0x%x are not kept", fields.fileId,
                 fields.winAttributes & ~1u);
    return QfMirrorSetTimes(handle, (flags & SETATTR_ACCESS) != 0, fields.atime, (flags & SETATTR_WRITE) != 0,
                            fields.mtime, (flags & ADVANCE_ONLY) != 0);
}

void traceFailure(LogRecord const& record, QfStatus status)
{
    unsigned const high = static_cast<unsigned>(record.sequence >> 32);
    unsigned const low = static_cast<unsigned>(record.sequence);
    int const file = static_cast<int>(record.item.fileId.fileId);
    switch (record.packetType) {
    case ePacketClose:
        QF_TRACE(QF_NORMAL, "Failed to close file %d, 0x%x (seq 0x%08x%08x)", file, status, high, low);
        break;
    case ePacketWrite:
        QF_TRACE(QF_NORMAL, "Failed to write, file %d, 0x%x (seq 0x%08x%08x)", file, status, high, low);
        break;
    case ePacketCreateWin:
        QF_TRACE(QF_NORMAL, "Failed to open/create file/dir %d, 0x%x (seq 0x%08x%08x)", file, status, high, low);
        break;
    case ePacketRenameWin:
        QF_TRACE(QF_NORMAL, "Failed to rename file %d, 0x%x (seq 0x%08x%08x)", file, status, high, low);
        break;
    case ePacketSymlinkWin:
        QF_TRACE(QF_NORMAL, "Failed to create sym link, file %d, 0x%x (seq 0x%08x%08x)", file, status, high, low);
        break;
    case ePacketSetEaWin:
        QF_TRACE(QF_NORMAL, "Failed to set file %d ex-attributes, 0x%x (seq 0x%08x%08x)", file, status, high, low);
        break;
    case ePacketSetAttrWin:
        QF_TRACE(QF_NORMAL, "Failed to set file %d attributes, 0x%x (seq 0x%08x%08x)", file, status, high, low);
        break;
    case ePacketLinkWin:
        QF_TRACE(QF_NORMAL, "Failed to create hard link, file %d, 0x%x (seq 0x%08x%08x)", file, status, high, low);
        break;
    case ePacketUnlinkWin:
        QF_TRACE(QF_NORMAL, "Failed to delete file %d, 0x%x (seq 0x%08x%08x)", file, status, high, low);
        break;
    case ePacketSetQuotaWin:
        QF_TRACE(QF_NORMAL, "Failed to set file %d quota, 0x%x (seq 0x%08x%08x)", file, status, high, low);
        break;
    case ePacketSetSecurityWin:
        QF_TRACE(QF_NORMAL, "Failed to set file %d security, 0x%x (seq %d)", file, status, static_cast<int>(low));
        break;
    case ePacketSetVolumeInfoWin:
        QF_TRACE(QF_NORMAL, "Failed to set volinfo (file %d), 0x%x (seq 0x%08x%08x)", file, status, high, low);
        break;
    case ePacketSetFsctlWin:
        QF_TRACE(QF_NORMAL, "Failed to 'fsctl' file %d, 0x%x (seq 0x%08x%08x)", file, status, high, low);
        break;
    case ePacketWritePathWin:
        QF_TRACE(QF_NORMAL, "Failed to writepath, 0x%x (seq 0x%08x%08x)", status, high, low);
        break;
    case ePacketTruncateWin:
        QF_TRACE(QF_NORMAL, "Failed to truncate file %d, 0x%x (seq 0x%08x%08x)", file, status, high, low);
        break;
    default:
        break;
    }
}

// After a change through the port, the kernel drops what it caches of the
// object and of the names the operation changed, so the mount shows it.
void dropCaches(std::uint32_t packetType, QfMirrorHandle const& handle, std::string const& oldName)
{
    switch (packetType) {
    case ePacketRenameWin:
        QfMirrorDropCachedName(handle, oldName);
        QfMirrorDropCachedName(handle, handle.name());
        break;
    case ePacketLinkWin:
        // oldName holds the new link's path as the message named it.
        QfMirrorDropCachedPath(handle, oldName);
        break;
    case ePacketUnlinkWin:
    case ePacketSymlinkWin:
        QfMirrorDropCachedName(handle, handle.name());
        break;
    case ePacketWrite:
    case ePacketWritePathWin:
    case ePacketSetEaWin:
    case ePacketSetAttrWin:
    case ePacketSetSecurityWin:
    case ePacketTruncateWin:
        break;
    default:
        return;
    }
    QfMirrorDropCachedObject(handle);
}

// Performs one well-formed request; replyHandle starts as the message's.
QfStatus perform(QfMirrorRequest const& request, std::uint64_t& replyHandle)
{
    LogRecord const& record = request.moRecord;
    LogItem const& item = record.item;
    QfMirrorHandlePtr handle;
    std::string oldName;
    QfStatus status = STATUS_INVALID_PARAMETER;
    switch (record.packetType) {
    case QF_MIRROR_DRIVER_QUERY:
        if (item.fileId.fileId != 0) {
            QF_TRACE(QF_NORMAL, "Invalid filter request: %d", static_cast<int>(item.fileId.fileId));
            return STATUS_INVALID_PARAMETER;
        }
        replyHandle = gQfDriverGlobals.muiFirstLogId;
        return STATUS_SUCCESS;
    case ePacketClose:
        status = QfMirrorClose(request.muiHandle);
        if (QfSuccess(status))
            replyHandle = QF_MIRROR_NO_HANDLE;
        break;
    case ePacketWrite:
        status = validate(request.muiHandle, handle);
        if (QfSuccess(status))
            status = QfMirrorWrite(*handle, item.write.offset, item.write.data, false);
        break;
    case ePacketWritePathWin:
        status = validate(request.muiHandle, handle);
        if (QfSuccess(status))
            status = QfMirrorWrite(*handle, item.writePathWin.offset, item.writePathWin.data, true);
        break;
    case ePacketCreateWin:
        status = QfMirrorCreate(item.createWin, replyHandle);
        break;
    case ePacketRenameWin: {
        char const* name = item.renameWin.path.path;
        if (name == nullptr)
            break;
        status = validate(request.muiHandle, handle);
        if (!QfSuccess(status))
            break;
        oldName = handle->name();
        // A stream rename: files have no named streams here.
        if (name[0] == ':') {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        std::string const newPath = name;
        status = QfMirrorQueueWork([&] { return QfMirrorRename(*handle, newPath); });
        break;
    }
    case ePacketLinkWin: {
        char const* name = item.linkWin.path.path;
        if (name == nullptr)
            break;
        status = validate(request.muiHandle, handle);
        if (!QfSuccess(status))
            break;
        std::string const newPath = name;
        oldName = newPath;
        status = QfMirrorQueueWork([&] { return QfMirrorLink(*handle, newPath); });
        break;
    }
    case ePacketSymlinkWin: {
        LogBuffer const& target = item.symlinkWin.reparse;
        if (target.data == nullptr)
            break;
        status = validate(request.muiHandle, handle);
        if (QfSuccess(status))
            status = QfMirrorQueueWork([&] { return QfMirrorMakeSymlink(*handle, target.data, target.length); });
        break;
    }
    case ePacketSetEaWin:
        status = validate(request.muiHandle, handle);
        if (QfSuccess(status))
            status = QfMirrorSetEa(*handle, item.bufferWin.buffer.data, item.bufferWin.buffer.length);
        break;
    case ePacketSetAttrWin:
        status = validate(request.muiHandle, handle);
        if (QfSuccess(status))
            status = QfMirrorSetAttributes(*handle, item.setAttrWin);
        break;
    case ePacketUnlinkWin:
        status = validate(request.muiHandle, handle);
        if (!QfSuccess(status))
            break;
        // A delete-on-close file goes at its close.
        if ((handle->muiOptions & QF_MIRROR_DELETE_ON_CLOSE) != 0)
            break;
        status = QfMirrorQueueWork([&] { return QfMirrorDelete(*handle); });
        break;
    case ePacketSetQuotaWin:
        status = STATUS_INVALID_PARAMETER;
        break;
    case ePacketSetSecurityWin: {
        LogItemSetSecurityWin const& fields = item.setSecurityWin;
        if (fields.security.length == 0)
            break;
        status = validate(request.muiHandle, handle);
        if (!QfSuccess(status))
            break;
        QfMirrorSecurity security;
        if (!readDescriptor(fields.fileId, fields.security, fields.information, security)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        if (handle->mbLink) {
            // A link has no mode or ACL of its own: its owner and group are
            // all that applies.
            std::uint32_t const uid = security.mbOwner ? security.muiUid : ~0u;
            std::uint32_t const gid = security.mbGroup ? security.muiGid : ~0u;
            status = QfMirrorQueueWork([&] { return QfMirrorSetLinkOwner(*handle, uid, gid); });
            break;
        }
        status = QfMirrorQueueWork([&] { return QfMirrorApplySecurity(handle->miFile, security); });
        break;
    }
    case ePacketSetVolumeInfoWin:
    case ePacketSetFsctlWin:
        status = validate(request.muiHandle, handle);
        if (QfSuccess(status))
            status = STATUS_NOT_SUPPORTED;
        break;
    case ePacketTruncateWin:
        status = validate(request.muiHandle, handle);
        if (QfSuccess(status))
            status = QfMirrorSetEndOfFile(*handle, item.truncateWin.size, (item.truncateWin.flags & ADVANCE_ONLY) != 0);
        break;
    default:
        QF_TRACE(QF_NORMAL, "Unknown/unexpected op %d, (seq 0x%08x%08x)", static_cast<int>(record.packetType),
                 static_cast<unsigned>(record.sequence >> 32), static_cast<unsigned>(record.sequence));
        return STATUS_INVALID_PARAMETER;
    }
    if (!QfSuccess(status))
        traceFailure(record, status);
    else if (handle)
        dropCaches(record.packetType, *handle, oldName);
    return status;
}

void put32(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put64(std::uint8_t* at, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

QfStatus QfMirrorStart()
{
    MirrorState& state = mirror();
    std::lock_guard<std::mutex> lock(state.moWorkLock);
    if (state.mbAccepting)
        return STATUS_SUCCESS;
    if (state.moThread.joinable())
        state.moThread.join();
    std::random_device random;
    state.muiNextId = (std::uint64_t(random()) << 32) ^ random();
    state.mbEnd = false;
    state.moEvent.clear();
    try {
        state.moThread = std::thread(QfMirrorThread);
    } catch (std::system_error const&) {
        QF_TRACE(QF_NORMAL, "Failed to start mirror thread");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    state.mbAccepting = true;
    return STATUS_SUCCESS;
}

void QfMirrorStop()
{
    MirrorState& state = mirror();
    QfList<WorkPtr> pending;
    {
        std::lock_guard<std::mutex> lock(state.moWorkLock);
        state.mbAccepting = false;
        state.mbEnd = true;
        WorkPtr work;
        while (state.moWork.removeFirst(work))
            pending.append(std::move(work));
    }
    WorkPtr work;
    while (pending.removeFirst(work))
        work->finish(QF_MIRROR_STATUS_CANCELLED);
    state.moEvent.set();
    if (state.moThread.joinable())
        state.moThread.join();
    // The handles close here, or when the operation that still holds one
    // lets it go.
    QfList<QfMirrorHandlePtr> open;
    {
        std::lock_guard<std::mutex> lock(state.moFilesLock);
        QfMirrorHandlePtr handle;
        std::uint64_t id = 0;
        while (state.moFiles.removeFirst(handle, &id))
            open.append(std::move(handle), id);
    }
    open.destroy([](QfMirrorHandlePtr& handle, unsigned) { handle.reset(); });
}

std::size_t QfMirrorOpenHandleCount()
{
    MirrorState& state = mirror();
    std::lock_guard<std::mutex> lock(state.moFilesLock);
    return state.moFiles.count();
}

QfStatus QfCreateMirrorPort()
{
    QfStatus status = QfMirrorStart();
    if (!QfSuccess(status))
        return status;
    QfPortCallbacks callbacks;
    callbacks.moConnect = [](QfClientPort* client, void** cookie) { return QfMirrorPortConnect(client, cookie); };
    callbacks.moDisconnect = [](void* cookie) { QfMirrorPortDisconnect(cookie); };
    callbacks.moMessage = [](void* cookie, std::vector<std::uint8_t> const& input, std::vector<std::uint8_t>& output) {
        return QfMirrorMessage(cookie, input, output);
    };
    callbacks.mszCopyFailure = "Mirror: Failed to copy response";
    callbacks.muiMaximumMessage = MAXIMUM_MIRROR_MESSAGE;
    status = QfCreateUserCommsPort("\\QFilterMirror", MAXIMUM_MIRROR_CLIENTS, callbacks,
                                   gQfDriverGlobals.mpoMirrorPort);
    if (!QfSuccess(status))
        QF_TRACE(QF_NORMAL, "Failed to create mirror comms port");
    return status;
}

QfStatus QfMirrorPortConnect(QfClientPort* client, void** connectionCookie)
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moMirrorConnectionsLock);
    auto& connections = gQfDriverGlobals.mpoMirrorConnections;
    if (connections == nullptr)
        return STATUS_DEVICE_BUSY;
    *connectionCookie = connections->append(client);
    return *connectionCookie != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void QfMirrorPortDisconnect(void* connectionCookie)
{
    std::lock_guard<std::mutex> lock(gQfDriverGlobals.moMirrorConnectionsLock);
    auto& connections = gQfDriverGlobals.mpoMirrorConnections;
    if (connections == nullptr)
        return;
    for (auto* node = connections->first(); node != nullptr; node = node->mpoNext) {
        if (node == connectionCookie) {
            connections->remove(node);
            return;
        }
    }
}

QfStatus QfMirrorMessage(void* connectionCookie, std::vector<std::uint8_t> const& input,
                         std::vector<std::uint8_t>& output)
{
    (void)connectionCookie;
    QfMirrorRequest request;
    std::uint64_t replyHandle = QfMirrorMessageHandle(input);
    QfStatus status = QfMirrorReadRequest(input, request);
    if (!QfSuccess(status))
        QF_TRACE(QF_NORMAL, "Mirror command: Failed to access request");
    else
        status = perform(request, replyHandle);
    output.assign(QF_MIRROR_REPLY_SIZE, 0);
    put32(output.data(), status);
    put64(output.data() + 8, replyHandle);
    return STATUS_SUCCESS;
}
