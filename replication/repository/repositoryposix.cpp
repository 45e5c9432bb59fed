#include "replication/repository/repositoryposix.h"

#include "platform/filenames.h"

#include "replication/repository/event.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/repositorywindowspaths.h"
#include "replication/repository/sinkhandle.h"

#include "filtertools/logrecord.h"

#include "baselibrary/log.h"
#include "baselibrary/xmllist.h"

using Quarn::NotToBackup;

namespace {

constexpr std::uint32_t OBJECT_FILE = 1;
constexpr std::uint32_t OBJECT_DIRECTORY = 2;
constexpr std::uint32_t SET_MODE = 0x1;
constexpr std::uint32_t SET_OWNER = 0x2;
constexpr std::uint32_t ATTRIBUTE_FLAGS = 0xFF;

QString const EA_PREFIX = QStringLiteral("EA:");

QString utf8(char const* text)
{
    return Quarn::Platform::fileNameFromCString(text);
}

QString processName(LogEntry const& entry)
{
    LogRecord const* record = entry.record();
    return record != nullptr && record->processName != nullptr ? QString::fromUtf8(record->processName) : QString();
}

QList<std::uint32_t> ruleIds(LogEntry const& entry)
{
    QList<std::uint32_t> rules;
    for (unsigned id : entry.rules())
        rules.append(id);
    return rules;
}

bool lengthsAgree(std::uint64_t length, LogBuffer const& data)
{
    return (length >> 32) == 0 && static_cast<std::uint32_t>(length) == data.length;
}

} // namespace

RepositoryPosix::RepositoryPosix(boost::shared_ptr<Manager> const& owner, Quarn::MsgAddress const& acknowledge,
                                 QString const& name, ReplayStreamPtr const& stream, LogListPtr const& logList,
                                 Store::Pointer const& store)
    : Sink(owner, acknowledge, name, stream, logList, store, Qt::CaseSensitive, QLatin1Char('/'))
{
}

RepositoryPosix::~RepositoryPosix() = default;

bool RepositoryPosix::processLog(LogEntry& entry)
{
    // The file events of the entry wait for the durable point that goes
    // before its acknowledgement.
    Event::Hold const hold;
    LogRecord const* record = entry.record();
    if (record == nullptr)
        return false;
    REPOSITORY_TRACE(TraceVerbose, << "Process packet" << record->packetType);
    if (store())
        store()->timeStamp(record->time);
    // What the operation changes takes its own time, wherever the clock is.
    Store::Applying const applying(store().get(), record->time);
    switch (record->packetType) {
    case ePacketLogMsg:
    case ePacketFilterRequest:
    case ePacketRead:
    case ePacketGetEaPosix:
    case ePacketGetAttrPosix:
    case ePacketReOpenPosix:
    case ePacketBlocked:
        return true;
    case ePacketPolicyEvent:
        return policyEvent(entry);
    case ePacketClose:
        return CloseOp(entry);
    case ePacketWrite:
        return writeOp(entry);
    case ePacketCreatePosix:
        return opCreatePosix(entry);
    case ePacketOpenPosix:
        return opOopenPosix(entry);
    case ePacketMkdirPosix:
        return opMkdirPosix(entry);
    case ePacketMknodPosix:
        return opMknodPosix(entry);
    case ePacketRenamePosix:
        return opRename(entry);
    case ePacketSymlinkPosix:
        return opSymlinkPosix(entry);
    case ePacketRmdirPosix:
        return opRmdirPosix(entry);
    case ePacketSetEaPosix:
        return opEaSetPosix(entry);
    case ePacketRemoveEaPosix:
        return opEaRemovePosix(entry);
    case ePacketSetAttrPosix:
        return opAttrSet(entry);
    case ePacketLinkPosix:
        return opLinkPosix(entry);
    case ePacketUnlinkPosix:
        return opUnlinkPosix(entry);
    case ePacketWritePathPosix:
        return opWritePath(entry);
    case ePacketTruncatePosix:
        return opTruncatePosix(entry);
    default:
        return false;
    }
}

