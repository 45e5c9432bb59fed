// The node entries of a compilation: which policies each node implements,
// what it sends to whom and what it receives from whom.

#include "rulesbuilder/compiler.h"

#include "rulesbuilder/dataflowgraph.h"
#include "rulesbuilder/foreignnode.h"
#include "rulesbuilder/networkparams.h"
#include "rulesbuilder/nodeentry.h"
#include "rulesbuilder/policy.h"
#include "rulesbuilder/policyassignments.h"
#include "rulesbuilder/resources.h"
#include "rulesbuilder/route.h"

#include "baselibrary/trace.h"

using Quarn::eTraceApplication;

// An index out of range, such as the -1 of a failed search, gives an empty name, so messages can
// be built without checking first.
QString Compiler::policyName(int index) const
{
    if (index < 0 || index >= mtPolicies.size())
        return QString();
    return mtPolicies.at(index)->name();
}

// Returns the short name, for messages. Searching and comparing nodes goes by fullName(), as in
// nodeIndex.
QString Compiler::nodeName(int index) const
{
    if (index < 0 || index >= mtNodes.size())
        return QString();
    return mtNodes.at(index)->moName.nodeName();
}

// A linear search by full name; -1 means no entry. addNode only appends, so an index handed out
// earlier stays right while the list grows.
int Compiler::nodeIndex(Quarn::MachineName const& name) const
{
    for (qsizetype i = 0; i < mtNodes.size(); ++i) {
        if (mtNodes.at(i)->moName.fullName() == name.fullName())
            return static_cast<int>(i);
    }
    return -1;
}

int Compiler::resourceGroupIndex(QString const& name) const
{
    for (qsizetype i = 0; i < mtResourceGroups.size(); ++i) {
        if (mtResourceGroups.at(i)->baseName() == name)
            return static_cast<int>(i);
    }
    return -1;
}

ForeignNode const* Compiler::foreignNode(QString const& name) const
{
    for (ForeignNode const* node : mtForeignNodes) {
        if (node->name() == name)
            return node;
    }
    return nullptr;
}

// Finds or creates the entry of a node and returns its index, or -1 for a nameless one. For a
// foreign node F with proxy P and an empty list, F becomes 0, P is appended as 1 with F among its
// mtProxiedNodes, and 0 is returned. A later call for P finds entry 1 and adds to it nothing but
// what P itself needs.
int Compiler::addNode(Quarn::MachineName const& name)
{
    if (name.fullName().isEmpty()) {
        QTRACE(eTraceApplication, TraceTesting, << "A node without a name is not added");
        return -1;
    }
    int index = nodeIndex(name);
    // Looked up even when the node already has an entry, so the proxy is checked on each call; the
    // contains() test below keeps repeated calls from listing the node twice.
    ForeignNode const* description = foreignNode(name.fullName());
    if (description != nullptr) {
        if (index < 0) {
            mtNodes.append(new NodeEntry(*description));
            // Taken before the proxy is handled, because a proxy appended below would then be the
            // last entry and the wrong index would be returned.
            index = static_cast<int>(mtNodes.size()) - 1;
        }
        Quarn::MachineName const& proxy = description->proxy();
        if (!proxy.nodeName().isEmpty()) {
            int const proxyIndex = nodeIndex(proxy);
            if (proxyIndex >= 0) {
                QList<Quarn::MachineName>& proxied = mtNodes.at(proxyIndex)->mtProxiedNodes;
                if (!proxied.contains(name))
                    proxied.append(name);
            } else {
                auto* entry = new NodeEntry(proxy);
                entry->mtProxiedNodes.append(name);
                mtNodes.append(entry);
            }
        }
    } else if (index < 0) {
        mtNodes.append(new NodeEntry(name));
        index = static_cast<int>(mtNodes.size()) - 1;
    }
    return index;
}

