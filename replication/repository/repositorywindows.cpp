// Dispatch of Windows-form capture records and the appliers that change the
// namespace or the set of open files: create and open, re-open, rename,
// link, unlink, close and the source's resynchronisation request.

#include "replication/repository/repositorywindows.h"

#include "replication/repository/event.h"
#include "replication/repository/nodeinfo.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/repositorywindowspaths.h"
#include "replication/repository/sinkhandle.h"

#include "baselibrary/context.h"
#include "baselibrary/log.h"
#include "platform/filenames.h"

using Quarn::NotToBackup;

namespace {

constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr std::uint32_t OBJECT_FILE = 1;
constexpr std::uint32_t OBJECT_DIRECTORY = 2;

enum DispositionE : std::uint32_t {
    eSupersede = 0,
    eOpen = 1,
    eCreate = 2,
    eOpenIf = 3,
    eOverwrite = 4,
    eOverwriteIf = 5
};

QString const SOURCE_RESYNC =
    QStringLiteral("Filter on source node '%1m' has requested a resynchronization for file %2s");

char const* opName(NotToBackup::OpType type)
{
    switch (type) {
    case NotToBackup::eIgnore:
        return "eIgnore";
    case NotToBackup::eNothing:
        return "eNothing";
    case NotToBackup::eExclude:
        return "eExclude";
    case NotToBackup::eLiveOnly:
        return "eLiveOnly";
    }
    return "?";
}

// The source path a record names: the parent's path and the name as typed,
// or the whole path when the source keeps no typed form.
bool namedPath(QString& path, LogPath const& block)
{
    if (block.altFileNameOffset == 0)
        return SourcePaths::fullPath(path, block);
    return SourcePaths::parentAndTypedName(path, block);
}

QList<std::uint32_t> ruleIds(LogEntry const& entry)
{
    QList<std::uint32_t> rules;
    for (unsigned id : entry.rules())
        rules.append(id);
    return rules;
}

} // namespace

RepositoryWindows::RepositoryWindows(SourceE source, boost::shared_ptr<Manager> const& owner,
                                     Quarn::MsgAddress const& acknowledge, QString const& name,
                                     ReplayStreamPtr const& stream, LogListPtr const& logList,
                                     Store::Pointer const& store)
    : Sink(owner, acknowledge, name, stream, logList, store,
           source == eLinuxSource ? Qt::CaseSensitive : Qt::CaseInsensitive,
           source == eLinuxSource ? QLatin1Char('/') : QLatin1Char('\\')),
      mbLinuxSource(source == eLinuxSource)
{
}

RepositoryWindows::~RepositoryWindows() = default;

QString RepositoryWindows::processName(LogEntry const& entry)
{
    LogRecord const* record = entry.record();
    return record != nullptr && record->processName != nullptr ? QString::fromUtf8(record->processName) : QString();
}

QString RepositoryWindows::text(LogBuffer const& buffer)
{
    return buffer.data != nullptr ? QString::fromUtf8(buffer.data, static_cast<qsizetype>(buffer.length)) : QString();
}

bool RepositoryWindows::processLog(LogEntry& entry)
{
    // The file events of the entry wait for the durable point that goes
    // before its acknowledgement.
    Event::Hold const hold;
    LogRecord const* record = entry.record();
    if (record == nullptr)
        return false;
    if (store())
        store()->timeStamp(record->time);
    // What the operation changes takes its own time, wherever the clock is.
    Store::Applying const applying(store().get(), record->time);
    std::uint32_t const type = record->packetType;
    if (type == ePacketLogHeader || (type >= ePacketCreatePosix && type <= ePacketReOpenPosix)) {
        REPOSITORY_TRACE(TraceAlways, << "Do not handle Posix logs");
        return false;
    }
    if (type >= ePacketCreateObjectExch && type <= ePacketResyncReqdExch) {
        REPOSITORY_TRACE(TraceAlways, << "Do not handle Exchange logs");
        return false;
    }
    switch (type) {
    case ePacketLogMsg:
    case ePacketFilterRequest:
    case ePacketRead:
    case ePacketGetEaWin:
    case ePacketGetAttrWin:
    case ePacketGetQuotaWin:
    case ePacketGetSecurityWin:
    case ePacketGetVolumeInfoWin:
    case ePacketGetFsctlWin:
    case ePacketBlocked:
        return true;
    case ePacketPolicyEvent:
        return policyEvent(entry);
    case ePacketClose:
        return opClose(entry);
    case ePacketWrite:
        return opWrite(entry);
    case ePacketCreateWin:
        return opCreateWin(entry);
    case ePacketRenameWin:
        return opRenameWin(entry);
    case ePacketSymlinkWin:
        return opSymlinkWin(entry);
    case ePacketSetEaWin:
        return opSetEaWin(entry);
    case ePacketSetAttrWin:
        return opSetAttrWin(entry);
    case ePacketLinkWin:
        return opLinkWin(entry);
    case ePacketUnlinkWin:
        return opUnlinkWin(entry);
    case ePacketSetQuotaWin:
        opSetQuotaWin(entry);
        return true;
    case ePacketSetSecurityWin:
        return opSetSecurityWin(entry);
    case ePacketSetVolumeInfoWin:
        opSetVolumeInfoWin(entry);
        return true;
    case ePacketSetFsctlWin:
        opSetFsctlWin(entry);
        return true;
    case ePacketWritePathWin:
        return opWritePathWin(entry);
    case ePacketTruncateWin:
        return opTruncateWin(entry);
    case ePacketResyncReqdWin:
        return opResyncWin(entry);
    case ePacketReOpenWin:
        return opReOpenWin(entry);
    case ePacketSetValidLengthWin:
        opSetValidLengthWin(entry);
        return true;
    default:
        return false;
    }
}

