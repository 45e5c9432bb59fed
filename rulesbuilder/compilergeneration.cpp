// Writing every node's rules files: which files a node gets, which
// policies, sends and targets go into each, and where the files go.

#include "rulesbuilder/compiler.h"

#include "rulesbuilder/contactsfile.h"
#include "rulesbuilder/dataflowgraph.h"
#include "rulesbuilder/dispatcherrulesfile.h"
#include "rulesbuilder/filterrulesfile.h"
#include "rulesbuilder/foreignnode.h"
#include "rulesbuilder/forwardingrulesfile.h"
#include "rulesbuilder/networkparams.h"
#include "rulesbuilder/nodeentry.h"
#include "rulesbuilder/nodeprofile.h"
#include "rulesbuilder/policy.h"
#include "rulesbuilder/policyrulesfile.h"
#include "rulesbuilder/replayrulesfile.h"
#include "rulesbuilder/uiworkfile.h"

#include "baselibrary/trace.h"

#include <QDir>
#include <QFileInfo>

#include <memory>

using Quarn::eTraceApplication;

namespace {

// The owner needs the execute right as well, since without it a folder cannot be entered to create
// files in it.
QFileDevice::Permissions const NODE_FOLDER_PERMISSIONS =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

} // namespace

// ------------------------------------------------------------ node folders

QString Compiler::nodeFolder(Quarn::MachineName const& node)
{
    // Makes the folder on first use and returns the same path on later calls. Callers must be
    // ready for an empty result.
    QString const name = node.fullName();
    if (msRulesDir.isEmpty() || !isPlainName(name))
        return QString();
    QString const path = msRulesDir + QLatin1Char('/') + name;
    QFileInfo info(path);
    // A dangling link does not count as existing, so it is tested for separately; it then skips
    // mkdir and is refused below.
    if (!info.exists() && !info.isSymLink()) {
        if (!QDir().mkdir(path, NODE_FOLDER_PERMISSIONS)) {
            QTRACE(eTraceApplication, TraceAlways, << "Failed to create rules folder" << path);
            return QString();
        }
        // Only a folder made here is recorded, so a failed run does not remove one that was
        // already there.
        mtNodeFolders.append(name);
        // QFileInfo caches what it saw before mkdir; without the refresh the check below could
        // still see no folder and refuse it.
        info.refresh();
    }
    if (info.isSymLink() || !info.isDir())
        return QString();
    return path;
}

void Compiler::removeNodeFolders()
{
    // deleteDir() empties a folder but leaves the folder itself, so rmdir follows. It fails if
    // hidden entries remain.
    for (QString const& name : std::as_const(mtNodeFolders)) {
        QString const path = msRulesDir + QLatin1Char('/') + name;
        QTRACE(eTraceApplication, TraceTesting, << "Remove rules folder" << path);
        deleteDir(path);
        QDir(msRulesDir).rmdir(name);
    }
    mtNodeFolders.clear();
}

unsigned Compiler::nodeOsType(Quarn::MachineName const& node)
{
    // The type and version are read together and stored under the full name. A profile that yields
    // 0 for both is stored too, so it is not read again on the next call.
    auto found = mtNodeSystems.constFind(node.fullName());
    if (found == mtNodeSystems.constEnd()) {
        NodeProfile const profile(node);
        found = mtNodeSystems.insert(node.fullName(), qMakePair(profile.osType(), profile.osVersion()));
    }
    return found->first;
}

unsigned Compiler::nodeOsVersion(Quarn::MachineName const& node)
{
    // Called only for its side effect of filling the cache, so the lookup below finds an entry.
    nodeOsType(node);
    return mtNodeSystems.value(node.fullName()).second;
}

// ------------------------------------------------------------- predicates

bool Compiler::isForeignNode(Quarn::MachineName const& name) const
{
    return foreignNode(name.nodeName()) != nullptr;
}

bool Compiler::isContinuousSource(NodeEntry const& node, int policy) const
{
    // Both the mover kind and the policy must match in the same send: a continuous send of policy
    // 1 beside a batch send of policy 2 does not make the node a continuous source of policy 2.
    for (auto const& send : node.mtSends) {
        int const kind = send->mpoSend->index();
        if ((kind == eMoverContinuous || kind == eMoverSymmetric) && send->mtPolicies.contains(policy))
            return true;
    }
    return false;
}