// Bundles what a node sends by source, destination and schedule, so policies that share all three
// travel in one SendInfo. Say policies 1 and 2 go from source 0 to B without a schedule: one entry
// holds both. Policy 3 on the same path with schedule s opens a second entry. Policy 1 arriving
// with s then meets the first entry, which already holds it under another schedule, and raises
// Error 10132.
void Compiler::addSendInfo(NodeEntry& node, int policy, int source, std::shared_ptr<NetworkParams> const& send)
{
    QTRACE(eTraceApplication, TraceTesting,
           << "addSendInfo(" << node.moName.fullName() << policy << source << send->destination().fullName() << ")");
    // No schedule is represented by an empty string, so two unscheduled movers compare equal below
    // and are merged.
    QString const schedule = send->hasSchedule() ? send->scheduleFile() : QString();
    for (auto const& existing : node.mtSends) {
        if (existing->miSource != source || existing->mpoSend->destination() != send->destination())
            continue;
        QString const existingSchedule =
            existing->mpoSend->hasSchedule() ? existing->mpoSend->scheduleFile() : QString();
        if (existingSchedule == schedule) {
            if (!existing->mtPolicies.contains(policy))
                existing->mtPolicies.append(policy);
            return;
        }
        if (existing->mtPolicies.contains(policy)) {
            error(QStringLiteral("Error 10132: Node ") + node.moName.nodeName() + QStringLiteral(" cannot send policy '") +
                  policyName(policy) + QStringLiteral("' to node ") + send->destination().nodeName() +
                  QStringLiteral(" via more than one mover"));
            return;
        }
    }
    auto info = std::make_unique<SendInfo>();
    info->miSource = source;
    // This is -1 when the destination has no entry yet, which is why buildNodes adds the nodes of
    // the data flow before it calls this method.
    info->miDestination = nodeIndex(send->destination());
    info->mtPolicies.append(policy);
    // Shares ownership of the mover's parameters: the members of a source group each get a
    // SendInfo pointing to the same object.
    info->mpoSend = send;
    node.mtSends.push_back(std::move(info));
}

