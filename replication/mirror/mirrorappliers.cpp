// The appliers of the replicated operations: each decides whether the
// operation concerns the mirror, maps its path, keeps the open-handle table
// and has the operation performed on the target through the file's FileOps.

#include "replication/mirror/mirror.h"

#include "replication/mirror/mirrorport.h"
#include "replication/mirror/mirrortrace.h"

#include "replication/common/securitywindows.h"

#include "baselibrary/context.h"
#include "platform/directorylisting.h"
#include "platform/filenames.h"

#include <QDir>
#include <QFileInfo>

#include <boost/make_shared.hpp>

#include <cstring>
#include <utility>

namespace {

QString pathOf(char const* text)
{
    return Quarn::Platform::fileNameFromCString(text);
}

// Whether a directory is at path (links followed), its name's bytes as the
// file system has them.
bool isDirectory(QString const& path)
{
    // The reason of a failure is dropped: a path that cannot be looked at answers false just like
    // a missing one, so makeDirectories and recycleBin then try to create it and let the port
    // decide.
    Quarn::Platform::DirectoryEntryS entry;
    unsigned error = 0;
    return Quarn::Platform::pathStatus(path, true, entry, error) && Quarn::Platform::isDirectoryEntry(entry);
}

// Whether anything, a dangling link too, has the path's name.
bool exists(QString const& path)
{
    Quarn::Platform::DirectoryEntryS entry;
    unsigned error = 0;
    return Quarn::Platform::pathStatus(path, false, entry, error);
}

QString decimal(unsigned value)
{
    return QString::number(value);
}

// The identifier at offset of a descriptor, as text; empty when there is
// none or it does not lie inside.
QString sidAt(unsigned char const* bytes, std::uint32_t length, std::uint32_t offset)
{
    if (offset == 0 || offset + 8 > length)
        return QString();
    // The second byte of an identifier counts its sub-authorities, four bytes each behind a fixed
    // part of eight: a count of 5 gives 8 + 4 * 5 = 28 bytes.
    std::uint32_t const size = 8 + 4u * bytes[offset + 1];
    if (size > length - offset)
        return QString();
    return sidToString(bytes + offset, static_cast<int>(size));
}

// Put together byte by byte, so the little-endian value comes out right on any host and at any
// alignment; the offsets in a descriptor need not be aligned for this machine.
std::uint32_t word32(unsigned char const* at)
{
    return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24;
}

// A self-relative descriptor as text: owner, group and the DACL's entries
// (type, flags, mask, identifier).
QString describeDescriptor(LogBuffer const& security)
{
    auto const* bytes = reinterpret_cast<unsigned char const*>(security.data);
    std::uint32_t const length = security.length;
    // The fixed header takes 20 bytes and its first byte is the revision. Owner, group and DACL
    // offsets are read at 4, 8 and 16; the SACL offset at 12 is left out of the text.
    if (bytes == nullptr || length < 20 || bytes[0] != 1)
        return QStringLiteral("Invalid security descriptor");
    QString text = QStringLiteral("O:") + sidAt(bytes, length, word32(bytes + 4)) + QStringLiteral(" G:") +
                   sidAt(bytes, length, word32(bytes + 8)) + QStringLiteral(" D:");
    std::uint32_t const dacl = word32(bytes + 16);
    // A DACL offset of zero means that the descriptor has none. The text then ends after "D:",
    // which is also how a DACL without entries looks.
    if (dacl == 0 || dacl + 8 > length)
        return text;
    unsigned const count = std::uint32_t(bytes[dacl + 4]) | std::uint32_t(bytes[dacl + 5]) << 8;
    std::uint32_t at = dacl + 8;
    // The entry count comes from the data, so the walk also stops at the end of the descriptor. An
    // entry shorter than its own 8 byte head ends it too: a size of 0 would otherwise print the
    // same entry again until the count ran out.
    for (unsigned i = 0; i < count && at + 8 <= length; ++i) {
        std::uint32_t const size = std::uint32_t(bytes[at + 2]) | std::uint32_t(bytes[at + 3]) << 8;
        if (size < 8 || size > length - at)
            break;
        // The end of the entry, not of the descriptor, is given to sidAt as the length, so an
        // identifier that claims more than its entry holds comes out empty. An entry of 36 bytes
        // leaves 28 for the identifier, enough for five sub-authorities.
        text += QStringLiteral("(%1;%2;0x%3;%4)")
                    .arg(bytes[at])
                    .arg(bytes[at + 1])
                    .arg(word32(bytes + at + 4), 0, 16)
                    .arg(sidAt(bytes, at + size, at + 8));
        at += size;
    }
    return text;
}

} // namespace

// The appliers pass the source's path here, not the mapped target. Directories and files are asked
// for separately, and a result other than eExclude leaves the path mirrored.
bool Mirror::isExcluded(QString const& path, bool directory) const
{
    Quarn::NotToBackup::OpType const type =
        directory ? moNotToBackup.directoryOpType(path) : moNotToBackup.fileOpType(path);
    return type == Quarn::NotToBackup::eExclude;
}

