/*
 * Keeps hard-link groups in a hash keyed by file identity and converts each group to and from a
 * packed record. Groups fill in two ways: addFile passes a spool record's fields to add, which
 * inserts one path at a time in order, while read replaces a group's whole list at once. The
 * static write emits fields in the sequence read takes them, so the two must change together.
 * Ordering and matching of names share the case rule set at construction.
 */
#include "replication/resync/linkdata.h"

#include "replication/resync/resyncrecord.h"
#include "replication/resync/resynctrace.h"

namespace {

// The fewest bytes of a packed path: its parent id and the name's length.
constexpr unsigned PATH_SIZE = 8 + 4;

} // namespace

LinkData::LinkData(Qt::CaseSensitivity caseSensitivity) : meCaseSensitivity(caseSensitivity)
{
}

bool LinkData::read(Quarn::UnpackBuffer& in)
{
    LinkInfo info;
    unsigned long long serial = 0;
    unsigned long long index = 0;
    unsigned long long size = 0;
    unsigned count = 0;
    // The count is checked before the reserve below sizes a list from it.
    if (!in.take(serial) || !in.take(index) || !in.take(size) || !in.take(info.muiLinkCount) ||
        !in.take(info.muiCreationTime) || !in.take(info.muiWriteTime) || !in.take(count) ||
        !ResyncRecordReader::countFits(in, count, PATH_SIZE))
        return false;
    info.muiVolumeSerial = serial;
    info.muiFileIndex = index;
    info.muiDataSize = size;
    // Paths gather in a local list, so a record that fails halfway leaves mtGroups untouched.
    QList<LinkPathPtr> paths;
    paths.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        auto path = std::make_shared<LinkPath>();
        unsigned long long parent = 0;
        if (!in.take(parent) || !in.take(path->msName))
            return false;
        path->muiParentId = parent;
        paths.append(path);
    }
    Groups::iterator const it = mtGroups.find(info);
    // An existing group keeps its moInfo; only its list is swapped, and the new paths start with
    // mbPresent false.
    if (it == mtGroups.end())
        mtGroups.insert(info, Group{info, paths});
    else
        it->mtPaths = paths;
    return true;
}

bool LinkData::write(Quarn::PackBuffer& out, Group const& group)
{
    LinkInfo const& info = group.moInfo;
    // The casts fix the packed width of each value to the type read unpacks it into.
    if (!out.append(static_cast<unsigned long long>(info.muiVolumeSerial)) ||
        !out.append(static_cast<unsigned long long>(info.muiFileIndex)) ||
        !out.append(static_cast<unsigned long long>(info.muiDataSize)) || !out.append(info.muiLinkCount) ||
        !out.append(info.muiCreationTime) || !out.append(info.muiWriteTime) ||
        !out.append(static_cast<unsigned>(group.mtPaths.size())))
        return false;
    // mbPresent is not packed; it stays local to this side.
    for (LinkPathPtr const& path : group.mtPaths)
        if (!out.append(static_cast<unsigned long long>(path->muiParentId)) || !out.append(path->msName))
            return false;
    return true;
}

bool LinkData::before(LinkPath const& path, LinkPath const& element) const
{
    // Names are compared only under the same parent.
    if (path.muiParentId != element.muiParentId)
        return path.muiParentId < element.muiParentId;
    return path.msName.compare(element.msName, meCaseSensitivity) < 0;
}

bool LinkData::add(LinkInfo const& info, LinkPath const& path)
{
    Groups::iterator it = mtGroups.find(info);
    if (it == mtGroups.end())
        it = mtGroups.insert(info, Group{info, {}});
    QList<LinkPathPtr>& paths = it->mtPaths;
    qsizetype position = 0;
    // Stops at the first element that sorts after the new path: adding (7, "b") to (5, "z"), (7,
    // "a"), (7, "c") gives position 2.
    while (position < paths.size() && !before(path, *paths.at(position)))
        ++position;
    paths.insert(position, std::make_shared<LinkPath>(path));
    // Equality, not a minimum: with a link count of 2, the first add returns false, the second
    // true and a third false.
    bool const complete = paths.size() == static_cast<qsizetype>(info.muiLinkCount);
    RESYNC_TRACE(TraceDebug, << "OUT:add" << info.muiVolumeSerial << info.muiFileIndex << info.muiLinkCount
                             << path.muiParentId << path.msName << it->moInfo.muiVolumeSerial << it->moInfo.muiFileIndex
                             << "has" << static_cast<unsigned>(paths.size()) << "path(s) ," << complete);
    return complete;
}

bool LinkData::addFile(ResyncRecord const& fileRecord, QString const& name)
{
    ResyncRecord::Fields const fields = fileRecord.fields();
    LinkInfo info;
    info.muiVolumeSerial = fields.muiVolumeSerial;
    info.muiFileIndex = fields.muiFileIndex;
    info.muiDataSize = fields.muiFileSize;
    info.muiLinkCount = fields.muiLinkCount;
    info.muiCreationTime = fields.muiCreationTime;
    info.muiWriteTime = fields.muiWriteTime;
    return add(info, LinkPath{fields.muiParentId, name, false});
}

// The pointer refers into the hash, so a later insertion or removal there can invalidate it. Null
// means no such group.
LinkData::Group* LinkData::find(LinkInfo const& info)
{
    Groups::iterator const it = mtGroups.find(info);
    return it == mtGroups.end() ? nullptr : &*it;
}

// Scans linearly because lists stored by read need not be sorted. Check the result against the
// size before indexing.
qsizetype LinkData::match(Group const& group, LinkPath const& path) const
{
    RESYNC_TRACE(TraceDebug, << "IN:match" << path.muiParentId << path.msName);
    for (qsizetype i = 0; i < group.mtPaths.size(); ++i) {
        LinkPath const& candidate = *group.mtPaths.at(i);
        RESYNC_TRACE(TraceDebug, << "Compare with" << candidate.muiParentId << candidate.msName);
        if (candidate.muiParentId == path.muiParentId && candidate.msName.compare(path.msName, meCaseSensitivity) == 0)
            return i;
    }
    return group.mtPaths.size();
}
