// The Windows-form appliers that change what a file holds: data written
// through an open or by path, truncation, times and attributes, security,
// extended attributes, reparse data, zeroed ranges and the notices the
// store only marks or ignores.

#include "replication/repository/nodeinfo.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/repositorywindows.h"
#include "replication/repository/repositorywindowsea.h"
#include "replication/repository/sinkhandle.h"

#include "baselibrary/buffer.h"
#include "baselibrary/log.h"

#include <QtEndian>

using Quarn::NotToBackup;

namespace {

constexpr std::uint32_t SET_MODIFIED = 0x10;
constexpr std::uint32_t SET_CREATED = 0x20;
constexpr std::uint32_t SET_ATTRIBUTES = 0x80;
constexpr std::uint32_t UNSET_TIME = 0xFFFFFFFFu;
constexpr std::uint32_t FSCTL_SET_ZERO_DATA = 0x980C8;
constexpr unsigned ZERO_DATA_SIZE = 16;
// Whether a record's stated length is the length of the data it carries.
bool lengthsAgree(std::uint64_t length, LogBuffer const& data)
{
    return (length >> 32) == 0 && static_cast<std::uint32_t>(length) == data.length;
}

} // namespace

void RepositoryWindows::logInvalidWrite()
{
    logMessage(eLogLevelFailure, Quarn::Log::Attributes(),
               QStringLiteral("Filter on source node '%1m' logged an invalid write operation"), {QString()});
}

// ---- Data --------------------------------------------------------------------------------

bool RepositoryWindows::opWrite(LogEntry& entry)
{
    LogItemWrite const& fields = entry.record()->item.write;
    std::uint32_t const openSeqNo = fields.fileId;
    if (!lengthsAgree(fields.length, fields.data)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to write to OpenSeqNo" << openSeqNo << "mismatching write lengths"
                                      << fields.length << fields.data.length);
        logInvalidWrite();
        return false;
    }
    SinkHandle::Pointer const handle = this->handle(openSeqNo);
    bool const result =
        store()->write(handle.get(), fields.offset, fields.data.data, fields.data.length, entry.isDataFlagged());
    if (!result)
        REPOSITORY_TRACE(TraceAlways, << "Failed to write to OpenSeqNo" << openSeqNo);
    return result;
}

bool RepositoryWindows::opWritePathWin(LogEntry& entry)
{
    LogItemWritePathWin const& fields = entry.record()->item.writePathWin;
    QStringList path;
    QString stream;
    bool const translated = translate(path, stream, fields.path);
    if (!lengthsAgree(fields.length, fields.data)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to write to file" << (path.isEmpty() ? QString() : path.last())
                                      << fields.offset << "mismatching write lengths" << fields.length
                                      << fields.data.length);
        logInvalidWrite();
        return false;
    }
    if (!translated) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to translate");
        return false;
    }
    bool const directory = (entry.record()->flags & LOG_FLAG_DIRECTORY) != 0;
    DecisionS decision;
    QList<std::uint32_t> rules;
    for (unsigned id : entry.rules())
        rules.append(id);
    decide(decision, entry, path, directory, QString(), rules);
    if (decision.meOperation == NotToBackup::eExclude)
        return true;
    bool const result = writePath(decision.meOperation, path, stream, fields.offset, fields.data.data,
                                  fields.data.length, entry.isDataFlagged(), decision.moVersioning, decision.meDedup);
    if (result)
        REPOSITORY_TRACE(TraceVerbose, << "WritePath" << currentPath());
    else
        REPOSITORY_TRACE(TraceAlways, << "WritePath failed" << currentPath());
    return result;
}

bool RepositoryWindows::opTruncateWin(LogEntry& entry)
{
    LogRecord const& record = *entry.record();
    LogItemTruncateWin const& fields = record.item.truncateWin;
    if (fields.fileId != NO_HANDLE) {
        SinkHandle::Pointer const handle = this->handle(fields.fileId);
        bool const result = store()->truncate(handle.get(), fields.size, fields.flags, false);
        if (!result)
            REPOSITORY_TRACE(TraceAlways, << "Failed to truncate OpenSeqNo" << fields.fileId);
        return result;
    }
    QStringList path;
    QString stream;
    if (!translate(path, stream, fields.path)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to translate");
        return false;
    }
    bool const directory = (record.flags & LOG_FLAG_DIRECTORY) != 0;
    DecisionS decision;
    QList<std::uint32_t> rules;
    for (unsigned id : entry.rules())
        rules.append(id);
    decide(decision, entry, path, directory, QString(), rules);
    if (decision.meOperation == NotToBackup::eExclude)
        return true;
    if (truncatePath(decision.meOperation, record.time, path, stream, fields.size, fields.flags,
                     entry.isDataFlagged(), decision.moVersioning, decision.meDedup))
        REPOSITORY_TRACE(TraceVerbose, << "Truncate" << currentPath());
    else
        REPOSITORY_TRACE(TraceVerbose, << "Failed to truncate" << currentPath());
    return true;
}

// ---- Attributes, security, extended attributes, reparse data ------------------------------------

