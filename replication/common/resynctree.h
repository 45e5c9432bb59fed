#ifndef REPLICATION_COMMON_RESYNCTREE_H
#define REPLICATION_COMMON_RESYNCTREE_H

#include <QChar>
#include <QList>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

// The directories a partial resynchronisation covers, as a tree of path
// components below a root name: a path covers its directory and everything
// below it, and an empty tree covers everything. Paths are split at the
// separator (empty components dropped) and components compared under the
// case rule.
//
// A leaf stands for its whole directory: no path is ever stored below a
// leaf, and a path that ends at an inner node turns it into a leaf. A
// subtree shares its nodes with the tree it came from. Not safe for
// concurrent use: the data sink changes its tree under its own lock.
class ResyncTree {
public:
    struct Node;
    using NodePtr = boost::shared_ptr<Node>;
    struct Node {
        QString msName;
        QList<NodePtr> mtChildren;
    };

    ResyncTree(QString const& rootName, QChar separator, Qt::CaseSensitivity caseSensitivity);
    // A subtree: tree's separator and case rule, and a root with an empty
    // name over the given children.
    ResyncTree(ResyncTree const& tree, QList<NodePtr> const& children);

    // Adds one path; true when the tree had no path before and this one has
    // a component.
    bool addPath(QString const& path);
    // Whether the root covers everything or has a child of that name.
    bool directoryIncluded(QString const& name) const;
    // Whether the root covers everything or has a leaf child of that name.
    bool wholeDirectoryIncluded(QString const& name) const;
    // As directoryIncluded, giving the subtree below the matching child
    // (everything when the root covers everything).
    bool directoryIncluded(boost::shared_ptr<ResyncTree>& subtree, QString const& name) const;
    // Whether a directory path is covered, giving the subtree below the node
    // it reaches (an empty subtree when that node is a leaf).
    bool directoryPathIncluded(boost::shared_ptr<ResyncTree>& subtree, QString const& path) const;
    bool hasEntries() const { return !mpoRoot->mtChildren.isEmpty(); }
    void clear();
    // The path of every leaf: the root's name, then the components on the way
    // down joined by the separator, in the order the nodes were added.
    QStringList paths() const;

    QString const& root() const { return mpoRoot->msName; }
    QChar separator() const { return mcSeparator; }
    Qt::CaseSensitivity caseSensitivity() const { return meCaseSensitivity; }

private:
    NodePtr child(Node const& node, QString const& name) const;
    void collect(Node const& node, QString const& prefix, QStringList& out) const;

    QChar mcSeparator;
    Qt::CaseSensitivity meCaseSensitivity;
    NodePtr mpoRoot;
};

using ResyncTreePtr = boost::shared_ptr<ResyncTree>;

#endif
