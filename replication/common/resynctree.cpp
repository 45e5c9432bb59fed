#include "replication/common/resynctree.h"

ResyncTree::ResyncTree(QString const& root, QChar separator, bool caseSensitive)
    : msRoot(root), mcSeparator(separator), mbCaseSensitive(caseSensitive)
{
}

bool ResyncTree::addPath(QString const& path)
{
    QStringList const parts = path.split(mcSeparator, Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return false;
    bool const first = isEmpty();
    Qt::CaseSensitivity const cs = mbCaseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    Node* node = &mtRoot;
    for (QString const& part : parts) {
        Node* next = nullptr;
        for (Node& child : node->children) {
            if (child.name.compare(part, cs) == 0) {
                next = &child;
                break;
            }
        }
        if (next == nullptr) {
            node->children.push_back(Node{part, {}});
            next = &node->children.back();
        }
        node = next;
    }
    return first;
}

void ResyncTree::collect(Node const& node, QString const& prefix, QStringList& out) const
{
    for (Node const& child : node.children) {
        QString const path = prefix.isEmpty() || prefix.endsWith(mcSeparator) ? prefix + child.name
                                                                               : prefix + mcSeparator + child.name;
        if (child.children.empty())
            out.append(path);
        else
            collect(child, path, out);
    }
}

QStringList ResyncTree::pathList() const
{
    QStringList out;
    collect(mtRoot, msRoot, out);
    return out;
}

void ResyncTree::clear()
{
    mtRoot.children.clear();
}
