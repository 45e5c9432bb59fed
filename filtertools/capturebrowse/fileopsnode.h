#ifndef FILTERTOOLS_CAPTUREBROWSE_FILEOPSNODE_H
#define FILTERTOOLS_CAPTUREBROWSE_FILEOPSNODE_H

#include <QHash>
#include <QList>
#include <QString>

// One file or directory of the browser's tree: its place among its parent's
// children, its path split into directory and name, and the bytes written to
// it and operations on it (own values only; subtree values are summed on
// request). A node owns its children; `miRow` is always its index in its
// parent's child list.
class FileOpsNode {
public:
    enum KindE { eKindNew = 0, eKindRoot = 1, eKindFile = 2, eKindStream = 4, eKindDirectory = 8 };

    explicit FileOpsNode(int kind = eKindNew) : miKind(kind) {}
    ~FileOpsNode();
    FileOpsNode(FileOpsNode const&) = delete;
    FileOpsNode& operator=(FileOpsNode const&) = delete;

    // Adds a node without a parent as the last child, when the kinds allow
    // it: a file or directory under the root, a file or a directory; a
    // stream under a file or a directory.
    bool addChild(FileOpsNode* child);

    // Sets the path and derives directory and name from its last '/'.
    void setPath(QString const& path);

    quint64 subtreeWrites() const;
    quint64 subtreeOps() const;
    quint64 subtreeCount(quint32 kind) const;

    FileOpsNode* mpoParent = nullptr;
    int miRow = -1;
    QList<FileOpsNode*> mtChildren;
    int miKind;
    QString msPath;
    QString msDirectory;
    QString msName;
    quint64 muiTotalWrites = 0;
    quint64 muiTotalOps = 0;
    QHash<quint32, quint64> mtOpCounts;
};

#endif
