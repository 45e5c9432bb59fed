// Validation of the node entries: every node may play the roles the data
// flow gives it, its policies suit its system, and every operation of every
// policy has somewhere to go. Reports only; changes nothing.

#include "rulesbuilder/compiler.h"

#include "rulesbuilder/dataoperation.h"
#include "rulesbuilder/foreignnode.h"
#include "rulesbuilder/networkparams.h"
#include "rulesbuilder/nodeentry.h"
#include "rulesbuilder/nodeprofile.h"
#include "rulesbuilder/path.h"
#include "rulesbuilder/policy.h"
#include "rulesbuilder/processingparams.h"

#include "baselibrary/trace.h"

using Quarn::eTraceApplication;

namespace {

constexpr unsigned OS_WINDOWS = 1;
constexpr unsigned WINDOWS_XP = 0x30;

QString const FILTER = QStringLiteral("Filter");
QString const MIRROR = QStringLiteral("Mirror");
QString const REPOSITORY = QStringLiteral("Repository");

} // namespace

bool Compiler::validate()
{
    unsigned const errorsBefore = muiErrorCount;
    QStringList seen;
    for (NodeEntry const* node : mtNodes) {
        QString const name = node->moName.nodeName();
        NodeProfile const profile(node->moName);
        ForeignNode const* description = foreignNode(node->moName.fullName());
        if (description == nullptr)
            description = foreignNode(name);
        unsigned const osType = profile.osType();
        unsigned const osVersion = profile.osVersion();
        if (seen.contains(name))
            warning(QStringLiteral("Warning 10013: There is more than one node with the name '") + name +
                    QStringLiteral("' in use in the data flow definition"));
        if (description != nullptr) {
            checkForeignNode(*node, *description);
            continue;
        }
        if (!profile.valid())
            warning(QStringLiteral("Warning 10122: No valid profile found for node '") + name + QLatin1Char('\''));
        else
            seen.append(name);

        if (!node->mtPolicies.isEmpty()) {
            if (!profile.allowed(FILTER)) {
                error(QStringLiteral("Error 10135: Node ") + name +
                      QStringLiteral(" is not permitted to be a source node"));
            } else {
                for (int index : node->mtPolicies) {
                    Policy const* policy = mtPolicies.at(index);
                    // A Linux node takes snapshots through its snapshot
                    // layer: only Windows XP has none.
                    if (policy->hasLocalSnapshot() && osType == OS_WINDOWS && osVersion == WINDOWS_XP)
                        error(QStringLiteral("Error 10155: Node '") + name + QStringLiteral("' implements policy '") +
                              policy->name() +
                              QStringLiteral("' which contains a local snapshot operation not supported by Windows XP"));
                    if (!policy->implementableOn(node->moName, static_cast<int>(osType), static_cast<int>(osVersion)))
                        error(QStringLiteral("Error 10114: Policy '") + policy->name() +
                              QStringLiteral("' cannot be implemented on '") + name +
                              QStringLiteral("'. It contains data classification paths incompatible with the source "
                                             "OS"));
                    checkOperationTargets(*node, index);
                }
            }
        }

        for (auto const& send : node->mtSends) {
            if (send->mpoSend->index() != eMoverBatch)
                continue;
            for (int index : send->mtPolicies)
                mtPolicies.at(index)->checkBatchFlow(node->moName, static_cast<int>(osType),
                                                     static_cast<int>(osVersion));
        }

        bool const mirrorAllowed = profile.allowed(MIRROR);
        bool const repositoryAllowed = profile.allowed(REPOSITORY);
        for (auto const& receive : node->mtTargets) {
            Policy const* policy = mtPolicies.at(receive->miPolicy);
            bool const implementable =
                policy->implementableOn(node->moName, static_cast<int>(osType), static_cast<int>(osVersion));
            for (auto const& processing : receive->mtProcessing) {
                bool stop = false;
                switch (processing->miType) {
                case eProcessingMirror: {
                    if (!mirrorAllowed) {
                        error(QStringLiteral("Error 10136: Node ") + name +
                              QStringLiteral(" is not permitted to be a mirror store"));
                        break;
                    }
                    int kind = 0;
                    if (processing->miDataStore >= 0 && processing->miDataStore < mtDataStores.size())
                        kind = mtDataStores.at(processing->miDataStore)->mirrorParams().target().kind();
                    if (kind < 0)
                        kind = 0;
                    if (osType == 0 || kind == 0)
                        break;
                    if (!implementable) {
                        error(QStringLiteral("Error 10115: Policy '") + policy->name() +
                              QStringLiteral("' cannot be replicated on '") + name +
                              QStringLiteral("'. It contains source data classification paths incompatible with the "
                                             "destination OS"));
                        stop = true;
                    }
                    if (osType != static_cast<unsigned>(kind)) {
                        error(QStringLiteral("Error 10110: Node '") + name +
                              QStringLiteral("' cannot use replication destination '") + processing->msStore +
                              QStringLiteral("' for policy '") + policy->name() +
                              QStringLiteral("' because the target directory is incompatible with the destination "
                                             "OS"));
                        stop = true;
                    }
                    break;
                }
                case eProcessingRepository:
                    if (!repositoryAllowed)
                        error(QStringLiteral("Error 10138: Node ") + name +
                              QStringLiteral(" is not permitted to be a repository"));
                    break;
                case eProcessingSymmetric:
                    if (!mirrorAllowed) {
                        error(QStringLiteral("Error 10137: Node ") + name +
                              QStringLiteral(" is not permitted to be a symetric mirror"));
                    } else if (!implementable) {
                        error(QStringLiteral("Error 10116: Policy '") + policy->name() +
                              QStringLiteral("' cannot be replicated on '") + name +
                              QStringLiteral("'. The source and destination systems are incompatible"));
                        stop = true;
                    }
                    break;
                default:
                    break;
                }
                if (stop)
                    break;
            }
        }
    }
    return muiErrorCount == errorsBefore;
}

