/*
 * Applies the operations made through one open at the source to the file and stream behind it, and
 * keeps the table of those opens under the source's sequence numbers. A SinkHandle is active, with
 * an ActiveHandle and an ActiveStream, or a marker that lets operations pass as successful without
 * touching the store. The table turns its entries into records, a count and then one record for
 * each handle, and load rebuilds the handles from such records. The stream number in a record lets
 * handles that shared a stream share it again. No lock is taken here, so callers must make their
 * calls one at a time.
 */
#include "replication/repository/sinkhandle.h"

#include "replication/repository/activehandle.h"
#include "replication/repository/repositorytrace.h"
#include "replication/repository/streamhandle.h"

#include "baselibrary/pagedlist.h"

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

namespace {

QString const SECURITY = QStringLiteral("Security");

// The stream a handle saved while the store ran had open, as the file's
// current node lists it: by its id, else by its name (a change since may
// have given the file a copy of it). Never a new one: empty when the file
// has neither.
std::shared_ptr<ActiveStream> liveStream(Store const& store, ActiveHandle& active, std::uint64_t id,
                                         QString const& name, std::uint32_t link)
{
    // Names are compared by the store's own case rule, but openStream gets the spelling the file
    // lists.
    Qt::CaseSensitivity const sensitivity = store.caseSensitive() ? Qt::CaseSensitive : Qt::CaseInsensitive;
    QString found;
    for (NodeInfo::StreamListEntry const& entry : active.streamList()) {
        // An id match wins and ends the search; a name match is only held, and the first one kept,
        // until the list is through. Looking for id 9 and name A, the list (4, A), (9, B) gives B,
        // while (4, A), (7, B) gives A.
        if (entry.muiId == id) {
            found = entry.msName;
            break;
        }
        if (found.isEmpty() && entry.msName.compare(name, sensitivity) == 0)
            found = entry.msName;
    }
    if (found.isEmpty())
        return {};
    return active.openStream(found, Store::DoNotDedup, link);
}

} // namespace

SinkHandle::SinkHandle(unsigned kind, std::shared_ptr<ActiveHandle> handle, std::shared_ptr<ActiveStream> stream,
                       DirKey const& key, QStringList const& path, QString const& streamName, QString const& user,
                       QString const& process, std::uint32_t ruleSet, QList<std::uint32_t> const& rules)
    : DataSink::OpenHandle(kind),
      muiLink(key.linkNumber()),
      msUser(user),
      msProcess(process),
      mpoHandle(std::move(handle)),
      mpoStream(std::move(stream)),
      msStreamName(streamName),
      mbDataStream(streamName == NodeInfo::DATA),
      muiWriteCount(0)
{
    // The active handle gets the path, user, process and rules of this open here, before a write
    // can come through this object. The member is tested because the parameter was moved from
    // above.
    if (mpoHandle)
        mpoHandle->version(key, path, msUser, msProcess, ruleSet, rules);
}

// A marker has no file, no stream and link 0. The operations below depend on that: a missing
// handle is a failure only for the active kind.
SinkHandle::SinkHandle(unsigned kind)
    : DataSink::OpenHandle(kind), muiLink(0), mbDataStream(false), muiWriteCount(0)
{
}

SinkHandle::~SinkHandle()
{
    // The stream is closed when the last pointer to this object goes, so replacing a table entry,
    // clearing the table or letting go of what removeHandle returned may each close it.
    if (mpoHandle && mpoStream)
        mpoHandle->closeStream(*mpoStream);
}

bool SinkHandle::write(std::uint32_t sourceTime, std::uint64_t offset, void const* data, unsigned length,
                       bool withinLength)
{
    // Counted before the checks, so writes to markers and ignored writes count as well.
    ++muiWriteCount;
    // True means there is nothing to report, not that data was stored. False is left for an active
    // handle that lacks its file or stream, or whose write failed.
    if (kind() != eActive)
        return true;
    if (!mpoHandle || !mpoStream)
        return false;
    // A directory's data stream takes no data. The write passes as done, so the caller does not
    // see it as a lost change.
    if (mbDataStream && mpoHandle->type() == DirKey::DIRECTORY) {
        REPOSITORY_TRACE(TraceDebug, << "Attempt to write to data stream of a directory ignored");
        return true;
    }
    // The source's time goes along only with the data stream; writes to other streams pass 0
    // instead. Truncate and zeroData do the same.
    return mpoHandle->write(*mpoStream, mbDataStream ? sourceTime : 0, offset, data, length, withinLength, muiLink);
}

