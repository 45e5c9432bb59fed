/*
 * Keeps a set of directory paths as a tree of name nodes and answers whether a name or path falls
 * under it. addPath() grows or prunes the tree so that a leaf means a whole directory. The queries
 * walk down from the root and may hand out a subtree for the next level, which again reads "no
 * children" as "everything". Subtrees have a root of their own but point to the same nodes below
 * it.
 */
#include "replication/common/resynctree.h"

#include "baselibrary/trace.h"

#include <boost/make_shared.hpp>

#define TREE_TRACE(level, operands) QTRACE(Quarn::eTraceApplication, level, operands)

ResyncTree::ResyncTree(QString const& rootName, QChar separator, Qt::CaseSensitivity caseSensitivity)
    : mcSeparator(separator), meCaseSensitivity(caseSensitivity), mpoRoot(boost::make_shared<Node>())
{
    mpoRoot->msName = rootName;
}

// The child list is copied but the nodes are shared. A path later added deeper in the source tree,
// below an inner node both trees hold, shows in the subtree too, while a new direct child of the
// source's node does not. The root name stays empty, so paths() of a subtree gives relative paths.
ResyncTree::ResyncTree(ResyncTree const& tree, QList<NodePtr> const& children)
    : mcSeparator(tree.mcSeparator), meCaseSensitivity(tree.meCaseSensitivity), mpoRoot(boost::make_shared<Node>())
{
    mpoRoot->mtChildren = children;
}

// Returns the first match in the order added, or null. addPath() appends a name only after this
// finds none, so siblings stay distinct under the case rule and the spelling added first is kept.
ResyncTree::NodePtr ResyncTree::child(Node const& node, QString const& name) const
{
    for (NodePtr const& candidate : node.mtChildren)
        if (candidate->msName.compare(name, meCaseSensitivity) == 0)
            return candidate;
    return NodePtr();
}

// With separator '/', adding "a/b/c" to an empty tree returns true and makes the chain a, b, c.
// Then "a/b/c/d" changes nothing because leaf c covers it, "a/d" adds d beside b, and "a" drops
// both children so that a covers all of it.
bool ResyncTree::addPath(QString const& path)
{
    QStringList const parts = path.split(mcSeparator, Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return false;
    // Taken before the tree changes; afterwards hasEntries() would be true in any case.
    bool const first = !hasEntries();
    Node* node = mpoRoot.get();
    for (qsizetype i = 0; i < parts.size(); ++i) {
        NodePtr const found = child(*node, parts.at(i));
        if (!found) {
            // The rest of the path as a chain of single children.
            for (qsizetype j = i; j < parts.size(); ++j) {
                NodePtr const added = boost::make_shared<Node>();
                added->msName = parts.at(j);
                node->mtChildren.append(added);
                node = added.get();
            }
            // The inner loop has used up the remaining components; going on would add them again
            // below the new leaf.
            break;
        }
        // A leaf already covers the rest of the path. Adding children here would narrow it to
        // those children.
        if (found->mtChildren.isEmpty())
            break;
        if (i == parts.size() - 1) {
            found->mtChildren.clear();
            break;
        }
        node = found.get();
    }
    return first;
}

bool ResyncTree::directoryIncluded(QString const& name) const
{
    TREE_TRACE(TraceDebug, << "IN:directoryIncluded" << name);
    bool const result = !hasEntries() || child(*mpoRoot, name);
    TREE_TRACE(TraceDebug, << "OUT:directoryIncluded" << name << "," << result);
    return result;
}

bool ResyncTree::wholeDirectoryIncluded(QString const& name) const
{
    if (!hasEntries())
        return true;
    NodePtr const found = child(*mpoRoot, name);
    return found && found->mtChildren.isEmpty();
}

// For a leaf child the subtree is empty and so covers everything below it. When the result is
// false, subtree is left as it was.
bool ResyncTree::directoryIncluded(boost::shared_ptr<ResyncTree>& subtree, QString const& name) const
{
    if (!hasEntries()) {
        subtree = boost::make_shared<ResyncTree>(*this, QList<NodePtr>());
        return true;
    }
    NodePtr const found = child(*mpoRoot, name);
    if (!found)
        return false;
    TREE_TRACE(TraceDebug, << static_cast<unsigned>(found->mtChildren.size()) << "child(ren)");
    subtree = boost::make_shared<ResyncTree>(*this, found->mtChildren);
    return true;
}

// True also for a directory that is only on the way to a covered one. With "a/b/c" stored, "a"
// gives a subtree holding "b/c", "a/b/c/d" stops at leaf c and gives an empty subtree, and "a/x"
// is false with subtree untouched. A path without components gives the root's own children.
bool ResyncTree::directoryPathIncluded(boost::shared_ptr<ResyncTree>& subtree, QString const& path) const
{
    TREE_TRACE(TraceDebug, << "IN:directoryPathIncluded" << path);
    NodePtr matched = mpoRoot;
    if (hasEntries()) {
        for (QString const& part : path.split(mcSeparator, Qt::SkipEmptyParts)) {
            TREE_TRACE(TraceDebug, << "Check" << part << "against" << static_cast<unsigned>(matched->mtChildren.size())
                                   << "child(ren)");
            NodePtr const found = child(*matched, part);
            if (!found) {
                TREE_TRACE(TraceDebug, << "No match");
                TREE_TRACE(TraceDebug, << "OUT:directoryPathIncluded" << path << "," << false);
                return false;
            }
            matched = found;
            if (matched->mtChildren.isEmpty())
                break;
        }
    }
    TREE_TRACE(TraceDebug, << static_cast<unsigned>(matched->mtChildren.size()) << "child(ren)");
    subtree = boost::make_shared<ResyncTree>(*this, matched->mtChildren);
    TREE_TRACE(TraceDebug, << "OUT:directoryPathIncluded" << path << "," << true);
    return true;
}

// Turns the tree back into one that covers everything, so the next addPath() with a component
// returns true again. The root name stays, and subtrees handed out earlier keep their nodes alive.
void ResyncTree::clear()
{
    mpoRoot->mtChildren.clear();
}

void ResyncTree::collect(Node const& node, QString const& prefix, QStringList& out) const
{
    for (NodePtr const& child : node.mtChildren) {
        // No separator is added after an empty prefix or one that already ends in it: root "/" and
        // child "a" give "/a", not "//a".
        QString const path = prefix.isEmpty() || prefix.endsWith(mcSeparator) ? prefix + child->msName
                                                                              : prefix + mcSeparator + child->msName;
        if (child->mtChildren.isEmpty())
            out.append(path);
        else
            collect(*child, path, out);
    }
}

// An empty tree gives an empty list, not the root name, although it covers everything.
QStringList ResyncTree::paths() const
{
    QStringList out;
    collect(*mpoRoot, mpoRoot->msName, out);
    return out;
}