bool Compiler::isBatchSource(NodeEntry const& node, int policy) const
{
    for (auto const& send : node.mtSends) {
        if (send->mpoSend->index() != eMoverBatch || !send->mtPolicies.contains(policy))
            continue;
        // A destination outside the node list is skipped, as at() must not be called with such an
        // index.
        if (send->miDestination < 0 || send->miDestination >= mtNodes.size())
            continue;
        // A batch send to a foreign node does not count, but the search goes on, since a later
        // send may reach a node of the system.
        if (!isForeignNode(mtNodes.at(send->miDestination)->moName))
            return true;
    }
    return false;
}

// -------------------------------------------------------------- generation

bool Compiler::generateNodeRules()
{
    // Success is judged by the error count, so the remaining nodes are still generated after one
    // has failed and their errors show up in the same run.
    unsigned const errorsBefore = muiErrorCount;
    for (int i = 0; i < mtNodes.size(); ++i)
        generateFor(i);
    return muiErrorCount == errorsBefore;
}

void Compiler::generateFor(int i)
{
    NodeEntry const& node = *mtNodes.at(i);
    // A foreign node gets no files of its own; its policies are handled while generating the node
    // that lists it in mtProxiedNodes.
    if (isForeignNode(node.moName))
        return;
    // This and nodeAt turn an index outside the list into null, so that the loops below can skip a
    // reference without an entry instead of reading past the end.
    auto policyAt = [this](int index) -> Policy const* {
        return index >= 0 && index < mtPolicies.size() ? mtPolicies.at(index) : nullptr;
    };
    auto nodeAt = [this](int index) -> NodeEntry const* {
        return index >= 0 && index < mtNodes.size() ? mtNodes.at(index) : nullptr;
    };

    auto policies = std::make_unique<PolicyRulesFile>(node.moName, this);
    auto dispatcher = std::make_unique<DispatcherRulesFile>(node.moName, this);
    auto replay = std::make_unique<ReplayRulesFile>(node.moName, mpoFilterTags, this);
    // These flags record whether a file received any content; one that did not is discarded
    // further down. The policy file has no flag and is kept in all cases.
    bool dispatched = false;
    bool replayed = false;
    bool forwarded = false;
    QTRACE(eTraceApplication, TraceTesting, << "Generate rules for" << node.moName.fullName());

    // What the node implements.
    if (!node.mtPolicies.isEmpty()) {
        auto filter = std::make_unique<FilterRulesFile>(node.moName, this, FilterRulesFile::FILTER_RULES);
        auto batch = std::make_unique<FilterRulesFile>(node.moName, this, FilterRulesFile::BATCH_RULES);
        auto exchange = std::make_unique<FilterRulesFile>(node.moName, this, FilterRulesFile::EXCHANGE_RULES);
        for (int p : node.mtPolicies) {
            Policy const* policy = policyAt(p);
            if (policy == nullptr)
                continue;
            // Type 2 goes to the exchange rules and type 1 to the filter or batch rules, or both.
            // A policy of another type ends up only in the policy file.
            if (policy->filterType() == 2) {
                exchange->addPolicy(policy);
            } else if (policy->filterType() == 1) {
                bool const logs = policy->logBlocked(nullptr);
                // The filter file takes a policy that blocks, logs, keeps a local snapshot or is
                // sent continuously. One that does none of these and is only sent in batch to a
                // system node appears in the batch file and the policy file, but not here.
                if (policy->hasBlock() || logs || policy->hasLocalSnapshot() || isContinuousSource(node, p))
                    filter->addPolicy(policy);
                if (isBatchSource(node, p))
                    batch->addPolicy(policy);
                if (logs) {
                    dispatcher->addLogging(policy);
                    dispatched = true;
                }
                if (policy->hasLocalSnapshot()) {
                    dispatcher->addLocalSnapshot(policy);
                    dispatched = true;
                }
            }
            policies->addPolicy(policy);
        }
        exchange.reset();
        batch.reset();
        filter.reset();
    }

    // What the node sends.
    if (!node.mtSends.empty()) {
        auto forwarding = std::make_unique<ForwardingRulesFile>(node.moName, this);
        for (auto const& send : node.mtSends) {
            NodeEntry const* target = nodeAt(send->miDestination);
            if (target == nullptr) {
                QTRACE(eTraceApplication, TraceTesting,
                       << "Send of" << node.moName.fullName() << "to a node without entry skipped");
                continue;
            }
            int const kind = send->mpoSend->index();
            bool const foreignTarget = isForeignNode(target->moName);
            for (int p : send->mtPolicies) {
                Policy const* policy = policyAt(p);
                if (policy == nullptr)
                    continue;
                // Each send falls into one of three cases. For node 3, a send with source 3 to a
                // system node is its own and goes to the dispatcher; one with source 1 to a system
                // node is passed on and goes to forwarding; one to a foreign node goes to replay,
                // whatever its source.
                if (send->miSource == i && !foreignTarget) {
                    if (kind == eMoverBatch) {
                        // The route is held by the receiving side, so the receivers' targets are
                        // searched for batch entries whose source is this node.
                        for (NodeEntry const* receiver : std::as_const(mtNodes)) {
                            for (auto const& received : receiver->mtTargets) {
                                if (received->miSource == i && received->miMoverType == eMoverBatch)
                                    dispatcher->addBatch(received->moRoute, send->mpoSend, policy);
                            }
                        }
                    } else {
                        dispatcher->addReplication(target->moName.fullName(), send->mpoSend, policy);
                    }
                    policies->addPolicy(policy);
                    dispatched = true;
                } else if (!foreignTarget) {
                    NodeEntry const* origin = nodeAt(send->miSource);
                    // Only a continuous send is forwarded. Other kinds add nothing here, and if no
                    // send qualifies, the forwarding file is discarded after the loop.
                    if (kind == eMoverContinuous && origin != nullptr) {
                        forwarding->add(origin->moName, send->mpoSend, policy->name(), target->moName);
                        policies->addPolicy(policy);
                        forwarded = true;
                    }
                } else {
                    // The foreign node has no replay file of its own, so its targets for this
                    // policy are written into the replay file of the node that sends to it.
                    for (auto const& received : target->mtTargets) {
                        NodeEntry const* origin = nodeAt(received->miSource);
                        if (received->miPolicy != p || origin == nullptr)
                            continue;
                        replay->addTarget(*origin, policy, *received);
                        replayed = true;
                        policies->addPolicy(policy);
                    }
                }
            }
        }
        // Decided only after all sends have been seen, as a later one may still need forwarding.
        if (!forwarded)
            forwarding->discard();
    }

    // The foreign nodes this node reads for.
    for (Quarn::MachineName const& name : node.mtProxiedNodes) {
        NodeEntry const* foreign = nodeAt(nodeIndex(name));
        ForeignNode const* description = foreignNode(name.nodeName());
        if (foreign == nullptr || description == nullptr) {
            QTRACE(eTraceApplication, TraceTesting,
                   << "Proxied node" << name.fullName() << "has no entry or definition, skipped");
            continue;
        }
        // The index is valid here because nodeAt() has just found an entry for it. It is compared
        // with miSource below to recognise what the foreign node itself sends.
        int const index = nodeIndex(name);
        // Each foreign node gets a separate filter file named after its description: one called
        // alpha gives alpha.cfg among the files of this node.
        auto file = std::make_unique<FilterRulesFile>(node.moName, this, description->name() + QStringLiteral(".cfg"));
        for (int p : foreign->mtPolicies) {
            Policy const* policy = policyAt(p);
            if (policy == nullptr)
                continue;
            if (policy->filterType() == 0 || policy->filterType() == 2) {
                QTRACE(eTraceApplication, TraceTesting,
                       << "Ignore non-FS policy" << policy->name() << "on foreign source node" << description->name());
            } else if (policy->filterType() == 1) {
                // The foreign node is the one tested, not this node, and only a policy it sends in
                // batch to a system node is kept.
                if (isBatchSource(*foreign, p)) {
                    file->addPolicy(policy);
                    policies->addPolicy(policy);
                } else {
                    QTRACE(eTraceApplication, TraceTesting,
                           << "Ignore irrelevant policy" << policy->name() << "on foreign source node"
                           << description->name());
                }
            }
        }
        for (auto const& send : foreign->mtSends) {
            NodeEntry const* target = nodeAt(send->miDestination);
            // Sends that the foreign node passes on for another source, or that end at a foreign
            // node, are left out.
            if (send->miSource != index || target == nullptr || isForeignNode(target->moName))
                continue;
            for (int p : send->mtPolicies) {
                Policy const* policy = policyAt(p);
                if (policy == nullptr)
                    continue;
                if (send->mpoSend->index() == eMoverBatch) {
                    for (NodeEntry const* receiver : std::as_const(mtNodes)) {
                        for (auto const& received : receiver->mtTargets) {
                            // The source compared is the foreign node's index, not i, because the
                            // data starts there although this node's dispatcher handles it.
                            if (received->miSource == index && received->miMoverType == eMoverBatch)
                                dispatcher->addForeignBatch(received->moRoute, send->mpoSend, description, policy);
                        }
                    }
                }
                dispatched = true;
            }
        }
        file.reset();
    }

    // This must come after the proxied nodes, since a node that sends nothing itself may still
    // have received dispatcher entries for them.
    if (!dispatched)
        dispatcher->discard();

    // What the node receives.
    if (!node.mtTargets.empty()) {
        for (auto const& received : node.mtTargets) {
            NodeEntry const* origin = nodeAt(received->miSource);
            Policy const* policy = policyAt(received->miPolicy);
            if (origin == nullptr || policy == nullptr)
                continue;
            replay->addTarget(*origin, policy, *received);
            policies->addPolicy(policy);
        }
    } else if (!replayed) {
        replay->discard();
    }

    // Whom the node must reach.
    auto contacts = std::make_unique<ContactsFile>(node.moName, this);
    for (auto const& send : node.mtSends) {
        NodeEntry const* target = nodeAt(send->miDestination);
        if (target != nullptr && !isForeignNode(target->moName))
            contacts->addContact(target->moName);
    }
    for (Quarn::MachineName const& name : node.mtProxiedNodes) {
        NodeEntry const* foreign = nodeAt(nodeIndex(name));
        if (foreign == nullptr)
            continue;
        for (auto const& send : foreign->mtSends) {
            if (NodeEntry const* target = nodeAt(send->miDestination))
                contacts->addContact(target->moName);
        }
    }
    // A foreign node is not contacted itself; its proxy from the description takes its place.
    auto contactOf = [this](NodeEntry const& other) {
        ForeignNode const* description = isForeignNode(other.moName) ? foreignNode(other.moName.nodeName()) : nullptr;
        return description != nullptr ? description->proxy() : other.moName;
    };
    for (NodeEntry const* other : std::as_const(mtNodes)) {
        for (auto const& send : other->mtSends) {
            if (send->miDestination == i) {
                QTRACE(eTraceApplication, TraceTesting, << "Machine" << i << "(direct)");
                contacts->addContact(contactOf(*other));
                // One matching send is enough, so a sender is added once here however many sends
                // it has to this node.
                break;
            }
        }
    }
    // A repository target must reach every node that implements a policy, a mirror target only the
    // origins of what it receives. With both flags set, the wider repository rule applies.
    if (node.mbRepositoryTarget) {
        for (NodeEntry const* other : std::as_const(mtNodes)) {
            if (!other->mtPolicies.isEmpty())
                contacts->addContact(contactOf(*other));
        }
    } else if (node.mbMirrorTarget) {
        for (auto const& received : node.mtTargets) {
            if (NodeEntry const* origin = nodeAt(received->miSource))
                contacts->addContact(origin->moName);
        }
    }
    // This is the other side of the block above: a node with policies adds every repository
    // target, and each mirror target that receives something from it, so the two ends list each
    // other.
    if (!node.mtPolicies.isEmpty()) {
        for (NodeEntry const* other : std::as_const(mtNodes)) {
            if (other->mbRepositoryTarget) {
                contacts->addContact(other->moName);
                // A repository target is already added, so its mirror flag need not be looked at.
                continue;
            }
            if (!other->mbMirrorTarget)
                continue;
            for (auto const& received : other->mtTargets) {
                NodeEntry const* origin = nodeAt(received->miSource);
                if (origin != nullptr && origin->moName == node.moName) {
                    contacts->addContact(other->moName);
                    break;
                }
            }
        }
    }

    // The objects are destroyed in the reverse order of their creation, as leaving the scope would
    // also do. The replay file is thus gone before compile() saves the tag table it was given.
    contacts.reset();
    replay.reset();
    dispatcher.reset();
    policies.reset();
}