bool SinkHandle::writeSecurity(void const* data, unsigned length)
{
    if (kind() != eActive)
        return true;
    if (!mpoHandle)
        return false;
    // Security data goes to a stream of its own, opened just for this call, whichever stream the
    // handle itself has open. It is created at the first write.
    std::shared_ptr<ActiveStream> security = mpoHandle->openStream(SECURITY, Store::DoNotDedup, muiLink);
    if (!security)
        security = mpoHandle->createStream(SECURITY, Store::DoNotDedup, muiLink);
    if (!security)
        return false;
    // The stream is cut to nothing first, since the new data may be shorter: 80 bytes written over
    // 120 would otherwise leave the last 40 old bytes in place. If the cut fails, nothing is
    // written, but the stream is still closed below.
    bool const result = mpoHandle->truncate(*security, 0, 0, 0, true, muiLink) &&
                        mpoHandle->write(*security, 0, 0, data, length, false, muiLink);
    mpoHandle->closeStream(*security);
    return result;
}

bool SinkHandle::truncate(std::uint32_t sourceTime, std::uint64_t size, std::uint32_t options, bool flag)
{
    if (kind() == eExcluded)
        return true;
    // Only an active handle fails for want of a file or stream; a needs-resync marker passes as
    // done here, as an excluded one did above. The operations that follow use the same two steps.
    if (!mpoHandle || !mpoStream)
        return kind() != eActive;
    return mpoHandle->truncate(*mpoStream, mbDataStream ? sourceTime : 0, size, options, flag, muiLink);
}

bool SinkHandle::dirty()
{
    if (kind() == eExcluded)
        return true;
    if (!mpoHandle || !mpoStream)
        return kind() != eActive;
    return mpoHandle->dirty(*mpoStream, muiLink);
}

bool SinkHandle::sparse()
{
    if (kind() == eExcluded)
        return true;
    if (!mpoHandle || !mpoStream)
        return kind() != eActive;
    return mpoHandle->sparse(*mpoStream, muiLink);
}

bool SinkHandle::zeroData(std::uint32_t sourceTime, std::uint64_t from, std::uint64_t to)
{
    if (kind() == eExcluded)
        return true;
    if (!mpoHandle || !mpoStream)
        return kind() != eActive;
    return mpoHandle->zeroData(*mpoStream, mbDataStream ? sourceTime : 0, from, to, muiLink);
}

bool SinkHandle::attr(bool setModified, std::uint32_t modified, bool setCreated, std::uint32_t created,
                      bool setAttributes, std::uint32_t attributes)
{
    if (kind() == eExcluded)
        return true;
    // Times and attributes belong to the file, so unlike the stream operations this one needs no
    // open stream.
    if (!mpoHandle)
        return kind() != eActive;
    return mpoHandle->attr(setModified, modified, setCreated, created, setAttributes, attributes, muiLink);
}

bool SinkHandle::removeStream()
{
    // The result is true even when there was no stream to remove.
    if (kind() == eActive && mpoHandle && mpoStream)
        mpoHandle->removeStream(*mpoStream, muiLink);
    return true;
}

std::uint32_t SinkHandle::nodeType() const
{
    // A marker has no node to ask, so it answers with the fixed value 1.
    if (kind() != eActive || !mpoHandle)
        return 1;
    return mpoHandle->type();
}

bool SinkHandle::renameStream(QString const& newName)
{
    mbDataStream = newName == NodeInfo::DATA;
    if (kind() != eActive)
        return true;
    if (!mpoHandle || !mpoStream)
        return false;
    bool const result = mpoHandle->renameStream(*mpoStream, newName, muiLink);
    // The name changes only once the store has renamed the stream, because pack saves it and a
    // later load may look the stream up by it.
    if (result)
        msStreamName = newName;
    return result;
}

std::uint64_t SinkHandle::fileId() const
{
    // 0 stands for no file; pack also writes 0 for handles that are not open.
    return kind() == eActive && mpoHandle ? mpoHandle->fileId() : 0;
}

std::uint64_t SinkHandle::size()
{
    if (kind() == eExcluded || !mpoHandle || !mpoStream)
        return 0;
    return mpoHandle->size(*mpoStream);
}

