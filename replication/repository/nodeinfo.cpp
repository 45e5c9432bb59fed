/*
 * Keeps the description of one node and its list of streams, and converts it to and from a packed
 * record. Entries are found by id or by name, and their handles are fetched from Streams when
 * needed. An entry stands for one reference to its stream: removing the entry drops that
 * reference, at once or, when drops are deferred, in releaseDropped. Changes stay in memory until
 * the caller packs the node and stores the result.
 */
#include "replication/repository/nodeinfo.h"

#include "replication/repository/repositorytrace.h"
#include "replication/repository/storelog.h"
#include "replication/repository/streamhandle.h"
#include "replication/repository/streams.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// A stream the stream store does not know any more (or a handle it refused).
std::shared_ptr<StreamHandle> lookUp(Streams& streams, std::uint64_t id)
{
    if (id == 0)
        return {};
    return streams.handle(id, true);
}

// The digest field gets the kind in its first four bytes, little-endian, and the digest itself
// behind them: kind 2 gives 02 00 00 00 and then DIGEST_SIZE bytes. For a stream that is not found
// the caller's structure stays as it was.
void describe(Streams& streams, std::uint64_t id, RepMetadata::Stream& stream)
{
    std::shared_ptr<StreamHandle> const handle = lookUp(streams, id);
    if (!handle)
        return;
    StreamHandle::AttributesS attributes;
    handle->attributes(attributes);
    stream.mulSize = attributes.mulLength;
    stream.mbDeduped = attributes.mbIndexed;
    qToLittleEndian<quint32>(attributes.muiDigestKind, stream.matDigest.data());
    std::memcpy(stream.matDigest.data() + 4, attributes.macDigest, StreamHandle::DIGEST_SIZE);
}

} // namespace

NodeInfo::NodeInfo(CaseSensitivityE caseSensitivity, NodeInfoTypeE type)
    : meType(type), meCaseSensitivity(caseSensitivity), mbPlaceHolder(false), muiAttributes(0)
{
}

// meType turns valid only after the whole record has been read, so a caller must check the type
// before using the rest: a record that breaks off can leave fields and streams already filled in.
// The fields are taken in the order in which pack appends them; change both together.
NodeInfo::NodeInfo(CaseSensitivityE caseSensitivity, Quarn::Extent const& packed)
    : meType(eNodeInfoInvalid), meCaseSensitivity(caseSensitivity), mbPlaceHolder(false), muiAttributes(0)
{
    AlignedPackBuffer buffer;
    buffer.fromRawData(packed);
    std::uint32_t type = 0;
    if (!buffer.take(type) || type == eNodeInfoInvalid)
        return;
    if (type > eNodeInfoNode) {
        REPOSITORY_TRACE(TraceAlways, << "Invalid Node Info type" << type);
        return;
    }
    if (type == eNodeInfoRoot) {
        if (buffer.take(mbPlaceHolder) && buffer.take(msSourceMachine) && buffer.take(msStoreName) &&
            readStreams(buffer, false))
            meType = eNodeInfoRoot;
        else
            REPOSITORY_TRACE(TraceAlways, << "Failed to unpack root node info");
        return;
    }
    if (buffer.take(mbPlaceHolder) && buffer.take(muiAttributes) && buffer.take(msOwner) &&
        readStreams(buffer, type == eNodeInfoNode))
        meType = eNodeInfoNode;
    else
        REPOSITORY_TRACE(TraceAlways, << "Failed to unpack node info");
}

bool NodeInfo::readStreams(AlignedPackBuffer& buffer, bool withSparse)
{
    // The count is only a bound on the loop: each entry is read from the
    // bytes that are there, so a count larger than the data ends at the first
    // entry that is not.
    std::uint32_t count = 0;
    if (!buffer.take(count))
        return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        StreamEntry entry;
        unsigned long long id = 0;
        if (!buffer.take(entry.msName) || !buffer.take(id) || !buffer.take(entry.mbDirty) ||
            !buffer.take(entry.mbDedup))
            return false;
        entry.muiId = id;
        if (withSparse && !buffer.take(entry.mbSparse))
            return false;
        mtStreams.append(entry);
    }
    return true;
}

