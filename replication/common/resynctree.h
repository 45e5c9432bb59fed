#ifndef REPLICATION_COMMON_RESYNCTREE_H
#define REPLICATION_COMMON_RESYNCTREE_H

#include <QChar>
#include <QString>
#include <QStringList>

#include <boost/shared_ptr.hpp>

#include <vector>

// The set of paths that need a partial resynchronisation, kept as a tree of
// path components below a root text. Paths are split at the separator
// (empty components dropped) and components compared with the tree's case
// rule; paths share the nodes of their common prefix. Not safe for
// concurrent use: the data sink changes it under its own lock.
class ResyncTree {
public:
    ResyncTree(QString const& root, QChar separator, bool caseSensitive);

    // True when the tree held no path before and the path has a component.
    bool addPath(QString const& path);
    // One text per path ending in a leaf: the root, then the components
    // joined by the separator, in the order the nodes were added.
    QStringList pathList() const;
    void clear();
    bool isEmpty() const { return mtRoot.children.empty(); }

    QString const& root() const { return msRoot; }
    QChar separator() const { return mcSeparator; }
    bool caseSensitive() const { return mbCaseSensitive; }

private:
    struct Node {
        QString name;
        std::vector<Node> children;
    };

    void collect(Node const& node, QString const& prefix, QStringList& out) const;

    QString msRoot;
    QChar mcSeparator;
    bool mbCaseSensitive;
    Node mtRoot;
};

using ResyncTreePtr = boost::shared_ptr<ResyncTree>;

#endif