// ---- Common decisions ---------------------------------------------------------------

bool RepositoryWindows::translate(QStringList& path, QString& stream, LogPath const& block)
{
    path.clear();
    QString full;
    if (!SourcePaths::fullPath(full, block)) {
        REPOSITORY_TRACE(TraceAlways, << "Invalid path block");
        return false;
    }
    setCurrentPath(full);
    Qt::CaseSensitivity const sensitivity = mbLinuxSource ? Qt::CaseSensitive : Qt::CaseInsensitive;
    QChar const separator = mbLinuxSource ? QLatin1Char('/') : QLatin1Char('\\');
    SourcePaths::MatchE const match = SourcePaths::split(path, full, msSourcePath, separator, sensitivity);
    if (match == SourcePaths::eOutside) {
        REPOSITORY_TRACE(TraceDebug, << full << "does not start with" << msSourcePath);
        return false;
    }
    if (match == SourcePaths::eBadName) {
        REPOSITORY_TRACE(TraceAlways, << full << "holds an empty, \".\" or \"..\" name");
        return false;
    }
    QString typed;
    if (!path.isEmpty() && block.altFileNameOffset != 0 && SourcePaths::typedName(typed, block)) {
        if (!SourcePaths::validName(typed, separator)) {
            REPOSITORY_TRACE(TraceAlways, << "Typed name" << typed << "is not a name of" << full);
            return false;
        }
        path.last() = typed;
    }
    stream = SourcePaths::streamName(block);
    return true;
}

NotToBackup::OpType RepositoryWindows::verdict(bool directory)
{
    NotToBackup::OpType type = operation(directory);
    if (type == NotToBackup::eIgnore) {
        REPOSITORY_TRACE(TraceAlways, << "Should not get here, treat as eNothing");
        type = NotToBackup::eNothing;
    }
    return type;
}

void RepositoryWindows::decide(DecisionS& decision, LogEntry const& entry, QStringList const& path, bool directory,
                               QString const& user, QList<std::uint32_t> const& rules)
{
    decision.meOperation = verdict(directory);
    decision.moVersioning.msUser = user;
    decision.moVersioning.msProcess = processName(entry);
    LogRecord const* record = entry.record();
    decision.moVersioning.muiRuleSet = record != nullptr ? record->ruleSet : 0;
    decision.moVersioning.mtRules.clear();
    if (decision.meOperation == NotToBackup::eLiveOnly) {
        decision.meDedup = Store::DoNotDedup;
        return;
    }
    decision.meDedup = dedupAllowed(path) ? Store::Dedup : Store::DoNotDedup;
    decision.moVersioning.mtRules = rules;
    versionedRules(decision.moVersioning.mtRules, path);
}



// ---- Create and open ------------------------------------------------------------------

