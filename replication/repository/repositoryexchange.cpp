/*
 * Replays the Exchange log records of one stream into a store. processLog takes the time from the
 * record, refuses Posix and Windows records and passes the others on by type. Stream, write and
 * close records name their object by a sequence: createObject enters it in mtObjects with the
 * path, createStream adds a stream under a numeric key that leads to a sink handle, and
 * writeStream follows sequence, stream name and key to that handle. An object must therefore be
 * created before its streams, and a stream before its writes. deleteObject works by path alone.
 */
#include "replication/repository/repositoryexchange.h"

#include "replication/repository/event.h"
#include "replication/repository/nodeinfo.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/repositorywindowspaths.h"
#include "replication/repository/sinkhandle.h"

#include "filtertools/logrecord.h"

#include "baselibrary/log.h"

using Quarn::NotToBackup;

namespace {

constexpr std::uint32_t OBJECT_FILE = 1;

// Makes a deep copy up to the terminating zero, so a sequence can remain a key in mtObjects after
// its log record is gone.
QByteArray bytes(char const* text)
{
    return text != nullptr ? QByteArray(text) : QByteArray();
}

} // namespace

// A missing handle makes the result false, but the loop goes on so that the remaining handles are
// still removed. writes is added to, not set: from 0, two handles with 3 and 5 writes and one
// missing give 8 and false.
bool ExchangeObject::close(std::uint64_t& writes, Sink& sink)
{
    bool result = true;
    for (std::uint32_t key : mtStreams) {
        SinkHandle::Pointer const handle = sink.removeHandle(key);
        if (handle)
            writes += handle->writeCount();
        else
            result = false;
    }
    mtStreams.clear();
    return result;
}

// The separator and case rule given to Sink are the same ones translateAsList splits with, so the
// two places have to change together.
RepositoryExchange::RepositoryExchange(boost::shared_ptr<Manager> const& owner, Quarn::MsgAddress const& acknowledge,
                                       QString const& name, ReplayStreamPtr const& stream,
                                       LogListPtr const& logList, Store::Pointer const& store)
    : Sink(owner, acknowledge, name, stream, logList, store, Qt::CaseInsensitive, QLatin1Char('/'))
{
}

RepositoryExchange::~RepositoryExchange() = default;

void RepositoryExchange::closeAllFiles()
{
    // The objects refer to their streams by key, while the handles are kept by Sink. Forgetting
    // the objects too keeps a sequence from leading to a key whose handle has been closed.
    mtObjects.clear();
    Sink::closeAllFiles();
}

bool RepositoryExchange::processLog(LogEntry& entry)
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
    // These range tests depend on the order of the packet type values: a type added between two
    // bounds is refused here and does not reach the switch.
    if (type == ePacketLogHeader || (type >= ePacketCreatePosix && type <= ePacketReOpenPosix)) {
        REPOSITORY_TRACE(TraceAlways, << "Do not handle Posix logs");
        return false;
    }
    if ((type >= ePacketClose && type <= ePacketWrite) ||
        (type >= ePacketCreateWin && type <= ePacketSetValidLengthWin)) {
        REPOSITORY_TRACE(TraceAlways, << "Do not handle Windows logs");
        return false;
    }
    switch (type) {
    // Nothing in the store changes for these records, and true reports them as dealt with.
    case ePacketLogMsg:
    case ePacketFilterRequest:
    case ePacketBlocked:
        return true;
    case ePacketPolicyEvent:
        return policyEvent(entry);
    case ePacketCreateObjectExch:
        return createObject(entry);
    case ePacketCreateStreamExch:
        return createStream(entry);
    case ePacketWriteStreamExch:
        return writeStream(entry);
    case ePacketCloseObjectExch:
        return closeObject(entry);
    case ePacketDeleteObjectExch:
        return deleteObject(entry);
    // The request is only logged here; the entry itself ends as not replayed, like one of an
    // unknown type.
    case ePacketResyncReqdExch:
        logMessage(eLogLevelWarning, Quarn::Log::Attributes(),
                   QStringLiteral("Exchange Filter on source node '%1m' has requested a resynchronization for file %2s"),
                   {QString(), QString::fromUtf8(bytes(record->item.exchange.firstName))});
        return false;
    default:
        return false;
    }
}

bool RepositoryExchange::translateAsList(QStringList& path, char const* source)
{
    path.clear();
    QString const full = QString::fromUtf8(bytes(source));
    REPOSITORY_TRACE(TraceDebug, << "IN:translateAsList" << full);
    // Set before the split, so that currentPath names this path even when translation fails;
    // deleteObject uses it in its traces in both cases.
    setCurrentPath(full);
    SourcePaths::MatchE const match =
        SourcePaths::split(path, full, msSourcePath, QLatin1Char('/'), Qt::CaseInsensitive);
    if (match == SourcePaths::eInside) {
        REPOSITORY_TRACE(TraceDebug, << "Translated to" << path.join(QLatin1Char('/')));
        return true;
    }
    if (match == SourcePaths::eBadName)
        REPOSITORY_TRACE(TraceAlways, << full << "holds an empty, \".\" or \"..\" name");
    else
        REPOSITORY_TRACE(TraceDebug, << full << "does not start with" << msSourcePath);
    return false;
}