// Null comes back for NO_FILE, for an id met for the first time and for a table entry that is no
// Mirror handle. The miss is reported once: the first write to an unknown id 7 gets null and is
// logged as a failure, the second gets the placeholder and is skipped as not mirrored.
Mirror::HandlePtr Mirror::fileOpsFor(unsigned fileId)
{
    // An operation that names no open file has nothing to act on; no
    // placeholder may stand for "no file", or every later such operation
    // would be dropped unseen.
    if (fileId == NO_FILE)
        return HandlePtr();
    OpenHandlePtr const handle = findHandle(fileId);
    if (handle)
        return boost::dynamic_pointer_cast<Handle>(handle);
    // The last argument marks the placeholder as awaiting its open. Those that opCreateWin and
    // opReOpenWin store after a failed or unmapped open lack the mark, so links to such a file go
    // to a resynchronisation instead of waiting.
    mtOpenHandles.insert(fileId, boost::make_shared<Handle>(eHandlePlaceholder, mpoPort, true));
    return HandlePtr();
}

// Replaces whatever the id held. A caller that still needs the old placeholder's links has to hold
// a pointer to it first, as opCreateWin does with earlier.
void Mirror::putHandle(unsigned fileId, HandlePtr const& handle)
{
    mtOpenHandles.insert(fileId, handle);
}

// A plain lookup that leaves nothing in the table, unlike fileOpsFor. An id with a real handle, or
// with a placeholder whose open has already failed, also answers null.
Mirror::HandlePtr Mirror::awaitingOpen(unsigned fileId)
{
    auto const handle = boost::dynamic_pointer_cast<Handle>(findHandle(fileId));
    return handle && handle->awaitsOpen() ? handle : HandlePtr();
}

void Mirror::makeWaitingLinks(HandlePtr const& placeholder, HandlePtr const& opened)
{
    if (!placeholder)
        return;
    // The list is emptied before the first link is tried, so a second call on the same placeholder
    // finds nothing and no link is made or asked for twice. The links are made in the order in
    // which they arrived.
    QList<WaitingLinkS> const waiting = std::exchange(placeholder->waitingLinks(), {});
    for (WaitingLinkS const& link : waiting) {
        // Without a mirrored file there is nothing to link to, so the new name is fetched by its
        // source path. A link that the daemon refuses below takes the same way, which means that a
        // waiting link is never just dropped.
        if (!opened || opened->ops().notMirrored()) {
            MIRROR_TRACE(TraceTesting, << "Need partial resync to link to a file whose open was not performed");
            addResyncPath(link.msSource, false);
        } else if (!opened->ops().doOperation(*link.mpoMessage)) {
            logError(QStringLiteral("Failed to link to %1s"), opened->ops().name());
            addResyncPath(link.msSource, false);
        } else {
            MIRROR_TRACE(TraceTesting, << "Made the link that waited for the open of" << opened->ops().name());
        }
    }
}

// True means that the record is dealt with, which includes those ignored on purpose. False stands
// for an entry without a record, a type not listed here or an applier that reported failure.
bool Mirror::processLog(LogEntry& entry)
{
    LogRecord const* const record = entry.record();
    if (record == nullptr)
        return false;
    std::uint32_t const type = record->packetType;
    switch (type) {
    case ePacketLogHeader:
    case ePacketLogMsg:
    case 4:
        return true;
    case ePacketPolicyEvent:
        MIRROR_TRACE(TraceDebug, << "Ignore policy event in mirror");
        return true;
    case ePacketClose:
        return opClose(entry);
    // Reads and the queries further down change nothing on the source, so they are accepted
    // without looking up a handle or leaving a placeholder.
    case ePacketRead:
        return true;
    case ePacketWrite:
        return opOnOpenFile(entry, "IN:opWrite", TraceVerbose, "Ignore write to not to backup file", "Failed to write to file %1s",
                            "Failed to write to an unopened file (%1s)");
    case ePacketCreateWin:
        return opCreateWin(entry);
    // opRenameWin hands back a path when a file that is not mirrored moves to a mirrored name. Its
    // content was never replicated here, so the new name is queued for a partial resynchronisation
    // and the operator is told.
    case ePacketRenameWin: {
        QString partial;
        bool const result = opRenameWin(entry, partial);
        if (result && !partial.isEmpty()) {
            MIRROR_TRACE(TraceVerbose, << "Do partitial resync of" << partial);
            logMessage(eLogLevelNotice, {}, QStringLiteral("Partial resynchronization required %1p"), {partial});
            addResyncPath(partial, false);
            traceResyncPaths(TraceDebug);
        }
        return result;
    }
    case ePacketSymlinkWin:
        return opOnOpenFile(entry, "IN:opSymlink", TraceDebug, "Ignore symlink to file with null fileops",
                            "Failed to create symbolic link from %1s",
                            "Failed to create a symbolic link to an unopened file (%1s)");
    case ePacketSetEaWin:
        return opOnOpenFile(entry, "IN:opSetEaWin", TraceDebug, "Ignore setea on file with null fileops",
                            "Failed to set extended attributes for file %1s",
                            "Failed to set extended attributes on an unopened file (%1s)");
    case ePacketGetEaWin:
    case ePacketGetAttrWin:
    case ePacketGetQuotaWin:
    case ePacketGetSecurityWin:
    case ePacketGetVolumeInfoWin:
    case ePacketGetFsctlWin:
        return true;
    case ePacketSetAttrWin:
        return opOnOpenFile(entry, "IN:opSetAttrWin", TraceDebug, "Ignore SetAttrWin on excluded file",
                            "Failed to set attribute for file %1s", "Failed to set attributes on an unopened file (%1s)");
    case ePacketLinkWin:
        return opLinkWin(entry);
    case ePacketUnlinkWin:
        return opOnOpenFile(entry, "IN:opUnlinkWin", TraceDebug, "Ignore unlink on file with null fileops",
                            "Failed to delete file %1s", "Failed to delete an unopened file (%1s)");
    case ePacketSetQuotaWin:
        MIRROR_TRACE(TraceDebug, << "IN:opSetQuotaWin");
        return true;
    case ePacketSetSecurityWin:
        return opSetSecurityWin(entry);
    case ePacketSetVolumeInfoWin:
        MIRROR_TRACE(TraceDebug, << "IN:opSetVolumeInfoWin");
        return true;
    case ePacketSetFsctlWin:
        return opOnOpenFile(entry, "IN:opSetFsctlWin", TraceDebug, "Ignore setFsctl on file with null fileops",
                            "Failed to set Fsctl on file %1s", "Failed to set Fsctl on an unopened file (%1s)");
    case ePacketWritePathWin:
        return opByPath(entry, false);
    case ePacketTruncateWin:
        // A truncate with a file id acts on the handle that is already open. One with NO_FILE has
        // only its path, and opByPath opens and closes the target for it.
        if (record->item.truncateWin.fileId != NO_FILE)
            return opOnOpenFile(entry, "IN:opTruncate", TraceDebug, "Ignore truncate to file with null fileops",
                                "Failed to truncate file %1s", "Failed to truncate an unopened file (%1s)");
        return opByPath(entry, true);
    case ePacketResyncReqdWin:
        return resyncRequestOfSource(entry);
    case ePacketReOpenWin:
        return opReOpenWin(entry);
    case ePacketSetValidLengthWin:
    case 999:
        return true;
    default:
        return false;
    }
}