DirKey SinkHandle::directoryKey() const
{
    if (!mpoHandle)
        return DirKey();
    return *mpoHandle->dirKey(muiLink);
}

void SinkHandle::display(std::uint32_t sequence, TraceLevelE level) const
{
    // Asked without arming the trace object, which a statement would leave
    // busy.
    if (Quarn::Trace::getLevel(Quarn::eTraceApplication) < level)
        return;
    REPOSITORY_TRACE(level, << "SinkHandle Start" << sequence);
    REPOSITORY_TRACE(level, << "Link     " << muiLink);
    REPOSITORY_TRACE(level, << "Stream   " << msStreamName);
    switch (kind()) {
    case eActive:
        if (mpoHandle)
            mpoHandle->trace(level);
        else
            REPOSITORY_TRACE(TraceAlways, << "Sink handle with no active handle!!!");
        // Both the pointer and the stream itself are tested, as its handle is used right after.
        if (mpoStream && *mpoStream)
            mpoStream->handle()->trace(level);
        else
            REPOSITORY_TRACE(TraceAlways, << "Sink handle with no active stream!!!");
        break;
    case eExcluded:
        REPOSITORY_TRACE(level, << "Excluded");
        break;
    case eNeedsResync:
        REPOSITORY_TRACE(level, << "NeedsResync");
        break;
    default:
        break;
    }
    REPOSITORY_TRACE(level, << "SinkHandle End");
}

// ---- The open-handle table ------------------------------------------------------

void SinkHandleTable::insert(std::uint32_t sequence, SinkHandle::Pointer const& handle)
{
    // A handle under a sequence already in the table replaces the earlier one, which closes its
    // stream if nobody else holds it.
    if (sequence == NO_HANDLE || !handle)
        return;
    REPOSITORY_TRACE(TraceVerbose, << "Insert" << sequence << handle->nodeType());
    mtTable.insert(sequence, handle);
    handle->display(sequence, TraceDebug);
}

void SinkHandleTable::insertMarker(std::uint32_t sequence, unsigned kind)
{
    // An active kind is refused: without a file behind it, such an entry would fail each write.
    if (sequence == NO_HANDLE || kind == SinkHandle::eActive)
        return;
    REPOSITORY_TRACE(TraceVerbose, << "Insert" << sequence << kind);
    auto marker = boost::make_shared<SinkHandle>(kind);
    mtTable.insert(sequence, marker);
    marker->display(sequence, TraceDebug);
}

SinkHandle::Pointer SinkHandleTable::handle(std::uint32_t sequence)
{
    SinkHandle::Pointer found = boost::dynamic_pointer_cast<SinkHandle>(mtTable.value(sequence));
    // An unknown sequence gets a needs-resync marker that stays in the table, so the caller never
    // gets an empty pointer and later operations of the same open find the same marker.
    if (!found) {
        found = boost::make_shared<SinkHandle>(SinkHandle::eNeedsResync);
        mtTable.insert(sequence, found);
        found->display(sequence, TraceDebug);
    }
    REPOSITORY_TRACE(TraceDebug, << "OUT::handle" << sequence << true);
    return found;
}

SinkHandle::Pointer SinkHandleTable::removeHandle(std::uint32_t sequence)
{
    // Unlike handle, this returns an empty pointer for an unknown sequence and adds no marker. The
    // caller now holds the table's share of the handle.
    SinkHandle::Pointer found = boost::dynamic_pointer_cast<SinkHandle>(mtTable.take(sequence));
    REPOSITORY_TRACE(TraceDebug, << "OUT::removeHandle" << sequence << static_cast<bool>(found));
    return found;
}

bool SinkHandleTable::save(Quarn::PagedList& state)
{
    bool counted = false;
    // The first record put is the count, so one successful write means the count is in the list.
    // The flag also picks the message for a failure.
    bool const ok = pack(true, [&](Quarn::Extent const& record) {
        if (state.write(record)) {
            counted = true;
            return true;
        }
        REPOSITORY_TRACE(TraceAlways, << (counted ? "Failed to write open handle data"
                                                  : "Failed to write open handle count"));
        return false;
    });
    // The handles are dropped only after pack is through with them, and even when a later record
    // failed. If not even the count was written, the table stays as it was.
    if (counted)
        mtTable.clear();
    return ok;
}

QList<QByteArray> SinkHandleTable::records()
{
    // With an empty Numbering, pack numbers the streams itself.
    return records(Numbering());
}