bool RepositoryExchange::createObject(LogEntry& entry)
{
    // What the name fields hold depends on the record type: here firstName is the sequence and
    // secondName the source path, while in stream records secondName is the stream name.
    LogItemExchange const& fields = entry.record()->item.exchange;
    QByteArray const sequence = bytes(fields.firstName);
    QStringList path;
    if (!translateAsList(path, fields.secondName)) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to translate path");
    } else if (!store()->createObject(NotToBackup::eNothing, path,
                                       NodeInfo(NodeInfo::eCaseInsensitive, NodeInfo::eNodeInfoNode), OBJECT_FILE)) {
        REPOSITORY_TRACE(TraceDebug, << "Failed to create object");
    } else {
        // Entered only once the store has created the object. After a failed create of a new
        // sequence, createStream and writeStream do not find it and fail, and closeObject ignores
        // it.
        mtObjects.insert(sequence, ExchangeObject(path));
        REPOSITORY_TRACE(TraceVerbose, << "Object sequence" << QString::fromUtf8(sequence));
        return true;
    }
    REPOSITORY_TRACE(TraceAlways, << "Failed to create Object sequence" << QString::fromUtf8(sequence));
    return false;
}

bool RepositoryExchange::createStream(LogEntry& entry)
{
    LogRecord const& record = *entry.record();
    LogItemExchange const& fields = record.item.exchange;
    QByteArray const sequence = bytes(fields.firstName);
    QByteArray const stream = bytes(fields.secondName);
    auto const object = mtObjects.find(sequence);
    if (object != mtObjects.end()) {
        // writeStream takes key 0 as no stream, so the counter steps over it: when it wraps from
        // its highest value to 0, the second increment makes it 1.
        if (++muiStreamKey == 0)
            ++muiStreamKey;
        std::uint32_t const key = muiStreamKey;
        // User and process are given as empty; the rule set and the rule ids come from the log
        // entry. versionedRules is handed the list with the object's path before the store sees
        // it.
        Store::VersioningS versioning;
        versioning.msUser = msEmpty;
        versioning.msProcess = msEmpty;
        versioning.muiRuleSet = record.ruleSet;
        for (unsigned id : entry.rules())
            versioning.mtRules.append(id);
        versionedRules(versioning.mtRules, object->path());
        Store::SinkHandlePointer const handle = store()->createSinkStream(
            NotToBackup::eNothing, object->path(), QString::fromUtf8(stream), versioning, Store::Dedup);
        // The handle is registered under the key before the object learns the key. When the store
        // gives no handle, neither is done and the key is merely used up.
        if (handle) {
            insert(key, handle);
            object->addStream(stream, key);
            return true;
        }
    }
    REPOSITORY_TRACE(TraceAlways, << "Failed to create stream" << QString::fromUtf8(stream) << "for sequence"
                                  << QString::fromUtf8(sequence));
    return false;
}

bool RepositoryExchange::writeStream(LogEntry& entry)
{
    LogItemExchange const& fields = entry.record()->item.exchange;
    QByteArray const sequence = bytes(fields.firstName);
    QByteArray const stream = bytes(fields.secondName);
    bool result = false;
    auto const object = mtObjects.constFind(sequence);
    // A sequence that is not in mtObjects gives key 0, which skips the store and fails the record.
    std::uint32_t const key = object != mtObjects.constEnd() ? object->streamKey(stream) : 0;
    if (key != 0) {
        SinkHandle::Pointer const handle = this->handle(key);
        result = store()->write(handle.get(), fields.offset, fields.data.data, fields.data.length, false);
    }
    if (!result)
        REPOSITORY_TRACE(TraceAlways, << "Failed to write to stream" << QString::fromUtf8(stream) << "of sequence"
                                      << QString::fromUtf8(sequence));
    return result;
}

bool RepositoryExchange::closeObject(LogEntry& entry)
{
    QByteArray const sequence = bytes(entry.record()->item.exchange.firstName);
    auto const object = mtObjects.find(sequence);
    // Closing a sequence that is not known returns true, so a close record alone does not fail the
    // replay.
    if (object == mtObjects.end()) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to close Sequence, but ignore" << QString::fromUtf8(sequence));
        return true;
    }
    std::uint64_t writes = 0;
    bool const closed = object->close(writes, *this);
    // Erased even when a handle was missing, so nothing of the sequence stays behind. The iterator
    // is invalid from here on, which is why closed and writes were taken before.
    mtObjects.erase(object);
    if (closed)
        REPOSITORY_TRACE(TraceVerbose, << "Close Sequence" << QString::fromUtf8(sequence) << "Writes" << writes);
    else
        REPOSITORY_TRACE(TraceAlways, << "Failed to close Sequence, but ignore" << QString::fromUtf8(sequence));
    return true;
}

// Finds the object by its path and leaves mtObjects untouched. A path that cannot be translated
// and a failed deletion both return false.
bool RepositoryExchange::deleteObject(LogEntry& entry)
{
    QStringList path;
    bool result = false;
    if (!translateAsList(path, entry.record()->item.exchange.secondName))
        REPOSITORY_TRACE(TraceDebug, << "Failed to translate path");
    else
        result = store()->deletePath(path);
    if (result)
        REPOSITORY_TRACE(TraceVerbose, << "Unlinked" << currentPath() << stateName(sinkState()));
    else
        REPOSITORY_TRACE(TraceAlways, << "Failed to unlink" << currentPath() << stateName(sinkState()));
    return result;
}