// The source could not deliver a change itself and names the path to bring over again. The path is
// queued, yet the answer is false, so processLog reports this record like a failed operation.
bool Mirror::resyncRequestOfSource(LogEntry const& entry)
{
    LogItemResyncReqdWin const& fields = entry.record()->item.resyncReqdWin;
    QString const path = pathOf(fields.path.path);
    // logError takes a single detail, so the path and the status, in hexadecimal, are joined into
    // one string.
    logError(QStringLiteral("Filter on source node has requsted a resynchronization for file %1s"),
             path + QStringLiteral(" , error code ") + QString::number(fields.status, 16));
    addResyncPath(path, true);
    return false;
}

// Shared by the records that name their file by id alone. The entry goes to the file's FileOps as
// it came, since the handle already stands for the target and no source path has to be mapped.
bool Mirror::opOnOpenFile(LogEntry const& entry, char const* label, TraceLevelE level, char const* ignoreText,
                          char const* failureMessage, char const* unopenedMessage)
{
    unsigned const fileId = entry.fileId();
    MIRROR_TRACE(level, << label << fileId);
    HandlePtr const handle = fileOpsFor(fileId);
    if (!handle) {
        logError(QString::fromLatin1(unopenedMessage), decimal(fileId));
        return false;
    }
    // Covers excluded files and placeholders alike. Skipping them counts as success, because a
    // file that is deliberately absent from the mirror must not make its later records fail.
    if (handle->ops().notMirrored()) {
        MIRROR_TRACE(TraceTesting, << ignoreText);
        return true;
    }
    bool const result = handle->ops().doOperation(entry);
    if (!result)
        logError(QString::fromLatin1(failureMessage), handle->ops().name());
    return result;
}

// Works like opOnOpenFile with one more case: a handle opened while an override descriptor was set
// ignores the source's security and still reports success.
bool Mirror::opSetSecurityWin(LogEntry const& entry)
{
    unsigned const fileId = entry.fileId();
    MIRROR_TRACE(TraceVerbose, << "IN:opSetSecurityWin" << fileId);
    HandlePtr const handle = fileOpsFor(fileId);
    bool result = false;
    if (!handle) {
        logError(QStringLiteral("Failed to set security on an unopened file (%1s)"), decimal(fileId));
    } else if (handle->ops().notMirrored()) {
        MIRROR_TRACE(TraceTesting, << "Ignore set security on file with null fileops");
        result = true;
    } else if (handle->ops().securityOverridden()) {
        // The override stays in force over the source's security.
        result = true;
    } else {
        result = handle->ops().doOperation(entry);
        if (!result)
            logError(QStringLiteral("Failed to set security on file %1s"), handle->ops().name());
    }
    MIRROR_TRACE(TraceDebug, << "OUT:opSetSecurityWin ," << result);
    return result;
}