bool RepositoryPosix::translate(QStringList& path, char const* source)
{
    path.clear();
    QString const full = utf8(source);
    REPOSITORY_TRACE(TraceDebug, << "translate" << full << "source" << msSourcePath);
    QStringList names;
    SourcePaths::MatchE const match =
        SourcePaths::split(names, full, msSourcePath, QLatin1Char('/'), Qt::CaseSensitive);
    if (match == SourcePaths::eBadName)
        REPOSITORY_TRACE(TraceAlways, << full << "holds an empty, \".\" or \"..\" name");
    if (match != SourcePaths::eInside)
        return false;
    path = moStateFile.target().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    path += names;
    return true;
}

Store::VersioningS RepositoryPosix::versioning(LogEntry const& entry, QList<std::uint32_t> const& rules) const
{
    Store::VersioningS versioning;
    versioning.msProcess = processName(entry);
    versioning.muiRuleSet = entry.record()->ruleSet;
    versioning.mtRules = rules;
    return versioning;
}

QList<std::uint32_t> RepositoryPosix::filteredRules(LogEntry const& entry, QStringList const& path)
{
    QList<std::uint32_t> rules = ruleIds(entry);
    versionedRules(rules, path);
    return rules;
}

void RepositoryPosix::logInvalidWrite()
{
    logMessage(eLogLevelFailure, Quarn::Log::Attributes(),
               QStringLiteral("Filter on source node '%1m' logged an invalid write operation"), {QString()});
}

// ---- Opens ------------------------------------------------------------------------------------

bool RepositoryPosix::opOopenPosix(LogEntry& entry)
{
    LogItemOpenPosix const& fields = entry.record()->item.openPosix;
    QStringList path;
    if (!translate(path, fields.file))
        return false;
    Store::VersioningS opener = versioning(entry, ruleIds(entry));
    opener.msProcess.clear();
    Store::SinkHandlePointer const handle =
        store()->openSinkHandle(NotToBackup::eNothing, path, NodeInfo::DATA, opener,
                                 dedupAllowed(path) ? Store::Dedup : Store::DoNotDedup);
    if (!handle)
        return false;
    insert(fields.fileId, handle);
    return true;
}

bool RepositoryPosix::writeOp(LogEntry& entry)
{
    LogItemWrite const& fields = entry.record()->item.write;
    if (!lengthsAgree(fields.length, fields.data)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to write to OpenSeqNo" << fields.fileId
                                      << "mismatching write lengths" << fields.length << fields.data.length);
        logInvalidWrite();
        return false;
    }
    SinkHandle::Pointer const handle = this->handle(fields.fileId);
    return store()->write(handle.get(), fields.offset, fields.data.data, fields.data.length, false);
}

bool RepositoryPosix::CloseOp(LogEntry& entry)
{
    return static_cast<bool>(removeHandle(entry.record()->item.fileId.fileId));
}

// ---- New objects ----------------------------------------------------------------------------

bool RepositoryPosix::makeObject(LogEntry& entry, char const* file, std::uint32_t mode, bool withMode,
                                 std::uint32_t uid, NodeInfo::CaseSensitivityE sensitivity, std::uint32_t kind,
                                 Store::DedupE dedup, char const* failure)
{
    QStringList path;
    if (!translate(path, file))
        return false;
    NodeInfo info(sensitivity, NodeInfo::eNodeInfoNode);
    info.setOwner(QString::number(uid));
    if (withMode)
        info.setAttributes(mode);
    // Created and closed at once: a later open opens it.
    bool const result = static_cast<bool>(store()->createStream(NotToBackup::eNothing, path, NodeInfo::DATA, info,
                                                                 kind, Quarn::Extent(),
                                                                 versioning(entry, ruleIds(entry)), dedup));
    if (!result)
        REPOSITORY_TRACE(TraceAlways, << failure << path.join(QLatin1Char('/')));
    return result;
}