// Anything the buffer held before is discarded. An invalid node packs to its type alone, which the
// unpacking constructor reads back as invalid. The sparse flag is written for eNodeInfoNode only,
// matching what readStreams expects of each type.
Quarn::Extent NodeInfo::pack(AlignedPackBuffer& buffer) const
{
    buffer.reset();
    buffer.append(static_cast<unsigned>(meType));
    if (meType == eNodeInfoRoot) {
        buffer.append(mbPlaceHolder);
        buffer.append(msSourceMachine);
        buffer.append(msStoreName);
    } else if (meType == eNodeInfoNode || meType == eNodeInfoNodeOld) {
        buffer.append(mbPlaceHolder);
        buffer.append(static_cast<unsigned>(muiAttributes));
        buffer.append(msOwner);
    } else {
        return buffer.extent();
    }
    buffer.append(static_cast<unsigned>(mtStreams.size()));
    for (StreamEntry const& entry : mtStreams) {
        buffer.append(entry.msName);
        buffer.append(static_cast<unsigned long long>(entry.muiId));
        buffer.append(entry.mbDirty);
        buffer.append(entry.mbDedup);
        if (meType == eNodeInfoNode)
            buffer.append(entry.mbSparse);
    }
    return buffer.extent();
}

bool NodeInfo::sameName(QString const& a, QString const& b) const
{
    return a.compare(b, meCaseSensitivity == eCaseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0;
}

int NodeInfo::indexOf(std::uint64_t id) const
{
    for (int i = 0; i < mtStreams.size(); ++i)
        if (mtStreams.at(i).muiId == id)
            return i;
    return -1;
}

// The search follows the case rule given at construction. The first match wins, and -1 means none.
int NodeInfo::indexOf(QString const& name) const
{
    for (int i = 0; i < mtStreams.size(); ++i)
        if (sameName(mtStreams.at(i).msName, name))
            return i;
    return -1;
}

bool NodeInfo::hasStream(std::uint64_t id) const
{
    return indexOf(id) >= 0;
}

bool NodeInfo::hasStream(QString const& name) const
{
    return indexOf(name) >= 0;
}

QString NodeInfo::streamName(std::uint64_t id) const
{
    int const index = indexOf(id);
    return index < 0 ? QString() : mtStreams.at(index).msName;
}

bool NodeInfo::streamDirty(std::uint64_t id) const
{
    int const index = indexOf(id);
    return index >= 0 && mtStreams.at(index).mbDirty;
}

bool NodeInfo::streamSparse(std::uint64_t id) const
{
    int const index = indexOf(id);
    return index >= 0 && mtStreams.at(index).mbSparse;
}

bool NodeInfo::setStreamDirty(std::uint64_t id)
{
    int const index = indexOf(id);
    if (index < 0)
        return false;
    mtStreams[index].mbDirty = true;
    return true;
}

bool NodeInfo::setStreamSparse(std::uint64_t id)
{
    int const index = indexOf(id);
    if (index < 0)
        return false;
    mtStreams[index].mbSparse = true;
    return true;
}

QList<std::uint64_t> NodeInfo::streamIds() const
{
    QList<std::uint64_t> ids;
    for (StreamEntry const& entry : mtStreams)
        ids.append(entry.muiId);
    return ids;
}

// Does not look for an entry with the same name or id, and adds no reference to the stream. As
// dropEntry will later drop one, the caller must bring a reference for the entry to take over.
void NodeInfo::addStream(QString const& name, std::uint64_t id, bool dirty, bool dedup, bool sparse)
{
    StreamEntry entry;
    entry.msName = name;
    entry.muiId = id;
    entry.mbDirty = dirty;
    entry.mbDedup = dedup;
    entry.mbSparse = sparse;
    mtStreams.append(entry);
}

void NodeInfo::traceStreams() const
{
    for (StreamEntry const& entry : mtStreams)
        REPOSITORY_TRACE(TraceDebug, << "Stream" << entry.msName << Quarn::hex << entry.muiId << "Dirty"
                                     << entry.mbDirty);
}

void NodeInfo::trace(TraceLevelE level) const
{
    if (Quarn::Trace::trace(Quarn::eTraceApplication, level) == nullptr)
        return;
    // Sorts a copy, because the order of mtStreams is the order in which pack writes the entries.
    QList<StreamEntry> sorted = mtStreams;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](StreamEntry const& a, StreamEntry const& b) { return a.muiId < b.muiId; });
    REPOSITORY_TRACE(level, << "Stream List Start");
    for (StreamEntry const& entry : sorted)
        REPOSITORY_TRACE(level, << Quarn::hex << entry.muiId << entry.msName);
    REPOSITORY_TRACE(level, << "Stream List End");
}