// A close ends the life of a file id here: on every path the id leaves the table, whether or not
// the daemon performed the close.
bool Mirror::opClose(LogEntry const& entry)
{
    unsigned const fileId = entry.fileId();
    MIRROR_TRACE(TraceTesting, << "IN:opClose" << fileId);
    HandlePtr const handle = fileOpsFor(fileId);
    if (!handle) {
        MIRROR_TRACE(TraceAlways, << "Failed to close unopened file" << fileId << "but ignore");
        // fileOpsFor has just put a placeholder under this id. Left there, it would be taken for a
        // file that still awaits its open and would collect links.
        mtOpenHandles.remove(fileId);
        return true;
    }
    if (handle->ops().notMirrored()) {
        MIRROR_TRACE(TraceTesting, << "Remove open not to backup file handle for file id" << fileId);
        // Closed without its open ever applied: what was linked to it
        // meanwhile comes through a resynchronisation.
        makeWaitingLinks(handle, HandlePtr());
        mtOpenHandles.remove(fileId);
        return true;
    }
    bool const result = handle->ops().doOperation(entry);
    if (!result)
        logError(QStringLiteral("Failed to close file %1s"), handle->ops().name());
    // Removed after a failed close too. The source may give the id to another file, and
    // opCreateWin refuses an id that still has an entry. The local pointer keeps the handle alive
    // until the return.
    mtOpenHandles.remove(fileId);
    return result;
}

// Builds a create record by hand, has it performed through a FileOps of its own and closes the
// directory at once. NO_FILE serves as the id because the directory never enters the open-handle
// table. The parent has to exist already; makeDirectories sees to that.
bool Mirror::makeOneDirectory(QString const& path)
{
    // The record holds bare pointers into these bytes, so they have to live as long as the record
    // is used, including for the close built from it further down.
    QByteArray const bytes = Quarn::Platform::fileNameToBytes(path);
    LogRecord record;
    // Clears the whole item, so the fields that are not set below reach the daemon as zero or null
    // and not as stack contents.
    std::memset(&record, 0, sizeof record);
    record.packetType = ePacketCreateWin;
    record.flags = LOG_FLAG_ALLOCATED | LOG_FLAG_DIRECTORY;
    LogItemCreateWin& fields = record.item.createWin;
    fields.fileId = NO_FILE;
    int const slash = bytes.lastIndexOf('/');
    // The two lengths split the path after its last slash. "/mnt/data/a" has 11 bytes with that
    // slash at index 9, which gives 10 for "/mnt/data/" and 1 for "a".
    fields.path = LogPath{1, const_cast<char*>(bytes.constData()), static_cast<std::uint32_t>(slash + 1),
                          static_cast<std::uint32_t>(bytes.size() - slash - 1), const_cast<char*>(""), 0};
    fields.secondName = const_cast<char*>("");
    // Opened when it is there, made when not: what exists stays.
    fields.exists = 1;
    fields.desiredAccess = 0x1;
    fields.attributes = 0x10;
    fields.options = 0x03000000u | 0x1u;
    fields.shareAccess = 7;
    LogEntry create;
    FileOps ops(mpoPort);
    if (!create.repack(record) || !ops.doOperation(create))
        return false;
    LogEntryPtr const close = makeCloseLogMsg(record, NO_FILE);
    // The outcome of the close does not change the answer, as the directory exists by now.
    if (close)
        ops.doOperation(*close);
    return true;
}

// With the mount point "/mnt/v", the path "/mnt/v/a/b" leaves "/a/b", so "/mnt/v/a" is made first
// and then "/mnt/v/a/b". What is there already is passed over. The first failure ends the walk,
// and directories made up to then stay.
bool Mirror::makeDirectories(QString const& path)
{
    QString const mount = volumeMountPoint(path);
    // Without a known volume there is no point to start from, and directories must not be made on
    // a place outside the volume table.
    if (mount.isEmpty())
        return false;
    QString const below = path.mid(mount.size());
    QString at = mount;
    for (QString const& component : below.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        at += QLatin1Char('/') + component;
        if (isDirectory(at))
            continue;
        if (!makeOneDirectory(at))
            return false;
    }
    return true;
}