bool RepositoryPosix::opCreatePosix(LogEntry& entry)
{
    LogItemCreatePosix const& fields = entry.record()->item.createPosix;
    QStringList path;
    if (!translate(path, fields.file))
        return false;
    return makeObject(entry, fields.file, fields.mode, true, fields.uid, NodeInfo::eCaseSensitive, OBJECT_FILE,
                      dedupAllowed(path) ? Store::Dedup : Store::DoNotDedup, "Failed to create file");
}

bool RepositoryPosix::opMkdirPosix(LogEntry& entry)
{
    LogItemMkdirPosix const& fields = entry.record()->item.mkdirPosix;
    return makeObject(entry, fields.file, fields.mode, true, fields.uid, NodeInfo::eCaseSensitive, OBJECT_DIRECTORY,
                      Store::Dedup, "Failed to mkdir");
}

bool RepositoryPosix::opMknodPosix(LogEntry& entry)
{
    LogItemMknodPosix const& fields = entry.record()->item.mknodPosix;
    return makeObject(entry, fields.file, fields.mode, true, fields.uid, NodeInfo::eCaseSensitive, OBJECT_FILE,
                      Store::Dedup, "Failed to mknod");
}

bool RepositoryPosix::opSymlinkPosix(LogEntry& entry)
{
    LogItemSymlinkPosix const& fields = entry.record()->item.symlinkPosix;
    return makeObject(entry, fields.from, 0, false, fields.uid, NodeInfo::eCaseInsensitive, OBJECT_FILE,
                      Store::Dedup, "Failed to create symlink");
}

// ---- Removal, links, renames ---------------------------------------------------------------

bool RepositoryPosix::opUnlinkPosix(LogEntry& entry)
{
    QStringList path;
    if (!translate(path, entry.record()->item.filePosix.file))
        return false;
    bool const result = store()->unlinkPath(path, NodeInfo::DATA, QString(), processName(entry), Store::DoNotDedup);
    if (!result)
        REPOSITORY_TRACE(TraceAlways, << "Failed to unlink" << path.join(QLatin1Char('/')));
    return result;
}

bool RepositoryPosix::opRmdirPosix(LogEntry& entry)
{
    QStringList path;
    if (!translate(path, entry.record()->item.filePosix.file))
        return false;
    bool const result = store()->unlinkPath(path, NodeInfo::DATA, QString(), processName(entry), Store::DoNotDedup);
    if (!result)
        REPOSITORY_TRACE(TraceAlways, << "Failed to rmdir" << path.join(QLatin1Char('/')));
    return result;
}

bool RepositoryPosix::opLinkPosix(LogEntry& entry)
{
    LogItemLinkPosix const& fields = entry.record()->item.linkPosix;
    QStringList from;
    QStringList to;
    if (!translate(from, fields.from) || !translate(to, fields.to))
        return false;
    bool const result =
        store()->linkPathHandle(from, to, versioning(entry, filteredRules(entry, from)), Store::DoNotDedup);
    if (!result)
        REPOSITORY_TRACE(TraceAlways, << "Failed to link");
    return result;
}

bool RepositoryPosix::opRename(LogEntry& entry)
{
    LogItemRenamePosix const& fields = entry.record()->item.renamePosix;
    QStringList from;
    QStringList to;
    bool const fromInside = translate(from, fields.from);
    bool const toInside = translate(to, fields.to);
    if (fromInside && toInside) {
        REPOSITORY_TRACE(TraceVerbose, << "Rename - from and to both in replication space");
        bool const result = store()->renamePath(from, to, versioning(entry, ruleIds(entry)),
                                                 dedupAllowed(to) ? Store::Dedup : Store::DoNotDedup);
        if (!result)
            REPOSITORY_TRACE(TraceAlways, << "Failed to rename");
        return result;
    }
    if (fromInside) {
        REPOSITORY_TRACE(TraceVerbose, << "Rename - only from in replication space, remove it");
        bool const result =
            store()->unlinkPath(from, NodeInfo::DATA, QString(), processName(entry), Store::DoNotDedup);
        if (!result)
            REPOSITORY_TRACE(TraceAlways, << "Failed to delete file");
        return result;
    }
    if (toInside) {
        REPOSITORY_TRACE(TraceVerbose, << "Rename - only to in replication space");
        return true;
    }
    return false;
}