bool RepositoryWindows::opCreateWin(LogEntry& entry)
{
    LogRecord const& record = *entry.record();
    LogItemCreateWin const& fields = record.item.createWin;
    std::uint32_t const openSeqNo = fields.fileId;
    bool const directory = (record.flags & LOG_FLAG_DIRECTORY) != 0;
    std::uint32_t const disposition = fields.options >> 24;
    bool result = true;
    NotToBackup::OpType type = NotToBackup::eNothing;
    QStringList path;
    QString stream;
    if (!translate(path, stream, fields.path)) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to translate path");
        result = false;
    } else {
        type = verdict(directory);
        if (type == NotToBackup::eExclude) {
            insertMarker(openSeqNo, SinkHandle::eExcluded);
            REPOSITORY_TRACE(TraceVerbose, << "OpenSeqNo" << openSeqNo << "excluded" << currentPath());
            return true;
        }
        QString const user = text(fields.userName);
        REPOSITORY_TRACE(TraceDebug, << "Open/Create file for" << user);
        DecisionS decision;
        decide(decision, entry, path, directory, user, ruleIds(entry));
        bool create = fields.exists == 0;
        if (!create) {
            switch (disposition) {
            case eSupersede:
            case eOverwrite:
            case eOverwriteIf:
                if (stream == NodeInfo::DATA) {
                    Store::SinkHandlePointer handle =
                        store()->openOverwrite(type, path, decision.moVersioning, decision.meDedup);
                    if (handle)
                        insert(openSeqNo, handle);
                    else if (disposition == eOverwrite)
                        result = false;
                    else
                        create = true;
                } else {
                    Store::SinkHandlePointer handle =
                        store()->openSinkHandle(type, path, stream, decision.moVersioning, decision.meDedup);
                    if (handle) {
                        insert(openSeqNo, handle);
                        result = store()->truncate(handle.get(), 0, 0, false);
                    }
                }
                break;
            case eOpen:
            case eCreate:
            case eOpenIf: {
                Store::SinkHandlePointer handle =
                    store()->openSinkHandle(type, path, stream, decision.moVersioning, Store::Dedup);
                if (handle)
                    insert(openSeqNo, handle);
                else
                    result = false;
                break;
            }
            default:
                break;
            }
        }
        if (create) {
            QString const owner = text(fields.ownerName);
            REPOSITORY_TRACE(TraceDebug, << "New file owned by" << owner);
            std::uint32_t kind = OBJECT_FILE;
            std::uint32_t attributes = fields.attributes;
            if (directory) {
                kind = OBJECT_DIRECTORY;
                attributes = (attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_DIRECTORY;
            }
            NodeInfo info(mbLinuxSource ? NodeInfo::eCaseSensitive : NodeInfo::eCaseInsensitive,
                          NodeInfo::eNodeInfoNode);
            info.setAttributes(attributes);
            info.setOwner(owner);
            Quarn::Extent const security(fields.security.data, fields.security.data != nullptr ? fields.security.length : 0);
            Store::SinkHandlePointer handle = store()->createStream(type, path, stream, info, kind, security,
                                                                     decision.moVersioning, decision.meDedup);
            if (handle) {
                insert(openSeqNo, handle);
            } else if (sinkState() == eRunningDuringSnapshot) {
                handle = store()->openSinkHandle(type, path, stream, decision.moVersioning, decision.meDedup);
                if (handle)
                    insert(openSeqNo, handle);
            } else if (!directory && stream == NodeInfo::DATA) {
                handle = store()->openOverwrite(type, path, decision.moVersioning, decision.meDedup);
                if (handle) {
                    insert(openSeqNo, handle);
                    result = store()->security(handle.get(), security.data(), security.size());
                }
            }
            // What the store could not make is had again, not lost.
            if (!handle) {
                REPOSITORY_TRACE(TraceAlways, << "Failed to create" << currentPath());
                if (type == NotToBackup::eNothing)
                    askPartialResync(openSeqNo);
                else
                    insertMarker(openSeqNo, SinkHandle::eNeedsResync);
            }
        }
    }
    if (!result) {
        QTRACE(Quarn::eTraceApplication, TraceAlways, << "Failed to create/open OpenSeqNo" << openSeqNo
               << stateName(sinkState()) << currentPath() << opName(type) << fields.attributes << fields.options
               << disposition << fields.exists);
        if (fields.exists != 0) {
            if (type == NotToBackup::eNothing)
                lostChanges(currentPath(), QStringLiteral("An open the store could not follow"));
            result = true;
        }
        insertMarker(openSeqNo, SinkHandle::eNeedsResync);
        return result;
    }
    REPOSITORY_TRACE(TraceVerbose, << "OpenSeqNo" << openSeqNo << stateName(sinkState()) << currentPath()
                                   << opName(type) << fields.attributes << fields.options << disposition
                                   << fields.exists);
    return result;
}