// Opens or creates the target and files the result under the source's id. Unmapped, excluded and
// failed opens leave an entry as well, so that later writes and the close find something to skip
// instead of being reported as operations on an unopened file.
bool Mirror::opCreateWin(LogEntry const& entry)
{
    LogRecord const& record = *entry.record();
    LogItemCreateWin const& fields = record.item.createWin;
    unsigned const fileId = fields.fileId;
    bool const directory = (record.flags & LOG_FLAG_DIRECTORY) != 0;
    MIRROR_TRACE(TraceDebug, << "IN:opCreateWin" << fileId << fields.exists);
    if (fields.security.length != 0)
        MIRROR_TRACE(TraceDebug, << "Security" << describeDescriptor(fields.security));
    // A record of the file that came before its open left a placeholder:
    // the open takes the id over from it.
    HandlePtr const earlier = awaitingOpen(fileId);
    QString const source = pathOf(fields.path.path);
    QString target;
    if (!mapPath(target, source)) {
        logError(QStringLiteral("Failed to map source path %1s to destination path"), source);
        // This counts as handled: the path is not part of the mirror, and the entry lets the
        // file's further records pass. Links that waited for the open go to a resynchronisation.
        putHandle(fileId, boost::make_shared<Handle>(eHandlePlaceholder, mpoPort));
        makeWaitingLinks(earlier, HandlePtr());
        return true;
    }
    if (isExcluded(source, directory)) {
        MIRROR_TRACE(TraceDebug, << "Don't open / create excluded file");
        putHandle(fileId, boost::make_shared<Handle>(eHandleNotMirrored, mpoPort));
        makeWaitingLinks(earlier, HandlePtr());
        return true;
    }
    // An awaiting placeholder sits in the table too, so it has to be ruled out before an entry
    // means that the id is in use. Other entries, even one left by a failed open, hold the id
    // until a close removes it.
    if (!earlier && findHandle(fileId)) {
        logError(QStringLiteral("Failed to create a file that is already open (%1s)"), decimal(fileId));
        return false;
    }
    HandlePtr const handle = boost::make_shared<Handle>(eHandleMirrored, mpoPort);
    FileOps& ops = handle->ops();
    ops.setNames(target, QString());
    ops.setAttributes(record);
    // Noted on the handle at open time; opSetSecurityWin reads it later to keep the source's
    // security changes from replacing the override.
    ops.setSecurityOverridden(!moSecurityOverride.securityDescriptor().isEmpty());
    LogEntryPtr const message = makeCreateLogMsg(record, target);
    bool result = message && ops.doOperation(*message);
    // Opening something that should already exist is not retried, because making its parents would
    // not bring back its content; that case is left to the resynchronisation below.
    if (!result && message && fields.exists == 0) {
        // A create of something new may miss its parents: a file create
        // makes the parent directories, a directory create the full path.
        QString const directoryPath = directory ? target : QFileInfo(target).path();
        MIRROR_TRACE(TraceVerbose, << "Make sure dir exists" << directoryPath);
        // With the directory in place the create failed for another reason, and a second try would
        // not help.
        if (isDirectory(directoryPath)) {
            MIRROR_TRACE(TraceVerbose, << "Dir already exists");
        } else if (!makeDirectories(directoryPath)) {
            MIRROR_TRACE(TraceVerbose, << "Failed to create the dir" << directoryPath);
        } else {
            MIRROR_TRACE(TraceVerbose, << "Created dir so retry the create call");
            result = ops.doOperation(*message);
            MIRROR_TRACE(TraceVerbose, << (result ? "Retry successfull" : "Retry failed"));
        }
    }
    if (result) {
        putHandle(fileId, handle);
    } else {
        logError(QStringLiteral("Failed to create file %1s"), target);
        // The source had this file before, so its content can be fetched as a whole by path.
        if (fields.exists != 0)
            addResyncPath(source, false);
        // Also takes the place of an awaiting placeholder. Its open has now been tried, and links
        // that come later must not wait for it any longer.
        putHandle(fileId, boost::make_shared<Handle>(eHandlePlaceholder, mpoPort));
    }
    // Has to follow the open, since the links are made through the handle that the open produced.
    // After a failure the null pointer sends them to the resynchronisation.
    makeWaitingLinks(earlier, result ? handle : HandlePtr());
    MIRROR_TRACE(TraceDebug, << "OUT:createOp ," << result);
    return result;
}

// Takes the same steps as opCreateWin but expects the file to exist: parents are not made, there
// is no second try, and a failed open is always queued for a resynchronisation. An entry left by
// an earlier failed open is replaced here and not refused.
bool Mirror::opReOpenWin(LogEntry const& entry)
{
    LogRecord const& record = *entry.record();
    LogItemReOpenWin const& fields = record.item.reOpenWin;
    unsigned const fileId = fields.fileId;
    bool const directory = (record.flags & LOG_FLAG_DIRECTORY) != 0;
    MIRROR_TRACE(TraceDebug, << "IN:opReOpenWin" << fileId);
    OpenHandlePtr const open = findHandle(fileId);
    auto const existing = boost::dynamic_pointer_cast<Handle>(open);
    // A mirrored handle can survive from before, and opening the file again would replace it in
    // the table without closing it. The record is therefore taken as done.
    if (existing && !existing->ops().notMirrored()) {
        MIRROR_TRACE(TraceVerbose, << "Attempt to reopen a file that is already open");
        return true;
    }
    // Links are collected only by placeholders that await an open, so the other kinds of entry
    // have none to pass on.
    HandlePtr const earlier = existing && existing->awaitsOpen() ? existing : HandlePtr();
    QString const source = pathOf(fields.path.path);
    if (isExcluded(source, directory)) {
        MIRROR_TRACE(TraceDebug, << "Don't reopen excluded file");
        putHandle(fileId, boost::make_shared<Handle>(eHandleNotMirrored, mpoPort));
        makeWaitingLinks(earlier, HandlePtr());
        return true;
    }
    QString target;
    if (!mapPath(target, source)) {
        logError(QStringLiteral("Failed to map source path %1s to destination path"), source);
        putHandle(fileId, boost::make_shared<Handle>(eHandlePlaceholder, mpoPort));
        makeWaitingLinks(earlier, HandlePtr());
        return true;
    }
    HandlePtr const handle = boost::make_shared<Handle>(eHandleMirrored, mpoPort);
    FileOps& ops = handle->ops();
    ops.setNames(target, QString());
    ops.setAttributes(record);
    ops.setSecurityOverridden(!moSecurityOverride.securityDescriptor().isEmpty());
    LogEntryPtr const message = makeCreateLogMsg(record, target);
    bool const result = message && ops.doOperation(*message);
    if (result) {
        putHandle(fileId, handle);
    } else {
        logError(QStringLiteral("Failed to reopen file %1s"), target);
        addResyncPath(source, false);
        putHandle(fileId, boost::make_shared<Handle>(eHandlePlaceholder, mpoPort));
    }
    makeWaitingLinks(earlier, result ? handle : HandlePtr());
    MIRROR_TRACE(TraceDebug, << "OUT:opReOpenWin ," << result);
    return result;
}

