// The records the mirror hands the capture daemon: each is built from the
// replicated record it stands for, with the target path in place of the
// source path, and packed into an entry of its own.

#include "replication/mirror/mirror.h"

#include "replication/mirror/mirrortrace.h"

#include "platform/filenames.h"

#include <boost/make_shared.hpp>

#include <cstring>

namespace {

char EMPTY_TEXT[] = "";

// The path descriptor of a target path held in bytes: no second form, the
// final component after the last "/".
LogPath pathDescriptor(QByteArray const& bytes)
{
    int const slash = bytes.lastIndexOf('/');
    std::uint32_t const finalAt = static_cast<std::uint32_t>(slash + 1);
    return LogPath{1, const_cast<char*>(bytes.constData()), finalAt,
                   static_cast<std::uint32_t>(bytes.size()) - finalAt, EMPTY_TEXT, 0};
}

// A copy of the record's header with the item cleared.
LogRecord headerOf(LogRecord const& source, std::uint32_t packetType)
{
    LogRecord copy = source;
    std::memset(&copy.item, 0, sizeof copy.item);
    copy.packetType = packetType;
    return copy;
}

LogEntryPtr packed(LogRecord& record)
{
    LogEntryPtr const entry = boost::make_shared<LogEntry>();
    if (!entry->repack(record))
        return LogEntryPtr();
    return entry;
}

LogBuffer bufferOf(QByteArray const& bytes)
{
    return LogBuffer{static_cast<std::uint32_t>(bytes.size()), 0, const_cast<char*>(bytes.constData())};
}

} // namespace

LogEntryPtr Mirror::makeCreateLogMsg(LogRecord const& source, QString const& target)
{
    QByteArray const path = Quarn::Platform::fileNameToBytes(target);
    QByteArray const& override = moSecurityOverride.securityDescriptor();
    LogRecord copy = headerOf(source, ePacketCreateWin);
    LogItemCreateWin& fields = copy.item.createWin;
    if (source.packetType == ePacketCreateWin) {
        MIRROR_TRACE(TraceTesting, << "Make create log message from a create log message");
        fields = source.item.createWin;
        if (!override.isEmpty())
            fields.security = bufferOf(override);
        MIRROR_TRACE(TraceDebug, << "Path" << target << "Security" << static_cast<unsigned>(fields.security.length)
                                 << "bytes");
    } else if (source.packetType == ePacketReOpenWin) {
        MIRROR_TRACE(TraceTesting, << "Make create log message from a reopen log message");
        LogItemReOpenWin const& reopen = source.item.reOpenWin;
        fields.fileId = reopen.fileId;
        fields.secondName = EMPTY_TEXT;
        fields.origTime = 0;
        fields.exists = 1;
        fields.security = override.isEmpty() ? LogBuffer{0, 0, nullptr} : bufferOf(override);
        fields.desiredAccess = reopen.desiredAccess;
        fields.attributes = reopen.attributes;
        fields.options = reopen.options;
        fields.shareAccess = reopen.shareAccess;
        fields.userSid = reopen.userSid;
        fields.secondSid = reopen.secondSid;
        fields.userName = reopen.userName;
    } else {
        return LogEntryPtr();
    }
    fields.path = pathDescriptor(path);
    MIRROR_TRACE(TraceDebug, << "makeCreateLogMsg" << Quarn::Platform::fileNameFromCString(source.item.createWin.path.path) << "to"
                             << target);
    return packed(copy);
}

LogEntryPtr Mirror::makeOpenLogMsg(LogRecord const& source, QString const& target)
{
    QByteArray const path = Quarn::Platform::fileNameToBytes(target);
    LogRecord copy = headerOf(source, ePacketCreateWin);
    copy.flags &= ~LOG_FLAG_DIRECTORY;
    LogItemCreateWin& fields = copy.item.createWin;
    fields.fileId = NO_FILE;
    fields.path = pathDescriptor(path);
    fields.secondName = EMPTY_TEXT;
    fields.origTime = 0;
    fields.exists = 1;
    fields.desiredAccess = 0x40000000;
    fields.attributes = 128;
    fields.options = 0x01000000;
    fields.shareAccess = 3;
    MIRROR_TRACE(TraceDebug, << "makeOpenLogMsg" << "to" << target);
    return packed(copy);
}

LogEntryPtr Mirror::makeCloseLogMsg(LogRecord const& source, std::uint32_t fileId)
{
    LogRecord copy = headerOf(source, ePacketClose);
    copy.item.fileId.fileId = fileId;
    return packed(copy);
}

LogEntryPtr Mirror::makeLinkLogMsg(LogRecord const& source, QString const& target)
{
    QByteArray const path = Quarn::Platform::fileNameToBytes(target);
    LogRecord copy = headerOf(source, ePacketLinkWin);
    copy.item.linkWin.fileId = source.item.linkWin.fileId;
    copy.item.linkWin.path = pathDescriptor(path);
    MIRROR_TRACE(TraceDebug, << "makeLinkLogMsg" << target);
    return packed(copy);
}

LogEntryPtr Mirror::makeRenameLogMsg(LogRecord const& source, QString const& target)
{
    QByteArray const path = Quarn::Platform::fileNameToBytes(target);
    LogRecord copy = headerOf(source, ePacketRenameWin);
    LogItemRenameWin& fields = copy.item.renameWin;
    fields.fileId = source.item.renameWin.fileId;
    fields.path = pathDescriptor(path);
    fields.thirdName = source.packetType == ePacketRenameWin && source.item.renameWin.thirdName != nullptr
                           ? source.item.renameWin.thirdName
                           : EMPTY_TEXT;
    fields.targetRules = source.packetType == ePacketRenameWin ? source.item.renameWin.targetRules : 0;
    MIRROR_TRACE(TraceDebug, << "makeRenameLogMsg" << target);
    return packed(copy);
}