// The entry keeps only a weak pointer, so it does not hold a handle open by itself. While someone
// else does, that handle is reused; otherwise Streams is asked again. The index must be valid.
std::shared_ptr<StreamHandle> NodeInfo::entryHandle(Streams& streams, int index)
{
    StreamEntry& entry = mtStreams[index];
    std::shared_ptr<StreamHandle> handle = entry.moHandle.lock();
    if (handle)
        return handle;
    handle = lookUp(streams, entry.muiId);
    entry.moHandle = handle;
    return handle;
}

std::shared_ptr<StreamHandle> NodeInfo::streamHandle(Streams& streams, std::uint64_t id)
{
    int const index = indexOf(id);
    return index < 0 ? std::shared_ptr<StreamHandle>() : entryHandle(streams, index);
}

std::shared_ptr<StreamHandle> NodeInfo::streamHandle(Streams& streams, QString const& name)
{
    int const index = indexOf(name);
    return index < 0 ? std::shared_ptr<StreamHandle>() : entryHandle(streams, index);
}

// Asks Streams each time instead of using the entry's cached pointer, and lets the caller decide
// through invalidOk.
std::shared_ptr<StreamHandle> NodeInfo::openStreamHandle(Streams& streams, QString const& name, bool invalidOk) const
{
    int const index = indexOf(name);
    if (index < 0 || mtStreams.at(index).muiId == 0)
        return {};
    return streams.handle(mtStreams.at(index).muiId, invalidOk);
}

// Zero can mean an empty stream, an id that is not in the list, or a lost stream; only the last is
// reported.
std::uint64_t NodeInfo::streamSize(Streams& streams, std::uint64_t id) const
{
    if (indexOf(id) < 0)
        return 0;
    std::shared_ptr<StreamHandle> const handle = lookUp(streams, id);
    if (!handle) {
        reportLostStream(id);
        return 0;
    }
    return handle->size();
}

std::uint64_t NodeInfo::streamSize(Streams& streams, QString const& name) const
{
    int const index = indexOf(name);
    return index < 0 ? 0 : streamSize(streams, mtStreams.at(index).muiId);
}

// Kind 2 leaves out the DATA stream, other kinds list everything. A lost stream is reported but
// still gets its line, without a size filled in.
QList<NodeInfo::StreamListEntry> NodeInfo::streamList(Streams& streams, std::uint32_t kind)
{
    QList<StreamListEntry> list;
    for (int i = 0; i < mtStreams.size(); ++i) {
        if (kind == 2 && mtStreams.at(i).msName == DATA)
            continue;
        StreamListEntry line;
        line.muiId = mtStreams.at(i).muiId;
        line.msName = mtStreams.at(i).msName;
        line.mbDirty = mtStreams.at(i).mbDirty;
        std::shared_ptr<StreamHandle> const handle = entryHandle(streams, i);
        if (handle)
            line.muiSize = handle->size();
        else
            reportLostStream(line.muiId);
        list.append(line);
    }
    return list;
}

// The handle is fetched before the entry goes, since the entry holds the id. With mbDeferDrops
// set, the reference is parked in mtDropped until releaseDropped. Later entries move down by one,
// so indexes a caller holds must be looked up again.
void NodeInfo::dropEntry(Streams& streams, int index)
{
    std::shared_ptr<StreamHandle> const handle = entryHandle(streams, index);
    if (handle && mbDeferDrops)
        mtDropped.append(handle);
    else if (handle)
        handle->dropReference();
    else
        reportLostStream(mtStreams.at(index).muiId);
    mtStreams.removeAt(index);
}

bool NodeInfo::removeStream(Streams& streams, QString const& name)
{
    int const index = indexOf(name);
    if (index < 0)
        return false;
    dropEntry(streams, index);
    return true;
}

bool NodeInfo::removeStream(Streams& streams, std::uint64_t id)
{
    int const index = indexOf(id);
    if (index < 0)
        return false;
    dropEntry(streams, index);
    return true;
}

bool NodeInfo::removeStreams(Streams& streams, bool all)
{
    bool removed = false;
    // Runs backwards so that a removal shifts only entries already visited. With DATA, a and b in
    // the list and all false, b and a are dropped, DATA stays and the result is true.
    for (int i = mtStreams.size() - 1; i >= 0; --i) {
        if (!all && sameName(mtStreams.at(i).msName, DATA))
            continue;
        dropEntry(streams, i);
        removed = true;
    }
    return removed;
}