// A link may arrive before the open of its file. It is then kept on the placeholder and made by
// makeWaitingLinks once the open is applied, so that both names belong to one file.
bool Mirror::opLinkWin(LogEntry const& entry)
{
    LogRecord const& record = *entry.record();
    unsigned const fileId = record.item.linkWin.fileId;
    MIRROR_TRACE(TraceDebug, << "IN:opLinkWin" << fileId);
    HandlePtr handle = fileOpsFor(fileId);
    // On a first meeting fileOpsFor answers null but leaves a placeholder; this second lookup
    // fetches it. What remains null is mainly NO_FILE, for which there is nothing to wait.
    if (!handle)
        handle = awaitingOpen(fileId);
    if (!handle) {
        logError(QStringLiteral("Failed to link an unopened file (%1s)"), decimal(fileId));
        return false;
    }
    QString const name = pathOf(record.item.linkWin.path.path);
    // Tested before notMirrored, which holds for an awaiting placeholder as well and would send
    // the link to a resynchronisation at once.
    if (handle->awaitsOpen()) {
        // The file's open has not been applied yet: made as a copy by a
        // resynchronisation now, the new name would part from the file.
        QString target;
        if (!mapPath(target, name)) {
            logError(QStringLiteral("Failed to map source path %1s to destination path"), name);
            return false;
        }
        // Built now because the entry is not kept. The mapped target travels in the message, and
        // the source name is stored beside it for the case that the open fails.
        LogEntryPtr const message = makeLinkLogMsg(record, target);
        if (!message) {
            logError(QStringLiteral("Failed to link an unopened file (%1s)"), decimal(fileId));
            return false;
        }
        MIRROR_TRACE(TraceTesting, << "Link to" << target << "waits for the open of file id" << fileId);
        handle->waitingLinks().append(WaitingLinkS{name, message});
        return true;
    }
    if (handle->ops().notMirrored()) {
        MIRROR_TRACE(TraceTesting, << "Need partial resync to link to not to backup file");
        // The target has no file to link to, although the new name may well be mirrored, so that
        // name is brought over by its source path.
        addResyncPath(name, false);
        return true;
    }
    QString target;
    if (!mapPath(target, name)) {
        logError(QStringLiteral("Failed to map source path %1s to destination path"), name);
        return false;
    }
    LogEntryPtr const message = makeLinkLogMsg(record, target);
    bool const result = message && handle->ops().doOperation(*message);
    if (!result)
        logError(QStringLiteral("Failed to link to %1s"), handle->ops().name());
    return result;
}

// Serves writes and truncates that carry a path and no open handle. The target is opened, changed
// and closed through a local FileOps, and the open-handle table is not touched.
bool Mirror::opByPath(LogEntry const& entry, bool truncate)
{
    LogRecord const& record = *entry.record();
    QString const source = truncate ? pathOf(record.item.truncateWin.path.path)
                                    : pathOf(record.item.writePathWin.path.path);
    MIRROR_TRACE(TraceDebug, << (truncate ? "IN:opTruncate" : "IN:opWritePathWin") << entry.fileId());
    QString target;
    if (!mapPath(target, source)) {
        if (!truncate)
            MIRROR_TRACE(TraceAlways, << "No rule match to translate file name");
        logError(QStringLiteral("Failed to map source path %1s to destination path"), source);
        // Fails here, while opCreateWin accepts an unmapped path: there is no file id whose later
        // records an entry could absorb.
        return false;
    }
    if (isExcluded(source, false)) {
        MIRROR_TRACE(TraceDebug, << (truncate ? "Don't trucate excluded file" : "Ignore write path for excluded file"));
        return true;
    }
    FileOps ops(mpoPort);
    ops.setNames(target, QString());
    if (truncate)
        MIRROR_TRACE(TraceDebug, << "TRUNCATE:" << target << "to" << static_cast<unsigned long long>(record.item.truncateWin.size)
                                 << "flags" << record.item.truncateWin.flags);
    else
        MIRROR_TRACE(TraceDebug, << "WRITEPATH:" << static_cast<unsigned long long>(record.item.writePathWin.length)
                                 << "bytes to" << target);
    LogEntryPtr const open = makeOpenLogMsg(record, target);
    if (!open || !ops.doOperation(*open)) {
        // A missing file or parent means that there is nothing on the target to change, so the
        // record counts as done. Other statuses are real failures and are logged.
        std::uint32_t const status = ops.lastStatus();
        if (status == FileOps::STATUS_NOT_FOUND || status == FileOps::STATUS_PATH_NOT_FOUND) {
            MIRROR_TRACE(TraceVerbose, << (truncate ? "File does not exist for paged truncate"
                                                    : "File does not exist for write path")
                                       << target);
            return true;
        }
        logError(truncate ? QStringLiteral("Failed to open file %1s for truncate")
                          : QStringLiteral("Failed to open file %1s for a writepath"),
                 target);
        return false;
    }
    // The entry is passed on unchanged, with the source's path still in it; the target was settled
    // by the open just above.
    bool const performed = ops.doOperation(entry);
    if (!performed)
        logError(truncate ? QStringLiteral("Failed to truncate file %1s")
                          : QStringLiteral("Failed to perform a writepath to file %1s"),
                 target);
    // Sent even when the operation failed, or the file opened above would stay open in the daemon.
    // Success needs both the operation and the close.
    LogEntryPtr const close = makeCloseLogMsg(record, NO_FILE);
    bool const closed = close && ops.doOperation(*close);
    if (!closed)
        logError(truncate ? QStringLiteral("Failed to close file %1s after truncate")
                          : QStringLiteral("Failed to close file %1s after performing a writepath"),
                 target);
    return performed && closed;
}