// Records what a node receives, with one TargetInfo for each pair of source and policy. All
// targets of a pair must agree on mover type and route; a conflict raises Error 10118 or 10119 and
// returns before any operation of this target is added. Otherwise the target's operations join the
// TargetInfo found, so one policy from one source can feed several stores on the node.
void Compiler::addTargetInfo(NodeEntry& node, int source, DataFlowGraph::Target const& target, Route const& route)
{
    QString const sourceName = nodeName(source);
    QString const name = node.moName.nodeName();
    QTRACE(eTraceApplication, TraceTesting,
           << "addTargetInfo for" << node.moName.fullName() << "store" << target.msStoreName << "policy"
           << target.msPolicyName << "source" << sourceName);
    TargetInfo* receive = nullptr;
    for (auto const& existing : node.mtTargets) {
        if (existing->miSource != source || existing->miPolicy != target.miPolicyIndex)
            continue;
        if (existing->miMoverType != target.miMoverKind) {
            error(QStringLiteral("Error 10118: Node ") + name + QStringLiteral(" receives policy '") +
                  target.msPolicyName + QStringLiteral("' from ") + sourceName +
                  QStringLiteral(" via different 'Mover' types"));
            return;
        }
        if (existing->moRoute != route) {
            error(QStringLiteral("Error 10119: Node ") + name + QStringLiteral(" receives policy '") +
                  target.msPolicyName + QStringLiteral("' from ") + sourceName +
                  QStringLiteral(" via more than one route"));
            return;
        }
        receive = existing.get();
        break;
    }
    if (receive == nullptr) {
        auto added = std::make_unique<TargetInfo>();
        added->miSource = source;
        added->miPolicy = target.miPolicyIndex;
        added->miMoverType = target.miMoverKind;
        added->moRoute = Route(route);
        // The plain pointer is taken before the move. It stays valid because moving a unique_ptr
        // hands over the object without relocating it.
        receive = added.get();
        node.mtTargets.push_back(std::move(added));
    }
    // A policy index out of range is tolerated here; the operation titles then come out empty in
    // the messages and entries below.
    Policy const* policy = target.miPolicyIndex >= 0 && target.miPolicyIndex < mtPolicies.size()
                               ? mtPolicies.at(target.miPolicyIndex)
                               : nullptr;
    for (int operationId : target.mtOperations) {
        QString const title = policy != nullptr ? policy->operationTitle(operationId) : QString();
        bool duplicate = false;
        for (auto const& processing : receive->mtProcessing) {
            if (processing->miOperationId != operationId || processing->msStore != target.msStoreName)
                continue;
            warning(QStringLiteral("Warning 10120: Multiple occurances of node ") + name +
                    QStringLiteral(" assign policy '") + target.msPolicyName + QStringLiteral("' operation '") + title +
                    QStringLiteral("' to store '") + processing->msStore + QLatin1Char('\''));
            duplicate = true;
        }
        // Index 0 is a valid store, hence the comparison with >=. A foreign target passes without
        // a definition of its own; for other types a negative index means that readDataStores
        // found none, and each operation raises its own Error 10121.
        if (target.miDataStore >= 0 || target.miProcessingType == eProcessingForeign) {
            if (duplicate)
                continue;
            auto processing = std::make_unique<TargetProcessing>();
            processing->msOperation = title;
            processing->miOperationId = operationId;
            processing->miNodeId = target.miNodeId;
            processing->miDataStore = target.miDataStore;
            processing->msStore = target.msStoreLabel.isEmpty() ? target.msStoreName : target.msStoreLabel;
            processing->miType = target.miProcessingType;
            QTRACE(eTraceApplication, TraceTesting,
                   << "Added target processing" << "Node" << node.moName.fullName() << "dataflow node id"
                   << target.miNodeId << "Store" << processing->msStore << "Policy" << target.msPolicyName << "op id"
                   << operationId);
            receive->mtProcessing.push_back(std::move(processing));
        } else {
            error(QStringLiteral("Error 10121: Node ") + name + QStringLiteral(" assigns policy '") +
                  target.msPolicyName + QStringLiteral("' operation '") + title +
                  QStringLiteral("' to unknown data store '") + target.msStoreName + QLatin1Char('\''));
        }
    }
}