bool NodeInfo::renameStream(Streams& streams, QString const& oldName, QString const& newName)
{
    if (sameName(oldName, newName))
        return false;
    bool const removed = removeStream(streams, newName);
    // Looked up only after the removal, which may have shifted it: renaming a to b in the list b,
    // a drops entry 0 and then finds a at 0 instead of 1.
    int const index = indexOf(oldName);
    if (index < 0)
        return removed;
    mtStreams[index].msName = newName;
    return true;
}

bool NodeInfo::setStreamName(Streams& streams, QString const& name, std::uint64_t id)
{
    int index = indexOf(id);
    if (index < 0)
        return false;
    bool changed = false;
    int const other = indexOf(name);
    if (other >= 0 && other != index) {
        dropEntry(streams, other);
        changed = true;
        // Dropping the other holder of the name can move this entry. With id 5 named x and id 9
        // named y, giving x to id 9 drops entry 0, and id 9 moves from index 1 to 0.
        index = indexOf(id);
    }
    // An exact comparison, so a change of case alone is also stored and reported as a change.
    if (mtStreams.at(index).msName != name) {
        mtStreams[index].msName = name;
        changed = true;
    }
    return changed;
}

// Points the entry and the caller's handle at the new stream. Reference counts are left alone on
// both sides, so the caller has to settle them. On false neither the entry nor the handle has
// changed.
bool NodeInfo::replaceStreamHandle(std::shared_ptr<StreamHandle>& handle,
                                   std::shared_ptr<StreamHandle> const& newHandle)
{
    if (!handle || !newHandle || handle->id() == newHandle->id())
        return false;
    int const index = indexOf(handle->id());
    if (index < 0)
        return false;
    mtStreams[index].muiId = newHandle->id();
    mtStreams[index].moHandle = newHandle;
    handle = newHandle;
    return true;
}

bool NodeInfo::duplicate(Streams& streams, StreamEntry const& entry)
{
    std::shared_ptr<StreamHandle> const handle = lookUp(streams, entry.muiId);
    if (!handle) {
        reportLostStream(entry.muiId);
        return false;
    }
    return handle->addReference();
}

bool NodeInfo::duplicateStreamList(Streams& streams) const
{
    bool result = true;
    for (StreamEntry const& entry : mtStreams)
        result = duplicate(streams, entry) && result;
    return result;
}

// Drops one reference per entry at once, even when drops are deferred, and leaves the list itself
// unchanged. Streams that are not found are passed over.
void NodeInfo::releaseStreamList(Streams& streams) const
{
    for (StreamEntry const& entry : mtStreams) {
        if (std::shared_ptr<StreamHandle> const handle = lookUp(streams, entry.muiId))
            handle->dropReference();
    }
}

void NodeInfo::releaseDropped(bool recordWritten)
{
    QList<std::shared_ptr<StreamHandle>> dropped;
    // The swap empties mtDropped first, so a second call finds nothing and cannot drop a reference
    // twice.
    dropped.swap(mtDropped);
    // Without a written record no reference is dropped; the streams keep their user and are only
    // traced.
    if (!recordWritten) {
        for (std::shared_ptr<StreamHandle> const& handle : dropped)
            REPOSITORY_TRACE(TraceAlways, << "Stream" << Quarn::hex << handle->id() << "keeps a user");
        return;
    }
    for (std::shared_ptr<StreamHandle> const& handle : dropped)
        handle->dropReference();
}

// Kind 1 gives the DATA stream alone, and sets it with just its name when the node has none. Kind
// 2 gives every stream in list order, a lost one with only name and id. Other kinds leave metadata
// untouched.
void NodeInfo::metadata(Streams& streams, RepMetadata& metadata, std::uint32_t kind) const
{
    if (kind == 1) {
        RepMetadata::Stream stream;
        stream.msName = DATA;
        for (StreamEntry const& entry : mtStreams) {
            if (entry.msName == DATA) {
                stream.mulId = entry.muiId;
                describe(streams, stream.mulId, stream);
                break;
            }
        }
        metadata.setFromStream(stream);
    } else if (kind == 2) {
        QList<RepMetadata::Stream> list;
        for (StreamEntry const& entry : mtStreams) {
            RepMetadata::Stream stream;
            stream.msName = entry.msName;
            stream.mulId = entry.muiId;
            describe(streams, entry.muiId, stream);
            list.append(stream);
        }
        metadata.setStreams(list);
    }
}