// The bin lies on the target's own volume because a rename cannot cross volumes.
QString Mirror::recycleBin(QString const& target)
{
    QString const mount = volumeMountPoint(target);
    if (mount.isEmpty())
        return QString();
    // A mount point of "/" is dropped before the slash is added, so the bin becomes "/" plus its
    // name and not "//" plus its name. For "/mnt/v" it lies directly below that directory.
    QString const bin = (mount == QStringLiteral("/") ? QString() : mount) + QLatin1Char('/') + RECYCLE_BIN;
    if (isDirectory(bin))
        return bin;
    // Made through the port like everything else of the mirror, so that the
    // daemon does not capture it; hidden has no form here.
    if (!makeOneDirectory(bin)) {
        logMessage(eLogLevelFailure, {}, QStringLiteral("Failed to create recycle bin %1s"), {bin});
        return QString();
    }
    return bin;
}

// Moves the target into the recycle bin when its new source name is no longer mirrored. The caller
// must hold a pointer of its own to the handle, since the opClose below takes the table's away.
bool Mirror::renameOut(LogEntry const& entry, unsigned fileId, Handle& handle)
{
    LogRecord const& record = *entry.record();
    // A copy is needed: it is compared with the other handles' names after the file has been moved
    // and closed.
    QString const oldTarget = handle.ops().name();
    QString const bin = recycleBin(oldTarget);
    if (bin.isEmpty())
        return false;
    // A name of its own for every file put there, even within one tick.
    std::uint64_t time = Quarn::Context::systemTime();
    // The name is the clock in hexadecimal, and it has to be above the last one used. With the
    // last name at 0x1a0 and the clock still at 0x1a0, the next try is 0x1a1. A clock that was set
    // back is lifted in the same way.
    while (time <= mulLastRecycleName || exists(bin + QLatin1Char('/') + QString::number(time, 16))) {
        MIRROR_TRACE(TraceDebug, << "find a unique recycle bin name");
        time = std::max<std::uint64_t>(Quarn::Context::systemTime(), mulLastRecycleName + 1);
    }
    // Recorded before the rename is tried, so a name is not handed out again even if the rename
    // fails.
    mulLastRecycleName = time;
    QString const name = QString::number(time, 16);
    MIRROR_TRACE(TraceTesting, << "Changed rename to" << name);
    QString const destination = bin + QLatin1Char('/') + name;
    LogEntryPtr const message = makeRenameLogMsg(record, destination);
    if (!message || !handle.ops().doOperation(*message)) {
        logError(QStringLiteral("Failed to rename file %1s out of the mirror space"), oldTarget);
        return false;
    }
    LogEntryPtr const close = makeCloseLogMsg(record, fileId);
    // The id leaves the table here, ahead of the source's own close. When that close arrives it
    // finds no entry, which opClose accepts. A failure is only logged, because the file has
    // already left the mirror.
    if (!close || !opClose(*close))
        logError(QStringLiteral("Failed to close file %1s after rename to Keldram Recycle bin"), oldTarget);
    // Further handles with the same target name now refer to a file that has gone from the mirror,
    // so they are marked as deleted in both tables.
    for (QHash<unsigned, OpenHandlePtr> const* table : {&mtOpenHandles, &mtClosedHandles}) {
        for (OpenHandlePtr const& other : *table) {
            auto const mirrored = boost::dynamic_pointer_cast<Handle>(other);
            if (mirrored && !mirrored->ops().notMirrored() && mirrored->ops().name() == oldTarget)
                mirrored->ops().setDeleted(true);
        }
    }
    return true;
}