void Compiler::checkForeignNode(NodeEntry const& node, ForeignNode const& description)
{
    if (node.mtPolicies.isEmpty())
        return;
    QString const name = node.moName.nodeName();
    if (description.proxy().nodeName().isEmpty()) {
        error(QStringLiteral("Error 10169: Node ") + name + QStringLiteral(" has unknown/undefined proxy defined"));
        return;
    }
    // A foreign node's data are filtered by its proxy: its policies must
    // suit the proxy's system, so they are checked as the proxy's profile
    // says. Checking every foreign node as Windows XP, the proxy system of
    // old, would refuse each "/" path a Linux proxy filters (every proxy of a
    // Linux suite) and accept the drive paths it cannot. A proxy of no known
    // system is still taken as Windows XP.
    NodeProfile const proxy(description.proxy());
    unsigned osType = proxy.osType();
    unsigned osVersion = proxy.osVersion();
    if (!proxy.valid() || osType == 0) {
        osType = OS_WINDOWS;
        osVersion = WINDOWS_XP;
    }
    for (int index : node.mtPolicies) {
        mtPolicies.at(index)->checkBatchFlow(node.moName, static_cast<int>(osType), static_cast<int>(osVersion));
        checkOperationTargets(node, index);
    }
}

void Compiler::checkOperationTargets(NodeEntry const& node, int policyIndex)
{
    int const source = nodeIndex(node.moName);
    Policy const* policy = mtPolicies.at(policyIndex);
    for (int s = 0; s < policy->setCount(); ++s) {
        for (int operationIndex : policy->set(s).mtOperationIndexes) {
            DataOperation const* operations = mtOperations.at(operationIndex);
            for (int o = 0; o < operations->operationCount(); ++o) {
                OperationEntry const& operation = operations->operationAt(o);
                if (operation.meKind == eOperationBlock || operation.meKind == eOperationLog ||
                    operation.meKind == eOperationLocalSnapshot)
                    continue;
                bool found = false;
                for (NodeEntry const* receiver : mtNodes) {
                    for (auto const& receive : receiver->mtTargets) {
                        if (receive->miSource != source || receive->miPolicy != policyIndex)
                            continue;
                        for (auto const& processing : receive->mtProcessing) {
                            if (processing->miOperationId != operation.miId)
                                continue;
                            QTRACE(eTraceApplication, TraceTesting,
                                   << "Source: Node" << node.moName.fullName() << "Policy: " << policy->name()
                                   << "Operation" << operation.msTitle);
                            QTRACE(eTraceApplication, TraceTesting,
                                   << "Destination: Node" << receiver->moName.fullName() << "Store"
                                   << processing->msStore);
                            found = true;
                            break;
                        }
                        if (found)
                            break;
                    }
                    if (found)
                        break;
                }
                if (!found)
                    warning(QStringLiteral("Warning 10134: No target defined for policy '") + policy->name() +
                            QStringLiteral("' operation '") + operation.msTitle +
                            QStringLiteral("' implemented on node ") + node.moName.nodeName());
            }
        }
    }
}