// Expects the assignments, groups, foreign nodes, data flow and data stores to be loaded. The
// phases build on one another: nodes first, then their policies, then sends, then receipts, then
// the storage flags. Sends and receipts refer to nodes by index and skip those without an entry,
// so adding nodes late would lose connections without an error. Only the first assignments
// document and the first data flow graph are used.
bool Compiler::buildNodes()
{
    unsigned const errorsBefore = muiErrorCount;
    PolicyAssignments const* document = mtAssignments.isEmpty() ? nullptr : mtAssignments.first();
    // Gives the reference below something to bind to when there are no assignments; the loops over
    // entries then simply do not run.
    QList<PolicyAssignmentEntry> const noEntries;
    QList<PolicyAssignmentEntry> const& entries = document != nullptr ? document->entries() : noEntries;
    // Only traced, as these entries drop out by themselves: a negative group index equals neither
    // a position in mtResourceGroups nor a group index stored in a node.
    for (PolicyAssignmentEntry const& entry : entries) {
        if (entry.mbIsGroup && entry.miGroupIndex < 0)
            QTRACE(eTraceApplication, TraceTesting,
                   << "Assignments of unknown group" << entry.moName.fullName() << "skipped");
    }

    // Members of the groups that carry assignments.
    for (qsizetype g = 0; g < mtResourceGroups.size(); ++g) {
        Resources const* group = mtResourceGroups.at(g);
        if (group->members().isEmpty())
            continue;
        // A group counts only if some entry gives it at least one policy. The members of any other
        // group get no entry here and exist as nodes only if a direct assignment, the data flow or
        // another group brings them in.
        bool assigned = false;
        for (PolicyAssignmentEntry const& entry : entries) {
            if (entry.mbIsGroup && entry.miGroupIndex == g && !entry.mtPolicies.isEmpty()) {
                assigned = true;
                break;
            }
        }
        if (!assigned)
            continue;
        for (ResourceNode const& member : group->members()) {
            int index = nodeIndex(member.moNode);
            if (index < 0)
                index = addNode(member.moNode);
            // The index is still negative for a member without a name. The contains() test keeps a
            // member listed twice in its group from receiving the group's policies twice.
            if (index >= 0 && !mtNodes.at(index)->mtResourceGroups.contains(static_cast<int>(g)))
                mtNodes.at(index)->mtResourceGroups.append(static_cast<int>(g));
        }
    }
    // Nodes assigned policies directly, then the nodes of the data flow.
    for (PolicyAssignmentEntry const& entry : entries) {
        // Here a node gets its entry even if its list of policies is empty, unlike the members of
        // a group.
        if (!entry.mbIsGroup)
            addNode(entry.moName);
    }
    DataFlowGraph* graph = mtDataFlows.isEmpty() ? nullptr : mtDataFlows.first();
    // Zero without a graph, so the loops over elements below never touch the null pointer.
    int const elementCount = graph != nullptr ? graph->elementCount() : 0;
    for (int e = 0; e < elementCount; ++e) {
        // A group element carries the name of a group, not of a machine, and must not become a
        // node.
        if (!graph->element(e).mbIsGroup)
            addNode(graph->element(e).moName);
    }
    // The policies assigned to each node: through its groups, then directly.
    for (NodeEntry* node : mtNodes) {
        for (int group : node->mtResourceGroups) {
            for (PolicyAssignmentEntry const& entry : entries) {
                if (!entry.mbIsGroup || entry.miGroupIndex != group)
                    continue;
                for (int policy : entry.mtPolicies)
                    node->addPolicy(policy);
            }
        }
        for (PolicyAssignmentEntry const& entry : entries) {
            if (entry.mbIsGroup || entry.moName != node->moName)
                continue;
            for (int policy : entry.mtPolicies)
                node->addPolicy(policy);
        }
    }

    // Sources: what each sends from its own file system.
    for (int e = 0; e < elementCount; ++e) {
        // A policy forwarded in the data flow is also added to the source node, so the node gets
        // it even if the assignments never mention it.
        DataFlowGraph::Element const& element = graph->element(e);
        if (!element.mbIsSource)
            continue;
        if (element.mbIsGroup) {
            int const group = resourceGroupIndex(element.moName.fullName());
            if (group < 0) {
                error(QStringLiteral("Error 10007: Unknown resource group '") + element.moName.fullName() +
                      QStringLiteral("' found in data flow"));
                continue;
            }
            QTRACE(eTraceApplication, TraceTesting,
                   << "Add dataflow element" << e << "Resource group" << group << element.moName.fullName());
            for (auto const& send : element.mtSends) {
                for (int policy : send->forwardPolicies()) {
                    QTRACE(eTraceApplication, TraceTesting,
                           << "Add policy " << policy << " to all members of resource group " << group
                           << element.moName.fullName());
                    // Each member acts as its own source, so its index is passed both as node and
                    // as origin. For members 2 and 3 and a mover with policies 1 and 4 that makes
                    // four calls, which leave each member one SendInfo holding both policies, as
                    // they share mover and schedule.
                    for (ResourceNode const& member : mtResourceGroups.at(group)->members()) {
                        int const index = nodeIndex(member.moNode);
                        if (index < 0)
                            continue;
                        mtNodes.at(index)->addPolicy(policy);
                        addSendInfo(*mtNodes.at(index), policy, index, send);
                    }
                }
            }
            continue;
        }
        int const index = nodeIndex(element.moName);
        if (index < 0)
            continue;
        // The reference holds through the loop, since nothing is appended to mtNodes once the data
        // flow's nodes are in.
        NodeEntry& node = *mtNodes.at(index);
        for (auto const& send : element.mtSends) {
            for (int policy : send->forwardPolicies()) {
                QTRACE(eTraceApplication, TraceTesting,
                       << "Add policy " << policy << " to single node source" << element.moName.fullName());
                node.addPolicy(policy);
                addSendInfo(node, policy, index, send);
            }
        }
    }

    // Receivers and the movers that forward from them.
    for (int e = 0; e < elementCount; ++e) {
        DataFlowGraph::Element const& element = graph->element(e);
        if (element.mbIsSource || element.mbIsGroup)
            continue;
        int const receiver = nodeIndex(element.moName);
        // The bounds are checked here because miSourceIndex is used below to fetch the source
        // element from the graph.
        if (receiver < 0 || element.miSourceIndex < 0 || element.miSourceIndex >= elementCount) {
            QTRACE(eTraceApplication, TraceTesting,
                   << "Receiving element" << e << element.moName.fullName() << "has no node or source, skipped");
            continue;
        }
        NodeEntry& node = *mtNodes.at(receiver);
        DataFlowGraph::Element const& source = graph->element(element.miSourceIndex);
        // The nodes whose data the element carries: the source, or each
        // member of a source group that has a node entry.
        QList<int> origins;
        if (source.mbIsGroup) {
            int const group = resourceGroupIndex(source.moName.fullName());
            // Traced only: where the source element is itself marked as a source, the pass over
            // the sources has already raised Error 10007 for the unknown group.
            if (group < 0) {
                QTRACE(eTraceApplication, TraceTesting,
                       << "Source group" << source.moName.fullName() << "unknown, element" << e << "skipped");
                continue;
            }
            for (ResourceNode const& member : mtResourceGroups.at(group)->members()) {
                int const index = nodeIndex(member.moNode);
                if (index >= 0)
                    origins.append(index);
                else
                    QTRACE(eTraceApplication, TraceTesting,
                           << "Member" << member.moNode.fullName() << "has no node entry, skipped");
            }
        } else {
            int const index = nodeIndex(source.moName);
            if (index < 0) {
                QTRACE(eTraceApplication, TraceTesting,
                       << "Source" << source.moName.fullName() << "has no node entry, element" << e << "skipped");
                continue;
            }
            origins.append(index);
        }
        for (auto const& target : element.mtTargets) {
            // Every target is recorded once for each origin: two targets fed by a group of three
            // nodes give six calls. The route is the receiving element's and is the same for all
            // of them.
            for (int origin : origins)
                addTargetInfo(node, origin, *target, element.moRoute);
        }
        for (auto const& send : element.mtSends) {
            QTRACE(eTraceApplication, TraceTesting,
                   << "Node" << source.moName.nodeName() << "forwards"
                   << static_cast<int>(send->forwardPolicies().size()) << "policies to"
                   << send->destination().nodeName());
            // When forwarding, the origin differs from the sending node. If node 1 passes data of
            // node 0 on to node 2, node 1 gets a SendInfo with miSource 0 and miDestination 2. The
            // policy is not added to node 1 here, as it is for a source.
            for (int origin : origins) {
                for (int policy : send->forwardPolicies())
                    addSendInfo(node, policy, origin, send);
            }
        }
    }

    // What the receivers store.
    for (NodeEntry* node : mtNodes) {
        for (auto const& receive : node->mtTargets) {
            for (auto const& processing : receive->mtProcessing) {
                if (processing->miType == eProcessingMirror || processing->miType == eProcessingSymmetric)
                    node->mbMirrorTarget = true;
                else if (processing->miType == eProcessingRepository)
                    node->mbRepositoryTarget = true;
            }
        }
    }
    return muiErrorCount == errorsBefore;
}