// The outcome depends on whether the file is mirrored now and whether its new name is. In to in
// renames the target, in to out moves it to the recycle bin, out to in asks for a
// resynchronisation, and out to out drops the entry. partialPath is set only together with a true
// result.
bool Mirror::opRenameWin(LogEntry const& entry, QString& partialPath)
{
    LogRecord const& record = *entry.record();
    LogItemRenameWin const& fields = record.item.renameWin;
    unsigned const fileId = fields.fileId;
    QString const newName = pathOf(fields.path.path);
    MIRROR_TRACE(TraceDebug, << "IN:opRenameWin" << fileId);
    // Without an id the old file cannot be found, so the new name is queued directly and
    // partialPath stays empty; processLog then adds no second request.
    if (fileId == NO_FILE) {
        MIRROR_TRACE(TraceTesting, << "Attempt to rename unopened file, assume rename into mirror space");
        if (newName.isEmpty())
            return false;
        if (isExcluded(newName, false)) {
            MIRROR_TRACE(TraceVerbose, << "Ignore rename to excluded file");
        } else {
            MIRROR_TRACE(TraceVerbose, << "Need to partitial resync" << newName);
            addResyncPath(newName, false);
        }
        return true;
    }
    HandlePtr const handle = fileOpsFor(fileId);
    if (!handle) {
        logError(QStringLiteral("Failed to rename open file %1s"), decimal(fileId));
        return false;
    }
    bool const directory = (record.flags & LOG_FLAG_DIRECTORY) != 0;
    if (handle->ops().notMirrored()) {
        MIRROR_TRACE(TraceTesting, << "Attempt to rename unopened file, assume rename into mirror space");
        if (newName.isEmpty())
            return false;
        // A non-zero targetRules is read here and below as a new name inside the mirrored tree.
        // The entry stays in the table as not mirrored, so the file's further records are skipped
        // while the resynchronisation brings the content.
        if (fields.targetRules != 0) {
            if (isExcluded(newName, directory)) {
                MIRROR_TRACE(TraceVerbose, << "Ignore rename to excluded file");
            } else {
                partialPath = newName;
                MIRROR_TRACE(TraceVerbose, << "Need to partitial resync" << newName);
            }
            return true;
        }
        MIRROR_TRACE(TraceTesting, << "Remove null open file handle for file id" << fileId);
        // Both names lie outside, so the file will not be opened on the mirror. Links still
        // waiting for it are handed to a resynchronisation before the placeholder goes.
        makeWaitingLinks(handle, HandlePtr());
        mtOpenHandles.remove(fileId);
        return true;
    }
    FileOps& ops = handle->ops();
    // An empty new name marks the rename of a stream. The file itself keeps its path, so neither
    // this handle's name nor the others' are changed.
    if (newName.isEmpty()) {
        LogEntryPtr const message = makeRenameLogMsg(record, QString());
        bool const result = message && ops.doOperation(*message);
        if (!result)
            logError(QStringLiteral("Failed to rename a stream of file %1s"), ops.name());
        return result;
    }
    // An excluded new name is treated like one outside the mirror: the target must not stay under
    // its old name, and the new one is not wanted.
    if (fields.targetRules == 0 || isExcluded(newName, directory)) {
        MIRROR_TRACE(TraceTesting, << "Renaming a file / dir out of our mirror space");
        return renameOut(entry, fileId, *handle);
    }
    MIRROR_TRACE(TraceTesting, << "Renaming a file / dir within our mirror space");
    QString newTarget;
    if (!mapPath(newTarget, newName)) {
        logError(QStringLiteral("Failed to map source path %1s to destination path"), newName);
        return false;
    }
    // Copied before setNames changes it, since the loop below still has to recognise handles by
    // the old name.
    QString const oldTarget = ops.name();
    LogEntryPtr const message = makeRenameLogMsg(record, newTarget);
    if (!message || !ops.doOperation(*message)) {
        logError(QStringLiteral("Failed to rename file %1s"), oldTarget);
        return false;
    }
    // Changed only after the daemon has renamed the file, so a failed rename leaves the handle
    // with the name that is still right.
    ops.setNames(newTarget, QString());
    // Other handles of the same file, and of what lies below a renamed
    // directory, take the new name.
    QString const below = oldTarget + QLatin1Char('/');
    for (QHash<unsigned, OpenHandlePtr> const* table : {&mtOpenHandles, &mtClosedHandles}) {
        for (OpenHandlePtr const& other : *table) {
            auto const mirrored = boost::dynamic_pointer_cast<Handle>(other);
            if (!mirrored || mirrored == handle || mirrored->ops().notMirrored())
                continue;
            QString const& name = mirrored->ops().name();
            if (name == oldTarget)
                mirrored->ops().setName(newTarget);
            else if (name.startsWith(below))
                mirrored->ops().setName(newTarget + name.mid(oldTarget.size()));
        }
    }
    return true;
}

// Closes the mirrored files in the daemon but leaves the table as it is. opClose cannot be used
// here, because it removes entries and would disturb the running iteration.
void Mirror::closeAllFiles()
{
    for (auto it = mtOpenHandles.cbegin(); it != mtOpenHandles.cend(); ++it) {
        auto const handle = boost::dynamic_pointer_cast<Handle>(it.value());
        if (!handle)
            continue;
        // Comes before the test of the kind, which would skip a placeholder. Its open will not be
        // waited for any longer, so its links are handed to a resynchronisation.
        if (handle->awaitsOpen())
            makeWaitingLinks(handle, HandlePtr());
        // Excluded files and placeholders were never opened in the daemon and need no close.
        if (handle->kind() != eHandleMirrored)
            continue;
        MIRROR_TRACE(TraceDebug, << "Close file" << handle->ops().name());
        LogRecord record;
        std::memset(&record, 0, sizeof record);
        record.packetType = ePacketClose;
        record.flags = LOG_FLAG_ALLOCATED;
        record.item.fileId.fileId = it.key();
        LogEntry close;
        // The result is not looked at, so one file that fails to close does not keep the rest from
        // being closed.
        if (close.repack(record))
            handle->ops().doOperation(close);
    }
}