bool RepositoryWindows::opSetAttrWin(LogEntry& entry)
{
    LogItemSetAttrWin const& fields = entry.record()->item.setAttrWin;
    bool const modified = (fields.flags & SET_MODIFIED) != 0 && fields.mtime != 0 && fields.mtime != UNSET_TIME;
    bool const created = (fields.flags & SET_CREATED) != 0 && fields.ctime != 0 && fields.ctime != UNSET_TIME;
    bool const attributes = (fields.flags & SET_ATTRIBUTES) != 0;
    if (!modified && !created && !attributes)
        return true;
    REPOSITORY_TRACE(TraceDebug, << "Flags" << QString::number(fields.flags, 16) << fields.mtime << fields.ctime
                                 << fields.winAttributes);
    SinkHandle::Pointer const handle = this->handle(fields.fileId);
    bool const result = store()->attributes(handle.get(), attributes, fields.winAttributes, created, fields.ctime,
                                             modified, fields.mtime);
    if (!result)
        REPOSITORY_TRACE(TraceAlways, << "Failed to set attributes OpenSeqNo" << fields.fileId
                                      << stateName(sinkState()));
    return result;
}

bool RepositoryWindows::opSetSecurityWin(LogEntry& entry)
{
    LogItemSetSecurityWin const& fields = entry.record()->item.setSecurityWin;
    SinkHandle::Pointer const handle = this->handle(fields.fileId);
    bool const result = store()->security(handle.get(), fields.security.data, fields.security.length);
    if (!result)
        REPOSITORY_TRACE(TraceAlways, << "Failed to set security OpenSeqNo" << fields.fileId
                                      << stateName(sinkState()));
    return result;
}

bool RepositoryWindows::opSetEaWin(LogEntry& entry)
{
    LogItemBufferWin const& fields = entry.record()->item.bufferWin;
    SinkHandle::Pointer const handle = this->handle(fields.fileId);
    if (!handle || handle->kind() != SinkHandle::eActive) {
        REPOSITORY_TRACE(TraceAlways, << "Not a valid handle");
        return true;
    }
    REPOSITORY_TRACE(TraceVerbose, << "Read new EAs");
    QList<EaEntry> const added = EaList::parseEaList(fields.buffer.data, fields.buffer.length, mbLinuxSource);
    REPOSITORY_TRACE(TraceVerbose, << "Read existing EAs");
    Quarn::Buffer const current = store()->readEas(handle.get());
    QList<EaEntry> existing = EaList::parseEaList(current.data(), current.size(), mbLinuxSource);
    EaList::mergeEaList(existing, added);
    QByteArray const packed = EaList::packEaList(existing);
    bool const result = store()->setEa(handle.get(), packed.constData(), static_cast<unsigned>(packed.size()));
    if (!result)
        REPOSITORY_TRACE(TraceAlways, << "Failed to SetEa" << static_cast<int>(packed.size()) << "bytes OpenSeqNo"
                                      << fields.fileId);
    return result;
}

bool RepositoryWindows::opSymlinkWin(LogEntry& entry)
{
    LogItemSymlinkWin const& fields = entry.record()->item.symlinkWin;
    SinkHandle::Pointer const handle = this->handle(fields.fileId);
    if (store()->setReparse(handle.get(), fields.reparse.data, fields.reparse.length))
        return true;
    REPOSITORY_TRACE(TraceAlways, << "Failed to symlink OpenSeqNo" << fields.fileId << stateName(sinkState()));
    logResyncRequired(QStringLiteral("Symlinks are not supported"), true, eLogLevelWarning);
    return false;
}

// ---- Notices ----------------------------------------------------------------------------

bool RepositoryWindows::opSetFsctlWin(LogEntry& entry)
{
    LogItemBufferWin const& fields = entry.record()->item.bufferWin;
    REPOSITORY_TRACE(TraceVerbose, << "SetFsctl control code" << QString::number(fields.word, 16));
    if (fields.word != FSCTL_SET_ZERO_DATA)
        return true;
    REPOSITORY_TRACE(TraceDebug, << "Data Length" << fields.buffer.length
                                 << QByteArray(fields.buffer.data, fields.buffer.data != nullptr
                                                                       ? static_cast<qsizetype>(fields.buffer.length)
                                                                       : 0)
                                        .toHex());
    if (fields.buffer.data == nullptr || fields.buffer.length < ZERO_DATA_SIZE)
        return true;
    std::uint64_t const from = qFromLittleEndian<quint64>(fields.buffer.data);
    std::uint64_t const to = qFromLittleEndian<quint64>(fields.buffer.data + 8);
    REPOSITORY_TRACE(TraceDebug, << "zeroData" << from << to);
    SinkHandle::Pointer const handle = this->handle(fields.fileId);
    store()->zeroData(handle.get(), from, to);
    return true;
}

bool RepositoryWindows::opSetValidLengthWin(LogEntry& entry)
{
    std::uint32_t const openSeqNo = entry.record()->item.setValidLengthWin.fileId;
    REPOSITORY_TRACE(TraceVerbose, << "OpenSeqNo" << openSeqNo << "has dirty blocks");
    SinkHandle::Pointer const handle = this->handle(openSeqNo);
    store()->dirty(handle.get());
    return true;
}

bool RepositoryWindows::opSetQuotaWin(LogEntry&)
{
    REPOSITORY_TRACE(TraceDebug, << "IN:opSetQuotaWin");
    return true;
}

bool RepositoryWindows::opSetVolumeInfoWin(LogEntry&)
{
    REPOSITORY_TRACE(TraceDebug, << "IN:opSetVolumeInfoWin");
    return true;
}