// ---- Data by path ------------------------------------------------------------------------------

bool RepositoryPosix::opWritePath(LogEntry& entry)
{
    LogItemWritePathPosix const& fields = entry.record()->item.writePathPosix;
    QStringList path;
    if (!translate(path, fields.file)) {
        REPOSITORY_TRACE(TraceVerbose, << "Failed to translate name");
        return false;
    }
    if (!lengthsAgree(fields.length, fields.data)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to write to file" << path.join(QLatin1Char('/')) << fields.offset
                                      << "mismatching write lengths" << fields.length << fields.data.length);
        logInvalidWrite();
        return false;
    }
    return writePath(NotToBackup::eNothing, path, NodeInfo::DATA, fields.offset, fields.data.data,
                               fields.data.length, false, versioning(entry, filteredRules(entry, path)),
                               dedupAllowed(path) ? Store::Dedup : Store::DoNotDedup);
}

bool RepositoryPosix::opTruncatePosix(LogEntry& entry)
{
    LogRecord const& record = *entry.record();
    LogItemTruncatePosix const& fields = record.item.truncatePosix;
    QStringList path;
    if (!translate(path, fields.file))
        return false;
    return truncatePath(NotToBackup::eNothing, record.time, path, NodeInfo::DATA, fields.size, 0, false,
                                  versioning(entry, filteredRules(entry, path)),
                                  dedupAllowed(path) ? Store::Dedup : Store::DoNotDedup);
}

// ---- Extended attributes and attributes --------------------------------------------------------

bool RepositoryPosix::opEaSetPosix(LogEntry& entry)
{
    LogRecord const& record = *entry.record();
    LogItemEaPosix const& fields = record.item.eaPosix;
    QStringList path;
    if (!translate(path, fields.file))
        return false;
    Quarn::XmlList content;
    content.set(QStringLiteral("Data"),
                QByteArray(fields.value.data, fields.value.data != nullptr ? qsizetype(fields.value.length) : 0),
                Quarn::XmlList::eSetModify);
    content.set(QStringLiteral("Flags"), static_cast<unsigned>(fields.flags), Quarn::XmlList::eSetModify);
    QByteArray const bytes = content.toBinary();
    return store()->setStreamPath(record.time, path, EA_PREFIX + utf8(fields.name), bytes.constData(),
                                   static_cast<unsigned>(bytes.size()), 0, {}, Store::DoNotDedup);
}

bool RepositoryPosix::opEaRemovePosix(LogEntry& entry)
{
    LogItemRemoveEaPosix const& fields = entry.record()->item.removeEaPosix;
    QStringList path;
    if (!translate(path, fields.file))
        return false;
    return store()->unlinkPath(path, EA_PREFIX + utf8(fields.name), QString(), processName(entry),
                                Store::DoNotDedup);
}

bool RepositoryPosix::opAttrSet(LogEntry& entry)
{
    LogItemSetAttrPosix const& fields = entry.record()->item.setAttrPosix;
    QStringList path;
    if (!translate(path, fields.file))
        return false;
    if ((fields.flags & ATTRIBUTE_FLAGS) == 0) {
        REPOSITORY_TRACE(TraceDebug, << "Nothing to do");
        return true;
    }
    // The store has no by-path attribute change: what the record asks is
    // prepared, and the file is left to a resynchronisation.
    NodeInfo info(NodeInfo::eCaseSensitive, NodeInfo::eNodeInfoNode);
    if ((fields.flags & SET_MODE) != 0)
        info.setAttributes(fields.mode);
    if ((fields.flags & SET_OWNER) != 0)
        info.setOwner(QString::number(fields.uid));
    QList<std::uint32_t> const rules = filteredRules(entry, path);
    REPOSITORY_TRACE(TraceAlways, << "Attributes of" << path.join(QLatin1Char('/')) << "not applied"
                                  << static_cast<int>(rules.size()));
    return false;
}
