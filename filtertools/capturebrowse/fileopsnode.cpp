/*
 * Links nodes into a tree under kind rules and sums values over it. The sums recurse from a node's
 * own value through its children and are not cached, so they reflect the counters at the time of
 * the call.
 */
#include "filtertools/capturebrowse/fileopsnode.h"

FileOpsNode::~FileOpsNode() { qDeleteAll(mtChildren); }

bool FileOpsNode::addChild(FileOpsNode* child)
{
    // On a refusal nothing has changed and the child still belongs to the caller.
    if (child == nullptr || child->mpoParent != nullptr)
        return false;
    bool allowed = false;
    if (child->miKind == eKindFile || child->miKind == eKindDirectory)
        allowed = miKind == eKindRoot || miKind == eKindFile || miKind == eKindDirectory;
    else if (child->miKind == eKindStream)
        allowed = miKind == eKindFile || miKind == eKindDirectory;
    if (!allowed)
        return false;
    child->mpoParent = this;
    // Taken before the append, the size is the index the new child gets.
    child->miRow = static_cast<int>(mtChildren.size());
    mtChildren.append(child);
    return true;
}

void FileOpsNode::setPath(QString const& path)
{
    msPath = path;
    qsizetype const last = path.lastIndexOf(QLatin1Char('/'));
    // "/data/docs" gives "/data" and "docs"; "/data" gives an empty directory and "data"; "data",
    // with last at -1, gives no directory and "data".
    msDirectory = last < 0 ? QString() : path.left(last);
    msName = path.mid(last + 1);
}

quint64 FileOpsNode::subtreeWrites() const
{
    quint64 total = muiTotalWrites;
    for (FileOpsNode const* child : mtChildren)
        total += child->subtreeWrites();
    return total;
}

quint64 FileOpsNode::subtreeOps() const
{
    quint64 total = muiTotalOps;
    for (FileOpsNode const* child : mtChildren)
        total += child->subtreeOps();
    return total;
}

quint64 FileOpsNode::subtreeCount(quint32 kind) const
{
    quint64 total = mtOpCounts.value(kind);
    for (FileOpsNode const* child : mtChildren)
        total += child->subtreeCount(kind);
    return total;
}