bool RepositoryWindows::opReOpenWin(LogEntry& entry)
{
    LogItemReOpenWin const& fields = entry.record()->item.reOpenWin;
    std::uint32_t const openSeqNo = fields.fileId;
    if (openSeqNo == NO_HANDLE || hasActiveHandle(openSeqNo))
        return true;
    QStringList path;
    QString stream;
    if (!translate(path, stream, fields.path)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to translate path");
        return false;
    }
    bool const directory = (entry.record()->flags & LOG_FLAG_DIRECTORY) != 0;
    DecisionS decision;
    decide(decision, entry, path, directory, text(fields.userName), ruleIds(entry));
    if (decision.meOperation == NotToBackup::eExclude) {
        REPOSITORY_TRACE(TraceVerbose, << "Excluded");
        insertMarker(openSeqNo, SinkHandle::eExcluded);
        return true;
    }
    Store::SinkHandlePointer handle =
        store()->openSinkHandle(decision.meOperation, path, stream, decision.moVersioning, decision.meDedup);
    if (handle) {
        insert(openSeqNo, handle);
        REPOSITORY_TRACE(TraceVerbose, << "OpenSeqNo" << openSeqNo << fields.attributes << fields.options);
        return true;
    }
    REPOSITORY_TRACE(TraceAlways, << "Failed to reopen OpenSeqNo" << openSeqNo << currentPath());
    if (decision.meOperation == NotToBackup::eNothing)
        askPartialResync(openSeqNo);
    else
        insertMarker(openSeqNo, SinkHandle::eNeedsResync);
    return true;
}

// ---- Rename and link ----------------------------------------------------------------

bool RepositoryWindows::opRenameWin(LogEntry& entry)
{
    LogRecord const& record = *entry.record();
    LogItemRenameWin const& fields = record.item.renameWin;
    std::uint32_t const openSeqNo = fields.fileId;
    bool const directory = (record.flags & LOG_FLAG_DIRECTORY) != 0;
    bool result = false;
    if (openSeqNo == NO_HANDLE) {
        REPOSITORY_TRACE(TraceVerbose, << "Rename into replication space");
        QString named;
        if (fields.path.fileNameOffset != 0 && namedPath(named, fields.path)) {
            setCurrentPath(named);
            if (verdict(directory) != NotToBackup::eExclude) {
                REPOSITORY_TRACE(TraceVerbose, << "Need to partial resync");
                askPartialResync(NO_HANDLE);
            }
            result = true;
        }
    } else {
        SinkHandle::Pointer const handle = this->handle(openSeqNo);
        if (handle && handle->kind() == SinkHandle::eActive) {
            char const* const path = fields.path.path != nullptr ? fields.path.path : "";
            if (fields.path.fileNameOffset == 0 && path[0] == ':') {
                result = store()->renameStream(handle.get(), SourcePaths::streamName(fields.path));
            } else if (fields.targetRules == 0) {
                REPOSITORY_TRACE(TraceVerbose, << "Rename - out of replication space, remove it");
                result = store()->unlink(handle.get());
                if (!result)
                    REPOSITORY_TRACE(TraceAlways, << "Failed to delete file");
                REPOSITORY_TRACE(TraceVerbose, << "Close renamed out of scope OpenSeqNo" << openSeqNo
                                               << handle->writeCount());
                removeHandle(openSeqNo);
            } else {
                QStringList destination;
                QString stream;
                if (!translate(destination, stream, fields.path)) {
                    REPOSITORY_TRACE(TraceAlways, << "Failed to translate to path");
                } else {
                    NotToBackup::OpType const type = verdict(directory);
                    if (type == NotToBackup::eExclude) {
                        REPOSITORY_TRACE(TraceVerbose, << "Rename - to excluded name, remove it");
                        result = store()->unlink(handle.get());
                        if (!result)
                            REPOSITORY_TRACE(TraceAlways, << "Failed to delete file");
                        REPOSITORY_TRACE(TraceVerbose, << "Close renamed to excluded OpenSeqNo" << openSeqNo
                                                       << handle->writeCount());
                        removeHandle(openSeqNo);
                    } else {
                        REPOSITORY_TRACE(TraceVerbose, << "Rename - inside replication space");
                        QList<std::uint32_t> rules;
                        if (type != NotToBackup::eLiveOnly) {
                            rules = ruleIds(entry);
                            if (static_cast<std::uint32_t>(rules.size()) < fields.targetRules)
                                REPOSITORY_TRACE(TraceAlways, << "Rename TargetRuleCount" << fields.targetRules
                                                              << "but only" << static_cast<int>(rules.size())
                                                              << "rules");
                            else
                                rules = rules.mid(0, static_cast<qsizetype>(fields.targetRules));
                            versionedRules(rules, destination);
                        }
                        result = store()->rename(type, handle.get(), destination, record.ruleSet, rules,
                                                  &notToBackup());
                        if (!result)
                            REPOSITORY_TRACE(TraceAlways, << "Failed to rename");
                    }
                }
            }
        } else if (fields.path.fileNameOffset == 0) {
            result = false;
        } else if (fields.targetRules != 0) {
            REPOSITORY_TRACE(TraceVerbose, << "Rename - nonValid file in replication space");
            QString named;
            if (namedPath(named, fields.path)) {
                setCurrentPath(named);
                if (verdict(directory) != NotToBackup::eExclude) {
                    REPOSITORY_TRACE(TraceVerbose, << "Need to partial resync");
                    askPartialResync(openSeqNo);
                }
                result = true;
            }
        } else {
            REPOSITORY_TRACE(TraceVerbose, << "Rename - excluded file out of replication space");
            if (removeHandle(openSeqNo)) {
                REPOSITORY_TRACE(TraceVerbose, << "Close excluded renamed out of scope OpenSeqNo" << openSeqNo);
                result = true;
            } else {
                REPOSITORY_TRACE(TraceAlways, << "Failed to close excluded renamed out of scope OpenSeqNo"
                                              << openSeqNo);
            }
        }
    }
    if (result)
        REPOSITORY_TRACE(TraceVerbose, << "Renamed OpenSeqNo" << openSeqNo);
    else
        REPOSITORY_TRACE(TraceAlways, << "Failed to rename OpenSeqNo" << openSeqNo);
    return result;
}

