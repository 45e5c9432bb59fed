#ifndef RULESBUILDER_NODEENTRY_H
#define RULESBUILDER_NODEENTRY_H

#include "rulesbuilder/route.h"

#include "baselibrary/machinename.h"

#include <QList>
#include <QString>

#include <memory>
#include <vector>

class ForeignNode;
class NetworkParams;

// One operation a receiving node applies to what it receives, and where.
struct TargetProcessing {
    QString msOperation;
    int miOperationId = -1;
    int miNodeId = -1;
    // Index into the compiler's data stores; negative for none.
    int miDataStore = -1;
    QString msStore;
    // 1 mirror, 2 repository store, 3 foreign node, 4 symmetric mirror.
    int miType = 0;
};

// One route out of a node: the data of one source, for some policies, to
// one receiving node over one mover.
struct SendInfo {
    int miSource = -1;
    int miDestination = -1;
    QList<int> mtPolicies;
    std::shared_ptr<NetworkParams> mpoSend;
};

// One policy a node receives from one source, along one route, with what
// the node does with it.
struct TargetInfo {
    int miSource = -1;
    int miPolicy = -1;
    int miMoverType = 0;
    std::vector<std::unique_ptr<TargetProcessing>> mtProcessing;
    Route moRoute;
};

// What one node of the compilation implements, sends and receives: the
// single record that validation, the summary and the rules generation read.
// Indexes are those of the compiler's lists (policies, nodes, resource
// groups). Policies are kept without repeats in the order first added.
struct NodeEntry {
    static inline QString const SYSTEM_NODE = QStringLiteral("KeldramNode");

    // A node of the system.
    explicit NodeEntry(Quarn::MachineName const& name);
    // A foreign node, from its description.
    explicit NodeEntry(ForeignNode const& description);

    bool addPolicy(int policy);

    Quarn::MachineName moName;
    int miForeign;
    QString msType;
    Quarn::MachineName moProxy;
    QList<int> mtPolicies;
    std::vector<std::unique_ptr<SendInfo>> mtSends;
    std::vector<std::unique_ptr<TargetInfo>> mtTargets;
    QList<int> mtResourceGroups;
    QList<Quarn::MachineName> mtProxiedNodes;
    bool mbMirrorTarget;
    bool mbRepositoryTarget;

    NodeEntry(NodeEntry const&) = delete;
    NodeEntry& operator=(NodeEntry const&) = delete;
};

#endif