QList<QByteArray> SinkHandleTable::records(Numbering const& numbering)
{
    QList<QByteArray> packed;
    pack(
        false,
        [&](Quarn::Extent const& record) {
            // The bytes are copied because pack reuses its one buffer for the next record.
            packed.append(QByteArray(record.data(), static_cast<qsizetype>(record.size())));
            return true;
        },
        numbering);
    return packed;
}

bool SinkHandleTable::pack(bool keep, std::function<bool(Quarn::Extent const&)> const& put,
                           Numbering const& numbering)
{
    AlignedPackBuffer buffer(256);
    // The count goes first and load reads no more records than it says.
    buffer.append(static_cast<unsigned>(mtTable.size()));
    if (!put(buffer.extent()))
        return false;
    TraceLevelE const level = keep ? TraceNormal : TraceDebug;
    QHash<ActiveStream const*, unsigned> streams;
    for (auto it = mtTable.cbegin(); it != mtTable.cend(); ++it) {
        SinkHandle::Pointer handle = boost::dynamic_pointer_cast<SinkHandle>(it.value());
        if (!handle)
            continue;
        std::uint32_t const sequence = it.key();
        REPOSITORY_TRACE(level, << "SeqNo" << sequence);
        handle->display(sequence, level);
        buffer.reset();
        std::shared_ptr<ActiveHandle> active = handle->activeHandle();
        std::shared_ptr<ActiveStream> stream = handle->stream();
        // Only an active handle with its file and an open stream is saved as one to reopen.
        // Anything else gets stream number 0 and is loaded as a marker.
        bool const open = handle->kind() == SinkHandle::eActive && active && stream && *stream;
        DirKey const key = open ? handle->directoryKey() : DirKey();
        unsigned index = 0;
        std::uint64_t node = 0;
        if (open) {
            REPOSITORY_TRACE(level, << "Save valid handle");
            // A Numbering from the caller must not return 0 for an open stream, since load takes 0
            // for a marker.
            if (numbering) {
                index = numbering(stream.get());
            } else {
                auto const known = streams.constFind(stream.get());
                // Numbers start at 1 and follow the order in which streams are first met. Three
                // handles on streams A, A and B get 1, 1 and 2: B is new while the hash holds one
                // stream, so it gets 1 + 1.
                index = known != streams.constEnd() ? known.value() : static_cast<unsigned>(streams.size()) + 1;
                streams.insert(stream.get(), index);
            }
            node = active->nodeNumber();
            // Only save asks for this, and it must come before save clears the table and the
            // handles close their streams. Records leaves nodes and streams as they are.
            if (keep) {
                active->keepNode();
                stream->handle()->keepIfIdle();
            }
        } else {
            REPOSITORY_TRACE(level, << "Save handle type" << handle->nodeType());
        }
        // The order and types of these fields are the record's format. Load takes them in the same
        // order, so a change here needs the same change there.
        buffer.append(static_cast<unsigned>(sequence));
        buffer.append(static_cast<unsigned long long>(open ? active->fileId() : 0));
        buffer.append(static_cast<unsigned long long>(node));
        buffer.append(index);
        buffer.append(static_cast<unsigned long long>(open ? stream->handle()->id() : 0));
        buffer.append(open ? handle->streamName() : QString());
        buffer.append(static_cast<unsigned long long>(open ? key.id() : 0));
        buffer.append(open ? key.name() : QString());
        buffer.append(handle->user());
        buffer.append(handle->process());
        // The field has two meanings: the node type for an open handle, the marker's kind
        // otherwise. Load uses it only when the stream number is 0.
        buffer.append(static_cast<unsigned>(open ? handle->nodeType() : handle->kind()));
        // Link 0, which markers have, is written as 1, the value load also starts from.
        buffer.append(static_cast<unsigned>(handle->link() == 0 ? 1 : handle->link()));
        if (!put(buffer.extent()))
            return false;
    }
    return true;
}

void SinkHandleTable::load(Store& store, Quarn::PagedList& state, ReopenE reopen)
{
    load(store, [&state](QByteArray& record) { return state.read(record); }, reopen);
}

void SinkHandleTable::load(Store& store, QList<QByteArray> const& records, ReopenE reopen)
{
    qsizetype next = 0;
    load(
        store,
        [&](QByteArray& record) {
            // Running out of records ends the load early, which is then traced as an incomplete
            // one.
            if (next >= records.size())
                return false;
            record = records[next++];
            return true;
        },
        reopen);
}