bool RepositoryWindows::opLinkWin(LogEntry& entry)
{
    LogRecord const& record = *entry.record();
    LogItemLinkWin const& fields = record.item.linkWin;
    std::uint32_t const openSeqNo = fields.fileId;
    bool const directory = (record.flags & LOG_FLAG_DIRECTORY) != 0;
    bool result = false;
    SinkHandle::Pointer const handle = this->handle(openSeqNo);
    if (handle && handle->kind() == SinkHandle::eActive) {
        QStringList destination;
        QString stream;
        if (!translate(destination, stream, fields.path)) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to translate to path");
        } else {
            NotToBackup::OpType const type = verdict(directory);
            if (type == NotToBackup::eExclude) {
                result = true;
            } else {
                REPOSITORY_TRACE(TraceVerbose, << "Link - inside replication space");
                result = store()->link(type, handle.get(), destination);
                if (!result)
                    REPOSITORY_TRACE(TraceAlways, << "Failed to link");
            }
        }
    } else {
        REPOSITORY_TRACE(TraceVerbose, << "Link - excluded file in replication space");
        QString named;
        if (namedPath(named, fields.path)) {
            setCurrentPath(named);
            if (verdict(directory) != NotToBackup::eExclude) {
                REPOSITORY_TRACE(TraceVerbose, << "Need to partial resync");
                askPartialResync(openSeqNo);
            }
            result = true;
        }
    }
    if (!result)
        REPOSITORY_TRACE(TraceAlways, << "Failed to link OpenSeqNo" << openSeqNo);
    return result;
}

// ---- Unlink, close, resynchronisation request ------------------------------------------

bool RepositoryWindows::opUnlinkWin(LogEntry& entry)
{
    std::uint32_t const openSeqNo = entry.record()->item.fileId.fileId;
    SinkHandle::Pointer const handle = this->handle(openSeqNo);
    bool const result = store()->unlink(handle.get());
    if (result)
        REPOSITORY_TRACE(TraceVerbose, << "Unlinked");
    else
        REPOSITORY_TRACE(TraceAlways, << "Failed to unlink OpenSeqNo" << openSeqNo << stateName(sinkState()));
    return result;
}

bool RepositoryWindows::opClose(LogEntry& entry)
{
    std::uint32_t const openSeqNo = entry.record()->item.fileId.fileId;
    SinkHandle::Pointer handle = removeHandle(openSeqNo);
    if (handle)
        REPOSITORY_TRACE(TraceVerbose, << "Close OpenSeqNo" << openSeqNo << handle->writeCount());
    else
        REPOSITORY_TRACE(TraceAlways, << "Failed to close OpenSeqNo, but ignore" << openSeqNo
                                      << stateName(sinkState()));
    return true;
}

bool RepositoryWindows::opResyncWin(LogEntry& entry)
{
    LogItemResyncReqdWin const& fields = entry.record()->item.resyncReqdWin;
    QString const path = Quarn::Platform::fileNameFromCString(fields.path.path);
    logMessage(eLogLevelWarning, Quarn::Log::Attributes(), SOURCE_RESYNC,
               {QString(), path + QStringLiteral(" , error code ") + QString::number(fields.status, 16)});
    addResyncPath(path, true);
    return true;
}
