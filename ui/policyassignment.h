#ifndef QUARN_UI_POLICYASSIGNMENT_H
#define QUARN_UI_POLICYASSIGNMENT_H

#include <QDomDocument>
#include <QDomElement>
#include <QString>

// The policy-assignment document of the data flow: for every source (a
// protected machine, a node group or an agentless source) the union of the
// policies checked on all of its nodes anywhere in the flow. The pair
// (type, name) is unique among the entries of root, a rebuilt entry keeps
// its place, and a source's policies are listed once each. The document is
// never left without a root: a file that cannot be read or parsed leaves
// the previous content as it was. GUI thread only.
class PolicyAssignment {
public:
    PolicyAssignment();
    explicit PolicyAssignment(QString const& file);

    bool load(QString const& file);
    bool save(QString const& file);
    // The entry of node's source, rebuilt from occurrences: an element
    // holding copies of every node of the node's type in the flow.
    void assignNode(QDomElement const& node, QDomElement const& occurrences);
    void removeNode(QDomElement const& node, bool bDeletedLastNode);
    void addPolicy(QString const& policyName, QDomElement& entry);

    QDomDocument const& document() const { return moDocument; }
    QByteArray toBytes() const;

    static bool isSourceType(QString const& type);

private:
    void reset();

    QDomDocument moDocument;
};

#endif