void SinkHandleTable::load(Store& store, std::function<bool(QByteArray&)> const& next, ReopenE reopen)
{
    QByteArray record;
    AlignedUnpackBuffer buffer;
    unsigned count = 0;
    // Without a readable count nothing is loaded and the table keeps what it had.
    if (!next(record) || !buffer.fromRawData(record).take(count)) {
        REPOSITORY_TRACE(TraceAlways, << "Failed to load open handle count");
        return;
    }
    QHash<unsigned, std::shared_ptr<ActiveStream>> streams;
    unsigned read = 0;
    // The count is tested before the next record is fetched, so nothing behind the table's own
    // records is taken from the list. A record skipped inside the loop still counts as read.
    for (; read < count && next(record); ++read) {
        buffer.fromRawData(record);
        unsigned sequence = 0;
        unsigned long long fileId = 0;
        unsigned long long node = 0;
        unsigned index = 0;
        unsigned long long streamId = 0;
        QString streamName;
        unsigned long long directory = 0;
        QString name;
        QString user;
        QString process;
        if (!buffer.take(sequence) || !buffer.take(fileId) || !buffer.take(node) || !buffer.take(index) ||
            !buffer.take(streamId) || !buffer.take(streamName) || !buffer.take(directory) || !buffer.take(name) ||
            !buffer.take(user) || !buffer.take(process))
            continue;
        // A record may lack these last two fields and is still used, while one short of an earlier
        // field is skipped above.
        unsigned kind = SinkHandle::eExcluded;
        unsigned link = 1;
        if (buffer.take(kind))
            buffer.take(link);
        REPOSITORY_TRACE(TraceNormal, << "loadHandle" << sequence << index << kind);
        if (index == 0) {
            REPOSITORY_TRACE(TraceNormal, << "OpenSeqNo" << sequence << "Type" << kind);
            // Kinds other than needs-resync come back as excluded, also that of a handle saved as
            // active but without an open stream, because insertMarker would ignore an active kind.
            insertMarker(sequence, kind == SinkHandle::eNeedsResync ? SinkHandle::eNeedsResync : SinkHandle::eExcluded);
            continue;
        }
        // A stream reopened for an earlier record with this number is used again, so handles that
        // shared a stream do so after the load too.
        std::shared_ptr<ActiveStream> stream = streams.value(index);
        std::shared_ptr<ActiveHandle> active;
        // With eKept the saved stream id and node number are looked up as they stand. Otherwise
        // the file is found by its id alone and the stream through its current list, as the file
        // may have changed its node since the save.
        if (reopen == eKept) {
            if (!stream) {
                stream = store.activeStream(streamId);
                if (!stream)
                    continue;
                streams.insert(index, stream);
            }
            active = store.activeHandle(fileId, node);
        } else {
            active = store.activeHandle(fileId, Store::NeedNotExist);
            if (active && !stream) {
                stream = liveStream(store, *active, streamId, streamName, link);
                if (stream)
                    streams.insert(index, stream);
            }
            // A file without its stream is no use as an open handle, so it is dropped here and
            // reported below like a file that was not found.
            if (!stream)
                active.reset();
        }
        if (!active) {
            REPOSITORY_TRACE(TraceAlways, << "Failed to reopen SeqNo" << sequence << Quarn::hex << fileId << node
                                          << streamId << streamName);
            continue;
        }
        DirKey key(directory, name, 0);
        key.setLinkId(link);
        // This has to come before the handle is made, because the move below leaves active empty.
        active->rememberLink(key);
        // Path, rule set and rules are not in the record, so the constructor passes empty ones and
        // 0 to the active handle.
        auto handle = boost::make_shared<SinkHandle>(SinkHandle::eActive, std::move(active), stream, key,
                                                     QStringList(), streamName, user, process, 0,
                                                     QList<std::uint32_t>());
        handle->display(sequence, TraceNormal);
        insert(sequence, handle);
        REPOSITORY_TRACE(TraceAlways, << "Reopened SeqNo" << sequence << Quarn::hex << fileId << node << streamId
                                      << streamName);
    }
    // True only when the records ran out: a count of 3 with two records ends with read at 2.
    // Handles that could not be reopened do not lead here.
    if (read < count)
        REPOSITORY_TRACE(TraceAlways, << "Failed to load all open handles");
}
